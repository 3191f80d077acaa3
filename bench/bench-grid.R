# The exact search against two other designs for the same job,
# ExactMultinom::multinom.test() (theta = 0: the exact value) and
# MultinomFourier::pval_exact(stat = "pmf"), under the probability ordering:
# K 3..30, n 10..1000, p equal, proportional to 1:K, or one dominant with
# the rest 0.001 each; x from the null and from the far tail. Times are
# medians of three runs (one run past a second); a cell counts only where
# the values agree (1e-6 relative).
#
# Each timing (Plivex's and each peer's) runs in a child process under a
# hard timeout (`timeout`, PLIVEX_GRID_TIMEOUT seconds, default 20: a peer
# may take minutes a cell and ExactMultinom does not keep to its own time
# limit), at most PLIVEX_GRID_JOBS children at once (default 4). A child
# that times out is recorded as "> timeout". Each child's result is kept in
# PLIVEX_GRID_DIR (default /tmp/bench-grid), one file per cell and program,
# so a run that is stopped resumes where it was. PLIVEX_GRID_RUN (a comma
# list of plivex, em, mf; default all three) runs only those columns, and
# with PLIVEX_GRID_REDO=1 reruns them, e.g. Plivex's alone on a new build,
# the others' results kept.
#
# PLIVEX_GRID: "dominant" (the dominant-p cells at K = 8, 10; with
# "dominant-null" only those with x from the null, the same draws), "spread"
# (a spread of the others), "subset" (both), "all" (the whole grid, 252
# cells: 7 K x 6 n x 3 p x 2 x; about an hour with 20 s timeouts) or
# "dominant-wide" (three of its one-dominant null cells at K = 15-30).
#   PLIVEX_GRID=all Rscript bench/bench-grid.R
# The library path must put the Plivex build under test first, and reach
# the peers' library.
args <- commandArgs(trailingOnly = TRUE)
shape <- function(kind, K) {
  switch(kind, equal = rep(1 / K, K), lin = (1:K) / sum(1:K),
         dom = c(1 - 0.001 * (K - 1), rep(0.001, K - 1)))
}
med_time <- function(f, limit = 1) {
  t0 <- system.time(v <- f())[["elapsed"]]
  if (t0 > limit) return(list(v = v, sec = t0))
  reps <- max(1, min(200, floor(0.3 / max(t0, 1e-5))))
  ts <- replicate(3, system.time(for (i in seq_len(reps)) f())[["elapsed"]] / reps)
  list(v = v, sec = median(ts))
}

if (length(args) == 4 && args[[1]] == "--child") {
  # One program on one cell: args are the program, p (comma list) and x
  # (comma list); prints "log_p seconds".
  who <- args[[2]]
  p <- as.numeric(strsplit(args[[3]], ",")[[1]])
  x <- as.integer(strsplit(args[[4]], ",")[[1]])
  r <- switch(who,
    plivex = {
      suppressPackageStartupMessages(library(Plivex))
      t <- med_time(function() multinom_test(x, p, method = "exact")$log.p.value)
      list(v = t$v, sec = t$sec)
    },
    em = {
      suppressPackageStartupMessages(library(ExactMultinom))
      t <- med_time(function() ExactMultinom::multinom.test(
        x, p, stat = "Prob", theta = 0, timelimit = 1e4))
      list(v = log(t$v$pvals_ex[[1]]), sec = t$sec)
    },
    mf = {
      suppressPackageStartupMessages(library(MultinomFourier))
      t <- med_time(function() MultinomFourier::pval_exact(
        x, p, stat = "pmf", max_time = 1e4))
      list(v = log(as.numeric(t$v$pval)), sec = t$sec)
    })
  cat(sprintf("%.17g %.17g\n", r$v, r$sec))
  quit(save = "no")
}

which <- Sys.getenv("PLIVEX_GRID", "subset")
timeout <- as.numeric(Sys.getenv("PLIVEX_GRID_TIMEOUT", "20"))
jobs <- as.integer(Sys.getenv("PLIVEX_GRID_JOBS", "4"))
dir <- Sys.getenv("PLIVEX_GRID_DIR", "/tmp/bench-grid")
run <- strsplit(Sys.getenv("PLIVEX_GRID_RUN", "plivex,em,mf"), ",")[[1]]
dir.create(dir, showWarnings = FALSE, recursive = TRUE)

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
} else {  # "all", and "dominant-wide", a part of it (below)
  expand.grid(K = c(3, 5, 8, 10, 15, 20, 30), n = c(10, 30, 100, 200, 500, 1000),
              kind = c("equal", "lin", "dom"), where = c("null", "tail"),
              stringsAsFactors = FALSE)
}
# The draws, one per cell in the table's order from one seed, so a cell
# has the same x whichever programs are run.
set.seed(291)
cells$x <- vapply(seq_len(nrow(cells)), function(i) {
  K <- cells$K[i]; n <- cells$n[i]; p <- shape(cells$kind[i], K)
  x <- if (cells$where[i] == "null") rmultinom(1, n, p)[, 1] else
    rmultinom(1, n, rev(p) + 0.3 / K)[, 1]
  paste(as.integer(x), collapse = ",")
}, "")
# "dominant-wide": the one-dominant null cells of many rare categories
# (K = 30, n = 200; K = 20, n = 500; K = 15, n = 1000), with the draws the
# whole grid gives them.
if (which == "dominant-wide") {
  cells <- cells[cells$kind == "dom" & cells$where == "null" &
                 paste(cells$K, cells$n) %in% c("30 200", "20 500", "15 1000"), ]
  rownames(cells) <- NULL
}
cell_id <- function(i) with(cells[i, ], sprintf("K%d-n%d-%s-%s", K, n, kind, where))

rscript <- file.path(R.home("bin"), "Rscript")
self <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
one <- function(task) {
  i <- task$i; who <- task$who
  out <- file.path(dir, paste0(cell_id(i), "-", who, ".txt"))
  p <- shape(cells$kind[i], cells$K[i])
  res <- suppressWarnings(system2("timeout", c(timeout, rscript, shQuote(self), "--child", who,
                                  paste(sprintf("%.17g", p), collapse = ","), cells$x[i]),
                         stdout = TRUE, stderr = FALSE))
  status <- attr(res, "status")
  line <- if (is.null(status) && length(res)) tail(res, 1) else
    if (identical(status, 124L)) "timeout" else paste("failed", status %||% "")
  writeLines(line, out)
  line
}
`%||%` <- function(a, b) if (is.null(a)) b else a
tasks <- list()
for (who in run) for (i in seq_len(nrow(cells))) {
  out <- file.path(dir, paste0(cell_id(i), "-", who, ".txt"))
  # PLIVEX_GRID_REDO=1 redoes the columns run; otherwise what is kept is kept.
  if (Sys.getenv("PLIVEX_GRID_REDO") == "" && file.exists(out)) next
  tasks[[length(tasks) + 1]] <- list(i = i, who = who)
}
cat(length(tasks), "child runs\n")
invisible(parallel::mclapply(tasks, one, mc.cores = jobs, mc.preschedule = FALSE))

read_one <- function(i, who) {
  f <- file.path(dir, paste0(cell_id(i), "-", who, ".txt"))
  if (!file.exists(f)) return(list(v = NA, sec = NA, note = "not run"))
  line <- readLines(f)
  if (line == "timeout") return(list(v = NA, sec = Inf, note = sprintf("> %g s", timeout)))
  if (startsWith(line, "failed")) return(list(v = NA, sec = NA, note = "failed"))
  z <- as.numeric(strsplit(line, " ")[[1]])
  list(v = z[1], sec = z[2], note = "")
}
rows <- lapply(seq_len(nrow(cells)), function(i) {
  pl <- read_one(i, "plivex"); em <- read_one(i, "em"); mf <- read_one(i, "mf")
  agree <- function(r) isTRUE(abs(r$v - pl$v) <= 1e-6 * max(1, abs(pl$v)))
  peer <- min(if (agree(em)) em$sec else Inf, if (agree(mf)) mf$sec else Inf)
  # Where both peers time out, Plivex's time against the timeout is a
  # bound on the ratio.
  data.frame(K = cells$K[i], n = cells$n[i], p = cells$kind[i], x = cells$where[i],
             log_p = signif(pl$v, 6), plivex_ms = 1e3 * pl$sec, plivex_note = pl$note,
             em_ms = 1e3 * em$sec, em_note = if (em$note == "" && !agree(em)) "differs" else em$note,
             mf_ms = 1e3 * mf$sec, mf_note = if (mf$note == "" && !agree(mf)) "differs" else mf$note,
             ratio = if (is.finite(peer)) pl$sec / peer else NA,
             stringsAsFactors = FALSE)
})
tab <- do.call(rbind, rows)
saveRDS(tab, Sys.getenv("PLIVEX_GRID_OUT", file.path(dir, "grid.rds")))
fmt <- function(ms, note) ifelse(note %in% c("", "differs"),
  paste0(formatC(ms, digits = 3, format = "g"), ifelse(note == "differs", " (differs)", "")), note)
cat("\n| K | n | p | x | Plivex ms | ExactMultinom ms | MultinomFourier ms | ratio to the faster agreeing peer |\n|---|---|---|---|---:|---:|---:|---:|\n")
for (r in seq_len(nrow(tab))) with(tab[r, ], cat(sprintf("| %d | %d | %s | %s | %s | %s | %s | %s |\n",
  K, n, p, x, fmt(plivex_ms, plivex_note), fmt(em_ms, em_note), fmt(mf_ms, mf_note),
  if (is.na(ratio)) "-" else formatC(ratio, digits = 2, format = "f"))))
ok <- !is.na(tab$ratio)
cat("\ncells with a ratio:", sum(ok), "of", nrow(tab), "; median", signif(median(tab$ratio[ok]), 3),
    "; above 1.1:", sum(tab$ratio[ok] > 1.1), "; worst", signif(max(tab$ratio[ok]), 3), "\n")
