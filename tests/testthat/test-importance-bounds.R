# The importance sampler's certified bound at every tilt, against an
# independent convolution, and its stated error where the proposal piles
# onto corners of the outcome space.

test_that("the Chernoff bound is a bound at every tilt, shape and x", {
  shapes <- function(K) {
    list(equal = rep(1, K), linear = 1:K, square = (1:K)^2,
         dominant = c(20 * K, rep(1, K - 1)))
  }
  thetas <- c(0.01, 0.3, 0.9, 0.99, 0.998, 1.2, 3)
  statistics <- c("prob", "llr", "chisq")
  # Under valgrind, the smallest sizes: memory, not statistics.
  memcheck <- nzchar(Sys.getenv("PLIVEX_MEMCHECK"))
  for (K in c(3, 12)) for (n in if (memcheck) 20 else c(20, 120)) for (shape in names(shapes(K))) {
    p <- shapes(K)[[shape]] / sum(shapes(K)[[shape]])
    mode <- floor(n * p)
    mode[1] <- mode[1] + n - sum(mode)
    xs <- list(mode = mode, corner = c(rep(0, K - 1), n),
               tail = with_rng("Mersenne-Twister", K + n,
                               as.vector(stats::rmultinom(1, n, rev(p)))))
    for (at in names(xs)) for (theta in thetas) for (statistic in statistics) {
      # X-squared's law piles onto n past small tilts; its tilts stay small.
      if (statistic == "chisq" && theta > 0.3) next
      x <- xs[[at]]
      ref <- ref_log_bound(x, p, theta, statistic)
      native <- .Call("C_importance_p_value", as.integer(x), p, 0.05, 1L, 1L,
                      theta, 0, Plivex:::statistic_code(statistic),
                      NA_real_, PACKAGE = "Plivex")[[5L]]
      info <- sprintf("K %d, n %d, %s p, x at the %s, theta %g, %s", K, n,
                      shape, at, theta, statistic)
      # Never below the bound's exact value, and within rounding of it
      # where the tables hold all of the mass. X-squared's laws pile onto n
      # where some n p_i are small: the tables hold the pile and bound the
      # rest (loosely), or, where they underflow, give no bound at all.
      if (statistic == "chisq" && is.na(native)) next
      expect_gte(native, ref - 1e-9, label = info)
      if (statistic != "chisq") expect_lte(native, ref + 1e-6, label = info)
    }
  }
})

test_that("the estimate is within 3.5 standard errors in every family", {
  skip_if(nzchar(Sys.getenv("PLIVEX_MEMCHECK")), "statistics, not memory")
  # Two-valued p with x at a corner of the small categories: a tilt past 1
  # piles the draws onto one outcome of small weight. Then all counts in
  # one category, with p proportional to 1:K and alternating.
  families <- list(
    two_valued = function(K) {
      q <- c(0.3, 0.3, rep(1, K - 2))
      list(x = c(12, 3, rep(0, K - 2)), p = q / sum(q))
    },
    linear_corner = function(K) list(x = c(12, rep(0, K - 1)), p = 1:K / sum(1:K)),
    alternating = function(K) {
      q <- rep(c(2, 1), length.out = K)
      list(x = c(12, rep(0, K - 1)), p = q / sum(q))
    }
  )
  exact_p <- function(x, p) exp(multinom_test(x, p, method = "exact")$log.p.value)
  case <- families$two_valued(8)
  expect_equal(log(exact_p(case$x, case$p)), ref_exact_log_p(case$x, case$p),
               tolerance = 1e-9)
  for (family in names(families)) {
    z <- numeric(0)
    for (K in c(8, 12, 16)) {
      case <- families[[family]](K)
      truth <- exact_p(case$x, case$p)
      for (seed in 1:12) {
        res <- with_rng("Mersenne-Twister", seed, {
          multinom_test(case$x, case$p, method = "importance")
        })
        if (res$computed.by == "exact") {
          # Short of its precision, the sampler gave way to the search.
          expect_equal(res$p.value, truth, tolerance = 1e-9)
          next
        }
        expect_gte(res$p.upper, truth * (1 - 1e-9))
        z <- c(z, (res$p.value - truth) / res$std.err)
      }
    }
    expect_gte(mean(abs(z) <= 3.5), 0.99, label = family)
  }
})

test_that("G and X-squared: estimates within 3.5 standard errors, bounds above", {
  skip_if(nzchar(Sys.getenv("PLIVEX_MEMCHECK")), "statistics, not memory")
  cases <- list(
    list(x = c(12, 3, 1), p = rep(1 / 3, 3)),
    list(x = c(9, 2, 0, 0), p = (1:4) / 10),
    list(x = c(25, 0, 0), p = rep(1 / 3, 3)),            # a corner
    list(x = c(8, 8, 0, 0, 0, 0), p = rep(1 / 6, 6)),    # ties
    list(x = c(30, 5, 5, 5, 3, 2), p = rep(1 / 6, 6)),
    list(x = c(40, 22, 10, 8), p = c(0.4, 0.3, 0.2, 0.1))
  )
  for (statistic in c("llr", "chisq")) {
    z <- numeric(0)
    for (case in cases) {
      truth <- multinom_test(case$x, case$p, method = "exact",
                             statistic = statistic)$log.p.value
      if (choose(sum(case$x) + length(case$x) - 1, length(case$x) - 1) <= 5e4) {
        expect_equal(truth, log(ref_exact_stat(case$x, case$p, statistic)),
                     tolerance = 1e-9)
      }
      for (seed in 1:8) {
        res <- with_rng("Mersenne-Twister", seed, {
          multinom_test(case$x, case$p, method = "importance", statistic = statistic)
        })
        if (res$computed.by == "exact") {
          expect_equal(res$log.p.value, truth, tolerance = 1e-9)
          next
        }
        expect_gte(res$log.p.upper, truth - 1e-9)
        z <- c(z, (res$p.value - exp(truth)) / res$std.err)
      }
    }
    expect_gte(mean(abs(z) <= 3.5), 0.99, label = statistic)
    expect_gt(length(z), 30)
  }
})

test_that("the Chernoff bound from sums alone holds, in every ordering", {
  # Its value at the tilts it returns, from the same formula in plain R:
  # exp(-theta u* - alpha n) prod_i sum_k dpois(k) exp(theta s_i(k) + alpha
  # k) / dpois(n, n), over k = 0..n; for X-squared where n p_i is small,
  # the cut form (src/chernoff.cpp).
  ref <- function(x, p, statistic, theta, alpha, cut = FALSE) {
    n <- sum(x)
    k <- 0:n
    lambda <- n * p
    s_of <- function(l) {
      switch(statistic,
             prob = dpois(min(floor(l), n), l, log = TRUE) - dpois(k, l, log = TRUE),
             llr = ifelse(k > 0, k * log(k / l), 0) - k + l,
             chisq = (k - l)^2 / l)
    }
    lse <- function(v) max(v) + log(sum(exp(v - max(v))))
    Ux <- sum(vapply(seq_along(x), function(i) s_of(lambda[i])[x[i] + 1], 0))
    tol <- if (statistic == "prob") {
      1e-7 + 64 * .Machine$double.eps * abs(lgamma(n + 1))
    } else {
      scale <- if (statistic == "llr") n * log(n + 1) + n else n
      1e-7 * abs(Ux) + 64 * .Machine$double.eps * (scale + 1)
    }
    u <- Ux - tol
    # cut: each category's sum over the counts whose own score is below u
    # alone, plus the binomial chance of a count outside them.
    logm <- sum(vapply(lambda, function(l) {
      keep <- if (cut) s_of(l) < u else TRUE
      lse((dpois(k, l, log = TRUE) + theta * s_of(l) + alpha * k)[keep])
    }, 0))
    b <- logm - theta * u - alpha * n - dpois(n, n, log = TRUE)
    if (!cut) return(b)
    tails <- sum(vapply(seq_along(p), function(i) {
      sum(dbinom(k, n, p[i])[s_of(lambda[i]) >= u])
    }, 0))
    log(tails + exp(b))
  }
  cases <- list(
    list(x = c(12, 3, 1), p = rep(1 / 3, 3)),
    list(x = c(9, 2, 0, 0), p = (1:4) / 10),
    list(x = c(25, 0, 0), p = rep(1 / 3, 3)),
    list(x = c(8, 8, 0, 0, 0, 0), p = rep(1 / 6, 6)),
    list(x = c(40, 22, 10, 8), p = c(0.4, 0.3, 0.2, 0.1)),
    # Categories of small n p_i, where X-squared's plain bound is 1 and its
    # cut one is not: in the bulk, at a corner, and tied with its mirror.
    list(x = c(2, 18, 20, 0), p = c(0.01, 0.49, 0.49, 0.01)),
    list(x = c(0, 12, 24, 4), p = c(0.01, 0.49, 0.49, 0.01)),
    list(x = c(1, 3, 9, 12, 10, 4, 1), p = dbinom(0:6, 6, 0.5))
  )
  cuts <- 0
  for (case in cases) for (statistic in c("prob", "llr", "chisq")) {
    truth <- multinom_test(case$x, case$p, method = "exact",
                           statistic = statistic)$log.p.value
    b <- .Call("C_chernoff_bound", as.integer(case$x), case$p,
               Plivex:::statistic_code(statistic), PACKAGE = "Plivex")
    info <- paste(deparse(case$x), statistic)
    expect_gte(b[1], truth, label = info)
    if (b[1] < 0) {
      expect_equal(b[1], ref(case$x, case$p, statistic, b[2], b[3], b[4] == 1),
                   tolerance = 1e-8, label = info)
    }
    cuts <- cuts + b[4]
  }
  expect_gte(cuts, 2)
})

test_that("below the Monte Carlo floor, auto refines X-squared at large n by the split without tables", {
  # First digits of the 53,940 prices in ggplot2's diamonds against
  # Benford's law, under X-squared: far beyond what the sampler's tables
  # and the exact split's P(A) can hold; P(A) from its binomial tails and
  # B from the cut laws without convolutions give the estimate.
  x <- c(14927, 6131, 4473, 6135, 5554, 5106, 4515, 3851, 3248)
  p <- log10(1 + 1 / (1:9))
  res <- with_rng("Mersenne-Twister", 1, multinom_test(x, p, statistic = "chisq"))
  expect_identical(res$computed.by, "mc+importance")
  expect_identical(res$hits, 0)
  expect_lte(res$rel.se, 0.05)
  expect_lt(res$log.p.upper, -1600)
  expect_gte(res$log.p.upper, res$log.p.value)
  expect_match(capture.output(print(res)), "p-value = 10\\^-725.8", all = FALSE)
  # In a frame, where it underflows to 0 as p-values do past 1e-308.
  many <- with_rng("Mersenne-Twister", 1, multinom_tests(cbind(a = x, b = x), p,
                                                         statistic = "chisq"))
  expect_identical(many$p.upper, c(0, 0))
})

test_that("X-squared with small n p_i: the cut bound, and the split's", {
  # Geissler's 6,115 families of 12, by boys, against p = 1/2: n p is 1.5
  # at both ends, where the plain bound is 1. A count of 21 or more at
  # either end passes the threshold alone, so either end's binomial tail
  # is a lower bound on the p-value that the bounds must stay above. The
  # default call estimates it by the split, with the split's bound; the
  # cut bound from sums alone is what a Monte Carlo result would carry.
  x <- c(3, 24, 104, 286, 670, 1033, 1343, 1112, 829, 478, 181, 45, 7)
  p <- dbinom(0:12, 12, 0.5)
  res <- with_rng("Mersenne-Twister", 1, multinom_test(x, p, statistic = "chisq"))
  n <- sum(x)
  lambda <- n * p
  t <- sum((x - lambda)^2 / lambda)
  k <- ceiling(lambda[1] + sqrt(t * lambda[1]))
  expect_identical(k, 21)
  lower <- pbinom(k - 1, n, p[1], lower.tail = FALSE)
  expect_identical(res$computed.by, "mc+importance")
  expect_gte(res$p.upper, lower)
  expect_lt(res$p.upper, 1e-12)
  cut <- Plivex:::chernoff_bound(as.integer(x), p, 2L, Inf)
  expect_gte(cut, log(lower))
  expect_lt(cut, log(1e-12))
})

test_that("the sampler without convolutions weighs far binomial tails exactly at large n", {
  # The corner of a dominant category: the pair summed over is it and a
  # rare one, whose split's tails lie hundreds of nats out at m near n;
  # pbinom() put them hundreds of nats too high there, and a single weight
  # raised the estimate e^26 (n = 1e5) to e^466 (n = 1e9) past its own
  # certified bound. The mean of the estimate is at most the bound: above it
  # by 1e6 has chance at most 1e-6. Below: p >= P(M >= m1), M the rare
  # categories' total ~ Bin(n, 19 q) and m1 the least total at which even
  # the most even split is no more likely than x (all of M's outcomes from
  # m1 on are in the event).
  for (case in list(list(n = 1e5, seed = 1), list(n = 1e7, seed = 2))) {
    n <- case$n
    q <- 1000 / n
    x <- c(as.integer(n), rep(0L, 19))
    p <- c(1 - 19 * q, rep(q, 19))
    expect_identical(attr(attr(Plivex:::importance_predicted(x, p, 0L, 4e8),
                               "theta"), "sampler"), "remainder")
    m <- 19000:60000
    even <- function(m) (m %% 19) * lfactorial(m %/% 19 + 1) +
      (19 - m %% 19) * lfactorial(m %/% 19)
    top <- stats::dbinom(m, n, 19 * q, log = TRUE) + lfactorial(m) -
      m * log(19) - even(m)
    m1 <- m[which(top <= n * log1p(-19 * q))[1L]]
    lower <- stats::pbinom(m1 - 1, n, 19 * q, lower.tail = FALSE, log.p = TRUE)
    set.seed(case$seed)
    r <- multinom_test(x, p, method = "importance")
    info <- sprintf("n %g", n)
    expect_lte(r$log.p.value, r$log.p.upper + log(1e6), label = info)
    expect_gte(r$log.p.value, lower - log(1e6), label = info)
    expect_lt(r$rel.se, 0.5, label = info)
  }
})

test_that("the sampler without convolutions matches an exact sum at a far corner, K = 3", {
  # x = (n, 0, 0), n p = (n - 2000, 1000, 1000) at n = 1e6: p by summing
  # the multinomial over the rare counts (c1, c2) up to 6000 each, far past
  # the event's mass (near c1 + c2 = 2000 e). pbinom() made it 10^98 too
  # large.
  n <- 1e6
  q <- 1e-3
  lPx <- n * log1p(-2 * q)
  c2 <- 0:6000
  parts <- vapply(0:6000, function(c1) {
    lP <- lfactorial(n) - lfactorial(n - c1 - c2) - lfactorial(c1) -
      lfactorial(c2) + (n - c1 - c2) * log1p(-2 * q) + (c1 + c2) * log(q)
    v <- lP[lP <= lPx + 1e-9]
    if (length(v)) max(v) + log(sum(exp(v - max(v)))) else -Inf
  }, 0)
  exact <- max(parts) + log(sum(exp(parts - max(parts))))
  set.seed(7)
  r <- .Call("C_remainder_p_value", c(as.integer(n), 0L, 0L), c(1 - 2 * q, q, q),
             0.05, 500L, 20000L, 0, 0L, NA_real_, PACKAGE = "Plivex")
  expect_equal(r[[8L]], 0)
  expect_lt(abs(expm1(r[[1L]] - exact)), 3.5 * r[[2L]])
  expect_gte(r[[5L]], exact)
})
