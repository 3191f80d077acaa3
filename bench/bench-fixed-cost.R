# The fixed cost of one small test: multinom_test() (the default call and
# method = "exact") against chisq.test(x, p = p) on the same input, each
# called `calls` times in a loop, the rounds interleaved in random order
# and the medians compared side by side. Warnings are off for both
# (options(warn = -1)), which makes chisq.test()'s small-count warning
# nearly free, so its side is the cheaper one. Run from the repository
# root with the package installed:
#
#   Rscript bench/bench-fixed-cost.R
#
# Writes its table into bench/results.md. PLIVEX_BENCH_ROUNDS and
# PLIVEX_BENCH_CALLS set the rounds (default 9) and calls per round
# (default 5000). PLIVEX_BENCH_NOTE, if set, is added to the table's
# machine line (for instance that the machine was shared).
library(Plivex)
source(file.path("bench", "common.R"))
rounds <- as.integer(Sys.getenv("PLIVEX_BENCH_ROUNDS", "9"))
calls <- as.integer(Sys.getenv("PLIVEX_BENCH_CALLS", "5000"))
options(warn = -1)

cases <- list(
  list(x = c(5, 14, 6), p = c(1, 2, 1) / 4),
  list(x = c(30, 20, 10), p = c(0.5, 0.3, 0.2)),
  list(x = c(3, 7, 2, 8), p = rep(0.25, 4)),
  list(x = c(1, 4, 2, 3, 0), p = c(0.3, 0.2, 0.2, 0.2, 0.1)),
  list(x = c(10, 2, 7, 1, 0, 4), p = (1:6) / 21),
  list(x = c(12, 9, 15, 8, 10, 6), p = rep(1 / 6, 6)),
  # One dominant category, x from the null (a cell of bench-grid.R's grid).
  list(x = c(10, 0, 0, 0, 0), p = c(0.996, rep(0.001, 4)))
)

loop <- function(f) function() for (i in seq_len(calls)) f()

rows <- character(0)
for (cs in cases) {
  x <- cs$x
  p <- cs$p
  xi <- as.integer(x)
  fns <- list(
    auto = loop(function() multinom_test(x, p)),
    exact = loop(function() multinom_test(x, p, method = "exact")),
    chisq = loop(function() chisq.test(x, p = p)),
    # The native search alone, which the fixed cost comes on top of.
    search = loop(function() {
      .Call("C_exact_p_value", xi, p, 0L, Inf, -1L, 2^21, NULL, 0L,
            PACKAGE = "Plivex")
    })
  )
  med <- apply(interleaved_times(fns, rounds), 2, stats::median) / calls * 1e6
  rows <- c(rows, sprintf(
    "| (%s), K = %d, n = %d | %.1f | %.1f | %.1f | %.1f | %.2f | %.2f |",
    paste(x, collapse = ", "), length(x), sum(x), med[["auto"]],
    med[["exact"]], med[["search"]], med[["chisq"]],
    med[["auto"]] / med[["chisq"]], med[["exact"]] / med[["chisq"]]))
  cat(tail(rows, 1), "\n")
}

write_section(c(
  "# The fixed cost of a small test",
  "",
  machine_line(c(paste0("medians of ", rounds, " interleaved rounds of ",
                        calls, " calls; warnings off for both"),
                 if (nzchar(Sys.getenv("PLIVEX_BENCH_NOTE"))) {
                   Sys.getenv("PLIVEX_BENCH_NOTE")
                 })),
  "",
  "| case | Plivex, default (us) | Plivex, exact (us) | of which the search (us) | chisq.test (us) | ratio, default | ratio, exact |",
  "|---|---:|---:|---:|---:|---:|---:|",
  rows
))
