# Shared by the benchmark scripts: what the machine is, and how a script's
# section of bench/results.md is kept.

cpu_name <- function() {
  tryCatch({
    l <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]
    trimws(sub(".*:", "", l))
  }, error = function(e) "unknown", warning = function(e) "unknown")
}

# The line under a section's heading: R, the machine, the date and how the
# times were taken.
machine_line <- function(how = NULL, machine = cpu_name()) {
  paste0(paste(c(R.version.string, machine, format(Sys.time(), "%Y-%m-%d"), how),
               collapse = "; "), ".")
}

# Writes `lines`, whose first line is a "# " heading, into bench/results.md:
# in place of the section under the same heading, or at the end.
write_section <- function(lines, path = file.path("bench", "results.md")) {
  old <- if (file.exists(path)) readLines(path) else character(0)
  start <- match(lines[1], old)
  if (is.na(start)) {
    while (length(old) && old[length(old)] == "") old <- old[-length(old)]
    new <- c(old, if (length(old)) "", lines)
  } else {
    nxt <- grep("^# ", old)
    nxt <- nxt[nxt > start]
    end <- if (length(nxt)) nxt[1] - 1L else length(old)
    new <- append(old[-(start:end)], c(lines, if (end < length(old)) ""),
                  after = start - 1L)
  }
  writeLines(new, path)
}

elapsed <- function(expr) system.time(expr)[["elapsed"]]

# The shortest of `times` runs of f, in seconds.
best_of <- function(times, f) min(vapply(seq_len(times), function(i) elapsed(f()), 0))

# `size` genotype tests (K = 3, counts of AA, AB, BB under p), each of n
# uniform on 20..200 trials, drawn in the session's stream: a 3 x size
# matrix.
genotype_counts <- function(size, p = c(1, 2, 1) / 4) {
  n <- sample(20:200, size, replace = TRUE)
  m <- matrix(0L, 3L, size)
  m[1L, ] <- stats::rbinom(size, n, p[1])
  m[2L, ] <- stats::rbinom(size, n - m[1L, ], p[2] / (1 - p[1]))
  m[3L, ] <- n - m[1L, ] - m[2L, ]
  m
}

# A run's counts as a function of the chunk k: N genotype tests in chunks
# of `size`, chunk k drawn under set.seed(k).
genotype_chunks <- function(N, size, p = c(1, 2, 1) / 4) {
  function(k) {
    if (k > N / size) return(NULL)
    set.seed(k)
    genotype_counts(size, p)
  }
}

# The five sizes of the replicate benchmarks, with the replicates per call
# that make each run take a fraction of a second.
replicate_scenarios <- data.frame(
  K     = c(3, 10, 100, 1000, 1000),
  size  = c(20, 100, 1000, 1000, 1e5),
  n_sim = c(1e5, 5e4, 5e3, 1e3, 500)
)

# Scenario s's test: p proportional to 1:K and counts drawn from it.
scenario_test <- function(s) {
  K <- as.integer(replicate_scenarios$K[s])
  p <- 1:K / sum(1:K)
  set.seed(s)
  list(K = K, p = p, N2 = as.integer(rmultinom(1, replicate_scenarios$size[s], p)[, 1]))
}

# Hits of the replicate routine with an ordering and a sampler (codes as
# the native routine takes them).
replicate_hits <- function(K, p, N1, N2, n_sim, statistic = 0L, sampler = 0L) {
  .C("C_sequential_hits", K, p, N1, N2, as.integer(n_sim), 0L,
     as.integer(statistic), as.integer(sampler), hits = double(1),
     replicates = integer(1), PACKAGE = "Plivex")$hits
}

# Elapsed seconds of each function (one column each), once per round in a
# shuffled order, each from the round's seed, so that drift in the
# machine's speed is shared by all of them.
interleaved_times <- function(fns, rounds) {
  times <- matrix(NA_real_, rounds, length(fns), dimnames = list(NULL, names(fns)))
  for (r in seq_len(rounds)) {
    for (j in sample(seq_along(fns))) {
      set.seed(r)
      times[r, j] <- system.time(fns[[j]]())[["elapsed"]]
    }
  }
  times
}
