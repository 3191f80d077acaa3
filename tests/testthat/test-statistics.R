# The likelihood-ratio and Pearson orderings, exact and Monte Carlo.

test_that("exact p-values for G and X-squared match full enumeration", {
  cases <- list(
    list(x = c(5, 14, 6), p = c(1, 2, 1) / 4),
    list(x = c(4, 5, 11), p = c(1, 2, 3) / 6),
    list(x = c(3, 1, 0, 0), p = rep(0.25, 4)),           # ties by symmetry
    list(x = c(2, 2, 2, 2), p = rep(0.25, 4)),           # at the expectation
    list(x = c(3, 0, 2, 7, 1), p = 1:5 / 15),
    list(x = c(4, 0, 3), p = c(0.5, 0, 0.5)),            # a zero category
    list(x = c(10, 2), p = c(0.3, 0.7)),
    list(x = c(25, 0, 0), p = rep(1 / 3, 3)),            # tiny
    list(x = c(0, 9, 1, 0, 2), p = c(0.3, 0.05, 0.3, 0.2, 0.15))
  )
  for (statistic in c("llr", "chisq")) {
    for (case in cases) {
      info <- paste(statistic, deparse(case$x))
      want <- ref_exact_stat(case$x, case$p, statistic)
      res <- multinom_test(case$x, case$p, method = "exact", statistic = statistic)
      expect_equal(res$p.value, want, tolerance = 1e-9, info = info)
      expect_equal(unname(res$statistic), ref_statistic(case$x, case$p, statistic),
                   info = info)
    }
  }
  expect_identical(names(multinom_test(c(1, 2), c(0.5, 0.5), statistic = "llr")$statistic), "G")
  expect_identical(names(multinom_test(c(1, 2), c(0.5, 0.5), statistic = "chisq")$statistic),
                   "X-squared")
  # Impossible counts: p-value 0, statistic Inf.
  res <- multinom_test(c(1, 2, 3), c(0, 0.5, 0.5), method = "exact", statistic = "chisq")
  expect_identical(c(res$p.value, unname(res$statistic)), c(0, Inf))
})

test_that("Monte Carlo p-values for G and X-squared agree with exact ones", {
  cases <- list(
    list(x = c(5, 14, 6), p = c(1, 2, 1) / 4),
    list(x = c(3, 1, 0, 0, 4), p = rep(0.2, 5)),
    list(x = c(9, 2, 1, 0), p = c(0.4, 0.3, 0.2, 0.1))
  )
  n_sim <- 20000
  for (statistic in c("llr", "chisq")) {
    for (case in cases) {
      exact <- multinom_test(case$x, case$p, method = "exact", statistic = statistic)$p.value
      mc <- with_rng("Mersenne-Twister", 9, {
        multinom_test(case$x, case$p, method = "mc", statistic = statistic, n_sim = n_sim)
      })
      se <- sqrt(exact * (1 - exact) / n_sim)
      expect_lt(abs(mc$hits / n_sim - exact), 4 * se + 1 / n_sim,
                label = paste(statistic, deparse(case$x)))
    }
  }
})

test_that("the statistics draw the same stream, and prob results are unchanged", {
  x <- c(5, 14, 6)
  p <- c(1, 2, 1) / 4
  run <- function(statistic, ...) {
    with_rng("Mersenne-Twister", 42, {
      res <- multinom_test(x, p, method = "mc", statistic = statistic, n_sim = 1000, ...)
      list(res, random_seed())
    })
  }
  prob <- run("prob")
  # A figure from before the statistics existed, and the same stream drawn
  # and counted in plain R, which leaves the same random state.
  expect_identical(prob[[1]]$hits, 914)
  ref <- with_rng("Mersenne-Twister", 42, {
    list(ref_sequential(p, c(0, 0, 0), x, 1000, Inf)[[1L]], random_seed())
  })
  expect_identical(list(prob[[1]]$hits, prob[[2]]), ref)
  for (statistic in c("llr", "chisq")) {
    expect_identical(run(statistic)[[2]], prob[[2]])
    expect_identical(run(statistic, N1 = c(3, 3, 3))[[2]], run("prob", N1 = c(3, 3, 3))[[2]])
  }
  many <- with_rng("Mersenne-Twister", 43, {
    multinom_tests(rmultinom(4, 30, 1:4), 1:4 / 10, method = "mc", n_sim = 500)
  })
  expect_identical(many$hits, c(82, 447, 380, 191))
  # The replicate routine counts G and X-squared as a plain-R loop does.
  ref <- with_rng("Mersenne-Twister", 44, {
    threshold <- ref_statistic(x, p, "chisq")
    hits <- 0
    for (r in 1:300) {
      y <- rmultinom(1, 25, p)[, 1]
      if (ref_statistic(y, p, "chisq") >= threshold - 1e-7 * threshold - 1e-12) hits <- hits + 1
    }
    list(hits, random_seed())
  })
  got <- with_rng("Mersenne-Twister", 44, {
    list(multinom_test(x, p, method = "mc", statistic = "chisq", n_sim = 300)$hits, random_seed())
  })
  expect_identical(got, ref)
})

test_that("many tests take the statistic too", {
  counts <- cbind(a = c(5, 14, 6), b = c(12, 4, 9))
  p <- c(1, 2, 1) / 4
  res <- multinom_tests(counts, p, statistic = "llr")
  expect_equal(res$p.value, c(multinom_test(counts[, 1], p, statistic = "llr")$p.value,
                              multinom_test(counts[, 2], p, statistic = "llr")$p.value))
  expect_equal(res$statistic, c(ref_statistic(counts[, 1], p, "llr"),
                                ref_statistic(counts[, 2], p, "llr")))
  expect_error(multinom_test(counts[, 1], p, statistic = "G"),
               "'statistic' must be one of \"prob\", \"llr\" or \"chisq\", not \"G\"")
})

test_that("the statistic of counts is the plain-R formula's, to the bit", {
  # The formulas as written in R, long-double sums and all.
  plain <- function(y, p, statistic) {
    if (any(y[p == 0] > 0)) return(if (statistic == "prob") -Inf else Inf)
    n <- sum(y)
    pos <- p > 0
    y <- y[pos]
    p <- p[pos]
    switch(statistic,
      prob = lgamma(n + 1) + sum(y * log(p) - lgamma(y + 1)),
      llr = 2 * sum(y[y > 0] * log(y[y > 0] / (n * p[y > 0]))),
      chisq = if (n == 0) 0 else sum((y - n * p)^2 / (n * p)))
  }
  set.seed(3)
  cases <- list(
    list(x = c(5L, 14L, 6L), p = c(1, 2, 1) / 4),
    list(x = c(0L, 0L, 0L), p = c(1, 2, 1) / 4),                 # no trials
    list(x = c(4L, 0L, 3L), p = c(0.5, 0, 0.5)),                 # a zero category
    list(x = c(1L, 2L, 3L), p = c(0, 0.5, 0.5)),                 # impossible
    list(x = c(2147483000L, 647L), p = c(0.5, 0.5)),             # near the int limit
    list(x = as.vector(rmultinom(1, 5000, 1:40)), p = 1:40 / 820),
    list(x = c(3, 1, 0, 0), p = rep(0.25, 4))                    # double counts
  )
  for (statistic in c("prob", "llr", "chisq")) {
    for (case in cases) {
      expect_identical(Plivex:::statistic_value(case$x, case$p, statistic),
                       plain(case$x, case$p, statistic),
                       info = paste(statistic, deparse(case$x)))
    }
    # Columns of a matrix, integer and double, as batches and plots pass them.
    p <- c(0.2, 0.3, 0, 0.5)
    m <- rmultinom(30, 12, p)
    m[, 1] <- 0L   # no trials
    m[3, 7] <- 2L  # impossible
    want <- apply(m, 2, plain, p = p, statistic = statistic)
    expect_identical(Plivex:::statistic_value(m, p, statistic), want)
    storage.mode(m) <- "double"
    expect_identical(Plivex:::statistic_value(m, p, statistic), want)
  }
})
