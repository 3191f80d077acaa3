# Three published data sets far beyond the Monte Carlo floor, under the
# default call, in every ordering: the method that ran, the p-value, its
# relative standard error and bound, and the time (median of 3). Run from
# the repository root with the package installed:
#
#   Rscript bench/bench-datasets.R
library(Plivex)
source(file.path("bench", "common.R"))

# Weldon's 26,306 throws of 12 dice, by fives and sixes (10 or more
# pooled), against the binomial with p = 1/3 (vcd's WeldonDice).
weldon <- c(185, 1149, 3265, 5475, 6114, 5194, 3067, 1331, 403, 105, 18)
p_weldon <- dbinom(0:10, 12, 1 / 3)
p_weldon[11] <- p_weldon[11] + pbinom(10, 12, 1 / 3, lower.tail = FALSE)
# Geissler's 6,115 Saxon families of 12, by boys, against p = 1/2 (vcd's
# Saxony).
saxony <- c(3, 24, 104, 286, 670, 1033, 1343, 1112, 829, 478, 181, 45, 7)
# First digits of the 53,940 prices in ggplot2's diamonds against Benford.
benford <- c(14927, 6131, 4473, 6135, 5554, 5106, 4515, 3851, 3248)
sets <- list(
  "Weldon's dice" = list(x = weldon, p = p_weldon),
  "Geissler's families" = list(x = saxony, p = dbinom(0:12, 12, 0.5)),
  "Benford, diamonds" = list(x = benford, p = log10(1 + 1 / (1:9)))
)
rows <- character(0)
for (name in names(sets)) for (statistic in c("prob", "llr", "chisq")) {
  s <- sets[[name]]
  times <- vapply(1:3, function(r) {
    set.seed(r)
    system.time(res <<- multinom_test(s$x, s$p, statistic = statistic))[["elapsed"]]
  }, 0)
  bound <- if (is.null(res$p.upper)) "-" else if (res$p.upper > 0) {
    format(res$p.upper, digits = 3)
  } else {
    sprintf("10^%.1f", res$log.p.upper / log(10))
  }
  pv <- if (res$p.value > 0) sprintf("%.3g", res$p.value) else {
    sprintf("10^%.1f", res$log.p.value / log(10))
  }
  rows <- c(rows, sprintf("| %s | %s | %s | %s | %s | %s | %.2f s |", name,
                          statistic, res$computed.by, pv,
                          if (is.null(res$rel.se)) "-" else sprintf("%.1f%%", 100 * res$rel.se),
                          bound, stats::median(times)))
  cat(tail(rows, 1), "\n")
}
out <- c("# Benchmark: three data sets", "",
         machine_line("median of 3 runs each, seeds 1 to 3"), "",
         "The default call (auto, 1e4 replicates) in every ordering.", "",
         "| data | ordering | method | p-value | rel. s.e. | bound | time |",
         "|---|---|---|---:|---:|---:|---:|", rows)
writeLines(out)
write_section(out)
