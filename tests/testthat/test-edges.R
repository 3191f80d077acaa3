# Inputs at the edges that once crashed R, ran unbounded or were reported
# wrong, each with the result or the error it must give.

test_that("corners of the outcome space: the estimate and the bound hold", {
  # All counts in one category, equal p: the hit set is the K corners, each
  # of probability K^-n, so the p-value is K^(1 - n).
  cases <- list(
    list(x = c(5, 0, 0, 0, 0, 0, 0), K = 7),
    list(x = c(rep(0, 12), 8, rep(0, 27)), K = 40),
    list(x = c(8, rep(0, 9)), K = 10),
    list(x = c(30, rep(0, 99)), K = 100)
  )
  for (case in cases) {
    truth <- (1 - sum(case$x)) * log(case$K)
    res <- with_rng("Mersenne-Twister", 1, {
      multinom_test(case$x, rep(1 / case$K, case$K), method = "importance")
    })
    info <- paste("K =", case$K)
    expect_gte(res$log.p.upper, truth - 1e-9)
    expect_lt(abs(res$p.value / exp(truth) - 1), 3.5 * res$rel.se, label = info)
    expect_gt(res$rel.se, 0)
  }
})

test_that("standard errors stay honest where every hit weighs the same", {
  skip_if(nzchar(Sys.getenv("PLIVEX_MEMCHECK")), "statistics, not memory")
  x <- c(5, 0, 0, 0, 0, 0, 0)
  p <- rep(1 / 7, 7)
  truth <- 7^-4
  z <- vapply(1:300, function(seed) {
    res <- with_rng("Mersenne-Twister", seed, {
      multinom_test(x, p, method = "importance")
    })
    (res$p.value - truth) / res$std.err
  }, 0)
  expect_gte(mean(abs(z) <= 3.5), 0.99)
})

test_that("the far corner at K = 1000 is exact where sampling cannot reach", {
  skip_if(nzchar(Sys.getenv("PLIVEX_MEMCHECK")), "statistics, not memory")
  x <- c(1000, rep(0, 999))
  p <- rep(1 / 1000, 1000)
  res <- multinom_test(x, p, method = "importance")
  expect_identical(res$computed.by, "exact")
  expect_equal(res$log.p.value, -999 * log(1000), tolerance = 1e-12)
})

test_that("the largest counts run with every method and sampler", {
  big <- 2^31 - 1
  for (sampler in c("R", "fast")) {
    res <- with_rng("Mersenne-Twister", 2, {
      multinom_test(c(big - 5, 5, 0), c(0.5, 0.25, 0.25), method = "mc",
                    n_sim = 10, sampler = sampler)
    })
    expect_identical(res$p.value, 1 / 11)
    res <- with_rng("Mersenne-Twister", 2, {
      multinom_test(c(3, 2, 1), c(0.5, 0.25, 0.25), N1 = c(big, 0, 0),
                    method = "mc", n_sim = 10, sampler = sampler)
    })
    expect_identical(res$replicates, 10)
  }
  # Two categories are a binomial test, settled exactly at any n: both
  # corners, 2 * 2^-n.
  res <- multinom_test(c(big, 0), c(0.5, 0.5))
  expect_identical(res$computed.by, "exact")
  expect_equal(res$log.p.value, log(2) - big * log(2), tolerance = 1e-12)
  tail <- multinom_test(c(30, 10), c(0.5, 0.5))
  expect_equal(tail$p.value, binom.test(30, 40)$p.value, tolerance = 1e-12)
  # Importance sampling's tables and windows end at 2^31 - 1 here (a
  # category of probability near 1): their loops count in 64 bits.
  x <- c(big - 4325L, 2167L, 2158L)
  for (statistic in c("prob", "llr")) {
    res <- with_rng("Mersenne-Twister", 1, {
      multinom_test(x, c(1 - 2e-6, 1e-6, 1e-6), method = "importance",
                    statistic = statistic)
    })
    expect_true(res$p.value > 0.5 && res$p.value <= 1, label = statistic)
  }
  # At a tilt near 1 X-squared's tables would span 0..n, gigabytes at n = 1e9:
  # the build is refused before it allocates them.
  expect_error(multinom_test(c(0L, 1000000000L, 0L), c(1 - 2e-3, 1e-3, 1e-3),
                             method = "importance", statistic = "chisq"),
               "too large for method = \"importance\"")
})

test_that("the plan sizes the meet in the middle at the largest totals", {
  # The list bound is C(n + split - 1, split - 1): its arguments must not be
  # formed in int arithmetic, which overflows at n = 2^31 - 1 (the
  # sanitizer run aborts there).
  big <- .Machine$integer.max
  for (case in list(list(n = big, p = rep(0.2, 5)), list(n = big - 1, p = (1:8) / 36),
                    list(n = 200, p = (1:8) / 36))) {
    plan <- Plivex:::exact_plan(case$n, case$p)
    info <- paste("n =", case$n, "K =", length(case$p))
    expect_gte(plan[["meet_split"]], 2)
    expect_equal(plan[["list"]],
                 choose(case$n + plan[["meet_split"]] - 1, plan[["meet_split"]] - 1),
                 tolerance = 1e-9, info = info)
  }
  x <- c(big - 4L, 1L, 1L, 1L, 1L)
  res <- with_rng("Mersenne-Twister", 4, multinom_test(x, rep(0.2, 5), n_sim = 20))
  expect_identical(res$computed.by, "mc")
  expect_error(multinom_test(x, rep(0.2, 5), method = "exact"),
               "too large for method = \"exact\"")
})

test_that("certain answers: impossible x, empty tests, p-values at most 1", {
  for (method in c("auto", "exact", "mc", "importance")) {
    res <- multinom_test(c(1, 2, 3), c(0, 0.5, 0.5), method = method)
    expect_identical(res$p.value, 0, label = method)
  }
  empty <- multinom_test(c(0, 0, 0), c(0.2, 0.3, 0.5), statistic = "chisq")
  expect_identical(unname(empty$statistic), 0)
  expect_identical(empty$p.value, 1)
  near <- multinom_test(c(rep(0, 9), 20), c(rep(1e-6, 9), 1 - 9e-6))
  expect_lte(near$p.value, 1)
  expect_lte(near$log.p.value, 0)
})

test_that("refusals come from the plan, at once, and name their test", {
  expect_error(
    multinom_test(rmultinom(1, 1e7, rep(1, 1000))[, 1] + c(5000, rep(0, 999)),
                  rep(1e-3, 1000), method = "importance", statistic = "chisq"),
    "its convolutions are predicted to take at least")
  m <- cbind(g1 = c(5, 5, 5), g2 = c(1e7, 1e7, 1e7))
  expect_error(multinom_tests(m, rep(1, 3) / 3, method = "exact"),
               "^test 2 \\(g2\\): 'x' is too large for method = \"exact\"")
})

test_that("a search that outgrows its list is refused by test, before the rest run", {
  # 60 counts over 20 categories: one split's list needs more than the cap.
  big <- c(0, 1, 0, 5, 3, 5, 0, 2, 2, 6, 2, 3, 2, 2, 2, 4, 7, 4, 6, 4)
  p <- 1:20 / 210
  small <- c(rep(0, 17), 1, 1, 1)
  msg <- "^test 3 \\(c\\): 'x' is too large for method = \"exact\" \\(60 counts in 20 categories\\): one split"
  m <- cbind(a = small, b = small + c(1, rep(0, 19)), c = big, d = big)
  expect_error(multinom_tests(m, p, method = "exact"), msg)
  expect_error(multinom_tests(list(a = c(5, 14, 6), b = c(3, 1, 2), c = big),
                              list(c(1, 2, 1) / 4, c(1, 2, 1) / 4, p), method = "exact"),
               msg)
  # Under a parallel plan the chunk's index becomes the call's.
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_error(multinom_tests(m, p, method = "exact"), msg)
  future::plan(old)
  # With no step limit the batch searches the largest totals first and
  # stops at the first full list, the first of equal tests: the others
  # never run. With a limit every test runs.
  run <- .Call("C_exact_batch", matrix(as.integer(m), 20), p, 0L, Inf,
               rep(TRUE, 4), 2^21, PACKAGE = "Plivex")
  expect_identical(run[3, ], c(NA, NA, -1, NA))
  run <- .Call("C_exact_batch", matrix(as.integer(m), 20), p, 0L, 1e5,
               rep(TRUE, 4), 2^21, PACKAGE = "Plivex")
  expect_identical(run[3, ], c(1, 1, 0, 0))
})

test_that("exact search with many zero-probability categories costs as without them", {
  # The zero categories are dropped before the search: the same value in
  # the same counted steps.
  x <- c(rep(0L, 990), 3L, 1L, 2L, 0L, 1L, 2L, 3L, 1L, 0L, 2L)
  p <- c(rep(0, 990), rep(0.1, 10))
  expect_identical(Plivex:::exact_search(x, p), Plivex:::exact_search(x[p > 0], p[p > 0]))
  expect_identical(multinom_test(x, p, method = "exact")$p.value,
                   multinom_test(x[p > 0], p[p > 0], method = "exact")$p.value)
})

test_that("plots and titles of every kind of result", {
  pdf(NULL)
  on.exit(dev.off())
  p <- rep(1 / 20, 20)
  far <- c(rep(20, 10), rep(60, 10))
  results <- list(
    exact = multinom_test(c(5, 14, 6), c(1, 2, 1) / 4),
    mc = with_rng("Mersenne-Twister", 1, multinom_test(c(5, 14, 6), c(1, 2, 1) / 4,
                                                       method = "mc", n_sim = 200)),
    importance = with_rng("Mersenne-Twister", 1, multinom_test(far, p, method = "importance")),
    "mc+importance" = with_rng("Mersenne-Twister", 9, multinom_test(far, p)),
    impossible = multinom_test(c(1, 2, 3), c(0, 0.5, 0.5)),
    stopped = with_rng("Mersenne-Twister", 1, multinom_test(c(5, 14, 6), c(1, 2, 1) / 4,
                                                            method = "mc", stop_hits = 5)),
    below_double = multinom_test(c(800, 0, 0), rep(1 / 3, 3))
  )
  expect_identical(results$below_double$p.value, 0)
  for (kind in names(results)) {
    res <- results[[kind]]
    expect_invisible(plot(res, n_draws = 200))
    if (requireNamespace("ggplot2", quietly = TRUE)) {
      print(ggplot2::autoplot(res, n_draws = 200))
    }
    title <- Plivex:::plot_title(res)
    if (kind %in% c("importance", "mc+importance")) {
      expect_match(title, "importance sampling", label = kind)
    }
  }
  expect_match(Plivex:::plot_title(results$impossible), "impossible")
  m <- cbind(rbind(0, rmultinom(30, 20, c(1, 1))), c(1, 2, 3))
  many <- with_rng("Mersenne-Twister", 3, {
    multinom_tests(m, c(0, 0.5, 0.5), method = "mc", n_sim = 200)
  })
  qq <- Plivex:::qq_points(many, 0.05)
  expect_true(qq$impossible[1])
  expect_gt(qq$observed[1], max(qq$observed[-1]))
  expect_invisible(plot(many, label = 2))
})

test_that("a tilt that draws no hit is raised: every seed gives an estimate", {
  skip_if(nzchar(Sys.getenv("PLIVEX_MEMCHECK")), "statistics, not memory")
  # 59 ones and one 81 at K = 60: the hits are a thin tail of U, and the
  # pilot's tilt falls short of it for about half the seeds.
  x <- c(rep(1, 59), 81)
  p <- rep(1 / 60, 60)
  est <- vapply(1:8, function(seed) {
    res <- with_rng("Mersenne-Twister", seed, multinom_test(x, p, method = "importance"))
    expect_identical(res$computed.by, "importance")
    expect_gte(res$log.p.upper, res$log.p.value)
    c(res$log.p.value, res$rel.se)
  }, c(0, 0))
  # The estimates agree within their errors (on the log scale, rel.se).
  centre <- stats::weighted.mean(est[1, ], 1 / est[2, ]^2)
  expect_true(all(abs(est[1, ] - centre) <= 3.5 * est[2, ] + 0.01))
})
