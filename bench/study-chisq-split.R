# X-squared where some n p_i are small: how much of the p-value is the
# part where one category alone passes the threshold. With I_i the counts
# of category i whose own term (k - n p_i)^2 / (n p_i) is below u*,
#   p = P(some Y_i outside I_i) + P(all Y_i in I_i, X-squared >= u*).
# The first part, A, is computed here exactly, by the first category
# outside its I_i: given the counts before it, Y_i is binomial, so
#   P(A) = sum_i sum_t G_{i-1}(t) P(Bin(n - t, p_i / (p_i + ... + p_K)) outside I_i),
# with G_i(t) the probability that the first i counts are all in their
# intervals and sum to t (a convolution, K n |I_i| multiply-adds). P(A) is a
# lower bound on p; the second part is what an estimator still has to
# sample (from laws cut to the I_i, whose weights are bounded). Checked
# here against full enumeration on random small tests. Plain R, a study
# for that estimator, not the package's code, which it checks
# (C_chisq_split_p_value: P(A) and the estimate). Run from the repository
# root (Benford's digits take about 6 minutes; PLIVEX_SPLIT_BENFORD=1):
#
#   Rscript bench/study-chisq-split.R
suppressMessages(library(Plivex))
log_add_all <- function(a) {
  m <- max(a)
  if (!is.finite(m)) m else m + log(sum(exp(a - m)))
}
split_chisq <- function(x, p) {
  n <- sum(x)
  lam <- n * p
  K <- length(p)
  U <- sum((x - lam)^2 / lam)
  u_star <- U - (1e-7 * U + 64 * .Machine$double.eps * (n + 1))  # the tie rule
  G <- c(1, numeric(n))
  rest <- rev(cumsum(rev(p)))
  terms <- numeric(K)
  for (i in 1:K) {
    inside <- which((0:n - lam[i])^2 / lam[i] < u_star) - 1L
    lo <- min(inside)
    hi <- max(inside)
    m <- n - (0:n)
    if (i < K) {
      pi_i <- min(1, p[i] / rest[i])
      # Far out, pbinom()'s log tails underflow to -Inf (with a warning):
      # those terms drop out, so P(A) can only fall, and stays a lower bound.
      below <- if (lo > 0) suppressWarnings(pbinom(lo - 1, m, pi_i, log.p = TRUE)) else rep(-Inf, n + 1)
      above <- suppressWarnings(pbinom(hi, m, pi_i, lower.tail = FALSE, log.p = TRUE))
      out <- pmax(below, above) + log1p(exp(-abs(below - above)))
      out[!is.finite(below) & !is.finite(above)] <- -Inf
    } else {
      out <- ifelse(m < lo | m > hi, 0, -Inf)  # the last takes what is left
    }
    terms[i] <- log_add_all(log(G[G > 0]) + out[G > 0])
    if (i < K) {
      next_G <- numeric(n + 1)
      for (k in lo:hi) {
        t <- k:n
        next_G[t + 1] <- next_G[t + 1] + G[t - k + 1] * dbinom(k, n - (t - k), pi_i)
      }
      G <- next_G
    }
  }
  list(log_A = log_add_all(terms), terms = terms, u_star = u_star)
}

# Against enumeration: P(A) itself, and P(A) <= p (the package's exact).
compositions <- function(n, K) {
  if (K == 1) return(matrix(n, 1))
  do.call(rbind, lapply(0:n, function(a) cbind(a, compositions(n - a, K - 1))))
}
set.seed(5)
worst <- 0
above_p <- 0
native_worst <- 0
worst_z <- 0
for (r in 1:30) {
  K <- sample(3:4, 1)
  n <- sample(6:20, 1)
  p <- switch(sample(3, 1), rep(1 / K, K), (1:K) / sum(1:K),
              {q <- c(0.02, rep(1, K - 1)); q / sum(q)})
  x <- as.vector(rmultinom(1, n, if (runif(1) < 0.5) p else rev(p)))
  s <- split_chisq(x, p)
  Y <- compositions(n, K)
  lam <- n * p
  terms <- sweep(Y, 2, lam)^2 / matrix(lam, nrow(Y), K, byrow = TRUE)
  in_A <- apply(terms >= s$u_star, 1, any)
  prob <- apply(Y, 1, function(y) dmultinom(y, prob = p))
  if (any(in_A)) worst <- max(worst, abs(log(sum(prob[in_A])) - s$log_A))
  exact <- multinom_test(x, p, method = "exact", statistic = "chisq")$log.p.value
  above_p <- above_p + (s$log_A > exact + 1e-9)
  # The package's own P(A) (C_chisq_split_p_value), and its estimate.
  native <- .Call("C_chisq_split_p_value", as.integer(x), p, 0.05, 500L, 100000L,
                  0, PACKAGE = "Plivex")
  if (any(in_A)) native_worst <- max(native_worst, abs(native[[11L]] - log(sum(prob[in_A]))))
  if (native[[2L]] > 0) {
    z <- abs(exp(native[[1L]]) - exp(exact)) / (exp(native[[1L]]) * native[[2L]])
    worst_z <- max(worst_z, z)
  }
}
cat(sprintf("30 small tests: largest |log P(A) - enumeration| %.1e; P(A) above the exact p in %d\n",
            worst, above_p))
cat(sprintf("the package's P(A): largest |log difference| from enumeration %.1e; its estimate at most %.2f SE from exact\n",
            native_worst, worst_z))

weldon <- c(185, 1149, 3265, 5475, 6114, 5194, 3067, 1331, 403, 105, 18)
p_weldon <- dbinom(0:10, 12, 1 / 3)
p_weldon[11] <- p_weldon[11] + pbinom(10, 12, 1 / 3, lower.tail = FALSE)
sets <- list(
  "Weldon's dice" = list(weldon, p_weldon),
  "Geissler's families" = list(c(3, 24, 104, 286, 670, 1033, 1343, 1112, 829, 478, 181, 45, 7),
                               dbinom(0:12, 12, 0.5)))
if (nzchar(Sys.getenv("PLIVEX_SPLIT_BENFORD"))) {
  sets[["Benford, diamonds"]] <- list(c(14927, 6131, 4473, 6135, 5554, 5106, 4515, 3851, 3248),
                                      log10(1 + 1 / (1:9)))
}
for (name in names(sets)) {
  s <- split_chisq(sets[[name]][[1]], sets[[name]][[2]])
  native <- .Call("C_chisq_split_p_value", as.integer(sets[[name]][[1]]), sets[[name]][[2]],
                  0.05, 500L, 100000L, 0, PACKAGE = "Plivex")
  cat(sprintf("%s: the package's log10 P(A) %.4f, against this script's %.4f\n", name,
              native[[11L]] / log(10), s$log_A / log(10)))
  cat(sprintf("%s: u* = %.2f, log10 P(A) = %.2f; by first category outside: %s\n",
              name, s$u_star, s$log_A / log(10),
              paste(sprintf("%.1f", s$terms / log(10)), collapse = " ")))
}
