# The orderings of the outcomes: by probability, by the likelihood ratio G
# and by Pearson's X-squared. The native routines number them 0, 1 and 2.

.statistics <- c(prob = 0L, llr = 1L, chisq = 2L)

statistic_code <- function(statistic) .statistics[[statistic]]

check_statistic <- function(statistic, method = "auto") {
  check_choice(statistic, "statistic", names(.statistics))
}

# The name of the statistic in a result.
.statistic_label <- c(prob = "log-probability", llr = "G",
                      chisq = "X-squared")

# What the method line adds for an ordering other than the probability.
.ordering_note <- c(prob = "", llr = ", ordered by the likelihood ratio G",
                    chisq = ", ordered by Pearson's X-squared")

# The method line of an exact result, by ordering.
.exact_method <- paste0("Exact multinomial goodness-of-fit test",
                        .ordering_note)
names(.exact_method) <- names(.ordering_note)

# The statistic of the counts in each column of m (a vector is one column)
# under p, as src/statistic.cpp computes it (the one place its formula is
# written): the log-probability lgamma(n + 1) + sum(m log p - lgamma(m + 1)),
# G = 2 sum(m log(m / (n p))) with 0 log 0 = 0, or X-squared
# sum((m - n p)^2 / (n p)), 0 for n = 0. A count where p is 0 makes the
# counts impossible: log-probability -Inf, G and X-squared Inf.
statistic_value <- function(m, p, statistic) {
  .Call("C_statistic", m, if (is.double(p)) p else as.double(p),
        .statistics[[statistic]], PACKAGE = "Plivex")
}

# The tie rule (src/scores.h) on the statistic's scale, for n trials and
# the observed statistic obs: how far another outcome's log-probability may
# lie above obs, or its G or X-squared below it, and still count.
tie_tolerance <- function(statistic, n, obs) {
  .Call("C_tie_tolerance", .statistics[[statistic]], as.double(n),
        as.double(obs), PACKAGE = "Plivex")
}
