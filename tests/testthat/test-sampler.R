# The fast sampler against the multinomial law, and p-values drawn with it
# against exact ones. Sample sizes and seeds are fixed; the thresholds are
# ones a correct sampler passes.

fast_draws <- function(p, size, n, method = -1L) {
  K <- length(p)
  out <- .C("C_fast_rmultinom", K, as.double(p), as.integer(size), as.integer(n),
            as.integer(method), out = integer(K * n), ok = 0L, PACKAGE = "Plivex")
  stopifnot(out$ok == 1L)
  matrix(out$out, K)
}

test_that("per-category means and variances are n p and n p (1 - p)", {
  cases <- list(
    list(p = c(0.2, 0.3, 0.5), size = 20),            # small np, inversion
    list(p = c(0.2, 0.3, 0.5), size = 5000),          # large np, BTRS
    list(p = c(0.7, 0.2, 0.1), size = 300),           # p above one half
    list(p = c(0, 0.5, 0, 0.5), size = 40),           # zero probabilities
    list(p = c(0.9, 0.1), size = 1),                  # one trial
    list(p = rep(1 / 1000, 1000), size = 1000),       # K = 1000, alias draws
    list(p = 1:50 / 1275, size = 60),                 # below the crossover
    list(p = 1:50 / 1275, size = 400),                # above it
    list(p = 1:10 / 55, size = 100),                  # tabulated, from the mode
    list(p = 1:50 / 1275, size = 5000)                # the halving tree
  )
  n <- 20000
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    m <- with_rng("Mersenne-Twister", 300 + i, fast_draws(case$p, case$size, n))
    expect_true(all(colSums(m) == case$size))
    expect_true(all(m[case$p == 0, ] == 0))
    mu <- case$size * case$p
    v <- mu * (1 - case$p)
    pos <- v > 0
    z <- (rowMeans(m)[pos] - mu[pos]) / sqrt(v[pos] / n)
    expect_lt(max(abs(z)), 4.5, label = paste("means, case", i))
    ratio <- apply(m[pos, , drop = FALSE], 1, var) / v[pos]
    # The sample variance of n draws has relative sd about sqrt(2 / n)
    # (a little more for skewed counts).
    expect_lt(max(abs(ratio - 1)), 6 * sqrt(2 / n) + 0.02, label = paste("variances, case", i))
  }
})

test_that("one positive category takes every trial, by every method", {
  for (size in c(1, 20, 300, 3000)) {
    for (method in c(-1L, 0:3)) {
      expect_identical(fast_draws(c(0, 1, 0), size, 2, method), matrix(c(0L, as.integer(size), 0L), 3, 2),
                       label = paste("size", size, "method", method))
    }
  }
})

test_that("the whole distribution at K = 3, n = 5 matches dmultinom", {
  p <- c(0.2, 0.3, 0.5)
  outcomes <- Plivex:::compositions(5, 3)
  expected <- apply(outcomes, 2, dmultinom, prob = p)
  # Binomials by the rule (counted from tables at this size), alias draws,
  # untabulated binomials, and the halving tree.
  for (method in 0:3) {
    m <- with_rng("Mersenne-Twister", 11 + method, fast_draws(p, 5, 30000, method))
    key <- function(y) paste(y, collapse = ",")
    counts <- table(factor(apply(m, 2, key), levels = apply(outcomes, 2, key)))
    test <- suppressWarnings(chisq.test(as.vector(counts), p = expected))
    expect_gt(test$p.value, 0.001)
  }
})

test_that("binomial marginals are right for every way of drawing them", {
  cases <- read.table(header = TRUE, text = "
    size    q method  # how
      40 0.20      2  # inversion from 0
     400 0.20      2  # BTRS
      60 0.75      2  # inversion, q above one half
    5000 0.30      2  # BTRS past the log-factorial table
      25 0.20      0  # counted from the distribution function
      30 0.97      0  #   q near 1
     200 0.30      0  # inversion from the mode, table
     255 0.97      0  #   largest tabulated size, q near 1
  ")
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    m <- with_rng("Mersenne-Twister", i, {
      fast_draws(c(case$q, 1 - case$q), case$size, 30000, case$method)
    })
    k <- m[1, ]
    support <- 0:case$size
    expected <- dbinom(support, case$size, case$q)
    keep <- expected * 30000 >= 5   # pool the thin tails
    observed <- c(tabulate(k + 1L, case$size + 1L)[keep], sum(!keep[k + 1L]))
    probs <- c(expected[keep], sum(expected[!keep]))
    test <- suppressWarnings(chisq.test(observed, p = probs / sum(probs)))
    expect_gt(test$p.value, 0.001, label = paste("case", i))
  }
})

test_that("fast p-values agree with exact ones and repeat with the seed", {
  cases <- list(
    list(x = c(5, 14, 6), p = c(1, 2, 1) / 4),
    list(x = c(2, 2, 2, 2, 2, 0), p = rep(1 / 6, 6)),
    list(x = c(3, 1, 0, 0, 4), p = rep(0.2, 5)),
    list(x = c(30, 50, 20), p = c(0.3, 0.5, 0.2)),
    list(x = c(150, 110, 140), p = rep(1 / 3, 3)),      # untabulated chain
    list(x = c(980, 1050, 970), p = rep(1 / 3, 3))      # halving tree
  )
  n_sim <- 20000
  for (case in cases) {
    exact <- multinom_test(case$x, case$p, method = "exact")$p.value
    run <- function() with_rng("Mersenne-Twister", 12, {
      list(multinom_test(case$x, case$p, method = "mc", sampler = "fast", n_sim = n_sim),
           random_seed())
    })
    a <- run()
    expect_identical(a, run())
    se <- sqrt(exact * (1 - exact) / n_sim)
    expect_lt(abs(a[[1]]$hits / n_sim - exact), 4 * se + 1 / n_sim)
  }
  # The default is R's sampler, bit for bit; "fast" moves the stream differently.
  r <- with_rng("Mersenne-Twister", 42, multinom_test(c(5, 14, 6), c(1, 2, 1) / 4, method = "mc", n_sim = 1000))
  expect_identical(r$hits, 914)
  expect_error(multinom_test(c(5, 14, 6), c(1, 2, 1) / 4, sampler = "quick"),
               "'sampler' must be \"R\" or \"fast\", not \"quick\"")
  # Stopping and the other statistics work with it too.
  s <- with_rng("Mersenne-Twister", 13, {
    multinom_test(c(5, 14, 6), c(1, 2, 1) / 4, method = "mc", sampler = "fast",
                  stop_hits = 10, statistic = "chisq")
  })
  expect_identical(s$hits, 10)
})

test_that("the replicate loop counts exactly the fast draws that plain R counts", {
  # Without N1 the loop's stream is that of the draws of size sum(x) alone,
  # so the draws can be made again and scored in R.
  cases <- list(
    list(x = c(5, 14, 6), p = c(1, 2, 1) / 4),                # counted
    list(x = c(10, 8, 12, 9, 11, 7, 13, 10, 9, 11), p = rep(0.1, 10)),  # mode table
    list(x = c(150, 110, 140), p = rep(1 / 3, 3)),            # fresh binomials
    list(x = c(980, 1050, 970), p = rep(1 / 3, 3)),           # halving tree
    list(x = c(2, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0),
         p = rep(1 / 20, 20))                                  # alias draws
  )
  # Under every generator: the sampler takes only unif_rand().
  n_sim <- 2000
  for (kind in c("Mersenne-Twister", "L'Ecuyer-CMRG", "Knuth-TAOCP-2002")) {
    for (case in cases) {
      K <- length(case$x)
      hits <- with_rng(kind, 21, {
        Plivex:::native_hits(K, case$p, integer(K), as.integer(case$x),
                             as.integer(n_sim), sampler = 1L)[[1L]]
      })
      draws <- with_rng(kind, 21, fast_draws(case$p, sum(case$x), n_sim))
      threshold <- ref_threshold(case$x, case$p)
      expect_identical(hits, as.double(sum(apply(draws, 2, ref_log_prob, p = case$p) <= threshold)),
                       label = paste(kind, "sum(x) =", sum(case$x)))
    }
  }
})
