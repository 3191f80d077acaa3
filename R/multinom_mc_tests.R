#' Many multinomial goodness-of-fit tests, sequentially or in parallel
#'
#' Runs [multinom_mc_test()] once per column of a count matrix (or element
#' of a list), for instance once per gene, sample or region, and returns one
#' row per test, ready for [stats::p.adjust()].
#'
#' The tests run through [future.apply::future_lapply()], so
#' [future::plan()] chooses where: sequentially (the default), on local
#' cores (`plan(multisession)` or `plan(multicore)`), or on other machines
#' and schedulers (`plan(cluster, workers = ...)`, \pkg{future.batchtools}).
#' The package starts no workers itself. Each test draws from its own
#' parallel random stream (`future.seed = TRUE`), so for one [set.seed()]
#' the results are identical whatever the backend and number of workers,
#' though they differ from a loop of [multinom_mc_test()] calls.
#'
#' Progress is reported through \pkg{progressr}, one step per test: wrap the
#' call in [progressr::with_progress()] or turn on
#' `progressr::handlers(global = TRUE)` to see it.
#'
#' Every test is checked before any runs; a bad one stops the call with its
#' index (and name) and what was wrong.
#'
#' @param x Counts: a numeric matrix with one column per test, or a list of
#'   count vectors (a data frame counts as a list of its columns).
#' @param p Category probabilities: one vector shared by all tests, or a
#'   matrix or list with one per test, shaped like `x`.
#' @param N1 Optional first-sample counts, as in [multinom_mc_test()]: `NULL`,
#'   one vector shared by all tests, or one per test, shaped like `x`.
#' @inheritParams multinom_mc_test
#'
#' @return A data frame with one row per test and columns `test` (the column
#'   or element name, or its index), `statistic` (log-probability of the
#'   counts), `p.value`, `std.err` (Monte Carlo standard error) and `n_sim`.
#' @export
#' @examples
#' set.seed(1)
#' p <- c(0.25, 0.5, 0.25)
#' counts <- cbind(gene1 = c(5, 14, 6), gene2 = c(12, 4, 9), gene3 = c(2, 5, 3))
#' res <- multinom_mc_tests(counts, p, n_sim = 2000)
#' res$p.adjusted <- p.adjust(res$p.value, "BH")
#' res
#'
#' \dontrun{
#' # The same call on 4 local cores, then on a cluster
#' future::plan(future::multisession, workers = 4)
#' res <- multinom_mc_tests(counts, p, n_sim = 2000)
#' future::plan(future::cluster, workers = c("node1", "node2"))
#' }
multinom_mc_tests <- function(x, p, N1 = NULL, n_sim = 10000L,
                              rescale.p = FALSE) {
  x <- as_tests(x, "x")
  n <- length(x)
  if (n < 1L) stop_arg("'x' must hold at least one test")
  labels <- names(x)
  if (is.null(labels) || anyNA(labels) || !all(nzchar(labels))) {
    labels <- as.character(seq_len(n))
  }
  p <- per_test(p, "p", n)
  N1 <- if (is.null(N1)) vector("list", n) else per_test(N1, "N1", n)
  n_sim <- check_n_sim(n_sim)
  rescale.p <- check_flag(rescale.p, "rescale.p")

  tests <- vector("list", n)
  for (i in seq_len(n)) {
    tests[[i]] <- tryCatch(
      prepare_test(x[[i]], p[[i]], N1[[i]], rescale.p,
                   names = c(N2 = "x", p = "p", N1 = "N1")),
      error = function(e) {
        stop_arg("test ", i, if (labels[i] != i) paste0(" (", labels[i], ")"),
                 ": ", conditionMessage(e))
      }
    )
  }

  tick <- progressr::progressor(steps = n)
  rows <- future.apply::future_lapply(tests, function(t) {
    p_value <- run_replicates(t$K, t$p, t$N1, t$N2, n_sim)
    tick()
    c(log_prob(t$N2, t$p), p_value)
  }, future.seed = TRUE)
  rows <- matrix(unlist(rows, use.names = FALSE), ncol = 2L, byrow = TRUE)

  data.frame(
    test = labels,
    statistic = rows[, 1L],
    p.value = rows[, 2L],
    std.err = mc_std_err(rows[, 2L], n_sim),
    n_sim = n_sim,
    stringsAsFactors = FALSE
  )
}

# The tests of x as a list of count vectors.
as_tests <- function(x, name) {
  if (is.matrix(x) && is.numeric(x)) {
    cols <- lapply(seq_len(ncol(x)), function(j) x[, j])
    names(cols) <- colnames(x)
    return(cols)
  }
  if (is.list(x)) return(as.list(x))
  stop_arg("'", name, "' must be a numeric matrix with one column per test ",
           "or a list of count vectors, not ", describe(x))
}

# One value of a per-test argument for each of n tests: a shared vector is
# repeated, a matrix or list must have one column or element per test.
per_test <- function(v, name, n) {
  if (is.matrix(v) || is.list(v)) {
    v <- as_tests(v, name)
    if (length(v) != n) {
      stop_arg("'", name, "' must be one vector shared by all tests or one ",
               "per test (", n, "), not ", length(v))
    }
    return(v)
  }
  rep(list(v), n)
}
