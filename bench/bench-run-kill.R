# A run killed at a random chunk (SIGKILL, from outside, as a scheduler
# kills a job) and run again, against the same run left alone: 1e6
# genotype tests (K = 3, p = 1:2:1, n uniform on 20..200), Monte Carlo
# with n_sim = 1e4 and stop_hits = 10, in 20 chunks of 5e4. Each run is an
# Rscript of its own; every read of a chunk's counts (a chunk begun) is
# logged with the run it came from, so the log shows which chunks were
# begun twice. Run from the repository root with the package installed:
#
#   Rscript bench/bench-run-kill.R
#
# Writes its table into bench/results.md (replacing an earlier section).
suppressMessages(library(Plivex))
source(file.path("bench", "common.R"))

work <- tempfile("bench-kill")
dir.create(work)
job <- file.path(work, "job.R")
writeLines(c(
  'suppressMessages(library(Plivex))',
  'args <- commandArgs(TRUE); dir <- args[1]; log <- args[2]; tag <- args[3]',
  'writeLines(as.character(Sys.getpid()), paste0(log, ".", tag, ".pid"))',
  'size <- 5e4; p <- c(1, 2, 1) / 4',
  'chunk <- function(k) {',
  '  if (k > 20) return(NULL)',
  '  cat(tag, k, "\\n", file = log, append = TRUE)',
  '  set.seed(k)',
  '  n <- sample(20:200, size, replace = TRUE)',
  '  m <- matrix(0L, 3L, size)',
  '  m[1L, ] <- stats::rbinom(size, n, p[1])',
  '  m[2L, ] <- stats::rbinom(size, n - m[1L, ], p[2] / (1 - p[1]))',
  '  m[3L, ] <- n - m[1L, ] - m[2L, ]',
  '  m',
  '}',
  'multinom_tests_run(chunk, p, dir, chunk_size = size, seed = 1, method = "mc",',
  '                   n_sim = 1e4, stop_hits = 10)'), job)
rscript <- file.path(R.home("bin"), "Rscript")
start <- function(dir, log, tag) {
  out <- file.path(work, paste0(tag, ".out"))
  system2(rscript, c(job, dir, log, tag), stdout = out, stderr = out, wait = FALSE)
  invisible(out)
}
chunks_in <- function(dir) sort(list.files(dir, "^chunk-[0-9]+[.]rds$"))

# The run left alone.
alone <- file.path(work, "alone")
log_alone <- file.path(work, "alone.log")
t_alone <- system.time(system2(rscript, c(job, alone, log_alone, "alone"),
                               stdout = FALSE, stderr = FALSE))[["elapsed"]]

# The run killed after chunk `at` is written (the R process of the Rscript
# writes its own process id).
set.seed(as.integer(Sys.time()))
at <- sample(2:18, 1)
killed <- file.path(work, "killed")
log_killed <- file.path(work, "killed.log")
start(killed, log_killed, "first")
while (!file.exists(file.path(killed, sprintf("chunk-%06d.rds", at)))) Sys.sleep(0.01)
# A chunk takes about a second: killed somewhere inside the next one.
Sys.sleep(runif(1, 0.1, 0.9))
pid <- as.integer(readLines(paste0(log_killed, ".first.pid")))
stopifnot(tools::pskill(pid, tools::SIGKILL))
while (file.exists(file.path("/proc", pid))) Sys.sleep(0.01)
written <- chunks_in(killed)
parts <- list.files(killed, "[.]part$")
out2 <- file.path(work, "second.out")
system2(rscript, c(job, killed, log_killed, "second"), stdout = out2, stderr = out2)

log <- read.table(log_killed, col.names = c("run", "chunk"))
begun_twice <- log$chunk[duplicated(log$chunk)]
same <- identical(run_results(killed), run_results(alone))
files_same <- identical(unname(tools::md5sum(file.path(killed, chunks_in(killed)))),
                        unname(tools::md5sum(file.path(alone, chunks_in(alone)))))
message_2 <- sub(" in '.*", "", grep("multinom_tests_run", readLines(out2), value = TRUE))
unlink(work, recursive = TRUE)

lines <- c("# Benchmark: a run killed at a random chunk and run again", "",
           machine_line("one run each"), "",
           "| what | result |", "|---|---|",
           sprintf("| the run left alone | %.1f s, 20 chunks |", t_alone),
           sprintf("| killed (SIGKILL) within the chunk after chunk %d | %d chunks on disk, %d partial files left |",
                   at, length(written), length(parts)),
           sprintf("| run again | %s |", message_2),
           sprintf("| chunks begun twice (in flight at the kill, never written) | %s |",
                   if (length(begun_twice)) paste(begun_twice, collapse = ", ") else "none"),
           sprintf("| chunks written twice | %s |",
                   if (any(log$run == "second" & log$chunk %in% as.integer(sub("\\D+(\\d+).*", "\\1", written)))) "some" else "none"),
           sprintf("| run_results() identical to the run left alone | %s |", same),
           sprintf("| chunk files identical (md5) to the run left alone's | %s |", files_same))
writeLines(lines)
write_section(lines)
