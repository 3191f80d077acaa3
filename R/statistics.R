# The orderings of the outcomes: by probability, by the likelihood ratio G
# and by Pearson's X-squared. The native routines number them 0, 1 and 2.

.statistics <- c(prob = 0L, llr = 1L, chisq = 2L)

statistic_code <- function(statistic) .statistics[[statistic]]

check_statistic <- function(statistic, method = "auto") {
  check_choice(statistic, "statistic", names(.statistics))
}

statistic_label <- function(statistic) {
  switch(statistic, prob = "log-probability", llr = "G", chisq = "X-squared")
}

# What the method line adds for an ordering other than the probability.
ordering_note <- function(statistic) {
  switch(statistic, prob = "", llr = ", ordered by the likelihood ratio G",
         chisq = ", ordered by Pearson's X-squared")
}

# The statistic of the counts in each column of m (a vector is one column)
# under p. A count where p is 0 makes the counts impossible: log-probability
# -Inf, G and X-squared Inf.
statistic_value <- function(m, p, statistic) {
  pos <- p > 0
  if (is.null(dim(m))) {
    # One vector, the common case of a single test, without matrix work.
    y <- m
    if (!all(pos)) {
      if (any(m[!pos] > 0)) return(if (statistic == "prob") -Inf else Inf)
      y <- m[pos]
      p <- p[pos]
    }
    n <- sum(m)
    return(switch(statistic,
      prob = lgamma(n + 1) + sum(y * log(p) - lgamma(y + 1)),
      llr = 2 * sum(y[y > 0] * log(y[y > 0] / (n * p[y > 0]))),
      # With no trials every count is its expectation, 0: X-squared is 0.
      chisq = if (n == 0) 0 else sum((y - n * p)^2 / (n * p))
    ))
  }
  n <- colSums(m)
  mp <- m[pos, , drop = FALSE]
  e <- p[pos] %o% n
  out <- switch(statistic,
    prob = lgamma(n + 1) + colSums(mp * log(p[pos]) - lgamma(mp + 1)),
    llr = {
      terms <- mp * log(mp / e)
      terms[mp == 0] <- 0   # 0 log 0
      2 * colSums(terms)
    },
    chisq = {
      x2 <- colSums((mp - e)^2 / e)
      x2[n == 0] <- 0
      x2
    }
  )
  if (!all(pos)) {
    out[colSums(m[!pos, , drop = FALSE]) > 0] <- if (statistic == "prob") -Inf else Inf
  }
  unname(out)
}
