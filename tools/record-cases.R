# Prints the values, steps and printed output of a table of tests across
# every method, ordering and search, so that a change meant to leave
# behaviour alone can be shown to: run it before and after, and compare.
#   Rscript tools/record-cases.R > before.txt
# It uses the installed Plivex (R_LIBS picks which).
suppressPackageStartupMessages(library(Plivex))
ns <- asNamespace("Plivex")
options(digits = 17, width = 100)

show <- function(label, expr) {
  cat("==", label, "\n")
  out <- tryCatch(expr, error = function(e) paste("error:", conditionMessage(e)))
  if (is.character(out)) {
    cat(out, "\n")
  } else {
    str(unclass(out)[setdiff(names(out), "data.name")], digits.d = 17,
        give.attr = FALSE)
    if (inherits(out, "htest")) print(out)
  }
}

# The native search itself: log p, steps and status, for each search kind
# (the branch and bound forced with split 0, the search's own choice, and
# the meet in the middle at a given split) under each ordering.
searches <- list(
  list(x = c(5L, 14L, 6L), p = c(1, 2, 1) / 4),
  list(x = c(0L, 0L, 25L), p = c(1, 2, 1) / 4),
  list(x = c(3L, 1L, 4L, 1L), p = rep(0.25, 4)),
  list(x = c(10L, 2L, 7L, 1L, 0L, 4L), p = (1:6) / 21),
  list(x = c(2L, 2L, 2L, 2L, 2L, 2L, 2L, 6L), p = rep(1 / 8, 8)),
  list(x = c(9L, 0L, 0L, 0L, 0L, 0L, 0L, 0L), p = rep(1 / 8, 8)),
  list(x = c(1L, 3L, 0L, 5L, 2L, 8L, 4L, 1L, 0L, 6L), p = (1:10) / 55),
  list(x = rep(2L, 12), p = (1:12) / 78),
  list(x = c(40L, 30L, 20L, 10L, 0L), p = rep(0.2, 5)),
  list(x = c(120L, 80L, 100L, 95L, 105L), p = c(0.3, 0.2, 0.2, 0.15, 0.15))
)
for (i in seq_along(searches)) {
  t <- searches[[i]]
  for (stat in 0:2) {
    for (split in c(-1L, 0L, if (length(t$x) >= 5) 2L)) {
      r <- .Call("C_exact_p_value", t$x, t$p, stat, Inf, split, 2^21, NULL,
                 0L, PACKAGE = "Plivex")
      cat(sprintf("search %d stat %d split %d: %.17g %.17g %g\n", i, stat,
                  split, r[1], r[2], r[3]))
    }
    r <- .Call("C_exact_p_value", t$x, t$p, stat, 50, -1L, 2^21, NULL, 0L,
               PACKAGE = "Plivex")
    cat(sprintf("search %d stat %d budget 50: %.17g %.17g %g\n", i, stat, r[1],
                r[2], r[3]))
  }
  pl <- ns$exact_plan(sum(t$x), t$p)
  cat("plan", i, ":", format(pl, digits = 17), "\n")
  cat("workspace", i, ":", ns$exact_workspace(sum(t$x), sum(t$p > 0), pl), "\n")
}

# Whole tests, through every method and ordering.
tests <- list(
  list(x = c(5, 14, 6), p = c(1, 2, 1)),
  list(x = c(0, 0, 25), p = c(1, 2, 1)),
  list(x = c(12, 3), p = c(0.5, 0.5)),
  list(x = c(10, 2, 7, 1, 0, 4), p = 1:6),
  list(x = c(2, 2, 2, 2, 2, 2, 2, 6), p = rep(1, 8)),
  list(x = c(30, rep(0, 19)), p = rep(1, 20)),
  list(x = c(1, 3, 0, 5, 2, 8, 4, 1, 0, 6), p = 1:10),
  list(x = c(3, 0, 1), p = c(0.5, 0, 0.5)),
  list(x = c(0, 0, 0), p = c(1, 1, 1))
)
for (i in seq_along(tests)) {
  t <- tests[[i]]
  p <- t$p / sum(t$p)
  for (stat in c("prob", "llr", "chisq")) {
    for (method in c("auto", "exact", "mc", "importance")) {
      for (sampler in if (method == "mc") c("R", "fast") else "R") {
        label <- paste("test", i, stat, method, sampler)
        set.seed(i)
        show(label, multinom_test(t$x, p, method = method, statistic = stat,
                                  n_sim = 2000, sampler = sampler,
                                  progress = FALSE))
        cat("next draw:", runif(1), "\n")
      }
    }
  }
  set.seed(i)
  show(paste("test", i, "stop_hits"),
       multinom_test(t$x, p, method = "mc", n_sim = 5000, stop_hits = 20,
                     progress = FALSE))
  set.seed(i)
  show(paste("test", i, "N1"),
       multinom_test(t$x, p, N1 = c(4, rep(1, length(p) - 1)), method = "mc",
                     n_sim = 500, progress = FALSE))
}

# Small p-values: auto's refinement by importance sampling.
set.seed(7)
show("auto refine", multinom_test(c(40, 0, 0, 0, 0, 0), rep(1 / 6, 6),
                                  n_sim = 1000, progress = FALSE))
set.seed(7)
show("auto refine K = 30", multinom_test(c(25, rep(0, 29)), rep(1 / 30, 30),
                                         n_sim = 1000, progress = FALSE))

# Batches.
set.seed(3)
m <- rmultinom(12, 30, c(0.25, 0.5, 0.25))
m[, 3] <- m[, 1]
m[, 5] <- c(30, 0, 0)
colnames(m) <- paste0("g", 1:12)
for (method in c("auto", "exact", "mc", "importance")) {
  for (stat in c("prob", "llr")) {
    set.seed(11)
    cat("== batch", method, stat, "\n")
    res <- tryCatch(multinom_tests(m, c(0.25, 0.5, 0.25), method = method,
                                   statistic = stat, n_sim = 1000),
                    error = function(e) conditionMessage(e))
    print(res, digits = 17)
    cat("next draw:", runif(1), "\n")
  }
}
set.seed(5)
m6 <- rmultinom(6, 24, (1:6) / 21)
m6 <- cbind(m6, c(24, 0, 0, 0, 0, 0))
cat("== batch K = 6\n")
print(multinom_tests(m6, (1:6) / 21, n_sim = 500), digits = 17)
cat("next draw:", runif(1), "\n")
set.seed(5)
cat("== batch list, own p\n")
print(multinom_tests(list(a = c(5, 14, 6), b = c(3, 9, 1, 2)),
                     list(c(1, 2, 1) / 4, rep(0.25, 4)), n_sim = 500),
      digits = 17)
cat("next draw:", runif(1), "\n")
