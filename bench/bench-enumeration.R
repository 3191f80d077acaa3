# Exact values against full enumeration in plain R: 150 random tests of
# K = 2-6, n = 0-30 (p equal, 1:K, (1:K)^2, one dominant, one p of 1e-40,
# or Dirichlet(0.5); x from the null, the tail, a corner or the mode), in
# each ordering the branch and bound, the plan's choice, the meet in the
# middle at every split, method = "exact" and auto. Prints the mismatches
# past 1e-9 (relative, on the log scale) and the worst difference. Run
# from the repository root with the package installed:
#
#   Rscript bench/bench-enumeration.R
suppressMessages(library(Plivex)); ns <- asNamespace("Plivex")
sys.source(file.path("tests", "testthat", "helper-reference.R"), envir = environment())
set.seed(20261225)
shapes <- c("equal", "lin", "sq", "dom", "tiny", "dirichlet")
shp <- function(kind, K) { p <- switch(kind, equal = rep(1, K), lin = 1:K, sq = (1:K)^2,
  dom = c(1, rep(1e-3, K - 1)), tiny = c(rep(1, K - 1), 1e-40), dirichlet = rgamma(K, 0.5) + 1e-12); p / sum(p) }
worst <- 0; n_cases <- 0; bad <- 0
for (iter in 1:150) {
  K <- sample(2:6, 1); n <- sample(c(0:8, 12, 20, 30), 1)
  if (choose(n + K - 1, K - 1) > 6e4) next
  kind <- sample(shapes, 1); p <- shp(kind, K)
  where <- sample(c("null", "tail", "corner", "mode"), 1)
  x <- switch(where, null = rmultinom(1, n, p)[, 1], tail = rmultinom(1, n, rev(p) + 0.3 / K)[, 1],
              corner = { v <- integer(K); v[sample(K, 1)] <- n; v }, mode = { v <- floor(n * p); v[1] <- v[1] + n - sum(v); v })
  x <- as.integer(x)
  for (st in c("prob", "llr", "chisq")) {
    code <- match(st, c("prob", "llr", "chisq")) - 1L
    # At n = 0 the one outcome is x itself, so p = 1 (the plain-R
    # X-squared of it is 0 / 0).
    ref <- if (n == 0) 0 else if (st == "prob") ref_exact_log_p(x, p) else log(ref_exact_stat(x, p, st))
    got <- c()
    kpos <- sum(p > 0)
    splits <- c(0L, -1L, if (kpos >= 3) seq_len(kpos - 1L))
    for (sp in splits) {
      r <- tryCatch(ns$exact_search(x, p, statistic = code, split = sp), error = function(e) NULL)
      if (!is.null(r) && isTRUE(r$complete)) got <- c(got, r$log.p.value)
    }
    for (m in c("exact", "auto")) {
      r <- multinom_test(x, p, statistic = st, method = m)
      if (r$computed.by == "exact") got <- c(got, r$log.p.value)
    }
    n_cases <- n_cases + 1
    d <- if (is.finite(ref)) max(abs(got - ref)) / max(1, abs(ref)) else if (all(got == -Inf)) 0 else Inf
    if (d > 1e-9) { bad <- bad + 1; cat("MISMATCH", K, n, kind, where, st, ref, got, "\n") }
    worst <- max(worst, d)
  }
}
cat(sprintf("cases %d (test x ordering), mismatches %d, worst relative difference of log p %.2e\n", n_cases, bad, worst))
