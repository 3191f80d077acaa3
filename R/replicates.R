# Runs the replicates of one test as consecutive native calls. Each call
# loads the random state where the previous one saved it, so the hits add up
# to exactly those of a single call over all n_sim replicates, and the state
# left behind is the same. Between calls R can take an interrupt and a
# progress bar can move.

# Target length of one native call, in seconds: short enough for Ctrl-C to
# feel immediate, long enough for the per-call cost (the tables) to vanish.
.chunk_seconds <- 0.2
# A run is long, and worth a progress bar, past this many seconds.
.long_seconds <- 2

native_hits <- function(K, p, N1, N2, n) {
  p_value <- .C("C_test_p_value", K, p, N1, N2, n, p_value = double(1),
                PACKAGE = "Plivex")$p_value
  # p_value is hits / n; rounding recovers the exact whole number.
  round(p_value * n)
}

# Returns the p-value, hits / n_sim, as one native call over n_sim would.
# `chunk` fixes the replicates per call; by default the first call measures
# the speed and sizes the others to .chunk_seconds.
run_replicates <- function(K, p, N1, N2, n_sim, progress = FALSE,
                           chunk = NULL) {
  first <- min(n_sim, if (is.null(chunk)) 100L else chunk)
  if (first == n_sim) return(native_hits(K, p, N1, N2, n_sim) / n_sim)
  started <- proc.time()[["elapsed"]]
  hits <- native_hits(K, p, N1, N2, first)
  done <- first

  if (is.null(chunk)) {
    per_rep <- max(proc.time()[["elapsed"]] - started, 1e-3) / first
    chunk <- as.integer(max(1, min(.Machine$integer.max, .chunk_seconds / per_rep)))
    long <- (n_sim - done) * per_rep > .long_seconds
  } else {
    long <- FALSE
  }

  step <- function(n) NULL
  run <- function() {
    step(done)
    while (done < n_sim) {
      n <- as.integer(min(chunk, n_sim - done))
      hits <<- hits + native_hits(K, p, N1, N2, n)
      done <<- done + n
      step(n)
      Sys.sleep(0)  # lets R act on a pending interrupt
    }
  }

  if (isTRUE(progress) && long && interactive()) {
    with_progress_bar(n_sim, function(tick) {
      step <<- tick
      run()
    })
  } else {
    run()
  }
  hits / n_sim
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
