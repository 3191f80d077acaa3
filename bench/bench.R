# Whole-call time of multinom_test(method = "mc"), with each sampler, against
# R's sampler alone (the floor:
# the same draws, nothing evaluated), chisq.test() with a simulated p-value,
# and a plain-R loop of the same algorithm. Run from the repository root
# with the package installed:
#
#   Rscript bench/bench.R
#
# Prints a table and writes it to bench/results.md.
library(Plivex)
stopifnot(requireNamespace("bench", quietly = TRUE))
source(file.path("bench", "common.R"))

rounds <- as.integer(Sys.getenv("PLIVEX_BENCH_ROUNDS", "15"))

# (K, sum of N2, replicates per call); the plain-R loop and chisq.test()
# run fewer replicates where the full count would take too long, and every
# time is reported per replicate.
scenarios <- cbind(replicate_scenarios, n_slow = c(2000, 1000, 200, 20, 10))

plain_r <- function(N2, p, N1, n_sim) {
  log_prob <- function(x) {
    log_p <- lgamma(sum(x) + 1)
    for (i in which(p > 0)) log_p <- log_p + (x[i] * log(p[i]) - lgamma(x[i] + 1))
    if (any(x > 0 & p == 0)) -Inf else log_p
  }
  threshold <- log_prob(N2) + 1e-7 + 64 * .Machine$double.eps * abs(lgamma(sum(N2) + 1))
  hits <- 0
  for (r in seq_len(n_sim)) {
    rmultinom(1L, sum(N1), p)
    if (log_prob(rmultinom(1L, sum(N2), p)[, 1L]) <= threshold) hits <- hits + 1
  }
  hits / n_sim
}

# Times each expression once per round, in a shuffled order each round, so
# that drift in the machine's speed is shared by all of them.
time_interleaved <- function(exprs, env) {
  times <- matrix(NA_real_, rounds, length(exprs), dimnames = list(NULL, names(exprs)))
  for (r in seq_len(rounds)) {
    for (j in sample(seq_along(exprs))) {
      # A collection left over from one expression is not charged to the
      # next; the median of three runs absorbs any that happen inside.
      gc(verbose = FALSE)
      b <- bench::mark(eval(exprs[[j]], env), iterations = 3, check = FALSE,
                       filter_gc = FALSE, memory = FALSE)
      times[r, j] <- as.numeric(b$median)
    }
  }
  apply(times, 2, stats::median)
}

rows <- list()
for (s in seq_len(nrow(scenarios))) {
  sc <- scenarios[s, ]
  K <- sc$K
  p <- 1:K / sum(1:K)
  set.seed(s)
  N2 <- rmultinom(1, sc$size, p)[, 1]
  size <- sum(N2)
  n_sim <- as.integer(sc$n_sim)
  n_slow <- as.integer(sc$n_slow)
  env <- environment()
  for (with_n1 in c(TRUE, FALSE)) {
    N1 <- if (with_n1) N2 else NULL
    exprs <- list(
      plivex = quote(multinom_test(N2, p, N1 = N1, method = "mc", n_sim = n_sim)),
      fast = quote(multinom_test(N2, p, N1 = N1, method = "mc", n_sim = n_sim,
                                 sampler = "fast")),
      floor = if (with_n1) {
        quote({rmultinom(n_sim, size, p); rmultinom(n_sim, size, p)})
      } else {
        quote(rmultinom(n_sim, size, p))
      },
      chisq = quote(suppressWarnings(
        stats::chisq.test(N2, p = p, simulate.p.value = TRUE, B = n_slow))),
      plain_r = quote(plain_r(N2, p, if (with_n1) N1 else 0 * N2, n_slow))
    )
    med <- time_interleaved(exprs, env)
    per_rep <- med / c(n_sim, n_sim, n_sim, n_slow, n_slow) * 1e9
    rows[[length(rows) + 1L]] <- data.frame(
      K = K, size = sc$size, N1 = if (with_n1) "N1 = N2" else "none",
      n_sim = n_sim,
      plivex_ns = per_rep[["plivex"]], floor_ns = per_rep[["floor"]],
      ratio = per_rep[["plivex"]] / per_rep[["floor"]],
      fast_ns = per_rep[["fast"]], speed_up = per_rep[["plivex"]] / per_rep[["fast"]],
      chisq_ns = per_rep[["chisq"]], plain_r_ns = per_rep[["plain_r"]]
    )
    cat(sprintf("K = %4d, size = %6g, %-8s ratio to floor %.3f\n", K, sc$size,
                rows[[length(rows)]]$N1, rows[[length(rows)]]$ratio))
  }
}
res <- do.call(rbind, rows)

# The R layer: the whole call against the bare .C() call it makes.
K <- 10L
p <- rep(0.1, K)
set.seed(99)
x <- rmultinom(1, 100, p)[, 1]
xi <- as.integer(x)
zi <- integer(K)
layer <- bench::mark(
  whole = multinom_test(x, p, method = "mc", n_sim = 100),
  bare = .C("C_test_p_value", K, p, zi, xi, 100L, p_value = double(1),
            PACKAGE = "Plivex"),
  check = FALSE, min_iterations = 2000, filter_gc = FALSE
)
layer_ratio <- as.numeric(layer$median[1]) / as.numeric(layer$median[2])

fmt <- function(x) formatC(x, format = "f", digits = 0, big.mark = ",")
table <- c(
  "| K | sum(N2) | N1 | n_sim | Plivex ns/rep | floor ns/rep | ratio | fast ns/rep | R / fast | chisq.test ns/rep | plain R ns/rep |",
  "|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %d | %s | %s | %s | %s | %s | %.3f | %s | %.2fx | %s | %s |", res$K,
          format(res$size, scientific = FALSE, big.mark = ","), res$N1,
          format(res$n_sim, big.mark = ","), fmt(res$plivex_ns),
          fmt(res$floor_ns), res$ratio, fmt(res$fast_ns), res$speed_up,
          fmt(res$chisq_ns), fmt(res$plain_r_ns))
)
out <- c(
  "# Benchmark: replicate loop",
  "",
  machine_line(sprintf("median of %d interleaved rounds", rounds)),
  "",
  "Median whole-call time per replicate. The floor is R's own",
  "`rmultinom()` making the same draws (with N1: one of size sum(N1) and",
  "one of size sum(N2); without: the second only). \"fast\" is the same call",
  "with `sampler = \"fast\"`, and R / fast its speed-up. p is proportional to 1:K.",
  "",
  table,
  "",
  sprintf(paste("R layer: `multinom_test(method = 'mc')` with K = 10, n_sim = 100 takes",
                "%.2fx the bare `.C()` call (%s vs %s)."), layer_ratio,
          format(layer$median[1]), format(layer$median[2]))
)
writeLines(table)
cat("\n", out[length(out)], "\n", sep = "")

write_section(out)
