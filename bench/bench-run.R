# A run kept on disk: genotype tests (K = 3, p = 1:2:1, n uniform on
# 20..200, auto) in chunks of 1e6, read by a function that makes chunk k,
# against the same chunks run alone by multinom_tests(); the peak memory
# of the whole R process (VmHWM), which is the main session's: the run is
# sequential. Run from the repository root with the package installed:
#
#   Rscript bench/bench-run.R                             # 1e8 tests, RDS
#   PLIVEX_RUN_N=1e7 PLIVEX_RUN_FORMAT=parquet Rscript bench/bench-run.R
#
# Writes its table into bench/results.md (a section per size and format,
# replacing an earlier one).
suppressMessages(library(Plivex))
source(file.path("bench", "common.R"))

N <- as.numeric(Sys.getenv("PLIVEX_RUN_N", "1e8"))
format <- Sys.getenv("PLIVEX_RUN_FORMAT", "rds")
size <- 1e6
p <- c(1, 2, 1) / 4
chunk <- genotype_chunks(N, size, p)

peak_mb <- function() {
  line <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
# The run first, so that its peak memory is its own.
dir <- tempfile("bench-run")
t_run <- elapsed(suppressMessages(run <- multinom_tests_run(chunk, p, dir, chunk_size = size, seed = 1,
                                                            format = format)))
peak_run <- peak_mb()
disk <- sum(file.size(list.files(dir, full.names = TRUE))) / 2^20
t_rerun <- elapsed(suppressMessages(multinom_tests_run(chunk, p, dir, chunk_size = size, seed = 1,
                                                       format = format)))
t_top <- elapsed(top <- run_top(run, 10))
t_bh <- elapsed(q <- run_p_values(run, "BH"))
stopifnot(length(q) == N)
rm(q)
peak_read <- peak_mb()
unlink(dir, recursive = TRUE)
t_make <- sum(vapply(seq_len(N / size), function(k) elapsed(chunk(k)), 0))
t_alone <- sum(vapply(seq_len(N / size), function(k) {
  m <- chunk(k)
  elapsed(multinom_tests(m, p, compact = TRUE))
}, 0))

n_txt <- format(N, scientific = TRUE)
lines <- c(paste0("# Benchmark: a run kept on disk, ", n_txt, " tests, ", format), "",
           machine_line("elapsed, one run; sequential"), "",
           "| what | result |", "|---|---|",
           sprintf("| %s tests in %d chunks of 1e6, multinom_tests_run(format = \"%s\") | %.1f s |",
                   n_txt, N / size, format, t_run),
           sprintf("| the same chunks run alone by multinom_tests(compact = TRUE), plus making them | %.1f s + %.1f s (run / alone: %.2f) |",
                   t_alone, t_make, t_run / (t_alone + t_make)),
           sprintf("| rerun, every chunk already written | %.2f s |", t_rerun),
           sprintf("| run_top(run, 10) over the chunk files | %.2f s |", t_top),
           sprintf("| run_p_values(run, \"BH\") | %.2f s |", t_bh),
           sprintf("| peak memory of the whole process, after the run | %.0f MB |", peak_run),
           sprintf("| peak memory after run_p_values(run, \"BH\") (%s doubles held, twice) | %.0f MB |", n_txt, peak_read),
           sprintf("| the run's folder on disk | %.0f MB |", disk))
writeLines(lines)
write_section(lines)
