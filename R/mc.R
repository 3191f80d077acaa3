# Monte Carlo p-value: the replicates of one test, run as consecutive native
# calls. Each call loads the random state where the previous one saved it,
# so the hits add up to exactly those of a single call over all n_sim
# replicates, and the state left behind is the same. Between calls R can
# take an interrupt and a progress bar can move.

# Target length of one native call, in seconds: short enough for Ctrl-C to
# feel immediate, long enough for the per-call cost (the tables) to vanish.
.chunk_seconds <- 0.2
# A run is long, and worth a progress bar, past this many seconds.
.long_seconds <- 2
# The speed is measured on calls that together take at least this long, so
# that the clock's resolution does not decide it.
.timing_seconds <- 0.02
# A bar moves at most this many times.
.max_updates <- 100

# Hits and replicates run of n replicates, stopping at the replicate that
# gives the stop-th hit when stop > 0; statistic as statistic_code() gives,
# sampler 0 for R's rmultinom() and 1 for the fast sampler.
native_hits <- function(K, p, N1, N2, n, stop = 0L, statistic = 0L,
                        sampler = 0L) {
  if (stop > 0L || statistic != 0L || sampler != 0L) {
    out <- .C("C_sequential_hits", K, p, N1, N2, n, as.integer(stop),
              statistic, sampler, hits = double(1), replicates = integer(1),
              PACKAGE = "Plivex")
    return(c(out$hits, out$replicates))
  }
  p_value <- .C("C_test_p_value", K, p, N1, N2, n, p_value = double(1),
                PACKAGE = "Plivex")$p_value
  # p_value is hits / n; rounding recovers the exact whole number.
  c(round(p_value * n), n)
}

# Hits and replicates run among at most n_sim replicates, as one native
# call over n_sim would count them; with stop_hits > 0 the run ends at the
# replicate that gives the stop_hits-th hit. `chunk` fixes the replicates
# per call; by default the first calls measure the speed and the rest are
# sized to .chunk_seconds.
run_replicates <- function(K, p, N1, N2, n_sim, progress = FALSE,
                           chunk = NULL, stop_hits = 0L, statistic = 0L,
                           sampler = 0L) {
  first <- min(n_sim, if (is.null(chunk)) 100L else chunk)
  if (first == n_sim) {
    return(native_hits(K, p, N1, N2, n_sim, stop_hits, statistic, sampler))
  }
  run <- c(0, 0)
  stopped <- function() stop_hits > 0L && run[1L] >= stop_hits
  if (is.null(chunk)) {
    # Double the calls until they have taken long enough to time.
    started <- proc.time()[["elapsed"]]
    n <- first
    repeat {
      run <- run + native_hits(K, p, N1, N2, n, stop_hits - run[1L], statistic,
                               sampler)
      elapsed <- proc.time()[["elapsed"]] - started
      if (run[2L] == n_sim || stopped() || elapsed >= .timing_seconds) break
      n <- as.integer(min(2 * n, n_sim - run[2L]))
    }
    if (run[2L] == n_sim || stopped()) return(run)
    per_rep <- max(elapsed, 1e-9) / run[2L]
    long <- (n_sim - run[2L]) * per_rep > .long_seconds
    chunk <- min(.int_max, .chunk_seconds / per_rep)
  } else {
    long <- FALSE
  }

  if (isTRUE(progress) && long && interactive()) {
    # The calls stay sized by time, so that Ctrl-C is taken within one;
    # the bar moves at most .max_updates times (progressr keeps a record
    # per step), every few calls when there are more, and once for the
    # timing calls.
    calls <- ceiling((n_sim - run[2L]) / max(1, floor(chunk)))
    steps <- min(calls, .max_updates)
    with_progress_bar(steps + 1, function(tick) {
      tick()
      run_chunks(K, p, N1, N2, n_sim, chunk, run, stop_hits, statistic,
                 sampler, spread_ticks(calls, steps, tick))
    })
  } else {
    run_chunks(K, p, N1, N2, n_sim, chunk, run, stop_hits, statistic, sampler)
  }
}

# A function to call once per native call, of `calls`, that moves the bar
# `steps` times in all, evenly.
spread_ticks <- function(calls, steps, tick) {
  done <- 0
  shown <- 0
  function() {
    done <<- done + 1
    due <- floor(done * steps / calls)
    while (shown < due) {
      tick()
      shown <<- shown + 1
    }
  }
}

run_chunks <- function(K, p, N1, N2, n_sim, chunk, run, stop_hits,
                       statistic, sampler, tick = NULL) {
  chunk <- as.integer(max(1, chunk))
  while (run[2L] < n_sim && !(stop_hits > 0L && run[1L] >= stop_hits)) {
    n <- as.integer(min(chunk, n_sim - run[2L]))
    step <- native_hits(K, p, N1, N2, n, stop_hits - run[1L], statistic,
                        sampler)
    run <- run + step
    if (!is.null(tick)) tick()
    Sys.sleep(0)  # lets R act on a pending interrupt
  }
  run
}

# Reports progress through progressr: to the handlers the user has set
# globally, or else to progressr's default bar for the length of the call.
with_progress_bar <- function(steps, code) {
  body <- function() {
    tick <- progressr::progressor(steps = steps)
    code(function() tick())
  }
  if (isTRUE(progressr::handlers(global = NA))) {
    body()
  } else {
    progressr::with_progress(body(), enable = TRUE)
  }
}

# What a Monte Carlo run reports, vectorised over tests: the p-value, the
# estimate hits / replicates of the probability that a null draw is at most
# as probable as x, its standard error, and a Clopper-Pearson interval for
# it. Without stopping the p-value is (hits + 1) / (n_sim + 1), valid and
# never 0 (Phipson and Smyth 2010). A run stopped at its stop_hits-th hit
# after L replicates has p-value stop_hits / L (Besag and Clifford 1991).
mc_summary <- function(hits, replicates, n_sim, stop_hits = 0L,
                       conf.level = 0.95) {
  est <- hits / replicates
  ends <- clopper_pearson(hits, replicates, (1 - conf.level) / 2)
  list(
    p.value = mc_p_value(hits, replicates, n_sim, stop_hits),
    std.err = sqrt(est * (1 - est) / replicates),
    conf.low = ends$low,
    conf.high = ends$high
  )
}

# The p-value alone, as mc_summary() gives it.
mc_p_value <- function(hits, replicates, n_sim, stop_hits = 0L) {
  stopped <- stop_hits > 0L & hits >= stop_hits
  ifelse(stopped, hits / replicates, (hits + 1) / (n_sim + 1))
}

# The Clopper-Pearson interval's ends. qbeta() with a shape of 0 is a point
# mass, so no hits give a lower end of 0 and all hits an upper end of 1.
# Many tests share few distinct (hits, replicates) pairs, and qbeta() is
# slow: it runs once per pair.
clopper_pearson <- function(hits, replicates, alpha) {
  if (length(hits) > 1L) {
    key <- replicates * (max(replicates, 0, na.rm = TRUE) + 1) + hits
    if (anyDuplicated(key) && all(is.na(key) | key < 2^53)) {
      first <- !duplicated(key)
      ends <- clopper_pearson(hits[first], replicates[first], alpha)
      at <- match(key, key[first])
      return(list(low = ends$low[at], high = ends$high[at]))
    }
  }
  list(low = stats::qbeta(alpha, hits, replicates - hits + 1),
       high = stats::qbeta(1 - alpha, hits + 1, replicates - hits))
}
