#' Many multinomial goodness-of-fit tests, sequentially or in parallel
#'
#' Runs [multinom_test()] once per test, for instance once per gene, sample
#' or region, and returns one row per test, ready for [stats::p.adjust()].
#'
#' The tests run through [future.apply::future_lapply()], so
#' [future::plan()] chooses where: sequentially (the default), on local
#' cores (`plan(multisession)` or `plan(multicore)`), or on other machines
#' and schedulers (`plan(cluster, workers = ...)`, \pkg{future.batchtools}).
#' The package starts no workers itself. Each test draws from its own
#' parallel random stream, so for one [set.seed()] the results are
#' identical whatever the backend and number of workers, though they differ
#' from a loop of [multinom_test()] calls. With `method = "auto"`, each
#' test picks its own method by the rule described in [multinom_test()].
#'
#' @section Random streams, and runs cut into calls:
#' A call draws one number from the session's generator,
#' `s <- sample.int(.Machine$integer.max, 1)`, whatever the plan and the
#' number of tests, and leaves the generator's kind as it was. The tests'
#' streams are L'Ecuyer-CMRG streams (L'Ecuyer, Simard, Chen and Kelton
#' 2002), as [parallel::nextRNGStream()] makes them: test `i` of the run
#' draws from the stream `i` streams on from `set.seed(s)` under
#' `RNGkind("L'Ecuyer-CMRG")`. A test's number is `first_test` for the
#' call's first test, and counts on from there, so a run can be cut into
#' calls, in one session or in many, by hand or by a scheduler: with the
#' same [set.seed()] (and generator kind) before each call and
#' `first_test = k` for the call on tests `k` to `m`, the call returns
#' exactly rows `k` to `m` of the call on the whole run, labels included:
#' ```
#' set.seed(1); whole <- multinom_tests(x, p)
#' set.seed(1); part <- multinom_tests(x[, 101:200], p, first_test = 101)
#' # part equals whole[101:200, ], row names aside
#' ```
#' A missing label among labelled tests is the test's number as well;
#' the suffixes that tell repeated labels apart are made among the call's
#' own tests. Inside a future started with a seed the kind is
#' L'Ecuyer-CMRG: there, `set.seed(1, kind = "Mersenne-Twister")` repeats a
#' main session's `set.seed(1)`.
#'
#' @section Chunks:
#' The tests are cut into chunks, and chunk `c` of `C` holds tests `c`,
#' `c + C`, `c + 2C`, and so on: a block of costly tests (the signals of
#' one genome region, which run all their Monte Carlo replicates while the
#' null tests around them stop early) is shared by every chunk instead of
#' sitting in one. By default there is one chunk per worker
#' ([future::nbrOfWorkers()]); `chunk_size` sets the tests per chunk
#' instead. Each worker's future runs every so many-th chunk, so a plan
#' makes at most one future per worker, and as many as there are chunks
#' when there are fewer: on a scheduler, `chunk_size` is how many jobs a
#' call makes. Every chunk plans its totals and searches its distinct count
#' vectors anew, so many small chunks cost exact tests more time. The
#' results do not depend on the chunking.
#'
#' Progress is reported through \pkg{progressr}, one step per test: wrap the
#' call in [progressr::with_progress()] or turn on
#' `progressr::handlers(global = TRUE)` to see it. Tests that share `p` run
#' in steps timed to take about a second each (from 16 tests up), so the
#' bar moves about once a second, in a sequential run too; the steps change
#' no result.
#'
#' Every test is checked before any runs; a bad one stops the call with its
#' index (and name) and what was wrong. The one refusal that comes only once
#' a search runs, an exact search whose list outgrows its memory cap, names
#' its test too; the exact searches of each step of a shared-`p` batch run
#' from the largest total down, so that it comes before the smaller tests
#' of the step run. A matrix or data frame whose tests
#' share `p` is checked in one pass. Each future carries only its own tests
#' and the shared probabilities, so a worker's memory grows with its share
#' of the input, not with the whole of it.
#'
#' Ctrl-C stops the call. The workers of a parallel plan would go on with
#' their share of the interrupted run, and the next call would wait on
#' them, so the plan is set again (the same plan, with fresh workers), and
#' a message says so. The same happens when a future fails: an error in a
#' chunk names the chunk's tests, and a worker lost names the tests of the
#' chunks it held. A worker whose Plivex is another version or another
#' build (other sources) than the main session's is refused before it
#' computes anything, with both versions and builds in the message.
#'
#' With `stop_hits`, most null tests stop after a few dozen replicates (see
#' [multinom_test()]), which is where a genome-wide run spends most of its
#' time.
#'
#' @param x Counts, in one of three layouts:
#'   * a data frame (or tibble) with one test per row, such as the output of
#'   `qtl::geno.table()`. When `p` is named, its names pick the count
#'     columns, in `p`'s order (each test's own names, for a per-test `p`);
#'     otherwise every numeric column is a category. The tests are labelled
#'     by the row names when they are set and are not row numbers (as
#'     `geno.table()` names its markers), else by the first text or factor
#'     column that is not a count column and whose values are unique, else
#'     by row numbers left by a subset, else by that column's values made
#'     unique (with a warning);
#'   * a numeric matrix with one test per column, like the output of
#'     [rmultinom()], labelled by its column names. When `p` is named and
#'     the matrix's column names (not its row names) hold `p`'s names, it
#'     is read as one test per row. An unnamed matrix with one column per
#'     category but a different number of rows is refused with a hint to
#'     pass `t(x)`;
#'   * a list of count vectors or one-way tables, labelled by its names.
#'
#'   A missing label becomes the test's index, and repeated labels get a
#'   suffix, so that every test has its own.
#'
#'   When names pick the columns (or rows) of a data frame or matrix, no
#'   count is dropped in silence. Another column counts as counts when its
#'   values are non-negative whole numbers (or `NA`) and its name is none of
#'   the names that say otherwise: a chromosome (`chr`, `chrom`, ...), a
#'   position (`pos`, `position`, `cM`, `bp`, `start`, ...), the individuals
#'   not typed (`missing`), a p-value or score (`P.value`, `p`, `lod`, ...),
#'   a total or an index (`n`, `total`, `id`, ...), compared in lower case
#'   without punctuation, the longer ones also as a word of a name
#'   (`pos_bp`). Text, factor and logical columns are labels or flags, and a
#'   column with a fraction or a negative value is a measurement. A test
#'   whose row holds counts in such a column that its `p` does not name is
#'   flagged in the result's `untested` column, and one message for the run
#'   names the columns and how many tests have counts there. In
#'   `geno.table()`'s output these are the dominant classes (`not.BB`,
#'   `not.AA`), the hemizygous X classes (`AY`, `BY`), the X classes by
#'   cross direction (`ABf`, `ABr`), and the partly informative classes of
#'   a four-way cross (`A`, `B`, `C`, `D`, `AC.BD`, `BC.AD`, `not.AC`, ...):
#'   a per-test `p` that names each marker's own classes tests them
#'   (see `vignette("genotypes", "Plivex")`).
#' @param p Category probabilities: one vector shared by all tests, or one
#'   per test, as a list or a matrix with one column per test. Named
#'   probabilities are matched to named counts as in [multinom_test()]; with
#'   a data frame or a named matrix, their names pick each test's count
#'   columns (or rows), the row names of a matrix `p` for every test alike,
#'   the names of each element of a list `p` for its own test, so that
#'   tests of one call can use different columns (an X-chromosome marker its
#'   hemizygous classes, a dominant marker its dominant class). Name every
#'   element of a list `p`, or none.
#' @param N1 Optional first-sample counts, as in [multinom_test()]: `NULL`,
#'   one vector shared by all tests, or one per test, shaped like `p`.
#' @param first_test The number, in the whole run, of the call's first test
#'   (see "Random streams, and runs cut into calls"): it picks the tests'
#'   random streams and labels the tests that have no label. The default, 1,
#'   is a run in one call.
#' @param chunk_size `NULL` (the default: one chunk per worker) or the
#'   number of tests in a chunk (see "Chunks").
#' @param compact `TRUE` for a compact result, for very large runs: the
#'   columns `test`, `n`, `method`, `p.value` and `log.p.value` only, the
#'   same values as in the full result, in about a third of its memory.
#' @inheritParams multinom_test
#'
#' @return A data frame of class `multinom_tests`, which [plot()] draws (see
#'   [plot.multinom_test()]), `print()` shows compactly (see
#'   [print.multinom_tests()]) and `broom::tidy()` and `broom::glance()`
#'   summarise, with one row per test and columns `test` (the label, or the
#'   test's number, an integer counted from `first_test`, when the tests
#'   have no labels), then the
#'   columns of a data frame `x` that are not counts (such as `chr`,
#'   `missing` and `P.value` of `geno.table()`, or a position), under their
#'   own names or prefixed with `x.` where a name is one of the result's,
#'   then `n` (the test's total count), `untested` (present when some test
#'   has counts in columns that its `p` does not name: those counts), `method` (the method that
#'   ran: `"exact"`, `"mc"`, `"importance"`, or `"mc+importance"` where
#'   `"auto"` refined a Monte Carlo run), `statistic` (the statistic of the
#'   counts: their log-probability, G or X-squared), `p.value`,
#'   `log.p.value`, `hits` and `replicates` (Monte Carlo: the hits and the
#'   replicates that ran, fewer than `n_sim` for a test stopped by
#'   `stop_hits`; `NA` for exact tests), `conf.low` and `conf.high` (the
#'   Monte Carlo interval of [multinom_test()]; `NA` for exact tests) and
#'   `std.err` (0 for exact tests), and for importance sampling `rel.se`,
#'   `draws`, `theta` and `p.upper` (`NA` otherwise), as in
#'   [multinom_test()]. With `compact = TRUE`, only `test`, `n`, `method`,
#'   `p.value` and `log.p.value`.
#'
#'   A test with no counts (`n` of 0) or a single category has p = 1, its
#'   only possible outcome, which says nothing about the null: in a genome
#'   run these are untyped markers. The call says in one message how many
#'   there are; drop them (`res[res$n > 0, ]`) before [stats::p.adjust()].
#' @export
#' @examples
#' set.seed(1)
#' p <- c(0.25, 0.5, 0.25)
#' counts <- data.frame(gene = c("g1", "g2", "g3"), AA = c(5, 12, 2),
#'                      Aa = c(14, 4, 5), aa = c(6, 9, 3))
#' res <- multinom_tests(counts, p)
#' res$q.value <- p.adjust(res$p.value, "BH")
#' res
#'
#' # One test per column, by Monte Carlo
#' multinom_tests(rmultinom(5, 40, p), p, method = "mc", n_sim = 2000)
#'
#' # The same call on 2 local cores: the same results. On a cluster, the
#' # plan would be future::plan(future::cluster, workers = c("node1", "node2")).
#' old <- future::plan(future::multisession, workers = 2)
#' set.seed(1)
#' identical(multinom_tests(counts, p)$p.value, res$p.value)
#' future::plan(old)
multinom_tests <- function(x, p, N1 = NULL,
                           method = c("auto", "exact", "mc", "importance"),
                           statistic = c("prob", "llr", "chisq"),
                           n_sim = 10000L, stop_hits = NULL,
                           sampler = c("R", "fast"), rel_se = 0.05,
                           max_draws = 1e5, rescale.p = FALSE,
                           first_test = 1, chunk_size = NULL,
                           compact = FALSE) {
  method <- check_choice(method, "method", .methods)
  settings <- check_settings(method, check_statistic(statistic, method),
                             n_sim, stop_hits, sampler, rel_se, max_draws)
  rescale.p <- check_flag(rescale.p, "rescale.p")
  first_test <- check_first_test(first_test)
  if (!is.null(chunk_size)) chunk_size <- check_chunk_size(chunk_size)
  compact <- check_flag(compact, "compact")
  batch <- prepare_tests(x, p, N1, rescale.p, first_test)
  n <- length(batch$labels)
  check_last_test(first_test, n)
  plan_tests(batch, settings, first_test)

  # One random stream per test, numbered from the run's first test, so that
  # results depend neither on where a test runs, nor on the chunk it is in,
  # nor on how a run was cut into calls. A chunk holds only its own tests
  # and the stream of its first test.
  base <- base_stream()
  # The call draws one number from the session's generator (base_stream())
  # and no other: whatever future.apply draws for its seeds is undone, so
  # the session's stream does not depend on its version or on the plan.
  session_seed <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", session_seed, envir = globalenv()))
  # Chunk c holds every n_chunks-th test from test c, so that a block of
  # costly tests (the signals of a genome region) is shared by every chunk
  # instead of sitting in one; each worker's future runs every so many-th
  # chunk.
  workers <- future::nbrOfWorkers()
  n_chunks <- chunk_count(n, chunk_size, workers)
  # A chunk of shared-p tests is one count matrix: future sizes and
  # serialises each object of a future, which costs far more for thousands
  # of small vectors than for one matrix of the same numbers.
  chunks <- lapply(seq_len(n_chunks), function(c) {
    i <- seq(c, n, by = n_chunks)
    tests <- if (is.matrix(batch$tests)) {
      batch$tests[, i, drop = FALSE]
    } else {
      batch$tests[i]
    }
    list(tests = tests, start = advance_stream(base, first_test - 1 + c),
         stride = n_chunks, first = first_test - 1 + c, pos = c,
         count = length(i))
  })
  n_jobs <- min(n_chunks, max(1, workers))
  jobs <- lapply(seq_len(n_jobs), function(j) seq(j, n_chunks, by = n_jobs))
  tick <- progressr::progressor(steps = n)
  # A search that outgrows its list is refused only once it runs; the
  # refusal names its test, as the plan's refusals do.
  done <- tryCatch(
    withCallingHandlers(
      future.apply::future_lapply(
        lapply(jobs, function(j) chunks[j]), run_job,
        shared = batch$shared[c("p", "N1")], settings = settings, tick = tick,
        compact = compact, build = build_info(), future.seed = TRUE,
        future.chunk.size = 1, future.label = "multinom_tests-%d"
      ),
      interrupt = function(e) restart_workers()
    ),
    plivex_list_full = function(e) {
      stop_arg(test_name(first_test - 1 + e$test, batch$labels[e$test]), ": ",
               conditionMessage(e))
    },
    error = function(e) job_failed(e, chunks, jobs)
  )
  rm(chunks)
  rows <- if (n_chunks == 1L) done[[1L]][[1L]] else {
    # Every chunk's columns back in their tests' places.
    placed <- matrix(NA_real_, nrow(done[[1L]][[1L]]), n,
                     dimnames = list(rownames(done[[1L]][[1L]]), NULL))
    for (j in seq_len(n_jobs)) {
      for (k in seq_along(jobs[[j]])) {
        placed[, seq(jobs[[j]][k], n, by = n_chunks)] <- done[[j]][[k]]
        done[[j]][k] <- list(NULL)
      }
    }
    placed
  }
  rm(done)
  totals <- if (is.null(batch$shared)) {
    vapply(batch$tests, function(t) sum(t$x), 0)
  } else {
    colSums(batch$shared$m)
  }
  if (compact) {
    out <- data.frame(test = batch$labels, n = totals,
                      method = .kinds[rows["kind", ] + 1],
                      p.value = rows["p_value", ], log.p.value = rows["log_p", ],
                      stringsAsFactors = FALSE)
    rm(rows)
    note_empty(out, batch)
    note_unrepresentable(out, first_test)
    class(out) <- c("multinom_tests", "data.frame")
    return(out)
  }
  records <- split_records(rows)
  rm(rows)
  out <- tests_frame(records, batch$labels, totals, records$statistic, settings,
                     batch$layout)
  rm(records)
  note_untested(batch$layout, nrow(out))
  note_empty(out, batch)
  note_unrepresentable(out, first_test)
  class(out) <- c("multinom_tests", "data.frame")
  out
}

# Tests whose tail importance sampling could not represent, where the exact
# search would take too long, have no p-value; one warning names them, and
# the other tests keep theirs.
note_unrepresentable <- function(out, first_test) {
  bad <- which(out$method == "importance" & is.na(out$p.value))
  if (!length(bad)) return(invisible())
  names <- vapply(utils::head(bad, 5L), function(i) {
    test_name(first_test - 1 + i, out$test[i])
  }, "")
  warning(length(bad), " of ", nrow(out), " tests (", paste(names, collapse = ", "),
          if (length(bad) > 5L) ", ...", ") have no p-value: importance ",
          "sampling cannot represent their tails, and the exact search would ",
          "take too long; method = \"mc\" gives an upper bound for them",
          call. = FALSE)
}

# A test with no counts, or with a single category, has p = 1 whatever it
# holds: one message for the whole call says how many, so that a genome
# run can drop them before adjusting for multiple testing.
note_empty <- function(out, batch) {
  single <- if (is.null(batch$shared)) {
    vapply(batch$tests, function(t) length(t$x) == 1L, NA)
  } else {
    rep(length(batch$shared$p) == 1L, nrow(out))
  }
  empty <- out$n == 0 | single
  if (!any(empty)) return(invisible())
  k <- sum(empty)
  # Counts in columns that p does not name were reported just before.
  untested <- batch$layout$untested
  elsewhere <- if (is.null(untested)) 0L else sum(empty & untested > 0)
  message(big_mark(k), " of ", big_mark(nrow(out)), " tests ",
          if (k == 1L) "has" else "have", " ",
          if (!any(single)) "no counts" else if (all(out$n[empty] > 0))
            "a single category" else "no counts or a single category",
          if (elsewhere > 0L) {
            paste0(" in the columns tested (", if (elsewhere == k) {
              if (k == 1L) "it has" else "all have"
            } else {
              paste0(big_mark(elsewhere), " of them have")
            }, " counts in other columns, as said above)")
          },
          ", so p = 1 whatever the data: drop ",
          if (k == 1L) "it" else "them", " before p.adjust()",
          if (!any(single)) ", for instance with res[res$n > 0, ]")
}

# An interrupt stops the main session, not the workers: they go on with
# their chunks, and the next call would wait on them (with progressr's
# global handlers, indefinitely). The plan is set again, which stops those
# workers and starts fresh ones, and the interrupt goes on.
restart_workers <- function(
    msg = "multinom_tests() was interrupted; its workers were restarted") {
  if (inherits(future::plan(), "sequential")) return(invisible())
  old <- future::plan("list")
  future::plan(future::sequential)
  future::plan(old)
  message(msg)
  invisible()
}

# Plans every test before any runs, so that a refusal stops the call at
# once and names its test. Only an explicit exact or importance method can
# refuse; auto and Monte Carlo always have a method that runs.
plan_tests <- function(batch, s, first = 1) {
  if (!s$method %in% c("exact", "importance")) return(invisible())
  shared <- batch$shared
  n <- length(batch$labels)
  for (i in seq_len(n)) {
    plan <- if (is.null(shared)) {
      t <- batch$tests[[i]]
      plan_test(t$x, t$p, s)
    } else {
      plan_test(batch$tests[, i], shared$p, s)
    }
    if (!is.null(plan$refuse)) {
      stop_arg(test_name(first - 1 + i, batch$labels[i]), ": ", plan$refuse)
    }
  }
  invisible()
}

# How many chunks a run of n tests is cut into: enough for chunks of at
# most `size` tests, or by default one per worker. A chunk holds every
# n_chunks-th test, so it needs no more than that to share out the costly
# tests; and every chunk plans its totals and searches its distinct count
# vectors anew, which for a million genotype tests costs about a fiftieth
# of a second per chunk.
chunk_count <- function(n, size, workers) {
  if (is.null(size)) return(max(1, min(n, workers)))
  ceiling(n / size)
}

# The chunks of one worker's future, one after another, each ticking the
# progress bar when it is done. A worker whose Plivex is not the main
# session's (`build`, build_info()) is refused before it computes anything;
# the check is written out here, not called, because this body is what the
# future carries, while another Plivex may lack any helper. An error in a
# chunk names the chunk's tests.
run_job <- function(job, shared, settings, tick, compact = FALSE,
                    build = NULL) {
  if (!is.null(build)) {
    here <- list(
      version = format(utils::packageVersion("Plivex")),
      id = get0(".build_id", envir = asNamespace("Plivex"), inherits = FALSE)
    )
    if (!identical(here, build)) {
      show <- function(b) {
        paste0(b$version, " (build ", if (is.null(b$id)) "unknown" else b$id, ")")
      }
      stop(structure(class = c("plivex_build_mismatch", "error", "condition"),
        list(message = paste0(
          "the worker on ", Sys.info()[["nodename"]], " (process ", Sys.getpid(),
          ") runs Plivex ", show(here), ", the main session Plivex ",
          show(build), ": install the same Plivex for every worker (that ",
          "worker's libraries: ", paste(.libPaths(), collapse = ", "), ")"),
          call = NULL)))
    }
  }
  lapply(job, function(chunk) {
    withCallingHandlers(
      run_chunk(chunk, shared = shared, settings = settings, tick = tick,
                compact = compact),
      error = function(e) {
        # The list-full refusal names its test by itself (run_chunk()).
        if (inherits(e, "plivex_list_full")) return()
        stop(structure(class = c("plivex_chunk_error", "error", "condition"),
          list(message = paste0(chunk_tests(chunk), ": ", conditionMessage(e)),
               call = NULL)))
      })
  })
}

# "tests 3 to 98, every 5th", "tests 1 to 40" or "test 7": the tests of a
# chunk, by their numbers in the run.
chunk_tests <- function(chunk) {
  first <- chunk$first
  if (chunk$count == 1L) return(paste0("test ", sprintf("%.0f", first)))
  last <- first + (chunk$count - 1) * chunk$stride
  paste0("tests ", sprintf("%.0f", first), " to ", sprintf("%.0f", last),
         if (chunk$stride > 1) paste0(", every ", ordinal(chunk$stride)))
}

ordinal <- function(k) {
  suffix <- if (k %% 100 %in% 11:13) "th" else
    c("th", "st", "nd", "rd", rep("th", 6))[k %% 10 + 1]
  paste0(sprintf("%.0f", k), suffix)
}

# A future that failed: a worker refused for its build, or a chunk's error
# (which names its tests), goes on as it is; a worker lost, or any other
# failure of the future itself, is named by the chunks it held. Either way
# the other workers would go on with their chunks and the next call would
# wait on them, so they are restarted first, as after an interrupt.
job_failed <- function(e, chunks, jobs) {
  restart_workers(paste0("multinom_tests() failed; its workers were ",
                         "restarted"))
  if (inherits(e, c("plivex_build_mismatch", "plivex_chunk_error"))) {
    stop(e)
  }
  msg <- conditionMessage(e)
  j <- regmatches(msg, regexec("multinom_tests-([0-9]+)", msg))[[1L]]
  if (length(j) == 2L && as.integer(j[2L]) <= length(jobs)) {
    held <- chunks[jobs[[as.integer(j[2L])]]]
    names <- vapply(utils::head(held, 3L), chunk_tests, "")
    stop_arg("a future running ", paste(names, collapse = "; "),
             if (length(held) > 3L) paste0("; and ", length(held) - 3L,
                                           " more chunks"),
             " failed: ", msg)
  }
  stop(e)
}

# One chunk of tests on a worker: a function of the namespace, so that what
# a future carries is its arguments, not a caller's frame. Tests that share
# p run as one batch (run_batch()); tests with their own p one at a time,
# each on its own stream. Returns the run records, one column per test,
# with a row for the statistic, or with `compact` only the rows of a
# compact result (compact_rows()).
run_chunk <- function(chunk, shared, settings, tick, compact = FALSE) {
  tests <- chunk$tests
  # A list-full refusal carries the test's index in the chunk; the caller
  # needs its place in the call (the chunk holds every stride-th test from
  # the pos-th).
  renumber <- function(e, i) {
    e$test <- chunk$pos + (i - 1L) * chunk$stride
    stop(e)
  }
  if (is.matrix(tests)) {
    rows <- tryCatch(
      run_in_steps(tests, shared, settings, chunk$start, tick, chunk$stride),
      plivex_list_full = function(e) renumber(e, e$test))
    if (compact) return(compact_rows(rows, settings))
    # The statistic is computed where the chunk runs, off the main session.
    rows["statistic", ] <- statistic_value(tests, shared$p, settings$statistic)
    return(rows)
  }
  env <- globalenv()
  rows <- matrix(NA_real_, length(.run_fields) + 1L, length(tests),
                 dimnames = list(c(.run_fields, "statistic"), NULL))
  seed <- chunk$start
  i <- 0L
  tryCatch(
    for (i in seq_along(tests)) {
      if (i > 1L) seed <- advance_stream(seed, chunk$stride)
      assign(".Random.seed", seed, envir = env)
      t <- tests[[i]]
      rows[.run_fields, i] <- run_in_batch(t$x, t$p, t$N1, settings)[.run_fields]
      if (!compact) rows["statistic", i] <- statistic_value(t$x, t$p, settings$statistic)
      tick()
    },
    plivex_list_full = function(e) renumber(e, i)
  )
  if (compact) compact_rows(rows, settings) else rows
}

# The kind, p-value and its log of every test of a chunk, as tests_frame()
# computes them, so that a compact result holds the same numbers as the
# full one; the worker sends 24 bytes a test instead of 72.
compact_rows <- function(rows, settings) {
  kind <- rows["kind", ]
  log_p <- rows["log_p", ]
  p_value <- exp(log_p)
  mc <- which(kind == .kind[["mc"]])
  if (length(mc)) {
    p_value[mc] <- mc_p_value(rows["hits", mc], rows["replicates", mc],
                              settings$n_sim, settings$stop_hits)
    log_p[mc] <- log(p_value[mc])
  }
  rbind(kind = kind, p_value = p_value, log_p = log_p)
}

# The tests of a chunk run in steps timed so that each takes about a
# second, from 16 tests up, and the progress bar moves as each ends (in a
# sequential run the whole input is one chunk). Each test has its own
# stream (stride streams on from the one before, in a chunk of every
# stride-th test), so the steps change no result.
run_in_steps <- function(m, shared, s, start, tick, stride = 1) {
  n <- ncol(m)
  size <- min(n, 16L)
  done <- 0L
  parts <- list()
  while (done < n) {
    j <- done + seq_len(min(size, n - done))
    t0 <- proc.time()[[3L]]
    parts[[length(parts) + 1L]] <- tryCatch(
      run_batch(m[, j, drop = FALSE], shared, s,
                if (done) advance_stream(start, done * stride) else start,
                stride),
      plivex_list_full = function(e) {
        e$test <- e$test + done  # its index in the chunk
        stop(e)
      })
    elapsed <- proc.time()[[3L]] - t0
    tick(amount = length(j))
    done <- done + length(j)
    size <- min(4 * length(j), max(1, floor(length(j) / max(elapsed, 1e-3))))
  }
  if (length(parts) == 1L) parts[[1L]] else do.call(cbind, parts)
}

# Checks every test before any runs. Returns the tests, the probabilities
# and first-sample counts they share with the count matrix (NULL if each
# test has its own), and the labels. A matrix or data frame with a shared p
# is checked in one pass. `first` is the number of the first test, for
# messages and for the labels of unlabelled tests.
prepare_tests <- function(x, p, N1, rescale.p, first = 1) {
  shared <- !is.list(p) && !is.matrix(p) && !is.list(N1) && !is.matrix(N1)
  layout <- NULL
  if (is.matrix(x) || is.data.frame(x)) {
    # Names pick the count columns, a shared p's or each test's own.
    keys <- if (shared) names(p) else test_keys(p)
    lay <- count_layout(x, keys, if (shared) length(p), first)
    layout <- lay[c("untested", "untested_cols", "carry", "along")]
    m <- lay$m
    n_tests <- if (is.null(m)) length(lay$tests) else ncol(m)
    if (n_tests < 1L) stop_arg("'x' must hold at least one test")
    labels <- test_labels(lay$labels, n_tests, first)
    if (shared) {
      shared <- prepare_shared(m, p, N1, rescale.p, labels, lay$along, first)
      return(list(tests = shared$m, shared = shared, labels = labels,
                  layout = layout))
    }
    x <- if (is.null(m)) lay$tests else lapply(seq_len(ncol(m)), function(j) m[, j])
  } else if (is.list(x)) {
    x <- as.list(x)
    labels <- test_labels(
      if (!is.null(names(x))) unique_labels(names(x), first = first),
      length(x), first)
  } else {
    count_layout(x)
  }
  n <- length(x)
  if (n < 1L) stop_arg("'x' must hold at least one test")
  p <- per_test(p, "p", n)
  N1 <- if (is.null(N1)) vector("list", n) else per_test(N1, "N1", n)
  tests <- vector("list", n)
  for (i in seq_len(n)) {
    tests[[i]] <- tryCatch(
      prepare_test(x[[i]], p[[i]], N1[[i]], rescale.p)[c("x", "p", "N1")],
      error = function(e) {
        stop_arg(test_name(first - 1 + i, labels[i]), ": ", conditionMessage(e))
      }
    )
  }
  list(tests = tests, shared = NULL, labels = labels, layout = layout)
}

# Without labels, a test is its number in the run, counted from `first`:
# an integer, a tenth of the memory of the same numbers as strings in a
# genome-wide result. Labels that are these very numbers, as the row names
# of rows k..m cut from an unlabelled data frame are, are the numbers too,
# so that a run cut by hand is labelled as the whole run.
test_labels <- function(labels, n, first = 1) {
  numbers <- first - 1 + seq_len(n)
  if (n == 0L || numbers[n] <= .int_max) numbers <- as.integer(numbers)
  if (is.null(labels)) return(numbers)
  # Most labels are names: the first one settles it without converting
  # every number to text.
  if (labels[1L] == numbers[1L] && identical(labels, as.character(numbers))) {
    return(numbers)
  }
  labels
}

# One whole number from 1, below 2^53 so that it and the numbers counted
# from it are exact doubles.
is_whole_number <- function(v) {
  is.numeric(v) && !is.object(v) && length(v) == 1L && !is.na(v) && v >= 1 &&
    v < 2^53 && v == trunc(v)
}

# The number of a run's first test: a whole number from 1, below 2^53 so
# that every test's number, and its stream, is exact.
check_first_test <- function(first_test) {
  if (is_whole_number(first_test)) return(as.double(first_test))
  stop_arg("'first_test' must be a single whole number from 1 (the number ",
           "of the call's first test in the whole run), not ",
           describe(first_test))
}

check_chunk_size <- function(chunk_size) {
  if (is_whole_number(chunk_size)) return(as.double(chunk_size))
  stop_arg("'chunk_size' must be NULL or a single whole number from 1 (the ",
           "tests in a chunk), not ", describe(chunk_size))
}

check_last_test <- function(first_test, n) {
  if (first_test - 1 + n >= 2^53) {
    stop_arg("'first_test' is ", format_value(first_test), ": with ",
             big_mark(n), " tests, the last one's number would pass 2^53")
  }
}

# "test 17 (D13M99)", or "test 17" when the label is the index.
test_name <- function(i, label) {
  paste0("test ", sprintf("%.0f", i),
         if (!is.null(label) && label != i) paste0(" (", label, ")"))
}

# The one-pass checks of a count matrix m (one test per column) against a
# shared p and N1: the same rules as for a single test, with the first
# failing test named, and its category when the categories are named.
prepare_shared <- function(m, p, N1, rescale.p, labels, along, first = 1) {
  fail <- function(j, msg) {
    stop_arg(test_name(first - 1 + j, labels[j]), ": ", msg)
  }
  K <- nrow(m)
  categories <- rownames(m)
  msg <- length_message("x", K)
  if (!is.null(msg)) fail(1L, msg)
  bad <- not_counts(m)
  if (any(bad)) {
    k <- which(bad)[1L]
    j <- (k - 1L) %/% K + 1L
    i <- (k - 1L) %% K + 1L
    if (is.null(categories)) {
      fail(j, not_counts_message("x", i, m[[k]]))
    }
    fail(j, paste0(along, " '", categories[i], "': ", format_value(m[[k]]),
                   " is not a count (a non-negative whole number)"))
  }
  totals <- colSums(m)
  if (any(totals > .int_max)) {
    j <- which(totals > .int_max)[1L]
    fail(j, total_message("x", totals[[j]]))
  }
  if (!is.integer(m)) storage.mode(m) <- "integer"
  one <- stats::setNames(integer(K), categories)
  t <- tryCatch(prepare_test(one, p, N1, rescale.p), error = function(e) {
    stop_arg(conditionMessage(e))
  })
  list(m = unname(m), p = t$p, N1 = t$N1)
}

# The tests of a per-test p or N1 as a list of vectors: the columns of a
# matrix, or the elements of a list.
as_tests <- function(x, name) {
  if (is.matrix(x)) {
    cols <- lapply(seq_len(ncol(x)), function(j) x[, j])
    names(cols) <- colnames(x)
    return(cols)
  }
  as.list(x)
}

# One value of a per-test argument for each of n tests: a shared vector is
# repeated, a matrix or list must have one column or element per test.
per_test <- function(v, name, n) {
  if (is.matrix(v) || (is.list(v) && !is.data.frame(v))) {
    v <- as_tests(v, name)
    if (length(v) != n) {
      stop_arg("'", name, "' must be one vector shared by all tests or one ",
               "per test (", n, "), not ", length(v))
    }
    return(v)
  }
  rep(list(v), n)
}
