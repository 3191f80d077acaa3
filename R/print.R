# Printing of a single test's result and of many tests.

#' Print test results
#'
#' A single test prints as an `htest` does, with one p-value line: a
#' p-value below `2.2e-16` is shown as it is (`print.htest()` would say
#' `< 2.2e-16`), one below the smallest double through its power of ten,
#' and the p-value of an impossible `x` as exactly 0, with the categories
#' that make it so. A Monte Carlo test stopped by `stop_hits` shows the
#' replicates that ran out of the `n_sim` allowed, and importance sampling
#' its relative standard error, draws, tilt and certified upper bound.
#'
#' Many tests print compactly: a line with how many tests ran by which
#' method, then the columns that carry information for the methods that
#' ran (the Monte Carlo columns `hits`, `replicates`, `conf.low`,
#' `conf.high` and `std.err` only when a Monte Carlo test ran, the
#' importance sampler's `rel.se`, `draws`, `theta` and `p.upper` only when
#' it ran, `log.p.value` only when a p-value is below `1e-300`), and the
#' first `n` rows of a result with more than `2 * n`. The result itself
#' keeps every column; `as.data.frame(x)` prints them all.
#'
#' @param x A result of [multinom_test()] or [multinom_tests()].
#' @param digits Significant digits.
#' @param n Rows shown of a result with more than `2 * n` rows; `Inf` for
#'   all.
#' @param ... Passed to [print.data.frame()].
#' @return `x`, invisibly.
#' @name print.multinom_tests
#' @examples
#' multinom_test(c(100, 0, 0), c(1, 2, 1) / 4)
#' multinom_test(c(1, 2, 3), c(0, 0.5, 0.5))
#' set.seed(1)
#' counts <- rmultinom(30, 40, c(1, 2, 1) / 4)
#' multinom_tests(counts, c(1, 2, 1) / 4, method = "mc", n_sim = 1000)
NULL

#' @rdname print.multinom_tests
#' @export
print.multinom_test <- function(x, digits = getOption("digits"), ...) {
  cat("\n")
  cat(strwrap(x$method, prefix = "\t"), sep = "\n")
  cat("\n")
  cat("data:  ", x$data.name, "\n", sep = "")
  out <- paste(names(x$statistic), "=",
               format(x$statistic, digits = max(1L, digits - 2L)))
  if (!is.null(x$parameter)) {
    out <- c(out, if (!is.null(x$n_sim) && x$replicates < x$n_sim) {
      # A test stopped by stop_hits: the replicates that ran, of n_sim.
      paste0("replicates = ", x$replicates, " of n_sim = ", x$n_sim)
    } else {
      paste(names(x$parameter), "=", format(x$parameter))
    })
  }
  out <- c(out, p_value_text(x, max(1L, digits - 3L)))
  cat(strwrap(paste(out, collapse = ", ")), sep = "\n")
  # A bound that underflows is shown by its log, as the p-value is.
  # No bound where none is known to hold (X-squared's split gives NA).
  upper <- if (!is.null(x$p.upper) && !is.na(x$p.upper)) {
    if (x$p.upper > 0 || is.null(x$log.p.upper)) format(x$p.upper, digits = 3)
    else sprintf("10^%.2f", x$log.p.upper / log(10))
  }
  if (!is.null(x$p.upper) && is.null(x$rel.se)) {
    # A Monte Carlo test with few hits, and a bound from sums alone.
    cat(sprintf("p-value at most %s (certified Chernoff bound)\n", upper))
  } else if (!is.null(x$p.upper)) {
    cat(sprintf(
      "relative s.e. %.1f%%, %s draws, theta = %.3g%s\n",
      100 * x$rel.se, big_mark(x$draws), x$theta,
      if (is.null(upper)) "" else sprintf("; p-value at most %s (certified)", upper)))
    if (!is.null(x$rel.se.target) && x$rel.se > x$rel.se.target) {
      cat(sprintf("precision not reached: the target relative s.e. was %.3g%%\n",
                  100 * x$rel.se.target))
    }
  }
  if (!is.null(x$conf.int)) {
    cat(format(100 * attr(x$conf.int, "conf.level")),
        " percent confidence interval:\n", " ",
        paste(format(x$conf.int[1:2], digits = digits), collapse = " "),
        "\n", sep = "")
  }
  cat("\n")
  invisible(x)
}

# "p-value = ...", one part of the statistics line: as it is below 2.2e-16,
# through its power of ten below the smallest double, and exactly 0, with
# the reason, for an impossible x.
p_value_text <- function(x, digits) {
  p <- x$p.value
  log_p <- x$log.p.value
  if (log_p == -Inf) {
    where <- which(x$observed > 0 & x$expected == 0)
    cats <- if (!is.null(names(x$observed))) {
      paste0("'", names(x$observed)[where], "'")
    } else {
      where
    }
    return(paste0("p-value = 0 (exactly: x has counts in ",
                  if (length(where) == 1L) "category " else "categories ",
                  paste(utils::head(cats, 5L), collapse = ", "),
                  if (length(where) > 5L) ", ...",
                  ", where p = 0)"))
  }
  if (p >= .Machine$double.eps) {
    return(paste("p-value =", format.pval(p, digits = digits)))
  }
  if (p >= .Machine$double.xmin) {
    return(paste("p-value =", format(p, digits = digits)))
  }
  sprintf("p-value = 10^%.2f (below the smallest double; natural log %.5g)",
          log_p / log(10), log_p)
}

#' @rdname print.multinom_tests
#' @export
print.multinom_tests <- function(x, digits = getOption("digits"), n = 10L,
                                 ...) {
  df <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  attr(df, "row.names") <- attr(x, "row.names")
  hidden <- uninformative_columns(df)
  shown <- df[setdiff(names(df), hidden)]
  total <- nrow(df)
  if (!is.null(df$method)) {
    tab <- table(factor(df$method, levels = .kinds))
    tab <- tab[tab > 0]
    cat(big_mark(total), if (total == 1L) " test" else " tests",
        if (length(tab)) paste0(": ", paste(vapply(tab, big_mark, ""),
                                             names(tab), collapse = ", ")),
        "\n", sep = "")
  }
  cut <- is.finite(n) && total > 2 * n
  print(if (cut) utils::head(shown, n) else shown, digits = digits, ...)
  if (cut) {
    cat("# ... ", big_mark(total - n), " more tests; print(x, n = Inf) ",
        "shows all\n", sep = "")
  }
  if (length(hidden)) {
    cat(strwrap(paste0("not shown, as they hold nothing for these methods: ",
                       paste(hidden, collapse = ", ")), prefix = "# ",
                exdent = 2), sep = "\n")
  }
  invisible(x)
}

# The columns of a many-test result that carry nothing for the methods
# that ran: the Monte Carlo figures without a Monte Carlo test, the
# importance sampler's without an importance test, the log p-value when
# every p-value says as much.
uninformative_columns <- function(df) {
  method <- df$method
  if (is.null(method)) return(character(0))
  mc <- any(method %in% c("mc", "mc+importance"))
  is <- any(method %in% c("importance", "mc+importance"))
  hide <- c(if (!mc) c("hits", "replicates", "conf.low", "conf.high"),
            if (!mc && !is) "std.err",
            if (!is) c("rel.se", "draws", "theta", "p.upper"))
  if (!is.null(df$p.value) && !any(df$p.value < 1e-300, na.rm = TRUE)) {
    hide <- c(hide, "log.p.value")
  }
  intersect(names(df), hide)
}
