# The meet in the middle's split as the plan chooses it, against every
# split within two of it, timed: 77 tests (K = 5-9 at n = 50-1000 and
# K = 10-16 at n = 30-150; p proportional to 1:K, (1:K)^2 or Dirichlet(1);
# x from the null and from a tail). Prints the time of the plan's split
# summed over the tests against that of the best split of each, and the
# worst ratio. From the repository root, with the package installed:
#
#   Rscript bench/bench-splits.R
suppressPackageStartupMessages(library(Plivex)); ns <- asNamespace("Plivex")
shape <- function(kind, K) {
  p <- switch(kind, lin = 1:K, sq = (1:K)^2, dir = rgamma(K, 1) + 1e-3)
  p / sum(p)
}
rows <- list()
one <- function(K, n, kind, where, shift) {
  p <- shape(kind, K)
  x <- as.integer(if (where == "null") rmultinom(1, n, p)[, 1] else
    rmultinom(1, n, rev(p) + shift / K)[, 1])
  plan <- ns$exact_plan(n, p, 0L, x)[["meet_split"]]
  if (plan < 2) return(NULL)
  splits <- intersect(2:(K - 2), plan + (-2):2)
  sec <- vapply(splits, function(sp) {
    t <- system.time(r <- ns$exact_search(x, p, split = sp, max_work = 4e8))[["elapsed"]]
    if (r$complete) t else NA
  }, 0)
  data.frame(K = K, n = n, kind = kind, where = where, plan = plan, split = splits, sec = sec)
}
set.seed(7)
for (K in 5:9) for (n in c(50, 200, 1000)) for (kind in c("lin", "sq", "dir"))
  for (where in c("null", "tail")) {
    if (K >= 8 && n > 200) next
    rows[[length(rows) + 1]] <- one(K, n, kind, where, 0.3)
  }
set.seed(8)
for (K in c(10, 12, 14, 16)) for (n in if (K <= 12) c(60, 150) else c(30, 60))
  for (kind in c("lin", "sq", "dir")) for (where in c("null", "tail"))
    rows[[length(rows) + 1]] <- one(K, n, kind, where, 0.15)
tab <- do.call(rbind, rows)
tab$key <- paste(tab$K, tab$n, tab$kind, tab$where)
res <- do.call(rbind, lapply(split(tab, tab$key), function(d) {
  d <- d[!is.na(d$sec), ]
  if (nrow(d) < 2 || max(d$sec) < 0.005 || !(d$plan[1] %in% d$split)) return(NULL)
  data.frame(key = d$key[1], plan = d$sec[d$split == d$plan[1]], best = min(d$sec))
}))
res$ratio <- res$plan / pmax(res$best, 1e-3)  # (a timer tick)
cat(sprintf("%d tests: the plan's split %.1f s in all, the best split of each %.1f s; worst %.2f (%s)\n",
            nrow(res), sum(res$plan), sum(res$best), max(res$ratio), res$key[which.max(res$ratio)]))
print(res[res$ratio > 1.3, ], row.names = FALSE, digits = 3)
