# Exact p-value: the searches of src/exact.cpp (a branch and bound over the
# categories, src/branch_bound.h; a meet in the middle, src/meet.h; a walk
# over partitions, src/partitions.h), and the rule by which method =
# "auto" decides whether one is worth running.

# The search works in steps of about 25 ns (a node opened, a bisection
# step; a call to pbinom() counts 20). A Monte Carlo replicate costs about
# three steps per category plus four (bench/results.md has the timings),
# so a run of n_sim replicates costs as much as n_sim * (3 K + 4) steps.
exact_budget <- function(n_sim, K) n_sim * (3 * K + 4)

# The plan of the exact search for x (or n trials from the null when x is
# NULL) over p under the ordering `statistic`: first, budget, then (the
# search that runs first, as a split code: 0 the branch and bound, -2 the
# walk over partitions, -3 the branch and bound over the categories outside
# the longest run of at least three equal p with the walk over the run's
# partitions below it, from 2 the meet in the middle's split; the steps it
# gets before it gives way to `then`), steps (predicted), partitions (the
# walk's, where it may run), list and typical (the most and the typical
# entries of the meet in the middle's list, where it may run), workspace
# (the doubles the search may allocate), split (the meet in the middle's
# split when it runs first, else 0), meet_split (its split when it runs
# first or second), and est_bb, est_meet, est_walk, est_run (each search's
# unscaled estimate, for bench/bench-plan.R). The steps are the setup (the memo's
# clearing) and the chosen search's estimate, from where p's mass sits and
# how far x lies from the mode. The same plan that C_exact_p_value makes
# for split = -1 (for x), and a batch for each distinct test.
exact_plan <- function(n, p, statistic = 0L, x = NULL) {
  out <- .Call("C_exact_plan", as.double(p), as.double(n), as.integer(statistic),
               if (!is.null(x)) as.integer(x), .exact_list_cap, PACKAGE = "Plivex")
  c(first = out[[1L]], budget = out[[2L]], then = out[[3L]], steps = out[[4L]],
    partitions = out[[5L]], list = out[[6L]], typical = out[[7L]],
    workspace = out[[8L]], split = max(0, out[[1L]]),
    meet_split = max(0, out[[1L]], out[[3L]]),
    est_bb = out[[9L]], est_meet = out[[10L]], est_walk = out[[11L]],
    est_run = out[[12L]])
}

# Workspace the search needs, in doubles; refused past this.
.exact_max_doubles <- 2^27

# The most entries of the meet in the middle's list of one split (3
# doubles each: 48 MB), so the memory of a search is known before it runs.
# The list is allocated only when a meet in the middle runs, first at a
# few times its typical size where it may be long, and whole only if that
# fills. What a list needs depends on x and
# on how the bounds prune, which no estimate from n and p foresees well
# (K = 20, n = 20 needs 60,000 to 1,000,000 entries): a list that would
# grow past the cap stops the search, and method = "exact" then says so.
# The splits run from the most probable outwards, so the largest lists
# usually come first and the refusal within about the steps of filling one
# (tens of milliseconds; for x far in a tail the largest may come later).
.exact_list_cap <- 2^21

# The doubles the search allocates: its plan's, tables, memo and the most
# list it may take; without a plan, the tables and memo alone, for k
# positive categories (search_workspace() in src/search.h).
exact_workspace <- function(n, k, plan = NULL, statistic = 0L) {
  if (!is.null(plan)) return(plan[["workspace"]])
  .Call("C_exact_workspace", as.integer(k), as.double(n), as.integer(statistic),
        PACKAGE = "Plivex")
}

# log p-value, steps taken, and whether the search finished within
# max_work steps (complete) or stopped because a split's list needed more
# than .exact_list_cap entries (list_full). x and p as the native routines
# take them; statistic as .statistics numbers it; split -1 for the
# search's own plan, 0 for the branch and bound, -2 for the walk over
# partitions (equal p only), -3 for the branch and bound with the walk
# over a run of equal p (where p has one; a meet in the middle's split is
# for tests).
# tick: NULL, or a function the search calls `ticks` times, evenly as it
# progresses. The search allocates its workspace
# itself (search_workspace() in src/search.h, and the list); the plan's
# exact_workspace() is C's count of it, with the most list it may take.
# The search's status, as the native routines return it: complete,
# stopped past max_work, or stopped because a split's list was full.
.exact_status <- c(list_full = -1, stopped = 0, complete = 1)

exact_search <- function(x, p, max_work = Inf, statistic = 0L, split = -1L,
                         tick = NULL, ticks = 0L) {
  out <- .Call("C_exact_p_value", x, p, statistic, max_work, as.integer(split),
               .exact_list_cap, tick, as.integer(ticks), PACKAGE = "Plivex")
  list(log.p.value = out[[1L]], work = out[[2L]],
       complete = out[[3L]] == .exact_status[["complete"]],
       list_full = out[[3L]] == .exact_status[["list_full"]])
}

# One test of method "auto" or "exact" (without a progress bar), planned
# and run in one native call (src/exact_test.cpp), the plan for x from the
# null and its memory decided there as plan_test() and exact_affordable()
# decide them: a small test costs about its search. What that call leaves
# (no trials, an impossible x, two categories, a search its plan refuses,
# or auto's search stopped at the Monte Carlo run's cost) goes to
# run_test(), which plans it again, as a Monte Carlo run where the search
# already ran, so that none runs twice. Returns the run record.
exact_test_run <- function(t, s, progress) {
  auto <- s$method == "auto"
  out <- .Call("C_exact_test", t$x, t$p, s$code,
               if (auto) exact_budget(s$n_sim, length(t$x)) else Inf,
               .exact_list_cap, .exact_max_doubles,
               if (auto) .auto_margins else c(0, 0), PACKAGE = "Plivex")
  status <- out[[3L]]
  if (status == .exact_status[["complete"]]) return(exact_record(out[[1L]]))
  if (status < .exact_status[["list_full"]]) {
    return(run_test(t$x, t$p, t$N1, s, progress))
  }
  if (!auto) stop(list_full_error(sum(t$x), sum(t$p > 0)))
  plan <- plan_test(t$x, t$p, s)
  plan$method <- "mc"
  run_test(t$x, t$p, t$N1, s, progress, plan)
}

# The refusal of a search whose list outgrew its cap, as an error of class
# plivex_list_full; `test`: the index of the test in its chunk of a batch,
# which multinom_tests() turns into the test's name.
list_full_error <- function(n, k, test = NA_integer_) {
  structure(class = c("plivex_list_full", "error", "condition"),
            list(message = list_full_message(n, k), call = NULL, test = test))
}

list_full_message <- function(n, k) {
  paste0("'x' is too large for method = \"exact\" (", big_mark(n),
         " counts in ", k, " categories): one split of its search needs ",
         "more than ", big_mark(.exact_list_cap), " listed outcomes (",
         format_bytes(24 * .exact_list_cap), "); use method = \"mc\"")
}
