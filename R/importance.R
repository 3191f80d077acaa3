# Importance sampling from a tempered proposal (src/importance.cpp), for
# p-values too small for Monte Carlo and problems too large for the exact
# search.

# Draws are taken in batches of this many, until the relative standard
# error reaches its target or the cap is reached.
.importance_batch <- 500L

# The sampler's status, as the native routine returns it: an estimate,
# a tail the proposal cannot represent, convolutions past their limit, or
# first tables that would take the run past its work limit (max_work).
.importance_status <- c(estimate = 0, unrepresentable = 1, too_large = 2,
                        over_budget = 3)

# The sampler's figures for one test, x and p as the native routines take
# them: c(log_p, rel_se, draws, theta, log_upper, status, work), status 1
# when the proposal cannot represent the tail (the estimate is then NA), 2
# when its convolutions would pass their limit, 3 when its first tables
# would pass max_work, work the steps it took. With max_work, no table is
# built that would pass that many steps (its cost is known before it
# starts; the run keeps the tables it has), and the draws stop at the
# first batch past it, with the estimate (and its standard error) so far.
# theta, unless NA, is the plan's tilt, where the sampler's refinement
# starts. The plan has already refused what is predicted too large; the
# sampler's own cap is a backstop, which refuses (refuse) or says so in its
# status (for auto, which then keeps the answer it has).
# A theta that importance_predicted() marked with sampler "remainder" runs
# the sampler without convolutions (src/remainder.cpp) at that tilt, or
# at its own where the plan's was capped at 0.998 (its tables reach 0.9989,
# and past 1 where K (n + 1) is small).
importance_search <- function(x, p, rel_se, max_draws, max_work = 0,
                              statistic = 0L, theta = NA_real_, refuse = TRUE) {
  out <- if (identical(attr(theta, "sampler"), "remainder")) {
    .Call("C_remainder_p_value", x, p, as.double(rel_se), .importance_batch,
          max(1L, as.integer(max_draws)), as.double(max_work),
          as.integer(statistic), if (theta < 0.998) as.double(theta) else NA_real_,
          PACKAGE = "Plivex")
  } else {
    .Call("C_importance_p_value", x, p, as.double(rel_se), .importance_batch,
          as.integer(max_draws), NA_real_, as.double(max_work),
          as.integer(statistic), as.double(theta), PACKAGE = "Plivex")
  }
  if (refuse) importance_refusal(out[[8L]], x, p, max_work)
  c(log_p = out[[1L]], rel_se = out[[2L]], draws = out[[3L]],
    theta = out[[4L]], log_upper = out[[5L]], status = out[[8L]],
    work = out[[10L]])
}

# The refusal of a sampler's run whose status says its convolutions
# (status 2) or its first tables (status 3, max_work) would pass their
# limit; nothing for any other status.
importance_refusal <- function(status, x, p, max_work) {
  if (status == .importance_status[["too_large"]]) {
    stop_arg("'x' is too large for method = \"importance\" (", big_mark(sum(x)),
             " counts in ", sum(p > 0), " categories): its convolutions ",
             "would take more than about 10 s; use method = \"mc\"")
  }
  if (status == .importance_status[["over_budget"]]) {
    stop_arg("'x' is too large for method = \"importance\" (", big_mark(sum(x)),
             " counts in ", sum(p > 0), " categories): its tables would ",
             "take more than ", format_steps(max_work), "; use method = \"mc\"")
  }
  invisible()
}

check_rel_se <- function(rel_se) {
  if (is.double(rel_se) && length(rel_se) == 1L && is.null(attributes(rel_se)) &&
      !is.na(rel_se) && rel_se > 0 && rel_se < 1) {
    return(rel_se)
  }
  if (!is.numeric(rel_se) || is.object(rel_se) || length(rel_se) != 1L ||
      is.na(rel_se) || rel_se <= 0 || rel_se >= 1) {
    stop_arg("'rel_se' must be a single number between 0 and 1, not ",
             describe(rel_se))
  }
  as.double(rel_se)
}

# Importance sampling refuses convolutions predicted past this many steps
# (about 10 s of multiply-adds).
.importance_max_steps <- 4e8

# Predicted steps of an importance-sampling p-value, before any table is
# built, for a test that plan_test() has not settled without a method: the sampler's own tilt (its search is cheap), then the widths its
# tables take at that tilt, from the normal approximation of each tempered
# law (variance lambda / (1 - theta); supports 46 below the peak on the log
# scale, windows 9.6 standard deviations each side). A multiply-add of the
# convolutions is about 0.03 of a step; the tilt's search builds the tables
# about 30 times where that is cheap, its Newton steps about three times
# otherwise; a typical run takes ten batches of draws, of about 4 K steps
# a draw (the sampler's count: 5 at K = 3 to 420 at K = 100 in
# bench/bench-draw-steps.R).
#
# Where that passes `limit` (the caller's budget), the ordering is the
# probability's or G's and the tilt is below 1, the sampler without
# convolutions is predicted instead (remainder_predicted()), and used if
# it fits: its theta then carries attribute sampler = "remainder". It is
# also used where it fits and the convolutions are predicted to cost
# .remainder_gain times as much, at up to .remainder_max_k categories.
importance_predicted <- function(x, p, statistic = 0L, limit = Inf) {
  pos <- p > 0
  n <- sum(x)
  K <- sum(pos)
  theta <- .Call("C_importance_p_value", x, p, 0.05, .importance_batch, 0L,
                 NA_real_, 0, as.integer(statistic), NA_real_,
                 PACKAGE = "Plivex")[[4L]]
  lambda <- n * p[pos]
  # Where tables over all of 0..n are allowed, the tilt's Newton steps may
  # move past 1 and take them.
  full <- K * (n + 1)^2
  if (theta >= 0.999) {
    conv <- full
  } else {
    half <- sqrt(92 * lambda / (1 - theta))
    support <- pmin(n, lambda + half) - pmax(0, lambda - half) + 1
    var <- pmin(lambda / (1 - theta), (n + 1)^2 / 12)
    prefix <- cumsum(c(0, var[-K]))
    suffix <- sum(var) - prefix
    sd <- sqrt(prefix * suffix / pmax(prefix + suffix, 1e-300))
    window <- pmin(n + 1, 2 * 9.6 * sd + 21)
    conv <- sum(support * window)
    if (full <= 2e8 && theta > 0.95) conv <- max(conv, full)
  }
  # Past theta = 1, where the builds are cheap, the tilt is found by about
  # 30 of them; otherwise Newton steps take about four.
  builds <- if (theta >= 1 && 30 * conv <= 2e8) 30 else 4
  steps <- builds * 0.03 * conv + 10 * .importance_batch * (4 * K + 2)
  if (statistic != 2L && theta < 0.999) {
    rem <- remainder_predicted(lambda, theta)
    if ((steps > limit || (K <= .remainder_max_k && steps >= .remainder_gain * rem)) &&
        rem <= limit) {
      return(structure(rem, theta = structure(theta, sampler = "remainder")))
    }
  }
  structure(steps, theta = theta)
}

# Where the convolutions fit, the sampler without them is chosen only when
# they are predicted to cost this many times its own prediction, at up to
# this many categories. Its bound is looser (by about sqrt(2 pi Var S),
# S the drawn counts' total: 5 to 10 orders of magnitude at K = 3, n = 1e4
# to 1e6), and its draws grow with K past what its prediction counts (at K
# = 1000 it took 3 to 18 times its predicted steps); from K = 3 to 50 at n
# = 1e4 to 1e6 its runs took 10 to 370 times less than the convolutions
# where the predictions' ratio passed 20.
.remainder_gain <- 20
.remainder_max_k <- 50

# Predicted steps of the sampler without convolutions at tilt theta (below
# 1), as src/remainder.cpp counts them: its fit of the per-category laws
# (one Newton step on beta up to 50 categories, two above, as measured from
# K = 3 to 1000), 1.5 steps a term of tables as wide as their normal
# approximation (variance lambda / (1 - theta), 46 each side on the log
# scale), the supports' ends found by bisection in every ordering; and ten
# batches of draws, each a draw from every category's table but two (0.3 +
# 0.3 + 0.25 log2(support) a category, 3.5 times that for the binary
# search when the tables pass 1e6 terms) and the pair's tails (two
# bisections over the pair's total, 6 a step, and 40 more). Its draws stop
# at the work limit whatever they were predicted to take.
remainder_predicted <- function(lambda, theta) {
  n <- sum(lambda)
  K <- length(lambda)
  len <- pmin(n + 1, 2 * sqrt(92 * lambda / (1 - theta)) + 3)
  search <- if (sum(len) > 1e6) 3.5 else 1
  draw <- sum(0.3 + search * (0.3 + 0.25 * log2(len))) + 12 * log2(n + 2) + 60
  fits <- if (K > 50) 2 else 1
  fits * 1.5 * sum(len) + 10 * .importance_batch * draw
}

# The predicted steps of chernoff_bound(), Inf past the routine's limit.
# X-squared's search runs twice, the second time over cut sums (about 1.2
# times the first's cost in all, measured on Benford's digits).
chernoff_steps <- function(x, p, statistic) {
  terms <- sum(p > 0) * (sum(x) + 1)
  if (terms > 2e6) Inf else 150 * 0.2 * terms * (if (statistic == 2L) 1.5 else 1)
}

# The Chernoff bound of src/chernoff.cpp: the log of a certified upper
# bound on the p-value, from per-category sums over 0..sum(x) without the
# sampler's convolutions, or NA where those sums (about 150 evaluations of
# K (n + 1) terms, 0.2 of a step a term) would pass `max_steps` or the
# routine's limit. Used where Monte Carlo found few hits and no estimate
# came.
chernoff_bound <- function(x, p, statistic, max_steps) {
  if (chernoff_steps(x, p, statistic) > max_steps) return(NA_real_)
  .Call("C_chernoff_bound", x, p, as.integer(statistic), PACKAGE = "Plivex")[[1L]]
}

# X-squared split at u* (src/split.h, C_chisq_split_p_value): P(A), that
# some count falls outside the counts whose own term is below u*, exactly;
# the rest of the p-value by importance sampling from the tempered laws cut
# to those counts. The same figures as importance_search(), with log_lower
# (log P(A), a lower bound on the p-value); log_upper is NA where no sound
# bound is known. Used where the plain X-squared tilt, which piles onto
# the corners when some n p_i are small, gives no precise estimate.
# Where its exact P(A) or B's convolutions are refused before any draw
# (large n: K n |I_i| and K n^2 steps), P(A) comes from its binomial tails
# and the union estimator, B by the remainder scheme over the cut laws
# (src/split_remainder.cpp). With `gain`, that split without tables is
# also chosen, before either runs, where the exact P(A)'s predicted cost
# (split_costs()) is more than gain times its own.
split_search <- function(x, p, rel_se, max_draws, max_work = 0, refuse = TRUE,
                         gain = Inf) {
  union <- function() {
    .Call("C_chisq_split_remainder_p_value", x, p, as.double(rel_se),
          .importance_batch, as.integer(max_draws), as.double(max_work),
          NA_real_, PACKAGE = "Plivex")
  }
  costs <- if (is.finite(gain)) split_costs(x, p)
  out <- if (!is.null(costs) && costs[["exact"]] > gain * costs[["union"]]) {
    union()
  } else {
    .Call("C_chisq_split_p_value", x, p, as.double(rel_se), .importance_batch,
          as.integer(max_draws), as.double(max_work), PACKAGE = "Plivex")
  }
  if (out[[8L]] %in% .importance_status[c("too_large", "over_budget")] && out[[3L]] == 0) {
    out <- union()
  }
  if (refuse && out[[8L]] == .importance_status[["over_budget"]]) {
    stop_arg("'x' is too large for method = \"importance\" (", big_mark(sum(x)),
             " counts in ", sum(p > 0), " categories): X-squared's split ",
             "would take more than ", format_steps(max_work), "; use method = \"mc\"")
  }
  c(log_p = out[[1L]], rel_se = out[[2L]], draws = out[[3L]],
    theta = out[[4L]], log_upper = out[[5L]], status = out[[8L]],
    work = out[[10L]], log_lower = out[[11L]])
}

# The predicted steps of the two splits at u*, from their native routines
# refused at a work limit of one step: both refuse before any table and any
# use of the random generator, and return what their predictions are made
# of. The exact P(A): twice its tables' multiply-adds (P(A)'s convolutions,
# then B's first tables, which cost about as much), 0.03 of a step each
# (the per-window steps of its sums come on top; src/split.h's
# outside_cost()). The split without tables: its own prediction from the
# cut laws' table entries S and K (src/split_remainder.cpp, whose
# constants these are): 106.5 steps an entry for the tilt's bisection, the
# bound's search and two fits, and a batch of 500 draws at 5 K + 40 steps
# each. Inf where a routine would refuse its tables' size (status 2); NULL
# where either settles the p-value without tables.
split_costs <- function(x, p) {
  over <- .importance_status[c("too_large", "over_budget")]
  a <- .Call("C_chisq_split_p_value", x, p, 0.05, .importance_batch, 1L, 1,
             PACKAGE = "Plivex")
  b <- .Call("C_chisq_split_remainder_p_value", x, p, 0.05, .importance_batch,
             1L, 1, NA_real_, PACKAGE = "Plivex")
  if (!(a[[8L]] %in% over && b[[8L]] %in% over)) return(NULL)
  K <- sum(p > 0)
  c(exact = if (a[[8L]] == over[[2L]]) 2 * 0.03 * a[[9L]] else Inf,
    union = if (b[[8L]] == over[[2L]]) 106.5 * b[[9L]] + .importance_batch * (5 * K + 40) else Inf)
}
