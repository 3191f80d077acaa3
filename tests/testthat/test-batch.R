# A chunk of tests sharing p runs as one batch; each test must get what
# multinom_test() gives it alone, from the same stream: test i draws from
# the stream parallel::nextRNGStream() makes i times from the base seed.

# multinom_test() per test, test i from its stream, as one data frame.
alone <- function(m, p, seed, ...) {
  base <- with_rng("Mersenne-Twister", seed, Plivex:::base_stream())
  stream <- base
  rows <- lapply(seq_len(ncol(m)), function(i) {
    stream <<- parallel::nextRNGStream(stream)
    with_rng("L'Ecuyer-CMRG", 1, {
      assign(".Random.seed", stream, envir = globalenv())
      r <- multinom_test(m[, i], p, ...)
    })
    data.frame(method = r$computed.by, p.value = r$p.value,
               log.p.value = r$log.p.value,
               hits = if (is.null(r$hits)) NA_real_ else r$hits,
               replicates = if (is.null(r$replicates)) NA_integer_ else as.integer(r$replicates),
               rel.se = if (is.null(r$rel.se)) NA_real_ else r$rel.se,
               p.upper = if (is.null(r$p.upper)) NA_real_ else r$p.upper)
  })
  do.call(rbind, rows)
}

fields <- c("method", "p.value", "log.p.value", "hits", "replicates", "rel.se", "p.upper")

test_that("a batch gives every test what it gets alone, with its stream", {
  p <- c(0.25, 0.5, 0.25)
  # Repeats, a test with no counts, ties (2 0 2 and 2 4 2 have tied
  # outcomes), the far tail and ordinary tests.
  m <- cbind(c(5, 14, 6), c(12, 4, 9), c(5, 14, 6), c(0, 0, 0), c(2, 0, 2),
             c(2, 4, 2), c(30, 0, 0), c(12, 4, 9), c(1, 2, 1), c(5, 14, 6))
  settings <- list(
    list(method = "exact"),
    list(method = "exact", statistic = "llr"),
    list(method = "exact", statistic = "chisq"),
    list(method = "mc", n_sim = 300),
    list(method = "mc", n_sim = 80),
    list(method = "mc", n_sim = 2000, stop_hits = 5),
    list(method = "mc", n_sim = 300, sampler = "fast"),
    list(method = "mc", n_sim = 300, sampler = "fast", stop_hits = 3, statistic = "chisq"),
    list(method = "importance"),
    list(method = "auto", n_sim = 500)
  )
  for (s in settings) {
    got <- with_rng("Mersenne-Twister", 31, suppressMessages(do.call(multinom_tests, c(list(m, p), s))))
    want <- suppressMessages(do.call(alone, c(list(m, p, 31), s)))
    expect_identical(as.data.frame(got)[fields], want[fields], info = deparse(s))
  }
})

test_that("auto's refinement in a batch is the test's own, and impossible tests are 0", {
  p <- rep(0.05, 20)
  far <- c(rep(20, 10), rep(60, 10))
  set.seed(5)
  m <- unname(cbind(rmultinom(3, 800, p), far, far, rmultinom(2, 800, p)))
  got <- with_rng("Mersenne-Twister", 32, multinom_tests(m, p))
  want <- alone(m, p, 32)
  expect_identical(as.data.frame(got)[fields], want[fields])
  expect_identical(got$method[4:5], c("mc+importance", "mc+importance"))
  # An impossible test among possible ones, in every method.
  q <- c(0.25, 0.5, 0.25, 0)
  m <- cbind(c(5, 14, 6, 0), c(5, 14, 5, 1), c(2, 3, 4, 0))
  for (method in c("auto", "exact", "mc", "importance")) {
    got <- with_rng("Mersenne-Twister", 33, multinom_tests(m, q, method = method, n_sim = 200))
    want <- alone(m, q, 33, method = method, n_sim = 200)
    expect_identical(as.data.frame(got)[fields], want[fields], info = method)
    expect_identical(got$p.value[2], 0)
  }
})

test_that("a batch hands a run with few hits to the refinement, in every ordering", {
  # The refinement draws on from the state the batch's run left the
  # test's stream in: the same as the test alone, with its plan, exact
  # attempt and Monte Carlo run made once (run_test() is never called).
  p <- rep(1 / 8, 8)
  m <- cbind(c(30, 40, 35, 45, 25, 40, 45, 40), c(70, 20, 20, 20, 20, 20, 20, 110),
             c(38, 37, 37, 38, 37, 38, 37, 38), c(5, 5, 5, 5, 60, 60, 60, 100))
  settings <- list(
    list(n_sim = 300),
    list(n_sim = 80, sampler = "fast"),
    list(n_sim = 2000, stop_hits = 5)
  )
  calls <- 0
  suppressMessages(trace("run_test", function() calls <<- calls + 1, print = FALSE,
                         where = asNamespace("Plivex")))
  on.exit(suppressMessages(untrace("run_test", where = asNamespace("Plivex"))))
  for (statistic in c("prob", "llr", "chisq")) {
    # X-squared's refinement is the slow one: one setting.
    for (s in if (statistic == "chisq") settings[1] else settings) {
      args <- c(list(m, p, statistic = statistic), s)
      calls <- 0
      got <- with_rng("Mersenne-Twister", 35, suppressMessages(do.call(multinom_tests, args)))
      expect_identical(calls, 0, info = statistic)
      want <- suppressMessages(do.call(alone, c(list(m, p, 35, statistic = statistic), s)))
      info <- paste(statistic, deparse(s))
      expect_identical(as.data.frame(got)[fields], want[fields], info = info)
      expect_true(all(got$hits[c(2, 4)] < 10), info = info)
      expect_false(any(got$method[c(2, 4)] == "mc" & is.na(got$p.upper[c(2, 4)])), info = info)
    }
  }
})

test_that("the streams advance as parallel::nextRNGStream does", {
  advance <- function(seed, k) Plivex:::advance_stream(seed, k)
  for (start in c(1, 99, 2024)) {
    seed <- with_rng("L'Ecuyer-CMRG", start, get(".Random.seed", envir = globalenv()))
    ref <- seed
    checkpoints <- c(1, 2, 3, 17, 1000)
    # A million steps of the reference take seconds; under valgrind, minutes.
    long <- start == 1 && !nzchar(Sys.getenv("PLIVEX_MEMCHECK"))
    last <- if (long) 1e6 else 1000
    if (long) checkpoints <- c(checkpoints, 65536, 1e6)
    for (k in seq_len(last)) {
      ref <- parallel::nextRNGStream(ref)
      if (k %in% checkpoints) expect_identical(advance(seed, k), ref, info = paste(start, k))
    }
  }
  expect_identical(advance(seed, 0), seed)
})

test_that("results do not depend on the chunking", {
  skip_if_not_installed("future")
  p <- c(0.2, 0.3, 0.5)
  m <- with_rng("Mersenne-Twister", 7, rmultinom(40, 50, p))
  run <- function() with_rng("Mersenne-Twister", 34, {
    multinom_tests(m, p, method = "mc", n_sim = 200, stop_hits = 4)
  })
  one <- run()
  old <- future::plan(future::multicore, workers = 3)
  on.exit(future::plan(old))
  expect_identical(run(), one)
  future::plan(future::sequential)
  # Several chunks in one session: the same streams per test.
  chunked <- with_rng("Mersenne-Twister", 34, {
    base <- Plivex:::base_stream()
    rows <- lapply(split(1:40, rep(1:4, each = 10)), function(i) {
      Plivex:::run_batch(m[, i], list(p = p, N1 = integer(3)),
                         Plivex:::check_settings("mc", "prob", 200, 4, "R", 0.05, 1e5),
                         Plivex:::advance_stream(base, i[1]))
    })
    do.call(cbind, unname(rows))
  })
  expect_identical(unname(chunked["hits", ]), one$hits)
  expect_identical(as.integer(chunked["replicates", ]), one$replicates)
})

test_that("a batch of equal-p tests gives each the search it gets alone", {
  # Totals where the walk over partitions runs and where the meet in the
  # middle does, mixed and repeated, so that the batch's cached choice is
  # taken per total.
  p <- rep(1 / 6, 6)
  m <- cbind(c(5, 3, 8, 2, 9, 3), c(1, 0, 0, 0, 0, 4), c(20, 18, 15, 30, 25, 12),
             c(5, 3, 8, 2, 9, 3), c(0, 0, 0, 0, 0, 0), c(30, 1, 0, 0, 0, 0),
             c(2, 4, 6, 8, 10, 0))
  expect_identical(Plivex:::exact_plan(30, p)[["first"]], -2)
  expect_gt(Plivex:::exact_plan(120, p)[["first"]], 0)
  for (statistic in c("prob", "llr", "chisq")) {
    got <- suppressMessages(multinom_tests(m, p, method = "exact", statistic = statistic))
    want <- alone(m, p, 1, method = "exact", statistic = statistic)
    expect_identical(as.data.frame(got)[fields], want[fields], info = statistic)
  }
})
