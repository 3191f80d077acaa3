# Monte Carlo through a run kept on disk, on local workers against
# sequentially: 1e7 genotype tests (K = 3, p = 1:2:1, n uniform on
# 20..200, drawn under the null), n_sim = 1e4, stop_hits = 10, in chunks
# of 1e6 (PLIVEX_RUN_CHUNK) read by a function that makes chunk k. The
# machine is shared, so the workers are at most 12 (PLIVEX_WORKERS, a list:
# "8" or "4 8"). On more than one worker the run computes whole chunks as
# futures, one per worker at a time, so a run needs several chunks per
# worker to keep them all busy: 10 chunks on 8 workers take two rounds, the
# second with 2 workers busy. Every run is compared with the sequential
# one, bit for bit. Run from the repository root with the package
# installed:
#
#   Rscript bench/bench-run-workers.R
#   PLIVEX_RUN_N=1e7 PLIVEX_RUN_CHUNK=2.5e5 Rscript bench/bench-run-workers.R
#   PLIVEX_RUN_N=2e6 PLIVEX_RUN_CHUNK=1e5 PLIVEX_WORKERS="2 4 8 12" \
#     Rscript bench/bench-run-workers.R
#
# Writes its table into bench/results.md (replacing an earlier section).
suppressMessages(library(Plivex))
library(future)
source(file.path("bench", "common.R"))

N <- as.numeric(Sys.getenv("PLIVEX_RUN_N", "1e7"))
workers <- as.integer(strsplit(Sys.getenv("PLIVEX_WORKERS", "8"), " ")[[1]])
size <- min(N, as.numeric(Sys.getenv("PLIVEX_RUN_CHUNK", "1e6")))
p <- c(1, 2, 1) / 4
chunk <- genotype_chunks(N, size, p)
run <- function() {
  dir <- tempfile("bench-run")
  t <- elapsed(suppressMessages(multinom_tests_run(chunk, p, dir, chunk_size = size, seed = 1,
                                                   method = "mc", n_sim = 1e4, stop_hits = 10)))
  list(t = t, p = run_p_values(dir), dir = dir)
}
plan(sequential)
seq_run <- run()
rows <- sprintf("| sequential | %.1f s | 1.00 |", seq_run$t)
for (w in workers) {
  plan(multisession, workers = w)
  par_run <- run()
  stopifnot(identical(par_run$p, seq_run$p))
  unlink(par_run$dir, recursive = TRUE)
  rows <- c(rows, sprintf("| plan(multisession, workers = %d) | %.1f s | %.2f |", w, par_run$t,
                          seq_run$t / par_run$t))
}
plan(sequential)
unlink(seq_run$dir, recursive = TRUE)

n_txt <- format(N, scientific = TRUE)
size_txt <- format(size, scientific = TRUE)
lines <- c(paste0("# Benchmark: Monte Carlo through a run kept on disk, on local workers, ", n_txt, " tests",
                  if (size != 1e6) paste(" in chunks of", size_txt)), "",
           machine_line(sprintf("future %s; elapsed, one run each; a machine shared with other work",
                                packageVersion("future"))), "",
           sprintf("%s tests in chunks of %s, method = \"mc\", n_sim = 1e4, stop_hits = 10; every plan's p-values identical to the sequential run's.",
                   n_txt, size_txt), "",
           "| plan | the run | speed-up |", "|---|---|---|", rows)
writeLines(lines)
write_section(lines)
