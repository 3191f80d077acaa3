# dmultinom() as a caller in compiled code reaches it: looked up by name in
# the installed shared library.

caller_source <- '
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

typedef double (*dmultinom_fn)(int, const double *, const int *);

int main(int argc, char **argv) {
  void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) { fprintf(stderr, "%s\\n", dlerror()); return 2; }
  dmultinom_fn dmultinom = (dmultinom_fn) dlsym(lib, "dmultinom");
  if (!dmultinom) { fprintf(stderr, "%s\\n", dlerror()); return 3; }
  /* Null pointers for empty and negative lengths: they must not be read. */
  printf("%.17g\\n%.17g\\n", dmultinom(0, NULL, NULL), dmultinom(-3, NULL, NULL));
  /* Then cases from stdin: K, K probabilities, K counts. */
  int k;
  while (scanf("%d", &k) == 1) {
    double prob[16];
    int counts[16];
    for (int i = 0; i < k; i++) scanf("%lf", &prob[i]);
    for (int i = 0; i < k; i++) scanf("%d", &counts[i]);
    printf("%.17g\\n", dmultinom(k, prob, counts));
  }
  return 0;
}
'

build_caller <- function() {
  cc <- tryCatch(
    system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CC"),
            stdout = TRUE, stderr = FALSE),
    error = function(e) character(0)
  )
  if (length(cc) != 1L || !nzchar(cc)) return(NULL)
  dir <- tempfile("caller")
  dir.create(dir)
  src <- file.path(dir, "caller.c")
  exe <- file.path(dir, "caller")
  writeLines(caller_source, src)
  cmd <- paste(cc, shQuote(src), "-o", shQuote(exe), "-ldl")
  if (system(cmd, ignore.stdout = TRUE, ignore.stderr = TRUE) != 0L) {
    return(NULL)
  }
  exe
}

test_that("dmultinom is exported by name and follows its definition", {
  # Compiles and runs a C program: not on CRAN's machines.
  skip_on_cran()
  exe <- build_caller()
  skip_if(is.null(exe), "no C compiler")
  so <- system.file("libs", paste0("Plivex", .Platform$dynlib.ext),
                    package = "Plivex")
  cases <- list(
    list(p = c(0.2, 0.3, 0.5), n = c(1, 2, 3),
         want = factorial(6) / (1 * 2 * 6) * 0.2 * 0.3^2 * 0.5^3),
    list(p = c(0.2, 0.3, 0.5), n = c(0, 0, 0), want = 1),
    list(p = c(1, 1), n = c(1, 1), want = 2),            # never normalised
    list(p = c(0.5, 0, 0.5), n = c(1, 0, 1), want = 0.5),
    list(p = c(0.5, 0, 0.5), n = c(1, 1, 1), want = 0),  # impossible
    list(p = c(0.5, -0, 0.5), n = c(1, 1, 1), want = 0),
    list(p = c(0.5, NaN, 0.5), n = c(1, 1, 1), want = 1.5),
    list(p = c(0.5, -0.25, 0.5), n = c(1, 1, 1), want = 1.5),
    list(p = c(0, 0, 1), n = c(0, -1, 1), want = 1),    # total is 0
    # The total, 2^31, is past the int range: it is summed in 64 bits.
    list(p = c(1, 1e-9), n = c(2147483647, 1), want = 2^31 * 1e-9)
  )
  input <- vapply(cases, function(x) {
    paste(length(x$p), paste(sprintf("%.17g", x$p), collapse = " "),
          paste(x$n, collapse = " "))
  }, "")
  out <- system2(exe, shQuote(so), input = input, stdout = TRUE)
  got <- as.numeric(out)
  expect_identical(got[1:2], c(1, 1))
  got <- got[-(1:2)]
  want <- vapply(cases, `[[`, 0, "want")
  # Log-gamma near 2^31 is about 4e10, so the last case keeps only about
  # five digits.
  expect_equal(got, want, tolerance = 1e-4)
  expect_equal(got[-length(got)], want[-length(want)], tolerance = 1e-12)
  # Impossible vectors give exactly zero, not a tiny probability.
  expect_identical(got[want == 0], c(0, 0))
})

test_that("the library exports only its entry points", {
  skip_on_cran()
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "no nm")
  so <- system.file("libs", paste0("Plivex", .Platform$dynlib.ext),
                    package = "Plivex")
  syms <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  funs <- sub(".* ", "", grep(" [TW] ", syms, value = TRUE))
  # An unoptimised build leaves the standard library's inline templates as
  # weak symbols; they are the compiler's, not the library's interface.
  funs <- funs[!grepl("^_ZN?St", funs)]
  expect_setequal(funs, c("C_test_p_value", "C_sequential_hits",
                          "C_exact_p_value", "C_importance_p_value", "C_remainder_p_value",
                          "C_chisq_split_p_value", "C_chisq_split_remainder_p_value", "C_fast_rmultinom", "C_exact_batch", "C_mc_batch", "C_exact_plan",
                          "C_exact_workspace", "C_advance_stream", "C_chernoff_bound",
                          "C_statistic", "C_observed", "C_tie_tolerance", "C_exact_test",
                          "C_plain_data", "dmultinom"))
})
