test_that("the test returns a complete htest", {
  set.seed(10)
  res <- multinom_mc_test(c(5, 14, 6), c(1, 2, 1) / 4, n_sim = 2000)
  expect_s3_class(res, "htest")
  expect_named(res, c("statistic", "parameter", "p.value", "std.err",
                      "method", "data.name", "observed", "expected"))
  expect_equal(unname(res$statistic),
               log(dmultinom(c(5, 14, 6), prob = c(1, 2, 1) / 4)))
  expect_identical(res$parameter, c(n_sim = 2000L))
  expect_identical(res$std.err, sqrt(res$p.value * (1 - res$p.value) / 2000))
  expect_identical(res$data.name, "c(5, 14, 6)")
  expect_identical(res$expected, c(6.25, 12.5, 6.25))
  expect_snapshot(print(res))
})

test_that("the p-value is the native routine's, with zeros or N1", {
  p <- c(0.5, 0.25, 0.25)
  x <- c(3, 9, 2)
  y <- c(4, 4, 4)
  got <- with_rng("Mersenne-Twister", 11, multinom_mc_test(x, p, n_sim = 500)$p.value)
  want <- with_rng("Mersenne-Twister", 11, native_p_value(p, c(0, 0, 0), x, 500))
  expect_identical(got, want)
  got <- with_rng("Mersenne-Twister", 11, multinom_mc_test(x, p, N1 = y, n_sim = 500)$p.value)
  want <- with_rng("Mersenne-Twister", 11, native_p_value(p, y, x, 500))
  expect_identical(got, want)
})

test_that("the same seed gives the same result and random state", {
  run <- function() {
    with_rng("Mersenne-Twister", 12, {
      list(multinom_mc_test(c(2, 7, 1, 0), c(0.1, 0.4, 0.3, 0.2), n_sim = 999),
           random_seed())
    })
  }
  expect_identical(run(), run())
})

test_that("an impossible observation and rescaled probabilities are handled", {
  set.seed(13)
  res <- multinom_mc_test(c(1, 2, 0), c(0, 0.5, 0.5), n_sim = 200)
  expect_identical(unname(res$statistic), -Inf)
  expect_identical(res$p.value, 0)
  a <- with_rng("Mersenne-Twister", 14, multinom_mc_test(c(3, 1), c(3, 1), rescale.p = TRUE))
  b <- with_rng("Mersenne-Twister", 14, multinom_mc_test(c(3, 1), c(0.75, 0.25)))
  expect_identical(a$p.value, b$p.value)
})

test_that("bad arguments stop with a message naming the argument", {
  x <- c(1, 2, 3)
  p <- c(0.2, 0.3, 0.5)
  bad <- list(
    list(quote(multinom_mc_test("a", 1)), "'N2' must be a numeric vector"),
    list(quote(multinom_mc_test(factor(1:3), p)), "'N2' must be a numeric vector of counts, not a factor"),
    list(quote(multinom_mc_test(list(1, 2, 3), p)), "'N2' .* a list"),
    list(quote(multinom_mc_test(data.frame(x), p)), "'N2' .* a data frame"),
    list(quote(multinom_mc_test(NULL, p)), "'N2' .* NULL"),
    list(quote(multinom_mc_test(TRUE, 1)), "'N2' must be a numeric vector"),
    list(quote(multinom_mc_test(numeric(0), numeric(0))), "'N2' must have at least one element"),
    list(quote(multinom_mc_test(rep(1, 1001), rep(1 / 1001, 1001))), "'N2' has 1001 elements; 1000 variants is the limit"),
    list(quote(multinom_mc_test(c(1, NA, 3), p)), "'N2' must contain non-negative whole numbers; element 2 is NA"),
    list(quote(multinom_mc_test(c(1, NaN, 3), p)), "'N2' .* element 2 is NaN"),
    list(quote(multinom_mc_test(c(1, Inf, 3), p)), "'N2' .* element 2 is Inf"),
    list(quote(multinom_mc_test(c(1, -1, 3), p)), "'N2' .* element 2 is -1"),
    list(quote(multinom_mc_test(c(1, 2.5, 3), p)), "'N2' .* element 2 is 2.5"),
    list(quote(multinom_mc_test(c(2e9, 2e9, 1), p)), "'N2' sums to 4,000,000,001, beyond the largest R integer"),
    list(quote(multinom_mc_test(x, c(0.5, 0.5))), "'p' must have the same length as 'N2' \\(3\\), not 2"),
    list(quote(multinom_mc_test(x, c("a", "b", "c"))), "'p' must be a numeric vector of probabilities"),
    list(quote(multinom_mc_test(x, NULL)), "'p' must have the same length as 'N2' \\(3\\), not 0"),
    list(quote(multinom_mc_test(x, c(0.5, NA, 0.5))), "'p' must contain finite, non-negative probabilities"),
    list(quote(multinom_mc_test(x, c(0.5, Inf, 0.5))), "'p' must contain finite"),
    list(quote(multinom_mc_test(x, c(1.5, -0.5, 0))), "'p' must contain finite, non-negative"),
    list(quote(multinom_mc_test(x, c(0.2, 0.3, 0.4))), "'p' must sum to 1 \\(it sums to 0.9\\); use rescale.p = TRUE"),
    list(quote(multinom_mc_test(x, c(0, 0, 0), rescale.p = TRUE)), "'p' must have a positive sum to be rescaled"),
    list(quote(multinom_mc_test(x, p, rescale.p = NA)), "'rescale.p' must be TRUE or FALSE"),
    list(quote(multinom_mc_test(x, p, N1 = c(1, 2))), "'N1' must have the same length as 'N2' \\(3\\), not 2"),
    list(quote(multinom_mc_test(x, p, N1 = c(1, -2, 0))), "'N1' must contain non-negative whole numbers; element 2 is -2"),
    list(quote(multinom_mc_test(x, p, N1 = "a")), "'N1' must be a numeric vector"),
    list(quote(multinom_mc_test(x, p, N1 = c(.Machine$integer.max, 1, 0))), "'N1' sums to"),
    list(quote(multinom_mc_test(x, p, n_sim = 0)), "'n_sim' must be a single positive whole number .*, not 0"),
    list(quote(multinom_mc_test(x, p, n_sim = -1)), "'n_sim' .* not -1"),
    list(quote(multinom_mc_test(x, p, n_sim = NA)), "'n_sim' .* not NA"),
    list(quote(multinom_mc_test(x, p, n_sim = 1.5)), "'n_sim' .* not 1.5"),
    list(quote(multinom_mc_test(x, p, n_sim = 1e10)), "'n_sim' .* not 1e\\+10"),
    list(quote(multinom_mc_test(x, p, n_sim = c(10, 20))), "'n_sim' .* a numeric vector of length 2"),
    list(quote(multinom_mc_test(x, p, n_sim = "100")), "'n_sim' .* \"100\""),
    list(quote(multinom_mc_test(x, p, n_sim = NULL)), "'n_sim' .* not NULL"),
    list(quote(multinom_mc_test(x, p, n_sim = list(10))), "'n_sim' .* a list"),
    list(quote(multinom_mc_test(x, p, n_sim = factor(10))), "'n_sim' .* a factor"),
    list(quote(multinom_mc_test(x, p, n_sim = TRUE)), "'n_sim' .* not TRUE"),
    list(quote(multinom_mc_test(x, p, n_sim = NaN)), "'n_sim' .* not NaN"),
    list(quote(multinom_mc_test(x, p, n_sim = Inf)), "'n_sim' .* not Inf"),
    list(quote(multinom_mc_test(x, factor(p))), "'p' .* a factor"),
    list(quote(multinom_mc_test(x, as.list(p))), "'p' .* a list"),
    list(quote(multinom_mc_test(x, data.frame(p, p, p))), "'p' .* a data frame"),
    list(quote(multinom_mc_test(x, c(NaN, 0.5, 0.5))), "'p' must contain finite"),
    list(quote(multinom_mc_test(x, c(-Inf, 0.5, 0.5))), "'p' must contain finite"),
    list(quote(multinom_mc_test(x, p, N1 = list(1, 2, 3))), "'N1' .* a list"),
    list(quote(multinom_mc_test(x, p, N1 = data.frame(x))), "'N1' .* a data frame"),
    list(quote(multinom_mc_test(x, p, N1 = factor(x))), "'N1' .* a factor"),
    list(quote(multinom_mc_test(x, p, N1 = numeric(0))), "'N1' must have the same length"),
    list(quote(multinom_mc_test(x, p, N1 = c(1, NA, 1))), "'N1' .* element 2 is NA"),
    list(quote(multinom_mc_test(x, p, N1 = c(0.5, 1, 1))), "'N1' .* element 1 is 0.5"),
    list(quote(multinom_mc_test(c(1i, 2i, 3i), p)), "'N2' must be a numeric vector"),
    list(quote(multinom_mc_test(c(1L, NA, 3L), p)), "'N2' .* element 2 is NA"),
    list(quote(multinom_mc_test(c(.Machine$integer.max, 1L, 0L), p)), "'N2' sums to 2,147,483,648")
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
