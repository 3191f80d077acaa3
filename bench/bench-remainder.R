# The sampler without convolutions (src/remainder.cpp) against the
# conditioned sampler at sizes where both run, on 100 seeds each: the share
# of estimates within 3.5 stated standard errors of the reference (the
# conditioned sampler at rel_se 0.002), the spread of the estimates against
# their stated error (1 is honest), and the bound against the reference.
# Run from the repository root with the package installed:
#
#   Rscript bench/bench-remainder.R
library(Plivex)
source(file.path("bench", "common.R"))

benford <- log10(1 + 1 / (1:9))
shift <- function(n, p, z) {
  # x moved z standard deviations away from n p, category by category,
  # alternately up and down; the last evens the total.
  e <- n * p
  x <- round(e + z * sqrt(e) * rep(c(1, -1), length.out = length(p)))
  x[length(p)] <- n - sum(x[-length(p)])
  as.integer(x)
}
cases <- list(
  list(name = "Benford, n 2000", p = benford, n = 2000, z = 3),
  list(name = "Benford, n 20000", p = benford, n = 20000, z = 4),
  list(name = "1:5, n 5000", p = (1:5) / 15, n = 5000, z = 3),
  list(name = "equal 20, n 4000", p = rep(0.05, 20), n = 4000, z = 2),
  list(name = "equal 3, n 3000, ties", p = rep(1 / 3, 3), n = 3000, z = 4)
)
rows <- character(0)
for (case in cases) for (statistic in 0:1) {
  x <- shift(case$n, case$p, case$z)
  set.seed(99)
  ref <- .Call("C_importance_p_value", x, case$p, 0.002, 500L, 5e6L, NA_real_,
               0, as.integer(statistic), NA_real_, PACKAGE = "Plivex")
  runs <- vapply(1:100, function(seed) {
    set.seed(seed)
    t <- system.time(o <- .Call("C_remainder_p_value", x, case$p, 0.05, 500L,
                                1e6L, 0, as.integer(statistic), NA_real_,
                                PACKAGE = "Plivex"))[["elapsed"]]
    c(o[c(1L, 2L, 3L, 5L)], t)
  }, numeric(5))
  ratio <- exp(runs[1L, ] - ref[[1L]])
  z <- (ratio - 1) / sqrt(runs[2L, ]^2 + ref[[2L]]^2)
  rows <- c(rows, sprintf(
    "| %s | %s | %.2f | %.3f | %.0f%% | %.2f | %.0f | %s | %.3f s |",
    case$name, c("prob", "llr")[statistic + 1L], ref[[1L]] / log(10),
    ref[[2L]], 100 * mean(abs(z) <= 3.5), stats::sd(ratio) / mean(runs[2L, ]),
    stats::median(runs[3L, ]), if (all(runs[4L, ] >= ref[[1L]])) "yes" else "NO",
    stats::median(runs[5L, ])))
  cat(tail(rows, 1), "\n")
}
out <- c("# Benchmark: the sampler without convolutions", "",
         machine_line("100 seeds a case"), "",
         paste("Against the conditioned sampler at rel_se 0.002; the",
               "estimates at rel_se 0.05."), "",
         "| case | ordering | log10 p (ref) | ref rel.se | within 3.5 SE | spread / stated | draws | bound >= ref | time |",
         "|---|---|---:|---:|---:|---:|---:|---|---:|", rows)
writeLines(out)
write_section(out)
