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

# Every outcome of n trials over K categories, one per column, the first
# category's count changing slowest: each category's counts appended to
# every column of the ones before, up to the trials left, and the last
# takes the rest. all_outcomes() keeps them by (n, K), as each reference
# asks for the same ones.
build_outcomes <- function(n, K) {
  Y <- matrix(0:n, 1L)
  for (k in seq_len(max(0L, K - 2L))) {
    left <- n - colSums(Y) + 1L
    Y <- rbind(Y[, rep(seq_len(ncol(Y)), left), drop = FALSE], sequence(left) - 1L)
  }
  Y <- if (K == 1L) matrix(n, 1L, 1L) else rbind(Y, n - colSums(Y))
  storage.mode(Y) <- "double"
  Y
}
outcome_cache <- new.env()
all_outcomes <- function(n, K) {
  key <- paste(n, K)
  if (is.null(outcome_cache[[key]])) outcome_cache[[key]] <- build_outcomes(n, K)
  outcome_cache[[key]]
}

# The exact p-value by visiting every outcome: the probability of those at
# most as probable as x, under the package's tie rule, as a log.
ref_exact_log_p <- function(x, p) {
  p <- p / sum(p)
  n <- sum(x)
  Y <- all_outcomes(n, length(x))
  lp <- ref_log_probs(Y, p)
  threshold <- ref_threshold(x, p)
  keep <- lp[lp <= threshold & lp > -Inf]
  if (!length(keep)) return(-Inf)
  top <- max(keep)
  top + log(sum(exp(keep - top)))
}

# The log of the running sums of exp(l): each from the sums at the
# highest scale, in steps of 600 down from the largest l, at which it is
# not lost to underflow, so that no running sum loses terms but those below
# 1e-290 of itself.
log_running <- function(l) {
  top <- max(l)
  out <- rep(-Inf, length(l))
  todo <- rep(TRUE, length(l))
  for (k in 0:(ceiling((top - min(l)) / 600) + 1)) {
    if (!any(todo)) break
    at <- top - 600 * k
    sums <- cumsum(exp(l - at))
    # (A sum not yet taken was at most 1e-290 one scale up, so it is finite.)
    ok <- todo & sums > 1e-290
    out[ok] <- at + log(sums[ok])
    todo <- todo & !ok
  }
  out
}

# ref_exact_log_p(), or the log of ref_exact_stat(), where the outcomes
# are too many to hold at once: every outcome is still visited, grouped by
# the m trials in the last `a` categories. An outcome's log P, G and
# X-squared are sums of a term per category, so for each m the first
# K - a categories' outcomes at n - m trials are sorted by their part of
# the ordering's score (log P, or minus the statistic), with running sums
# of their probabilities, and each outcome of the last a categories at m
# adds the running sum of those whose score with it is at most the
# threshold (log_running(), which loses no term but those below 1e-290 of
# its sum). p positive.
ref_grouped_log_p <- function(x, p, a, statistic = "prob") {
  p <- p / sum(p)
  n <- sum(x)
  K <- length(p)
  mass <- function(Y, q) {
    t <- numeric(ncol(Y))
    for (i in seq_along(q)) t <- t + (Y[i, ] * log(q[i]) - lgamma(Y[i, ] + 1))
    t
  }
  score <- function(Y, q) {
    if (statistic == "prob") return(mass(Y, q))
    e <- n * q
    -switch(statistic,
      llr = 2 * colSums(ifelse(Y > 0, Y * log(Y / e), 0)),
      chisq = colSums((Y - e)^2 / e))
  }
  threshold <- if (statistic == "prob") {
    ref_threshold(x, p) - lgamma(n + 1)
  } else {
    obs <- ref_statistic(x, p, statistic)
    scale <- if (statistic == "llr") n * log(n + 1) + n else n
    -(obs - (1e-7 * abs(obs) + 64 * .Machine$double.eps * (scale + 1)))
  }
  b <- seq_len(K - a)
  per_m <- vapply(0:n, function(m) {
    Yb <- build_outcomes(n - m, K - a)
    o <- order(score(Yb, p[b]))
    sb <- score(Yb, p[b])[o]
    running <- log_running(mass(Yb, p[b])[o])
    Ya <- build_outcomes(m, a)
    at <- findInterval(threshold - score(Ya, p[-b]), sb)
    v <- mass(Ya, p[-b])[at > 0] + running[at[at > 0]]
    if (length(v)) max(v) + log(sum(exp(v - max(v)))) else -Inf
  }, 0)
  top <- max(per_m)
  if (top == -Inf) return(-Inf)
  lgamma(n + 1) + top + log(sum(exp(per_m - top)))
}

# ref_log_prob() of each column of Y, the same additions in the same order
# (so the same doubles), over all columns at once.
ref_log_probs <- function(Y, p) {
  n <- colSums(Y)
  log_p <- lgamma(n + 1)
  for (i in which(p > 0)) log_p <- log_p + (Y[i, ] * log(p[i]) - lgamma(Y[i, ] + 1))
  log_p[colSums(Y[p == 0, , drop = FALSE]) > 0] <- -Inf
  log_p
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
  # ref_statistic() of every column at once.
  pos <- p > 0
  e <- n * p[pos]
  y <- Y[pos, , drop = FALSE]
  s <- switch(statistic,
    llr = 2 * colSums(ifelse(y > 0, y * log(y / e), 0)),
    chisq = colSums((y - e)^2 / e))
  s[colSums(Y[!pos, , drop = FALSE]) > 0] <- Inf
  obs <- ref_statistic(x, p, statistic)
  scale <- if (statistic == "llr") n * log(n + 1) + n else n
  keep <- s >= obs - (1e-7 * abs(obs) + 64 * .Machine$double.eps * (scale + 1))
  sum(exp(ref_log_probs(Y[, keep & is.finite(s), drop = FALSE], p)))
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

# Two published tables the tests share: Weldon's dice (26,306 throws of 12
# dice, fives and sixes per throw, against Binomial(12, 1/3), the last cell
# 10 or more) and Geissler's Saxony families (6,115 families of 12, boys
# per family, against Binomial(12, 1/2)).
published_sets <- function() {
  p_weldon <- dbinom(0:10, 12, 1 / 3)
  p_weldon[11] <- p_weldon[11] + pbinom(10, 12, 1 / 3, lower.tail = FALSE)
  list(
    weldon = list(x = c(185, 1149, 3265, 5475, 6114, 5194, 3067, 1331, 403, 105, 18),
                  p = p_weldon),
    saxony = list(x = c(3, 24, 104, 286, 670, 1033, 1343, 1112, 829, 478, 181, 45, 7),
                  p = dbinom(0:12, 12, 0.5))
  )
}

# Plain-R p-value for three categories at any n, in any ordering: over y1
# near the outcomes as extreme as x, y2 given y1 is binomial, and the
# outcomes at least as extreme as x are its two tails (the score is concave
# in y2), whose ends are found by bisection.
ref_log_p3 <- function(x, p, statistic = "prob") {
  n <- sum(x)
  # G's terms as y log(y / e) - (y - e), which add up to G / 2 and keep their
  # digits where y and e are about 1e8 apart by a few thousand.
  info <- function(y, e) ifelse(y > 0, y * log1p((y - e) / e) - (y - e), e)
  chi <- function(y, e) (y - e)^2 / (2 * e)  # X-squared / 2 term by term
  lf <- switch(statistic,
    prob = function(y1, y2) lgamma(n + 1) - lgamma(y1 + 1) - lgamma(y2 + 1) - lgamma(n - y1 - y2 + 1) +
      y1 * log(p[1]) + y2 * log(p[2]) + (n - y1 - y2) * log(p[3]),
    llr = function(y1, y2) -(info(y1, n * p[1]) + info(y2, n * p[2]) + info(n - y1 - y2, n * p[3])),
    chisq = function(y1, y2) -(chi(y1, n * p[1]) + chi(y2, n * p[2]) + chi(n - y1 - y2, n * p[3])))
  c0 <- lf(x[1], x[2]) + 1e-9 * abs(lf(x[1], x[2]))  # ties
  sd1 <- sqrt(n * p[1] * (1 - p[1]))
  # The outcomes as probable as x lie within about sqrt(2 (log d(mode) -
  # log d(x))) sd of the mean; 10 sd more hold all but e^-50 of the rest.
  top <- lf(floor(n * p[1]), floor(n * p[2]))
  z <- sqrt(2 * max(0, top - c0)) + 10
  y1 <- max(0, floor(n * p[1] - z * sd1)):min(n, ceiling(n * p[1] + z * sd1))
  m <- n - y1
  pi <- p[2] / (p[2] + p[3])
  # The score's peak in y2: the binomial mode, or for G and X-squared the
  # best of it and its neighbours (their peak is near m pi).
  mode <- pmin(m, floor((m + 1) * pi))
  for (d in c(-1, 1)) {
    alt <- pmin(m, pmax(0, mode + d))
    mode <- ifelse(lf(y1, alt) > lf(y1, mode), alt, mode)
  }
  inside <- lf(y1, mode) > c0   # some y2 more probable than x
  # lower end: largest y2 <= mode with lf <= c0 (-1 if none)
  a <- rep(-1, length(y1)); b <- mode
  while (any(b - a > 1)) { go <- b - a > 1; mid <- floor((a + b) / 2)
    ok <- mid >= 0 & lf(y1, pmax(mid, 0)) <= c0
    a[go & ok] <- mid[go & ok]; b[go & !ok] <- mid[go & !ok] }
  lo <- a
  a <- mode; b <- m + 1
  while (any(b - a > 1)) { go <- b - a > 1; mid <- floor((a + b) / 2)
    ok <- mid <= m & lf(y1, pmin(mid, m)) <= c0
    b[go & ok] <- mid[go & ok]; a[go & !ok] <- mid[go & !ok] }
  hi <- b
  lt <- ifelse(lo >= 0, pbinom(lo, m, pi, log.p = TRUE), -Inf)
  ut <- ifelse(hi <= m, pbinom(hi - 1, m, pi, lower.tail = FALSE, log.p = TRUE), -Inf)
  lc <- ifelse(inside, pmax(lt, ut) + log1p(exp(pmin(lt, ut) - pmax(lt, ut))), 0)
  lc[!is.finite(pmax(lt, ut)) & inside] <- -Inf
  l <- dbinom(y1, n, p[1], log = TRUE) + lc
  mx <- max(l); mx + log(sum(exp(l - mx)))
}

# The default call on x over `seeds`, each refined below the Monte Carlo
# floor by importance sampling: every rel.se at most 0.1 and every bound at
# or above the true log p-value `truth`, and (past one seed) at least 96%
# of the estimates within 3.5 of their standard errors.
expect_refined <- function(x, p, statistic, truth, seeds, info) {
  runs <- vapply(seeds, function(seed) {
    res <- with_rng("Mersenne-Twister", seed, multinom_test(x, p, statistic = statistic))
    expect_identical(res$computed.by, "mc+importance", info = info)
    c(res$log.p.value, res$rel.se, res$log.p.upper)
  }, numeric(3))
  expect_true(all(runs[2L, ] <= 0.1), info = info)
  expect_true(all(runs[3L, ] >= truth), info = info)
  if (length(seeds) > 1L) {
    z <- (exp(runs[1L, ] - truth) - 1) / runs[2L, ]
    expect_gte(mean(abs(z) <= 3.5), 0.96, label = info)
  }
}
