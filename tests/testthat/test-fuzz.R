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

# Every native routine, and the exact plan, on the extreme inputs that R
# code passes them after its checks: one category holding everything, many
# ones and one large count, categories of probability 0 or 1e-300, K = 1000
# corners, and totals up to 2^31 - 1. Each must return results in range, the same ones twice
# for one seed, or refuse in words. The work is bounded so that the
# sanitizer and valgrind runs stay short.
extreme_inputs <- function() {
  big <- .Machine$integer.max
  list(
    one_category = list(c(40L, 0L, 0L), rep(1 / 3, 3)),
    corner_50 = list(c(10L, integer(49)), rep(0.02, 50)),
    corner_1000 = list(c(300L, integer(999)), rep(1e-3, 1000)),
    ones_and_one = list(c(rep(1L, 59), 81L), rep(1 / 60, 60)),
    zero_p = list(c(5L, 0L, 7L, 0L), c(0.5, 0, 0.5, 0)),
    tiny_p = list(c(3L, 0L, 9L), c(0.5, 1e-300, 0.5 - 1e-300)),
    certain = list(c(0L, 12L, 0L), c(0, 1, 0)),
    empty = list(integer(3), c(0.2, 0.3, 0.5)),
    largest = list(c(big, 0L), c(0.5, 0.5)),
    largest_k3 = list(c(big - 2L, 1L, 1L), c(0.98, 0.01, 0.01)),
    largest_k5 = list(c(big - 4L, 1L, 1L, 1L, 1L), rep(0.2, 5)),
    largest_k8 = list(c(big - 7L, rep(1L, 7)), (1:8) / 36),
    k1000_large = list(as.integer(c(2e6, rep(1e3, 999))), rep(1e-3, 1000))
  )
}

native_outputs <- function(x, p) {
  K <- length(x)
  n <- sum(as.double(x))
  out <- list(plan = Plivex:::exact_plan(n, p))
  if (n <= 1e5) {
    out$exact <- lapply(0:2, function(stat) {
      Plivex:::exact_search(x, p, max_work = 2e5, statistic = stat)
    })
    if (n <= 5e3) {
      out$importance <- Plivex:::importance_search(x, p, 0.05, 1000L, max_work = 1e6)
    }
  }
  out$hits <- lapply(list(c(0, 0, 0), c(3, 1, 0), c(0, 2, 1), c(2, 0, 1)), function(a) {
    .C("C_sequential_hits", K, p, integer(K), x, 20L, as.integer(a[1]),
       as.integer(a[2]), as.integer(a[3]), hits = double(1),
       replicates = integer(1), PACKAGE = "Plivex")[c("hits", "replicates")]
  })
  out$draws <- .C("C_fast_rmultinom", K, p, as.integer(min(n, .Machine$integer.max)),
                  3L, -1L, out = integer(K * 3), ok = 0L, PACKAGE = "Plivex")[c("out", "ok")]
  out
}

test_that("every native routine takes extreme inputs in range, reproducibly", {
  for (name in names(extreme_inputs())) {
    case <- extreme_inputs()[[name]]
    x <- case[[1]]
    p <- case[[2]] / sum(case[[2]])
    a <- with_rng("Mersenne-Twister", 11, native_outputs(x, p))
    b <- with_rng("Mersenne-Twister", 11, native_outputs(x, p))
    expect_identical(a, b, info = name)
    expect_true(all(a$plan[c("list", "typical", "partitions")] >= 0), info = name)
    for (e in a$exact) {
      expect_true(!is.na(e$log.p.value) && e$log.p.value <= 1e-9, info = name)
    }
    if (!is.null(a$importance)) {
      is <- a$importance
      expect_true(is[["status"]] %in% c(0, 1), info = name)
      if (is[["status"]] == 0) {
        expect_true(is.finite(is[["log_p"]]) || is[["log_p"]] == -Inf, info = name)
        expect_true(is[["rel_se"]] >= 0, info = name)
      }
    }
    for (h in a$hits) {
      expect_true(h$replicates >= 1 && h$replicates <= 20, info = name)
      expect_true(h$hits >= 0 && h$hits <= h$replicates, info = name)
    }
    expect_identical(a$draws$ok, 1L, info = name)
    m <- matrix(a$draws$out, length(x))
    expect_true(all(m >= 0) && all(m[p == 0, ] == 0), info = name)
    expect_true(all(colSums(m) == min(sum(as.double(x)), .Machine$integer.max)),
                info = name)
  }
})

test_that("the .Call routines refuse malformed arguments in words", {
  x <- c(3L, 4L, 5L)
  p <- c(0.2, 0.3, 0.5)
  calls <- list(
    quote(.Call("C_exact_p_value", as.double(x), p, 0L, 1e6, -1L, 1e6, NULL, 0L, PACKAGE = "Plivex")),
    quote(.Call("C_exact_p_value", x, p[1:2], 0L, 1e6, -1L, 1e6, NULL, 0L, PACKAGE = "Plivex")),
    quote(.Call("C_exact_p_value", x, p, 7L, 1e6, -1L, 1e6, NULL, 0L, PACKAGE = "Plivex")),
    quote(.Call("C_exact_p_value", x, p, 0L, 1e6, -1L, 1e6, "tick", 10L, PACKAGE = "Plivex")),
    quote(.Call("C_importance_p_value", as.double(x), p, 0.05, 500L, 1000L, NA_real_, 0, 0L, NA_real_, PACKAGE = "Plivex")),
    quote(.Call("C_importance_p_value", x, p[1:2], 0.05, 500L, 1000L, NA_real_, 0, 0L, NA_real_, PACKAGE = "Plivex")),
    quote(.Call("C_importance_p_value", integer(0), double(0), 0.05, 500L, 1000L, NA_real_, 0, 0L, NA_real_, PACKAGE = "Plivex"))
  )
  for (call in calls) {
    expect_error(eval(call), "^C_(exact|importance)_p_value: ", info = deparse(call))
  }
})
