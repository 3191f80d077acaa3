# The likelihood-ratio and Pearson orderings: the per-replicate cost of each
# statistic against the probability, on the same draws in one run, and
# exact times against XNomial::xmulti with statName = "LLR" and "Chisq".
# Run from the repository root with the package installed:
#
#   Rscript bench/bench-statistics.R
#
# Writes its tables into bench/results.md.
library(Plivex)
stopifnot(requireNamespace("bench", quietly = TRUE))
source(file.path("bench", "common.R"))
rounds <- as.integer(Sys.getenv("PLIVEX_BENCH_ROUNDS", "11"))

rows <- character(0)
for (s in seq_len(nrow(replicate_scenarios))) {
  sc <- replicate_scenarios[s, ]
  test <- scenario_test(s)
  K <- test$K
  n_sim <- sc$n_sim
  # The same replicate routine for all three, so that only the evaluation
  # differs; 0 is the probability.
  fns <- lapply(c(prob = 0L, llr = 1L, chisq = 2L), function(stat) {
    function() replicate_hits(K, test$p, integer(K), test$N2, n_sim, statistic = stat)
  })
  med <- apply(interleaved_times(fns, rounds), 2, stats::median) / n_sim * 1e9
  rows <- c(rows, sprintf("| %d | %s | %s | %.0f | %.0f (%.3f) | %.0f (%.3f) |",
    K, format(sc$size, big.mark = ","), format(n_sim, big.mark = ","),
    med[["prob"]], med[["llr"]], med[["llr"]] / med[["prob"]],
    med[["chisq"]], med[["chisq"]] / med[["prob"]]))
  cat(tail(rows, 1), "\n")
}

exact_rows <- character(0)
if (requireNamespace("XNomial", quietly = TRUE)) {
  cases <- list(
    list(name = "peas", x = c(315, 108, 101, 32), p = c(9, 3, 3, 1) / 16),
    list(name = "(60, 25, 10, 5) vs equal", x = c(60, 25, 10, 5), p = rep(0.25, 4)),
    list(name = "K = 6, n = 30", x = c(8, 3, 6, 5, 4, 4), p = rep(1 / 6, 6)),
    list(name = "K = 8, n = 30", x = c(1, 1, 2, 3, 5, 4, 7, 7), p = 1:8 / 36)
  )
  for (case in cases) {
    for (stat in c("llr", "chisq")) {
      x <- case$x
      p <- case$p
      xn <- if (stat == "llr") "LLR" else "Chisq"
      t_pl <- as.numeric(bench::mark(multinom_test(x, p, method = "exact", statistic = stat),
                                     iterations = 20, check = FALSE)$median)
      t_xm <- as.numeric(bench::mark(XNomial::xmulti(x, p, statName = xn, detail = 0),
                                     iterations = 5, check = FALSE)$median)
      pl <- multinom_test(x, p, method = "exact", statistic = stat)$p.value
      xm <- XNomial::xmulti(x, p, statName = xn, detail = 0)
      xm <- if (stat == "llr") xm$pLLR else xm$pChi
      exact_rows <- c(exact_rows, sprintf("| %s | %s | %.4g ms | %.4g | %.4g ms | %.4g |",
        case$name, stat, t_pl * 1e3, pl, t_xm * 1e3, xm))
      cat(tail(exact_rows, 1), "\n")
    }
  }
}

out <- c(
  "# Benchmark: statistics", "",
  machine_line(sprintf("median of %d interleaved rounds", rounds)), "",
  paste("Per-replicate time (ns) of the replicate routine with each ordering",
        "on the same draws, and its ratio to the probability (target: at most",
        "1.05). p is proportional to 1:K, no N1."), "",
  "| K | sum(x) | n_sim | prob | llr (ratio) | chisq (ratio) |",
  "|---:|---:|---:|---:|---:|---:|",
  rows, "",
  "Exact p-values against `XNomial::xmulti()`, whole calls.", "",
  "| case | statistic | Plivex | Plivex p | xmulti | xmulti p |",
  "|---|---|---:|---:|---:|---:|",
  exact_rows
)
writeLines(out)
write_section(out)
