# What a counted step of the importance sampler's draws takes: the draws
# of a table of tests (K = 3 to 100, every ordering) at the tilt the
# sampler starts from, timed as the difference of a run of 40,000 draws and
# one of 1,000 (so the tables' build cancels out), over the steps the draws
# counted. The budget takes a step to be 25 ns (the exact search's unit,
# and about a Monte Carlo replicate's per category). Median of 3. Run from
# the repository root with the package installed:
#
#   Rscript bench/bench-draw-steps.R
library(Plivex)
source(file.path("bench", "common.R"))

draws_of <- function(x, p, stat, theta, draws) {
  set.seed(1)
  t <- system.time(out <- .Call("C_importance_p_value", x, p, 1e-9, 500L,
                                as.integer(draws), theta, 0, stat, NA_real_,
                                PACKAGE = "Plivex"))[["elapsed"]]
  c(t, out[[10L]], out[[3L]])
}
weldon_p <- dbinom(0:10, 12, 1 / 3)
weldon_p[11] <- weldon_p[11] + pbinom(10, 12, 1 / 3, lower.tail = FALSE)
cases <- list(
  "K = 10, p ~ 1:10, tail" = list(x = c(6, 6, 8, 10, 12, 14, 16, 10, 8, 10), p = (1:10) / 55),
  "K = 10, equal p, tail" = list(x = c(40, 30, rep(16, 8)), p = rep(0.1, 10)),
  "Weldon's dice" = list(x = c(185, 1149, 3265, 5475, 6114, 5194, 3067, 1331, 403, 105, 18), p = weldon_p),
  "Geissler's families" = list(x = c(3, 24, 104, 286, 670, 1033, 1343, 1112, 829, 478, 181, 45, 7), p = dbinom(0:12, 12, 0.5)),
  "K = 60, one count high" = list(x = c(rep(1, 59), 81), p = rep(1 / 60, 60)),
  "K = 3, corner" = list(x = c(30, 5, 5), p = c(0.2, 0.3, 0.5)),
  "K = 20, two levels" = list(x = c(rep(20, 10), rep(60, 10)), p = rep(0.05, 20)),
  "K = 100, one count high" = list(x = c(rep(3, 99), 103), p = rep(0.01, 100))
)
rows <- character(0)
all_ns <- numeric(0)
for (name in names(cases)) for (stat in 0:2) {
  x <- as.integer(cases[[name]]$x)
  p <- cases[[name]]$p
  theta <- .Call("C_importance_p_value", x, p, 0.05, 500L, 0L, NA_real_, 0,
                 stat, NA_real_, PACKAGE = "Plivex")[[4L]]
  d <- vapply(1:3, function(r) draws_of(x, p, stat, theta, 4e4) -
                draws_of(x, p, stat, theta, 1e3), numeric(3))
  # Runs that stop early (no hit in their first batches) draw as many in
  # both: nothing to time.
  if (d[3L, 1L] < 1e4) next
  ns <- 1e9 * stats::median(d[1L, ]) / d[2L, 1L]
  all_ns <- c(all_ns, ns)
  rows <- c(rows, sprintf("| %s | %s | %.3f | %.1f | %.0f |", name,
                          c("prob", "llr", "chisq")[stat + 1L], theta,
                          d[2L, 1L] / d[3L, 1L], ns))
  cat(tail(rows, 1), "\n")
}
out <- c("# Benchmark: a step of the importance sampler's draws", "",
         machine_line("median of 3"), "",
         "| test | ordering | tilt | steps a draw | ns a step |",
         "|---|---|---:|---:|---:|", rows, "",
         sprintf("ns a counted step: %.0f to %.0f (median %.0f); the budget's unit is 25.",
                 min(all_ns), max(all_ns), stats::median(all_ns)))
writeLines(out)
write_section(out)
