# Layouts of many tests, as users have them: which counts become which
# test, under which label, or which error.

p <- c(AA = 0.25, AB = 0.5, BB = 0.25)
counts <- rbind(AA = c(5, 3, 0, 9), AB = c(10, 6, 0, 2), BB = c(5, 2, 0, 9))
markers <- c("D1M1", "D1M2", "D2M1", "D2M2")

# What geno.table() returns for an intercross: the chromosome as a factor,
# then a count of missing genotypes, the genotype counts, two dominant
# classes and a p-value, with the markers as row names.
geno <- data.frame(chr = factor(c(1, 1, 2, 2)), missing = c(0, 1, 2, 0),
                   AA = counts["AA", ], AB = counts["AB", ], BB = counts["BB", ],
                   not.BB = c(0, 0, 1, 0), not.AA = 0,
                   P.value = c(0.1, 0.2, 1, 0.0888), row.names = markers)

# The reference: one multinom_test() per intended test.
expected_p <- function(m, probs = p) {
  apply(m, 2, function(x) multinom_test(x, unname(probs))$p.value)
}

test_that("each layout gives the intended tests and labels", {
  colnamed <- counts
  colnames(colnamed) <- markers
  cases <- list(
    geno_table = list(geno, p, markers),
    reordered_p = list(geno, p[c("BB", "AA", "AB")], markers),
    frame_with_label_column = list(
      data.frame(marker = markers, AB = counts["AB", ], AA = counts["AA", ],
                 BB = counts["BB", ]), p, markers),
    tests_in_columns_by_row_names = list(colnamed, p, markers),
    tests_in_rows_by_column_names = list(t(colnamed), p, markers),
    unnamed_tests_in_columns = list(unname(counts), unname(p), 1:4),
    one_test = list(counts[, 1, drop = FALSE], p, 1L, counts[, 1, drop = FALSE])
  )
  if (requireNamespace("tibble", quietly = TRUE)) {
    cases$tibble <- list(tibble::as_tibble(geno, rownames = "marker"), p, markers)
  }
  for (name in names(cases)) {
    case <- cases[[name]]
    want <- if (length(case) > 3L) case[[4]] else counts
    res <- suppressMessages(multinom_tests(case[[1]], case[[2]]))
    expect_identical(res$test, case[[3]], info = name)
    expect_equal(res$p.value, unname(expected_p(want)), info = name)
    expect_identical(res$n, colSums(want), info = name, ignore_attr = TRUE)
  }
  # A square unnamed matrix is one test per column, as documented.
  sq <- unname(counts[, 1:3])
  expect_equal(suppressMessages(multinom_tests(sq, unname(p)))$p.value,
               unname(expected_p(sq)))
})

test_that("labels stay unique: row names win over repeats, else a warning", {
  lab <- data.frame(chr = c("1", "1", "2", "2"), t(counts), row.names = markers)
  expect_identical(suppressMessages(multinom_tests(lab, p))$test, markers)
  rep_only <- data.frame(chr = c("1", "1", "2", NA), t(counts))
  expect_warning(res <- suppressMessages(multinom_tests(rep_only, p)),
                 "labels in column 'chr' repeat \\('1'\\)")
  expect_identical(res$test, c("1", "1.1", "2", "4"))
  res <- suppressMessages(multinom_tests(list(a = counts[, 1], counts[, 2]), p))
  expect_identical(res$test, c("a", "2"))
})

test_that("a layout that cannot be read is refused with what to do", {
  text_counts <- geno
  text_counts$AB <- as.character(text_counts$AB)
  flagged <- data.frame(t(unname(counts)), typed = TRUE)
  bad <- list(
    list(quote(multinom_tests(geno, unname(p))),
         "^'x' has 7 numeric count columns \\('missing', 'AA', 'AB', 'BB', 'not.BB', 'not.AA', 'P.value'\\) but 'p' has 3 .*name 'p' after the count columns"),
    list(quote(multinom_tests(text_counts, p)),
         "^'x' column 'AB' holds text, not counts; .* as.numeric\\(\\)$"),
    list(quote(multinom_tests(text_counts[c("AA", "AB", "BB")], unname(p))),
         "column 'AB' holds numbers as text: convert it with as.numeric\\(\\)"),
    list(quote(multinom_tests(flagged, unname(p))),
         "^'x' column 'typed' holds logical values, not counts"),
    list(quote(multinom_tests(geno[0, ], p)),
         "^'x' is a data frame with no rows: there are no tests to run$"),
    list(quote(multinom_tests(geno, c(AA = 0.25, Ab = 0.5, BB = 0.25))),
         "^'x' has no column 'Ab'; the names of 'p' pick the count columns"),
    list(quote(multinom_tests(unname(t(counts)), unname(p))),
         "^'x' has 4 rows and 3 columns, one per category of 'p': .* pass t\\(x\\)"),
    list(quote(multinom_tests(`rownames<-`(counts, c("a", "b", "c")), p)),
         "^the names of 'p' \\('AA', 'AB', 'BB'\\) are neither the row names nor the column names"),
    list(quote(multinom_tests(`[<-`(geno, 3, "AB", -1), p)),
         "^test 3 \\(D2M1\\): column 'AB': -1 is not a count"),
    list(quote(multinom_tests(`[<-`(counts, 2, 4, 0.5), p)),
         "^test 4: row 'AB': 0.5 is not a count"),
    list(quote(multinom_test(geno[1, c("AA", "AB", "BB")], p)),
         "one-row data frame; pass its counts as unlist\\(x\\), or use multinom_tests\\(\\)")
  )
  for (case in bad) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("a one-column matrix is one test's counts", {
  set.seed(4)
  x <- stats::rmultinom(1, 30, p)
  expect_identical(multinom_test(x, p)$p.value, multinom_test(x[, 1], p)$p.value)
  expect_identical(names(multinom_test(x, p)$observed), names(p))
})

test_that("tests with no counts are counted in one message", {
  expect_message(res <- multinom_tests(counts, p),
                 "^1 of 4 tests has no counts, so p = 1 whatever the data: drop it before p.adjust\\(\\), for instance with res\\[res\\$n > 0, \\]")
  expect_identical(res$p.value[3], 1)
  expect_message(multinom_tests(list(0, 2, 0), list(1, 1, 1)),
                 "^3 of 3 tests have no counts or a single category")
  expect_message(multinom_tests(counts[, -3], p), NA)
})
