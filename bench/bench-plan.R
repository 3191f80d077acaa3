# The exact plan's predictions against the steps each search counts, and
# each search's time a step, on a table of tests: tails, corners and modes,
# over equal, 1:K and one-dominant p. Prints, per search, the median and
# spread of counted / estimated steps and of the time a step relative to
# the branch and bound's: the constants of src/plan.cpp come from it.
# Then the plan's choice against the fastest forced search per cell.
# PLIVEX_PLAN=dominant runs instead the one-dominant cells (K = 5-10,
# n = 100-1000, three null draws and a tail a cell), where the branch and
# bound's prediction counts the rare categories' few counts one by one.
# The searches forced: the branch and bound, the meet in the middle, the
# walk over partitions (equal p) and the branch and bound with the walk
# over a run of equal p ("run", where the build has it and p has a run);
# the values are also checked against the meet in the middle at a
# neighbouring split.
#   R_LIBS=... Rscript bench/bench-plan.R
suppressPackageStartupMessages(library(Plivex))
ns <- asNamespace("Plivex")
set.seed(29)
timed <- function(f) {
  reps <- 1
  repeat {
    t <- system.time(for (i in seq_len(reps)) r <- f())[["elapsed"]]
    if (t > 0.05 || reps >= 1000) break
    reps <- reps * 4
  }
  list(r = r, sec = t / reps)
}
shape <- function(kind, K) {
  switch(kind, equal = rep(1 / K, K), lin = (1:K) / sum(1:K),
         dom = c(1 - 0.001 * (K - 1), rep(0.001, K - 1)))
}
cells <- if (Sys.getenv("PLIVEX_PLAN") == "dominant") {
  expand.grid(K = c(5, 6, 8, 10), n = c(100, 200, 500, 1000), kind = "dom",
              where = c("null", "null", "null", "tail"), stringsAsFactors = FALSE)
} else {
  expand.grid(K = c(5, 6, 8, 10, 12), n = c(20, 60, 200, 500),
              kind = c("equal", "lin", "dom"),
              where = c("mode", "null", "tail", "corner"),
              stringsAsFactors = FALSE)
}
rows <- list()
for (i in seq_len(nrow(cells))) {
  K <- cells$K[i]; n <- cells$n[i]; p <- shape(cells$kind[i], K)
  x <- switch(cells$where[i],
              mode = as.integer(floor(n * p + 1e-9)),
              null = as.vector(rmultinom(1, n, p)),
              tail = as.vector(rmultinom(1, n, rev(p) + 0.3 / K)),
              corner = { v <- integer(K); v[which.min(p)] <- n; v })
  if (cells$where[i] == "mode") x[which.max(p)] <- x[which.max(p)] + n - sum(x)
  x <- as.integer(x)
  n <- sum(x)
  pl <- ns$exact_plan(n, p, statistic = 0L, x = x)
  # The branch and bound with the walk over a run of equal p: its estimate
  # is the native plan's twelfth entry (none on a build without it).
  raw <- .Call("C_exact_plan", as.double(p), as.double(n), 0L, x, ns$.exact_list_cap,
               PACKAGE = "Plivex")
  est_run <- if (length(raw) >= 12L) raw[[12L]] else 0
  codes <- c(bb = 0L, meet = as.integer(max(2, if (pl[["first"]] > 0) pl[["first"]] else pl[["then"]])),
             walk = if (pl[["est_walk"]] > 0) -2L else NA,
             run = if (est_run > 0) -3L else NA)
  if (!(codes[["meet"]] > 0)) codes[["meet"]] <- NA
  est <- c(bb = pl[["est_bb"]], meet = pl[["est_meet"]], walk = pl[["est_walk"]], run = est_run)
  row <- data.frame(K = K, n = n, kind = cells$kind[i], where = cells$where[i])
  vals <- numeric(0)
  for (nm in names(codes)) {
    code <- codes[[nm]]
    if (is.na(code) || (nm == "meet" && pl[["est_meet"]] == 0)) {
      row[[paste0(nm, "_steps")]] <- NA; row[[paste0(nm, "_sec")]] <- NA
      row[[paste0(nm, "_est")]] <- NA
      next
    }
    # skip searches predicted to take far too long
    if (est[[nm]] > 3e7) {
      row[[paste0(nm, "_steps")]] <- NA; row[[paste0(nm, "_sec")]] <- NA
      row[[paste0(nm, "_est")]] <- est[[nm]]
      next
    }
    tr <- timed(function() ns$exact_search(x, p, max_work = 3e7, split = code))
    if (!tr$r$complete) tr$sec <- NA
    vals[nm] <- tr$r$log.p.value
    row[[paste0(nm, "_steps")]] <- if (tr$r$complete) tr$r$work else NA
    row[[paste0(nm, "_sec")]] <- tr$sec
    row[[paste0(nm, "_est")]] <- est[[nm]]
  }
  # The meet in the middle at a neighbouring split, which shares none of
  # its lists with the plan's: where the branch and bound is skipped, the
  # plan's value would otherwise be checked only against the same search.
  other <- if (!is.na(codes[["meet"]])) {
    setdiff(codes[["meet"]] + c(-1L, 1L), c(0L, 1L, sum(p > 0) - 1L))[1]
  } else NA
  if (!is.na(other) && other >= 2L) {
    to <- ns$exact_search(x, p, max_work = 3e7, split = other)
    if (to$complete) vals["meet_other"] <- to$log.p.value
  }
  tc <- timed(function() ns$exact_search(x, p, max_work = 3e7))
  row$plan_sec <- if (tc$r$complete) tc$sec else NA
  row$plan_first <- pl[["first"]]
  row$log_p <- tc$r$log.p.value
  ok <- vapply(names(vals), function(nm) nm == "meet_other" || !is.na(row[[paste0(nm, "_steps")]]), NA)
  row$agree <- all(abs(vals[ok] - tc$r$log.p.value) <= 1e-9 * pmax(1, abs(vals[ok])))
  rows[[i]] <- row
}
tab <- do.call(rbind, rows)
saveRDS(tab, Sys.getenv("PLIVEX_PLAN_OUT", "/tmp/bench-plan.rds"))
q <- function(v) signif(quantile(v, c(0.1, 0.5, 0.9), na.rm = TRUE), 3)
cat("counted / estimated steps (10%, median, 90%):\n")
for (nm in c("bb", "meet", "walk", "run")) {
  cat(" ", nm, ":", q(tab[[paste0(nm, "_steps")]] / tab[[paste0(nm, "_est")]]), "\n")
}
cat("branch and bound, counted / estimated steps by p (10%, median, 90%), in searches of more than 1,000 steps:\n")
for (kind in unique(tab$kind)) {
  t <- tab[tab$kind == kind & !is.na(tab$bb_steps) & tab$bb_steps > 1000, ]
  if (nrow(t)) cat(" ", kind, "(", nrow(t), "cells ):", q(t$bb_steps / t$bb_est), "\n")
}
cat("ns a step (10%, median, 90%):\n")
for (nm in c("bb", "meet", "walk", "run")) {
  cat(" ", nm, ":", q(1e9 * tab[[paste0(nm, "_sec")]] / tab[[paste0(nm, "_steps")]]), "\n")
}
best <- pmin(tab$bb_sec, tab$meet_sec, tab$walk_sec, tab$run_sec, na.rm = TRUE)
cat("plan's time / fastest forced search (10%, median, 90%, max):",
    q(tab$plan_sec / best), signif(max(tab$plan_sec / best, na.rm = TRUE), 3), "\n")
cat("cells where the searches' values differ by more than 1e-9:", sum(!tab$agree, na.rm = TRUE), "\n")
print(tab[order(-tab$plan_sec / best), c("K", "n", "kind", "where", "bb_sec", "meet_sec", "walk_sec", "run_sec", "plan_sec", "plan_first")][1:15, ], digits = 3)
