# What a parallel multinom_tests() call costs on each kind of local
# worker: multisession, PSOCK (plan(cluster)) with and without gc = FALSE,
# and mirai daemons (future.mirai), when installed. Two calls: 1,000
# genotype tests (K = 3, n = 100) and 1e5, Monte Carlo with n_sim = 1e4
# and stop_hits = 10, with one chunk per worker; every result is checked
# against the sequential call's. Times are medians of 3 calls after one to
# warm the workers up. Run from the repository root with the package
# installed (PLIVEX_WORKERS workers, 8 by default):
#
#   Rscript bench/bench-plans.R
#
# Writes its table into bench/results.md (replacing an earlier section).
suppressMessages(library(Plivex))
library(future)
source(file.path("bench", "common.R"))
options(socketOptions = "no-delay")

w <- as.integer(Sys.getenv("PLIVEX_WORKERS", "8"))
p <- c(1, 2, 1) / 4
set.seed(1)
x <- list(small = rmultinom(1000, 100, p), large = rmultinom(1e5, 100, p))
call <- function(m) {
  set.seed(3)
  multinom_tests(m, p, method = "mc", n_sim = 1e4, stop_hits = 10, compact = TRUE)
}
want <- lapply(x, call)
time_plan <- function(...) {
  plan(...)
  on.exit(plan(sequential))
  vapply(names(x), function(s) {
    stopifnot(identical(call(x[[s]]), want[[s]]))
    median(vapply(1:3, function(i) system.time(call(x[[s]]))[["elapsed"]], 0))
  }, 0)
}
plans <- list(
  "sequential" = list(sequential),
  "multisession" = list(multisession, workers = w),
  "cluster (PSOCK)" = list(cluster, workers = w),
  "cluster (PSOCK), gc = FALSE" = list(cluster, workers = w, gc = FALSE)
)
if (requireNamespace("future.mirai", quietly = TRUE)) {
  plans[["future.mirai::mirai_multisession"]] <- list(future.mirai::mirai_multisession, workers = w)
}
rows <- vapply(names(plans), function(name) {
  t <- do.call(time_plan, plans[[name]])
  sprintf("| %s | %.2f s | %.2f s |", name, t[["small"]], t[["large"]])
}, "")

lines <- c(paste0("# Benchmark: one multinom_tests() call on each kind of local worker (", w, " workers, future ",
                  packageVersion("future"), ")"), "",
           machine_line(sprintf("future %s; median of 3 calls after a warm-up; a machine shared with other work",
                                packageVersion("future"))), "",
           "Monte Carlo, n_sim = 1e4, stop_hits = 10, K = 3, n = 100, one chunk per worker; every result identical to the sequential call's.", "",
           "| plan | 1,000 tests | 1e5 tests |", "|---|---|---|", rows)
writeLines(lines)
write_section(lines)
