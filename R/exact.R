# Exact p-value: the searches of src/exact.cpp (a branch and bound over the
# categories, src/branch_bound.h; a meet in the middle, src/meet.h; a walk
# over partitions, src/partitions.h), and the rule by which method =
# "auto" decides whether one is worth running.

# The search works in steps of about 25 ns (a node opened, a bisection
# step; a call to pbinom() counts 20). A Monte Carlo replicate costs about
# three steps per category plus four (bench/results.md has the timings),
# so a run of n_sim replicates costs as much as n_sim * (3 K + 4) steps.
exact_budget <- function(n_sim, K) n_sim * (3 * K + 4)

# A rough size of the search before it runs, from n and p only. With at
# most four positive categories the branch and bound runs: the number of
# count vectors of the first K - 3 categories (smallest p first) within
# three standard deviations of their means; a search takes ten to a
# hundred times this many steps for data drawn from the null
# (bench/results.md), and more for data far from it. With more, the meet in the middle runs:
# its own estimate (src/plan.cpp), from the halves' outcomes within
# three standard deviations of the means, per split of the trials; or,
# where every positive p is the same and that is fewer steps, the walk over
# the partitions of n, a few steps each, whatever x.
exact_predicted <- function(n, p, plan = exact_plan(n, p, k), k = sum(p > 0)) {
  K <- k
  setup <- n + 3 * max(0, K - 2) * (n + 1) / 8
  if (plan[["split"]] > 0 || plan[["partitions"]] > 0) {
    return(setup + plan[["steps"]])
  }
  if (K < 4) return(setup + n + 1)
  # Four categories: the three most probable are fixed by the least
  # probable one or settled as a line, so its width is the count.
  q <- min(p[p > 0])
  setup + min(n + 1, 1 + 6 * sqrt(n * q * (1 - q)))
}

# The search the exact method runs for n trials over p: c(split, list,
# typical, steps, partitions), split 0 for the branch and bound or the
# walk over `partitions` partitions (neither needs a list), else the meet
# in the middle's, with the most entries a list of one split can need, the
# entries a typical one needs and the predicted steps.
exact_plan <- function(n, p, k = sum(p > 0)) {
  # Four positive categories or fewer always run the branch and bound.
  if (k <= 4L) return(.branch_and_bound)
  out <- .Call("C_exact_plan", as.double(p), as.double(n), PACKAGE = "Plivex")
  c(split = out[[1L]], list = out[[2L]], typical = out[[3L]], steps = out[[4L]],
    partitions = out[[5L]])
}

.branch_and_bound <- c(split = 0, list = 0, typical = 0, steps = NA_real_,
                       partitions = 0)

# Workspace the search needs, in doubles; refused past this.
.exact_max_doubles <- 2^27

# The most entries of the meet in the middle's list of one split (3
# doubles each: 48 MB), allocated at most once per search, so the memory
# of a search is known before it runs. What a list needs depends on x and
# on how the bounds prune, which no estimate from n and p foresees well
# (K = 20, n = 20 needs 60,000 to 1,000,000 entries): a list that would
# grow past the cap stops the search, and method = "exact" then says so.
# The splits run from the most probable outwards, so the largest lists
# usually come first and the refusal within about the steps of filling one
# (tens of milliseconds; for x far in a tail the largest may come later).
.exact_list_cap <- 2^21

# k: the categories of positive probability; two or fewer run untabulated.
# With the meet in the middle's plan, its list as well.
exact_workspace <- function(n, k, plan = NULL) {
  tables <- if (k <= 2) 0 else 3 * n + 2 + (3 * (k - 2) + 2) * (n + 1)
  if (is.null(plan) || plan[["split"]] == 0) return(tables)
  tables + 3 * min(plan[["list"]], .exact_list_cap)
}

# log p-value, steps taken, and whether the search finished within
# max_work steps (complete) or stopped because a split's list needed more
# than .exact_list_cap entries (list_full). x and p as the native routines
# take them; statistic as .statistics numbers it; split -1 for the
# search's own choice, 0 for the branch and bound (a meet in the middle's
# split is for tests). tick: NULL, or a function the search calls `ticks`
# times, evenly as it progresses. The search allocates its workspace
# itself (search_workspace() in src/search.h, and the list); the plan's
# exact_workspace() charges at least that much, as it counts the tables of
# log-factorials that the search borrows from the process where n is
# small under the probability.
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
