#' Plot a test's null distribution, or the p-values of many tests
#'
#' `plot()` on the result of [multinom_test()] draws the distribution of the
#' test statistic (the log-probability of an outcome, G or X-squared) under
#' the null, with the observed value marked and the outcomes counted in the
#' p-value shaded. On the result of [multinom_tests()] it draws a histogram
#' of the p-values and a QQ plot of `-log10(p)` against the uniform, with a
#' 95% band for the spread expected under the null and the tests that pass
#' a Benjamini-Hochberg threshold marked.
#'
#' An exact result shows the exact distribution, binned from all outcomes
#' when there are at most `max_outcomes` of them. A Monte Carlo result, and
#' an exact one with more outcomes, shows a fresh sample of `n_draws` null
#' draws, and the plot says so: the test's own replicates are not kept,
#' because a genome-wide run would then hold `n_sim` numbers per test for a
#' picture of a few of them, and a fresh sample shows the same
#' distribution. The sample is drawn from a fixed seed, so the picture is
#' the same every time, and the session's random stream is left as it was.
#'
#' With \pkg{ggplot2} installed, `ggplot2::autoplot()` draws the same
#' pictures as ggplot objects; for many tests, `type` picks `"qq"` or
#' `"histogram"`.
#'
#' @param x A result of [multinom_test()] or [multinom_tests()].
#' @param n_draws Null draws for a sampled distribution.
#' @param max_outcomes Largest number of outcomes enumerated for an exact
#'   result.
#' @param breaks Approximate number of bins.
#' @param alpha False discovery rate of the Benjamini-Hochberg threshold
#'   ([stats::p.adjust()]); tests with adjusted p-values at most `alpha` are
#'   drawn filled.
#' @param label Number of the smallest p-values to label with their test
#'   names.
#' @param ... Further graphical parameters, passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @references Benjamini, Y. and Hochberg, Y. (1995). Controlling the false
#'   discovery rate: a practical and powerful approach to multiple testing.
#'   *Journal of the Royal Statistical Society B* 57, 289--300.
#' @name plot.multinom_test
#' @examples
#' res <- multinom_test(c(AA = 21, Aa = 30, aa = 9), p = c(1, 2, 1) / 4)
#' plot(res)
#'
#' set.seed(1)
#' p <- c(0.25, 0.5, 0.25)
#' counts <- rmultinom(300, 60, p)
#' counts[, 1:5] <- rmultinom(5, 60, c(0.4, 0.3, 0.3))
#' plot(multinom_tests(counts, p), label = 3)
NULL

#' @rdname plot.multinom_test
#' @export
plot.multinom_test <- function(x, n_draws = 10000L, max_outcomes = 2e5,
                               breaks = 40L, ...) {
  d <- null_distribution(x, n_draws, max_outcomes)
  obs <- unname(x$statistic)
  bins <- bin_distribution(d, obs, breaks)
  ylim <- c(0, max(bins$counted + bins$other) * 1.08)
  graphics::plot(range(bins$left, bins$right), ylim, type = "n",
                 xlab = statistic_axis(d$statistic),
                 ylab = if (d$exact) "Probability" else "Share of null draws",
                 main = plot_title(x), ...)
  graphics::rect(bins$left, 0, bins$right, bins$counted, col = "grey55",
                 border = "black")
  graphics::rect(bins$left, bins$counted, bins$right,
                 bins$counted + bins$other, col = "white", border = "black")
  if (is.finite(obs)) graphics::abline(v = obs, lwd = 2, lty = 2)
  graphics::mtext(d$source, side = 3, line = 0.3, cex = 0.8)
  # The bulk of the mass lies at high log-probabilities and low G or
  # X-squared; the legend goes to the other side.
  graphics::legend(if (d$statistic == "prob") "topleft" else "topright",
                   bty = "n", cex = 0.85,
                   legend = c("observed", "counted in the p-value", "not counted"),
                   lty = c(2, NA, NA), lwd = c(2, NA, NA), pch = c(NA, 22, 22),
                   pt.bg = c(NA, "grey55", "white"), pt.cex = 1.8)
  invisible(x)
}

#' @rdname plot.multinom_test
#' @export
plot.multinom_tests <- function(x, alpha = 0.05, label = 0L, ...) {
  qq <- qq_points(x, alpha)
  old <- graphics::par(mfrow = c(1, 2))
  on.exit(graphics::par(old))
  graphics::hist(x$p.value, breaks = seq(0, 1, by = 0.05), col = "grey85",
                 main = "P-values", xlab = "p-value", ylab = "Number of tests")
  graphics::abline(h = nrow(x) / 20, lty = 2)
  graphics::legend("topright", bty = "n", cex = 0.8, lty = 2,
                   legend = "expected if all are null")
  graphics::plot(qq$expected, qq$observed, type = "n",
                 xlab = "Expected -log10(p) under the null",
                 ylab = "Observed -log10(p)", main = "QQ plot", ...)
  graphics::polygon(c(qq$expected, rev(qq$expected)), c(qq$low, rev(qq$high)),
                    col = "grey85", border = NA)
  graphics::abline(0, 1)
  graphics::points(qq$expected, qq$observed,
                   pch = ifelse(qq$impossible, 17, ifelse(qq$significant, 19, 1)),
                   cex = ifelse(qq$impossible, 1, 0.7))
  label <- min(as.integer(label), nrow(x))
  if (label > 0L) {
    top <- seq_len(label)
    # Alternate sides, so that neighbouring labels do not overprint.
    graphics::text(qq$expected[top], qq$observed[top], qq$test[top],
                   pos = rep_len(c(2, 4), label), cex = 0.7)
  }
  impossible <- any(qq$impossible)
  graphics::legend("topleft", bty = "n", cex = 0.8,
                   legend = c(sprintf("BH-adjusted p <= %g", alpha), "other",
                              "95% band under the null",
                              if (impossible) "p = 0 (impossible), drawn at the top"),
                   pch = c(19, 1, 15, if (impossible) 17),
                   col = c("black", "black", "grey85", if (impossible) "black"))
  invisible(x)
}

# The null distribution of a single test's statistic: every outcome with
# its probability, or a sample of draws with equal weights.
null_distribution <- function(x, n_draws, max_outcomes) {
  statistic <- x$ordering
  counts <- unname(x$observed)
  n <- sum(counts)
  p <- if (n > 0) unname(x$expected) / n else rep(1 / length(counts), length(counts))
  pos <- p > 0
  outcomes <- choose(n + sum(pos) - 1, sum(pos) - 1)
  exact <- x$computed.by == "exact" && outcomes <= max_outcomes
  if (exact) {
    Y <- matrix(0L, length(p), outcomes)
    Y[pos, ] <- compositions(n, sum(pos))
    weights <- exp(statistic_value(Y, p, "prob"))
    source <- paste0("exact null distribution, binned from all ",
                     big_mark(outcomes), " outcomes")
  } else {
    Y <- with_own_seed(1L, stats::rmultinom(n_draws, n, p))
    weights <- rep(1 / n_draws, n_draws)
    source <- paste0("null distribution from a fresh sample of ",
                     big_mark(n_draws), " draws, not the test's own")
  }
  list(values = statistic_value(Y, p, statistic), weights = weights,
       exact = exact, statistic = statistic, source = source, n = n)
}

# Every way of placing n trials in K categories, one per column.
compositions <- function(n, K) {
  if (K == 1L) return(matrix(as.integer(n), 1L, 1L))
  do.call(cbind, lapply(0:n, function(a) rbind(a, compositions(n - a, K - 1L))))
}

# Runs code from a fixed seed and puts the session's random state back.
with_own_seed <- function(seed, code) {
  env <- globalenv()
  old <- get0(".Random.seed", envir = env, inherits = FALSE)
  on.exit({
    if (is.null(old)) {
      rm(".Random.seed", envir = env)
    } else {
      assign(".Random.seed", old, envir = env)
    }
  })
  set.seed(seed)
  code
}

# Bins of the distribution, each split into the mass counted in the p-value
# and the rest. The far tail that carries almost no mass is left out of an
# exact distribution, but the observed value always stays in range.
bin_distribution <- function(d, obs, breaks) {
  v <- d$values
  w <- d$weights
  keep <- is.finite(v)
  v <- v[keep]
  w <- w[keep]
  o <- order(v)
  lower_tail <- d$statistic == "prob"
  cum <- cumsum(w[o]) / sum(w)
  lo <- if (lower_tail) v[o][which(cum >= 1e-4)[1L]] else min(v)
  hi <- if (lower_tail) max(v) else v[o][which(cum >= 1 - 1e-4)[1L]]
  if (is.finite(obs)) {
    lo <- min(lo, obs)
    hi <- max(hi, obs)
  }
  at <- pretty(c(lo, hi), breaks)
  bin <- findInterval(pmin(pmax(v, lo), hi), at, rightmost.closed = TRUE,
                      all.inside = TRUE)
  counted <- statistic_counts(v, obs, d$statistic, d$n)
  nb <- length(at) - 1L
  mass <- function(sel) {
    out <- numeric(nb)
    s <- tapply(w[sel], factor(bin[sel], levels = seq_len(nb)), sum)
    out[!is.na(s)] <- s[!is.na(s)]
    out
  }
  list(left = at[-length(at)], right = at[-1L], counted = mass(counted),
       other = mass(!counted))
}

# Which values count as at least as extreme as the observed one, under the
# package's tie rule.
statistic_counts <- function(v, obs, statistic, n) {
  if (statistic == "prob") {
    return(v <= obs + 1e-7 + 64 * .Machine$double.eps * abs(lgamma(n + 1)))
  }
  scale <- if (statistic == "llr") n * log(n + 1) + n else n
  v >= obs - (1e-7 * abs(obs) + 64 * .Machine$double.eps * (scale + 1))
}

statistic_axis <- function(statistic) {
  c(prob = "Log-probability of an outcome",
    llr = "Likelihood-ratio statistic G",
    chisq = "Pearson's X-squared statistic")[[statistic]]
}

plot_title <- function(x) {
  how <- switch(x$computed.by,
    exact = "exact",
    mc = paste0("Monte Carlo, ", big_mark(x$replicates), " replicates"),
    importance = paste0("importance sampling, ", big_mark(x$draws), " draws"),
    "mc+importance" = paste0("importance sampling, ", big_mark(x$draws),
                             " draws, after ", big_mark(x$replicates),
                             " Monte Carlo replicates")
  )
  paste0("p-value ", format_p(x$p.value, x$log.p.value), " (", how, ")")
}

# A p-value for a title: below the smallest double through its log, and 0
# said as what it means.
format_p <- function(p, log_p) {
  if (log_p == -Inf) return("0, x is impossible under p")
  if (p > 0) return(format(p, digits = 3))
  sprintf("10^%.1f", log_p / log(10))
}

# The QQ plot's points, smallest p-value first, from the log p-values so
# that exact p-values below the smallest double keep their place. A test
# with p = 0 (impossible under p) has no place on the axis; it is drawn
# above every other point, and marked as such.
qq_points <- function(x, alpha) {
  n <- nrow(x)
  o <- order(x$log.p.value)
  i <- seq_len(n)
  observed <- -x$log.p.value[o] / log(10)
  expected <- -log10(stats::ppoints(n))
  impossible <- is.infinite(observed)
  if (any(impossible)) {
    top <- max(c(observed[!impossible], expected))
    observed[impossible] <- top * 1.08 + 0.5
  }
  list(
    test = x$test[o],
    expected = expected,
    observed = observed,
    low = -log10(stats::qbeta(0.975, i, n - i + 1)),
    high = -log10(stats::qbeta(0.025, i, n - i + 1)),
    significant = (stats::p.adjust(x$p.value, "BH") <= alpha)[o],
    impossible = impossible
  )
}

autoplot.multinom_test <- function(object, n_draws = 10000L,
                                   max_outcomes = 2e5, breaks = 40L, ...) {
  d <- null_distribution(object, n_draws, max_outcomes)
  obs <- unname(object$statistic)
  bins <- bin_distribution(d, obs, breaks)
  df <- data.frame(
    left = rep(bins$left, 2L), right = rep(bins$right, 2L),
    bottom = c(rep(0, length(bins$left)), bins$counted),
    top = c(bins$counted, bins$counted + bins$other),
    part = rep(c("counted in the p-value", "not counted"), each = length(bins$left))
  )
  g <- ggplot2::ggplot(df) +
    ggplot2::geom_rect(ggplot2::aes(xmin = .data$left, xmax = .data$right,
                                    ymin = .data$bottom, ymax = .data$top,
                                    fill = .data$part), colour = "black") +
    ggplot2::scale_fill_manual(values = c("grey55", "white"), name = NULL) +
    ggplot2::labs(x = statistic_axis(d$statistic),
                  y = if (d$exact) "Probability" else "Share of null draws",
                  title = plot_title(object), subtitle = d$source) +
    ggplot2::theme_bw()
  if (is.finite(obs)) {
    g <- g + ggplot2::geom_vline(xintercept = obs, linetype = 2, linewidth = 0.8)
  }
  g
}

autoplot.multinom_tests <- function(object, type = c("qq", "histogram"),
                                    alpha = 0.05, label = 0L, ...) {
  type <- match.arg(type)
  if (type == "histogram") {
    return(ggplot2::ggplot(data.frame(p = object$p.value), ggplot2::aes(.data$p)) +
      ggplot2::geom_histogram(breaks = seq(0, 1, by = 0.05), fill = "grey85",
                              colour = "black") +
      ggplot2::geom_hline(yintercept = nrow(object) / 20, linetype = 2) +
      ggplot2::labs(x = "p-value", y = "Number of tests", title = "P-values") +
      ggplot2::theme_bw())
  }
  qq <- as.data.frame(qq_points(object, alpha))
  kinds <- c(sprintf("BH-adjusted p <= %g", alpha), "other",
             "p = 0 (impossible), drawn at the top")
  qq$kind <- factor(ifelse(qq$impossible, kinds[3L],
                           ifelse(qq$significant, kinds[1L], kinds[2L])),
                    levels = kinds)
  g <- ggplot2::ggplot(qq, ggplot2::aes(.data$expected, .data$observed)) +
    ggplot2::geom_ribbon(ggplot2::aes(ymin = .data$low, ymax = .data$high),
                         fill = "grey85") +
    ggplot2::geom_abline(intercept = 0, slope = 1) +
    ggplot2::geom_point(ggplot2::aes(shape = .data$kind)) +
    ggplot2::scale_shape_manual(values = c(19, 1, 17), name = NULL,
                                drop = TRUE) +
    ggplot2::labs(x = "Expected -log10(p) under the null",
                  y = "Observed -log10(p)", title = "QQ plot") +
    ggplot2::theme_bw()
  label <- min(as.integer(label), nrow(qq))
  if (label > 0L) {
    top <- qq[seq_len(label), ]
    top$hjust <- rep_len(c(1.1, -0.1), label)  # alternate sides
    g <- g + ggplot2::geom_text(data = top,
                                ggplot2::aes(label = .data$test,
                                             hjust = .data$hjust), size = 3)
  }
  g
}

# autoplot() methods for ggplot2's generic, registered when ggplot2 is (or
# becomes) loaded, so that ggplot2 stays a suggestion.
register_autoplot <- function(...) {
  ns <- asNamespace("ggplot2")
  registerS3method("autoplot", "multinom_test", autoplot.multinom_test, envir = ns)
  registerS3method("autoplot", "multinom_tests", autoplot.multinom_tests, envir = ns)
}
