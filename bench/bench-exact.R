# Exact p-values: Plivex's exact search against XNomial::xmulti (every
# outcome visited), ExactMultinom::multinom.test (acceptance regions; below
# its theta = 1e-4 its value is not the p-value) and the default Monte Carlo
# run (1e4 replicates), on the anchor cases and larger ones. Run from the
# repository root with the package installed:
#
#   Rscript bench/bench-exact.R
#
# Writes its table into bench/results.md. A peer that fails or would take
# too long (xmulti past 1e9 outcomes) is shown as such.
#
# PLIVEX_EXACT=unequal instead prints, for p proportional to 1:K at mid
# sizes, the exact search's whole-call time over the 1e4-replicate Monte
# Carlo run's on five null draws per size (the medians of three runs each),
# and the median ratio: the target is at most 3.
library(Plivex)
stopifnot(requireNamespace("bench", quietly = TRUE))
source(file.path("bench", "common.R"))

if (Sys.getenv("PLIVEX_EXACT") == "unequal") {
  sizes <- list(c(8, 200), c(9, 200), c(10, 100), c(12, 60), c(14, 40),
                c(16, 50), c(20, 20))
  run_time <- function(f) {
    f()
    median(replicate(3, system.time(f())[["elapsed"]]))
  }
  set.seed(2029)
  cat("| K | n | exact ms, five null draws | mc ms | exact / mc, median (per draw) |\n")
  cat("|---|---|---|---:|---:|\n")
  for (size in sizes) {
    K <- size[1]
    n <- size[2]
    p <- (1:K) / sum(1:K)
    ex <- mc <- numeric(0)
    for (d in 1:5) {
      x <- as.integer(rmultinom(1, n, p))
      ex <- c(ex, run_time(function() multinom_test(x, p, method = "exact")))
      mc <- c(mc, run_time(function() multinom_test(x, p, method = "mc", n_sim = 1e4)))
    }
    cat(sprintf("| %d | %d | %s | %.1f | %.2f (%s) |\n", K, n,
                paste(round(1e3 * ex), collapse = ", "), 1e3 * median(mc),
                median(ex / mc), paste(round(ex / mc, 1), collapse = ", ")))
  }
  quit(save = "no")
}
has_xnomial <- requireNamespace("XNomial", quietly = TRUE)
has_exactmultinom <- requireNamespace("ExactMultinom", quietly = TRUE)

set.seed(2026)
draw <- function(n, p) as.vector(rmultinom(1, n, p))
cases <- list(
  list(name = "peas", x = c(315, 108, 101, 32), p = c(9, 3, 3, 1) / 16),
  list(name = "genotypes 21/30/9", x = c(21, 30, 9), p = c(1, 2, 1) / 4),
  list(name = "(5, 14, 6) vs 1:2:1", x = c(5, 14, 6), p = c(1, 2, 1) / 4),
  list(name = "(60, 25, 10, 5) vs equal", x = c(60, 25, 10, 5), p = rep(0.25, 4)),
  list(name = "K = 6, n = 30", x = draw(30, rep(1, 6)), p = rep(1 / 6, 6)),
  list(name = "(30, 5, 5, 5, 3, 2) vs equal", x = c(30, 5, 5, 5, 3, 2), p = rep(1 / 6, 6)),
  list(name = "K = 8, n = 30", x = draw(30, 1:8), p = 1:8 / 36),
  list(name = "K = 10, n = 50", x = draw(50, rep(1, 10)), p = rep(0.1, 10)),
  list(name = "K = 12, n = 20", x = draw(20, rep(1, 12)), p = rep(1 / 12, 12)),
  list(name = "K = 15, n = 20", x = draw(20, 1:15), p = 1:15 / 120),
  list(name = "K = 20, n = 20", x = draw(20, rep(1, 20)), p = rep(0.05, 20)),
  list(name = "K = 20, n = 12", x = draw(12, 1:20), p = 1:20 / 210),
  list(name = "K = 5, n = 60", x = draw(60, rep(1, 5)), p = rep(0.2, 5)),
  list(name = "K = 9, n = 200", x = draw(200, rep(1, 9)), p = rep(1 / 9, 9)),
  list(name = "K = 10, n = 100", x = draw(100, rep(1, 10)), p = rep(0.1, 10)),
  list(name = "K = 12, n = 50", x = draw(50, rep(1, 12)), p = rep(1 / 12, 12)),
  list(name = "K = 16, n = 30", x = draw(30, rep(1, 16)), p = rep(1 / 16, 16)),
  list(name = "K = 6, n = 200, tail", x = c(60, 50, 40, 30, 15, 5), p = rep(1 / 6, 6)),
  list(name = "K = 8, n = 200, tail", x = c(45, 40, 35, 30, 20, 15, 10, 5), p = rep(1 / 8, 8)),
  # The same sizes with unequal p, which the walk over partitions does not
  # serve (drawn after the cases above, which keep their counts).
  list(name = "K = 9, n = 200, p ~ 1:K", x = draw(200, 1:9), p = 1:9 / 45),
  list(name = "K = 10, n = 50, p ~ 1:K", x = draw(50, 1:10), p = 1:10 / 55),
  list(name = "K = 12, n = 60, p ~ 1:K", x = draw(60, 1:12), p = 1:12 / 78),
  list(name = "K = 16, n = 30, p ~ 1:K", x = draw(30, 1:16), p = 1:16 / 136),
  list(name = "K = 20, n = 20, p ~ 1:K", x = draw(20, 1:20), p = 1:20 / 210),
  list(name = "K = 20, n = 60", x = draw(60, rep(1, 20)), p = rep(0.05, 20))
)

time_it <- function(expr, env, max_s = 60) {
  value <- NULL
  # A run past max_s is stopped (the exact search checks for interrupts,
  # and so time limits) and shown as "-".
  first <- system.time(value <- tryCatch({
    setTimeLimit(elapsed = max_s, transient = TRUE)
    on.exit(setTimeLimit(elapsed = Inf))
    eval(expr, env)
  }, error = function(e) e))[["elapsed"]]
  if (inherits(value, "error")) return(list(s = NA, value = conditionMessage(value)))
  s <- if (first < 0.5) {
    as.numeric(bench::mark(eval(expr, env), iterations = 20, check = FALSE,
                           memory = FALSE)$median)
  } else first
  list(s = s, value = value)
}

fmt_s <- function(s) {
  if (is.na(s)) return("-")
  if (s < 1e-3) sprintf("%.0f us", s * 1e6) else if (s < 1) sprintf("%.1f ms", s * 1e3) else sprintf("%.2f s", s)
}

rows <- character(0)
for (case in cases) {
  x <- case$x
  p <- case$p
  n <- sum(x)
  K <- length(x)
  env <- environment()
  outcomes <- choose(n + K - 1, K - 1)
  ex <- time_it(quote(multinom_test(x, p, method = "exact")), env)
  auto <- time_it(quote(multinom_test(x, p)), env)
  mc <- time_it(quote(multinom_test(x, p, method = "mc", progress = FALSE)), env)
  xm <- if (has_xnomial && outcomes < 1e9) {
    time_it(quote(XNomial::xmulti(x, p, statName = "Prob", detail = 0)), env)
  } else list(s = NA, value = "skipped")
  em <- if (has_exactmultinom && K <= 15) {
    time_it(quote(ExactMultinom::multinom.test(x, p)), env)
  } else list(s = NA, value = "skipped")
  xm_p <- if (is.list(xm$value)) signif(xm$value$pProb, 7) else xm$value
  em_p <- if (is.list(em$value)) signif(em$value$pvals_ex[1], 7) else em$value
  auto_method <- if (grepl("Exact", auto$value$method)) "exact" else "mc"
  ex_p <- if (is.list(ex$value)) sprintf("%.10g", ex$value$p.value) else "-"
  rows <- c(rows, sprintf("| %s | %.3g | %s | %s | %s | %s (%s) | %s | %s | %s | %s | %s |",
    case$name, outcomes, ex_p, fmt_s(ex$s),
    if (is.na(ex$s) || is.na(mc$s)) "-" else sprintf("%.2g", ex$s / mc$s),
    fmt_s(auto$s), auto_method,
    fmt_s(mc$s), fmt_s(xm$s), xm_p, fmt_s(em$s), em_p))
  cat(tail(rows, 1), "\n")
}

out <- c(
  "# Benchmark: exact p-values",
  "",
  machine_line("median of 20 runs where a run takes under 0.5 s"),
  "",
  paste("Whole-call times. `auto` is `multinom_test()` with the default method",
        "(which one ran in brackets); `mc` is the default Monte Carlo run of",
        "1e4 replicates. A run is stopped after 60 s (shown as -). xmulti visits",
        "every outcome and is skipped past 1e9;",
        "ExactMultinom is limited to 15 categories, and its value is not the",
        "p-value below its theta = 1e-4."),
  "",
  "| case | outcomes | exact p | exact | exact / mc | auto | mc | xmulti | xmulti p | ExactMultinom | ExactMultinom p |",
  "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  rows
)
writeLines(out)
write_section(out)
