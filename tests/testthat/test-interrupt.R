# Ctrl-C in a child R session, as a user presses it: the call stops, and
# the session stays usable, the next call correct.

# Runs `setup`, then `lines`, in a fresh Rscript, sends it SIGINT `after`
# seconds after it writes its pid (once `setup` is done, so that slow
# starts, such as workers under a sanitizer, do not eat into `after`), and
# returns what it printed once it prints `until` (or after a minute: a
# hang shows as a missing line).
interrupted_child <- function(lines, until, after = 3, setup = character(0)) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  pid_file <- file.path(dir, "pid")
  out <- file.path(dir, "out")
  script <- file.path(dir, "child.R")
  lib <- paste(deparse(.libPaths()), collapse = "")
  writeLines(c(paste0(".libPaths(", lib, ")"), "library(Plivex)", setup,
               sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(pid_file)),
               lines), script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
          stdout = out, stderr = out, wait = FALSE)
  for (i in 1:1200) {
    if (file.exists(pid_file) && length(readLines(pid_file, warn = FALSE))) break
    Sys.sleep(0.1)
  }
  pid <- as.integer(readLines(pid_file))
  Sys.sleep(after)
  tools::pskill(pid, tools::SIGINT)
  for (i in 1:600) {
    printed <- readLines(out, warn = FALSE)
    if (any(grepl(until, printed))) break
    Sys.sleep(0.1)
  }
  # The child ends by itself once it has printed everything; only one that
  # hangs is killed.
  for (i in 1:50) {
    if (!tools::pskill(pid, 0L)) break
    Sys.sleep(0.1)
  }
  tools::pskill(pid, tools::SIGKILL)
  printed
}

test_that("after an interrupted parallel run, the next call completes", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("PLIVEX_MEMCHECK")), "too slow under valgrind")
  # The workers are busy with their chunks (about 7 s each) when the
  # interrupt comes; they alone would keep the next call waiting.
  # The workers are started, and have run a future, before the clock.
  printed <- interrupted_child(setup = c(
    "future::plan(future::multisession, workers = 2)",
    "invisible(future.apply::future_lapply(1:2, identity))"
  ), c(
    "progressr::handlers(global = TRUE)",
    "p <- rep(0.01, 100)",
    "set.seed(1)",
    "m <- rmultinom(8, 1000, p)",
    "Sys.sleep(0.5)",
    "r <- tryCatch(multinom_tests(m, p, method = 'mc', n_sim = 6e5),",
    "              interrupt = function(e) 'interrupted')",
    "cat(if (is.character(r)) r else 'finished', '\\n')",
    "r2 <- multinom_tests(m[, 1:2], p, method = 'mc', n_sim = 1000)",
    "cat('next call:', nrow(r2), 'rows\\n')"
  ), until = "^next call")
  seen <- paste(printed, collapse = "\n")
  expect_true("interrupted " %in% printed, info = seen)
  expect_true(any(grepl("its workers were restarted", printed)), info = seen)
  expect_true("next call: 2 rows" %in% printed, info = seen)
})

test_that("an interrupted batch leaves the generator and the next call right", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("PLIVEX_MEMCHECK")), "too slow under valgrind")
  p <- rep(0.01, 100)
  m <- with_rng("Mersenne-Twister", 1, rmultinom(8, 1000, p))
  want <- with_rng("Mersenne-Twister", 2, {
    multinom_tests(m[, 1:2], p, method = "mc", n_sim = 1000)$hits
  })
  # Each test is one native call of 2e6 replicates, about 6 s, which looks
  # for an interrupt between slices of its replicates.
  printed <- interrupted_child(c(
    "p <- rep(0.01, 100)",
    "set.seed(1)",
    "m <- rmultinom(8, 1000, p)",
    "Sys.sleep(0.5)",
    "r <- tryCatch(multinom_tests(m, p, method = 'mc', n_sim = 2e6),",
    "              interrupt = function(e) 'interrupted')",
    "cat(if (is.character(r)) r else 'finished', '\\n')",
    "cat('kind:', RNGkind()[1], '\\n')",
    "set.seed(2)",
    "cat('next:', multinom_tests(m[, 1:2], p, method = 'mc', n_sim = 1000)$hits, '\\n')"
  ), until = "^next", after = 1.5)
  seen <- paste(printed, collapse = "\n")
  expect_true("interrupted " %in% printed, info = seen)
  expect_true("kind: Mersenne-Twister " %in% printed, info = seen)
  expect_true(paste("next:", paste(want, collapse = " "), "") %in% printed, info = seen)
})

test_that("an interrupted exact search, alone or in a batch, leaves the next one right", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("PLIVEX_MEMCHECK")), "too slow under valgrind")
  # Each long search runs about 10 s (2e8 steps of the meet in the
  # middle) when the interrupt comes; the small one after it must give
  # what it gave before.
  setup <- c(
    "p <- (1:20) / 210",
    "x <- rep(2L, 20)",
    "small <- c(1L, 0L, 2L, 0L, 1L, 3L, 0L, 2L, 1L, 4L, 0L, 2L, 1L, 3L, 2L, 0L, 1L, 5L, 2L, 3L)",
    "batch <- function(m) .Call('C_exact_batch', m, p, 0L, 2e8, rep(TRUE, ncol(m)),",
    "                           2^21, PACKAGE = 'Plivex')"
  )
  printed <- interrupted_child(setup = c(setup, "want <- Plivex:::exact_search(small, p)"), c(
    "r <- tryCatch(Plivex:::exact_search(x, p, max_work = 2e8),",
    "              interrupt = function(e) 'interrupted')",
    "cat('alone:', if (is.character(r)) r else 'finished', '\\n')",
    "cat('next alone:', identical(Plivex:::exact_search(small, p), want), '\\n')"
  ), until = "^next alone", after = 1.5)
  seen <- paste(printed, collapse = "\n")
  expect_true("alone: interrupted " %in% printed, info = seen)
  expect_true("next alone: TRUE " %in% printed, info = seen)

  printed <- interrupted_child(setup = c(setup, "want <- batch(cbind(small, small))"), c(
    "r <- tryCatch(batch(cbind(x, x + 1L)), interrupt = function(e) 'interrupted')",
    "cat('batch:', if (is.character(r)) r else 'finished', '\\n')",
    "cat('next batch:', identical(batch(cbind(small, small)), want), '\\n')"
  ), until = "^next batch", after = 1.5)
  seen <- paste(printed, collapse = "\n")
  expect_true("batch: interrupted " %in% printed, info = seen)
  expect_true("next batch: TRUE " %in% printed, info = seen)
})

test_that("an interrupted importance sampler leaves the generator and the next call right", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("PLIVEX_MEMCHECK")), "too slow under valgrind")
  # 2e6 draws, about 10 s, when the interrupt comes: the random state is
  # as before the call, and the next call draws what it drew before.
  printed <- interrupted_child(setup = c(
    "p <- rep(0.01, 100)",
    "set.seed(1)",
    "x <- as.integer(rmultinom(1, 1000, p))",
    "x[1] <- x[1] + 30L",
    "run <- function(draws) Plivex:::importance_search(x, p, rel_se = 1e-6, max_draws = draws)",
    "set.seed(2)",
    "want <- run(1000)",
    "set.seed(3)",
    "before <- .Random.seed"
  ), c(
    "r <- tryCatch(run(2e6), interrupt = function(e) 'interrupted')",
    "cat('long:', if (is.character(r)) r else 'finished', '\\n')",
    "cat('state:', identical(.Random.seed, before), '\\n')",
    "set.seed(2)",
    "cat('next:', identical(run(1000), want), '\\n')"
  ), until = "^next", after = 1.5)
  seen <- paste(printed, collapse = "\n")
  expect_true("long: interrupted " %in% printed, info = seen)
  expect_true("state: TRUE " %in% printed, info = seen)
  expect_true("next: TRUE " %in% printed, info = seen)
})

test_that("the progress call of a search sees the caller's handlers, and can leave it", {
  # A bar (progressr's) reports through conditions: the handlers around
  # the call must see them. An interrupt condition from the bar leaves the
  # search as a user's would.
  cases <- list(
    list(x = c(3000L, 2500L, 2600L, 1900L), p = c(0.3, 0.25, 0.25, 0.2)),  # branch and bound
    list(x = as.integer(c(12, 9, 7, 11, 8, 13, 10, 6, 14, 10)), p = rep(0.1, 10))
  )
  interrupt <- structure(class = c("interrupt", "condition"),
                         list(message = "", call = NULL))
  for (case in cases) {
    plain <- Plivex:::exact_search(case$x, case$p)
    seen <- 0
    got <- withCallingHandlers(
      Plivex:::exact_search(case$x, case$p, ticks = 10L, tick = function() {
        signalCondition(structure(class = c("plivex_tick", "condition"), list()))
      }),
      plivex_tick = function(cond) seen <<- seen + 1
    )
    expect_identical(seen, 10)
    expect_identical(got, plain)
    left <- tryCatch(Plivex:::exact_search(case$x, case$p, ticks = 10L,
                                           tick = function() stop(interrupt)),
                     interrupt = function(cond) "left")
    expect_identical(left, "left")
    expect_identical(Plivex:::exact_search(case$x, case$p), plain)
  }
})
