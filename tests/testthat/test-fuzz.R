# Hostile input straight to the native routine, as any R code can send it
# with .C(NAOK = TRUE). Run under the sanitizer build (tools/sanitize) this
# is also a memory-safety check. Each case has its own seed, printed on
# failure; PLIVEX_FUZZ_CASES sets the number of cases.

fuzz_counts <- function(K) {
  if (K <= 0) return(integer(0))
  big <- .Machine$integer.max
  switch(sample(4, 1),
    sample(0:20, K, replace = TRUE),
    sample(c(0L, 1L, 3L, -1L, -50L, NA, big, -big, 1e6L, 2e9L), K, replace = TRUE),
    as.integer(runif(K, -big, big)),
    replace(sample(0:5, K, replace = TRUE), sample(K, 1), sample(c(NA, -1L, big), 1))
  )
}

fuzz_probs <- function(K) {
  if (K <= 0) return(double(0))
  special <- c(NaN, Inf, -Inf, -0.25, 1.5, -0, 0, 5e-324, 2.2e-308, 1, 0.5)
  w <- runif(K) * (runif(K) > 0.3)
  valid <- if (sum(w) > 0) w / sum(w) else rep(1 / K, K)
  switch(sample(4, 1),
    valid,
    replace(valid, sample(K, 1), sample(special, 1)),
    sample(special, K, replace = TRUE),
    c(rep(0, K - 1), 1)
  )
}

fuzz_case <- function(seed) {
  set.seed(seed)
  K <- switch(sample(3, 1),
              sample(-5:12, 1), sample(13:200, 1), sample(990:1001, 1))
  R <- if (K > 200) sample(-2:10, 1) else sample(-2:300, 1)
  if (runif(1) < 0.02) K <- NA_integer_
  if (runif(1) < 0.02) R <- NA_integer_
  n <- if (is.na(K)) 0L else max(K, 0L)
  list(K = K, R = R, p = fuzz_probs(n), N1 = fuzz_counts(n), N2 = fuzz_counts(n))
}

run_case <- function(case, seed) {
  with_rng("Mersenne-Twister", seed, {
    tryCatch({
      out <- capture.output(
        v <- suppressWarnings(native_p_value(case$p, case$N1, case$N2, case$R, K = case$K))
      )
      list(value = v, output = out, seed = random_seed())
    }, error = function(e) list(error = conditionMessage(e)))
  })
}

# What is wrong with one case's results, or NULL.
check_case <- function(case, a, b) {
  big <- .Machine$integer.max
  if (!identical(a, b)) return("two runs with the same seed differ")
  if (!is.null(a$error)) {
    # R's sampler stops with an error when p does not sum to 1.
    if (!grepl("probability sum should be 1", a$error)) return(a$error)
    return(NULL)
  }
  # NA is the most negative integer to the native code.
  as_c <- function(x) sum(as.double(replace(x, is.na(x), -big - 1)))
  sums <- c(as_c(case$N1), as_c(case$N2))
  refused <- !is.na(case$K) && case$K > 1000
  overflow <- !refused && any(sums > big | sums < -big - 1)
  if (refused || overflow) {
    if (!identical(a$value, -1)) return(paste("refused with", a$value))
    if (length(a$output) != 1L || !startsWith(a$output, "[C_test_p_value] :  ")) {
      return(paste("refusal printed", deparse(a$output)))
    }
  } else {
    if (length(a$output) != 0L) return(paste("printed", deparse(a$output)))
    v <- a$value
    if (!(is.nan(v) || (v >= 0 && v <= 1))) return(paste("p-value", v))
  }
  NULL
}

test_that("hostile input gives a bounded, reproducible result or the sampler's error", {
  n_cases <- as.integer(Sys.getenv("PLIVEX_FUZZ_CASES", "2000"))
  failures <- character(0)
  for (i in seq_len(n_cases)) {
    seed <- 7000L + i
    case <- fuzz_case(seed)
    problem <- check_case(case, run_case(case, seed), run_case(case, seed))
    if (!is.null(problem)) {
      failures <- c(failures, sprintf("seed %d (K = %s, R = %s): %s", seed,
                                      case$K, case$R, problem))
    }
  }
  expect_identical(failures, character(0))
})
