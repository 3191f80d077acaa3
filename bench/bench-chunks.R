# A block of signals on 2 workers: one contiguous half of the tests per
# worker (two calls with first_test, one on each worker; the same results)
# against multinom_tests()'s chunks, which hold every other test by
# default, and against many small chunks. 10,000 tests, K = 10,
# 200 counts, Monte Carlo with n_sim = 1e4 and stop_hits = 10: a null test
# stops after a few dozen replicates, a signal runs all 1e4, so the 5% of
# signals, in one block as in genome order, are most of the work. Run
# from the repository root with the package installed:
#
#   Rscript bench/bench-chunks.R
#
# Writes its table into bench/results.md (replacing an earlier section).
suppressMessages(library(Plivex))
library(future)
source(file.path("bench", "common.R"))
options(socketOptions = "no-delay")

N <- 10000
K <- 10
p <- rep(1 / K, K)
alt <- c(3, rep(1, K - 1)) / (K + 2)
set.seed(1)
m <- rmultinom(N, 200, p)
block <- 4001:4500
m[, block] <- rmultinom(length(block), 200, alt)

run <- function(chunk_size = NULL) {
  set.seed(2)
  multinom_tests(m, p, method = "mc", n_sim = 1e4, stop_hits = 10,
                 chunk_size = chunk_size)
}

plan(sequential)
t_seq <- best_of(1, function() ref <<- run())
stopifnot(mean(ref$p.value[block] < 1e-3) > 0.8)
plan(multisession, workers = 2)
invisible(future.apply::future_lapply(1:2, function(i) loadNamespace("Plivex")))
contiguous <- function() {
  halves <- list(1:(N / 2), (N / 2 + 1):N)
  parts <- future.apply::future_lapply(
    lapply(halves, function(i) list(x = m[, i], first = i[1])),
    function(h, p) {
      # A future with a seed runs under L'Ecuyer-CMRG; the main session's
      # kind is needed for the main session's draw.
      set.seed(2, kind = "Mersenne-Twister")
      Plivex::multinom_tests(h$x, p, method = "mc", n_sim = 1e4,
                             stop_hits = 10, first_test = h$first)
    }, p = p, future.seed = TRUE, future.chunk.size = 1)
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  out
}
cases <- list(
  "one contiguous half per worker (two calls, first_test)" = contiguous,
  "default: 2 chunks, each every other test" = function() run(),
  "chunk_size = 100: 100 chunks, each every 100th test" = function() run(100)
)
times <- vapply(cases, function(f) {
  res <- NULL
  t <- best_of(2, function() res <<- f())
  stopifnot(identical(res, ref))
  t
}, 0)
plan(sequential)

lines <- c("# Benchmark: a block of signals on 2 workers", "",
           machine_line("elapsed, best of 2; multisession, 2 workers"), "",
           "| chunking | time | speed-up over sequential |",
           "|---|---|---|",
           sprintf("| sequential | %.2f s | 1.0x |", t_seq),
           sprintf("| %s | %.2f s | %.2fx |", names(cases), times, t_seq / times),
           "", "Results identical in every row.")
writeLines(lines)
write_section(lines)
