# Exact p-value: a branch and bound over the categories (src/exact.cpp),
# and the rule by which method = "auto" decides whether it is worth running.

# The search works in steps of about 25 ns (a node opened, a bisection
# step; a call to pbinom() counts 20). A Monte Carlo replicate costs about
# 70 ns per category plus 90 ns (bench/bench.R), so a run of n_sim
# replicates costs as much as n_sim * (3 K + 4) steps.
exact_budget <- function(n_sim, K) n_sim * (3 * K + 4)

# A rough size of the search before it runs, from n, K and p only: the
# number of count vectors of the first K - 3 categories (smallest p first)
# within three standard deviations of their means. The searches measured in
# bench/ took 10 to 100 times this many steps for data drawn from the null,
# and more for data far from it.
exact_predicted <- function(n, p) {
  p <- p[p > 0]
  K <- length(p)
  setup <- n + 2 * max(0, K - 2) * (n + 1) / 8
  if (K < 4) return(setup + n + 1)
  width <- pmin(n + 1, 1 + 6 * sqrt(n * p * (1 - p)))
  # The three most probable categories are fixed by the others or settled
  # as a line; which.max() costs far less than sort() on short vectors.
  for (i in 1:3) {
    top <- which.max(p)
    p[top] <- -1
    width[top] <- 1
  }
  setup + prod(width)
}

# Workspace the search needs, in doubles; refused past this.
.exact_max_doubles <- 2^27

# k: the categories of positive probability; two or fewer run untabulated.
exact_workspace <- function(n, k) {
  if (k <= 2) 0 else 3 * n + 2 + 3 * (k - 2) * (n + 1)
}

# log p-value, steps taken, and whether the search finished within
# max_work steps. x and p as the native routines take them; statistic as
# .statistics numbers it. The workspace is exact_workspace()'s, for the
# positive categories; two of them need none.
exact_search <- function(x, p, max_work = Inf, statistic = 0L) {
  n <- sum(x)
  k <- sum(p > 0)
  work <- if (k <= 2L) double(0) else double(3 * n + 2)
  best <- if (k <= 2L) double(0) else double(3 * (k - 2) * (n + 1))
  out <- .Call("C_exact_p_value", x, p, work, best, statistic, max_work,
               PACKAGE = "Plivex")
  list(log.p.value = out[[1L]], work = out[[2L]], complete = out[[3L]] == 1)
}
