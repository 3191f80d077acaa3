# The pictures run, warn about nothing and return their input; they are
# looked at, not compared pixel by pixel (tools/plots renders them).

quietly_draws <- function(code) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  withCallingHandlers(code, warning = function(w) stop("warning: ", conditionMessage(w)))
}

test_that("plot() draws single tests and many, and returns them invisibly", {
  p <- c(1, 2, 1) / 4
  singles <- list(
    exact = multinom_test(c(21, 30, 9), p),
    exact_llr = multinom_test(c(3, 0, 2, 7, 1), 1:5 / 15, statistic = "llr"),
    exact_sampled = multinom_test(c(21, 30, 9), p),
    mc = with_rng("Mersenne-Twister", 1, multinom_test(c(21, 30, 9), p, method = "mc", n_sim = 500)),
    mc_chisq = with_rng("Mersenne-Twister", 1, {
      multinom_test(c(21, 30, 9), p, method = "mc", statistic = "chisq", n_sim = 500)
    }),
    impossible = multinom_test(c(1, 2, 3), c(0, 0.5, 0.5))
  )
  for (name in names(singles)) {
    res <- singles[[name]]
    expect_s3_class(res, c("multinom_test", "htest"))
    max_outcomes <- if (name == "exact_sampled") 10 else 2e5
    drawn <- with_rng("Mersenne-Twister", 2, {
      before <- random_seed()
      out <- withVisible(quietly_draws(plot(res, n_draws = 2000, max_outcomes = max_outcomes)))
      expect_identical(random_seed(), before, info = name)   # the stream is left alone
      out
    })
    expect_false(drawn$visible, info = name)
    expect_identical(drawn$value, res, info = name)
  }
  many <- with_rng("Mersenne-Twister", 3, {
    x <- rmultinom(200, 40, p)
    x[, 1:3] <- rmultinom(3, 40, c(0.5, 0.3, 0.2))
    multinom_tests(x, p)
  })
  expect_s3_class(many, c("multinom_tests", "data.frame"))
  drawn <- withVisible(quietly_draws(plot(many, label = 3)))
  expect_false(drawn$visible)
  expect_identical(drawn$value, many)
  # Still a data frame to everything else.
  expect_identical(nrow(many[many$p.value < 0.5, ]), sum(many$p.value < 0.5))
})

test_that("the null distribution behind a plot is the test's", {
  res <- multinom_test(c(5, 14, 6), c(1, 2, 1) / 4)
  d <- Plivex:::null_distribution(res, 1000, 2e5)
  expect_true(d$exact)
  expect_equal(sum(d$weights), 1)
  counted <- Plivex:::statistic_counts(d$values, unname(res$statistic), "prob", 25)
  expect_equal(sum(d$weights[counted]), res$p.value, tolerance = 1e-9)
})

test_that("autoplot() gives ggplot objects when ggplot2 is there", {
  skip_if_not_installed("ggplot2")
  p <- c(1, 2, 1) / 4
  res <- multinom_test(c(21, 30, 9), p)
  many <- with_rng("Mersenne-Twister", 4, multinom_tests(rmultinom(50, 40, p), p))
  for (g in list(ggplot2::autoplot(res), ggplot2::autoplot(many, label = 2),
                 ggplot2::autoplot(many, type = "histogram"))) {
    expect_s3_class(g, "ggplot")
    quietly_draws(print(g))
  }
})
