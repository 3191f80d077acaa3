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

native_hits <- function(K, p, N1, N2, n) {
  p_value <- .C("C_test_p_value", K, p, N1, N2, n, p_value = double(1),
                PACKAGE = "Plivex")$p_value
  # p_value is hits / n; rounding recovers the exact whole number.
  round(p_value * n)
}

# The number of hits among n_sim replicates, as one native call over n_sim
# would count them. `chunk` fixes the replicates per call; by default the
# first calls measure the speed and the rest are sized to .chunk_seconds.
run_replicates <- function(K, p, N1, N2, n_sim, progress = FALSE,
                           chunk = NULL) {
  first <- min(n_sim, if (is.null(chunk)) 100L else chunk)
  if (first == n_sim) return(native_hits(K, p, N1, N2, n_sim))
  hits <- 0
  done <- 0L
  if (is.null(chunk)) {
    # Double the calls until they have taken long enough to time.
    started <- proc.time()[["elapsed"]]
    n <- first
    repeat {
      hits <- hits + native_hits(K, p, N1, N2, n)
      done <- done + n
      elapsed <- proc.time()[["elapsed"]] - started
      if (done == n_sim || elapsed >= .timing_seconds) break
      n <- as.integer(min(2 * n, n_sim - done))
    }
    if (done == n_sim) return(hits)
    per_rep <- max(elapsed, 1e-9) / done
    long <- (n_sim - done) * per_rep > .long_seconds
    chunk <- min(.int_max, .chunk_seconds / per_rep)
  } else {
    long <- FALSE
  }

  if (isTRUE(progress) && long && interactive()) {
    # Fewer, longer calls when the bar would otherwise move too often.
    chunk <- max(chunk, ceiling(n_sim / .max_updates))
    with_progress_bar(n_sim, function(tick) {
      tick(done)
      run_chunks(K, p, N1, N2, n_sim, chunk, hits, done, tick)
    })
  } else {
    run_chunks(K, p, N1, N2, n_sim, chunk, hits, done)
  }
}

run_chunks <- function(K, p, N1, N2, n_sim, chunk, hits, done,
                       tick = NULL) {
  chunk <- as.integer(max(1, chunk))
  while (done < n_sim) {
    n <- as.integer(min(chunk, n_sim - done))
    hits <- hits + native_hits(K, p, N1, N2, n)
    done <- done + n
    if (!is.null(tick)) tick(n)
    Sys.sleep(0)  # lets R act on a pending interrupt
  }
  hits
}

# Reports progress through progressr: to the handlers the user has set
# globally, or else to progressr's default bar for the length of the call.
with_progress_bar <- function(steps, code) {
  body <- function() {
    tick <- progressr::progressor(steps = steps)
    code(function(n) tick(amount = n))
  }
  if (isTRUE(progressr::handlers(global = NA))) {
    body()
  } else {
    progressr::with_progress(body(), enable = TRUE)
  }
}

# What a Monte Carlo run reports: the valid p-value (hits + 1) / (n + 1)
# (Phipson and Smyth 2010), the estimate hits / n of the probability that a
# null draw is at most as probable as x, its standard error, and a
# Clopper-Pearson interval for it.
mc_summary <- function(hits, n_sim, conf.level = 0.95) {
  alpha <- (1 - conf.level) / 2
  est <- hits / n_sim
  list(
    p.value = (hits + 1) / (n_sim + 1),
    estimate = est,
    std.err = sqrt(est * (1 - est) / n_sim),
    conf.low = ifelse(hits == 0, 0, stats::qbeta(alpha, hits, n_sim - hits + 1)),
    conf.high = ifelse(hits == n_sim, 1,
                       stats::qbeta(1 - alpha, hits + 1, n_sim - hits))
  )
}
