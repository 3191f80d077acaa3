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

test_that("QQ labels: one per tie, inside the region, not overlapping", {
  qq <- list(test = paste0("t", 1:8), expected = c(3, 2.8, 2.6, 2.4, 2.2, 1, 0.5, 0.1),
             observed = c(5, 3, 3, 3, 2.9, 1, 0.5, 0.1))
  labs <- Plivex:::qq_labels(qq, 5L)
  # t2 to t4 tie: one label, at the left end of their row.
  expect_identical(labs$text, c("t1", "t2 +2 tied", "t5"))
  expect_identical(labs$x, c(3, 2.4, 2.2))
  w <- rep(0.6, 3)
  at <- Plivex:::place_labels(labs$x, labs$y, w = w, h = 0.3, xlim = c(0, 3.2),
                              ylim = c(0, 5.2), pad = 0.05,
                              avoid = Plivex:::qq_obstacles(qq, 5L))
  expect_false(anyNA(at$x))
  box <- cbind(at$x, at$x + w, at$y - 0.15, at$y + 0.15)
  expect_true(all(box[, 1] >= 0 & box[, 2] <= 3.2 & box[, 3] >= 0 & box[, 4] <= 5.2))
  overlap <- outer(seq_len(3), seq_len(3), Vectorize(function(i, j) {
    i < j && box[i, 1] < box[j, 2] && box[j, 1] < box[i, 2] &&
      box[i, 3] < box[j, 4] && box[j, 3] < box[i, 4]
  }))
  expect_false(any(overlap))
  # No room at all: the label is left out rather than drawn off the plot.
  at <- Plivex:::place_labels(1, 1, w = 10, h = 0.3, xlim = c(0, 2), ylim = c(0, 2), pad = 0.05)
  expect_true(is.na(at$x))
})

test_that("single tests take a log axis, by choice or below p = 0.01", {
  tail <- multinom_test(c(2, 30, 2), c(1, 2, 1) / 4)
  null <- multinom_test(c(21, 30, 9), c(1, 2, 1) / 4)
  expect_true(Plivex:::check_log(NULL, tail))
  expect_false(Plivex:::check_log(NULL, null))
  for (res in list(tail, null)) {
    for (log in list(NULL, TRUE, FALSE)) {
      expect_invisible(quietly_draws(plot(res, log = log)))
    }
  }
  expect_error(plot(null, log = NA), "'log' must be TRUE or FALSE")
  expect_error(plot(multinom_tests(cbind(c(1, 2, 1)), c(1, 2, 1) / 4), label = -1),
               "'label' must be a single non-negative whole number")
  impossible <- multinom_test(c(3, 5, 1), c(0, 0.5, 0.5))
  d <- Plivex:::null_distribution(impossible, 100, 2e5)
  expect_match(Plivex:::plot_subtitle(impossible, d), "^x has counts where p = 0")
  skip_if_not_installed("ggplot2")
  for (res in list(tail, null, impossible)) {
    quietly_draws(print(ggplot2::autoplot(res)))
    quietly_draws(print(ggplot2::autoplot(res, log = FALSE)))
  }
})
