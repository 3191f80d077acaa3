# A run kept on disk: 1e7 genotype tests (K = 3, p = 1:2:1, n uniform on
# 20..200, auto) in chunks of 1e6, read by a function that makes chunk k,
# against the same chunks run alone by multinom_tests(); the peak memory
# of the whole R process. Run from the repository root with the package
# installed:
#
#   Rscript bench/bench-run.R
#
# Writes its table into bench/results.md (replacing an earlier section).
suppressMessages(library(Plivex))
source(file.path("bench", "common.R"))

N <- 1e7
size <- 1e6
p <- c(1, 2, 1) / 4
chunk <- function(k) {
  if (k > N / size) return(NULL)
  set.seed(k)
  n <- sample(20:200, size, replace = TRUE)
  m <- matrix(0L, 3L, size)
  m[1L, ] <- stats::rbinom(size, n, p[1])
  m[2L, ] <- stats::rbinom(size, n - m[1L, ], p[2] / (1 - p[1]))
  m[3L, ] <- n - m[1L, ] - m[2L, ]
  m
}
elapsed <- function(expr) system.time(expr)[["elapsed"]]

peak_mb <- function() {
  line <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
# The run first, so that its peak memory is its own.
dir <- tempfile("bench-run")
t_run <- elapsed(suppressMessages(run <- multinom_tests_run(chunk, p, dir, chunk_size = size, seed = 1)))
peak_run <- peak_mb()
disk <- sum(file.size(list.files(dir, full.names = TRUE))) / 2^20
t_rerun <- elapsed(suppressMessages(multinom_tests_run(chunk, p, dir, chunk_size = size, seed = 1)))
t_top <- elapsed(top <- run_top(run, 10))
t_bh <- elapsed(q <- run_p_values(run, "BH"))
stopifnot(length(q) == N)
unlink(dir, recursive = TRUE)
t_make <- sum(vapply(seq_len(N / size), function(k) elapsed(chunk(k)), 0))
t_alone <- sum(vapply(seq_len(N / size), function(k) {
  m <- chunk(k)
  elapsed(multinom_tests(m, p, compact = TRUE))
}, 0))

lines <- c("# Benchmark: a run kept on disk", "",
           machine_line("elapsed, one run; sequential"), "",
           "| what | time |", "|---|---|",
           sprintf("| 1e7 tests in 10 chunks of 1e6, multinom_tests_run() | %.1f s |", t_run),
           sprintf("| the same chunks run alone by multinom_tests(compact = TRUE), plus making them | %.1f s + %.1f s |", t_alone, t_make),
           sprintf("| rerun, every chunk already written | %.2f s |", t_rerun),
           sprintf("| run_top(run, 10) over the 10 chunk files | %.2f s |", t_top),
           sprintf("| run_p_values(run, \"BH\") | %.2f s |", t_bh),
           sprintf("| peak memory of the whole process, after the run | %.0f MB |", peak_run),
           sprintf("| the run's folder on disk | %.0f MB |", disk))
writeLines(lines)
write_section(lines)
