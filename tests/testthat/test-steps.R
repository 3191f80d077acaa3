# A chunk runs in timed steps, so that a sequential run's progress bar
# moves; the steps change no result.

test_that("a chunk's steps tick every test once and change no result", {
  p <- c(0.25, 0.5, 0.25)
  m <- with_rng("Mersenne-Twister", 7, rmultinom(300, 40, p))
  storage.mode(m) <- "integer"
  s <- Plivex:::check_settings("mc", "prob", 200L, NULL, "R", 0.05, 1e5)
  shared <- list(p = p, N1 = integer(3))
  start <- with_rng("L'Ecuyer-CMRG", 3, Plivex:::advance_stream(.Random.seed, 1))
  ticks <- integer(0)
  tick <- function(amount = 1) ticks <<- c(ticks, amount)
  stepped <- with_rng("L'Ecuyer-CMRG", 3, {
    Plivex:::run_in_steps(m, shared, s, start, tick)
  })
  whole <- with_rng("L'Ecuyer-CMRG", 3, Plivex:::run_batch(m, shared, s, start))
  expect_identical(stepped, whole)
  expect_identical(sum(ticks), 300L)
  expect_gt(length(ticks), 1L)
  expect_identical(ticks[1], 16L)
  # Through multinom_tests(): the same p-values as a list of the same tests,
  # which runs one test at a time.
  a <- with_rng("L'Ecuyer-CMRG", 4, multinom_tests(m, p, method = "mc", n_sim = 200))
  b <- with_rng("L'Ecuyer-CMRG", 4, {
    multinom_tests(lapply(seq_len(ncol(m)), function(j) m[, j]), p,
                   method = "mc", n_sim = 200)
  })
  expect_identical(a$p.value, b$p.value)
})
