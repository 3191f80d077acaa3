# Printing of a single test's result.

#' @export
print.multinom_test <- function(x, ...) {
  # print.htest shows p-values below 2.2e-16 as just that; this package
  # computes them, so they are shown, and so are the importance sampler's
  # figures, under the p-value line.
  extra <- character(0)
  if (x$p.value < .Machine$double.eps && x$log.p.value > -Inf) {
    extra <- sprintf("p-value = %s (natural log %.4g)",
                     if (x$p.value > 0) format(x$p.value, digits = 4) else "below 1e-308",
                     x$log.p.value)
  }
  if (!is.null(x$p.upper)) {
    extra <- c(extra, sprintf(
      "relative s.e. %.1f%%, %s draws, theta = %.3g; p-value at most %s (certified)",
      100 * x$rel.se, big_mark(x$draws), x$theta, format(x$p.upper, digits = 3)))
    if (!is.null(x$rel.se.target) && x$rel.se > x$rel.se.target) {
      extra <- c(extra, sprintf(
        "precision not reached: the target relative s.e. was %.3g%%",
        100 * x$rel.se.target))
    }
  }
  if (!length(extra)) return(NextMethod())
  out <- utils::capture.output(NextMethod())
  at <- grep("^data:", out)[1L] + 1L
  writeLines(append(out, extra, after = at))
  invisible(x)
}
