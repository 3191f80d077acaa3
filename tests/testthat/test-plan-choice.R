# The exact plan's choice among the searches: whichever it picks, and
# whichever finishes when a first try gives way to a second, the value is
# the one every search computes, and the one plain-R enumeration gives.

search <- function(x, p, statistic = 0L, split = -1L, max_work = Inf) {
  Plivex:::exact_search(as.integer(x), p, max_work = max_work,
                        statistic = statistic, split = split)
}

# Small enough to enumerate: one dominant category, ties, the mode, a corner,
# tails down to 1e-40 and below, equal and unequal p.
choice_cases <- list(
  list(x = c(12, 0, 0, 0, 0, 1, 0, 0), p = c(0.993, rep(0.001, 7))),  # dominant
  list(x = c(3, 2, 1, 0, 0, 0), p = c(0.995, rep(0.001, 5))),          # dominant, tail
  list(x = c(3, 5, 2, 6, 4), p = rep(0.2, 5)),                         # ties
  list(x = c(2, 2, 2, 2, 2, 2), p = rep(1 / 6, 6)),                    # the mode
  list(x = c(0, 0, 0, 0, 0, 9), p = 1:6 / 21),                         # a corner
  list(x = c(12, 0, 0, 0, 0), p = c(1e-4, 0.25, 0.25, 0.25, 0.25 - 1e-4)),  # 1e-48
  list(x = c(1, 0, 4, 2, 7, 3, 0), p = 1:7 / 28),
  list(x = c(0, 1, 0, 0, 5, 0, 0), p = c(0.1, 0.1, 0.1, 0.1, 0.4, 0.1, 0.1)),
  # Runs of equal p beside others, which the branch and bound with the walk
  # over the run (split -3) takes: one dominant, from the null and from the
  # tail; two runs (the longer walked, the other left to the bound); a run
  # between others, and below them (the least probable category left is
  # then the run's); ties at the threshold (x's rare counts permuted score
  # as x); a corner at 1e-30.
  list(x = c(18, 1, 0, 1, 0, 0), p = c(0.9, rep(0.02, 5))),
  list(x = c(12, 3, 2, 0, 2, 1), p = c(0.9, rep(0.02, 5))),
  list(x = c(1, 2, 0, 3, 4, 3, 2), p = c(rep(0.1, 4), rep(0.2, 3))),
  list(x = c(0, 4, 1, 2, 0, 13), p = c(0.05, rep(0.1, 4), 0.55)),
  list(x = c(3, 0, 0, 1, 4, 12), p = c(rep(0.05, 4), 0.3, 0.5)),
  list(x = c(25, 9, 5, 1), p = c(0.7, rep(0.1, 3))),
  list(x = c(15, 8, 4, 3, 0), p = c(0.6, rep(0.1, 4))),
  list(x = c(0, 30, 0, 0, 0), p = c(0.6, rep(0.1, 4)))
)

# Whether p has a run of at least three equal values beside other values.
has_run <- function(p) {
  p <- p[p > 0]
  length(unique(p)) > 1L && max(table(p)) >= 3L
}

test_that("every search, forced or chosen, gives enumeration's value, every ordering", {
  for (case in choice_cases) {
    p <- case$p / sum(case$p)
    x <- case$x
    k <- sum(p > 0)
    want <- c(prob = ref_exact_log_p(x, p),
              llr = log(ref_exact_stat(x, p, "llr")),
              chisq = log(ref_exact_stat(x, p, "chisq")))
    splits <- c(-1L, 0L, if (k >= 5L) c(2L, k %/% 2L),
                if (length(unique(p)) == 1L) -2L, if (has_run(p)) -3L)
    for (stat in names(want)) {
      code <- Plivex:::statistic_code(stat)
      for (split in unique(splits)) {
        got <- search(x, p, code, split)
        expect_true(got$complete)
        expect_equal(got$log.p.value, want[[stat]], tolerance = 1e-12,
                     info = paste(deparse(x), stat, split))
      }
    }
  }
})

test_that("the branch and bound finds each crossing near and far from the peak", {
  # Its probes start at the count's spread and double (from 1 at a rare
  # category to 3-4 here), so these cross the threshold a count from the
  # peak (dominant, mode), a few spreads out (null) and at the ends (tail,
  # corner): every ordering against enumeration.
  cases <- list(
    list(x = c(40, 35, 5), p = c(1, 2, 1) / 4),                 # tail
    list(x = c(19, 41, 20), p = c(1, 2, 1) / 4),                # the mode
    list(x = c(0, 0, 80), p = c(0.2, 0.3, 0.5)),                # corner
    list(x = c(6, 9, 12, 13), p = 1:4 / 10),                    # null
    list(x = c(13, 21, 3, 3), p = rep(0.25, 4)),                # tail, ties
    list(x = c(21, 2, 0, 1, 0), p = c(0.96, rep(0.01, 4))),     # dominant
    list(x = c(0, 0, 0, 0, 24), p = c(0.96, rep(0.01, 4)))      # dominant, corner
  )
  for (case in cases) {
    x <- case$x
    p <- case$p
    info <- deparse(x)
    want <- c(ref_exact_log_p(x, p), log(ref_exact_stat(x, p, "llr")),
              log(ref_exact_stat(x, p, "chisq")))
    for (stat in 0:2) {
      for (split in c(0L, -1L)) {
        got <- search(x, p, statistic = stat, split = split)
        expect_equal(got$log.p.value, want[[stat + 1]], tolerance = 1e-10,
                     info = paste(info, stat, split))
      }
    }
  }
})

test_that("the issue's one-dominant test runs a branch and bound, without a list", {
  p <- c(0.993, rep(0.001, 7))
  x <- c(498L, 0L, 0L, 0L, 0L, 2L, 0L, 0L)
  # The branch and bound over the dominant category, with the walk over the
  # seven rare ones (117 steps; the plain branch and bound 583).
  plan <- Plivex:::exact_plan(sum(x), p, x = x)
  expect_identical(plan[["first"]], -3)
  got <- search(x, p)
  walked <- search(x, p, split = -3L)
  expect_identical(got$work, walked$work)
  expect_identical(got$log.p.value, walked$log.p.value)
  for (split in c(0L, 4L)) {
    expect_equal(got$log.p.value, search(x, p, split = split)$log.p.value,
                 tolerance = 1e-12)
  }
  # Null draws at K = 10, n = 1000 where the branch and bound is 3-8 times
  # faster than the meet in the middle; the plan counted their counts of 0
  # at the rare categories' means of 1 by the deviance (as far out as a
  # count of 3) and ran the meet in the middle. The branch and bound with
  # the walk over the nine rare categories takes 501 and 653 steps where
  # the plain one takes 23,297 and 35,222.
  p <- c(0.991, rep(0.001, 9))
  for (x in list(c(996L, 2L, 0L, 0L, 1L, 0L, 1L, 0L, 0L, 0L),
                 c(993L, 1L, 0L, 1L, 2L, 0L, 0L, 0L, 2L, 1L))) {
    plan <- Plivex:::exact_plan(sum(x), p, x = x)
    expect_identical(plan[["first"]], -3, info = deparse(x))
    walked <- search(x, p, split = -3L)
    expect_lt(walked$work, search(x, p, split = 0L)$work / 10)
    expect_identical(search(x, p)$log.p.value, walked$log.p.value)
  }
})

test_that("the walk over a run of equal p is refused where there is none", {
  for (p in list(1:6 / 21, rep(1 / 6, 6), c(0.5, 0.2, 0.2, 0.1))) {
    expect_error(search(c(1, 1, 1, 1, 1, 1)[seq_along(p)], p, split = -3L),
                 "invalid arguments")
  }
})

test_that("a first search past its budget gives way to the second, with the same value", {
  # Past the budget, the second search starts over, and the steps of both
  # count; stopping either with max_work leaves the test incomplete.
  for (case in list(list(x = c(120, 80, 100, 95, 105), p = c(0.3, 0.2, 0.2, 0.15, 0.15)),
                    list(x = c(30, 22, 14, 8, 6, 3, 2), p = 7:1 / 28))) {
    x <- case$x
    p <- case$p
    plan <- Plivex:::exact_plan(sum(x), p, x = as.integer(x))
    expect_true(is.finite(plan[["budget"]]))
    expect_false(plan[["first"]] == plan[["then"]])
    got <- search(x, p)
    first <- search(x, p, split = as.integer(plan[["first"]]))
    then <- search(x, p, split = as.integer(plan[["then"]]))
    expect_true(got$complete)
    expect_equal(got$log.p.value, first$log.p.value, tolerance = 1e-12)
    expect_equal(got$log.p.value, then$log.p.value, tolerance = 1e-12)
    if (first$work > plan[["budget"]]) {
      # The first was abandoned: its budget plus the second's steps.
      expect_gt(got$work, plan[["budget"]])
      expect_lte(got$work, plan[["budget"]] + then$work + 2 * length(p) + 2)
    } else {
      expect_identical(got$work, first$work)
    }
    cut <- search(x, p, max_work = got$work / 2)
    expect_false(cut$complete)
  }
})

test_that("where the partitions are too many to count, the walk is tried first", {
  # K = 20, n = 200, a far tail: the meet in the middle is predicted at
  # 1e21 steps (it ran 15-139 s); the walk prunes all but 21,317 nodes.
  p <- rep(1 / 20, 20)
  x <- c(181L, rep(1L, 19))
  plan <- Plivex:::exact_plan(200L, p, x = x)
  expect_identical(plan[["first"]], -2)
  expect_gt(plan[["then"]], 0)
  for (statistic in 0:2) {
    got <- search(x, p, statistic = statistic)
    walked <- search(x, p, statistic = statistic, split = -2L)
    expect_true(got$complete)
    expect_identical(got[c("log.p.value", "work")], walked[c("log.p.value", "work")])
  }
  expect_lt(search(x, p)$log.p.value, -470)
  skip_if(nzchar(Sys.getenv("PLIVEX_MEMCHECK")), "the same code, 2e7 steps")
  # Nearer the null the walk's trial runs out and the meet in the middle
  # starts over: its value, and the trial's steps on top of its own.
  x <- c(45L, 32L, 21L, 39L, 37L, 24L, 41L, 11L)
  p <- rep(1 / 8, 8)
  plan <- Plivex:::exact_plan(250L, p, x = x)
  expect_identical(plan[c("first", "then")], c(first = -2, then = 4))
  got <- search(x, p)
  meet <- search(x, p, split = 4L)
  expect_true(got$complete)
  expect_equal(got$log.p.value, meet$log.p.value, tolerance = 1e-12)
  expect_gt(got$work, plan[["budget"]])
  expect_lte(got$work, plan[["budget"]] + meet$work + 2 * length(p) + 2)
})

test_that("with few trials over many categories the meet in the middle is not overcounted", {
  # K = 30, n = 10: the widths of B's 17 categories multiply to 2,000
  # times the outcomes that 10 trials can make, so the meet in the middle
  # was predicted above the branch and bound, which then ran 5.7e7 steps
  # where the meet in the middle takes 1.6e6.
  p <- (1:30) / 465
  x <- c(0L, 0L, 0L, 0L, 0L, 1L, 0L, 1L, 0L, 0L, 0L, 2L, 0L, 0L, 0L, 0L, 0L, 0L, 0L, 0L,
         1L, 1L, 0L, 1L, 1L, 0L, 0L, 0L, 0L, 2L)
  plan <- Plivex:::exact_plan(10L, p, x = x)
  expect_gt(plan[["first"]], 0)
  got <- search(x, p)
  expect_true(got$complete)
  expect_lt(got$work, 5e6)
  expect_equal(got$log.p.value, search(x, p, split = 20L)$log.p.value, tolerance = 1e-12)
})

test_that("for x in a tail the meet in the middle lists the smaller half", {
  # p proportional to (1:8)^2 and x far from it (p ~ 1e-29): the null's
  # split (5) lists 2.4e6 steps' worth of B; the split by x's own reach,
  # listed outcomes weighted, takes 5.5e5, and no list longer than the
  # null's (what a batch sizes its list by).
  p <- (1:8)^2 / 204
  x <- c(13L, 9L, 7L, 7L, 2L, 6L, 3L, 3L)
  null_plan <- Plivex:::exact_plan(50L, p)
  plan <- Plivex:::exact_plan(50L, p, x = x)
  expect_identical(unname(c(null_plan[["meet_split"]], plan[["first"]])), c(5, 4))
  expect_lte(plan[["list"]], null_plan[["list"]])
  got <- search(x, p)
  expect_lt(got$work, search(x, p, split = 5L)$work / 3)
  expect_equal(got$log.p.value, search(x, p, split = 0L)$log.p.value, tolerance = 1e-12)
  # Where no split can finish (K = 16, n = 60, predicted at 5e11 steps),
  # the null's split stays, and its list fills at once: a quick refusal,
  # where the smaller half's walked for minutes.
  x16 <- as.integer(c(2, 11, 3, 6, 8, 5, 4, 4, 5, 2, 6, 1, 2, 1, 0, 0))
  full <- search(x16, (1:16) / 136, max_work = 5e7)
  expect_true(full$list_full)
  expect_lt(full$work, 5e6)
})

test_that("the plan's workspace is what the search allocates, as C counts it", {
  # R asks C for the tables and memo; the list on top is the most the plan's
  # meet in the middle may take, within the cap.
  for (case in list(list(n = 100, p = c(1, 2, 1) / 4, k = 3),
                    list(n = 100, p = 1:10 / 55, k = 10),
                    list(n = 500, p = c(0.993, rep(0.001, 7)), k = 8))) {
    for (stat in 0:2) {
      plan <- Plivex:::exact_plan(case$n, case$p, statistic = stat)
      tables <- Plivex:::exact_workspace(case$n, case$k, statistic = stat)
      own <- stat != 0 || case$n >= 2^16
      expect_identical(tables, (if (own) 3 * case$n + 2 else 0) +
                         (3 * (case$k - 2) + 2) * (case$n + 1))
      expect_equal(plan[["workspace"]],
                   tables + 3 * min(plan[["list"]], Plivex:::.exact_list_cap))
    }
  }
})

test_that("a batch's shared list grows when a test fills it, with each test's value alone", {
  # p makes the plan's first list small against the whole; tests far in a
  # tail and at a corner need more than the first list.
  p <- 1:12 / 78
  m <- cbind(rep(2L, 12), c(rep(0L, 11), 24L), c(24L, rep(0L, 11)),
             c(0L, 1L, 3L, 0L, 5L, 0L, 2L, 8L, 4L, 1L, 0L, 0L))
  got <- .Call("C_exact_batch", m, p, 0L, Inf, rep(TRUE, ncol(m)), 2^21,
               PACKAGE = "Plivex")
  for (i in seq_len(ncol(m))) {
    alone <- search(m[, i], p)
    expect_identical(got[1L, i], alone$log.p.value, info = i)
    expect_identical(got[3L, i], 1)
  }
})

test_that("a batch that mixes the searches over one p gives each test's own value", {
  # The walk over the run moves the rare categories last; the next test's
  # search takes them back in order (here the branch and bound, or the meet
  # in the middle, after the walk), under every ordering.
  p <- c(0.9, rep(0.02, 5))
  m <- cbind(c(18, 1, 0, 1, 0, 0), c(12, 3, 2, 0, 2, 1), c(30, 0, 0, 0, 0, 0),
             c(190, 2, 3, 1, 2, 2), c(0, 0, 20, 0, 0, 0))
  for (stat in c("prob", "llr", "chisq")) {
    code <- Plivex:::statistic_code(stat)
    firsts <- apply(m, 2L, function(x) {
      Plivex:::exact_plan(sum(x), p, code, as.integer(x))[["first"]]
    })
    expect_true(any(firsts == -3) && any(firsts != -3), info = stat)
    got <- multinom_tests(m, p, method = "exact", statistic = stat)$log.p.value
    alone <- apply(m, 2L, function(x) {
      multinom_test(x, p, method = "exact", statistic = stat)$log.p.value
    })
    expect_identical(got, alone, info = stat)
  }
})

test_that("a search stops at its work limit where no node opens", {
  # Three categories, x at the most probable one's corner: each of the
  # n + 1 children of the root is a line settled by binary searches (about
  # 16 steps each at n = 1e6), none opening a node, and the limit held
  # only where a node opened.
  x <- c(0L, 0L, 1000000L)
  p <- (1:3) / 6
  whole <- search(x, p)
  expect_true(whole$complete)
  expect_gt(whole$work, 1e7)
  for (limit in c(1e3, 1e5)) {
    cut <- search(x, p, max_work = limit)
    expect_false(cut$complete)
    expect_lte(cut$work, limit + 64)
  }
  # The meet in the middle at five categories, x at a corner: its splits
  # settle at once (four steps each, 4e6 steps past a limit of 1e4 at
  # n = 1e6), and its lines are long.
  for (split in c(2L, 3L)) {
    cut <- search(c(1000000L, 0L, 0L, 0L, 0L), (1:5) / 15, split = split, max_work = 1e4)
    expect_false(cut$complete)
    expect_lte(cut$work, 1e4 + 64)
  }
})
