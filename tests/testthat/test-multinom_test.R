test_that("a Monte Carlo test returns a complete htest", {
  set.seed(10)
  res <- multinom_test(c(5, 14, 6), c(1, 2, 1) / 4, method = "mc", n_sim = 2000)
  expect_s3_class(res, "htest")
  expect_named(res, c("statistic", "parameter", "p.value", "log.p.value",
                      "conf.int", "hits", "replicates", "n_sim", "std.err",
                      "method", "data.name", "computed.by", "observed",
                      "expected", "residuals", "stdres", "ordering"))
  expect_equal(unname(res$statistic),
               log(dmultinom(c(5, 14, 6), prob = c(1, 2, 1) / 4)))
  expect_identical(res$parameter, c(n_sim = 2000L))
  expect_identical(res$p.value, (res$hits + 1) / 2001)
  expect_identical(res$log.p.value, log(res$p.value))
  est <- res$hits / 2000
  expect_identical(res$std.err, sqrt(est * (1 - est) / 2000))
  expect_equal(as.vector(res$conf.int),
               c(qbeta(0.025, res$hits, 2000 - res$hits + 1),
                 qbeta(0.975, res$hits + 1, 2000 - res$hits)))
  expect_identical(attr(res$conf.int, "conf.level"), 0.95)
  expect_identical(res$data.name, "c(5, 14, 6)")
  expect_identical(res$expected, c(6.25, 12.5, 6.25))
  expect_snapshot(print(res))
  skip_if_not_installed("broom")
  tidied <- broom::tidy(res)
  expect_identical(c(tidied$conf.low, tidied$conf.high), as.vector(res$conf.int))
})

test_that("an exact test returns an htest without Monte Carlo fields", {
  res <- multinom_test(c(AA = 21, Aa = 30, aa = 9), c(1, 2, 1) / 4)
  expect_named(res, c("statistic", "p.value", "log.p.value", "std.err",
                      "method", "data.name", "computed.by", "observed", "expected",
                      "residuals", "stdres", "ordering"))
  expect_identical(res$std.err, 0)
  expect_identical(res$observed, c(AA = 21L, Aa = 30L, aa = 9L))
  expect_identical(res$expected, c(AA = 15, Aa = 30, aa = 15))
  expect_snapshot(print(res))
})

test_that("no hits gives 1 / (n_sim + 1) and an interval from 0", {
  res <- with_rng("Mersenne-Twister", 1, {
    multinom_test(c(50, 5, 5), rep(1 / 3, 3), method = "mc", n_sim = 1000)
  })
  expect_identical(res$hits, 0)
  expect_identical(res$p.value, 1 / 1001)
  expect_identical(res$conf.int[1], 0)
  expect_equal(res$conf.int[2], 1 - 0.025^(1 / 1000))
  expect_identical(res$std.err, 0)
})

test_that("the p-value is the native routine's, with zeros or N1", {
  p <- c(0.5, 0.25, 0.25)
  x <- c(3, 9, 2)
  y <- c(4, 4, 4)
  run <- function(...) {
    with_rng("Mersenne-Twister", 11, multinom_test(x, p, method = "mc", n_sim = 500, ...)$hits)
  }
  native <- function(N1) with_rng("Mersenne-Twister", 11, native_p_value(p, N1, x, 500) * 500)
  expect_identical(run(), native(c(0, 0, 0)))
  expect_identical(run(N1 = y), native(y))
})

test_that("the same seed gives the same result and random state", {
  run <- function() {
    with_rng("Mersenne-Twister", 12, {
      list(multinom_test(c(2, 7, 1, 0), c(0.1, 0.4, 0.3, 0.2), method = "mc", n_sim = 999),
           random_seed())
    })
  }
  expect_identical(run(), run())
})

test_that("an impossible observation and rescaled probabilities are handled", {
  res <- with_rng("Mersenne-Twister", 13, {
    multinom_test(c(1, 2, 0), c(0, 0.5, 0.5), method = "mc", n_sim = 200)
  })
  # Its p-value is certain, 0, whatever the method asked for.
  expect_identical(unname(res$statistic), -Inf)
  expect_identical(c(res$p.value, res$log.p.value), c(0, -Inf))
  expect_identical(res$computed.by, "exact")
  a <- with_rng("Mersenne-Twister", 14, multinom_test(c(3, 1), c(3, 1), rescale.p = TRUE, method = "mc"))
  b <- with_rng("Mersenne-Twister", 14, multinom_test(c(3, 1), c(0.75, 0.25), method = "mc"))
  expect_identical(a$p.value, b$p.value)
  # Weights whose sum overflows a double are rescaled all the same.
  expect_identical(multinom_test(c(3, 1), c(1e308, 1e308), rescale.p = TRUE)$p.value,
                   multinom_test(c(3, 1), c(0.5, 0.5))$p.value)
})

test_that("tables, names and near-1 probabilities are taken as R users pass them", {
  f <- factor(c("b", "a", "b", "c", "b", "b"), levels = c("a", "b", "c"))
  p <- c(a = 0.2, b = 0.5, c = 0.3)
  plain <- multinom_test(c(1, 4, 1), unname(p))
  for (x in list(table(f), xtabs(~f), c(a = 1, b = 4, c = 1))) {
    res <- multinom_test(x, p)
    expect_identical(res$p.value, plain$p.value)
    expect_identical(res$observed, c(a = 1L, b = 4L, c = 1L))
    expect_identical(names(res$expected), c("a", "b", "c"))
  }
  # Named p (and N1) are matched to x by name, not by position.
  shuffled <- multinom_test(c(b = 4, c = 1, a = 1), p)
  expect_identical(shuffled$p.value, plain$p.value)
  expect_equal(shuffled$expected, c(b = 3, c = 1.8, a = 1.2))
  a <- with_rng("Mersenne-Twister", 2, multinom_test(c(a = 1, b = 4, c = 1), p,
                N1 = c(c = 9, b = 0, a = 0), method = "mc", n_sim = 100))
  b <- with_rng("Mersenne-Twister", 2, multinom_test(c(1, 4, 1), unname(p),
                N1 = c(0, 0, 9), method = "mc", n_sim = 100))
  expect_identical(a$p.value, b$p.value)
  # A probability a hair above 1 is divided by the sum, so R's sampler takes
  # it and the draws are counted.
  res <- with_rng("Mersenne-Twister", 3, {
    multinom_test(c(4, 0, 1), c(1 + 1e-9, 0, 1e-9), method = "mc", n_sim = 100)
  })
  expect_identical(res$hits, 0)
  expect_identical(res$replicates, 100)
})

test_that("the common call's quick checks accept what the full ones do", {
  # Plain counts and probabilities take a shortcut through prepare_test();
  # names send the same data through every check.
  cases <- list(
    list(c(315, 108, 101, 32), c(9, 3, 3, 1) / 16),
    list(c(3L, 0L, 5L), c(0.2, 0.3, 0.5)),
    list(c(0, 0, 0), c(0.5, 0, 0.5)),
    list(c(1e9, 1e9, 0), c(0.2, 0.3, 0.5 + 1e-9)),
    list(7, 1),
    # Integer counts, a total at the largest R integer, and sums of p just
    # inside the tolerance, which the native check sums as R's sum() does.
    list(c(4L, 0L, 9L), c(0.1, 0.1, 0.8 - 1.4e-8)),
    list(c(.Machine$integer.max, 0), c(0.5, 0.5 + 1.4e-8)),
    list(c(2, 5, 1), c(1, 1, 1) / 3)
  )
  for (case in cases) {
    x <- case[[1]]
    named <- stats::setNames(x, seq_along(x))
    quick <- Plivex:::prepare_test(x, case[[2]], NULL, FALSE)
    full <- Plivex:::prepare_test(named, case[[2]], NULL, FALSE)
    expect_identical(quick[c("x", "p", "N1")], full[c("x", "p", "N1")],
                     info = deparse(x))
  }
  # And the settings of a call that passes none are check_settings()'s.
  for (method in c("auto", "exact", "mc", "importance")) {
    for (statistic in c("prob", "llr", "chisq")) {
      expect_identical(
        Plivex:::default_settings(method, statistic),
        Plivex:::check_settings(method, statistic, 10000L, NULL, "R", 0.05, 1e5))
    }
  }
})

test_that("bad arguments stop with a message naming the argument", {
  x <- c(1, 2, 3)
  p <- c(0.2, 0.3, 0.5)
  bad <- list(
    list(quote(multinom_test("a", 1)), "'x' must be a numeric vector"),
    list(quote(multinom_test(factor(1:3), p)), "'x' is a factor; pass the counts of its levels, table\\(x\\)"),
    list(quote(multinom_test(list(1, 2, 3), p)), "'x' .* a list"),
    list(quote(multinom_test(data.frame(x), p)), "'x' .* a data frame"),
    list(quote(multinom_test(NULL, p)), "'x' .* NULL"),
    list(quote(multinom_test(TRUE, 1)), "'x' must be a numeric vector"),
    list(quote(multinom_test(numeric(0), numeric(0))), "'x' must have at least one element"),
    list(quote(multinom_test(rep(1, 1001), rep(1 / 1001, 1001))), "'x' has 1001 elements; the limit is 1000 categories"),
    list(quote(multinom_test(c(1, NA, 3), p)), "'x' must contain non-negative whole numbers; element 2 is NA"),
    list(quote(multinom_test(c(1, NaN, 3), p)), "'x' .* element 2 is NaN"),
    list(quote(multinom_test(c(1, Inf, 3), p)), "'x' .* element 2 is Inf"),
    list(quote(multinom_test(c(1, -1, 3), p)), "'x' .* element 2 is -1"),
    list(quote(multinom_test(c(1, 2.5, 3), p)), "'x' .* element 2 is 2.5"),
    list(quote(multinom_test(c(2e9, 2e9, 1), p)), "'x' sums to 4,000,000,001, beyond the largest R integer"),
    list(quote(multinom_test(x, c(0.5, 0.5))), "'p' must have the same length as 'x' \\(3\\), not 2"),
    list(quote(multinom_test(x, c("a", "b", "c"))), "'p' must be a numeric vector of probabilities"),
    list(quote(multinom_test(x, NULL)), "'p' must be a numeric vector of probabilities, not NULL"),
    list(quote(multinom_test(x, c(0.5, NA, 0.5))), "'p' must contain finite, non-negative probabilities"),
    list(quote(multinom_test(x, c(0.5, Inf, 0.5))), "'p' must contain finite"),
    list(quote(multinom_test(x, c(1.5, -0.5, 0))), "'p' must contain finite, non-negative"),
    list(quote(multinom_test(x, c(0.2, 0.3, 0.4))), "'p' must sum to 1, not 0.9; use rescale.p = TRUE"),
    list(quote(multinom_test(x, c(0, 0, 0), rescale.p = TRUE)), "'p' must have a positive sum to be rescaled"),
    list(quote(multinom_test(x, p, rescale.p = NA)), "'rescale.p' must be TRUE or FALSE"),
    list(quote(multinom_test(x, p, N1 = c(1, 2))), "'N1' must have the same length as 'x' \\(3\\), not 2"),
    list(quote(multinom_test(x, p, N1 = c(1, -2, 0))), "'N1' must contain non-negative whole numbers; element 2 is -2"),
    list(quote(multinom_test(x, p, N1 = "a")), "'N1' must be a numeric vector"),
    list(quote(multinom_test(x, p, N1 = c(.Machine$integer.max, 1, 0))), "'N1' sums to"),
    list(quote(multinom_test(x, p, n_sim = 0)), "'n_sim' must be a single positive whole number .*, not 0"),
    list(quote(multinom_test(x, p, n_sim = -1)), "'n_sim' .* not -1"),
    list(quote(multinom_test(x, p, n_sim = NA)), "'n_sim' .* not NA"),
    list(quote(multinom_test(x, p, n_sim = 1.5)), "'n_sim' .* not 1.5"),
    list(quote(multinom_test(x, p, n_sim = 1e10)), "'n_sim' .* no larger than 2,147,483,647, not 1e\\+10"),
    list(quote(multinom_test(x, p, n_sim = c(10, 20))), "'n_sim' .* a double vector of length 2"),
    list(quote(multinom_test(x, p, n_sim = "100")), "'n_sim' .* \"100\""),
    list(quote(multinom_test(x, p, n_sim = NULL)), "'n_sim' .* not NULL"),
    list(quote(multinom_test(x, p, n_sim = list(10))), "'n_sim' .* a list"),
    list(quote(multinom_test(x, p, n_sim = factor(10))), "'n_sim' .* a factor"),
    list(quote(multinom_test(x, p, n_sim = TRUE)), "'n_sim' .* not TRUE"),
    list(quote(multinom_test(x, p, n_sim = NaN)), "'n_sim' .* not NaN"),
    list(quote(multinom_test(x, p, n_sim = Inf)), "'n_sim' .* not Inf"),
    list(quote(multinom_test(x, factor(p))), "'p' is a factor"),
    list(quote(multinom_test(x, as.list(p))), "'p' .* a list"),
    list(quote(multinom_test(x, data.frame(p, p, p))), "'p' is a data frame; pass one of its columns"),
    list(quote(multinom_test(x, c(NaN, 0.5, 0.5))), "'p' must contain finite"),
    list(quote(multinom_test(x, c(-Inf, 0.5, 0.5))), "'p' must contain finite"),
    list(quote(multinom_test(x, p, N1 = list(1, 2, 3))), "'N1' .* a list"),
    list(quote(multinom_test(x, p, N1 = data.frame(x))), "'N1' is a data frame"),
    list(quote(multinom_test(x, p, N1 = factor(x))), "'N1' is a factor"),
    list(quote(multinom_test(x, p, N1 = numeric(0))), "'N1' must have the same length"),
    list(quote(multinom_test(x, p, N1 = c(1, NA, 1))), "'N1' .* element 2 is NA"),
    list(quote(multinom_test(x, p, N1 = c(0.5, 1, 1))), "'N1' .* element 1 is 0.5"),
    list(quote(multinom_test(c(1i, 2i, 3i), p)), "'x' must be a numeric vector"),
    list(quote(multinom_test(c(1L, NA, 3L), p)), "'x' .* element 2 is NA"),
    list(quote(multinom_test(c(.Machine$integer.max, 1L, 0L), p)), "'x' sums to 2,147,483,648"),
    list(quote(multinom_test(c(1e9 + 0.5, 1, 1), p)), "'x' .* element 1 is 1000000000.5$"),
    list(quote(multinom_test(structure(c(1e-323, 0, 0), class = "integer64"), p)),
         "'x' must be a numeric vector of counts, not an object of class \"integer64\"$"),
    list(quote(multinom_test(matrix(1:6, 2), 1:6 / 21)), "'x' must be a numeric vector of counts, not a 2 x 3 integer matrix$"),
    list(quote(multinom_test(table(c(1, 2), c(1, 2)), p)), "'x' must be a one-way table, not a 2 x 2 table"),
    list(quote(multinom_test(c(a = 1, b = 2, c = 3), c(a = 0.2, b = 0.3, d = 0.5))),
         "'p' and 'x' are both named but the names differ: \"d\" only in 'p'; \"c\" only in 'x'"),
    list(quote(multinom_test(c(a = 1, a = 2, c = 3), c(a = 0.2, b = 0.3, c = 0.5))),
         "'x' has duplicated names"),
    list(quote(multinom_test(x, c(0.2, 0.3, 0.5 + 1e-6))), "'p' must sum to 1, not 1.000001;"),
    list(quote(multinom_test(x, p, method = "fast")), "'method' must be one of \"auto\", \"exact\", \"mc\" or \"importance\", not \"fast\"")
  )
  # Each must be an error naming the argument: a warning on the way is a
  # failure too.
  for (case in bad) {
    expect_error(
      withCallingHandlers(eval(case[[1]]), warning = function(w) {
        stop("unexpected warning: ", conditionMessage(w))
      }),
      case[[2]], info = deparse(case[[1]])
    )
  }
})
