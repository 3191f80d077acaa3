# The exact search against two other designs for the same job,
# ExactMultinom::multinom.test() (theta = 0: the exact value) and
# MultinomFourier::pval_exact(stat = "pmf"), under the probability ordering:
# K 3..30, n 10..1000, p equal, proportional to 1:K, or one dominant with
# the rest 0.001 each; x from the null and from the far tail. Times are
# medians of three runs (one run past a second); a cell counts only where
# the values agree (1e-6 relative). PLIVEX_GRID=subset runs the cells named below (the whole grid
# takes hours with the peers' slow cells).
#   R_LIBS=... Rscript bench/bench-grid.R
suppressPackageStartupMessages({
  library(Plivex)
  library(ExactMultinom)
  library(MultinomFourier)
})
ns <- asNamespace("Plivex")
`%||%` <- function(a, b) if (is.null(a)) b else a
med_time <- function(f, limit = 1) {
  t0 <- system.time(v <- f())[["elapsed"]]
  if (t0 > limit) return(list(v = v, sec = t0))
  reps <- max(1, min(200, floor(0.3 / max(t0, 1e-5))))
  ts <- replicate(3, system.time(for (i in seq_len(reps)) f())[["elapsed"]] / reps)
  list(v = v, sec = median(ts))
}
shape <- function(kind, K) {
  switch(kind, equal = rep(1 / K, K), lin = (1:K) / sum(1:K),
         dom = c(1 - 0.001 * (K - 1), rep(0.001, K - 1)))
}
# PLIVEX_GRID: "dominant" (the dominant-p cells the issue names; with
# "dominant-null" only those with x from the null, the same draws),
# "spread" (a spread of the others), "subset" (both) or "all".
which <- Sys.getenv("PLIVEX_GRID", "subset")
dominant <- expand.grid(K = c(8, 10), n = c(100, 200, 500, 1000), kind = "dom",
                        where = c("null", "tail"), stringsAsFactors = FALSE)
spread <- rbind(expand.grid(K = c(3, 5, 8), n = c(10, 100),
                            kind = c("equal", "lin", "dom"), where = c("null", "tail"),
                            stringsAsFactors = FALSE),
                expand.grid(K = c(15, 30), n = 10, kind = c("equal", "lin", "dom"),
                            where = c("null", "tail"), stringsAsFactors = FALSE))
cells <- if (which == "dominant") {
  dominant
} else if (which == "dominant-null") {
  dominant[dominant$where == "null", ]
} else if (which == "spread") {
  spread
} else if (which == "subset") {
  rbind(dominant, spread)
} else {
  expand.grid(K = c(3, 5, 8, 10, 15, 20, 30), n = c(10, 30, 100, 200, 500, 1000),
              kind = c("equal", "lin", "dom"), where = c("null", "tail"),
              stringsAsFactors = FALSE)
}
# Cells whose plan predicts more than this many steps (about 10 s) are
# left out for Plivex, and each peer gets `limit` seconds.
max_steps <- 4e8
limit <- as.numeric(Sys.getenv("PLIVEX_GRID_LIMIT", "10"))
set.seed(291)
rows <- list()
for (i in seq_len(nrow(cells))) {
  K <- cells$K[i]; n <- cells$n[i]; p <- shape(cells$kind[i], K)
  x <- if (cells$where[i] == "null") rmultinom(1, n, p)[, 1] else
    rmultinom(1, n, rev(p) + 0.3 / K)[, 1]
  x <- as.integer(x)
  plan <- ns$exact_plan(sum(x), p, x = x)
  pl <- if (plan[["steps"]] <= max_steps) {
    med_time(function() multinom_test(x, p, method = "exact")$log.p.value)
  } else {
    # The search alone, stopped past max_steps (multinom_test() has no
    # such limit; its own overhead is tens of microseconds).
    r <- med_time(function() ns$exact_search(x, p, max_work = max_steps))
    list(v = if (r$v$complete) r$v$log.p.value else NA,
         sec = if (r$v$complete) r$sec else NA)
  }
  em <- tryCatch(med_time(function() ExactMultinom::multinom.test(x, p, stat = "Prob", theta = 0, timelimit = limit)),
                 error = function(e) list(v = NA, sec = NA))
  em_v <- tryCatch(log(em$v$pvals_ex[[1]]), error = function(e) NA)
  mf <- tryCatch(med_time(function() MultinomFourier::pval_exact(x, p, stat = "pmf", max_time = limit)),
                 error = function(e) list(v = NA, sec = NA))
  mf_v <- tryCatch(log(as.numeric(mf$v$pval)), error = function(e) NA)
  agree_em <- isTRUE(abs(em_v - pl$v) <= 1e-6 * max(1, abs(pl$v)))
  agree_mf <- isTRUE(abs(mf_v - pl$v) <= 1e-6 * max(1, abs(pl$v)))
  peer <- min(if (agree_em) em$sec else Inf, if (agree_mf) mf$sec else Inf)
  rows[[i]] <- data.frame(K = K, n = n, p = cells$kind[i], x = cells$where[i],
                          log_p = signif(pl$v, 6), plivex_ms = 1e3 * pl$sec,
                          em_ms = 1e3 * em$sec, em_agree = agree_em,
                          mf_ms = 1e3 * mf$sec, mf_agree = agree_mf,
                          ratio = if (is.finite(peer)) pl$sec / peer else NA)
  print(rows[[i]], digits = 3)
}
tab <- do.call(rbind, rows)
saveRDS(tab, Sys.getenv("PLIVEX_GRID_OUT", "/tmp/bench-grid.rds"))
cat("\n| K | n | p | x | Plivex ms | ExactMultinom ms | MultinomFourier ms | ratio to faster agreeing peer |\n|---|---|---|---|---|---|---|---|\n")
for (r in seq_len(nrow(tab))) with(tab[r, ], cat(sprintf("| %d | %d | %s | %s | %.3g | %.3g%s | %.3g%s | %.2f |\n",
  K, n, p, x, plivex_ms, em_ms, if (em_agree) "" else " (differs)", mf_ms, if (mf_agree) "" else " (differs)", ratio)))
