test_that("chunked runs give the p-value and random state of one native call", {
  p <- c(0.5, 0.25, 0.125, 0.125)
  N1 <- c(2L, 0L, 1L, 1L)
  N2 <- c(3L, 6L, 0L, 2L)
  for (kind in c("Mersenne-Twister", "L'Ecuyer-CMRG", "Knuth-TAOCP-2002")) {
    for (n_sim in c(1L, 50L, 1001L, 2500L)) {
      want <- with_rng(kind, n_sim, {
        list(native_p_value(p, N1, N2, n_sim), random_seed())
      })
      for (chunk in c(1L, 7L, 100L, 333L, 5000L)) {
        got <- with_rng(kind, n_sim, {
          list(Plivex:::run_replicates(4L, p, N1, N2, n_sim, chunk = chunk)[1] / n_sim,
               random_seed())
        })
        expect_identical(got, want, info = paste(kind, n_sim, chunk))
      }
    }
  }
  # The adaptive default too, on a run long enough to be split.
  x <- c(30L, 70L, 50L, 50L)
  want <- with_rng("Mersenne-Twister", 1, list(native_p_value(p, N1, x, 300001) * 300001, random_seed()))
  got <- with_rng("Mersenne-Twister", 1, {
    list(multinom_test(x, p, N1 = N1, method = "mc", n_sim = 300001, progress = TRUE)$hits,
         random_seed())
  })
  expect_identical(got, want)
})

test_that("many tests give one row per test, reproducibly", {
  skip_if_not_installed("future")
  counts <- cbind(a = c(5, 14, 6), b = c(12, 4, 9), c = c(2, 5, 3))
  p <- c(0.25, 0.5, 0.25)
  run <- function(...) with_rng("Mersenne-Twister", 21, multinom_tests(...))
  res <- run(counts, p, method = "mc", n_sim = 500)
  expect_s3_class(res, "data.frame")
  expect_identical(res$test, c("a", "b", "c"))
  expect_named(res, c("test", "n", "method", "statistic", "p.value", "log.p.value",
                      "hits", "replicates", "conf.low", "conf.high", "std.err",
                      "rel.se", "draws", "theta", "p.upper"))
  expect_identical(res$replicates, rep(500L, 3))
  expect_identical(res$method, rep("mc", 3))
  expect_identical(res$p.value, (res$hits + 1) / 501)
  expect_true(all(res$conf.low <= res$hits / 500 & res$hits / 500 <= res$conf.high))
  expect_equal(res$statistic[1], log(dmultinom(c(5, 14, 6), prob = p)))
  expect_identical(res, run(counts, p, method = "mc", n_sim = 500))
  # A list of vectors, a data frame with one test per row and progress
  # reporting give the same as a matrix.
  expect_identical(run(as.list(as.data.frame(counts)), p, method = "mc", n_sim = 500), res)
  tidy <- data.frame(gene = c("a", "b", "c"), t(unname(counts)))
  expect_identical(run(tidy, p, method = "mc", n_sim = 500), res)
  by_rownames <- as.data.frame(t(counts))
  expect_identical(run(by_rownames, p, method = "mc", n_sim = 500), res)
  expect_identical(
    progressr::with_progress(run(counts, p, method = "mc", n_sim = 500), handlers = list()),
    res
  )
  # Exact rows agree with single tests and carry no Monte Carlo fields.
  ex <- multinom_tests(counts, p)
  expect_identical(ex$method, rep("exact", 3))
  expect_identical(ex$p.value[2], multinom_test(c(12, 4, 9), p)$p.value)
  expect_true(all(is.na(ex$hits) & is.na(ex$conf.low) & is.na(ex$replicates)))
  # Per-test p and N1, and named categories matched by name.
  per <- run(list(c(1, 2), c(3, 4, 5)), list(c(0.5, 0.5), c(0.2, 0.3, 0.5)),
             N1 = list(c(1, 1), c(0, 0, 0)), n_sim = 100)
  expect_identical(per$test, 1:2)
  named <- multinom_tests(data.frame(aa = c(6, 3), AA = c(5, 2), Aa = c(14, 5)),
                          c(AA = 0.25, Aa = 0.5, aa = 0.25))
  expect_identical(named$p.value, ex$p.value[c(1, 3)])
})

test_that("many tests give the same results on parallel workers", {
  skip_on_cran()
  skip_if_not_installed("future")
  counts <- matrix(c(5, 14, 6, 12, 4, 9, 2, 5, 3, 7, 7, 7), nrow = 3)
  p <- c(0.25, 0.5, 0.25)
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  seq_res <- with_rng("Mersenne-Twister", 22, multinom_tests(counts, p, method = "mc", n_sim = 1000))
  future::plan(future::multisession, workers = 2)
  par_res <- with_rng("Mersenne-Twister", 22, multinom_tests(counts, p, method = "mc", n_sim = 1000))
  expect_identical(par_res, seq_res)
})

test_that("a bad test is reported with its index before any work", {
  p <- c(0.25, 0.5, 0.25)
  bad <- list(
    list(quote(multinom_tests(list(g1 = c(1, 2, 3), g2 = c(1, -1, 2)), p)),
         "^test 2 \\(g2\\): 'x' must contain non-negative whole numbers; element 2 is -1$"),
    list(quote(multinom_tests(list(c(1, 2, 3), c(1, 2)), p)),
         "^test 2: 'p' must have the same length as 'x' \\(2\\), not 3$"),
    list(quote(multinom_tests(list(c(1, 2, 3), c(1, 2, 3)), list(p, c(0.5, 0.6, 0)))),
         "^test 2: 'p' must sum to 1"),
    list(quote(multinom_tests(list(c(1, 2, 3)), list(p, p))),
         "'p' must be one vector shared by all tests or one per test \\(1\\), not 2"),
    list(quote(multinom_tests("a", p)), "'x' must be a data frame with one test per row, .* not \"a\""),
    list(quote(multinom_tests(data.frame(id = "a", g = "b", n = 1), p)),
         "'x' has 1 numeric count column \\('n'\\) but 'p' has 3 probabilities"),
    list(quote(multinom_tests(list(), p)), "'x' must hold at least one test"),
    list(quote(multinom_tests(list(c(1, 2, 3)), p, n_sim = 0)), "'n_sim' must be")
  )
  for (case in bad) {
    before <- with_rng("Mersenne-Twister", 23, {
      err <- tryCatch(eval(case[[1]]), error = function(e) e)
      list(conditionMessage(err), random_seed())
    })
    expect_match(before[[1]], case[[2]], info = deparse(case[[1]]))
    after <- with_rng("Mersenne-Twister", 23, list(before[[1]], random_seed()))
    expect_identical(before, after)   # no random numbers were used
  }
})

test_that("the progress bar moves at most 100 times, however many calls", {
  for (case in list(c(calls = 5000, steps = 100), c(calls = 37, steps = 37),
                    c(calls = 101, steps = 100))) {
    ticks <- 0
    every <- Plivex:::spread_ticks(case[["calls"]], case[["steps"]],
                                   function() ticks <<- ticks + 1)
    seen <- integer(0)
    for (i in seq_len(case[["calls"]])) {
      every()
      seen <- c(seen, ticks)
    }
    expect_identical(ticks, case[["steps"]][[1]])
    expect_true(all(diff(seen) %in% 0:1))   # evenly, never in bursts
  }
})
