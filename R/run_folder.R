#' A long run of many tests, kept on disk chunk by chunk, resumable
#'
#' Runs [multinom_tests()] on the tests of `x` one chunk of `chunk_size`
#' tests at a time, and writes each chunk's result into `dir` as soon as it
#' is done. Run again with the same arguments (after a crash, a killed job
#' or in a new allocation), it skips the chunks already in `dir` and
#' computes only the others. With one worker (the sequential plan), the
#' main session computes and writes one chunk at a time; on more workers,
#' see "Workers".
#'
#' Chunk `k` holds tests `(k - 1) * chunk_size + 1` onwards, and runs as
#' `set.seed(seed); multinom_tests(chunk, p, ..., first_test = k)` would
#' (see "Random streams, and runs cut into calls" in [multinom_tests()]),
#' under the session's generator kind, so the whole run equals
#' `set.seed(seed); multinom_tests(x, p, ...)`, however often it was
#' stopped and started again. The session's generator is left as it was.
#'
#' Each chunk is a file `chunk-000001.rds` (or `.parquet`) and so on,
#' written under a temporary name and then renamed, so that a run killed
#' while writing leaves no partial chunk; `run.rds` holds the run's seed
#' and settings, which a rerun must match. Read the files back with
#' [run_results()], or any one with [readRDS()] or a Parquet reader.
#'
#' @section Workers:
#' When [future::plan()] has more than one worker
#' ([future::nbrOfWorkers()]), each chunk is one future, and about one
#' chunk per worker is in flight at a time: the worker computes the chunk
#' as the sequential loop does (the same seed and generator kind, its own
#' plan sequential) and writes its file itself, so the main session only
#' reads the chunks (a function's, or a file's, in order), ships them and
#' collects how many tests each held. The results are the same, bit for
#' bit. The workers must see the run's folder at the same path as the main
#' session (which is taken in full): on a cluster's nodes or a scheduler's
#' jobs, a shared file system. A worker with another build of Plivex is
#' refused, as in [multinom_tests()]. Since a chunk is the unit of work, a
#' run needs several chunks per worker to keep every worker busy: 10 chunks
#' on 8 workers take two rounds, the second with 2 of them busy.
#'
#' A chunk that fails stops the run at the chunks already started: no new
#' chunk starts, those in flight are written, and the error names the
#' chunk that failed (the first by number if several did), which is left
#' for the next run. Chunks after it may have been written too; a rerun
#' skips them as any other.
#'
#' @section Counts in a file:
#' A file of counts is read a chunk at a time through a connection
#' ([file()], so a file compressed by gzip, bzip2 or xz is read as it is),
#' so that the session never holds more than a chunk of it. It has a header
#' line that names every column, then one test per line, fields separated
#' by tabs, commas or spaces (whichever the header uses, in that order),
#' with `"` (not `'`) around a text field that holds the separator. It is
#' read as [utils::read.table()] with `header = TRUE` reads it, and the
#' chunks are the data frames that [multinom_tests()] reads: count
#' columns, and optionally a label column and other columns (a chromosome,
#' a position) that are kept in the result. Each column is read as the
#' kind that [utils::type.convert()] finds in the file's first 1,000 tests
#' (logical, integer, double or text), for every chunk alike; a value of
#' another kind further on (a fraction in a column of whole numbers) stops
#' the run at its chunk, with the chunks before it kept. The run then
#' equals `set.seed(seed); multinom_tests(read.table(x, header = TRUE, sep
#' = s, quote = "\""), p, ...)`, with `s` the file's separator. On a
#' rerun, the lines of the chunks already written are passed over without
#' being parsed.
#'
#' @section Formats:
#' `format = "rds"` writes each chunk by [saveRDS()], uncompressed (about
#' 40 bytes a test for compact chunks): R alone reads it, and it needs no
#' other package. `format = "parquet"` writes each chunk as a Parquet file
#' through \pkg{nanoparquet} (a small package with no dependencies, in
#' Suggests), which other tools (Python's pyarrow or pandas, DuckDB,
#' Spark) read too, and from which [run_p_values()] and [run_top()] read
#' only the columns they need. The format is the caller's choice, not the
#' package's: the jobs of one run (an array job's tasks on many nodes)
#' must all write the same format into one folder, so a folder's format
#' is kept in `run.rds` and a call in another format is refused.
#'
#' @param x The tests: a matrix or data frame, read as [multinom_tests()]
#'   reads it; the path of a file of counts (see "Counts in a file"); or a
#'   function of `k` that returns the counts of chunk `k` (`chunk_size`
#'   tests, in any layout [multinom_tests()] reads; fewer for the last
#'   chunk) and `NULL` past the last one. A function is called only for the
#'   chunks not yet in `dir`.
#' @param p Category probabilities, one vector shared by all tests.
#' @param dir The run's folder, created if it does not exist.
#' @param chunk_size The tests in a chunk (the last one may hold fewer).
#' @param seed The run's seed, a whole number: `NULL` draws one from the
#'   session's generator on the first run and keeps it in `dir`.
#' @param ... Further arguments to [multinom_tests()] (`method`, `n_sim`,
#'   `stop_hits`, `N1`, ...), the same on every run.
#' @param compact Whether the chunks keep only the compact columns (see
#'   [multinom_tests()]).
#' @param format `"rds"` or `"parquet"`: how the chunks are written (see
#'   "Formats").
#' @param chunks `NULL` for every chunk, or the numbers of the chunks this
#'   call computes (those not yet in `dir`), so that the jobs of a
#'   scheduler's array share one run: job `j` of `J` runs
#'   `chunks = seq(j, n_chunks, by = J)`, with the same `seed` (needed on a
#'   new run) and arguments. Numbers past the last chunk are ignored.
#'
#' @return Invisibly, a handle of class `multinom_tests_run`, for
#'   [run_results()], [run_p_values()], [run_top()] and [plot()].
#' @export
#' @examples
#' p <- c(0.25, 0.5, 0.25)
#' set.seed(1)
#' counts <- rmultinom(50, 40, p)
#' dir <- file.path(tempdir(), "genome-run")
#' run <- multinom_tests_run(counts, p, dir, chunk_size = 20, seed = 7)
#' run
#' run_top(run, 3)
#' head(run_p_values(run, adjust = "BH"))
#' # Run again: every chunk is there, nothing is computed.
#' run <- multinom_tests_run(counts, p, dir, chunk_size = 20, seed = 7)
#' unlink(dir, recursive = TRUE)
multinom_tests_run <- function(x, p, dir, chunk_size = 1e6, seed = NULL, ...,
                               compact = TRUE, format = c("rds", "parquet"),
                               chunks = NULL) {
  is_path <- is.character(x) && length(x) == 1L && !is.na(x)
  if (!is.function(x) && !is.matrix(x) && !is.data.frame(x) && !is_path) {
    stop_arg("'x' must be a matrix, a data frame, the path of a file of ",
             "counts or a function of the chunk number that returns its ",
             "counts, not ", describe(x))
  }
  if (is_path && !file.exists(x)) {
    stop_arg("'x' is taken as a file of counts, and there is no file ",
             dQuote(x, FALSE))
  }
  if (is.list(p) || is.matrix(p)) {
    stop_arg("'p' must be one vector shared by all tests in a run")
  }
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) || !nzchar(dir)) {
    stop_arg("'dir' must be the path of a folder, not ", describe(dir))
  }
  chunk_size <- check_chunk_size(chunk_size)
  compact <- check_flag(compact, "compact")
  format <- check_choice(format, "format", c("rds", "parquet"))
  if (format == "parquet") need_nanoparquet()
  if (!is.null(seed)) seed <- check_seed(seed)
  if (!is.null(chunks)) {
    if (!is.numeric(chunks) || !length(chunks) || anyNA(chunks) ||
        any(chunks < 1) || any(chunks != trunc(chunks))) {
      stop_arg("'chunks' must be NULL or chunk numbers (whole numbers from ",
               "1), not ", describe(chunks))
    }
    if (is.null(seed) && !file.exists(file.path(dir, "run.rds"))) {
      stop_arg("'chunks' needs 'seed' on a new run: the jobs that share a ",
               "run's folder must share its seed")
    }
  }
  args <- list(...)
  if (any(c("first_test", "x", "p") %in% names(args))) {
    stop_arg("'...' cannot hold 'x', 'p' or 'first_test': the run sets them")
  }
  if (!dir.exists(dir) && !dir.create(dir, recursive = TRUE)) {
    stop_arg("cannot create the folder 'dir' (", dir, ")")
  }
  kind <- RNGkind()
  restore_rng <- rng_restorer()
  on.exit(restore_rng())
  run <- run_manifest(dir, seed, chunk_size, compact, p, args, kind, format)
  if (is_path) {
    reader <- counts_file_reader(x, chunk_size)
    on.exit(reader$close(), add = TRUE)
    x <- reader$read
  }

  n <- if (is.function(x)) NA_real_ else if (is.data.frame(x)) nrow(x) else ncol(x)
  # A function's chunks are counted once it has returned NULL.
  n_chunks <- if (!is.na(n)) ceiling(n / chunk_size) else if (
    is.finite(run$n_chunks)) run$n_chunks else Inf
  total <- n_chunks
  if (!is.null(chunks)) n_chunks <- min(n_chunks, max(chunks))
  done <- skipped <- 0L
  short <- NA_integer_
  k <- 0L
  workers <- future::nbrOfWorkers()
  if (workers > 1) {
    state <- run_on_workers(x, p, dir, run, args, compact, format, chunks, n,
                            n_chunks, total, workers)
    done <- state$done
    skipped <- state$skipped
    total <- state$total
  } else while (k < n_chunks) {
    k <- k + 1L
    status <- chunk_status(k, chunks, dir, format)
    if (status != "due") {
      skipped <- skipped + (status == "written")
      next
    }
    file <- chunk_file(dir, k, format)
    first <- (k - 1) * chunk_size + 1
    chunk <- chunk_of(x, k, n, chunk_size)
    if (is.null(chunk)) {
      total <- k - 1L
      break
    }
    if (!is.na(short)) {
      stop_arg("chunk ", short, " of 'x' held fewer than chunk_size (",
               big_mark(chunk_size), ") tests but was not the last: every ",
               "chunk but the last must hold chunk_size tests")
    }
    set.seed(run$seed)
    res <- tryCatch(
      do.call(multinom_tests, c(list(chunk, p), args,
                                list(first_test = first, compact = compact))),
      error = function(e) {
        stop_arg("chunk ", k, " (from test ", sprintf("%.0f", first), ") ",
                 "failed, and is left for the next run: ",
                 conditionMessage(e))
      })
    if (nrow(res) > chunk_size) {
      stop_arg("chunk ", k, " of 'x' holds ", big_mark(nrow(res)), " tests, ",
               "more than chunk_size (", big_mark(chunk_size), ")")
    }
    if (nrow(res) < chunk_size) short <- k
    tmp <- tempfile("chunk", tmpdir = dir, fileext = ".part")
    write_chunk(res, tmp, format)
    if (!file.rename(tmp, file)) {
      unlink(tmp)
      stop_arg("cannot write chunk ", k, " into 'dir' (", dir, ")")
    }
    done <- done + 1L
    rm(res, chunk)
    # A full collection before the next chunk: otherwise the garbage of
    # one chunk now and then outlives the start of the next, and the peak
    # memory grows with the number of chunks (20 chunks of 1e6 genotype
    # tests: 449 MB against 377 MB, and one chunk alone 352 MB).
    gc()
  }
  # Only a call that reached the end knows the count; other jobs of the
  # run may be writing run.rds too, hence the write by renaming.
  if (is.finite(total) && !identical(run$n_chunks, total)) {
    run$n_chunks <- total
    write_manifest(run, dir)
  }
  message("multinom_tests_run(): ", done, " chunk", if (done != 1L) "s",
          " computed, ", skipped, " already in '", dir, "'")
  invisible(run_handle(dir))
}

# A function that puts the session's generator back as it is now: the same
# .Random.seed, or, with none yet, none and the same kind (the tests'
# streams leave R's generator on L'Ecuyer-CMRG until it next reads
# .Random.seed).
rng_restorer <- function() {
  env <- globalenv()
  had_seed <- exists(".Random.seed", envir = env, inherits = FALSE)
  seed <- if (had_seed) get(".Random.seed", envir = env)
  kind <- RNGkind()
  function() {
    if (had_seed) {
      assign(".Random.seed", seed, envir = env)
    } else {
      RNGkind(kind[1L], kind[2L], kind[3L])
      if (exists(".Random.seed", envir = env, inherits = FALSE)) {
        rm(".Random.seed", envir = env)
      }
    }
  }
}

# Chunk k of the tests: a function's k-th call (NULL past the last), or
# tests (k - 1) * chunk_size + 1 onwards of a matrix or data frame of n.
chunk_of <- function(x, k, n, chunk_size) {
  if (is.function(x)) return(x(k))
  i <- ((k - 1) * chunk_size + 1):min(n, k * chunk_size)
  if (is.data.frame(x)) x[i, , drop = FALSE] else x[, i, drop = FALSE]
}

# The chunks of a run as futures, one chunk per future and about one
# future per worker: each computes its chunk as the sequential loop does
# and writes the file itself, so that the main session only reads the
# chunks, ships them and collects small statuses, while the workers
# compute. The main session holds at most `workers` chunks in flight (16
# for a plan with no bound on its workers). A chunk that fails stops the
# run: no new chunk starts, the chunks in flight are written, and the
# error names the failed chunk (the first, by number, if several did).
# A short chunk that turns out not to be the last is refused as in the
# sequential loop, whatever order the chunks finished in.
run_on_workers <- function(x, p, dir, run, args, compact, format, chunks, n,
                           n_chunks, total, workers) {
  chunk_size <- run$settings$chunk_size
  limit <- if (is.finite(workers)) workers else 16
  # The workers write into the folder by its full path: a worker's working
  # folder need not be the main session's.
  full_dir <- normalizePath(dir, mustWork = TRUE)
  common <- list(p = p, args = args, seed = run$seed, kind = run$settings$kind,
                 compact = compact, format = format, dir = full_dir,
                 chunk_size = chunk_size, build = build_info())
  pending <- list()
  done <- skipped <- 0L
  read <- 0
  shorts <- integer(0)
  failed <- NULL
  fail <- function(k, ...) {
    if (is.null(failed) || k < failed$k) {
      failed <<- list(k = k, message = paste0(...))
    }
  }
  check_shorts <- function() {
    late <- shorts[shorts < read]
    if (length(late)) {
      fail(min(late), "chunk ", min(late), " of 'x' held fewer than ",
           "chunk_size (", big_mark(chunk_size), ") tests but was not the ",
           "last: every chunk but the last must hold chunk_size tests")
    }
  }
  settle <- function(job) {
    status <- tryCatch(future::value(job$future), error = function(e) e)
    k <- job$k
    if (inherits(status, "error")) {
      fail(k, "chunk ", k, " (from test ", sprintf("%.0f", job$first), ") ",
           "failed, and is left for the next run: ", conditionMessage(status))
    } else if (status$rows > chunk_size) {
      fail(k, "chunk ", k, " of 'x' holds ", big_mark(status$rows),
           " tests, more than chunk_size (", big_mark(chunk_size), ")")
    } else if (!status$written) {
      fail(k, "cannot write chunk ", k, " into 'dir' (", dir, ")")
    } else {
      done <<- done + 1L
      if (status$rows < chunk_size) shorts <<- c(shorts, k)
    }
  }
  # Settles the futures that are done; with `wait`, waits for one at least.
  collect <- function(wait) {
    repeat {
      # A worker lost shows as an error here: its future counts as done,
      # and its value names the chunk.
      ready <- vapply(pending, function(job) {
        tryCatch(future::resolved(job$future), error = function(e) TRUE)
      }, NA)
      if (!wait || any(ready) || !length(pending)) break
      Sys.sleep(0.005)
    }
    for (job in pending[ready]) settle(job)
    pending <<- pending[!ready]
    check_shorts()
  }
  # Leaving early (the function x, or a file of counts, failed in the main
  # session): the chunks in flight are still written.
  on.exit(while (length(pending)) collect(wait = TRUE))
  # The job's function and the build check go with each future, so that
  # a worker with another Plivex is refused by the main session's check.
  job_fun <- write_chunk_job
  check <- run_job
  withCallingHandlers({
    k <- 0L
    while (k < n_chunks && is.null(failed)) {
      k <- k + 1L
      status <- chunk_status(k, chunks, dir, format)
      if (status != "due") {
        skipped <- skipped + (status == "written")
        next
      }
      first <- (k - 1) * chunk_size + 1
      chunk <- chunk_of(x, k, n, chunk_size)
      if (is.null(chunk)) {
        total <- k - 1L
        break
      }
      read <- k
      collect(wait = FALSE)
      while (length(pending) >= limit && is.null(failed)) collect(wait = TRUE)
      if (!is.null(failed)) break
      a <- c(common, list(chunk = chunk, k = k, first = first,
                          file = chunk_file(full_dir, k, format)))
      rm(chunk)
      pending[[length(pending) + 1L]] <- list(k = k, first = first,
        future = future::future(
          quote(job_fun(a, check)), substitute = FALSE,
          globals = list(job_fun = job_fun, check = check, a = a),
          packages = "Plivex", seed = FALSE,
          label = sprintf("multinom_tests_run-%d", k)))
      rm(a)
    }
    while (length(pending)) collect(wait = TRUE)
  }, interrupt = function(e) {
    pending <<- list()
    restart_workers(paste0("multinom_tests_run() was interrupted; its ",
                           "workers were restarted"))
  })
  if (!is.null(failed)) stop_arg(failed$message)
  list(done = done, skipped = skipped, total = total)
}

# One chunk of a run on a worker: the build check first (the main
# session's, carried by the future), then the chunk as the sequential loop
# computes it, under the run's seed and generator kind and the plan
# sequential, written under a temporary name and renamed. Returns the
# chunk's tests and whether it was written (not when it holds more than
# chunk_size tests), and leaves the worker's generator and plan as they
# were.
write_chunk_job <- function(a, check) {
  check(list(), NULL, NULL, NULL, build = a$build)
  restore_rng <- rng_restorer()
  on.exit(restore_rng())
  if (!inherits(future::plan(), "sequential")) {
    old <- future::plan("list")
    future::plan(future::sequential)
    on.exit(future::plan(old), add = TRUE)
  }
  set.seed(a$seed, kind = a$kind[1L], normal.kind = a$kind[2L],
           sample.kind = a$kind[3L])
  res <- do.call(multinom_tests, c(list(a$chunk, a$p), a$args,
                                   list(first_test = a$first,
                                        compact = a$compact)))
  rows <- nrow(res)
  if (rows > a$chunk_size) return(list(rows = rows, written = FALSE))
  tmp <- tempfile(sprintf("chunk-%06d-", a$k), tmpdir = a$dir,
                  fileext = ".part")
  write_chunk(res, tmp, a$format)
  written <- file.rename(tmp, a$file)
  if (!written) unlink(tmp)
  list(rows = rows, written = written)
}

# A seed as set.seed() takes it, checked here so that a bad one stops the
# run before any chunk.
check_seed <- function(seed) {
  if (is.numeric(seed) && !is.object(seed) && length(seed) == 1L &&
      !is.na(seed) && seed == trunc(seed) && abs(seed) <= .int_max) {
    return(as.integer(seed))
  }
  stop_arg("'seed' must be NULL or a single whole number, not ",
           describe(seed))
}

# Where chunk k of a run stands for this call: "other" (the call was
# given `chunks` without k), "written" (its file is there) or "due".
chunk_status <- function(k, chunks, dir, format) {
  if (!is.null(chunks) && !k %in% chunks) return("other")
  if (file.exists(chunk_file(dir, k, format))) "written" else "due"
}

chunk_file <- function(dir, k, format) {
  file.path(dir, sprintf("chunk-%06d.%s", k, format))
}

need_nanoparquet <- function() {
  if (!requireNamespace("nanoparquet", quietly = TRUE)) {
    stop_arg("format = \"parquet\" needs the package nanoparquet: ",
             "install.packages(\"nanoparquet\"), or use format = \"rds\"")
  }
}

write_chunk <- function(res, file, format) {
  if (format == "rds") {
    # Uncompressed: gzip would take about ten times as long to write a
    # chunk as to compute a million genotype tests.
    saveRDS(res, file, compress = FALSE)
  } else {
    nanoparquet::write_parquet(as_plain_frame(res), file)
  }
}

# A chunk file's columns (all of them for NULL) as a plain data frame.
read_chunk <- function(file, columns = NULL) {
  if (endsWith(file, ".rds")) {
    part <- readRDS(file)
    return(if (is.null(columns)) part else part[columns])
  }
  need_nanoparquet()
  as_plain_frame(nanoparquet::read_parquet(file, col_select = columns))
}

as_plain_frame <- function(d) {
  class(d) <- "data.frame"
  d
}

# The chunks of a file of counts, read in order through one connection:
# read(k) skips the lines of the chunks before k not yet passed (chunks
# already on disk) and returns chunk k as a data frame, or NULL past the
# end. Column kinds are fixed from the first tests, the same for every
# chunk and every run of the folder.
counts_file_reader <- function(path, chunk_size) {
  con <- file(path, open = "r")
  header <- readLines(con, n = 1L, warn = FALSE)
  if (!length(header)) {
    close(con)
    stop_arg("the file of counts ", dQuote(path, FALSE), " is empty: it ",
             "must start with a header line naming its columns")
  }
  sep <- if (grepl("\t", header)) "\t" else if (grepl(",", header)) "," else ""
  quote <- "\""
  fields <- scan(text = header, what = "", sep = sep, quote = quote,
                 quiet = TRUE, na.strings = character(0))
  columns <- make.names(fields, unique = TRUE)
  first <- utils::read.table(path, header = TRUE, sep = sep, quote = quote,
                             nrows = 1000L, comment.char = "",
                             colClasses = "character", check.names = FALSE,
                             na.strings = character(0))
  what <- lapply(first, function(v) vector(typeof(utils::type.convert(v, as.is = TRUE)), 0L))
  names(what) <- columns
  at <- 1L
  skip <- function(k) {
    while (at < k) {
      left <- chunk_size
      while (left > 0) {
        got <- length(readLines(con, n = min(left, 1e5), warn = FALSE))
        if (!got) return(FALSE)
        left <- left - got
      }
      at <<- at + 1L
    }
    TRUE
  }
  read <- function(k) {
    if (!skip(k)) return(NULL)
    cols <- tryCatch(
      scan(con, what = what, nmax = chunk_size, sep = sep, quote = quote,
           quiet = TRUE, comment.char = "", multi.line = FALSE,
           na.strings = "NA", strip.white = sep != ""),
      error = function(e) {
        stop_arg("the file of counts ", dQuote(path, FALSE), ", chunk ", k,
                 " (from line ", sprintf("%.0f", (k - 1) * chunk_size + 2),
                 "): ", conditionMessage(e), " (each column is read as the ",
                 "kind of value it holds in the file's first 1,000 tests)")
      })
    at <<- k + 1L
    if (!length(cols[[1L]])) return(NULL)
    attr(cols, "row.names") <- .set_row_names(length(cols[[1L]]))
    class(cols) <- "data.frame"
    cols
  }
  list(read = read, close = function() close(con))
}

# The run's seed and settings: read from `dir` on a rerun, which must match
# them, else written there. A seed of NULL on the first run is drawn from
# the session's generator.
run_manifest <- function(dir, seed, chunk_size, compact, p, args, kind,
                         format) {
  path <- file.path(dir, "run.rds")
  settings <- list(chunk_size = chunk_size, compact = compact, p = p,
                   args = args, kind = kind, format = format)
  if (file.exists(path)) {
    run <- readRDS(path)
    if (!is.null(seed) && !identical(seed, run$seed)) {
      stop_arg("'dir' (", dir, ") holds a run with seed ", run$seed, ", not ",
               seed, ": use another folder, or that seed")
    }
    differ <- names(settings)[!vapply(names(settings), function(f) {
      identical(settings[[f]], run$settings[[f]])
    }, NA)]
    if (length(differ)) {
      stop_arg("'dir' (", dir, ") holds a run with other settings (",
               paste(differ, collapse = ", "), "): use another folder, or ",
               "the run's own settings")
    }
    return(run)
  }
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  run <- list(seed = seed, settings = settings, n_chunks = NA_real_,
              version = build_info())
  write_manifest(run, dir)
  run
}

write_manifest <- function(run, dir) {
  tmp <- tempfile("run", tmpdir = dir, fileext = ".part")
  saveRDS(run, tmp)
  if (!file.rename(tmp, file.path(dir, "run.rds"))) {
    unlink(tmp)
    stop_arg("cannot write run.rds into 'dir' (", dir, ")")
  }
}

run_handle <- function(dir) {
  run <- readRDS(file.path(dir, "run.rds"))
  files <- list.files(dir, "^chunk-[0-9]+[.](rds|parquet)$",
                      full.names = TRUE)
  structure(list(dir = dir, seed = run$seed, n_chunks = run$n_chunks,
                 files = sort(files)),
            class = "multinom_tests_run")
}

#' Results of a run kept on disk
#'
#' Read a [multinom_tests_run()] folder back, one chunk file at a time, so
#' that only the columns asked for are ever held for the whole run.
#' `run_results()` binds the chunks (all columns, or `columns`);
#' `run_p_values()` gives every test's p-value, adjusted over the whole run
#' by [stats::p.adjust()] with `adjust` (for instance `"BH"`, Benjamini and
#' Hochberg 1995); `run_top()` gives the `n` tests with the smallest
#' p-values, holding no more than `n` rows besides one chunk. [plot()]
#' draws the run as [plot.multinom_test()] draws a [multinom_tests()]
#' result, from the columns it needs.
#'
#' @param run A handle from [multinom_tests_run()], or its folder.
#' @param columns `NULL` for every column, or the names of those to keep.
#' @param adjust A method of [stats::p.adjust()]; `"none"` leaves the
#'   p-values as they are.
#' @param n How many tests.
#' @param x A handle from [multinom_tests_run()].
#' @param ... Passed to [plot.multinom_test()], or ignored.
#' @return `run_results()` and `run_top()`: a `multinom_tests` data frame;
#'   `run_p_values()`: a numeric vector, in test order.
#' @export
run_results <- function(run, columns = NULL) {
  run <- as_run(run)
  parts <- lapply(run$files, read_chunk, columns = columns)
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  class(out) <- c("multinom_tests", "data.frame")
  out
}

#' @rdname run_results
#' @export
run_p_values <- function(run, adjust = "none") {
  run <- as_run(run)
  adjust <- check_choice(adjust, "adjust", stats::p.adjust.methods)
  p <- unlist(lapply(run$files, function(f) read_chunk(f, "p.value")[[1L]]),
              use.names = FALSE)
  if (adjust == "none") p else stats::p.adjust(p, adjust)
}

#' @rdname run_results
#' @export
run_top <- function(run, n = 10) {
  run <- as_run(run)
  n <- check_count(n, "n")
  top <- NULL
  for (f in run$files) {
    # A Parquet chunk's p-values first, and its other columns only when it
    # has a test better than the n-th so far (a later chunk's tie loses).
    part <- if (endsWith(f, ".rds")) readRDS(f)
    pv <- if (is.null(part)) read_chunk(f, "p.value")[[1L]] else part$p.value
    best <- utils::head(order(pv), n)
    last <- if (!is.null(top) && nrow(top) == n) top$p.value[n] else NA
    if (!is.na(last) && all(pv[best] >= last, na.rm = TRUE)) next
    if (is.null(part)) part <- read_chunk(f)
    # A chunk's own best first, then the best of those and the best so far;
    # order() keeps ties in test order, so this is the whole run's order.
    part <- part[best, , drop = FALSE]
    part <- rbind(top, part)
    top <- part[utils::head(order(part$p.value), n), , drop = FALSE]
  }
  rownames(top) <- NULL
  class(top) <- c("multinom_tests", "data.frame")
  top
}

#' @rdname run_results
#' @export
plot.multinom_tests_run <- function(x, ...) {
  graphics::plot(run_results(x, c("test", "n", "method", "p.value",
                                  "log.p.value")), ...)
}

#' @export
print.multinom_tests_run <- function(x, ...) {
  k <- length(x$files)
  total <- x$n_chunks
  cat("A run of multinom_tests() in '", x$dir, "', seed ", x$seed, ": ", k,
      " chunk", if (k != 1L) "s", if (is.finite(total)) {
        if (k == total) ", complete" else paste0(" of ", total)
      } else {
        ", not yet run to its end"
      }, "\n", sep = "")
  invisible(x)
}

as_run <- function(run) {
  if (inherits(run, "multinom_tests_run")) return(run_handle(run$dir))
  if (is.character(run) && length(run) == 1L &&
      file.exists(file.path(run, "run.rds"))) {
    return(run_handle(run))
  }
  stop_arg("'run' must be a handle from multinom_tests_run() or its folder, ",
           "not ", describe(run))
}
