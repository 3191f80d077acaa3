# The exact search at five categories and more meets in the middle: its
# value against plain-R enumeration, against the branch and bound, and
# against itself under other splits of the categories.

search <- function(x, p, statistic = 0L, split = -1L) {
  Plivex:::exact_search(as.integer(x), p / sum(p), statistic = statistic, split = split)
}

test_that("the meet in the middle equals full enumeration, every ordering", {
  cases <- list(
    list(x = c(3, 5, 2, 6, 4), p = rep(0.2, 5)),                  # ties
    list(x = c(1, 0, 4, 2, 7, 3), p = 1:6 / 21),
    list(x = c(6, 0, 0, 0, 0, 0), p = rep(1 / 6, 6)),             # a corner
    list(x = c(2, 0, 1, 3, 0, 4, 0), p = c(2, 4, 1, 3, 4, 4, 2) / 20),
    list(x = c(2, 0, 3, 0, 1, 2), p = c(0.2, 0, 0.3, 0.1, 0.2, 0.2)),  # zero p
    list(x = c(0, 0, 0, 0, 0), p = rep(0.2, 5)),                   # no counts
    list(x = c(1, 1, 1, 1, 1, 1, 1, 1), p = rep(1 / 8, 8)),
    list(x = c(0, 0, 0, 0, 12), p = c(0.25, 0.25, 0.25, 0.25 - 1e-21, 1e-21))  # 1e-250
  )
  for (case in cases) {
    info <- paste(deparse(case$x), deparse(case$p))
    p <- case$p / sum(case$p)
    # Equal p run the walk over partitions by default (tested below); the
    # split here forces the meet in the middle.
    split <- if (Plivex:::exact_plan(sum(case$x), p)[["split"]] > 0) -1L else sum(p > 0) %/% 2L
    want <- ref_exact_log_p(case$x, p)
    got <- search(case$x, p, split = split)$log.p.value
    expect_equal(got, want, tolerance = 1e-12, info = info)
    # (The plain-R statistics are NaN with no counts; the certain answer
    # there is tested with the plan.)
    for (stat in if (sum(case$x) > 0) c("llr", "chisq")) {
      want <- log(ref_exact_stat(case$x, p, stat))
      got <- search(case$x, p, statistic = Plivex:::statistic_code(stat),
                    split = split)$log.p.value
      expect_equal(got, want, tolerance = 1e-12, info = paste(stat, info))
    }
  }
  expect_lt(search(c(0, 0, 0, 0, 12), c(0.25, 0.25, 0.25, 0.25 - 1e-21, 1e-21))$log.p.value,
            -570)
  # An impossible x: nothing of positive mass is as extreme.
  expect_identical(search(c(1, 2, 1, 3, 1), c(0.2, 0.3, 0, 0.3, 0.2))$log.p.value, -Inf)
})

test_that("the split does not change the value, nor does the search", {
  set.seed(8)
  cases <- list(
    list(x = rmultinom(1, 40, rep(1 / 8, 8))[, 1], p = rep(1 / 8, 8)),
    list(x = rmultinom(1, 30, 1:10 / 55)[, 1], p = 1:10 / 55),
    list(x = c(24, 12, 6, 3, 2, 1, 0), p = rep(1 / 7, 7)),         # a far tail, p ~ 1e-10
    list(x = rmultinom(1, 25, rep(1 / 9, 9))[, 1], p = rep(1 / 9, 9))
  )
  for (case in cases) {
    info <- deparse(case$x)
    k <- length(case$p)
    for (stat in 0:2) {
      bb <- search(case$x, case$p, stat, split = 0L)$log.p.value
      for (split in 2:(k - 2)) {
        got <- search(case$x, case$p, stat, split = split)$log.p.value
        expect_equal(got, bb, tolerance = 1e-12, info = paste(info, stat, split))
      }
    }
  }
})

test_that("lookups keep every term, whatever its magnitude", {
  # A list whose running masses span far more than the doubles' range
  # (tiny categories in B), lines of A whose points' masses fall by
  # 1e-45 a step (tiny categories in A too), long lines (n = 300), and
  # lists whose scores tie (p proportional to 1:6), which keep one entry
  # per score. Each split against enumeration where it is small, else
  # against the branch and bound. (Sums of a line's lookups relative to a
  # base point, tried once, lost mass on the second and fourth cases when
  # a guard was left out.)
  cases <- list(
    list(x = c(2, 1, 3, 4, 5, 5), p = c(1e-40, 1e-30, 0.2, 0.2, 0.3, 0.3)),
    list(x = c(1, 0, 1, 1, 2, 2, 2), p = c(1.3e-16, 1.6e-59, 4.3e-8, 1, 1.8e-44, 2.2e-5, 1.6e-30)),
    list(x = c(1, 0, 1, 0, 2, 8), p = c(1e-60, 1e-60, 1e-50, 1e-50, 1e-45, 1)),
    list(x = c(9, 8, 2, 5, 8, 8), p = c(2e-45, 1.1e-59, 7.3e-43, 1.3e-33, 6.9e-59, 1)),
    list(x = c(0, 3, 0, 2, 1, 1, 5), p = c(1e-20, 1e-20, 1e-8, 0.1, 0.2, 0.3, 0.4)),
    list(x = c(40, 45, 50, 55, 50, 60), p = c(1, 1.2, 1, 1.1, 1, 1.3)),
    list(x = c(10, 20, 30, 60, 80, 100), p = 1:6)
  )
  for (case in cases) {
    p <- case$p / sum(case$p)
    n <- sum(case$x)
    want <- if (n <= 20) ref_exact_log_p(case$x, p) else
      search(case$x, p, split = 0L)$log.p.value
    for (split in 2:(length(p) - 2)) {
      got <- search(case$x, p, split = split)$log.p.value
      expect_equal(got, want, tolerance = 1e-12,
                   info = paste(deparse(case$x), split))
    }
  }
  # Three are far below the smallest double.
  expect_lt(search(c(1, 0, 1, 1, 2, 2, 2), c(1.3e-16, 1.6e-59, 4.3e-8, 1, 1.8e-44, 2.2e-5, 1.6e-30),
                   split = 3L)$log.p.value, -400)
})

test_that("long searches keep their digits under every split", {
  skip_if(nzchar(Sys.getenv("PLIVEX_MEMCHECK")), "statistics, not memory")
  # The branch and bound would take minutes here; the splits differ in
  # every sum they form, so their agreement bounds the rounding.
  set.seed(9)
  cases <- list(
    list(x = rmultinom(1, 50, rep(1 / 12, 12))[, 1], p = rep(1 / 12, 12), splits = 4:8),
    list(x = rmultinom(1, 20, rep(1 / 20, 20))[, 1], p = rep(1 / 20, 20), splits = 8:12)
  )
  for (case in cases) {
    values <- vapply(case$splits, function(split) {
      search(case$x, case$p, split = split)$log.p.value
    }, 0)
    expect_lt(max(abs(values / values[1] - 1)), 1e-12)
    # and the walk over partitions, which these equal p run by default
    walk <- search(case$x, case$p)
    expect_gt(Plivex:::exact_plan(sum(case$x), case$p)[["partitions"]], 0)
    expect_lt(abs(walk$log.p.value / values[1] - 1), 1e-12)
  }
})

test_that("the plan picks the search, and a full list stops it with a message", {
  expect_identical(Plivex:::exact_plan(556, c(9, 3, 3, 1) / 16)[["split"]], 0)
  p <- 1:10 / 55
  plan <- Plivex:::exact_plan(50, p)
  expect_gt(plan[["split"]], 0)
  near <- c(0, 1, 3, 6, 3, 8, 10, 6, 7, 6)
  # The plan's list bound, which sizes the list, is enough for any x: a
  # central one, a corner, and one piled into the half B (the smallest p).
  for (x in list(near, c(rep(0, 9), 50), c(50, rep(0, 9)), c(rep(5, 5), rep(5, 5)))) {
    res <- .Call("C_exact_p_value", as.integer(x), p, 0L, Inf, -1L, plan[["list"]],
                 NULL, 0L, PACKAGE = "Plivex")
    expect_identical(res[[3]], 1, info = deparse(x))
  }
  full <- .Call("C_exact_p_value", as.integer(near), p, 0L, Inf, -1L, 3, NULL,
                0L, PACKAGE = "Plivex")
  expect_identical(full[[3]], -1)
  expect_match(Plivex:::list_full_message(50, 10),
               "^'x' is too large for method = \"exact\" \\(50 counts in 10 categories\\): one split")
  # A problem past the cap is refused soon: the largest lists come first,
  # so the search stops after about the steps of filling one.
  big <- c(0, 1, 0, 5, 3, 5, 0, 2, 2, 6, 2, 3, 2, 2, 2, 4, 7, 4, 6, 4)
  res <- search(big, 1:20 / 210)
  expect_true(res$list_full)
  expect_lt(res$work, 4 * 2^21)
  expect_error(multinom_test(big, 1:20 / 210, method = "exact"),
               "one split of its search needs more than 2,097,152 listed outcomes")
  # auto gives the exact value where the search finishes within the Monte
  # Carlo run's steps, and falls back to Monte Carlo where it does not.
  budget <- Plivex:::exact_budget(1e4, 10)
  expect_lt(search(near, p)$work, budget)
  res <- multinom_test(near, p)
  expect_identical(res$computed.by, "exact")
  expect_equal(res$log.p.value, search(near, p, split = 3L)$log.p.value, tolerance = 1e-12)
  far <- c(8, 11, 6, 6, 6, 4, 2, 5, 1, 1)
  expect_gt(search(far, p)$work, budget)
  expect_match(with_rng("Mersenne-Twister", 1, multinom_test(far, p))$computed.by, "^mc")
  # With equal p the walk over partitions is cheap whatever x: auto gives
  # the exact value of a tail too.
  tail <- c(5, 3, 8, 2, 9, 1, 4, 6, 7, 5)
  expect_gt(Plivex:::exact_plan(50, rep(0.1, 10))[["partitions"]], 0)
  expect_identical(multinom_test(tail, rep(0.1, 10))$computed.by, "exact")
})

test_that("the plan's steps are within a factor of 10 of the search's, for null data", {
  set.seed(10)
  cases <- list(list(50, rep(0.1, 10)), list(50, 1:10 / 55), list(100, rep(0.1, 10)),
                list(50, rep(1 / 12, 12)), list(30, rep(1 / 8, 8)), list(60, rep(0.2, 5)),
                list(30, rep(1 / 16, 16)))
  for (case in cases) {
    n <- case[[1]]
    p <- case[[2]]
    ratio <- vapply(1:3, function(i) {
      x <- rmultinom(1, n, p)[, 1]
      search(x, p)$work / Plivex:::exact_plan(n, p)[["steps"]]
    }, 0)
    expect_true(all(ratio > 0.1 & ratio < 10), info = paste(length(p), n, signif(ratio, 2)))
  }
})

test_that("a search ticks its progress bar as asked, and the bar can stop it", {
  set.seed(3)
  cases <- list(
    list(x = as.vector(rmultinom(1, 100, rep(1, 10))), p = rep(0.1, 10)),  # meet in the middle
    list(x = c(3000, 2500, 2600, 1900), p = c(0.3, 0.25, 0.25, 0.2)),     # branch and bound
    list(x = as.vector(rmultinom(1, 50, rep(1, 12))), p = rep(1 / 12, 12))  # partitions
  )
  for (case in cases) {
    x <- as.integer(case$x)
    plain <- Plivex:::exact_search(x, case$p)
    ticks <- 0
    ticking <- Plivex:::exact_search(x, case$p, tick = function() ticks <<- ticks + 1,
                                     ticks = 20L)
    expect_identical(ticks, 20)
    expect_identical(ticking, plain)
    # An error in the bar (an interrupt, say) leaves the search; the next
    # one is unharmed.
    expect_error(Plivex:::exact_search(x, case$p, tick = function() stop("halted"),
                                       ticks = 20L), "halted")
    expect_identical(Plivex:::exact_search(x, case$p), plain)
  }
  expect_true(Plivex:::long_search(1e9))
  expect_false(Plivex:::long_search(Plivex:::exact_budget(1e4, 20)))
})

test_that("with equal probabilities the walk over partitions equals enumeration", {
  # Every positive p the same: the plan picks the walk wherever it is the
  # cheaper search, and its value is every outcome's, in every ordering.
  cases <- list(
    list(x = c(3, 5, 2, 6, 4), p = rep(0.2, 5)),                  # ties
    list(x = c(7, 0, 0, 0, 0, 0), p = rep(1 / 6, 6)),             # a corner
    list(x = c(2, 2, 2, 2, 2, 2), p = rep(1 / 6, 6)),             # the mode
    list(x = c(2, 0, 3, 0, 1, 2), p = c(0.2, 0, 0.2, 0.2, 0.2, 0.2)),  # a zero p
    list(x = c(0, 0, 0, 0, 0), p = rep(0.2, 5)),                   # no counts
    list(x = c(1, 0, 0, 0, 0, 0, 0, 5), p = rep(1 / 8, 8)),
    list(x = c(9, 0, 0, 0, 0), p = rep(0.2, 5))                    # the least likely
  )
  for (case in cases) {
    info <- deparse(case$x)
    p <- case$p / sum(case$p)
    expect_gt(Plivex:::exact_plan(sum(case$x), p)[["partitions"]], 0)
    expect_equal(search(case$x, p)$log.p.value, ref_exact_log_p(case$x, p),
                 tolerance = 1e-12, info = info)
    for (stat in if (sum(case$x) > 0) c("llr", "chisq")) {
      got <- search(case$x, p, statistic = Plivex:::statistic_code(stat))$log.p.value
      expect_equal(got, log(ref_exact_stat(case$x, p, stat)), tolerance = 1e-12,
                   info = paste(stat, info))
    }
  }
  # Mid sizes against the branch and bound, and the steps against the
  # plan's.
  set.seed(12)
  for (size in list(c(8, 14), c(12, 12), c(7, 20))) {
    p <- rep(1 / size[1], size[1])
    x <- rmultinom(1, size[2], p)[, 1]
    plan <- Plivex:::exact_plan(size[2], p)
    expect_gt(plan[["partitions"]], 0)
    for (stat in 0:2) {
      walk <- search(x, p, stat)
      expect_equal(walk$log.p.value, search(x, p, stat, split = 0L)$log.p.value,
                   tolerance = 1e-12, info = paste(deparse(x), stat))
      expect_lt(abs(log10(walk$work / plan[["steps"]])), 1)
    }
  }
  # Unequal p never take it.
  expect_identical(Plivex:::exact_plan(20, 1:8 / 36)[["partitions"]], 0)
})

test_that("a list sized by need gives the search that a full list gives", {
  # Without a progress bar the list starts at a few times its typical size
  # and grows to the cap only when it fills; with one it is whole at once.
  p <- (1:8) / 36
  whole <- function(x) {
    Plivex:::exact_search(as.integer(x), p, tick = function() NULL, ticks = 1L)
  }
  for (x in list(c(3, 6, 9, 12, 15, 18, 21, 16), c(60, 30, 20, 10, 0, 0, 0, 0),
                 c(0, 0, 0, 0, 0, 0, 0, 100), c(25, 25, 25, 25, 0, 0, 0, 0))) {
    a <- Plivex:::exact_search(as.integer(x), p)
    b <- whole(x)
    expect_identical(a[c("log.p.value", "work", "complete")],
                     b[c("log.p.value", "work", "complete")], info = deparse(x))
  }
  # Lists past 2^19 entries start small: here the first fills and the
  # search runs again with the whole, stopped by its budget either way (at
  # the same check without a bar: 2,000,001 steps, one past the budget, as
  # with a whole list from the start; a bar's ticks add checks of their
  # own). The first list
  # fills where the merging of equal scores would start, its room too
  # small for the table.
  p7 <- (1:7) / 28
  y7 <- as.integer(c(0, 0, 0, 0, 0, 75, 75))
  a <- Plivex:::exact_search(y7, p7, max_work = 2e6)
  b <- Plivex:::exact_search(y7, p7, max_work = 2e6, tick = function() NULL,
                             ticks = 1L)
  expect_identical(a$work, 2000001)
  expect_identical(a[c("log.p.value", "complete")], b[c("log.p.value", "complete")])
  # One dominant category with x near it: its list was 48 MB; now small.
  q <- c(0.993, rep(0.001, 7))
  y <- as.integer(c(498, 0, 0, 0, 0, 2, 0, 0))
  expect_identical(Plivex:::exact_search(y, q)[c("log.p.value", "work")],
                   Plivex:::exact_search(y, q, tick = function() NULL, ticks = 1L)[c("log.p.value", "work")])
})

test_that("lists long enough to merge equal scores keep every entry's mass", {
  # The list merges equal scores once it reaches 16,384 entries, and stops
  # merging when its table is full or too few tie. Ending it twice (once
  # in the table, once for the share of ties) folded some entries' ties
  # in twice and gave others the factors a list before them left: here
  # 5.2e-17 for 6.0e-17, or p-values far above 1 after other searches;
  # G's lists merge too. Each against every outcome visited in plain R.
  cases <- list(
    list(x = c(16, 15, 18, 11, 12, 6, 2), p = 1:7, a = 3, splits = c(-1L, 3L, 4L, 5L),
         stats = c("prob", "llr")),
    list(x = c(113, 107, 71, 56, 32), p = 1:5, a = 2, splits = 3L, stats = "prob")
  )
  if (nzchar(Sys.getenv("PLIVEX_MEMCHECK"))) cases <- cases[1]
  for (case in cases) {
    p <- case$p / sum(case$p)
    for (stat in case$stats) {
      want <- ref_grouped_log_p(case$x, p, case$a, stat)
      for (split in case$splits) {
        got <- search(case$x, p, statistic = Plivex:::statistic_code(stat), split = split)
        expect_true(got$complete)
        expect_equal(got$log.p.value, want, tolerance = 1e-12,
                     info = paste(deparse(case$x), stat, split))
      }
    }
  }
  expect_identical(Plivex:::exact_plan(80, (1:7) / 28, x = c(16, 15, 18, 11, 12, 6, 2))[["first"]], 4)
})

test_that("lines summed a run at a time give what their points give one by one", {
  # A's lines are summed outwards from their peaks as runs of ratios,
  # against the list's running masses in blocks of their depth below its
  # whole mass; a list too long for the room those take is looked up a
  # point at a time. A cap of n + 1 (B's whole line at split 2) sends the
  # longest lists that way and the others the first, so both paths meet
  # in one search. Tails at n = 300, and B's categories at 1e-6 and 1e-2,
  # whose running masses span several blocks; against the branch and
  # bound.
  p_lin <- 1:5 / 15
  p_tiny <- c(1e-6, 1e-2, 0.2, 0.3, 0.5 - 1e-2 - 1e-6)
  cases <- list(list(x = c(100, 80, 55, 40, 25), p = p_lin),
                list(x = c(150, 90, 40, 15, 5), p = p_lin),   # p ~ 1e-137
                list(x = c(5, 40, 80, 80, 95), p = p_tiny),
                list(x = c(2, 30, 120, 100, 48), p = p_tiny))
  for (case in cases) for (stat in 0:1) {
    x <- as.integer(case$x)
    info <- paste(deparse(case$x), stat)
    bb <- search(x, case$p, stat, split = 0L)
    runs <- search(x, case$p, stat, split = 2L)
    points <- .Call("C_exact_p_value", x, case$p, stat, Inf, 2L, sum(x) + 1, NULL, 0L,
                    PACKAGE = "Plivex")
    expect_identical(points[[3]], 1, info = info)
    expect_equal(runs$log.p.value, bb$log.p.value, tolerance = 1e-12, info = info)
    expect_equal(points[[1]], runs$log.p.value, tolerance = 1e-13, info = info)
    expect_identical(points[[2]], runs$work, info = info)
  }
})
