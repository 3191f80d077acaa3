# Far tails with exact references: for K = 3 to 20 and counts moved into
# the tail until the exact p-value falls to 1e-10 ... 1e-300, the default
# call in every ordering against method = "exact". Counts a result as good
# when it is exact and equal, or an estimate within 3.5 of its standard
# errors; and checks that every bound it prints is at or above the exact
# value. Run from the repository root with the package installed:
#
#   Rscript bench/bench-far-tails.R
#
# An exact reference that takes more than PLIVEX_FAR_LIMIT seconds (default
# 60; the search stops at its next look for an interrupt) is left out, and
# the cases left out are counted.
suppressMessages(library(Plivex))
rows <- NULL
limit <- as.numeric(Sys.getenv("PLIVEX_FAR_LIMIT", "60"))
slow <- 0
for (K in c(3, 5, 8, 12, 20)) for (shape in c("equal", "linear")) {
  p <- if (shape == "equal") rep(1, K) else 1:K
  p <- p / sum(p)
  n <- 10 * K
  for (shift in c(0.6, 0.8, 0.95)) {
    # A share `shift` of the counts piled into the least likely category.
    x <- round(n * (1 - shift) * p)
    x[1] <- x[1] + n - sum(x)
    for (statistic in c("prob", "llr", "chisq")) {
      exact <- tryCatch({
        setTimeLimit(elapsed = limit, transient = TRUE)
        multinom_test(x, p, method = "exact", statistic = statistic)$log.p.value
      }, error = function(e) {
        if (grepl("time limit", conditionMessage(e))) slow <<- slow + 1
        NA_real_
      })
      setTimeLimit()
      if (is.na(exact) || exact > log(1e-10)) next
      set.seed(K + 100 * shift)
      t <- system.time(r <- multinom_test(x, p, statistic = statistic))[["elapsed"]]
      se <- if (is.null(r$std.err)) 0 else r$std.err
      good <- if (r$computed.by == "exact") isTRUE(all.equal(r$log.p.value, exact, tolerance = 1e-9)) else
        if (r$computed.by == "mc") FALSE else abs(r$p.value - exp(exact)) <= 3.5 * se ||
          abs(r$log.p.value - exact) <= 3.5 * r$rel.se
      bound_ok <- is.null(r$log.p.upper) || r$log.p.upper >= exact - 1e-9
      rows <- rbind(rows, data.frame(K = K, shape = shape, shift = shift, statistic = statistic,
                                     log10_exact = exact / log(10), method = r$computed.by,
                                     log10_p = r$log.p.value / log(10),
                                     rel_se = if (is.null(r$rel.se)) NA else r$rel.se,
                                     good = good, bound_ok = bound_ok, seconds = t))
    }
  }
}
print(rows, digits = 3)
cat("\ngood:", sum(rows$good), "of", nrow(rows), "; bounds at or above exact:",
    sum(rows$bound_ok), "of", nrow(rows), "; references past", limit, "s left out:",
    slow, "\n")
