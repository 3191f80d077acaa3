# A run kept on disk whose counts come from a file: 2e6 genotype tests
# (K = 3, p = 1:2:1, n uniform on 20..200, auto) with a label column, in
# a TSV file, plain and gzipped, read in chunks of 2e5; against the same
# run from the matrix in memory. Then the last chunk is removed and the
# run started again: the lines of the other chunks are skipped unread.
# Peak memory is that of the R process that ran each run alone (VmHWM of
# an Rscript of its own). Run from the repository root with the package
# installed:
#
#   Rscript bench/bench-run-file.R
#
# Writes its table into bench/results.md (replacing an earlier section).
suppressMessages(library(Plivex))
source(file.path("bench", "common.R"))

N <- 2e6
size <- 2e5
work <- tempfile("bench-file")
dir.create(work)
p <- c(1, 2, 1) / 4
set.seed(1)
m <- genotype_counts(N, p)
rownames(m) <- c("AA", "AB", "BB")
tsv <- file.path(work, "counts.tsv")
d <- data.frame(marker = sprintf("rs%07d", seq_len(N)), t(m))
utils::write.table(d, tsv, sep = "\t", quote = FALSE, row.names = FALSE)
gz <- file.path(work, "counts.tsv.gz")
con <- gzfile(gz, "w")
utils::write.table(d, con, sep = "\t", quote = FALSE, row.names = FALSE)
close(con)
saveRDS(d, file.path(work, "counts.rds"))
rm(d, m, n)

job <- file.path(work, "job.R")
writeLines(c(
  'suppressMessages(library(Plivex))',
  'a <- commandArgs(TRUE)',
  'x <- if (endsWith(a[1], ".rds")) readRDS(a[1]) else a[1]',
  't <- system.time(suppressMessages(multinom_tests_run(x, c(AA = 0.25, AB = 0.5, BB = 0.25), a[2],',
  '                                                     chunk_size = as.numeric(a[3]), seed = 1)))',
  'hwm <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)',
  'cat(t[["elapsed"]], as.numeric(gsub("[^0-9]", "", hwm)) / 1024, "\\n")'), job)
rscript <- file.path(R.home("bin"), "Rscript")
go <- function(x, dir) {
  as.numeric(strsplit(trimws(system2(rscript, c(job, x, dir, size), stdout = TRUE)), " ")[[1]])
}
rows <- character(0)
dirs <- list()
for (src in c("counts.rds", "counts.tsv", "counts.tsv.gz")) {
  dir <- file.path(work, paste0("run-", src))
  r <- go(file.path(work, src), dir)
  dirs[[src]] <- dir
  what <- if (src == "counts.rds") "the data frame in memory (readRDS() first)" else src
  rows <- c(rows, sprintf("| %s | %.1f s | %.0f MB |", what, r[1], r[2]))
  if (src != "counts.rds") {
    unlink(file.path(dir, sprintf("chunk-%06d.rds", N / size)))
    r <- go(file.path(work, src), dir)
    rows <- c(rows, sprintf("| %s, rerun with the last chunk missing | %.1f s | %.0f MB |", src, r[1], r[2]))
  }
}
same <- all(vapply(dirs[-1], function(d) identical(run_results(d), run_results(dirs[[1]])), NA))
unlink(work, recursive = TRUE)

lines <- c("# Benchmark: a run kept on disk, counts from a file", "",
           machine_line("elapsed, one Rscript each; sequential"), "",
           sprintf("2e6 genotype tests with a label column, chunks of 2e5 (10 chunks); the runs from files identical to the run from the data frame: %s.", same), "",
           "| counts from | the run | peak memory of its R process |", "|---|---|---|", rows)
writeLines(lines)
write_section(lines)
