# The importance sampler without convolutions (src/remainder.cpp): its
# estimates against full enumeration over many seeds, its stated error
# against the spread of its estimates, its bound, its stream and its work
# limit; and the tests it takes over from the convolutions.

remainder <- function(x, p, statistic = 0L, rel_se = 0.1, max_draws = 2e4L,
                      max_work = 0, theta = NA_real_) {
  .Call("C_remainder_p_value", as.integer(x), as.double(p), rel_se, 500L,
        as.integer(max_draws), as.double(max_work), as.integer(statistic),
        as.double(theta), PACKAGE = "Plivex")
}

test_that("the estimates hold against enumeration, their errors are honest, the bounds hold", {
  pp <- c(0.1, 0.2, 0.3, 0.4)
  cases <- list(
    list(x = c(12, 3, 1), p = rep(1 / 3, 3)),           # 2e-3, ties
    list(x = c(5, 3, 1, 1), p = pp),                    # 8e-4
    list(x = c(8, 0, 0, 12), p = pp),                   # 1e-6
    list(x = c(8, 8, 0, 0, 0, 0), p = rep(1 / 6, 6)),   # 1e-6, tie-heavy
    list(x = c(25, 0, 0), p = rep(1 / 3, 3)),           # 4e-12, corner
    list(x = c(12, 0, 0, 0), p = pp),                   # 1e-12, corner
    list(x = c(0, 2, 30), p = c(0.5, 0.3, 0.2))         # 1e-19
  )
  # Under valgrind a few seeds check the memory; the statistics want 100.
  memcheck <- nzchar(Sys.getenv("PLIVEX_MEMCHECK"))
  seeds <- if (memcheck) 1:3 else 1:100
  for (case in cases) for (statistic in 0:1) {
    truth <- if (statistic == 0L) {
      ref_exact_log_p(case$x, case$p)
    } else {
      log(ref_exact_stat(case$x, case$p, "llr"))
    }
    runs <- vapply(seeds, function(seed) {
      with_rng("Mersenne-Twister", seed, remainder(case$x, case$p, statistic))
    }, numeric(10))
    info <- paste(deparse(case$x), "statistic", statistic, "log p", signif(truth, 4))
    expect_true(all(runs[8L, ] == 0), label = info)
    expect_true(all(runs[5L, ] >= truth - 1e-9), label = info)
    if (memcheck) next
    ratio <- exp(runs[1L, ] - truth)
    z <- (ratio - 1) / runs[2L, ]
    # Within 3.5 standard errors in at least 99 of 100 runs.
    expect_gte(mean(abs(z) <= 3.5), 0.99, label = info)
    # The stated error against the estimates' own spread: a factor of 2
    # either way at 100 seeds catches an error that is off by an order.
    spread <- stats::sd(ratio) / mean(runs[2L, ])
    expect_gt(spread, 0.5, label = info)
    expect_lt(spread, 2, label = info)
  }
})

test_that("the sampler keeps its stream, its work limit and its refusals", {
  x <- c(30, 2, 0, 1)
  p <- c(0.1, 0.2, 0.3, 0.4)
  a <- with_rng("Mersenne-Twister", 7, list(remainder(x, p), runif(1)))
  b <- with_rng("Mersenne-Twister", 7, list(remainder(x, p), runif(1)))
  expect_identical(a, b)
  # Tables past the limit: refused before any draw, the stream untouched.
  over <- with_rng("Mersenne-Twister", 7, list(remainder(x, p, max_work = 10),
                                                runif(1)))
  expect_identical(over[[1L]][[8L]], 3)
  expect_identical(over[[2L]], with_rng("Mersenne-Twister", 7, runif(1)))
  # Draws stop at the first batch past the limit, with what they have.
  cut <- with_rng("Mersenne-Twister", 7,
                  remainder(x, p, rel_se = 1e-4, max_draws = 1e6, max_work = 2e6))
  expect_identical(cut[[8L]], 0)
  expect_lt(cut[[10L]] - 2e6, 500 * cut[[10L]] / cut[[3L]])
  expect_lt(cut[[3L]], 1e6)
  # A certain answer is not sampled.
  expect_identical(remainder(c(3, 0), c(1, 0))[[1L]], 0)
  expect_identical(remainder(c(3, 1), c(1, 0))[[1L]], -Inf)
})

test_that("tests too large for the convolutions get an estimate below the Monte Carlo floor", {
  # First digits of the 53,940 diamond prices against Benford's law.
  x <- c(14927, 6131, 4473, 6135, 5554, 5106, 4515, 3851, 3248)
  p <- log10(1 + 1 / (1:9))
  for (statistic in c("prob", "llr")) {
    res <- with_rng("Mersenne-Twister", 1, multinom_test(x, p, statistic = statistic))
    expect_identical(res$computed.by, "mc+importance")
    expect_lt(res$log.p.value, log(10) * -970)
    expect_lt(res$rel.se, 0.5)
    expect_gt(res$log.p.upper, res$log.p.value)
    res <- with_rng("Mersenne-Twister", 1, multinom_test(x, p, statistic = statistic,
                                                         method = "importance"))
    expect_identical(res$computed.by, "importance")
    expect_lt(res$log.p.value, log(10) * -970)
  }
})

test_that("auto refines at n past the exact search's memory, against a plain-R sum", {
  # Three categories at n = 3e8, x six standard deviations out: the exact
  # search cannot run and the convolutions pass the budget, so the sampler
  # without them takes the refinement's whole budget. The reference sums
  # each conditional binomial's two tails (ref_log_p3(), checked against
  # the exact search at small n here too).
  expect_equal(ref_log_p3(c(12, 3, 1), rep(1 / 3, 3)),
               multinom_test(c(12, 3, 1), rep(1 / 3, 3), method = "exact")$log.p.value,
               tolerance = 1e-9)
  expect_equal(ref_log_p3(c(1, 60, 40), c(0.01, 0.49, 0.5)),
               multinom_test(c(1, 60, 40), c(0.01, 0.49, 0.5), method = "exact")$log.p.value,
               tolerance = 1e-9)
  expect_equal(ref_log_p3(c(12, 3, 1), rep(1 / 3, 3), "llr"),
               multinom_test(c(12, 3, 1), rep(1 / 3, 3), method = "exact",
                             statistic = "llr")$log.p.value,
               tolerance = 1e-9)
  expect_equal(ref_log_p3(c(1, 60, 40), c(0.01, 0.49, 0.5), "llr"),
               multinom_test(c(1, 60, 40), c(0.01, 0.49, 0.5), method = "exact",
                             statistic = "llr")$log.p.value,
               tolerance = 1e-9)
  # G at n = 2^31 - 1 as well: its laws' supports are found by bisection,
  # so the sampler fits in the budget at the largest n.
  memcheck <- nzchar(Sys.getenv("PLIVEX_MEMCHECK"))
  p <- (1:3) / 6
  cases <- list(list(n = 3e8, statistic = "prob"), list(n = 3e8, statistic = "llr"),
                list(n = 2^31 - 1, statistic = "llr"))
  # Under valgrind one case holds every path these take.
  if (memcheck) cases <- cases[3L]
  for (case in cases) {
    n <- case$n
    x <- round(n * p + 6 * sqrt(n * p) * c(1, -1, 1))
    x[3L] <- n - sum(x[1:2])
    x <- as.integer(x)
    expect_refined(x, p, case$statistic, ref_log_p3(x, p, case$statistic),
                   if (memcheck) 1L else 1:25, paste(n, case$statistic))
  }
})

test_that("method = \"importance\" takes the sampler without convolutions where they cost far more", {
  # K = 3, n = 1e5, x six standard deviations out: the convolutions are
  # predicted at over 20 times the other sampler's steps.
  p <- (1:3) / 6
  n <- 1e5
  x <- as.integer(round(n * p + 6 * sqrt(n * p) * c(1, -1, 1)))
  x[3L] <- as.integer(n - sum(x[1:2]))
  theta <- attr(asNamespace("Plivex")$importance_predicted(x, p, 0L, 4e8), "theta")
  expect_identical(attr(theta, "sampler"), "remainder")
  truth <- ref_log_p3(x, p)
  memcheck <- nzchar(Sys.getenv("PLIVEX_MEMCHECK"))
  runs <- vapply(if (memcheck) 1:2 else 1:50, function(seed) {
    res <- with_rng("Mersenne-Twister", seed, multinom_test(x, p, method = "importance"))
    c(res$log.p.value, res$rel.se, res$log.p.upper)
  }, numeric(3))
  expect_true(all(runs[3L, ] >= truth))
  if (!memcheck) {
    z <- (exp(runs[1L, ] - truth) - 1) / runs[2L, ]
    expect_gte(mean(abs(z) <= 3.5), 0.98)
  }
  # Where they cost about as much, the convolutions stay: K = 10, n = 100.
  q <- (1:10) / 55
  y <- c(0L, 0L, 1L, 0L, 2L, 1L, 3L, 2L, 7L, 84L)
  expect_null(attr(attr(asNamespace("Plivex")$importance_predicted(y, q, 0L, 4e8),
                        "theta"), "sampler"))
})
