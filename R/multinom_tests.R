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
#' parallel random stream (`future.seed = TRUE`), so for one [set.seed()]
#' the results are identical whatever the backend and number of workers,
#' though they differ from a loop of [multinom_test()] calls. With
#' `method = "auto"`, each test picks its own method by the rule described
#' in [multinom_test()].
#'
#' Progress is reported through \pkg{progressr}, one step per test: wrap the
#' call in [progressr::with_progress()] or turn on
#' `progressr::handlers(global = TRUE)` to see it.
#'
#' Every test is checked before any runs; a bad one stops the call with its
#' index (and name) and what was wrong.
#'
#' @param x Counts, in one of three layouts:
#'   * a data frame with one test per row and one numeric column per
#'     category (the tidy layout: genes in rows). The tests are labelled by
#'     its row names, or by its one character or factor column if it has
#'     one;
#'   * a numeric matrix with one test per column, like the output of
#'     [rmultinom()], labelled by its column names;
#'   * a list of count vectors or one-way tables, labelled by its names.
#' @param p Category probabilities: one vector shared by all tests, or one
#'   per test, as a list or a matrix with one column per test. Named
#'   probabilities are matched to named counts as in [multinom_test()]; the
#'   columns of a data frame `x` name its categories.
#' @param N1 Optional first-sample counts, as in [multinom_test()]: `NULL`,
#'   one vector shared by all tests, or one per test, shaped like `p`.
#' @inheritParams multinom_test
#'
#' @return A data frame with one row per test and columns `test` (the label,
#'   or the test's index), `method` (`"exact"` or `"mc"`, the method that
#'   ran), `statistic` (log-probability of the counts), `p.value`,
#'   `log.p.value`, `hits` and `n_sim` (Monte Carlo; `NA` for exact tests),
#'   `conf.low` and `conf.high` (the Monte Carlo interval of
#'   [multinom_test()]; `NA` for exact tests) and `std.err` (0 for exact
#'   tests).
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
#' \dontrun{
#' # The same call on 4 local cores, then on a cluster
#' future::plan(future::multisession, workers = 4)
#' res <- multinom_tests(counts, p)
#' future::plan(future::cluster, workers = c("node1", "node2"))
#' }
multinom_tests <- function(x, p, N1 = NULL,
                           method = c("auto", "exact", "mc"),
                           n_sim = 10000L, rescale.p = FALSE) {
  x <- as_tests(x, "x")
  n <- length(x)
  if (n < 1L) stop_arg("'x' must hold at least one test")
  labels <- names(x)
  if (is.null(labels) || anyNA(labels) || !all(nzchar(labels))) {
    labels <- as.character(seq_len(n))
  }
  p <- per_test(p, "p", n)
  N1 <- if (is.null(N1)) vector("list", n) else per_test(N1, "N1", n)
  method <- check_method(method)
  n_sim <- check_n_sim(n_sim)
  rescale.p <- check_flag(rescale.p, "rescale.p")

  tests <- vector("list", n)
  for (i in seq_len(n)) {
    tests[[i]] <- tryCatch(
      prepare_test(x[[i]], p[[i]], N1[[i]], rescale.p),
      error = function(e) {
        stop_arg("test ", i, if (labels[i] != i) paste0(" (", labels[i], ")"),
                 ": ", conditionMessage(e))
      }
    )
  }

  tick <- progressr::progressor(steps = n)
  rows <- future.apply::future_lapply(tests, run_row, method = method,
                                      n_sim = n_sim, tick = tick,
                                      future.seed = TRUE)
  rows <- matrix(unlist(rows, use.names = FALSE), ncol = length(.row_names),
                 byrow = TRUE, dimnames = list(NULL, .row_names))

  data.frame(
    test = labels,
    method = c("exact", "mc")[rows[, "mc"] + 1],
    statistic = rows[, "statistic"],
    p.value = rows[, "p.value"],
    log.p.value = rows[, "log.p.value"],
    hits = rows[, "hits"],
    n_sim = as.integer(rows[, "n_sim"]),
    conf.low = rows[, "conf.low"],
    conf.high = rows[, "conf.high"],
    std.err = rows[, "std.err"],
    stringsAsFactors = FALSE
  )
}

.row_names <- c("mc", "statistic", "p.value", "log.p.value", "hits", "n_sim",
                "conf.low", "conf.high", "std.err")

# One test on a worker: a function of the namespace, so that what a future
# carries is its arguments, not a caller's frame.
run_row <- function(t, method, n_sim, tick) {
  r <- run_test(t, method, n_sim)
  tick()
  mc <- r$method == "mc"
  c(mc, log_prob(t$x, t$p), r$p.value,
    if (mc) log(r$p.value) else r$log.p.value, r$hits, r$n_sim,
    r$conf.low, r$conf.high, r$std.err)
}

# The tests of x as a list of count vectors.
as_tests <- function(x, name) {
  if (is.data.frame(x)) {
    label <- vapply(x, function(col) is.character(col) || is.factor(col), NA)
    if (sum(label) > 1L) {
      stop_arg("'", name, "' has ", sum(label), " character or factor ",
               "columns (", paste(names(x)[label], collapse = ", "), "); ",
               "keep one to label the tests and make the others row names ",
               "or drop them")
    }
    counts <- as.matrix(x[!label])
    if (!is.numeric(counts)) {
      stop_arg("'", name, "' must hold numeric count columns, one per ",
               "category")
    }
    ids <- if (any(label)) {
      as.character(x[[which(label)]])
    } else if (.row_names_info(x) > 0L) {
      rownames(x)
    }
    rows <- lapply(seq_len(nrow(counts)), function(i) counts[i, ])
    names(rows) <- ids
    return(rows)
  }
  if (is.matrix(x) && is.numeric(x)) {
    cols <- lapply(seq_len(ncol(x)), function(j) x[, j])
    names(cols) <- colnames(x)
    return(cols)
  }
  if (is.list(x)) return(as.list(x))
  stop_arg("'", name, "' must be a data frame with one test per row, a ",
           "numeric matrix with one test per column, or a list of count ",
           "vectors, not ", describe(x))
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
