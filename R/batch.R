# A chunk of tests that share p and N1, in two native calls (src/batch.cpp)
# instead of one per test: the plan of every test from its total alone
# (what plan_test() decides depends on x only through sum(x) and whether
# x is impossible), the exact searches once per distinct count vector, the
# Monte Carlo runs each on its own stream. A test whose Monte Carlo run
# auto would refine hands its run over to the refinement (refine_mc()),
# with the state its stream was left in: the refinement draws on from
# there, as it does after run_test()'s own run. So every test gets, bit for
# bit, what run_test() gives it from its stream, and a test with few hits
# runs its plan, exact attempt and Monte Carlo run once, not twice.

# The per-test L'Ecuyer-CMRG streams of a call: test i draws from the
# stream i streams on from `base`, the seed after set.seed() from one
# sample.int() of the session's generator. That sample takes two uniform
# draws (31 random bits, 16 per draw; one in 2^31 times it rejects and
# takes two more), by which the session's generator advances; it keeps
# its kind.
base_stream <- function() {
  seed <- sample.int(.Machine$integer.max, 1L)
  env <- globalenv()
  old <- get0(".Random.seed", envir = env, inherits = FALSE)
  kind <- RNGkind()
  on.exit({
    RNGkind(kind[1L], kind[2L], kind[3L])
    assign(".Random.seed", old, envir = env)
  })
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  get(".Random.seed", envir = env)
}

# The stream k streams on from `seed` (parallel::nextRNGStream() k times).
advance_stream <- function(seed, k) {
  .Call("C_advance_stream", seed, as.double(k), PACKAGE = "Plivex")
}

# m: the count matrix of the chunk (integer, one test per column); shared:
# p and N1; s: the settings; start: the stream of the chunk's first test;
# stride: how many streams on each next test's is (the chunk holds every
# stride-th test of the run).
# Returns the run records, one column per test (rows named .run_fields),
# and an empty row "statistic".
run_batch <- function(m, shared, s, start, stride = 1) {
  p <- shared$p
  n_tests <- ncol(m)
  # With a row for the statistic, which the caller fills.
  rows <- matrix(NA_real_, length(.run_fields) + 1L, n_tests,
                 dimnames = list(c(.run_fields, "statistic"), NULL))
  # plan_test() sees x only through its total and whether it is
  # impossible: one plan per distinct pair, made on a test that has it.
  n <- colSums(m)
  key <- n
  if (any(p == 0)) key[colSums(m[p == 0, , drop = FALSE]) > 0] <- -1
  keys <- unique(key)
  plans <- lapply(match(keys, key), function(i) plan_test(m[, i], p, s))
  at <- match(key, keys)
  log_p <- vapply(plans, `[[`, 0, "log_p")[at]
  method <- vapply(plans, `[[`, "", "method")[at]
  certain <- !is.na(log_p)
  rows["kind", certain] <- .kind[["exact"]]
  rows["log_p", certain] <- log_p[certain]
  open <- !certain
  if (s$method == "importance") {
    return(run_alone(rows, open, m, shared, s, start, stride))
  }
  exact <- open & method == "exact"
  if (any(exact)) {
    # As in run_test(): auto's search stops at the plan's steps (the cost
    # of the Monte Carlo run it would save, the same for every test of the
    # chunk), an explicit one runs to the end.
    limit <- if (s$method == "auto") plans[[at[which(exact)[1L]]]]$steps else Inf
    ex <- .Call("C_exact_batch", m, p, s$code, as.double(limit), exact,
                .exact_list_cap, PACKAGE = "Plivex")
    full <- exact & ex[3L, ] == .exact_status[["list_full"]]
    if (any(full) && s$method == "exact") {
      i <- which(full)[1L]
      stop(list_full_error(sum(m[, i]), sum(p > 0), test = i))
    }
    done <- exact & ex[3L, ] == .exact_status[["complete"]]
    rows["kind", done] <- .kind[["exact"]]
    rows["log_p", done] <- pmin(ex[1L, done], 0)
    open <- open & !done
  }
  if (!any(open)) return(rows)
  # What is left runs by Monte Carlo, each test on its own stream.
  auto <- s$method == "auto"
  mc <- .Call("C_mc_batch", m, p, as.integer(shared$N1), s$n_sim, s$stop_hits,
              s$code, s$draws, start, as.double(stride), open,
              if (auto) .refine_hits else 0, PACKAGE = "Plivex")
  rows["kind", open] <- .kind[["mc"]]
  rows["hits", open] <- mc[1L, open]
  rows["replicates", open] <- mc[2L, open]
  # auto refines a run with few hits where run_test() would, from the state
  # the run left its stream in.
  # (A run its native routine refused, hits -1, runs alone, as before.)
  if (auto) {
    refused <- open & rows["hits", ] < 0
    if (any(refused)) rows <- run_alone(rows, refused, m, shared, s, start, stride)
    env <- globalenv()
    for (i in which(open & rows["hits", ] >= 0 & rows["hits", ] < .refine_hits)) {
      assign(".Random.seed", c(start[1L], as.integer(mc[3:8, i])), envir = env)
      r <- refine_mc(m[, i], p, s, plans[[at[i]]], mc[1:2, i])
      rows[.run_fields, i] <- r[.run_fields]
    }
  }
  rows
}

# Runs the tests in `which` one at a time through run_test(), each from its
# own stream, and puts their records into `rows`.
run_alone <- function(rows, which, m, shared, s, start, stride = 1) {
  env <- globalenv()
  for (i in which(which)) {
    assign(".Random.seed", advance_stream(start, (i - 1) * stride), envir = env)
    r <- run_in_batch(m[, i], shared$p, shared$N1, s)
    rows[.run_fields, i] <- r[.run_fields]
  }
  rows
}
