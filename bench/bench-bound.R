# The importance sampler's certified bound at large sizes, against an
# independent computation: log Z(theta) = log E[exp(theta U)] by a full
# log-scale convolution of the tempered Poisson terms over 0..n, in plain R
# (K n^2 terms, about 15 s a case at K = 1000, n = 1000). Run from the
# repository root with the package installed:
#
#   Rscript bench/bench-bound.R
#
# Prints one row per case: the native bound, the reference, and their
# difference on the log scale (never below 0 for a bound).
library(Plivex)

# The reference is the test suite's own.
source(file.path("tests", "testthat", "helper-reference.R"))

native_log_bound <- function(x, p, theta) {
  .Call("C_importance_p_value", as.integer(x), as.double(p), 0.05, 1L, 1L,
        as.double(theta), 0, 0L, NA_real_, PACKAGE = "Plivex")[[5L]]
}

K <- as.integer(Sys.getenv("PLIVEX_BOUND_K", "1000"))
n <- as.integer(Sys.getenv("PLIVEX_BOUND_N", "1000"))
p <- 1:K / sum(1:K)
pattern <- rep(c(1, -1), length.out = K)
set.seed(99)
tail_x <- as.vector(rmultinom(1, n, p * exp(3 * pattern)))
cases <- list(tail = tail_x, corner = c(n, integer(K - 1)))
cat("| x | theta | native log bound | reference | difference |\n|---|---:|---:|---:|---:|\n")
for (name in names(cases)) for (theta in c(0.5, 0.9, 0.99, 0.998)) {
  a <- native_log_bound(cases[[name]], p, theta)
  b <- ref_log_bound(cases[[name]], p, theta)
  cat(sprintf("| %s | %.3f | %.4f | %.4f | %.2e |\n", name, theta, a, b, a - b))
}
