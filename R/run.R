# Runs one planned test (plan_test()) and returns its run record
# (run_record()). Kept to a few vector operations: many tests call it once
# each.
run_test <- function(x, p, N1, s, progress = FALSE, plan = plan_test(x, p, s)) {
  if (!is.null(plan$refuse)) stop_arg(plan$refuse)
  if (!is.na(plan$log_p)) return(exact_record(plan$log_p))
  if (plan$method == "importance") return(run_importance(x, p, s, plan$theta))
  if (plan$method == "exact") {
    if (s$method != "auto") {
      res <- if (progress && interactive() && long_search(plan$steps)) {
        with_progress_bar(.max_updates, function(tick) {
          exact_search(x, p, statistic = s$code, tick = tick,
                       ticks = .max_updates)
        })
      } else {
        exact_search(x, p, statistic = s$code)
      }
      if (res$list_full) stop(list_full_error(sum(x), sum(p > 0)))
      return(exact_record(res$log.p.value))
    }
    # auto's search stops past the cost of the Monte Carlo run it saves.
    res <- exact_search(x, p, max_work = plan$steps, statistic = s$code)
    if (res$complete) return(exact_record(res$log.p.value))
  }
  run <- if (s$n_sim <= 100L) {
    native_hits(length(x), p, N1, x, s$n_sim, s$stop_hits, s$code, s$draws)
  } else {
    run_replicates(length(x), p, N1, x, s$n_sim, progress = progress,
                   stop_hits = s$stop_hits, statistic = s$code,
                   sampler = s$draws)
  }
  refine_mc(x, p, s, plan, run)
}

# The record of a Monte Carlo run c(hits, replicates) of x, refined as auto
# refines one with few hits. The refinement draws on from the random state
# the run left, so a batch that hands over its run and that state
# (run_batch()) gets what run_test() gets, bit for bit.
refine_mc <- function(x, p, s, plan, run) {
  mc <- run_record(.kind[["mc"]], hits = run[[1L]], replicates = run[[2L]])
  # auto: too few hits to say how small the p-value is; importance sampling
  # says it, to the target precision, where the plan found it affordable.
  # It and the exact search share one budget, refine_budget() (steps are a
  # rough unit of time, and the run itself and the plan come on top): the
  # sampler stops its draws past half of it (its estimate then carries the
  # larger standard error it has), and the search gets what is left; where
  # the search cannot run, the sampler takes it all (refine_share()).
  # The bound that a run left without an estimate carries (below) is
  # reserved out of the search's share, so that the three stay within the
  # budget together.
  few <- plan$refine && run[[1L]] < .refine_hits
  theta <- if (few) refine_affordable(x, p, plan)
  if (few) {
    budget <- refine_budget(plan)
    bound_steps <- chernoff_steps(x, p, s$code)
    reserve <- if (bound_steps <= budget) bound_steps else 0
  }
  if (!is.null(theta)) {
    is <- importance_search(x, p, s$rel_se, s$max_draws,
                            max_work = refine_share(x, p, plan),
                            statistic = s$code, theta = theta, refuse = FALSE)
    if (is_precise(is, s)) return(importance_record(is, run))
    if (s$code == 2L) {
      # X-squared, where the plain tilt failed: the exact search within a
      # tenth of the budget (x far out in few categories: the plan's
      # search settles it at once), then the split at u*.
      if (exact_fits(x, p)) {
        res <- exact_search(x, p, max_work = budget / 10, statistic = s$code)
        if (res$complete) return(exact_record(res$log.p.value))
        is[["work"]] <- is[["work"]] + res$work
      }
      is <- split_after(x, p, s, is, budget - is[["work"]])
      if (is_precise(is, s)) return(importance_record(is, run))
    }
    # The sampler cannot represent this tail, or did not reach its
    # precision in the budget; the search may, with the search its plan
    # picks for this x (corners of the outcome space, counts piled in a
    # few categories, go to the branch and bound, whose bounds prune them
    # at once).
    left <- budget - is[["work"]] - reserve
    if (left > 0 && exact_fits(x, p)) {
      res <- exact_search(x, p, max_work = left, statistic = s$code)
      if (res$complete) return(exact_record(res$log.p.value))
    }
    # An estimate with its honest, larger error and its bound says more
    # than the Monte Carlo floor.
    if (is[["status"]] == .importance_status[["estimate"]]) return(importance_record(is, run))
  } else if (few && s$code == 2L) {
    # X-squared whose plain tilt is predicted past the budget (large n,
    # where its tables span the counts' whole range): the split at u*,
    # which predicts its own cost and refuses past it before any draw, in
    # the budget less the bound's reserve.
    if (budget - reserve > 0) {
      sp <- split_search(x, p, s$rel_se, s$max_draws, max_work = budget - reserve,
                         refuse = FALSE)
      if (sp[["status"]] == .importance_status[["estimate"]]) return(importance_record(sp, run))
    }
  }
  # Below the Monte Carlo floor with no estimate: a bound, where its sums
  # fit in the budget, says how far below.
  if (few) {
    bound <- chernoff_bound(x, p, s$code, budget)
    if (!is.na(bound)) mc[["log_upper"]] <- bound
  }
  mc
}

# Where the plain X-squared tilt gave no precise estimate (is), the split
# at u* (split_search(), with its gain) within `left` steps: its result if
# it gave an estimate and the plain one did not, or a smaller error; else
# is. The work counts both.
split_after <- function(x, p, s, is, left, gain = Inf) {
  if (!(left > 0)) return(is)
  sp <- split_search(x, p, s$rel_se, s$max_draws, max_work = left, refuse = FALSE,
                     gain = gain)
  work <- is[["work"]] + sp[["work"]]
  estimate <- .importance_status[["estimate"]]
  if (sp[["status"]] == estimate &&
      (is[["status"]] != estimate || sp[["rel_se"]] < is[["rel_se"]])) {
    is <- sp[names(is)]
  }
  is[["work"]] <- work
  is
}

# Whether the exact search's memory for x and p is within its cap: the
# fallbacks where importance sampling gives no precise estimate.
exact_fits <- function(x, p) {
  exact_workspace(sum(x), sum(p > 0)) <= .exact_max_doubles
}

# Whether an importance-sampling run reached its target precision.
is_precise <- function(is, s) {
  is[["status"]] == .importance_status[["estimate"]] && is[["rel_se"]] <= s$rel_se
}

# Whether a search of this many predicted steps is long enough for a
# progress bar.
long_search <- function(steps) steps * .step_seconds > .long_seconds

# auto refines a Monte Carlo run with fewer hits than this.
.refine_hits <- 10

# method = "importance", within .importance_max_steps (tables that would
# pass it are refused before they are built; draws past it stop with the
# estimate so far): where the proposal cannot represent the tail (its
# tables underflow there, or no draw reaches it), the exact search gives
# the value if it can within its own limit; otherwise the test is refused,
# never answered with 0. Where the estimate missed its precision, the
# search may give the exact value in what the sampler took (at least
# .refine_seconds), and the estimate stands, with its error, if not.
# The search gets its limit only where its plan predicts it within it
# (exact_within()); else it is tried in what the sampler took, where the
# plan does not see the bounds prune (corners of the outcome space, which
# the branch and bound settles at once), so that a search that would not
# finish costs no more than the sampler did and the refusal follows.
run_importance <- function(x, p, s, theta = NA_real_) {
  chisq <- s$code == 2L
  # The plan's refusal limit holds for the run too, where the prediction
  # fell short: no table past it is built. X-squared's plain tilt may pass
  # the convolutions' limit where its Newton steps move towards 1; the
  # split at u* (below) is then tried before the test is refused.
  is <- importance_search(x, p, s$rel_se, s$max_draws,
                          max_work = .importance_max_steps, statistic = s$code,
                          theta = theta, refuse = !chisq)
  plain <- is[["status"]]
  if (chisq && plain == .importance_status[["over_budget"]]) {
    importance_refusal(plain, x, p, .importance_max_steps)
  }
  if (is_precise(is, s)) return(importance_record(is))
  n <- sum(x)
  k <- sum(p > 0)
  fits <- exact_fits(x, p)
  quick <- function() max(is[["work"]], .refine_seconds / .step_seconds)
  tried <- 0
  if (chisq) {
    # X-squared, where the plain tilt failed: the exact search in what the
    # sampler took (at least .refine_seconds), then the split at u*, the
    # one without tables where the exact P(A) is predicted to cost far
    # more (.split_gain).
    if (fits) {
      tried <- quick()
      res <- exact_search(x, p, max_work = tried, statistic = s$code, split = 0L)
      if (res$complete) return(exact_record(res$log.p.value))
    }
    is <- split_after(x, p, s, is, .importance_max_steps - is[["work"]],
                      gain = .split_gain)
    if (is_precise(is, s)) return(importance_record(is))
  }
  estimate <- is[["status"]] == .importance_status[["estimate"]]
  if (fits) {
    # At the corners, where the sampler fails, the branch and bound is the
    # faster search (see run_test()). A search stopped at `tried` steps
    # stops there again.
    steps <- if (estimate) quick() else .exact_max_steps
    if (!exact_within(x, p, s$code, steps)) steps <- quick()
    if (steps > tried) {
      res <- exact_search(x, p, max_work = steps, statistic = s$code, split = 0L)
      if (res$complete) return(exact_record(res$log.p.value))
    }
  }
  if (estimate) return(importance_record(is))
  if (plain == .importance_status[["too_large"]]) {
    importance_refusal(plain, x, p, .importance_max_steps)
  }
  unrepresentable(is, paste0(
    "importance sampling cannot represent the tail of 'x' (",
    big_mark(n), " counts in ", k, " categories; tilt ",
    format(is[["theta"]], digits = 3), "), and the exact search would ",
    "take more than ", format_steps(.exact_max_steps), "; use ",
    "method = \"mc\", whose p-value is an upper bound here"))
}

# Whether the exact search's plan for x (exact_plan()) predicts the branch
# and bound, which the fallbacks run, within `steps`: the plan's steps
# where it picks that search itself, else its estimate scaled as the plan
# scales it (BB_FACTOR in src/plan.cpp). The plan's own pick may be
# predicted faster (a meet in the middle at five categories: 2.8e9 steps
# where the branch and bound's 7.5e9 did not finish in 4e9).
exact_within <- function(x, p, statistic, steps) {
  plan <- exact_plan(sum(x), p, statistic, x)
  bb <- if (plan[["first"]] == 0) plan[["steps"]] else 0.7 * plan[["est_bb"]]
  bb <= steps
}

# method = "importance" runs X-squared's split with exact P(A) only where
# its predicted cost is at most this many times the split without tables'
# (split_costs()): at Weldon's and Geissler's families the ratio is about
# 1.5, at Benford's digits 20, where the exact P(A) took 7 s and gave no
# estimate and the other split answers in 0.2 s.
.split_gain <- 4

# The record of an importance-sampling estimate (importance_search()), after
# the Monte Carlo run c(hits, replicates) it refines when there is one.
importance_record <- function(is, mc = NULL) {
  run_record(.kind[[if (is.null(mc)) "importance" else "mc_importance"]], log_p = is[["log_p"]],
             hits = if (is.null(mc)) NA_real_ else mc[[1L]],
             replicates = if (is.null(mc)) NA_real_ else mc[[2L]],
             rel_se = is[["rel_se"]], draws = is[["draws"]],
             theta = is[["theta"]], log_upper = is[["log_upper"]])
}

# The refusal of a test whose tail importance sampling cannot represent: an
# error that carries the test's record (no p-value, and the bound where
# there is one), so that a batch keeps the other tests (run_in_batch()).
unrepresentable <- function(is, message) {
  stop(structure(class = c("plivex_unrepresentable", "error", "condition"),
                 list(message = message, call = NULL,
                      record = importance_record(is))))
}

# run_test() for a test of many: a test that importance sampling cannot
# represent gets no p-value instead of stopping the call, and
# multinom_tests() names such tests in one warning.
run_in_batch <- function(x, p, N1, s) {
  tryCatch(run_test(x, p, N1, s),
           plivex_unrepresentable = function(e) e$record)
}
