# An independent plain-R computation of the test, drawing with R's own
# rmultinom(), for comparison with the native routine.

ref_log_prob <- function(x, p) {
  if (length(p) == 0L) return(lgamma(1))
  log_p <- lgamma(sum(as.double(x)) + 1)
  # Added one term at a time, in category order: sum() accumulates in long
  # double and would not give the same double.
  for (i in which(p > 0)) log_p <- log_p + (x[i] * log(p[i]) - lgamma(x[i] + 1))
  if (any(x > 0 & p == 0)) -Inf else log_p
}

# log P(x) plus the package's tie tolerance: an outcome counts when its
# log-probability is at most this.
ref_threshold <- function(x, p) {
  ref_log_prob(x, p) + (1e-7 + 64 * .Machine$double.eps * abs(lgamma(sum(x) + 1)))
}

ref_p_value <- function(p, N1, N2, R) ref_sequential(p, N1, N2, R, Inf)[[1L]] / R

# The native routine called as the package calls it.
native_p_value <- function(p, N1, N2, R, K = length(p)) {
  .C("C_test_p_value", as.integer(K), as.double(p), as.integer(N1),
     as.integer(N2), as.integer(R), p_value = double(1), NAOK = TRUE,
     PACKAGE = "Plivex")$p_value
}

# Runs code under the given RNG kind, restoring the caller's kind and seed.
with_rng <- function(kind, seed, code) {
  old_kind <- RNGkind()
  had_seed <- exists(".Random.seed", envir = globalenv())
  if (had_seed) old_seed <- get(".Random.seed", envir = globalenv())
  on.exit({
    RNGkind(old_kind[1L], old_kind[2L], old_kind[3L])
    if (had_seed) {
      assign(".Random.seed", old_seed, envir = globalenv())
    } else if (exists(".Random.seed", envir = globalenv())) {
      rm(".Random.seed", envir = globalenv())
    }
  })
  suppressWarnings(RNGkind(kind))
  set.seed(seed)
  force(code)
}

random_seed <- function() get(".Random.seed", envir = globalenv())

# Every outcome with sum(x) trials over length(x) categories, one per column.
all_outcomes <- function(n, K) {
  if (K == 1L) return(matrix(n, 1L, 1L))
  do.call(cbind, lapply(0:n, function(a) rbind(a, all_outcomes(n - a, K - 1L))))
}

# The exact p-value by visiting every outcome: the probability of those at
# most as probable as x, under the package's tie rule, as a log.
ref_exact_log_p <- function(x, p) {
  p <- p / sum(p)
  n <- sum(x)
  Y <- all_outcomes(n, length(x))
  lp <- apply(Y, 2L, ref_log_prob, p = p)
  threshold <- ref_threshold(x, p)
  keep <- lp[lp <= threshold & lp > -Inf]
  if (!length(keep)) return(-Inf)
  top <- max(keep)
  top + log(sum(exp(keep - top)))
}

# The stopping rule in plain R: replicates until the h-th hit or R of them.
ref_sequential <- function(p, N1, N2, R, h) {
  threshold <- ref_threshold(N2, p)
  hits <- 0
  for (r in seq_len(R)) {
    rmultinom(1L, sum(N1), p)
    x <- rmultinom(1L, sum(N2), p)[, 1L]
    if (ref_log_prob(x, p) <= threshold) hits <- hits + 1
    if (hits == h) break
  }
  c(hits, if (R > 0) r else 0)
}

# G and X-squared in plain R, with 0 log 0 = 0; Inf for impossible counts.
ref_statistic <- function(x, p, statistic) {
  n <- sum(x)
  if (any(x > 0 & p == 0)) return(Inf)
  pos <- p > 0
  e <- n * p[pos]
  y <- x[pos]
  switch(statistic,
    llr = 2 * sum(ifelse(y > 0, y * log(y / e), 0)),
    chisq = sum((y - e)^2 / e))
}

# The exact p-value for G or X-squared by visiting every outcome: the
# probability of those whose statistic is at least that of x, less the
# package's tolerance.
ref_exact_stat <- function(x, p, statistic) {
  p <- p / sum(p)
  n <- sum(x)
  Y <- all_outcomes(n, length(x))
  s <- apply(Y, 2L, ref_statistic, p = p, statistic = statistic)
  obs <- ref_statistic(x, p, statistic)
  scale <- if (statistic == "llr") n * log(n + 1) + n else n
  keep <- s >= obs - (1e-7 * abs(obs) + 64 * .Machine$double.eps * (scale + 1))
  sum(apply(Y[, keep & is.finite(s), drop = FALSE], 2L, dmultinom, prob = p))
}

# The importance sampler's Chernoff bound at a tilt theta, log Z(theta) -
# theta u*, with log Z(theta) = log E[exp(theta U)] from a full log-scale
# convolution of the tempered Poisson terms over 0..n (K n^2 terms).
ref_log_bound <- function(x, p, theta, statistic = "prob") {
  keep <- p > 0
  x <- x[keep]
  p <- p[keep]
  n <- sum(x)
  lambda <- n * p
  k <- 0:n
  # Row t + 1, column j + 1 of the index matrix is t - j, where t >= j:
  # one convolution is a matrix of f[t - j] + term[j], summed by rows on
  # the log scale.
  idx <- outer(k, k, "-")
  ok <- idx >= 0
  u_of <- function(l) {
    switch(statistic,
           prob = dpois(min(floor(l), n), l, log = TRUE) - dpois(k, l, log = TRUE),
           llr = ifelse(k > 0, k * log(k / l), 0) - k + l,
           chisq = (k - l)^2 / l)
  }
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
    f <- top + log(rowSums(exp(m - ifelse(is.finite(top), top, 0))))
  }
  Ux <- sum(vapply(seq_along(lambda), function(i) u_of(lambda[i])[x[i] + 1], 0))
  scale <- if (statistic == "llr") n * log(n + 1) + n else n
  tol <- if (statistic == "prob") {
    1e-7 + 64 * .Machine$double.eps * abs(lgamma(n + 1))
  } else {
    1e-7 * abs(Ux) + 64 * .Machine$double.eps * (scale + 1)
  }
  f[n + 1] - dpois(n, n, log = TRUE) - theta * (Ux - tol)
}
