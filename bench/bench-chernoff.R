# The bound from per-category sums alone (the certified bound attached to
# Monte Carlo results that could not be refined) against exact p-values:
# K = 3, 5, 8; p equal, proportional to 1:K, to (1:K)^2, and one dominant
# category; n = 10, 30, 60; x at the mode, at a corner and in a tail; all
# three orderings. Counts the bounds at or above the exact value (on the log
# scale, allowing 1e-9 for rounding). Run from the repository root with the
# package installed:
#
#   Rscript bench/bench-chernoff.R
suppressMessages(library(Plivex))
ns <- asNamespace("Plivex")
shapes <- list(equal = function(K) rep(1, K), linear = function(K) seq_len(K),
               square = function(K) seq_len(K)^2,
               dominant = function(K) c(K^2, rep(1, K - 1)))
rows <- NULL
for (K in c(3, 5, 8)) for (shape in names(shapes)) for (n in c(10, 30, 60)) {
  p <- shapes[[shape]](K)
  p <- p / sum(p)
  mode <- floor(n * p)
  mode[1] <- mode[1] + n - sum(mode)
  tail <- round(0.3 * n * p)
  tail[which.min(p)] <- tail[which.min(p)] + n - sum(tail)
  xs <- list(mode = mode, corner = c(rep(0, K - 1), n)[order(-p)], tail = tail)
  for (where in names(xs)) for (statistic in c("prob", "llr", "chisq")) {
    x <- as.integer(xs[[where]])
    exact <- multinom_test(x, p, method = "exact", statistic = statistic)$log.p.value
    bound <- ns$chernoff_bound(x, p, ns$statistic_code(statistic), Inf)
    rows <- rbind(rows, data.frame(K = K, shape = shape, n = n, x = where,
                                   statistic = statistic, log10_exact = exact / log(10),
                                   log10_bound = bound / log(10),
                                   holds = is.na(bound) || bound >= exact - 1e-9))
  }
}
print(rows[!rows$holds, ], digits = 4)
cat("bounds at or above exact:", sum(rows$holds), "of", nrow(rows),
    "; informative (below 1e-3 where exact is):",
    sum(rows$log10_bound < -3 & rows$log10_exact < -3, na.rm = TRUE), "of",
    sum(rows$log10_exact < -3), "\n")
