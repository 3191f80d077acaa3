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

test_that("jobs that each take their share of the chunks make the one run", {
  p <- run_cases$p
  m <- run_cases$m
  want <- with_rng("Mersenne-Twister", 8, multinom_tests(m, p, method = "mc", n_sim = 200, compact = TRUE))
  dir <- tempfile("run")
  on.exit(unlink(dir, recursive = TRUE))
  job <- function(j) {
    multinom_tests_run(m, p, dir, chunk_size = 4, seed = 8, method = "mc", n_sim = 200,
                       chunks = seq(j, 7, by = 3))
  }
  # Out of order, and the last job's share runs past the last chunk (6).
  expect_message(job(3), "2 chunks computed, 0 already")
  expect_output(print(run_handle(dir)), "2 chunks of 6")
  expect_message(job(1), "2 chunks computed, 0 already")
  expect_message(job(1), "0 chunks computed, 2 already")
  expect_message(run <- job(2), "2 chunks computed, 0 already")
  expect_identical(run_results(run), want)
  expect_output(print(run), "6 chunks, complete")
  expect_error(multinom_tests_run(m, p, tempfile("run"), chunks = 1), "'chunks' needs 'seed' on a new run")
  expect_error(multinom_tests_run(m, p, dir, chunks = 0), "'chunks' must be NULL or chunk numbers")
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
  expect_error(multinom_tests_run(list(1), p, dir), "'x' must be a matrix, a data frame, the path of a file")
  expect_error(multinom_tests_run(m, list(p), dir), "'p' must be one vector")
  expect_error(multinom_tests_run(m, p, NA), "'dir' must be the path of a folder")
  expect_error(multinom_tests_run(m, p, dir, seed = 1.5), "'seed' must be NULL or a single whole number")
  expect_error(multinom_tests_run(m, p, dir, first_test = 3), "cannot hold 'x', 'p' or 'first_test'")
  expect_error(run_results("no such folder"), "'run' must be a handle")
  expect_error(multinom_tests_run("no-such-file.csv", p, dir), "there is no file")
  expect_error(multinom_tests_run(m, p, dir, format = "csv"), "'format' must be \"rds\" or \"parquet\"")
  # A folder is written in one format only.
  expect_error(multinom_tests_run(m, p, dir, chunk_size = 10, seed = 1, method = "mc", n_sim = 50,
                                  format = "parquet"),
               if (requireNamespace("nanoparquet", quietly = TRUE)) "other settings \\(format\\)" else "needs the package nanoparquet")
})

# Files of counts: a labelled CSV with a column kept in the result, and a
# gzipped TSV with counts only; each compared with the call on the whole
# file read by read.table().
count_files <- function() {
  m <- run_cases$m
  d <- data.frame(marker = sprintf("rs%03d", 1:23), chr = rep(c(1, 2), c(12, 11)), t(m))
  names(d)[3:5] <- c("AA", "AB", "BB")
  csv <- tempfile(fileext = ".csv")
  utils::write.csv(d, csv, row.names = FALSE)
  tsv <- tempfile(fileext = ".tsv.gz")
  con <- gzfile(tsv, "w")
  utils::write.table(d[3:5], con, sep = "\t", row.names = FALSE, quote = FALSE)
  close(con)
  list(csv = csv, tsv = tsv)
}

formats <- c("rds", if (requireNamespace("nanoparquet", quietly = TRUE)) "parquet")

test_that("a file of counts, read a chunk at a time, gives the call on the whole file", {
  files <- count_files()
  on.exit(unlink(unlist(files)))
  p <- c(AA = 0.2, AB = 0.3, BB = 0.5)
  for (case in list(
    list(file = files$csv, sep = ",", args = list(method = "mc", n_sim = 300, stop_hits = 5), compact = FALSE),
    list(file = files$tsv, sep = "\t", args = list(), compact = TRUE)
  )) for (format in formats) {
    info <- paste(basename(case$file), format)
    whole <- utils::read.table(case$file, header = TRUE, sep = case$sep)
    want <- with_rng("Mersenne-Twister", 21, {
      do.call(multinom_tests, c(list(whole, p), case$args, compact = case$compact))
    })
    dir <- tempfile("run")
    go <- function() do.call(multinom_tests_run, c(
      list(case$file, p, dir, chunk_size = 5, seed = 21), case$args,
      compact = case$compact, format = format))
    run <- suppressMessages(go())
    expect_identical(run_results(run), want, info = info)
    expect_identical(run_p_values(run, "BH"), p.adjust(want$p.value, "BH"), info = info)
    top <- want[order(want$p.value)[1:3], ]
    rownames(top) <- NULL
    expect_identical(run_top(run, 3), top, info = info)
    grDevices::pdf(NULL)
    expect_no_error(plot(run))
    grDevices::dev.off()
    # Chunks 2 and 4 lost: the rerun skips the lines of the others and
    # computes only those two.
    chunks <- sort(list.files(dir, "^chunk", full.names = TRUE))
    expect_identical(sub(".*[.]", "", chunks), rep(format, 5L), info = info)
    unlink(chunks[c(2, 4)])
    expect_message(run <- go(), "2 chunks computed, 3 already in", info = info)
    expect_identical(run_results(run), want, info = info)
    unlink(dir, recursive = TRUE)
  }
  if (!"parquet" %in% formats) skip("nanoparquet is not installed: the Parquet cases were left out")
})

test_that("a file of counts with a bad value further on keeps the chunks before it", {
  file <- tempfile(fileext = ".txt")
  dir <- tempfile("run")
  on.exit(unlink(c(file, dir), recursive = TRUE))
  # Column kinds come from the first 1,000 tests: whole numbers here, so a
  # fraction in test 1,005 stops the run at its chunk.
  m <- with_rng("Mersenne-Twister", 5, rmultinom(1010, 10, run_cases$p))
  lines <- c("a b c", apply(t(m), 1, paste, collapse = " "))
  lines[1006] <- "3 1.5 4"
  writeLines(lines, file)
  expect_error(suppressMessages(multinom_tests_run(file, run_cases$p, dir, chunk_size = 500, seed = 3)),
               "chunk 3 \\(from line 1002\\): .*expected 'an integer', got '1.5'.*first 1,000 tests")
  expect_length(list.files(dir, "^chunk"), 2L)
  writeLines(character(0), file)
  expect_error(multinom_tests_run(file, run_cases$p, tempfile("run")), "is empty")
})

# On more than one worker whole chunks run as futures, each written by its
# worker: the same run, bit for bit, as the sequential loop's.
test_that("a run on workers equals the one-shot call, reruns, shares and fails as the loop does", {
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("PLIVEX_MEMCHECK")), "workers run outside valgrind")
  p <- run_cases$p
  m <- run_cases$m
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  # Another generator kind than the workers' own, and a data frame whole.
  frame <- as.data.frame(t(m))
  for (case in list(
    list(x = m, kind = "Mersenne-Twister", args = list(method = "mc", n_sim = 300, stop_hits = 5), compact = TRUE),
    list(x = frame, kind = "Wichmann-Hill", args = list(method = "mc", n_sim = 200), compact = FALSE)
  )) {
    info <- paste(case$kind, case$compact)
    dir <- tempfile("run")
    want <- with_rng(case$kind, 13, {
      do.call(multinom_tests, c(list(case$x, p), case$args, compact = case$compact))
    })
    go <- function(...) do.call(multinom_tests_run, c(
      list(case$x, p, dir, chunk_size = 4, seed = 13, ...), case$args, compact = case$compact))
    state <- with_rng(case$kind, 99, {
      expect_message(run <- go(), "6 chunks computed, 0 already in")
      random_seed()
    })
    expect_identical(state, with_rng(case$kind, 99, random_seed()), info = info)
    expect_identical(run_results(run), want, info = info)
    expect_output(print(run), "6 chunks, complete")
    # Two chunks lost: the rerun computes those two only.
    unlink(sort(list.files(dir, "^chunk", full.names = TRUE))[c(2, 5)])
    expect_message(run <- with_rng(case$kind, 1, go()), "2 chunks computed, 4 already in", info = info)
    expect_identical(run_results(run), want, info = info)
    expect_length(list.files(dir, "[.]part$"), 0L)
    unlink(dir, recursive = TRUE)
  }
  # Jobs sharing a run's chunks.
  want <- with_rng("Mersenne-Twister", 8, multinom_tests(m, p, method = "mc", n_sim = 200, compact = TRUE))
  dir <- tempfile("run")
  job <- function(j) {
    multinom_tests_run(m, p, dir, chunk_size = 4, seed = 8, method = "mc", n_sim = 200,
                       chunks = seq(j, 7, by = 2))
  }
  expect_message(job(2), "3 chunks computed, 0 already")
  expect_output(print(run_handle(dir)), "3 chunks of 6")
  expect_message(run <- job(1), "3 chunks computed, 0 already")
  expect_identical(run_results(run), want)
  unlink(dir, recursive = TRUE)
  # A file of counts, read in the main session and shipped a chunk at a time.
  files <- count_files()
  pn <- c(AA = 0.2, AB = 0.3, BB = 0.5)
  whole <- utils::read.table(files$csv, header = TRUE, sep = ",")
  want <- with_rng("Mersenne-Twister", 21, multinom_tests(whole, pn, method = "mc", n_sim = 300))
  dir <- tempfile("run")
  run <- suppressMessages(multinom_tests_run(files$csv, pn, dir, chunk_size = 5, seed = 21,
                                             method = "mc", n_sim = 300, compact = FALSE))
  expect_identical(run_results(run), want)
  unlink(c(unlist(files), dir), recursive = TRUE)
})

test_that("a chunk that fails on a worker is named, and the others are kept", {
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("PLIVEX_MEMCHECK")), "workers run outside valgrind")
  p <- run_cases$p
  m <- run_cases$m
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  # Chunk 3 is not counts: it fails on its worker, not in the main session.
  reader <- function(bad) function(k) {
    i <- ((k - 1) * 4 + 1):min(23, k * 4)
    if (i[1] > 23) return(NULL)
    if (k == bad) m[, i, drop = FALSE] * -1 else m[, i, drop = FALSE]
  }
  dir <- tempfile("run")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  expect_error(suppressMessages(multinom_tests_run(reader(3), p, dir, chunk_size = 4, seed = 4,
                                                   method = "mc", n_sim = 100)),
               "chunk 3 \\(from test 9\\) failed, and is left for the next run: test 9: .*non-negative")
  left <- list.files(dir, "^chunk")
  expect_true(all(c("chunk-000001.rds", "chunk-000002.rds") %in% left))
  expect_false("chunk-000003.rds" %in% left)
  expect_length(list.files(dir, "[.]part$"), 0L)
  # The next run computes chunk 3 and whatever else is missing.
  expect_message(run <- multinom_tests_run(reader(0), p, dir, chunk_size = 4, seed = 4,
                                           method = "mc", n_sim = 100),
                 paste(6 - length(left), "chunks computed,", length(left), "already in"))
  want <- with_rng("Mersenne-Twister", 4, multinom_tests(m, p, method = "mc", n_sim = 100, compact = TRUE))
  expect_identical(run_results(run), want)
  # A short chunk that is not the last is refused, whichever finished first;
  # one too long is refused and not written.
  uneven <- function(k) if (k <= 3) m[, seq_len(if (k == 2) 3 else 4) + 4 * (k - 1), drop = FALSE]
  dir2 <- tempfile("run")
  expect_error(suppressMessages(multinom_tests_run(uneven, p, dir2, chunk_size = 4, seed = 1)),
               "chunk 2 of 'x' held fewer than chunk_size")
  long <- function(k) if (k <= 2) m[, seq_len(if (k == 2) 5 else 4), drop = FALSE]
  expect_error(suppressMessages(multinom_tests_run(long, p, dir2 <- tempfile("run"), chunk_size = 4, seed = 1)),
               "chunk 2 of 'x' holds 5 tests, more than chunk_size")
  expect_false(file.exists(file.path(dir2, "chunk-000002.rds")))
})
