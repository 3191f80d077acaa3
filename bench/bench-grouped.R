# Exact values at mid sizes against every outcome visited in plain R
# (ref_grouped_log_p() in tests/testthat/helper-reference.R, grouped by the
# trials in the last categories): K = 5-12 at n up to 500, where the meet
# in the middle's lists grow long enough to merge equal scores and to be
# sorted in buckets, which the enumeration bench (n <= 30) never reaches.
# p proportional to 1:K, to (1:K)^2, Dirichlet(1), one dominant or equal;
# x from the null, the tail, the far tail or a corner; each ordering. Every
# search that completes within 3e8 steps (the branch and bound, the meet
# in the middle at every split, the walk where p is equal, the plan) and
# method = "exact" are compared. Prints the mismatches past 1e-9
# (relative, on the log scale) and the worst difference. From the
# repository root, with the package installed:
#
#   Rscript bench/bench-grouped.R
#
# PLIVEX_GROUPED_JOBS (default 4) cells run at once.
suppressMessages(library(Plivex)); ns <- asNamespace("Plivex")
sys.source(file.path("tests", "testthat", "helper-reference.R"), envir = environment())
set.seed(20261226)
jobs <- as.integer(Sys.getenv("PLIVEX_GROUPED_JOBS", "4"))
shape <- function(kind, K) {
  p <- switch(kind, lin = 1:K, sq = (1:K)^2, dirichlet = rgamma(K, 1) + 1e-3,
              dom = c(1, rep(2e-3, K - 1)), equal = rep(1, K))
  p / sum(p)
}
sizes <- list(c(5, 200), c(5, 380), c(5, 500), c(6, 150), c(6, 300), c(7, 80),
              c(7, 120), c(8, 60), c(8, 100), c(9, 50), c(10, 40), c(12, 30))
cells <- expand.grid(size = seq_along(sizes), kind = c("lin", "sq", "dirichlet", "dom", "equal"),
                     where = c("null", "tail", "far", "corner"), stringsAsFactors = FALSE)
cells$seed <- sample.int(1e6, nrow(cells))
one <- function(i) {
  set.seed(cells$seed[i])
  K <- sizes[[cells$size[i]]][1]; n <- sizes[[cells$size[i]]][2]
  p <- shape(cells$kind[i], K)
  x <- switch(cells$where[i], null = rmultinom(1, n, p)[, 1],
              tail = rmultinom(1, n, rev(p) + 0.3 / K)[, 1],
              far = rmultinom(1, n, rev(p) + 1 / K)[, 1],
              corner = { v <- integer(K); v[sample(K, 1)] <- n; v })
  x <- as.integer(x)
  a <- K %/% 2
  out <- list()
  for (st in c("prob", "llr", "chisq")) {
    code <- match(st, c("prob", "llr", "chisq")) - 1L
    ref <- ref_grouped_log_p(x, p, a, st)
    splits <- c(0L, -1L, 2:(K - 2), if (cells$kind[i] == "equal") -2L)
    for (sp in splits) {
      r <- ns$exact_search(x, p, statistic = code, split = sp, max_work = 3e8)
      if (!isTRUE(r$complete)) next
      out[[length(out) + 1]] <- data.frame(K = K, n = n, kind = cells$kind[i], where = cells$where[i],
        stat = st, search = as.character(sp), x = paste(x, collapse = ","), ref = ref, got = r$log.p.value)
    }
    # (method = "exact" refuses a search whose list would outgrow its cap.)
    m <- tryCatch(multinom_test(x, p, statistic = st, method = "exact")$log.p.value,
                  error = function(e) NA)
    if (!is.na(m)) {
      out[[length(out) + 1]] <- data.frame(K = K, n = n, kind = cells$kind[i], where = cells$where[i],
        stat = st, search = "exact", x = paste(x, collapse = ","), ref = ref, got = m)
    }
  }
  do.call(rbind, out)
}
res <- parallel::mclapply(seq_len(nrow(cells)), function(i) {
  tryCatch(one(i), error = function(e) conditionMessage(e))
}, mc.cores = jobs, mc.preschedule = FALSE)
failed <- !vapply(res, is.data.frame, NA)
if (any(failed)) {
  cat("cells that stopped with an error:\n")
  print(cbind(cells[failed, ], error = unlist(res[failed])), row.names = FALSE)
}
tab <- do.call(rbind, res[!failed])
rel <- ifelse(tab$ref == tab$got, 0, abs(tab$got - tab$ref) / pmax(1, abs(tab$ref)))
bad <- tab[!(rel <= 1e-9), ]
cat(sprintf("%d cells, %d comparisons (search x ordering), %d mismatches past 1e-9; worst %.2g\n",
            nrow(cells), nrow(tab), nrow(bad), max(rel)))
if (nrow(bad)) print(bad, row.names = FALSE)
cat("smallest reference log p:", signif(min(tab$ref), 4), "\n")
