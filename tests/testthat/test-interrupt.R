# Ctrl-C in a child R session, as a user presses it: the call stops, and
# the next one runs (a parallel run's workers used to keep the next call
# waiting).
test_that("after an interrupted parallel run, the next call completes", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("future")
  skip_if(nzchar(Sys.getenv("PLIVEX_MEMCHECK")), "too slow under valgrind")
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  pid_file <- file.path(dir, "pid")
  out <- file.path(dir, "out")
  script <- file.path(dir, "child.R")
  writeLines(c(
    "library(Plivex)",
    "future::plan(future::multisession, workers = 2)",
    "progressr::handlers(global = TRUE)",
    "p <- rep(0.01, 100)",
    "set.seed(1)",
    "m <- rmultinom(8, 1000, p)",
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(pid_file)),
    "r <- tryCatch(multinom_tests(m, p, method = 'mc', n_sim = 2e6),",
    "              interrupt = function(e) 'interrupted')",
    "cat(if (is.character(r)) r else 'finished', '\\n')",
    "r2 <- multinom_tests(m[, 1:2], p, method = 'mc', n_sim = 1000)",
    "cat('next call:', nrow(r2), 'rows\\n')"
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  system2(rscript, c("--vanilla", shQuote(script)), stdout = out, stderr = out,
          wait = FALSE)
  for (i in 1:300) {
    if (file.exists(pid_file)) break
    Sys.sleep(0.1)
  }
  pid <- as.integer(readLines(pid_file))
  Sys.sleep(3)  # the workers are busy with their chunks
  tools::pskill(pid, tools::SIGINT)
  # A hang shows as no second line; the workers alone would take minutes.
  for (i in 1:600) {
    lines <- readLines(out, warn = FALSE)
    if (any(grepl("^next call", lines))) break
    Sys.sleep(0.1)
  }
  tools::pskill(pid, tools::SIGKILL)
  expect_true("interrupted " %in% lines)
  expect_true(any(grepl("its workers were restarted", lines)))
  expect_true("next call: 2 rows" %in% lines)
})
