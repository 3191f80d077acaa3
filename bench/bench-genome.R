# A genome-wide run: many small tests (K = 3, p = 1:2:1, n uniform on
# 20..200), as ratios against a vectorised chi-square p-value over the same
# matrix, measured in the same run; parallel speed-ups; peak memory of the
# whole R process. Run from the repository root with the package installed:
#
#   Rscript bench/bench-genome.R
#
# Writes its table into bench/results.md (replacing an earlier section).
suppressMessages(library(Plivex))
library(future)
source(file.path("bench", "common.R"))
# The main session's sockets without Nagle's delay (the workers set it on
# their side): each multisession future's exchange is then a few ms, not
# about 50.
options(socketOptions = "no-delay")

genome <- function(N, seed = 1) {
  set.seed(seed)
  p <- c(1, 2, 1) / 4
  n <- sample(20:200, N, replace = TRUE)
  list(p = p, m = vapply(n, function(k) as.integer(rmultinom(1, k, p)), integer(3)))
}

# Pearson's X-squared of every column at once, and its chi-square p-value.
chisq_p <- function(m, p) {
  e <- outer(p, colSums(m))
  stats::pchisq(colSums((m - e)^2 / e), length(p) - 1, lower.tail = FALSE)
}

rows <- character(0)
add <- function(case, plivex, baseline, what) {
  rows <<- c(rows, sprintf("| %s | %.2f s | %.3f s | %.1fx %s |", case, plivex,
                           baseline, plivex / baseline, what))
}

g <- genome(1e6)
plan(sequential)
t_chisq <- best_of(3, function() chisq_p(g$m, g$p))
t_auto <- best_of(2, function() multinom_tests(g$m, g$p))
add("1e6 tests, auto, sequential", t_auto, t_chisq, "the chi-square time")

g2 <- list(p = g$p, m = g$m[, 1:2e5])
t_chisq2 <- best_of(3, function() chisq_p(g2$m, g2$p))
t_mc <- best_of(2, function() {
  multinom_tests(g2$m, g2$p, method = "mc", n_sim = 1e4, stop_hits = 10)
})
add("2e5 tests, mc, n_sim = 1e4, stop_hits = 10", t_mc, t_chisq2, "the chi-square time")
t_fast <- best_of(2, function() {
  multinom_tests(g2$m, g2$p, method = "mc", n_sim = 1e4, stop_hits = 10,
                 sampler = "fast")
})
add("the same, sampler = \"fast\"", t_fast, t_chisq2, "the chi-square time")

plan(multicore, workers = 8)
t_par <- best_of(2, function() multinom_tests(g$m, g$p))
rows <- c(rows, sprintf("| 1e6 tests, auto, multicore, 8 workers | %.2f s | %.2f s | %.1fx faster than sequential |",
                        t_par, t_auto, t_auto / t_par))

small <- g$m[, 1:2e4]
plan(sequential)
t_small <- best_of(2, function() multinom_tests(small, g$p, method = "mc", n_sim = 100))
plan(multisession, workers = 4)
invisible(multinom_tests(small[, 1:8], g$p, method = "mc", n_sim = 100))  # warm
t_small4 <- best_of(2, function() multinom_tests(small, g$p, method = "mc", n_sim = 100))
rows <- c(rows, sprintf("| 2e4 tests, mc, n_sim = 100, multisession, 4 workers | %.2f s | %.2f s | %.1fx faster than sequential |",
                        t_small4, t_small, t_small / t_small4))
plan(sequential)

# Peak memory of a fresh R process running the 1e6-test auto run, input
# included.
script <- tempfile(fileext = ".R")
writeLines(c("suppressMessages(library(Plivex))",
             "g <- (function(N, seed = 1) {",
             "  set.seed(seed); p <- c(1, 2, 1) / 4",
             "  n <- sample(20:200, N, replace = TRUE)",
             "  list(p = p, m = vapply(n, function(k) as.integer(rmultinom(1, k, p)), integer(3)))",
             "})(1e6)",
             "res <- multinom_tests(g$m, g$p)",
             "cat(format(object.size(res) + object.size(g$m), units = 'MB'), '\\n')"), script)
log <- tempfile()
out <- system2("/usr/bin/time", c("-v", file.path(R.home("bin"), "Rscript"), script),
               stdout = TRUE, stderr = log)
rss <- grep("Maximum resident set size", readLines(log), value = TRUE)
rss_mb <- as.numeric(sub(".*: ", "", rss)) / 1024
rows <- c(rows, sprintf("| peak memory, 1e6 tests, auto (whole process) | %.0f MB | result + input: %s | |",
                        rss_mb, trimws(out[length(out)])))

lines <- c("# A genome-wide run",
           "",
           machine_line("best of 2 or 3 runs; `Rscript bench/bench-genome.R`"),
           "",
           "| case | Plivex | baseline | ratio |",
           "|---|---:|---:|---|",
           rows)
cat(lines, sep = "\n")
write_section(lines)
