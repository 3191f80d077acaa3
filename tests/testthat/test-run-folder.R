# A run kept on disk chunk by chunk equals the one-shot call, and a rerun
# computes only the chunks that are missing.

run_cases <- local({
  p <- c(0.2, 0.3, 0.5)
  m <- with_rng("Mersenne-Twister", 46, rmultinom(23, 30, p))
  m[, 11] <- c(30, 0, 0)
  list(p = p, m = m)
})

test_that("a run on disk equals the one-shot call, whole and summarised", {
  p <- run_cases$p
  m <- run_cases$m
  frame <- cbind(gene = paste0("g", 1:23), as.data.frame(t(m)))
  names(frame)[2:4] <- c("a", "b", "c")
  pn <- c(a = 0.2, b = 0.3, c = 0.5)
  for (case in list(
    list(x = m, p = p, args = list(method = "mc", n_sim = 300, stop_hits = 5), compact = TRUE),
    list(x = m, p = p, args = list(), compact = FALSE),
    list(x = frame, p = pn, args = list(method = "mc", n_sim = 200), compact = TRUE)
  )) {
    dir <- tempfile("run")
    want <- with_rng("Mersenne-Twister", 13, {
      do.call(multinom_tests, c(list(case$x, case$p), case$args, compact = case$compact))
    })
    run <- with_rng("Mersenne-Twister", 99, suppressMessages(do.call(
      multinom_tests_run, c(list(case$x, case$p, dir, chunk_size = 5, seed = 13),
                            case$args, compact = case$compact))))
    expect_length(list.files(dir, "^chunk"), 5L)
    expect_identical(run_results(run), want, info = deparse(case$args))
    expect_identical(run_p_values(dir), want$p.value)
    expect_identical(run_p_values(run, "BH"), p.adjust(want$p.value, "BH"))
    top <- want[order(want$p.value)[1:4], ]
    rownames(top) <- NULL
    expect_identical(run_top(run, 4), top)
    unlink(dir, recursive = TRUE)
  }
  # The session's generator is left as it was.
  state <- with_rng("Mersenne-Twister", 14, {
    dir <- tempfile("run")
    on.exit(unlink(dir, recursive = TRUE))
    suppressMessages(multinom_tests_run(m, p, dir, chunk_size = 10, method = "mc", n_sim = 50))
    random_seed()
  })
  expect_identical(state, with_rng("Mersenne-Twister", 14, random_seed()))
})

test_that("a run stopped midway goes on where it stopped, and no chunk runs twice", {
  p <- run_cases$p
  m <- run_cases$m
  want <- with_rng("Mersenne-Twister", 15, {
    multinom_tests(m, p, method = "mc", n_sim = 200, compact = TRUE)
  })
  dir <- tempfile("run")
  on.exit(unlink(dir, recursive = TRUE))
  asked <- integer(0)
  # Chunks of 4 tests read by a function; the first run dies at chunk 4.
  reader <- function(die_at) function(k) {
    asked <<- c(asked, k)
    if (k == die_at) stop("the job was killed")
    i <- ((k - 1) * 4 + 1):min(23, k * 4)
    if (i[1] > 23) return(NULL)
    m[, i, drop = FALSE]
  }
  go <- function(die_at = 0) {
    suppressMessages(multinom_tests_run(reader(die_at), p, dir, chunk_size = 4,
                                        method = "mc", n_sim = 200))
  }
  expect_error(go(die_at = 4), "the job was killed")
  expect_identical(asked, 1:4)
  expect_length(list.files(dir, "^chunk"), 3L)
  # The seed was drawn on the first run and kept: the rerun needs none.
  seed <- readRDS(file.path(dir, "run.rds"))$seed
  asked <- integer(0)
  expect_message(run <- multinom_tests_run(reader(0), p, dir, chunk_size = 4,
                                           method = "mc", n_sim = 200),
                 "3 chunks computed, 3 already in")
  expect_identical(asked, 4:7)
  want <- with_rng("Mersenne-Twister", seed, {
    multinom_tests(m, p, method = "mc", n_sim = 200, compact = TRUE)
  })
  expect_identical(run_results(run), want)
  # Complete: a third run reads nothing.
  asked <- integer(0)
  go()
  expect_identical(asked, integer(0))
  expect_output(print(run), "6 chunks, complete")
})

test_that("a run refuses other settings, bad chunks and bad arguments", {
  p <- run_cases$p
  m <- run_cases$m
  dir <- tempfile("run")
  on.exit(unlink(dir, recursive = TRUE))
  suppressMessages(multinom_tests_run(m, p, dir, chunk_size = 10, seed = 1, method = "mc", n_sim = 50))
  expect_error(multinom_tests_run(m, p, dir, chunk_size = 10, seed = 2, method = "mc", n_sim = 50),
               "holds a run with seed 1, not 2")
  expect_error(multinom_tests_run(m, p, dir, chunk_size = 10, seed = 1, method = "mc", n_sim = 60),
               "holds a run with other settings \\(args\\)")
  expect_error(multinom_tests_run(m, p, dir, chunk_size = 5, seed = 1, method = "mc", n_sim = 50),
               "other settings \\(chunk_size\\)")
  uneven <- function(k) if (k <= 2) m[, seq_len(if (k == 1) 3 else 4), drop = FALSE]
  expect_error(suppressMessages(multinom_tests_run(uneven, p, tempfile("run"), chunk_size = 4)),
               "chunk 1 of 'x' held fewer than chunk_size")
  expect_error(multinom_tests_run(list(1), p, dir), "'x' must be a matrix, a data frame or a function")
  expect_error(multinom_tests_run(m, list(p), dir), "'p' must be one vector")
  expect_error(multinom_tests_run(m, p, NA), "'dir' must be the path of a folder")
  expect_error(multinom_tests_run(m, p, dir, seed = 1.5), "'seed' must be NULL or a single whole number")
  expect_error(multinom_tests_run(m, p, dir, first_test = 3), "cannot hold 'x', 'p' or 'first_test'")
  expect_error(run_results("no such folder"), "'run' must be a handle")
})
