# The native routine, called through .C() as the package calls it.

test_that("p-value and random state match a plain-R computation", {
  # Probabilities that sum to exactly 1, so that R-level rmultinom(), which
  # divides by the sum, draws from the same vector.
  cases <- list(
    list(p = c(0.5, 0.25, 0.125, 0.125), N1 = c(3, 0, 2, 1), N2 = c(1, 6, 0, 2)),
    list(p = c(0.25, 0.5, 0.25), N1 = c(0, 0, 0), N2 = c(5, 14, 6)),
    list(p = c(0.5, 0, 0.5), N1 = c(1, 0, 1), N2 = c(2, 0, 3)),
    list(p = c(0.5, 0, 0.5), N1 = c(1, 0, 1), N2 = c(2, 1, 3)),   # impossible
    list(p = 1, N1 = 4, N2 = 7),
    list(p = rep(1 / 64, 64), N1 = rep(1, 64), N2 = rep(0:3, 16))
  )
  for (kind in c("Mersenne-Twister", "L'Ecuyer-CMRG", "Knuth-TAOCP-2002")) {
    for (case in cases) {
      expect_identical(sum(case$p), 1)
      ref <- with_rng(kind, 42, {
        list(ref_p_value(case$p, case$N1, case$N2, 300), random_seed())
      })
      got <- with_rng(kind, 42, {
        list(native_p_value(case$p, case$N1, case$N2, 300), random_seed())
      })
      expect_identical(got, ref, info = paste(kind, deparse(case$N2)))
    }
  }
})

test_that("more than 1000 variants is refused without touching the RNG", {
  with_rng("Mersenne-Twister", 1, {
    rm(".Random.seed", envir = globalenv())
    # Length-1 vectors: a refused call reads none of them.
    out <- capture.output(res <- native_p_value(0.5, 1, 1, 10, K = 1001))
    expect_identical(res, -1)
    expect_identical(
      out,
      "[C_test_p_value] :  Vectors p, N1 and N2 too large (maximum of 1000 variants) "
    )
    expect_false(exists(".Random.seed", envir = globalenv()))
  })
  # The hit counter refuses an unknown statistic as such, not as a size.
  out <- capture.output(res <- .C("C_sequential_hits", 3L, c(0.2, 0.3, 0.5),
                                  integer(3), 1:3, 20L, 0L, 7L, 0L, hits = double(1),
                                  replicates = integer(1), PACKAGE = "Plivex"))
  expect_identical(c(res$hits, res$replicates), c(-1, -1))
  expect_identical(out, "[C_sequential_hits] :  Unknown statistic (0, 1 or 2 expected) ")
  # 1000 itself is accepted.
  p <- rep(1 / 1000, 1000)
  expect_silent(res <- native_p_value(p, rep(0, 1000), rep(1, 1000), 5))
  expect_true(res >= 0 && res <= 1)
})

test_that("no replicates still loads and saves the random state", {
  with_rng("Mersenne-Twister", 1, {
    rm(".Random.seed", envir = globalenv())
    expect_identical(native_p_value(c(0.5, 0.5), c(1, 1), c(1, 1), 0), NaN)
    expect_true(exists(".Random.seed", envir = globalenv()))
    before <- random_seed()
    res <- native_p_value(c(0.5, 0.5), c(1, 1), c(1, 1), -1)
    expect_identical(1 / res, -Inf)   # -0.0
    expect_identical(random_seed(), before)
  })
})

test_that("ties lost to rounding still count", {
  # Exact p-values by full enumeration of the outcomes.
  ties <- list(
    list(N2 = c(5, 14, 6), p = c(1, 2, 1) / 4, exact = 0.9001099),
    list(N2 = c(4, 5, 11), p = c(1, 2, 3) / 6, exact = 0.7220512)
  )
  R <- 50000
  for (case in ties) {
    got <- with_rng("Mersenne-Twister", 3, {
      native_p_value(case$p, 0 * case$N2, case$N2, R)
    })
    se <- sqrt(case$exact * (1 - case$exact) / R)
    expect_lt(abs(got - case$exact), 4 * se)
  }
})

test_that("many variants far from p give a small p-value, not 1", {
  K <- 1000
  p <- 1:K / sum(1:K)
  with_rng("Mersenne-Twister", 4, {
    x <- rmultinom(1, 1e5, rev(p))[, 1]
    expect_identical(native_p_value(p, 0 * x, x, 100), 0)
  })
})

test_that("a probability the sampler rejects gives the same result every time", {
  # The sampler stops at the NaN and leaves later entries unwritten.
  run <- function() with_rng("Mersenne-Twister", 5, {
    suppressWarnings(native_p_value(c(0.5, NaN, 0.5), c(0, 0, 0), c(1, 0, 1), 1000))
  })
  results <- replicate(5, run())
  expect_identical(results, rep(results[1], 5))
})

test_that("the fast replicate loop matches the plain-R computation on random inputs", {
  # Random K (including 1 and 1000), zero probabilities, impossible
  # observations, N1 present or not, sums below and above the log-factorial
  # table; p is made of multiples of 2^-20 so that it sums to exactly 1.
  set.seed(20)
  Ks <- c(1, 1000, sample(2:60, 28, replace = TRUE))
  for (case in seq_along(Ks)) {
    K <- Ks[case]
    w <- sample(0:20, K, replace = TRUE) * (runif(K) > 0.2)
    if (sum(w) == 0) w[1] <- 1
    p <- round(w / sum(w) * 2^20) / 2^20
    p[which.max(p)] <- p[which.max(p)] + (1 - sum(p))
    size <- sample(c(0, 1, 7, 50, 300, 5000), 1)
    N2 <- as.vector(rmultinom(1, size, p))
    if (case %% 5 == 0) N2[p == 0][1] <- 2   # impossible, where possible
    N2[is.na(N2)] <- 0
    N1 <- if (case %% 2 == 0) integer(K) else as.vector(rmultinom(1, 40, rep(1, K)))
    R <- if (K == 1000 || size == 5000) 20 else 150
    info <- sprintf("case %d: K = %d, size = %d", case, K, sum(N2))
    ref <- with_rng("Mersenne-Twister", case, {
      list(ref_p_value(p, N1, N2, R), random_seed())
    })
    got <- with_rng("Mersenne-Twister", case, {
      list(native_p_value(p, N1, N2, R), random_seed())
    })
    expect_identical(got, ref, info = info)
  }
})

test_that("sums outside the integer range are refused before any RNG call", {
  big <- .Machine$integer.max
  cases <- list(
    list(N1 = c(0, 0), N2 = c(big, 1)),
    list(N1 = c(big, big), N2 = c(1, 1)),
    list(N1 = c(0, 0), N2 = c(NA, -1))     # NA is the most negative integer
  )
  for (case in cases) {
    with_rng("Mersenne-Twister", 1, {
      rm(".Random.seed", envir = globalenv())
      out <- capture.output(res <- native_p_value(c(0.5, 0.5), case$N1, case$N2, 10))
      expect_identical(res, -1)
      expect_identical(
        out,
        "[C_test_p_value] :  Sums of N1 and N2 too large (outside the 32-bit integer range) "
      )
      expect_false(exists(".Random.seed", envir = globalenv()))
    })
  }
  # The largest sum that fits still runs.
  expect_silent(res <- native_p_value(c(0.5, 0.5), c(0, 0), c(big - 1, 1), 2))
  expect_true(res >= 0 && res <= 1)
})
