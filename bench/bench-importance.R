# Importance sampling to a 5% relative standard error against the default
# Monte Carlo run (1e4 replicates), on the same data in one run, at four
# sizes and for true p-values near 1e-8 and 1e-12. Run from the repository
# root with the package installed:
#
#   Rscript bench/bench-importance.R
#
# Writes its table into bench/results.md.
library(Plivex)
source(file.path("bench", "common.R"))
rounds <- as.integer(Sys.getenv("PLIVEX_BENCH_ROUNDS", "3"))

sizes <- data.frame(K = c(10, 100, 1000, 1000), n = c(100, 1000, 1000, 1e5))

# Counts drawn, from one fixed seed, from p tilted along a fixed pattern,
# by an amount found by bisection on the estimated log p-value, so that
# the p-value is near the target.
counts_near <- function(K, n, p, target) {
  pattern <- rep(c(1, -1), length.out = K)
  make <- function(s) {
    set.seed(99)
    as.vector(rmultinom(1, n, p * exp(s * pattern)))
  }
  lo <- 0
  hi <- 3
  for (it in 1:25) {
    mid <- (lo + hi) / 2
    set.seed(it)
    # Counts too extreme for the sampler's size limit count as too small.
    lp <- tryCatch(
      multinom_test(make(mid), p, method = "importance", rel_se = 0.2)$log.p.value,
      error = function(e) -Inf)
    if (lp > log(target)) lo <- mid else hi <- mid
  }
  make(lo)
}

rows <- character(0)
for (i in seq_len(nrow(sizes))) {
  K <- sizes$K[i]
  n <- sizes$n[i]
  p <- 1:K / sum(1:K)
  for (target in c(1e-8, 1e-12)) {
    x <- counts_near(K, n, p, target)
    t_is <- t_mc <- numeric(rounds)
    for (r in seq_len(rounds)) {
      set.seed(r)
      t_is[r] <- system.time(res <- multinom_test(x, p, method = "importance"))[["elapsed"]]
      set.seed(r)
      t_mc[r] <- system.time(multinom_test(x, p, method = "mc", progress = FALSE))[["elapsed"]]
    }
    a <- stats::median(t_is)
    b <- stats::median(t_mc)
    rows <- c(rows, sprintf(
      "| %d | %s | %.2e | %.1f%% | %s | %.3f | %.2e | %.3f s | %.3f s | %.2f |",
      K, format(n, big.mark = ",", scientific = FALSE), res$p.value,
      100 * res$rel.se, format(res$draws, big.mark = ","), res$theta,
      res$p.upper, a, b, a / b))
    cat(tail(rows, 1), "\n")
  }
}

out <- c(
  "# Benchmark: importance sampling", "",
  machine_line(sprintf("median of %d runs each", rounds)), "",
  paste("`method = \"importance\"` with `rel_se = 0.05` against",
        "`method = \"mc\"` with the default 1e4 replicates, on the same counts;",
        "p proportional to 1:K. The ratio's target is at most 3."), "",
  "| K | n | p-value | rel. s.e. | draws | theta | bound | importance | Monte Carlo | ratio |",
  "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  rows
)
writeLines(out)
write_section(out)
