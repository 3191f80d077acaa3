# No count is dropped in silence: when names pick the count columns, the
# other columns that hold counts are reported, on every cross that ships
# with qtl, as geno.table() returns it (helper-geno-tables.R).

run_quietly <- function(x, p) {
  msgs <- character(0)
  res <- withCallingHandlers(multinom_tests(x, p), message = function(m) {
    msgs <<- c(msgs, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  list(res = res, messages = msgs)
}

f2 <- c(AA = 0.25, AB = 0.5, BB = 0.25)
bc <- c(AA = 0.5, AB = 0.5)
crosses <- list(
  hyper = list(p = c(BB = 0.5, BA = 0.5), untested = c(0, 0, 0, 92, 92),
               columns = c("BY (2 tests)", "AY (2 tests)"),
               empty = "^3 of 5 tests have no counts in the columns tested \\(2 of them have counts in other columns"),
  listeria = list(p = c(CC = 0.25, CB = 0.5, BB = 0.25),
                  untested = c(0, 0, 65, 63, 0), columns = "not.CC (2 tests)"),
  fake.f2 = list(p = f2, untested = c(0, 0, 128, 128),
                 columns = c("ABf (2 tests)", "ABr (2 tests)", "AY (2 tests)",
                             "BY (2 tests)")),
  fake.bc = list(p = bc, untested = NULL),
  mapthis = list(p = f2, untested = NULL),
  fake.4way = list(p = c(AC = 0.25, BC = 0.25, AD = 0.25, BD = 0.25),
                   untested = c(112, 0, 237, 234, 113, 0),
                   columns = c("A (1 test)", "B (1 test)", "C (1 test)",
                               "D (1 test)", "AC.BD (1 test)", "BC.AD (1 test)"),
                   empty = "^2 of 6 tests have no counts in the columns tested \\(all have counts in other columns"),
  bristle3 = list(p = bc, untested = NULL)
)

test_that("every qtl cross: the columns tested, labels, flags and messages", {
  expect_setequal(names(geno_tables), names(crosses))
  for (name in names(crosses)) {
    g <- geno_tables[[name]]
    case <- crosses[[name]]
    out <- run_quietly(g, case$p)
    res <- out$res
    # The names of p pick the columns; the markers label the tests.
    expect_identical(res$test, rownames(g), info = name)
    want <- vapply(seq_len(nrow(g)), function(i) {
      multinom_test(unlist(g[i, names(case$p)]), case$p)$p.value
    }, 0)
    expect_equal(res$p.value, want, info = name)
    expect_identical(res$n, rowSums(g[names(case$p)]), info = name,
                     ignore_attr = TRUE)
    # The columns that are not counts come along, first, after test.
    expect_identical(names(res)[2:4], c("chr", "missing", "P.value"), info = name)
    expect_identical(res$chr, g$chr, info = name)
    expect_identical(res$P.value, g$P.value, info = name)
    if (is.null(case$untested)) {
      expect_null(res$untested, info = name)
      expect_false(any(grepl("does not name", out$messages)), info = name)
    } else {
      expect_identical(res$untested, case$untested, info = name)
      expect_identical(names(res)[5:6], c("n", "untested"), info = name)
      said <- grep("does not name", out$messages, value = TRUE)
      expect_length(said, 1L)
      k <- sum(case$untested > 0)
      expect_match(said, paste0("^", k, " of ", nrow(g), " tests have counts ",
                                "in columns that 'p' does not name"), info = name)
      listed <- paste0("'", sub(" ", "' ", case$columns), collapse = ", ")
      expect_true(grepl(listed, said, fixed = TRUE), info = paste(name, said))
      # missing, chr and P.value are never reported.
      expect_false(grepl("'missing'|'chr'|'P.value'", said), info = name)
    }
    if (!is.null(case$empty)) {
      expect_match(grep("p = 1 whatever", out$messages, value = TRUE),
                   case$empty, info = name)
    }
  }
})

test_that("with qtl installed, its whole crosses give the same flags", {
  skip_if_not_installed("qtl")
  skip_on_cran()
  for (name in c("hyper", "listeria", "fake.f2", "fake.4way")) {
    e <- new.env()
    utils::data(list = name, package = "qtl", envir = e)
    g <- qtl::geno.table(e[[name]])
    p <- crosses[[name]]$p
    res <- run_quietly(g, p)$res
    other <- setdiff(names(g), c("chr", "missing", "P.value", names(p)))
    expect_equal(res$untested, rowSums(g[other]), ignore_attr = TRUE,
                 info = name)
  }
})

test_that("the rule: what the data hold and what the columns are named", {
  x <- data.frame(AA = c(5, 3), AB = c(10, 6), BB = c(5, 2),
                  pos = c(12L, 400L), position_bp = c(1200, 5000),
                  cM = c(0, 12.5), n = c(20, 11), Total = c(25, 14),
                  missing = c(2, 0), p.value = c(0.5, 0.2), lod = c(1, 2),
                  score = c(-1, 2), freq = c(0.2, 0.5), typed = c(TRUE, FALSE),
                  extra = c(0, 4), row.names = c("m1", "m2"))
  out <- run_quietly(x, f2)
  expect_identical(out$res$untested, c(0, 4))
  expect_match(out$messages, "^1 of 2 tests has counts in columns that 'p' does not name, which were not tested: 'extra' \\(1 test\\)\\.")
  # Everything that is not a count travels with the result, under its own
  # name, or prefixed where it is one of the result's.
  expect_identical(names(out$res)[2:14],
                   c("pos", "position_bp", "cM", "x.n", "Total", "missing",
                     "x.p.value", "lod", "score", "freq", "typed", "n",
                     "untested"))
  expect_identical(out$res$x.n, x$n)
  # NA in a spare column is no count.
  x$extra <- c(NA, 0)
  expect_null(run_quietly(x, f2)$res$untested)
})

test_that("matrices: other rows that hold counts are reported too", {
  m <- rbind(AA = c(5, 3, 4), AB = c(10, 6, 8), BB = c(5, 2, 4),
             not.BB = c(0, 7, 0), missing = c(3, 0, 1))
  colnames(m) <- c("g1", "g2", "g3")
  out <- run_quietly(m, f2)
  expect_identical(out$res$untested, c(0, 7, 0))
  expect_match(out$messages, "^1 of 3 tests has counts in rows that 'p' does not name, which were not tested: 'not.BB' \\(1 test\\)")
  expect_identical(out$res$missing, c(3, 0, 1))
  # One test per row, read by the column names.
  out <- run_quietly(t(m), f2)
  expect_identical(out$res$untested, c(0, 7, 0))
  expect_match(out$messages, "in columns that 'p' does not name")
  # No names, no picking, nothing to report.
  expect_length(run_quietly(unname(m[1:3, ]), unname(f2))$messages, 0L)
})

test_that("per-test p picks each test's own columns by its names", {
  g <- geno_tables$hyper
  p <- lapply(as.character(g$chr), function(chr) {
    if (chr == "X") c(BY = 0.5, AY = 0.5) else c(BB = 0.5, BA = 0.5)
  })
  out <- run_quietly(g, p)
  expect_false(any(grepl("does not name", out$messages)))
  expect_match(out$messages, "^1 of 5 tests has no counts, so p = 1")
  expect_identical(out$res$n, c(92, 250, 0, 92, 92))
  expect_equal(out$res$p.value[5], multinom_test(c(52, 40), c(0.5, 0.5))$p.value)
  expect_identical(out$res$test, rownames(g))
  # listeria: X markers segregate 1:1 (all animals are female), a dominant
  # marker 1:3; the partly dominant D13M59 is tested on its fully typed
  # animals, and its dominant ones are reported.
  g <- geno_tables$listeria
  p <- list(c(CC = 0.25, CB = 0.5, BB = 0.25), c(CC = 0.25, CB = 0.5, BB = 0.25),
            c(CC = 0.25, CB = 0.5, BB = 0.25), c(CC = 0.25, not.CC = 0.75),
            c(CC = 0.5, CB = 0.5))
  out <- run_quietly(g, p)
  expect_identical(out$res$untested, c(0, 0, 65, 0, 0))
  expect_match(out$messages, "^1 of 5 tests has counts in columns that 'p' does not name, which were not tested: 'not.CC' \\(1 test\\)")
  expect_equal(out$res$p.value[4], binom.test(26, 89, 0.25)$p.value)
  expect_equal(out$res$p.value[5], binom.test(69, 119)$p.value)
  # A matrix of p names the categories of every test alike.
  pm <- matrix(c(0.25, 0.5, 0.25), 3, 5, dimnames = list(c("CC", "CB", "BB"), NULL))
  expect_identical(run_quietly(g, pm)$res$untested, c(0, 0, 65, 63, 0))
  # The same for a count matrix with one test per column.
  m <- t(as.matrix(g[c("CC", "CB", "BB", "not.CC")]))
  out <- run_quietly(m, p)
  expect_identical(out$res$untested, c(0, 0, 65, 0, 0))
  expect_equal(out$res$p.value[4], binom.test(26, 89, 0.25)$p.value)
  expect_error(multinom_tests(g, list(c(CC = 0.25, CB = 0.5, BB = 0.25), 1:3 / 6,
                                      f2, f2, f2)),
               "^'p' names the categories of some tests but not of others \\(test 2\\)")
  expect_error(multinom_tests(g, p[1:3]),
               "^'p' must be one vector shared by all tests or one per test \\(5\\), not 3")
  expect_error(multinom_tests(g, list(f2, f2, f2, f2, c(CC = 0.5, Cb = 0.5))),
               "^'x' has no column 'AA', 'AB', 'Cb'")
})

test_that("row names label the tests unless they are row numbers", {
  g <- geno_tables$listeria
  # One row per chromosome: chr is unique, but the markers are the names.
  one_per_chr <- g[!duplicated(g$chr), ]
  res <- run_quietly(one_per_chr, c(CC = 0.25, CB = 0.5, BB = 0.25))$res
  expect_identical(res$test, rownames(one_per_chr))
  res <- run_quietly(g[1, ], c(CC = 0.25, CB = 0.5, BB = 0.25))$res
  expect_identical(res$test, "D10M44")
  expect_identical(as.character(res$chr), "1")
  # Row numbers left by a subset lose to a column of unique names, which
  # then is the label and does not come along.
  d <- data.frame(marker = c("a", "b", "c"), chr = c(1, 1, 2),
                  AA = 1:3, AB = 2:4, BB = 1:3)[c(1, 3), ]
  res <- run_quietly(d, f2)$res
  expect_identical(res$test, c("a", "c"))
  expect_identical(names(res)[1:3], c("test", "chr", "n"))
  # Without such a column they are the labels.
  res <- run_quietly(d[-1], f2)$res
  expect_identical(res$test, c("1", "3"))
  # A text column of repeats labels the tests (made unique) and still
  # comes along.
  d <- data.frame(chr = c("1", "1", "2"), AA = 1:3, AB = 2:4, BB = 1:3)
  expect_warning(res <- run_quietly(d, f2)$res, "labels in column 'chr' repeat")
  expect_identical(res$test, c("1", "1.1", "2"))
  expect_identical(res$chr, c("1", "1", "2"))
})
