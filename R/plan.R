# The plan of one test: which method runs, what it is predicted to cost and
# how much memory it takes, all from the checked inputs and settings, before
# any work starts. A refusal happens here, with the prediction in its
# message, never after the work.
#
# Costs are in steps of about 25 ns, the unit of the exact search's work
# counter: a Monte Carlo run of n_sim replicates is about
# n_sim * (3 K + 4) steps (exact_budget()).
.step_seconds <- 25e-9

# auto runs no method predicted to cost more than this many times the
# Monte Carlo run it replaces or refines.
.auto_multiple <- 10

# Where importance sampling cannot represent a tail, the exact search gives
# its value if it finishes within this many steps (about 100 s at 25 ns a
# step). An explicit method = "exact" has no such limit: the size predicted
# from n and p alone is far too rough to refuse by (it does not see how the
# bounds prune), so it is refused only past its memory cap, and it stays
# interruptible.
.exact_max_steps <- 4e9

# Returns list(method, steps, memory, log_p, refuse, refine):
# - method: "exact", "mc" or "importance", the method that runs first;
# - steps, memory: its predicted steps and the doubles it allocates;
# - log_p: the p-value's log when the inputs settle it without a search
#   (an impossible x, a single outcome), else NA;
# - refuse: NULL, or the message the test stops with;
# - refine: for auto, whether importance sampling may refine a Monte Carlo
#   run with few hits; refine_affordable() then predicts its cost, only for
#   the tests that need it (most tests of a genome run have many hits).
plan_test <- function(x, p, s) {
  method <- s$method
  pos <- p > 0
  k <- sum(pos)
  n <- sum(x)
  plan <- list(method = method, steps = 0, memory = 0, log_p = NA_real_,
               refuse = NULL, refine = FALSE, code = s$code)
  # Certain answers: a count where p is 0 makes x impossible, and nothing
  # is at most as extreme but other impossible outcomes, which carry no
  # mass; with no trials or one category there is one outcome.
  if (k < length(x) && is_impossible(x, p)) {
    plan$method <- "exact"
    plan$log_p <- -Inf
    return(plan)
  }
  if (n == 0 || k <= 1L) {
    plan$method <- "exact"
    plan$log_p <- 0
    return(plan)
  }
  # Two categories are a binomial test: two tails, exactly, at any n.
  if (k == 2L && method != "mc") {
    plan$method <- "exact"
    plan$steps <- 100
    return(plan)
  }
  if (method == "exact") {
    # The plan for x from the null: plan_test() sees x only through its
    # total (a batch plans once per total); the search plans for x itself.
    ep <- exact_plan(n, p, s$code)
    plan$memory <- exact_workspace(n, k, ep)
    plan$steps <- ep[["steps"]]
    if (plan$memory > .exact_max_doubles) {
      plan$refuse <- paste0(
        "'x' is too large for method = \"exact\" (", big_mark(n),
        " counts in ", k, " categories): the search would need ",
        format_bytes(8 * plan$memory), ", more than its limit of ",
        format_bytes(8 * .exact_max_doubles), "; use method = \"mc\"")
    }
    return(plan)
  }
  if (method == "importance") {
    steps <- importance_predicted(x, p, s$code, .importance_max_steps)
    plan$steps <- as.vector(steps)
    plan$theta <- attr(steps, "theta")
    if (plan$steps > .importance_max_steps) {
      plan$refuse <- paste0(
        "'x' is too large for method = \"importance\" (", big_mark(n),
        " counts in ", k, " categories): its convolutions are predicted ",
        "to take at least ", format_steps(plan$steps), "; use ",
        "method = \"mc\"")
    }
    return(plan)
  }
  # auto's search, when tried, stops at the Monte Carlo run's cost.
  mc_steps <- exact_budget(s$n_sim, length(x))
  plan$steps <- mc_steps
  plan$method <- "mc"
  if (method == "auto") {
    memory <- exact_affordable(n, k, p, mc_steps, s$code)
    if (memory > 0) {
      plan$method <- "exact"
      plan$memory <- memory
    }
    plan$refine <- TRUE
  }
  plan
}

# Whether auto tries the exact search for n trials over p (k positive
# categories): its memory within the cap, and the steps its plan predicts
# for x from the null at most twice the Monte Carlo run's (a tenth of them
# at up to four categories, whose branch and bound's prediction is the
# rougher; bench/results.md gives the ratios as measured): the try stops
# at the run's steps, so it costs at most the run again, and a prediction
# is often a few times the steps counted. The null's plan, not x's:
# x far out raises the prediction, but there the bounds settle most of the
# space at once, and the Monte Carlo run would find no hits. Either way
# the search stops at the Monte Carlo run's steps. Returns its memory in
# doubles when it is tried, else 0.
exact_affordable <- function(n, k, p, mc_steps, statistic = 0L) {
  ep <- exact_plan(n, p, statistic)
  margin <- .auto_margins[[if (k > 4L) 2L else 1L]]
  memory <- exact_workspace(n, k, ep)
  if (memory <= .exact_max_doubles && margin * ep[["steps"]] <= mc_steps) {
    memory
  } else {
    0
  }
}

# The margins of exact_affordable(), at up to four positive categories and
# above; C_exact_test (exact_test_run()) takes the same two.
.auto_margins <- c(10, 0.5)

# A count where p is 0: x has probability 0.
is_impossible <- function(x, p) any(x[p == 0] > 0)

# About how long a number of steps takes, for a message.
format_steps <- function(steps) {
  seconds <- steps * .step_seconds
  if (seconds < 120) return(paste0(signif(seconds, 2), " s"))
  if (seconds < 7200) return(paste0(signif(seconds / 60, 2), " minutes"))
  if (seconds < 48 * 3600) return(paste0(signif(seconds / 3600, 2), " hours"))
  if (seconds < 1e3 * 86400 * 365) {
    return(paste0(signif(seconds / 86400, 2), " days"))
  }
  paste0(format(seconds / (86400 * 365), digits = 2), " years")
}

format_bytes <- function(bytes) {
  units <- c("bytes", "KB", "MB", "GB", "TB")
  i <- max(1L, min(length(units), floor(log(max(bytes, 1), 1024)) + 1L))
  paste(signif(bytes / 1024^(i - 1L), 3), units[i])
}

# auto refines a Monte Carlo run with few hits within a budget per test:
# the larger of .auto_multiple times the run and .refine_seconds. Only the
# few tests of a genome run that have few hits spend it, so they get their
# p-value while the many null tests cost nothing extra.
.refine_seconds <- 1

refine_budget <- function(plan) {
  max(.auto_multiple * plan$steps, .refine_seconds / .step_seconds)
}

# The steps importance sampling may take when it refines a Monte Carlo
# run: half the refinement budget, the exact search getting what it
# leaves; but where that search cannot run (its memory past the cap: large
# n) for the probability's ordering or G, the whole budget, less what the
# Chernoff bound reserves when its sums fit in it. X-squared keeps half:
# its split at u* runs in what the plain tilt leaves.
refine_share <- function(x, p, plan) {
  budget <- refine_budget(plan)
  if (plan$code == 2L || exact_fits(x, p)) return(budget / 2)
  bound <- chernoff_steps(x, p, plan$code)
  budget - if (bound <= budget) bound else 0
}

# The tilt importance sampling would start from when it is predicted to fit
# in the refinement budget (where the exact search may follow it; else in
# the sampler's share, refine_share()), else NULL.
refine_affordable <- function(x, p, plan) {
  limit <- if (plan$code == 2L || exact_fits(x, p)) {
    refine_budget(plan)
  } else {
    refine_share(x, p, plan)
  }
  steps <- importance_predicted(x, p, plan$code, limit)
  if (steps <= limit) attr(steps, "theta")
}
