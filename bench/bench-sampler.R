# The fast sampler against R's rmultinom(): per-replicate cost of the
# replicate routine with each, on the same tests in one run, and the
# crossover between alias draws and conditional binomials. Run from the
# repository root with the package installed:
#
#   Rscript bench/bench-sampler.R
#
# Writes its tables into bench/results.md.
library(Plivex)
source(file.path("bench", "common.R"))
rounds <- as.integer(Sys.getenv("PLIVEX_BENCH_ROUNDS", "7"))

median_time <- function(f) stats::median(interleaved_times(list(f), rounds))

rows <- character(0)
for (s in seq_len(nrow(replicate_scenarios))) {
  sc <- replicate_scenarios[s, ]
  test <- scenario_test(s)
  K <- test$K
  n_sim <- 5 * sc$n_sim
  for (with_n1 in c(FALSE, TRUE)) {
    N1 <- if (with_n1) test$N2 else integer(K)
    fns <- lapply(c(R = 0L, fast = 1L), function(sampler) {
      function() replicate_hits(K, test$p, N1, test$N2, n_sim, sampler = sampler)
    })
    per <- apply(interleaved_times(fns, rounds), 2, min) / n_sim * 1e9
    rows <- c(rows, sprintf("| %d | %s | %s | %.0f | %.0f | %.2fx |", K,
                            format(sc$size, big.mark = ",", scientific = FALSE),
                            if (with_n1) "N1 = x" else "none", per[["R"]],
                            per[["fast"]], per[["R"]] / per[["fast"]]))
    cat(tail(rows, 1), "\n")
  }
}

# Fixed cost: a call that runs one replicate, with each sampler; the fast
# one builds its tables first.
fixed <- character(0)
for (s in seq_len(nrow(replicate_scenarios))) {
  test <- scenario_test(s)
  K <- test$K
  calls <- as.integer(max(200, 2e5 / K))
  fns <- lapply(c(R = 0L, fast = 1L), function(sampler) {
    function() for (i in seq_len(calls)) replicate_hits(K, test$p, integer(K), test$N2, 1L, sampler = sampler)
  })
  per <- apply(interleaved_times(fns, rounds), 2, min) / calls * 1e6
  fixed <- c(fixed, sprintf("| %d | %s | %.1f | %.1f | %.2f |", K,
                            format(replicate_scenarios$size[s], big.mark = ",", scientific = FALSE),
                            per[["R"]], per[["fast"]], per[["fast"]] / per[["R"]]))
  cat(tail(fixed, 1), "\n")
}

# Crossover: time per draw of each fast method, p proportional to 1:K, and
# which form of the binomials the size gets (the tables depend on K and the
# size, so each form has its own crossover).
draw_time <- function(K, size, method, n) {
  p <- 1:K / sum(1:K)
  median_time(function() .C("C_fast_rmultinom", K, p, as.integer(size), n, method,
                            out = integer(K * n), ok = 0L, PACKAGE = "Plivex"))
}
binomial_form <- function(K, size) {
  rows <- K - 1
  if (size <= 31 && rows * (size + 1)^2 <= 4096) "counted"
  else if (size <= 255 && rows * (size + 1) <= 4096) "mode table"
  else "untabulated"
}
cross <- character(0)
for (K in c(3L, 10L, 30L, 100L, 1000L)) {
  for (f in c(0.5, 0.75, 1, 1.25, 1.5, 2, 3)) {
    size <- as.integer(round(f * K))
    n <- as.integer(2e6 / max(K, size))
    a <- draw_time(K, size, 1L, n)
    b <- draw_time(K, size, 0L, n)
    cross <- c(cross, sprintf("| %d | %.2f | %s | %.0f | %.0f | %s |", K, f,
                              binomial_form(K, size), a / n * 1e9, b / n * 1e9,
                              if (a < b) "alias" else "binomials"))
    cat(tail(cross, 1), "\n")
  }
}

out <- c(
  "# Benchmark: samplers", "",
  machine_line(sprintf("best of %d interleaved rounds", rounds)), "",
  paste("Per-replicate time (ns) of the replicate routine with R's sampler and",
        "with the fast one, on the same test; p proportional to 1:K. Target:",
        "at least 1.8x."), "",
  "| K | sum(x) | N1 | R ns/rep | fast ns/rep | speed-up |",
  "|---:|---:|---|---:|---:|---:|",
  rows, "",
  paste("Fixed cost: us per call of the replicate routine running one",
        "replicate (argument handling, tables, one replicate), and its",
        "ratio fast / R."), "",
  "| K | sum(x) | R us/call | fast us/call | fast / R |",
  "|---:|---:|---:|---:|---:|",
  fixed, "",
  paste("Crossover: ns per draw of each fast method by trials per category, p",
        "proportional to 1:K, and the form the binomials take at that size."), "",
  "| K | trials / K | binomials' form | alias ns | binomials ns | faster |",
  "|---:|---:|---|---:|---:|---|",
  cross
)
writeLines(out)
write_section(out)
