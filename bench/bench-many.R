# Many tests on parallel workers: 200 tests with K = 100, 1000 counts and
# 1e4 replicates each, sequentially and on multisession workers. Run from
# the repository root with the package installed:
#
#   Rscript bench/bench-many.R
#
# Appends its table to bench/results.md (replacing an earlier one).
library(Plivex)
stopifnot(requireNamespace("future", quietly = TRUE))
source(file.path("bench", "common.R"))

n_tests <- 200
K <- 100
p <- 1:K / sum(1:K)
set.seed(1)
counts <- rmultinom(n_tests, 1000, p)
cores <- parallelly::availableCores()
workers <- unique(c(1, 2, 4, cores))
workers <- workers[workers <= cores]

elapsed <- numeric(0)
reference <- NULL
for (w in workers) {
  if (w == 1) future::plan(future::sequential) else future::plan(future::multisession, workers = w)
  # Worker start-up is not part of the run: warm the workers first.
  invisible(future::value(future::future(NULL)))
  set.seed(2)
  t <- system.time(res <- multinom_tests(counts, p, method = "mc", n_sim = 1e4))[["elapsed"]]
  if (is.null(reference)) reference <- res
  stopifnot(identical(res, reference))
  elapsed[as.character(w)] <- t
  cat(sprintf("%2d worker(s): %6.2f s, speed-up %.2fx\n", w, t, elapsed[[1]] / t))
}
future::plan(future::sequential)

out <- c(
  "# Benchmark: many tests",
  "",
  sprintf("%s; %s, %d cores; %s.", R.version.string, cpu_name(), cores,
          format(Sys.time(), "%Y-%m-%d")),
  "",
  sprintf(paste("`multinom_tests(method = 'mc')` on %d tests, K = %d, 1000 counts,",
                "1e4 replicates each; `plan(sequential)` for 1 worker,",
                "`plan(multisession)` otherwise, workers started beforehand.",
                "Results are identical for every plan."), n_tests, K),
  "",
  "| workers | elapsed (s) | speed-up | per worker |",
  "|---:|---:|---:|---:|",
  sprintf("| %s | %.2f | %.2fx | %.2f |", names(elapsed), elapsed,
          elapsed[[1]] / elapsed, elapsed[[1]] / elapsed / as.numeric(names(elapsed)))
)
writeLines(out)

write_section(out)
