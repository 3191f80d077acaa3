# Early stopping at the h-th hit (Besag and Clifford's sequential p-value).

test_that("a run stops at exactly the h-th hit, as a plain-R loop does", {
  cases <- list(
    list(p = c(0.25, 0.5, 0.25), N1 = c(0, 0, 0), N2 = c(5, 14, 6), h = 10),
    list(p = c(0.5, 0.25, 0.125, 0.125), N1 = c(3, 0, 2, 1), N2 = c(1, 6, 0, 2), h = 3),
    list(p = c(0.5, 0.25, 0.125, 0.125), N1 = c(0, 0, 0, 0), N2 = c(9, 1, 1, 1), h = 1),
    # Too few hits to stop: all R replicates run.
    list(p = c(0.25, 0.5, 0.25), N1 = c(0, 0, 0), N2 = c(20, 0, 0), h = 5)
  )
  for (case in cases) {
    ref <- with_rng("Mersenne-Twister", 31, {
      list(ref_sequential(case$p, case$N1, case$N2, 400, case$h), random_seed())
    })
    got <- with_rng("Mersenne-Twister", 31, {
      list(Plivex:::native_hits(length(case$p), case$p, as.integer(case$N1),
                                as.integer(case$N2), 400L, case$h),
           random_seed())
    })
    expect_identical(got, ref, info = deparse(case$N2))
  }
})

test_that("a stopped run split into chunks equals one call", {
  p <- c(0.5, 0.25, 0.125, 0.125)
  N1 <- c(2L, 0L, 1L, 1L)
  N2 <- c(3L, 6L, 0L, 2L)
  for (h in c(1L, 7L, 40L, 5000L)) {
    want <- with_rng("Mersenne-Twister", h, {
      list(Plivex:::native_hits(4L, p, N1, N2, 2500L, h), random_seed())
    })
    for (chunk in c(1L, 13L, 400L)) {
      got <- with_rng("Mersenne-Twister", h, {
        list(Plivex:::run_replicates(4L, p, N1, N2, 2500L, chunk = chunk,
                                     stop_hits = h), random_seed())
      })
      expect_identical(got, want, info = paste(h, chunk))
    }
  }
})

test_that("a stopped test reports h / L and the replicates it used", {
  res <- with_rng("Mersenne-Twister", 5, {
    multinom_test(c(5, 14, 6), c(1, 2, 1) / 4, method = "mc", stop_hits = 10)
  })
  expect_identical(res$hits, 10)
  expect_lt(res$replicates, 20)
  expect_identical(res$p.value, 10 / res$replicates)
  expect_identical(res$parameter, c(n_sim = res$replicates))
  expect_match(res$method, "stopped at hit 10, after [0-9]+ of 10,000 replicates")
  # Not stopped: the usual (hits + 1) / (n_sim + 1).
  res <- with_rng("Mersenne-Twister", 5, {
    multinom_test(c(15, 3, 2), c(1, 2, 1) / 4, method = "mc", n_sim = 2000, stop_hits = 10)
  })
  expect_lt(res$hits, 10)
  expect_identical(res$replicates, 2000)
  expect_identical(res$p.value, (res$hits + 1) / 2001)
  # Exact tests ignore it.
  expect_identical(multinom_test(c(5, 14, 6), c(1, 2, 1) / 4, stop_hits = 10),
                   multinom_test(c(5, 14, 6), c(1, 2, 1) / 4))
  expect_error(multinom_test(c(5, 14, 6), c(1, 2, 1) / 4, stop_hits = 0),
               "'stop_hits' must be a single positive whole number")
})

test_that("stopped p-values of null tests are valid", {
  # Counts drawn from p itself: at most a fraction alpha of the p-values may
  # fall at or below alpha, up to the simulation's error (4 standard errors).
  p <- c(0.1, 0.2, 0.3, 0.4)
  n_tests <- 2000
  pv <- with_rng("Mersenne-Twister", 77, {
    x <- rmultinom(n_tests, 30, p)
    multinom_tests(x, p, method = "mc", n_sim = 1000, stop_hits = 10)$p.value
  })
  for (alpha in c(0.01, 0.05, 0.1)) {
    expect_lte(mean(pv <= alpha), alpha + 4 * sqrt(alpha * (1 - alpha) / n_tests))
  }
})

test_that("many tests give the same results on every backend, stopped or not", {
  skip_on_cran()
  skip_if_not_installed("future")
  counts <- matrix(c(5, 14, 6, 12, 4, 9, 2, 5, 3, 7, 7, 7, 30, 1, 1), nrow = 3,
                   dimnames = list(NULL, paste0("g", 1:5)))
  p <- c(0.25, 0.5, 0.25)
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  run <- function(...) {
    with_rng("Mersenne-Twister", 22, multinom_tests(counts, p, method = "mc", n_sim = 1000, ...))
  }
  seq_plain <- run()
  seq_stop <- run(stop_hits = 5)
  expect_true(any(seq_stop$replicates < 1000))
  plans <- list(
    multisession = function() future::plan(future::multisession, workers = 2),
    cluster = function() future::plan(future::cluster, workers = rep("localhost", 2))
  )
  for (name in names(plans)) {
    plans[[name]]()
    expect_identical(run(), seq_plain, info = name)
    expect_identical(run(stop_hits = 5), seq_stop, info = name)
  }
})
