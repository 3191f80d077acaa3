# What users read off a result: the components of chisq.test(), augment(),
# the many-test frame and what print() shows.

test_that("observed, expected, residuals and stdres are chisq.test()'s", {
  cases <- list(
    list(c(AA = 21, Aa = 30, aa = 9), c(1, 2, 1) / 4),
    list(c(315, 108, 101, 32), c(9, 3, 3, 1) / 16),
    list(c(3, 0, 2, 7, 1), 1:5 / 15),
    list(c(12, 4), c(0.5, 0.5)),
    list(c(0, 0, 5), c(0.2, 0.3, 0.5)),
    list(c(5, 0, 3), c(0.5, 0, 0.5)),
    list(stats::setNames(rep(2, 20), letters[1:20]), rep(1 / 20, 20))
  )
  for (case in cases) {
    x <- case[[1]]
    p <- case[[2]]
    res <- multinom_test(x, p)
    ref <- suppressWarnings(chisq.test(x, p = p))
    info <- paste(x, collapse = " ")
    for (f in c("observed", "expected", "residuals", "stdres")) {
      expect_equal(res[[f]], ref[[f]], info = paste(f, info))
    }
  }
  # The same for every method that runs, and for a table.
  x <- c(AA = 21, Aa = 30, aa = 9)
  p <- c(1, 2, 1) / 4
  ref <- suppressWarnings(chisq.test(x, p = p))
  for (method in c("mc", "importance")) {
    res <- multinom_test(x, p, method = method, n_sim = 200)
    expect_equal(res$stdres, ref$stdres, info = method)
  }
  tab <- table(factor(c(1, 2, 2, 3, 3, 3), levels = 1:3))
  expect_equal(multinom_test(tab, rep(1 / 3, 3))$residuals,
               suppressWarnings(chisq.test(tab, p = rep(1 / 3, 3)))$residuals,
               ignore_attr = TRUE)
})

test_that("broom::augment() gives a single test one row per category", {
  skip_if_not_installed("broom")
  res <- multinom_test(c(AA = 5, Aa = 14, aa = 6), c(1, 2, 1) / 4)
  a <- broom::augment(res)
  ref <- broom::augment(chisq.test(c(AA = 5, Aa = 14, aa = 6), p = c(1, 2, 1) / 4))
  expect_identical(nrow(a), 3L)
  expect_equal(as.data.frame(a), as.data.frame(ref), ignore_attr = TRUE)
})

test_that("many tests: plain row names, also for one test", {
  res <- multinom_tests(cbind(a = c(1, 2, 1)), c(1, 2, 1) / 4)
  expect_identical(rownames(res), "1")
  expect_identical(attr(res, "row.names"), 1L)
  res <- multinom_tests(list(c(1, 2, 1), c(3, 0, 1)), c(1, 2, 1) / 4)
  expect_identical(rownames(res), c("1", "2"))
})

test_that("a single test prints one p-value line, and says why p = 0", {
  p <- c(1, 2, 1) / 4
  out <- capture.output(print(multinom_test(c(100, 0, 0), p)))
  expect_length(grep("p-value", out), 1L)
  expect_true(any(grepl("p-value = 1.245e-60$", out)))
  out <- capture.output(print(multinom_test(c(900, 25, 10, 5), rep(0.25, 4))))
  expect_length(grep("p-value", out), 1L)
  expect_match(paste(out, collapse = " "),
               "p-value = 10\\^-478.24 \\(below the smallest double; natural log -1101.2\\)")
  out <- paste(capture.output(print(multinom_test(c(a = 1, b = 2, c = 3),
                                                  c(0, 0.5, 0.5)))), collapse = " ")
  expect_match(out, "p-value = 0 \\(exactly: x has counts in category 'a', where p = 0\\)")
  out <- paste(capture.output(print(multinom_test(c(1, 2, 3), c(0, 0, 1)))),
               collapse = " ")
  expect_match(out, "in categories 1, 2, where p = 0")
  expect_false(grepl("2.2e-16", out))
  # A stopped test: the replicates that ran, of those allowed.
  res <- with_rng("Mersenne-Twister", 1, {
    multinom_test(c(21, 30, 9), p, method = "mc", stop_hits = 10)
  })
  expect_identical(res$n_sim, 10000L)
  expect_lt(res$replicates, 10000)
  out <- capture.output(print(res))
  expect_true(any(grepl(paste0("replicates = ", res$replicates,
                               " of n_sim = 10000, p-value"), out)))
  expect_false(any(grepl("n_sim = [0-9]+,", sub("of n_sim", "", out))))
  # Not stopped: n_sim as before.
  res <- with_rng("Mersenne-Twister", 1, {
    multinom_test(c(21, 30, 9), p, method = "mc", n_sim = 500)
  })
  expect_true(any(grepl("n_sim = 500, p-value", capture.output(print(res)))))
})

test_that("many tests print compactly: the columns the methods filled", {
  p <- c(1, 2, 1) / 4
  x <- with_rng("Mersenne-Twister", 5, rmultinom(30, 40, p))
  exact <- multinom_tests(x[, 1:4], p)
  out <- capture.output(print(exact))
  expect_identical(out[1], "4 tests: 4 exact")
  expect_match(out[2], "^ +test +n +method +statistic +p.value$")
  expect_match(paste(out, collapse = " "),
               "# not shown, as they hold nothing for these methods: log.p.value, hits,")
  mc <- with_rng("Mersenne-Twister", 5, multinom_tests(x, p, method = "mc", n_sim = 500))
  out <- capture.output(print(mc))
  expect_identical(out[1], "30 tests: 30 mc")
  expect_true(any(grepl("# ... 20 more tests; print(x, n = Inf) shows all",
                        out, fixed = TRUE)))
  expect_true(any(grepl("conf.low", out)))
  expect_false(any(grepl("theta", out[2:12])))
  all_rows <- capture.output(print(mc, n = Inf))
  # The header, and the last row in two blocks.
  expect_identical(sum(grepl("^30 ", all_rows)), 3L)
  expect_false(any(grepl("more tests", all_rows)))
  # Still every column, and a subset prints too.
  expect_true(all(c("hits", "theta", "p.upper") %in% names(mc)))
  expect_output(print(mc[mc$p.value < 0.5, c("test", "p.value")]), "test")
  # Importance sampling shows its own columns.
  imp <- multinom_tests(cbind(c(60, 25, 10, 5)), rep(0.25, 4), method = "importance")
  out <- paste(capture.output(print(imp)), collapse = "\n")
  expect_match(out, "rel.se")
  expect_match(out, "# not shown, as they hold nothing for these methods: log.p.value, hits,\n#   replicates, conf.low, conf.high$")
})
