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
