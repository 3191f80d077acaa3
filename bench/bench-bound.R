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

ref_log_bound <- function(x, p, theta) {
  keep <- p > 0
  x <- x[keep]
  p <- p[keep]
  n <- sum(x)
  lambda <- n * p
  k <- 0:n
  u_of <- function(l) dpois(min(floor(l), n), l, log = TRUE) - dpois(k, l, log = TRUE)
  # Row t + 1, column j + 1 of the index matrix is t - j, where t >= j.
  idx <- outer(k, k, "-")
  ok <- idx >= 0
  f <- NULL
  for (i in seq_along(lambda)) {
    term <- dpois(k, lambda[i], log = TRUE) + theta * u_of(lambda[i])
    if (is.null(f)) {
      f <- term
      next
    }
    m <- matrix(-Inf, n + 1, n + 1)
    m[ok] <- f[idx[ok] + 1] + term[col(m)[ok]]
    top <- apply(m, 1, max)
    f <- top + log(rowSums(exp(m - top)))
  }
  Ux <- sum(vapply(seq_along(lambda), function(i) u_of(lambda[i])[x[i] + 1], 0))
  u_star <- Ux - (1e-7 + 64 * .Machine$double.eps * abs(lgamma(n + 1)))
  f[n + 1] - dpois(n, n, log = TRUE) - theta * u_star
}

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
