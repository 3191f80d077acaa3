#' Multinomial goodness-of-fit test with a Monte Carlo p-value
#'
#' Tests whether the counts `N2` are a plausible draw from the multinomial
#' distribution with category probabilities `p`. The p-value is the share of
#' `n_sim` count vectors, drawn from that distribution with as many trials as
#' `N2` holds, whose probability is at most that of `N2`: the exact
#' multinomial test, estimated by simulation. Unlike the chi-squared
#' approximation it stays valid for small expected counts, and it works for
#' up to 1000 categories, where the probabilities themselves underflow.
#'
#' @section Random numbers:
#' The draws come from R's own multinomial sampler and random number
#' generator, so [set.seed()] makes the result reproducible, under any
#' [RNGkind()]. Each replicate makes two draws, in this order: one of size
#' `sum(N1)`, which is not evaluated and only advances the random stream,
#' then the evaluated one of size `sum(N2)`. Without `N1`, the first draw has
#' size 0 and takes no random numbers. Passing `N1` therefore changes the
#' p-value obtained for a given seed, and the random state left behind, but
#' not its distribution; it lets a run reproduce a stream that also draws
#' the counts of a first sample.
#'
#' @section Long runs:
#' The replicates run as consecutive native calls of a fraction of a second
#' each, so an interrupt (Ctrl-C) stops a long test promptly. Each call
#' continues the random stream where the last one left it: the p-value and
#' the random state afterwards are those of one uninterrupted run.
#'
#' @section Ties:
#' Count vectors of equal probability count as at most as probable as `N2`.
#' Probabilities are compared on the log scale with a relative tolerance
#' (about `1e-7`), so that ties lost to rounding still count, as in R's
#' exact tests.
#'
#' @param N2 Observed counts: a numeric vector of non-negative whole numbers,
#'   one per category (at most 1000), with a sum that fits in an R integer.
#' @param p Category probabilities, the same length as `N2`: finite,
#'   non-negative and summing to 1.
#' @param N1 Optional counts of a first sample, the same length as `N2`.
#'   Only `sum(N1)` is used: it sizes a draw made before each evaluated one.
#'   See *Random numbers*.
#' @param n_sim Number of Monte Carlo replicates, a positive whole number.
#' @param rescale.p If `TRUE`, `p` is divided by its sum, as in
#'   [stats::chisq.test()]; otherwise it must sum to 1.
#' @param progress Show a progress bar? Shown only in an interactive session
#'   and for a run that takes more than a few seconds. The bar is drawn by
#'   \pkg{progressr}, through the handlers set with
#'   [progressr::handlers()] when global handling is on. Set the option
#'   `plivex.progress = FALSE` to turn it off everywhere.
#'
#' @return An object of class `htest` with components
#'   \item{statistic}{the log-probability of `N2` under `p` (the probability
#'     itself underflows for large tests); `-Inf` if `N2` is impossible.}
#'   \item{parameter}{the number of replicates `n_sim`.}
#'   \item{p.value}{the Monte Carlo p-value.}
#'   \item{std.err}{the Monte Carlo standard error of the p-value,
#'     `sqrt(p.value * (1 - p.value) / n_sim)`.}
#'   \item{method, data.name}{a description of the test and of the data.}
#'   \item{observed, expected}{`N2` and `sum(N2) * p`.}
#'
#' @seealso [stats::chisq.test()] with `simulate.p.value = TRUE`, which
#'   simulates the chi-squared statistic instead of the probability.
#' @export
#' @examples
#' set.seed(1)
#' multinom_mc_test(c(5, 14, 6), p = c(1, 2, 1) / 4)
#'
#' # Many categories, counts far from the expected proportions
#' p <- 1:200 / sum(1:200)
#' x <- rmultinom(1, 2000, rev(p))[, 1]
#' multinom_mc_test(x, p, n_sim = 2000)$p.value
multinom_mc_test <- function(N2, p, N1 = NULL, n_sim = 10000L,
                             rescale.p = FALSE,
                             progress = getOption("plivex.progress", TRUE)) {
  data_name <- deparse1(substitute(N2))
  t <- prepare_test(N2, p, N1, check_flag(rescale.p, "rescale.p"))
  n_sim <- check_n_sim(n_sim)
  progress <- check_flag(progress, "progress")

  p_value <- run_replicates(t$K, t$p, t$N1, t$N2, n_sim, progress = progress)
  new_mc_htest(t$N2, t$p, n_sim, p_value, data_name)
}

# Checks the data of one test and returns it as the native routine takes it.
# `names` are the arguments' names in the caller's own terms.
prepare_test <- function(N2, p, N1, rescale.p,
                         names = c(N2 = "N2", p = "p", N1 = "N1")) {
  N2 <- check_counts(N2, names[["N2"]])
  K <- check_length(N2, names[["N2"]])
  check_same_length(p, names[["p"]], K, names[["N2"]])
  p <- check_prob(p, rescale.p, names[["p"]])
  if (is.null(N1)) {
    N1 <- integer(K)
  } else {
    N1 <- check_counts(N1, names[["N1"]])
    check_same_length(N1, names[["N1"]], K, names[["N2"]])
  }
  list(K = K, p = p, N1 = N1, N2 = N2)
}

new_mc_htest <- function(N2, p, n_sim, p_value, data_name) {
  structure(
    list(
      statistic = c("log-probability" = log_prob(N2, p)),
      parameter = c(n_sim = n_sim),
      p.value = p_value,
      std.err = mc_std_err(p_value, n_sim),
      method = paste0("Multinomial goodness-of-fit test (Monte Carlo ",
                      "p-value from ", big_mark(n_sim),
                      " simulated replicates)"),
      data.name = data_name,
      observed = N2,
      expected = sum(N2) * p
    ),
    class = "htest"
  )
}

# Monte Carlo standard error of a p-value estimated from n replicates.
mc_std_err <- function(p_value, n) sqrt(p_value * (1 - p_value) / n)

# Multinomial log-probability of counts x under probabilities p.
log_prob <- function(x, p) {
  if (any(x > 0 & p == 0)) return(-Inf)
  pos <- p > 0
  lgamma(sum(x) + 1) + sum(x[pos] * log(p[pos]) - lgamma(x[pos] + 1))
}

# 10000 -> "10,000"; format(big.mark = ) costs more than the rest of a
# short test put together.
big_mark <- function(n) {
  if (n < 1000) return(as.character(n))
  gsub("(\\d)(?=(\\d{3})+$)", "\\1,", as.character(n), perl = TRUE)
}
