# The exact method against a plain-R enumeration of every outcome.

test_that("exact p-values match full enumeration, ties and tiny ones included", {
  cases <- list(
    list(x = c(5, 14, 6), p = c(1, 2, 1) / 4),           # 0.9001099
    list(x = c(4, 5, 11), p = c(1, 2, 3) / 6),           # 0.7220512
    list(x = c(21, 30, 9), p = c(1, 2, 1) / 4),
    list(x = c(3, 0, 2, 7, 1), p = 1:5 / 15),
    list(x = c(2, 2, 2, 2), p = rep(0.25, 4)),           # the mode: p = 1
    list(x = c(3, 1, 0, 0), p = rep(0.25, 4)),           # many ties
    list(x = c(6, 0, 0, 0, 0, 0), p = rep(1 / 6, 6)),
    list(x = c(1, 1, 1, 1, 1, 1, 0, 0), p = rep(1 / 8, 8)),
    list(x = c(0, 0, 5), p = c(0.2, 0.3, 0.5)),
    list(x = c(4, 0, 3), p = c(0.5, 0, 0.5)),            # a zero category
    list(x = c(10, 2), p = c(0.3, 0.7)),                 # two categories
    list(x = 7, p = 1),                                  # one
    list(x = c(0, 0, 0), p = c(0.2, 0.3, 0.5)),          # no counts
    list(x = c(25, 0, 0), p = rep(1 / 3, 3)),            # 3.5e-12
    list(x = c(20, 0, 0, 1), p = rep(0.25, 4)),          # 1.6e-11
    list(x = c(0, 16, 0, 0, 0), p = c(0.3, 0.01, 0.3, 0.3, 0.09))  # 1e-31
  )
  for (case in cases) {
    want <- ref_exact_log_p(case$x, case$p)
    got <- multinom_test(case$x, case$p, method = "exact")
    info <- paste(deparse(case$x), deparse(case$p))
    expect_equal(got$log.p.value, want, tolerance = 1e-9, info = info)
    expect_equal(got$p.value, exp(want), tolerance = 1e-9, info = info)
  }
  # The two tie cases to the digits an independent enumeration gave.
  expect_equal(multinom_test(c(5, 14, 6), c(1, 2, 1) / 4, method = "exact")$p.value,
               0.9001098913, tolerance = 1e-9)
  expect_equal(multinom_test(c(4, 5, 11), 1:3 / 6, method = "exact")$p.value,
               0.7220512589, tolerance = 1e-9)
})

test_that("exact p-values keep their digits far below the smallest double", {
  # Outcomes at most as probable as all counts in one category of equal
  # probability: the K such outcomes, each of probability K^-n.
  for (case in list(c(1500, 0, 0), c(0, 0, 0, 700))) {
    K <- length(case)
    n <- sum(case)
    res <- multinom_test(case, rep(1 / K, K), method = "exact")
    expect_equal(res$log.p.value, log(K) - n * log(K), tolerance = 1e-12)
    expect_identical(res$p.value, 0)
  }
  # Two long lines, settled by binomial tails summed term by term or by
  # pbinom(), against enumeration.
  for (n in c(900, 3000)) {
    res <- multinom_test(c(0, n), c(0.3, 0.7), method = "exact")
    expect_equal(res$log.p.value, ref_exact_log_p(c(0, n), c(0.3, 0.7)),
                 tolerance = 1e-12)
    expect_lt(res$log.p.value, -300)
  }
})

test_that("an impossible observation has exact p-value 0", {
  res <- multinom_test(c(1, 2, 3), c(0, 0.5, 0.5), method = "exact")
  expect_identical(res$p.value, 0)
  expect_identical(res$log.p.value, -Inf)
})

test_that("larger exact p-values agree with the design's reference figures", {
  # Mendel's peas and two cases checked by full enumeration elsewhere.
  cases <- list(
    list(x = c(315, 108, 101, 32), p = c(9, 3, 3, 1) / 16, want = 0.9382220246),
    list(x = c(60, 25, 10, 5), p = rep(0.25, 4), want = 3.116777596e-15),
    list(x = c(30, 5, 5, 5, 3, 2), p = rep(1 / 6, 6), want = 6.282768381e-10)
  )
  for (case in cases) {
    expect_equal(multinom_test(case$x, case$p, method = "exact")$p.value,
                 case$want, tolerance = 1e-9)
  }
})

test_that("the exact method leaves the random state alone", {
  with_rng("Mersenne-Twister", 1, {
    rm(".Random.seed", envir = globalenv())
    multinom_test(c(5, 14, 6), c(1, 2, 1) / 4, method = "exact")
    multinom_test(c(5, 14, 6), c(1, 2, 1) / 4)   # auto picks exact here
    expect_false(exists(".Random.seed", envir = globalenv()))
    set.seed(2)
    before <- random_seed()
    multinom_test(c(5, 14, 6), c(1, 2, 1) / 4, method = "exact")
    expect_identical(random_seed(), before)
  })
})

test_that("Monte Carlo and exact p-values agree within the simulation's error", {
  cases <- list(
    list(x = c(5, 14, 6), p = c(1, 2, 1) / 4),
    list(x = c(9, 2, 1, 0), p = c(0.4, 0.3, 0.2, 0.1)),
    list(x = c(2, 2, 2, 2, 2, 0), p = rep(1 / 6, 6))
  )
  n_sim <- 20000
  for (case in cases) {
    exact <- multinom_test(case$x, case$p, method = "exact")$p.value
    mc <- with_rng("Mersenne-Twister", 8, {
      multinom_test(case$x, case$p, method = "mc", n_sim = n_sim)
    })
    se <- sqrt(exact * (1 - exact) / n_sim)
    expect_lt(abs(mc$hits / n_sim - exact), 4 * se + 1 / n_sim)
  }
})

test_that("auto picks exact or Monte Carlo by the documented rule", {
  mc_title <- "Monte Carlo p-value (10,000 replicates)"
  # Small: exact, without random numbers.
  res <- multinom_test(c(21, 30, 9), c(1, 2, 1) / 4)
  expect_identical(res$method, "Exact multinomial goodness-of-fit test")
  # Past the budget: Monte Carlo, on the stream method = "mc" draws.
  p <- 1:20 / 210
  x <- c(rep(10, 10), rep(40, 10))
  expect_false(Plivex:::exact_search(as.integer(x), p, Plivex:::exact_budget(1e4, 20))$complete)
  got <- with_rng("Mersenne-Twister", 3, multinom_test(x, p))
  want <- with_rng("Mersenne-Twister", 3, multinom_test(x, p, method = "mc"))
  expect_match(want$method, mc_title, fixed = TRUE)
  # Too few hits: auto refines them by importance sampling (see its tests).
  expect_identical(got$hits, want$hits)
  expect_match(got$method, "Monte Carlo found 0 hits in 10,000 replicates", fixed = TRUE)
  # At this n and p auto runs the search: a central x gets its exact value.
  # The search for a far-out x needs more than the budget: it stops and
  # Monte Carlo runs, as if it had been asked for. With no hit, the
  # refinement's sampler misses its precision in this far corner, and the
  # search, given the refinement's budget, finishes: the exact value.
  p <- 1:4 / 10
  central <- multinom_test(c(100, 200, 300, 400), p)
  expect_identical(central$computed.by, "exact")
  expect_equal(central$log.p.value, Plivex:::exact_search(c(100L, 200L, 300L, 400L), p)$log.p.value)
  x <- c(400, 250, 200, 150)
  expect_false(Plivex:::exact_search(as.integer(x), p, Plivex:::exact_budget(1e4, 4))$complete)
  got <- with_rng("Mersenne-Twister", 4, multinom_test(x, p))
  want <- with_rng("Mersenne-Twister", 4, multinom_test(x, p, method = "mc"))
  expect_identical(want$hits, 0)
  expect_identical(got$computed.by, "exact")
  expect_identical(got$log.p.value, multinom_test(x, p, method = "exact")$log.p.value)
  # A larger n_sim buys a larger budget.
  x <- c(3, 0, 2, 7, 1, 4, 2)
  res <- multinom_test(x, 1:7 / 28, n_sim = 1e4)
  expect_identical(res$method, "Exact multinomial goodness-of-fit test")
  # A tiny n_sim buys too small a budget for the search; its 20 replicates
  # hold fewer than 10 hits, so the refinement estimates the p-value.
  exact <- res$p.value
  res <- with_rng("Mersenne-Twister", 5, multinom_test(x, 1:7 / 28, n_sim = 20))
  expect_identical(res$computed.by, "mc+importance")
  expect_lt(abs(res$p.value - exact), 4 * res$std.err)
})

test_that("the one-call exact test decides and answers as the plan and the search", {
  # C_exact_test plans for x from the null, checks the memory and auto's
  # margin, and runs the search: it tries the search exactly where
  # plan_test() picks it (n_sim on either side of where the prediction
  # meets the margin, at three and at seven categories), with the search's
  # value and steps, and leaves to the R-side plan what it does not run.
  one_call <- function(x, s, max_work, margins) {
    .Call("C_exact_test", as.integer(x), p, s$code, max_work, 2^21, 2^27,
          margins, PACKAGE = "Plivex")
  }
  cases <- list(
    list(x = c(5, 14, 6), p = c(1, 2, 1) / 4, margin = 10),
    list(x = c(3, 0, 2, 7, 1, 4, 2), p = 1:7 / 28, margin = 0.5),
    list(x = c(30, 1, 2, 9, 0, 4, 2), p = 1:7 / 28, margin = 0.5)
  )
  for (case in cases) {
    x <- case$x
    p <- case$p
    K <- length(x)
    steps <- Plivex:::exact_plan(sum(x), p)[["steps"]]
    edge <- case$margin * steps / (3 * K + 4)
    for (statistic in c("prob", "chisq")) {
      for (n_sim in c(floor(edge), ceiling(edge) + 1)) {
        s <- Plivex:::check_settings("auto", statistic, n_sim, NULL, "R", 0.05, 1e5)
        plan <- Plivex:::plan_test(as.integer(x), p, s)
        out <- one_call(x, s, Plivex:::exact_budget(n_sim, K), c(10, 0.5))
        info <- paste(deparse(x), statistic, n_sim)
        expect_identical(out[[3]] != -2, plan$method == "exact", info = info)
        if (plan$method == "exact") {
          ref <- Plivex:::exact_search(as.integer(x), p, plan$steps, s$code)
          expect_identical(out[[1]], ref$log.p.value, info = info)
          expect_identical(out[[2]], ref$work, info = info)
        }
      }
    }
  }
  # method = "exact": no margin, and the memory cap as the plan's refusal.
  p <- c(0.5, 0.25, 0.25)
  s <- Plivex:::check_settings("exact", "prob", 1e4, NULL, "R", 0.05, 1e5)
  for (x in list(c(20, 3, 1), c(2e9, 1e8, 1))) {
    plan <- Plivex:::plan_test(as.integer(x), p, s)
    out <- one_call(x, s, Inf, c(0, 0))
    expect_identical(out[[3]] == -2, !is.null(plan$refuse), info = deparse(x))
  }
  # What needs no search, or runs untabulated, is left to the plan.
  for (case in list(list(c(0, 0, 0), p), list(c(1, 2, 3), c(0.5, 0, 0.5)),
                    list(c(4, 0, 3), c(0.5, 0, 0.5)), list(c(3, 4), c(0.5, 0.5)))) {
    p <- case[[2]]
    expect_identical(one_call(case[[1]], s, Inf, c(0, 0))[[3]], -3,
                     info = deparse(case[[1]]))
  }
})

test_that("a problem too large for exact enumeration says so", {
  expect_error(multinom_test(c(2e9, 1e8, 1), c(0.5, 0.25, 0.25), method = "exact"),
               "'x' is too large for method = \"exact\" .*; use method = \"mc\"")
})

test_that("far tails of long lines keep their mass", {
  # Lines of more than 1000 trials once went to pbinom(), which underflows
  # to -Inf on the log scale below about 1e-308 of a line's mass: K = 3 at
  # n = 3000 was 2e4 times too large. Against a plain-R sum over every
  # outcome.
  ref3 <- function(x, p) {
    n <- sum(x)
    lf <- lgamma(0:n + 1)
    lp <- log(p)
    thr <- ref_threshold(x, p)
    c1 <- rep(0:n, times = n:0 + 1)
    c2 <- sequence(n:0 + 1) - 1L
    c3 <- n - c1 - c2
    s <- lf[n + 1] + c1 * lp[1] - lf[c1 + 1] + c2 * lp[2] - lf[c2 + 1] +
      c3 * lp[3] - lf[c3 + 1]
    s <- s[s <= thr]
    m <- max(s)
    m + log(sum(exp(s - m)))
  }
  p <- c(0.2, 0.3, 0.5)
  for (x in list(c(1500, 1200, 300), c(2000, 500, 500), c(100, 2800, 100))) {
    got <- multinom_test(x, p, method = "exact")$log.p.value
    expect_equal(got, ref3(x, p), tolerance = 1e-12, info = deparse(x))
  }
  # K = 4 at n = 1800, p = 1e-436: the branch and bound and the meet in the
  # middle, which share no tail code, agree (a plain-R sum over all 9.8e8
  # outcomes gave -1004.2045).
  x <- as.integer(c(720, 576, 432, 72))
  bb <- Plivex:::exact_search(x, 1:4 / 10, split = 0L)$log.p.value
  mm <- Plivex:::exact_search(x, 1:4 / 10, split = 2L)$log.p.value
  expect_equal(bb, mm, tolerance = 1e-12)
  expect_equal(bb, -1004.2045, tolerance = 1e-7)
})

test_that("two categories keep their digits up to n = 2^31 - 1", {
  n <- 2^31 - 1
  # The p-value from R's own binomial functions: the tail of x and, on the
  # other side of the mode, the tail of the outcomes at most as probable,
  # found by bisection on dbinom(log = TRUE).
  ref <- function(x1, n, q) {
    d <- function(z) dbinom(z, n, q, log = TRUE)
    mode <- floor((n + 1) * q)
    # Ties within R's exact tests' slack count.
    obs <- d(x1) + 1e-7
    if (d(mode) <= obs) return(0)
    if (x1 <= mode) {
      lo <- mode
      hi <- n
      lower <- pbinom(x1, n, q, log.p = TRUE)
      if (d(hi) > obs) return(lower)
      while (hi - lo > 1) {
        mid <- floor((lo + hi) / 2)
        if (d(mid) > obs) lo <- mid else hi <- mid
      }
      upper <- pbinom(hi - 1, n, q, lower.tail = FALSE, log.p = TRUE)
      return(max(lower, upper) + log1p(exp(-abs(lower - upper))))
    }
    ref(n - x1, n, 1 - q)
  }
  cases <- list(
    list(x1 = 1073700000, q = 0.5),   # 1.8 sd below the mode
    list(x1 = 1073600000, q = 0.5),
    list(x1 = 1073741823, q = 0.5),   # at the mode: p-value 1
    list(x1 = 644300000, q = 0.3),
    list(x1 = 644200000, q = 0.3),
    list(x1 = 644310000, q = 0.3),
    list(x1 = 1000000000, q = 0.5)    # log p about -5e6
  )
  for (case in cases) {
    res <- multinom_test(c(case$x1, n - case$x1), c(case$q, 1 - case$q))
    expect_equal(res$log.p.value, ref(case$x1, n, case$q),
                 tolerance = 1e-10, info = format(case$x1))
  }
  # Against a careful computation: the symmetric test is twice the lower
  # tail. Its first term from 128-bit log-gammas; the others as ratios of
  # it, log(z / (n - z + 1)) = log1p(-(n - 2 z + 1) / (n - z + 1)), each
  # exact to about 1e-20 and added up in long double by cumsum(). The terms
  # a further 6 standard deviations (23,170 trials each) down are below
  # 1e-13 of the first.
  skip_if_not_installed("Rmpfr")
  for (x1 in c(1073700000, 1073600000)) {
    N <- Rmpfr::mpfr(n, 128)
    X <- Rmpfr::mpfr(x1, 128)
    log_top <- as.numeric(lgamma(N + 1) - lgamma(X + 1) - lgamma(N - X + 1) -
                            N * log(Rmpfr::mpfr(2, 128)))
    z <- seq(x1, by = -1, length.out = 1.6e5)
    steps <- log1p(-(n - 2 * z + 1) / (n - z + 1))
    tail <- sum(exp(cumsum(c(0, steps[-length(steps)]))))
    res <- multinom_test(c(x1, n - x1), c(0.5, 0.5))
    expect_equal(res$log.p.value, log(2) + log_top + log(tail),
                 tolerance = 1e-12, info = format(x1))
  }
})
