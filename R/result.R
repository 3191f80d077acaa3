# Results: the run record of one test, read by name by the single-test
# result (new_multinom_htest()), the many-test data frame (tests_frame())
# and the plots.

# The kinds of a run record, by name; the record holds the number, which
# is also where .kinds (below) has its label, less one.
.kind <- c(exact = 0, mc = 1, importance = 2, mc_importance = 3)

.run_fields <- c("kind", "log_p", "hits", "replicates", "rel_se", "draws",
                 "theta", "log_upper")

# What a run returns: its kind (.kind), exact (log_p set), Monte Carlo
# (hits and replicates), importance sampling (log_p and the sampler's
# figures) or Monte Carlo refined by importance sampling (all). No p-value
# exceeds 1: a sum of masses can round to a log a few ulps above 0.
run_record <- function(kind, log_p = NA_real_, hits = NA_real_,
                       replicates = NA_real_, rel_se = NA_real_,
                       draws = NA_real_, theta = NA_real_,
                       log_upper = NA_real_) {
  c(kind = kind, log_p = min(log_p, 0), hits = hits, replicates = replicates,
    rel_se = rel_se, draws = draws, theta = theta,
    log_upper = min(log_upper, 0))
}

# run_record(.kind[["exact"]], log_p), the common record, from a template.
exact_record <- function(log_p) {
  r <- .exact_record
  r[[2L]] <- min(log_p, 0)
  r
}

.exact_record <- run_record(.kind[["exact"]])

# The method that gave a p-value, by kind, as multinom_tests() reports it.
.kinds <- c("exact", "mc", "importance", "mc+importance")

# The htest of one test from its checked data t (prepare_test()), its run
# record and its settings s. The exact result, most single tests' and the
# one whose cost matters for many small calls, is built whole; the others
# from their own parts and the shared tail.
new_multinom_htest <- function(t, run, s, data_name) {
  statistic <- s$statistic
  observed <- t$x
  # The statistic of x, and as chisq.test() has them, sum(x) * p, the
  # Pearson residuals (x - expected) / sqrt(expected) and the residuals
  # standardised by each count's own variance under the null, n p (1 - p).
  parts <- .Call("C_observed", observed, t$p, s$code, PACKAGE = "Plivex")
  stat <- parts[[1L]]
  names(stat) <- .statistic_label[[statistic]]
  expected <- parts[[2L]]
  residuals <- parts[[3L]]
  stdres <- parts[[4L]]
  if (!is.null(t$labels)) {
    names(observed) <- names(expected) <- names(residuals) <-
      names(stdres) <- t$labels
  }
  kind <- run[["kind"]]
  if (kind == .kind[["exact"]]) {
    res <- list(
      statistic = stat,
      p.value = exp(run[["log_p"]]),
      log.p.value = run[["log_p"]],
      std.err = 0,
      method = .exact_method[[statistic]],
      data.name = data_name,
      computed.by = "exact",
      observed = observed,
      expected = expected,
      residuals = residuals,
      stdres = stdres,
      ordering = statistic
    )
    class(res) <- c("multinom_test", "htest")
    return(res)
  }
  res <- if (kind == .kind[["mc"]]) {
    mc_part(stat, run, s)
  } else {
    importance_part(stat, run, s)
  }
  res$data.name <- data_name
  res$computed.by <- .kinds[[kind + 1]]
  res$observed <- observed
  res$expected <- expected
  res$residuals <- residuals
  res$stdres <- stdres
  res$ordering <- statistic
  class(res) <- c("multinom_test", "htest")
  res
}

# The head of a Monte Carlo result: up to the method line and, with few
# hits, a certified bound below the Monte Carlo p-value.
mc_part <- function(stat, run, s) {
  n_sim <- s$n_sim
  stop_hits <- s$stop_hits
  note <- .ordering_note[[s$statistic]]
  hits <- run[["hits"]]
  replicates <- run[["replicates"]]
  m <- mc_summary(hits, replicates, n_sim, stop_hits)
  stopped <- stop_hits > 0L && hits >= stop_hits
  res <- list(
    statistic = stat,
    parameter = c(n_sim = if (stopped) replicates else n_sim),
    p.value = m$p.value,
    log.p.value = log(m$p.value),
    conf.int = structure(c(m$conf.low, m$conf.high), conf.level = 0.95),
    hits = hits,
    replicates = replicates,
    n_sim = n_sim,
    std.err = m$std.err,
    method = if (stopped) {
      paste0("Multinomial goodness-of-fit test, Monte Carlo p-value ",
             "(stopped at hit ", hits, ", after ", big_mark(replicates),
             " of ", big_mark(n_sim), " replicates)", note)
    } else {
      paste0("Multinomial goodness-of-fit test, Monte Carlo p-value (",
             big_mark(n_sim), " replicates)", note)
    }
  )
  upper <- run[["log_upper"]]
  if (!is.na(upper) && upper < res$log.p.value) {
    res$p.upper <- exp(upper)
    res$log.p.upper <- upper
  }
  res
}

# The head of an importance-sampling result, alone or refining a Monte
# Carlo run.
importance_part <- function(stat, run, s) {
  log_p <- run[["log_p"]]
  refines <- run[["kind"]] == .kind[["mc_importance"]]
  res <- list(
    statistic = stat,
    p.value = exp(log_p),
    log.p.value = log_p,
    rel.se = run[["rel_se"]],
    draws = run[["draws"]],
    theta = run[["theta"]],
    p.upper = exp(run[["log_upper"]]),
    log.p.upper = run[["log_upper"]],
    std.err = exp(log_p) * run[["rel_se"]],
    method = paste0(
      "Multinomial goodness-of-fit test, importance-sampling p-value",
      if (refines) {
        paste0(" (Monte Carlo found ", run[["hits"]], " hits in ",
               big_mark(run[["replicates"]]), " replicates)")
      }
    ),
    rel.se.target = s$rel_se
  )
  if (refines) {
    res$hits <- run[["hits"]]
    res$replicates <- run[["replicates"]]
  }
  res
}

# The many-test data frame from the run records: `r` holds one vector per
# row of the records (.run_fields), over tests, as split_records() makes
# them, so that the record matrix can be freed before the frame is built.
split_records <- function(rows) {
  out <- lapply(rownames(rows), function(f) rows[f, ])
  names(out) <- rownames(rows)
  out
}

tests_frame <- function(r, labels, totals, statistic, settings,
                        layout = NULL) {
  kind <- r$kind
  mc <- which(kind == .kind[["mc"]])
  is <- kind == .kind[["importance"]] | kind == .kind[["mc_importance"]]
  log_p <- r$log_p
  p_value <- exp(log_p)
  std_err <- ifelse(is, p_value * r$rel_se, 0)
  conf_low <- conf_high <- rep(NA_real_, length(kind))
  # Only the Monte Carlo tests need their summary; in a genome run most
  # tests may be exact.
  if (length(mc)) {
    s <- mc_summary(r$hits[mc], r$replicates[mc], settings$n_sim,
                    settings$stop_hits)
    p_value[mc] <- s$p.value
    log_p[mc] <- log(s$p.value)
    conf_low[mc] <- s$conf.low
    conf_high[mc] <- s$conf.high
    std_err[mc] <- s$std.err
  }
  out <- data.frame(
    test = labels,
    n = unname(totals),
    method = .kinds[kind + 1],
    statistic = unname(statistic),
    p.value = p_value,
    log.p.value = log_p,
    hits = r$hits,
    replicates = as.integer(r$replicates),
    conf.low = conf_low,
    conf.high = conf_high,
    std.err = std_err,
    rel.se = r$rel_se,
    draws = r$draws,
    theta = r$theta,
    p.upper = exp(r$log_upper),
    stringsAsFactors = FALSE
  )
  with_layout(out, layout)
}

# The input's columns that are not counts (chromosome, position, ...) go
# first, after `test`, under their own names (with a prefix "x." where one
# is the result's); `untested`, after `n`, when some test's row has counts
# that were not tested.
with_layout <- function(out, layout) {
  untested <- layout$untested
  if (!is.null(untested) && any(untested > 0)) {
    at <- match("n", names(out))
    out <- cbind(out[seq_len(at)], untested = untested,
                 out[-seq_len(at)])
  }
  carry <- layout$carry
  if (!is.null(carry) && length(carry)) {
    carry <- as.data.frame(carry)
    rownames(carry) <- NULL
    clash <- names(carry) %in% names(out)
    names(carry)[clash] <- paste0("x.", names(carry)[clash])
    out <- cbind(out[1L], carry, out[-1L])
  }
  attr(out, "row.names") <- .set_row_names(nrow(out))
  out
}
