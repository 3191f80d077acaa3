# tidy() and glance() methods for broom's generics (from the generics
# package), registered by the NAMESPACE when generics is loaded, so that
# broom stays a suggestion. A single test is an htest, which broom already
# tidies and, with its chisq.test() components, augments.

#' Tidy summaries of many tests
#'
#' With \pkg{broom} (or \pkg{generics}) installed, `tidy()` on a
#' [multinom_tests()] result returns a tibble with one row per test and the
#' columns of the result (`test`, the input's columns that are not counts,
#' `n`, `untested` where present, `method`, `statistic`, `p.value`,
#' `log.p.value`, `hits`, `replicates`, `conf.low`, `conf.high`, `std.err`,
#' `rel.se`, `draws`, `theta`, `p.upper`), plus `p.adjusted`, the
#' Benjamini-Hochberg adjusted p-value ([stats::p.adjust()]). `glance()`
#' returns one row: the number of tests (`tests`), of tests with no counts
#' (`empty`), of Benjamini-Hochberg discoveries at `alpha`
#' (`discoveries`), `alpha` itself and the smallest p-value
#' (`min.p.value`). A single [multinom_test()] result is an `htest`, which
#' broom's own methods tidy and glance; it has the components of
#' [stats::chisq.test()] (`observed`, `expected`, `residuals`, `stdres`),
#' so `broom::augment()` gives one row per category.
#'
#' @param x A result of [multinom_tests()].
#' @param alpha False discovery rate of the Benjamini-Hochberg threshold.
#' @param ... Unused.
#' @return A tibble (a data frame if \pkg{tibble} is not installed).
#' @references Benjamini, Y. and Hochberg, Y. (1995). Controlling the false
#'   discovery rate: a practical and powerful approach to multiple testing.
#'   *Journal of the Royal Statistical Society B* 57, 289--300.
#' @name tidy.multinom_tests
#' @examples
#' if (requireNamespace("broom", quietly = TRUE)) {
#'   p <- c(0.25, 0.5, 0.25)
#'   counts <- cbind(g1 = c(5, 14, 6), g2 = c(12, 4, 9), g3 = c(2, 5, 3))
#'   res <- multinom_tests(counts, p)
#'   broom::tidy(res)
#'   broom::glance(res)
#'   broom::augment(multinom_test(c(AA = 5, Aa = 14, aa = 6), p))
#' }
NULL

#' @rdname tidy.multinom_tests
#' @exportS3Method generics::tidy
tidy.multinom_tests <- function(x, ...) {
  out <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  out$p.adjusted <- stats::p.adjust(out$p.value, "BH")
  as_tibble_if(out)
}

#' @rdname tidy.multinom_tests
#' @exportS3Method generics::glance
glance.multinom_tests <- function(x, alpha = 0.05, ...) {
  as_tibble_if(data.frame(
    tests = nrow(x),
    empty = sum(x$n == 0),
    discoveries = sum(stats::p.adjust(x$p.value, "BH") <= alpha),
    alpha = alpha,
    min.p.value = min(x$p.value)
  ))
}

as_tibble_if <- function(df) {
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}
