# Many tests: parallel speed-up, the fixed cost of a test, memory per
# worker and early stopping, each as a ratio against its baseline measured
# in the same run. Run from the repository root with the package installed:
#
#   Rscript bench/bench-many.R
#
# Writes its tables into bench/results.md (replacing an earlier section).
# Every run uses method = "mc": "auto" would enumerate the small tests.
library(Plivex)
library(future)
source(file.path("bench", "common.R"))
# The main session's sockets without Nagle's delay, as the workers' are.
options(socketOptions = "no-delay")

cores <- parallelly::availableCores()

# Starts w workers and makes sure every one of them has loaded Plivex, so
# that no timing includes a start-up. Returns their process ids.
warm_workers <- function(w) {
  plan(multisession, workers = w)
  fs <- lapply(seq_len(w), function(i) future({
    loadNamespace("Plivex")
    Sys.sleep(0.5)  # keeps this worker busy so the next future takes another
    Sys.getpid()
  }))
  pids <- vapply(fs, value, 0)
  stopifnot(length(unique(pids)) == w)
  pids
}

# The baseline of the package's own work: set each test's stream and call
# the native routine, in a plain loop.
plain_loop <- function(counts, p, n_sim, seeds) {
  z <- integer(nrow(counts))
  K <- nrow(counts)
  hits <- numeric(ncol(counts))
  for (i in seq_len(ncol(counts))) {
    assign(".Random.seed", seeds[[i]], envir = globalenv())
    hits[i] <- .C("C_test_p_value", K, p, z, counts[, i], n_sim,
                  p_value = double(1), PACKAGE = "Plivex")$p_value
  }
  hits
}

streams <- function(n) {
  RNGkind("L'Ecuyer-CMRG")
  set.seed(1)
  s <- .Random.seed
  out <- vector("list", n)
  for (i in seq_len(n)) out[[i]] <- s <- parallel::nextRNGStream(s)
  RNGkind("Mersenne-Twister")
  out
}

lines <- c("# Benchmark: many tests", "",
           machine_line(machine = sprintf("%s, %d cores", cpu_name(), cores)), "")

## 1. 200 tests, K = 100, 1000 counts, 1e4 replicates: parallel speed-up.
K <- 100
p <- 1:K / sum(1:K)
set.seed(1)
counts <- `storage.mode<-`(rmultinom(200, 1000, p), "integer")
seeds <- streams(200)
t_plain <- elapsed(plain_loop(counts, p, 10000L, seeds))
idx <- split(seq_len(200), cut(seq_len(200), cores, labels = FALSE))
t_mcl <- elapsed(parallel::mclapply(idx, function(i) {
  plain_loop(counts[, i, drop = FALSE], p, 10000L, seeds[i])
}, mc.cores = cores))
plan(sequential)
set.seed(2)
t_seq <- elapsed(ref <- multinom_tests(counts, p, method = "mc", n_sim = 1e4))
warm_workers(cores)
set.seed(2)
t_ms <- elapsed(res <- multinom_tests(counts, p, method = "mc", n_sim = 1e4))
stopifnot(identical(res, ref))
plan(multicore, workers = cores)
set.seed(2)
t_mc <- elapsed(res <- multinom_tests(counts, p, method = "mc", n_sim = 1e4))
stopifnot(identical(res, ref))
plan(sequential)
lines <- c(lines,
  "## Parallel speed-up: 200 tests, K = 100, 1000 counts, 1e4 replicates", "",
  sprintf("All %d cores; workers started and warm before timing.", cores), "",
  "| run | elapsed (s) | speed-up over the plain loop |",
  "|---|---:|---:|",
  sprintf("| plain loop of native calls, sequential | %.2f | 1.00x |", t_plain),
  sprintf("| `parallel::mclapply`, same loop | %.2f | %.2fx |", t_mcl, t_plain / t_mcl),
  sprintf("| `multinom_tests()`, `plan(sequential)` | %.2f | %.2fx |", t_seq, t_plain / t_seq),
  sprintf("| `multinom_tests()`, `plan(multisession)` | %.2f | %.2fx |", t_ms, t_plain / t_ms),
  sprintf("| `multinom_tests()`, `plan(multicore)` | %.2f | %.2fx |", t_mc, t_plain / t_mc),
  "", sprintf(paste("multisession reaches %.2f of mclapply's speed-up (target: 0.9),",
                    "multicore %.2f."),
              (t_plain / t_ms) / (t_plain / t_mcl), (t_plain / t_mc) / (t_plain / t_mcl)), "")
cat(tail(lines, 13), sep = "\n")

## 2 and 3. Small tests: K = 3, n_sim = 100.
p3 <- c(0.25, 0.5, 0.25)
small <- function(n) {
  set.seed(3)
  `storage.mode<-`(rmultinom(n, 30, p3), "integer")
}
x2 <- small(2e4)
plan(sequential)
invisible(multinom_tests(x2[, 1:10], p3, method = "mc", n_sim = 100))
set.seed(4)
t2_seq <- elapsed(r2 <- multinom_tests(x2, p3, method = "mc", n_sim = 100))
warm_workers(4)
set.seed(4)
t2_par <- elapsed(r2p <- multinom_tests(x2, p3, method = "mc", n_sim = 100))
stopifnot(identical(r2, r2p))
plan(multicore, workers = 4)
set.seed(4)
t2_fork <- elapsed(r2f <- multinom_tests(x2, p3, method = "mc", n_sim = 100))
stopifnot(identical(r2, r2f))
plan(sequential)
x3 <- small(1e5)
s3 <- streams(1e5)
t3_plain <- elapsed(plain_loop(x3, p3, 100L, s3))
t3_seq <- elapsed(multinom_tests(x3, p3, method = "mc", n_sim = 100))
lines <- c(lines,
  "## Small tests: K = 3, 30 counts, n_sim = 100", "",
  "| run | elapsed (s) | ratio |", "|---|---:|---:|",
  sprintf("| 2e4 tests, `plan(sequential)` | %.2f | 1.00 |", t2_seq),
  sprintf("| 2e4 tests, 4 multisession workers | %.2f | %.2fx faster (target: 2.5x) |",
          t2_par, t2_seq / t2_par),
  sprintf("| 2e4 tests, 4 multicore workers | %.2f | %.2fx faster |",
          t2_fork, t2_seq / t2_fork),
  sprintf("| 1e5 tests, plain loop that sets each stream and calls the native routine | %.2f | 1.00 |", t3_plain),
  sprintf("| 1e5 tests, `multinom_tests()`, `plan(sequential)` | %.2f | %.2f of the loop (%.1f us a test; target: at most 1.5) |",
          t3_seq, t3_seq / t3_plain, t3_seq / 1e5 * 1e6),
  "")
cat(tail(lines, 9), sep = "\n")

## 4. Memory: 2e4 tests at K = 1000, in fresh processes, peak RSS.
memory_run <- function(workers) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(Plivex); library(future)",
    "peak <- function(pid) { s <- readLines(sprintf('/proc/%d/status', pid)); as.numeric(gsub('[^0-9]', '', grep('^VmHWM', s, value = TRUE))) / 1024 }",
    sprintf("w <- %d", workers),
    "if (w > 1) { plan(multisession, workers = w); pids <- vapply(lapply(seq_len(w), function(i) future({ loadNamespace('Plivex'); Sys.sleep(0.5); Sys.getpid() })), value, 0) }",
    "set.seed(5); K <- 1000; p <- rep(1 / K, K)",
    "x <- matrix(rpois(K * 2e4, 5), K)",
    "t <- system.time(res <- multinom_tests(x, p, method = 'mc', n_sim = 10))[['elapsed']]",
    "workers <- if (w > 1) max(vapply(pids, peak, 0)) else NA",
    "cat(sprintf('%.2f %.0f %.0f\\n', t, peak(Sys.getpid()), workers))"
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
  as.numeric(strsplit(tail(out, 1), " ")[[1]])
}
m_seq <- memory_run(1)
m_par <- memory_run(4)
lines <- c(lines,
  "## Memory: 2e4 tests, K = 1000 (input 80 MB as integers), n_sim = 10", "",
  "Peak resident memory (VmHWM) of fresh processes.", "",
  "| run | elapsed (s) | main session (MB) | largest worker (MB) |",
  "|---|---:|---:|---:|",
  sprintf("| `plan(sequential)` | %.2f | %.0f | - |", m_seq[1], m_seq[2]),
  sprintf("| 4 multisession workers | %.2f | %.0f | %.0f |", m_par[1], m_par[2], m_par[3]),
  "")
cat(tail(lines, 9), sep = "\n")

## 5. Early stopping: 2e4 null tests, n_sim = 1e4, stop_hits = 10.
set.seed(6)
x5 <- `storage.mode<-`(rmultinom(2e4, 30, p3), "integer")
t5_stop <- elapsed(r5 <- multinom_tests(x5, p3, method = "mc", n_sim = 1e4, stop_hits = 10))
t5_fixed <- elapsed(r5f <- multinom_tests(x5, p3, method = "mc", n_sim = 1e4))
used <- sum(r5$replicates) / sum(r5f$replicates)
lines <- c(lines,
  "## Early stopping: 2e4 null tests (counts drawn from p), K = 3, n_sim = 1e4", "",
  "| run | elapsed (s) | replicates | share of the fixed run's |",
  "|---|---:|---:|---:|",
  sprintf("| fixed | %.2f | %s | 1 |", t5_fixed, format(sum(r5f$replicates), big.mark = ",")),
  sprintf("| `stop_hits = 10` | %.2f | %s | 1/%.0f (target: at most 1/50) |", t5_stop,
          format(sum(r5$replicates), big.mark = ","), 1 / used),
  "")
cat(tail(lines, 7), sep = "\n")

write_section(lines)
