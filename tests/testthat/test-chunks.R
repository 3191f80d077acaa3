# A run cut into calls: test i draws from the i-th stream from the run's
# seed, whatever call it is in, so the calls on rows k..m (first_test = k)
# give exactly rows k..m of the call on the whole run.

# The calls of `cuts` (lists of test indices, in order), each after
# set.seed(seed), bound into one frame, with the whole run's row names.
cut_run <- function(x, p, cuts, seed, ...) {
  parts <- lapply(cuts, function(i) {
    part <- if (is.data.frame(x)) x[i, , drop = FALSE] else if (is.matrix(x)) {
      x[, i, drop = FALSE]
    } else {
      x[i]
    }
    pp <- if (is.list(p)) p[i] else p
    with_rng("Mersenne-Twister", seed, {
      suppressMessages(multinom_tests(part, pp, first_test = i[1L], ...))
    })
  })
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  out
}

# Small cases of every kind: ties, tests stopped early, a test far in the
# tail that auto refines by importance sampling, impossible and empty ones.
cut_cases <- local({
  p3 <- c(0.25, 0.5, 0.25)
  m3 <- with_rng("Mersenne-Twister", 41, rmultinom(12, 24, p3))
  m3[, 5] <- c(2, 0, 2)
  m3[, 6] <- c(2, 4, 2)
  m3[, 9] <- 0
  p20 <- rep(0.05, 20)
  far <- c(rep(20, 10), rep(60, 10))
  m20 <- with_rng("Mersenne-Twister", 42, rmultinom(5, 800, p20))
  m20 <- cbind(m20[, 1:2], far, m20[, 3:5])
  q <- c(0.25, 0.5, 0.25, 0)
  m4 <- cbind(c(5, 14, 6, 0), c(5, 14, 5, 1), c(2, 3, 4, 0), c(9, 1, 1, 0))
  list(
    list(x = m3, p = p3, args = list(method = "mc", n_sim = 400, stop_hits = 4)),
    list(x = m3, p = p3, args = list(method = "mc", n_sim = 80, sampler = "fast")),
    list(x = m3, p = p3, args = list(method = "mc", n_sim = 300, statistic = "chisq")),
    list(x = m3, p = p3, args = list(method = "auto", n_sim = 200)),
    list(x = m20, p = p20, args = list()),
    list(x = m4, p = q, args = list(method = "mc", n_sim = 200)),
    # Each test with its own p: the tests run one at a time.
    list(x = lapply(1:6, function(j) m3[, j]), p = lapply(1:6, function(j) p3),
         args = list(method = "mc", n_sim = 200))
  )
})

test_that("a run cut into calls equals the whole run, bit for bit", {
  for (case in cut_cases) {
    n <- if (is.matrix(case$x)) ncol(case$x) else length(case$x)
    whole <- with_rng("Mersenne-Twister", 5, {
      suppressMessages(do.call(multinom_tests, c(list(case$x, case$p), case$args)))
    })
    # Uneven pieces, a single test among them.
    cuts <- list(1:2, 3L, 4:n)
    got <- do.call(cut_run, c(list(case$x, case$p, cuts, 5), case$args))
    expect_identical(got, whole, info = deparse(case$args))
  }
})

test_that("labels continue from first_test: unlabelled, row names and labels", {
  p <- c(a = 0.2, b = 0.3, c = 0.5)
  m <- with_rng("Mersenne-Twister", 43, rmultinom(9, 30, p))
  rownames(m) <- names(p)
  frame <- as.data.frame(t(m))
  named <- cbind(gene = paste0("g", 1:9), frame)
  cuts <- list(1:4, 5:9)
  for (x in list(m, frame, named)) {
    whole <- with_rng("Mersenne-Twister", 6, multinom_tests(x, p, method = "mc", n_sim = 100))
    got <- cut_run(x, p, cuts, 6, method = "mc", n_sim = 100)
    expect_identical(got, whole)
  }
  # Unlabelled tests are numbered in the run, as integers.
  got <- with_rng("Mersenne-Twister", 6, multinom_tests(m[, 5:9], p, first_test = 5))
  expect_identical(got$test, 5:9)
})

test_that("test i draws from the i-th stream from the call's one draw", {
  # The documented streams, computed in plain R: s from the session's
  # generator, then parallel::nextRNGStream() i times from set.seed(s)
  # under L'Ecuyer-CMRG, for test i = first_test.
  p <- c(0.1, 0.2, 0.3, 0.4)
  x <- c(9, 2, 3, 1)
  first <- 1000
  want <- with_rng("Mersenne-Twister", 7, {
    s <- sample.int(.Machine$integer.max, 1L)
    stream <- with_rng("L'Ecuyer-CMRG", s, random_seed())
    for (k in seq_len(first)) stream <- parallel::nextRNGStream(stream)
    with_rng("L'Ecuyer-CMRG", 1, {
      assign(".Random.seed", stream, envir = globalenv())
      multinom_test(x, p, method = "mc", n_sim = 500)$p.value
    })
  })
  got <- with_rng("Mersenne-Twister", 7, {
    multinom_tests(matrix(x), p, method = "mc", n_sim = 500, first_test = first)
  })
  expect_identical(got$p.value, want)
  expect_identical(got$test, 1000L)
})

test_that("a call draws one number from the session's generator, on any plan", {
  skip_if_not_installed("future")
  p <- c(0.25, 0.5, 0.25)
  m <- cbind(c(5, 14, 6), c(12, 4, 9), c(2, 2, 2))
  one_draw <- with_rng("Mersenne-Twister", 8, {
    sample.int(.Machine$integer.max, 1L)
    random_seed()
  })
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  for (method in c("mc", "auto")) {
    after <- with_rng("Mersenne-Twister", 8, {
      multinom_tests(m, p, method = method, n_sim = 100, first_test = 50)
      random_seed()
    })
    expect_identical(after, one_draw, info = method)
  }
  # Under another kind, the kind stays.
  kind <- with_rng("Knuth-TAOCP-2002", 8, {
    multinom_tests(m, p, method = "mc", n_sim = 100)
    RNGkind()[1L]
  })
  expect_identical(kind, "Knuth-TAOCP-2002")
})

test_that("cut runs match on workers and in other sessions", {
  skip_on_cran()
  # Workers and other sessions run outside valgrind, whose emulation of
  # R's long double sums differs from the processor's in the last bits.
  skip_if(nzchar(Sys.getenv("PLIVEX_MEMCHECK")), "workers run outside valgrind")
  skip_if_not_installed("future")
  case <- cut_cases[[1L]]
  whole <- with_rng("Mersenne-Twister", 9, {
    suppressMessages(do.call(multinom_tests, c(list(case$x, case$p), case$args)))
  })
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  cuts <- list(1:5, 6:12)
  got <- do.call(cut_run, c(list(case$x, case$p, cuts, 9), case$args))
  expect_identical(got, whole)
  one_draw <- with_rng("Mersenne-Twister", 9, {
    sample.int(.Machine$integer.max, 1L)
    random_seed()
  })
  after <- with_rng("Mersenne-Twister", 9, {
    suppressMessages(do.call(multinom_tests, c(list(case$x, case$p), case$args)))
    random_seed()
  })
  expect_identical(after, one_draw)

  # Each piece in a fresh R session of its own.
  skip_on_os("windows")
  dir <- tempfile("cut")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  saveRDS(case, file.path(dir, "case.rds"))
  lib <- paste(deparse(.libPaths()), collapse = "")
  parts <- vapply(cuts, function(i) {
    out <- file.path(dir, paste0("part", i[1L], ".rds"))
    script <- file.path(dir, paste0("part", i[1L], ".R"))
    writeLines(c(
      paste0(".libPaths(", lib, ")"),
      sprintf("case <- readRDS(%s)", deparse(file.path(dir, "case.rds"))),
      sprintf("i <- %s", deparse(i)),
      "set.seed(9)",
      "r <- do.call(Plivex::multinom_tests, c(list(case$x[, i, drop = FALSE], case$p), case$args, first_test = i[1]))",
      sprintf("saveRDS(r, %s)", deparse(out))
    ), script)
    system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
            stdout = FALSE, stderr = FALSE)
    out
  }, "")
  expect_true(all(file.exists(parts)))
  got <- do.call(rbind, lapply(parts, readRDS))
  rownames(got) <- NULL
  expect_identical(got, whole)
})

test_that("first_test is checked, and messages number tests in the run", {
  p <- c(0.25, 0.5, 0.25)
  m <- cbind(c(5, 14, 6), c(1, 2, NA))
  for (bad in list(0, -1, 1.5, NA, "2", c(1, 2), Inf, 2^53)) {
    expect_error(multinom_tests(m[, 1, drop = FALSE], p, first_test = bad),
                 "'first_test' must be a single whole number from 1",
                 info = deparse(bad))
  }
  expect_error(multinom_tests(cbind(1:3, 1:3), p, first_test = 2^53 - 1),
               "the last one's number would pass 2^53", fixed = TRUE)
  expect_error(multinom_tests(m, p, first_test = 101), "^test 102: ")
  expect_error(multinom_tests(list(c(1, 2, 3), c(1, NA, 3)), p, first_test = 7),
               "^test 8: ")
  # A refusal by the exact search's plan names the run's number as well.
  expect_error(multinom_tests(cbind(c(5, 5, 5), c(1e7, 1e7, 1e7)), rep(1, 3) / 3,
                              method = "exact", first_test = 1e6),
               "^test 1000001: 'x' is too large")
})

test_that("results do not depend on the chunk size, sequentially or on workers", {
  skip_if_not_installed("future")
  run <- function(case, ...) {
    with_rng("Mersenne-Twister", 10, {
      suppressMessages(do.call(multinom_tests, c(list(case$x, case$p), case$args, list(...))))
    })
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  wholes <- lapply(cut_cases, run)
  # Chunks of one test, of a few (every third test of the run in each,
  # with some chunks shorter) and of more tests than the run has.
  for (size in c(1, 2, 3, 100)) {
    for (k in seq_along(cut_cases)) {
      expect_identical(run(cut_cases[[k]], chunk_size = size), wholes[[k]],
                       info = paste(size, deparse(cut_cases[[k]]$args)))
    }
  }
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("PLIVEX_MEMCHECK")), "workers run outside valgrind")
  future::plan(future::multisession, workers = 2)
  # By default one chunk per worker; with chunk_size, several per worker.
  for (size in list(NULL, 2)) {
    for (k in c(1L, 4L, 5L, 7L)) {
      expect_identical(run(cut_cases[[k]], chunk_size = size), wholes[[k]],
                       info = paste(deparse(size), k))
    }
  }
})

test_that("progress ticks once per chunk, by the chunk's tests", {
  skip_if_not_installed("progressr")
  p <- c(0.2, 0.3, 0.5)
  m <- with_rng("Mersenne-Twister", 44, rmultinom(10, 30, p))
  ticks <- function(...) {
    got <- numeric(0)
    old <- options(progressr.enable = TRUE)
    on.exit(options(old))
    progressr::with_progress(withCallingHandlers(
      multinom_tests(m, p, method = "mc", n_sim = 50, ...),
      progression = function(c) {
        if (identical(c$type, "update")) got <<- c(got, c$amount)
      }), handlers = list())
    got
  }
  # Three chunks: tests 1, 4, 7, 10; 2, 5, 8; 3, 6, 9.
  expect_identical(ticks(chunk_size = 4), c(4, 3, 3))
  expect_identical(ticks(), 10)
  for (bad in list(0, 2.5, NA, "10", c(1, 2), -3)) {
    expect_error(multinom_tests(m, p, chunk_size = bad),
                 "'chunk_size' must be NULL or a single whole number from 1",
                 info = deparse(bad))
  }
})

test_that("a compact result holds the full result's numbers, and only them", {
  cols <- c("test", "n", "method", "p.value", "log.p.value")
  run <- function(case, ...) {
    with_rng("Mersenne-Twister", 11, {
      suppressMessages(do.call(multinom_tests, c(list(case$x, case$p), case$args, list(...))))
    })
  }
  for (case in cut_cases) {
    full <- run(case)
    want <- full[cols]
    class(want) <- class(full)
    expect_identical(run(case, compact = TRUE), want, info = deparse(case$args))
    expect_identical(run(case, compact = TRUE, chunk_size = 2), want,
                     info = deparse(case$args))
  }
  expect_error(multinom_tests(cut_cases[[1]]$x, cut_cases[[1]]$p, compact = NA),
               "'compact' must be TRUE or FALSE")
})
