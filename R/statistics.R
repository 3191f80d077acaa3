# The orderings of the outcomes: by probability, by the likelihood ratio G
# and by Pearson's X-squared. The native routines number them 0, 1 and 2.

.statistics <- c(prob = 0L, llr = 1L, chisq = 2L)

statistic_code <- function(statistic) {
  switch(statistic, prob = 0L, llr = 1L, chisq = 2L)
}

check_statistic <- function(statistic, method = "auto") {
  choices <- names(.statistics)
  if (identical(statistic, choices)) return("prob")
  if (!is.character(statistic) || length(statistic) != 1L ||
      is.na(statistic) || !statistic %in% choices) {
    stop_arg("'statistic' must be one of \"prob\", \"llr\" or \"chisq\", ",
             "not ", describe(statistic))
  }
  if (method == "importance" && statistic != "prob") {
    stop_arg("method = \"importance\" orders outcomes by probability only; ",
             "use statistic = \"prob\", or method = \"exact\" or \"mc\" ",
             "for statistic = \"", statistic, "\"")
  }
  statistic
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
  m <- as.matrix(m)
  pos <- p > 0
  n <- colSums(m)
  impossible <- colSums(m[!pos, , drop = FALSE]) > 0
  mp <- m[pos, , drop = FALSE]
  e <- outer(p[pos], n)
  out <- switch(statistic,
    prob = lgamma(n + 1) + colSums(mp * log(p[pos]) - lgamma(mp + 1)),
    llr = 2 * colSums(ifelse(mp > 0, mp * log(mp / e), 0)),
    chisq = colSums((mp - e)^2 / e)
  )
  out[impossible] <- if (statistic == "prob") -Inf else Inf
  unname(out)
}
