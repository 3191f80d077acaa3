# X-squared split at u* (src/split.h): P(A), some count outside the counts
# whose own term is below u*, against full enumeration; the estimate of
# P(A) + P(B) and its bound against the exact p-value, by seeded
# simulation.

split_native <- function(x, p, seed = 1, max_work = 0, rel_se = 0.05) {
  set.seed(seed)
  .Call("C_chisq_split_p_value", as.integer(x), p, rel_se, 500L, 100000L,
        max_work, PACKAGE = "Plivex")
}

# P(A) and the p-value by visiting every outcome, at the routine's own u*
# (its tie rule is checked against the exact search below).
split_enumerated <- function(x, p, u_star) {
  n <- sum(x)
  Y <- all_outcomes(n, length(x))
  lam <- n * p
  terms <- (Y - lam)^2 / lam
  lp <- colSums(Y * log(p)) + lgamma(n + 1) - colSums(lgamma(Y + 1))
  log_sum <- function(v) if (length(v)) max(v) + log(sum(exp(v - max(v)))) else -Inf
  c(A = log_sum(lp[apply(terms >= u_star, 2L, any)]),
    p = log_sum(lp[colSums(terms) >= u_star]))
}

# Small n p_i, ties (equal p), tiny p-values, and a B that is most of p.
split_cases <- list(
  two_valued = list(x = c(12, 3, 0, 0), p = c(.3, .3, 1, 1) / 2.6),
  corner = list(x = c(0, 0, 0, 15, 0), p = rep(0.2, 5)),
  tiny = list(x = c(20, 0, 0), p = c(0.01, 0.49, 0.5)),
  moderate = list(x = c(5, 14, 6), p = c(1, 2, 1) / 4),
  small_two = list(x = c(1, 1, 1, 1, 16), p = c(0.05, 0.05, 0.3, 0.3, 0.3)),
  linear = list(x = c(10, 2, 7, 1, 0, 4), p = (1:6) / 21),
  # A first category of almost no mass: L_i must not be the total less
  # the later lambdas, which rounds to 0 or below.
  first_tiny = list(x = c(0, 8, 32), p = c(5.7124326854342158e-18, 0.059492275303084402,
                                           0.94050772469691557))
)

test_that("P(A) is the enumerated P(A), and p the exact search's", {
  for (name in names(split_cases)) {
    case <- split_cases[[name]]
    r <- split_native(case$x, case$p)
    ref <- split_enumerated(case$x, case$p, r[[7L]])
    exact <- multinom_test(case$x, case$p, method = "exact",
                           statistic = "chisq")$log.p.value
    expect_equal(ref[["p"]], exact, tolerance = 1e-12, label = name)
    if (is.finite(ref[["A"]])) {
      expect_lt(abs(r[[11L]] - ref[["A"]]), 1e-10, label = name)
    } else {
      expect_identical(r[[11L]], -Inf, label = name)
    }
    expect_lte(r[[11L]], exact + 1e-10, label = name)
  }
})

test_that("the estimate is within 3.5 SE of exact in 99% of runs, per case, and the bound holds", {
  runs <- if (nzchar(Sys.getenv("PLIVEX_MEMCHECK"))) 5 else 100
  for (name in names(split_cases)) {
    case <- split_cases[[name]]
    exact <- multinom_test(case$x, case$p, method = "exact",
                           statistic = "chisq")$log.p.value
    within <- 0
    for (seed in seq_len(runs)) {
      r <- split_native(case$x, case$p, seed = seed)
      expect_identical(r[[8L]], 0, label = name)
      z <- abs(exp(r[[1L]]) - exp(exact)) / (exp(r[[1L]]) * r[[2L]])
      within <- within + (r[[2L]] == 0 && abs(r[[1L]] - exact) < 1e-9 || z <= 3.5)
      if (!is.na(r[[5L]])) expect_gte(r[[5L]], exact - 1e-9, label = name)
    }
    expect_gte(within, 0.99 * runs, label = name)
  }
})

test_that("the split settles p = 1 without draws where every outcome passes", {
  # x at its expectation: the tie rule takes u* below 0, below every term.
  r <- split_native(c(2, 2, 2), rep(1 / 3, 3))
  expect_identical(r[[1L]], 0)
  expect_identical(r[[3L]], 0)
})

test_that("the split keeps to its work limit and says why it stops", {
  weldon <- published_sets()$weldon$x
  p <- published_sets()$weldon$p
  r <- split_native(weldon, p, max_work = 1e4)
  expect_identical(r[[8L]], 3)
  expect_lte(r[[10L]], 1e4)
  expect_error(Plivex:::split_search(as.integer(weldon), p, 0.05, 1e5, max_work = 1e4),
               "26,306 counts in 11 categories.*split")
})

test_that("auto refines Geissler's families under X-squared by the split", {
  saxony <- published_sets()$saxony$x
  p <- published_sets()$saxony$p
  set.seed(1)
  res <- multinom_test(saxony, p, statistic = "chisq")
  expect_identical(res$computed.by, "mc+importance")
  expect_lte(res$rel.se, 0.05)
  # Above P(A), its certified lower end, and below its own bound.
  log_A <- split_native(saxony, p)[[11L]]
  expect_gt(res$log.p.value, log_A)
  expect_gt(res$log.p.upper, res$log.p.value)
})

# The split without its exact P(A) or B's convolutions (src/split_remainder.cpp),
# forced by its native call.
split_remainder <- function(x, p, seed = 1, rel_se = 0.05, max_draws = 20000L) {
  set.seed(seed)
  .Call("C_chisq_split_remainder_p_value", as.integer(x), p, rel_se, 500L,
        as.integer(max_draws), 0, NA_real_, PACKAGE = "Plivex")
}

remainder_cases <- c(split_cases, list(
  k3_n200 = list(x = c(150, 30, 20), p = c(0.6, 0.2, 0.2)),
  k4_n60 = list(x = c(2, 9, 19, 30), p = (1:4) / 10),
  ties_n40 = list(x = c(20, 8, 6, 6), p = rep(0.25, 4)),
  # a p-value about 1e-15
  far_n30 = list(x = c(0, 0, 30), p = c(0.45, 0.45, 0.1))
))

test_that("the split by the union estimator and the cut remainder laws is within 3.5 SE of enumeration in 99% of runs, its bounds hold", {
  runs <- if (nzchar(Sys.getenv("PLIVEX_MEMCHECK"))) 5 else 100
  for (name in names(remainder_cases)) {
    case <- remainder_cases[[name]]
    first <- split_remainder(case$x, case$p)
    ref <- split_enumerated(case$x, case$p, first[[7L]])
    # max_i P(A_i) is at most P(A)
    expect_lte(first[[11L]], ref[["A"]] + 1e-10, label = name)
    within <- 0
    for (seed in seq_len(runs)) {
      r <- split_remainder(case$x, case$p, seed = seed)
      if (r[[8L]] != 0) next
      z <- abs(exp(r[[1L]]) - exp(ref[["p"]])) / (exp(r[[1L]]) * r[[2L]])
      within <- within + (r[[2L]] == 0 && abs(r[[1L]] - ref[["p"]]) < 1e-9 || z <= 3.5)
      if (!is.na(r[[5L]])) expect_gte(r[[5L]], ref[["p"]] - 1e-9, label = name)
    }
    expect_gte(within, 0.99 * runs, label = name)
  }
})

test_that("the union split draws the same stream for the same seed", {
  a <- split_remainder(c(10, 2, 7, 1, 0, 4), (1:6) / 21, seed = 3)
  b <- split_remainder(c(10, 2, 7, 1, 0, 4), (1:6) / 21, seed = 3)
  expect_identical(a, b)
})

test_that("at Weldon's and Geissler's X-squared the union split agrees with the exact split", {
  sets <- published_sets()
  for (name in names(sets)) {
    s <- sets[[name]]
    old <- split_native(s$x, s$p, rel_se = 0.05)
    new <- split_remainder(s$x, s$p, rel_se = 0.05, max_draws = 200000L)
    expect_identical(new[[8L]], 0, label = name)
    se <- sqrt((exp(old[[1L]]) * old[[2L]])^2 + (exp(new[[1L]]) * new[[2L]])^2)
    expect_lte(abs(exp(new[[1L]]) - exp(old[[1L]])), 3.5 * se, label = name)
    expect_gte(new[[5L]], old[[1L]] - 3.5 * old[[2L]], label = name)
  }
})

test_that("the union split refuses past its work limit before any draw", {
  set.seed(5)
  before <- .Random.seed
  r <- .Call("C_chisq_split_remainder_p_value", as.integer(c(150, 30, 20)), c(0.6, 0.2, 0.2),
             0.05, 500L, 20000L, 10, NA_real_, PACKAGE = "Plivex")
  expect_identical(r[[8L]], 3)
  expect_true(is.na(r[[1L]]))
  expect_identical(.Random.seed, before)
})

# method = "importance" under X-squared, with the exact searches it runs
# recorded (their max_work) and, optionally, the split's gain replaced.
importance_traced <- function(x, p, seed = 1, gain = NULL) {
  ns <- asNamespace("Plivex")
  search <- get("exact_search", ns)
  old_gain <- get(".split_gain", ns)
  limits <- numeric(0)
  utils::assignInNamespace("exact_search", function(x, p, max_work = Inf, ...) {
    limits <<- c(limits, max_work)
    search(x, p, max_work = max_work, ...)
  }, "Plivex")
  if (!is.null(gain)) utils::assignInNamespace(".split_gain", gain, "Plivex")
  on.exit({
    utils::assignInNamespace("exact_search", search, "Plivex")
    utils::assignInNamespace(".split_gain", old_gain, "Plivex")
  })
  res <- with_rng("Mersenne-Twister", seed, tryCatch(
    multinom_test(x, p, method = "importance", statistic = "chisq"),
    error = function(e) conditionMessage(e)))
  list(res = res, limits = limits)
}

test_that("under method = \"importance\" the split and the exact search are chosen from their predictions", {
  ns <- asNamespace("Plivex")
  one_second <- 1 / 25e-9
  # Benford's first digits: the exact P(A) is predicted at 20 times the
  # split without tables, which answers; the exact search gets only the
  # sampler's time, its plan being far past any limit.
  benford <- c(14927, 6131, 4473, 6135, 5554, 5106, 4515, 3851, 3248)
  pb <- log10(1 + 1 / (1:9))
  costs <- ns$split_costs(as.integer(benford), pb)
  expect_gt(costs[["exact"]], ns$.split_gain * costs[["union"]])
  b <- importance_traced(benford, pb)
  expect_identical(b$res$computed.by, "importance")
  expect_lte(b$res$rel.se, 0.05)
  expect_lt(abs(b$res$log.p.value / log(10) + 725.9), 0.1)
  expect_length(b$limits, 1L)
  expect_lte(b$limits, 2 * one_second)
  # Mass on the last category of 200 with a count in the first: no split
  # estimates it, and the search is refused from its plan, not after 100 s.
  spike <- as.integer(rep(c(1, 0, 999), c(1, 198, 1)))
  s <- importance_traced(spike, (1:200) / sum(1:200))
  expect_match(s$res, "cannot represent the tail of 'x' \\(1,000 counts in 200 categories")
  expect_true(all(s$limits < 0.1 * ns$.exact_max_steps))
  # At five categories the plan's own search (a meet in the middle) is
  # predicted within the limit, but the branch and bound that runs is not,
  # and it did not finish in it.
  five <- importance_traced(c(1067, 400, 400, 400, 0), rep(0.2, 5))
  expect_match(five$res, "cannot represent the tail of 'x' \\(2,267 counts in 5 categories")
  expect_true(all(five$limits < 0.1 * ns$.exact_max_steps))
  # Ten million counts in a corner: the plain tilt passes the convolutions'
  # limit, and the split without tables answers (the exact search has no
  # memory here).
  big <- importance_traced(c(10000000L, rep(0L, 8)), c(1 - 8e-3, rep(1e-3, 8)))
  expect_identical(big$res$computed.by, "importance")
  expect_lte(big$res$rel.se, 0.05)
  expect_lt(big$res$log.p.value, -2e4)
  expect_length(big$limits, 0L)
})

test_that("Weldon's and Geissler's X-squared keep the split with exact P(A), and corners the exact value", {
  ns <- asNamespace("Plivex")
  sets <- published_sets()
  # Under valgrind the second run of each, and Geissler's, repeat the paths
  # of the first.
  memcheck <- nzchar(Sys.getenv("PLIVEX_MEMCHECK"))
  if (memcheck) sets <- sets["weldon"]
  for (name in names(sets)) {
    t <- sets[[name]]
    costs <- ns$split_costs(as.integer(t$x), t$p)
    expect_lt(costs[["exact"]], ns$.split_gain * costs[["union"]], label = name)
    routed <- importance_traced(t$x, t$p)
    expect_identical(routed$res$computed.by, "importance", label = name)
    expect_length(routed$limits, 1L)
    if (memcheck) next
    always <- importance_traced(t$x, t$p, gain = Inf)
    expect_identical(routed$res[c("log.p.value", "rel.se", "draws")],
                     always$res[c("log.p.value", "rel.se", "draws")], label = name)
  }
  # A corner whose plan is past any limit (Inf) but which the branch and
  # bound settles in 966,343 steps: tried in what the sampler took.
  K <- 400
  corner <- importance_traced(c(800, rep(0, K - 1)), rep(1 / K, K))
  expect_identical(corner$res$computed.by, "exact")
  expect_equal(corner$res$log.p.value, -799 * log(K), tolerance = 1e-12)
})

test_that("auto refines X-squared at ten million counts by the split, against a plain-R sum", {
  # Three categories, x 6 and 12 standard deviations out: the plain tilt's
  # tables span the counts' whole range and pass the budget, so the split
  # without tables refines the Monte Carlo floor (it gave 1e-4 and no
  # bound). ref_log_p3() sums each conditional binomial's two tails.
  memcheck <- nzchar(Sys.getenv("PLIVEX_MEMCHECK"))
  n <- 1e7
  cases <- list(list(p = rep(1 / 3, 3), sd = 12), list(p = (1:3) / 6, sd = 6))
  if (memcheck) cases <- cases[1L]
  for (case in cases) {
    p <- case$p
    x <- floor(n * p)
    x[1L] <- x[1L] + round(case$sd * sqrt(n * p[1L]))
    x[3L] <- n - sum(x[1:2])
    x <- as.integer(x)
    expect_refined(x, p, "chisq", ref_log_p3(x, p, "chisq"),
                   if (memcheck) 1L else 1:25, paste(deparse(x), collapse = ""))
  }
})
