# Importance sampling against exact p-values by full enumeration, and its
# certified bound, on small cases from 1e-3 to 1e-12.

test_that("importance-sampling estimates are within 3 standard errors of the truth", {
  pp <- c(0.1, 0.2, 0.3, 0.4)
  cases <- list(
    list(x = c(12, 3, 1), p = rep(1 / 3, 3)),           # 2e-3, equal p
    list(x = c(5, 3, 1, 1), p = pp),                    # 8e-4, unequal
    list(x = c(16, 2, 0), p = rep(1 / 3, 3)),           # 3e-6
    list(x = c(8, 0, 0, 12), p = pp),                   # 1e-6
    list(x = c(8, 8, 0, 0, 0, 0), p = rep(1 / 6, 6)),   # 1e-6, tie-heavy
    list(x = c(12, 0, 0, 0, 0, 0), p = rep(1 / 6, 6)),  # 3e-9, tie-heavy
    list(x = c(9, 2, 0, 0), p = pp),                    # 3e-9
    list(x = c(25, 0, 0), p = rep(1 / 3, 3)),           # 4e-12
    list(x = c(20, 0, 0, 0), p = rep(0.25, 4)),         # 4e-12, tie-heavy
    list(x = c(12, 0, 0, 0), p = pp)                    # 1e-12
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    truth <- exp(ref_exact_log_p(case$x, case$p))
    res <- with_rng("Mersenne-Twister", 200 + i, {
      multinom_test(case$x, case$p, method = "importance")
    })
    info <- paste(deparse(case$x), "truth", signif(truth, 3))
    expect_lte(res$rel.se, 0.05 + 1e-12)
    expect_lt(abs(res$p.value - truth), 3 * res$std.err, label = info)
    expect_gte(res$p.upper, truth * (1 - 1e-9), label = info)
    expect_gt(res$theta, 0)
  }
})

test_that("the reported standard error is the estimate's spread", {
  # Over seeds, (estimate - truth) / standard error has mean 0 and sd 1.
  x <- c(30, 5, 5, 5, 3, 2)
  p <- rep(1 / 6, 6)
  truth <- 6.282768381e-10
  z <- vapply(1:30, function(seed) {
    res <- with_rng("Mersenne-Twister", seed, multinom_test(x, p, method = "importance"))
    (res$p.value - truth) / res$std.err
  }, 0)
  expect_lt(abs(mean(z)), 3 / sqrt(30))
  expect_gt(sd(z), 0.6)
  expect_lt(sd(z), 1.5)
})

test_that("a large p-value is plain Monte Carlo, with theta 0", {
  res <- with_rng("Mersenne-Twister", 5, {
    multinom_test(c(5, 14, 6), c(1, 2, 1) / 4, method = "importance")
  })
  expect_identical(res$theta, 0)
  expect_lt(abs(res$p.value - 0.9001098913), 3 * res$std.err)
  expect_match(capture.output(print(res)), "theta = 0;", all = FALSE)
})

test_that("the same seed gives the same estimate; impossible x gives 0", {
  run <- function() {
    with_rng("Mersenne-Twister", 6, {
      list(multinom_test(c(60, 25, 10, 5), rep(0.25, 4), method = "importance"),
           random_seed())
    })
  }
  a <- run()
  expect_identical(a, run())
  expect_equal(a[[1]]$p.value, 3.116777596e-15, tolerance = 3 * 0.05)
  res <- multinom_test(c(1, 2, 3), c(0, 0.5, 0.5), method = "importance")
  expect_identical(c(res$p.value, res$log.p.value), c(0, -Inf))
  expect_identical(res$computed.by, "exact")
})

test_that("large problems: the bound holds and two seeds agree", {
  K <- 100
  p <- rep(1 / K, K)
  x <- rep(c(4, 16), K / 2)   # far from equal counts of 10
  a <- with_rng("Mersenne-Twister", 7, multinom_test(x, p, method = "importance"))
  b <- with_rng("Mersenne-Twister", 8, multinom_test(x, p, method = "importance"))
  expect_lt(a$p.value, 1e-8)
  expect_gte(a$p.upper, a$p.value)
  expect_lt(abs(a$log.p.value - b$log.p.value), 4 * sqrt(a$rel.se^2 + b$rel.se^2))
})

test_that("auto refines a Monte Carlo run with few hits by importance sampling", {
  p <- rep(1 / 20, 20)
  x <- c(rep(20, 10), rep(60, 10))
  res <- with_rng("Mersenne-Twister", 9, multinom_test(x, p))
  expect_match(res$method, "importance-sampling p-value \\(Monte Carlo found 0 hits in 10,000 replicates\\)")
  expect_identical(res$hits, 0)
  # With a tenth of the replicates the run is refined all the same, to the
  # target precision: the budget is at least a second a test.
  short <- with_rng("Mersenne-Twister", 9, multinom_test(x, p, n_sim = 1000))
  expect_identical(short$computed.by, "mc+importance")
  expect_lte(short$rel.se, 0.05)
  plan <- Plivex:::plan_test(x, p, Plivex:::check_settings(
    "auto", "prob", 1000, NULL, "R", 0.05, 1e5))
  expect_identical(Plivex:::refine_budget(plan), 1 / 25e-9)
  # Many hits: Monte Carlo stands, exactly as method = "mc" gives it.
  x <- c(rep(2, 10), rep(3, 10))
  auto <- with_rng("Mersenne-Twister", 10, multinom_test(x, p, n_sim = 1000))
  mc <- with_rng("Mersenne-Twister", 10, multinom_test(x, p, method = "mc", n_sim = 1000))
  expect_identical(auto, mc)
  # In a batch of 10,000 replicates the walk over partitions is predicted
  # to cost less than the run, and gives the exact value.
  many <- with_rng("Mersenne-Twister", 11, multinom_tests(cbind(x, c(rep(20, 10), rep(60, 10))), p))
  expect_identical(many$method, c("exact", "mc+importance"))
  expect_identical(many$log.p.value[1],
                   multinom_test(x, p, method = "exact")$log.p.value)
  expect_error(multinom_test(x, p, method = "importance", rel_se = 0),
               "'rel_se' must be a single number between 0 and 1, not 0")
})

test_that("auto refines below 10 hits, alone and in a batch", {
  # Exact p-value 0.0122; at 800 replicates the exact search is past the
  # budget, so auto's Monte Carlo run is method = "mc"'s. Seed 15 gives 9
  # hits, seed 14 gives 10.
  p <- 1:10 / 55
  x <- c(7, 2, 3, 4, 5, 7, 8, 9, 10, 5)
  for (case in list(list(seed = 15, hits = 9, by = "mc+importance"),
                    list(seed = 14, hits = 10, by = "mc"))) {
    mc <- with_rng("Mersenne-Twister", case$seed,
                   multinom_test(x, p, method = "mc", n_sim = 800))
    auto <- with_rng("Mersenne-Twister", case$seed, multinom_test(x, p, n_sim = 800))
    expect_identical(c(mc$hits, auto$hits), c(case$hits, case$hits))
    expect_identical(auto$computed.by, case$by)
  }
  # The batch applies the same rule on its own streams.
  many <- with_rng("Mersenne-Twister", 3, multinom_tests(matrix(x, 10, 40), p, n_sim = 800))
  expect_true(any(many$hits == 9) && any(many$hits == 10))
  expect_identical(many$method == "mc+importance", many$hits < 10)
})

test_that("the exact fallback gets what the sampler leaves of auto's budget", {
  # A corner the sampler cannot represent, which the branch and bound
  # settles in 966,343 steps: within the refinement's budget, the larger of
  # 10 times the Monte Carlo run and a second (4e7 steps), at any n_sim.
  K <- 400
  x <- c(800, rep(0, K - 1))
  p <- rep(1 / K, K)
  expect_identical(Plivex:::exact_search(as.integer(x), p, split = 0L)$work, 966343)
  for (n_sim in c(100, 1000)) {
    res <- with_rng("Mersenne-Twister", 1, multinom_test(x, p, n_sim = n_sim))
    expect_identical(res$computed.by, "exact")
    expect_equal(res$log.p.value, -799 * log(K), tolerance = 1e-12)
  }
  settings <- function(n_sim) {
    Plivex:::check_settings("auto", "prob", n_sim, NULL, "R", 0.05, 1e5)
  }
  budget <- function(n_sim) {
    Plivex:::refine_budget(Plivex:::plan_test(x, p, settings(n_sim)))
  }
  expect_identical(budget(100), 1 / 25e-9)
  expect_identical(budget(1e5), 10 * Plivex:::exact_budget(1e5, K))
  # The fallback runs the search the plan picks for x: this X-squared tail,
  # which the sampler cannot reach, takes the plan's search milliseconds,
  # and the branch and bound alone longer than the budget.
  x <- c(76, rep(4, 11))
  p <- rep(1 / 12, 12)
  exact <- multinom_test(x, p, method = "exact", statistic = "chisq")
  res <- with_rng("Mersenne-Twister", 1, multinom_test(x, p, statistic = "chisq"))
  expect_identical(res$computed.by, "exact")
  expect_identical(res$log.p.value, exact$log.p.value)
  expect_lt(exact$log.p.value, log(1e-40))
})

test_that("a work budget stops the draws, with an honest standard error", {
  x <- as.integer(c(rep(1, 59), 81))
  p <- rep(1 / 60, 60)
  free <- with_rng("Mersenne-Twister", 1, Plivex:::importance_search(x, p, 0.05, 1e5))
  # A quarter of the free run's steps: enough for the tilt's refinement
  # (its pilot batches are counted as draws), not for the draws.
  budget <- free[["work"]] / 4
  capped <- with_rng("Mersenne-Twister", 1, {
    Plivex:::importance_search(x, p, 0.05, 1e5, max_work = budget)
  })
  expect_identical(capped[["status"]], 0)
  expect_lt(capped[["draws"]], free[["draws"]])
  # Checked once a batch, and once a step of the tilt's refinement (which
  # takes a pilot batch and a build): at most about two batches past it.
  per_draw <- free[["work"]] / free[["draws"]]
  expect_lte(capped[["work"]], budget + 3 * 500 * per_draw)
  expect_gt(capped[["rel_se"]], free[["rel_se"]])
  # Fewer draws, the same estimator: within the reported errors.
  se <- sqrt(capped[["rel_se"]]^2 + free[["rel_se"]]^2)
  expect_lt(abs(capped[["log_p"]] - free[["log_p"]]), 3.5 * se)
  # A proposal that never reaches the event stops after a few batches, not
  # at max_draws: the all-in-one corner at K = 1000.
  corner <- with_rng("Mersenne-Twister", 1, {
    Plivex:::importance_search(c(1000L, integer(999)), rep(1e-3, 1000), 0.05, 1e5)
  })
  expect_identical(corner[["status"]], 1)
  expect_lt(corner[["work"]], 3e8)   # about 3.5 s; max_draws would be 40 s
})

test_that("the work limit holds during the table builds", {
  # At the corner x = (0, 0, 0, 1000) the tilt is near 1 and each build is
  # far dearer than the draws: the builds used to pass max_work (2e5 steps
  # under a limit of 1e4). A table that would pass it is not built: the
  # first one gives status 3 at once; later ones (the tilt's refinement,
  # wider windows) are skipped, and the run keeps the tables it has.
  x <- c(0L, 0L, 0L, 1000L)
  p <- (1:4) / 10
  exact <- multinom_test(x, p, method = "exact")$log.p.value
  # A pilot batch and two of draws, at the most a draw costs (the free
  # run's steps include its builds).
  free <- with_rng("Mersenne-Twister", 1, Plivex:::importance_search(x, p, 0.05, 1e4))
  draws_work <- 3 * 500 * free[["work"]] / free[["draws"]]
  for (max_work in c(1e4, 1e5, 3e5, 1e6)) {
    res <- with_rng("Mersenne-Twister", 1, {
      Plivex:::importance_search(x, p, 0.05, 1e5, max_work = max_work,
                                 refuse = FALSE)
    })
    if (res[["status"]] == 3) {
      expect_identical(res[["draws"]], 0)
      expect_lte(res[["work"]], max_work)
    } else {
      expect_lte(res[["work"]], max_work + draws_work)
      expect_gte(res[["log_upper"]], exact)
    }
    if (res[["status"]] == 0) {
      expect_lt(abs(res[["log_p"]] - exact), 3.5 * res[["rel_se"]])
    }
  }
  expect_error(Plivex:::importance_search(x, p, 0.05, 1e5, max_work = 1e4),
               "1,000 counts in 4 categories\\): its tables would take more than")
})

test_that("a test the sampler cannot represent leaves the other tests of a call", {
  # The refusal, forced: a sampler that cannot represent any tail, and an
  # exact search with no memory to fall back on.
  ns <- asNamespace("Plivex")
  search <- get("importance_search", ns)
  cap <- get(".exact_max_doubles", ns)
  cannot <- function(x, p, ...) {
    out <- search(x, p, ...)
    if (sum(x) > 30) out[c("log_p", "rel_se", "status")] <- c(NA, NA, 1)
    out
  }
  utils::assignInNamespace("importance_search", cannot, "Plivex")
  utils::assignInNamespace(".exact_max_doubles", 0, "Plivex")
  on.exit({
    utils::assignInNamespace("importance_search", search, "Plivex")
    utils::assignInNamespace(".exact_max_doubles", cap, "Plivex")
  })
  p <- c(0.5, 0.3, 0.2)
  m <- cbind(a = c(10, 5, 5), b = c(40, 0, 0), c = c(3, 10, 7))
  expect_error(multinom_test(m[, "b"], p, method = "importance"),
               "importance sampling cannot represent the tail of 'x'")
  said <- character(0)
  res <- with_rng("Mersenne-Twister", 1, withCallingHandlers(
    multinom_tests(m, p, method = "importance"),
    warning = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    }))
  expect_match(said, "^1 of 3 tests \\(test 2 \\(b\\)\\) have no p-value")
  expect_identical(is.na(res$p.value), c(FALSE, TRUE, FALSE))
  expect_identical(res$method, rep("importance", 3))
  single <- with_rng("Mersenne-Twister", 2, multinom_test(m[, "a"], p, method = "importance"))
  expect_gt(single$p.value, 0)
})

test_that("max_draws is the most draws taken; an estimate short of its target says so", {
  x <- c(9L, 2L, 0L, 0L)
  p <- (1:4) / 10
  few <- with_rng("Mersenne-Twister", 3, Plivex:::importance_search(x, p, 0.05, 100))
  expect_identical(few[["draws"]], 100)
  expect_gt(few[["rel_se"]], 0.05)
  # Short of its precision, the estimate gives way to the exact value...
  res <- with_rng("Mersenne-Twister", 3, {
    multinom_test(x, p, method = "importance", max_draws = 100)
  })
  expect_identical(res$computed.by, "exact")
  # ... and where the exact search has no room, it stands, flagged.
  cap <- get(".exact_max_doubles", asNamespace("Plivex"))
  utils::assignInNamespace(".exact_max_doubles", 0, "Plivex")
  on.exit(utils::assignInNamespace(".exact_max_doubles", cap, "Plivex"))
  res <- with_rng("Mersenne-Twister", 3, {
    multinom_test(x, p, method = "importance", max_draws = 100)
  })
  expect_identical(res$draws, 100)
  expect_match(capture.output(print(res)),
               "precision not reached: the target relative s.e. was 5%", all = FALSE)
})
