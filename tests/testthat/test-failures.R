# Workers that cannot run a chunk: another build of the package, an error
# in a chunk, a worker lost. Each is named, and the workers are restarted
# so that the next call runs.

test_that("a failed worker is named and the next call runs", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("future")
  skip_if(nzchar(Sys.getenv("PLIVEX_MEMCHECK")), "too slow under valgrind")
  p <- c(0.2, 0.3, 0.5)
  m <- with_rng("Mersenne-Twister", 45, rmultinom(20, 30, p))
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  want <- with_rng("Mersenne-Twister", 12, multinom_tests(m, p, method = "mc", n_sim = 100))
  # Runs `expr` on each of the two workers: each future sleeps so that the
  # other one takes the other worker.
  on_workers <- function(expr) {
    fs <- lapply(1:2, function(i) {
      future::future({
        Sys.sleep(0.5)
        eval(expr)
        Sys.getpid()
      }, globals = list(expr = expr))
    })
    expect_length(unique(vapply(fs, future::value, 0)), 2L)
  }
  in_namespace <- function(name, value) {
    bquote({
      ns <- asNamespace("Plivex")
      unlockBinding(.(name), ns)
      assign(.(name), .(value), envir = ns)
    })
  }
  run <- function(...) {
    with_rng("Mersenne-Twister", 12, multinom_tests(m, p, method = "mc", n_sim = 100, ...))
  }
  cases <- list(
    list(what = "another build", poke = in_namespace(".build_id", "0123abcdef01"),
         error = "runs Plivex 0\\.1\\.0 \\(build 0123abcdef01\\), the main session Plivex 0\\.1\\.0 \\(build [0-9a-f]{12}\\)",
         class = "plivex_build_mismatch"),
    list(what = "an error in a chunk", poke = in_namespace("run_chunk", quote(function(...) stop("boom"))),
         error = "^tests [0-9]+ to [0-9]+, every 7th: boom$", class = "plivex_chunk_error",
         args = list(chunk_size = 3)),
    list(what = "a worker lost", poke = in_namespace("run_chunk", quote(function(...) tools::pskill(Sys.getpid(), 9L))),
         error = "^a future running tests [12] to (19|20), every 2nd failed: ", class = "error")
  )
  for (case in cases) {
    on_workers(case$poke)
    expect_message(
      err <- tryCatch(do.call(run, as.list(case$args)), error = identity),
      "multinom_tests\\(\\) failed; its workers were restarted")
    expect_s3_class(err, case$class)
    expect_match(conditionMessage(err), case$error, info = case$what)
    # The workers are fresh: the next call runs, and gives what it gives.
    expect_identical(run(), want, info = case$what)
  }
})

test_that("an error in a chunk names its tests; the build is a digest", {
  # Made at install from the sources; NA would turn the workers' check off.
  expect_match(Plivex:::.build_id, "^[0-9a-f]{12}$")
  chunk <- list(tests = matrix(1L, 2, 2), start = NULL, stride = 5, first = 3,
                count = 2)
  expect_error(Plivex:::run_job(list(chunk), list(p = c(0.5, 0.2, 0.3)), NULL,
                                function(...) NULL),
               "^tests 3 to 8, every 5th: ")
  name <- function(first, count, stride) {
    Plivex:::chunk_tests(list(first = first, count = count, stride = stride))
  }
  expect_identical(name(7, 1, 4), "test 7")
  expect_identical(name(1, 40, 1), "tests 1 to 40")
  expect_identical(name(2, 3, 11), "tests 2 to 24, every 11th")
  expect_identical(name(1e9, 2, 22), "tests 1000000000 to 1000000022, every 22nd")
  expect_identical(name(1, 2, 3), "tests 1 to 4, every 3rd")
})
