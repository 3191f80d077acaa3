# The layouts of many tests: a data frame with one test per row, a matrix
# either way round, or a list of count vectors. Each becomes a numeric count
# matrix with one test per column and the categories in rows (or, when each
# test names its own categories, one count vector per test), with unique
# test labels, before anything is checked as counts.
#
# When names pick the count columns, no count is dropped in silence: every
# other column that holds counts is looked at, and a test whose row has
# counts there is flagged (`untested`). A column is taken to hold counts
# when its values are non-negative whole numbers and its name is none of
# the conventions for something else (.not_count_names): qtl's geno.table()
# has `chr`, `missing` (the individuals not typed) and `P.value` beside its
# genotype columns, and a table of markers often has a position. Text,
# factor and logical columns are labels or flags, and a column with a
# fraction or a negative value is a measurement, not a count. The columns
# that are not counts travel with the result (`carry`).

# `keys` are the names that pick the count columns, or say which way round
# a matrix is: NULL when p is unnamed, one character vector when the tests
# share them, or a list of one per test. `K` is the length of a shared p
# (NULL when per test). Returns the matrix `m` (one test per column) or,
# when each test names its own categories, the list `tests` of named count
# vectors; the `labels` (NULL when the tests have none); `along`, what a
# category is in the caller's terms ("column" or "row"), for messages;
# `untested`, each test's counts in count columns that its names leave out
# (NULL when no names pick the columns), and `untested_cols`, how many
# tests have such counts, by column; and `carry`, the columns that are not
# counts, as a data frame (NULL when there are none). `first` is the
# number of the first test in the whole run, for labels made of numbers.
count_layout <- function(x, keys = NULL, K = NULL, first = 1) {
  if (is.data.frame(x)) return(frame_layout(x, keys, K, first))
  if (is.matrix(x)) return(matrix_layout(x, keys, K, first))
  stop_arg("'x' must be a data frame with one test per row, a numeric ",
           "matrix with one test per column, or a list of count vectors, ",
           "not ", describe(x))
}

# Names that say a column holds something other than counts, compared in
# lower case without punctuation: chromosomes, positions, the untyped,
# p-values and scores, totals and indices.
.not_count_names <- c(
  "chr", "chrom", "chromosome", "seqnames", "seqname", "contig", "scaffold",
  "lg", "linkagegroup",
  "pos", "position", "poscm", "posmb", "posbp", "cm", "mb", "kb", "bp",
  "start", "end", "stop", "loc", "location",
  "missing", "nmissing", "untyped", "na", "nas",
  "p", "pvalue", "pval", "padj", "padjusted", "qvalue", "fdr", "lod",
  "n", "total", "sum", "id", "index", "rank")

not_count_name <- function(names) {
  key <- gsub("[^a-z0-9]", "", tolower(names))
  words <- strsplit(tolower(names), "[^a-z0-9]+")
  key %in% .not_count_names |
    vapply(words, function(w) any(w %in% .not_count_words), NA)
}

# Words that say so within a longer name ("pos_bp", "chr.name",
# "n.missing"); the short ones (p, n, id) only as the whole name.
.not_count_words <- c("chr", "chrom", "chromosome", "pos", "position", "cm",
                      "mb", "kb", "bp", "start", "end", "missing", "untyped",
                      "pvalue", "pval", "qvalue", "lod", "total")

# Whether a column (or a matrix row) could be counts: numeric, whole,
# non-negative where it is not NA, under a name that is no convention for
# something else.
count_like <- function(v, name) {
  is.numeric(v) && !is.object(v) && !not_count_name(name) &&
    isTRUE(all(v >= 0 & v == trunc(v) & is.finite(v), na.rm = TRUE))
}

frame_layout <- function(x, keys, K, first = 1) {
  if (nrow(x) == 0L) {
    stop_arg("'x' is a data frame with no rows: there are no tests to run")
  }
  cols <- names(x)
  per_test <- is.list(keys)
  if (per_test && length(keys) != nrow(x)) {
    stop_arg("'p' must be one vector shared by all tests or one per test (",
             nrow(x), "), not ", length(keys))
  }
  if (!is.null(keys)) {
    used <- if (per_test) unique(unlist(keys, use.names = FALSE)) else keys
    missing <- setdiff(used, cols)
    if (length(missing)) {
      stop_arg("'x' has no column ", quote_names(missing), "; the names of ",
               "'p' pick the count columns of a data frame, so they must ",
               "be among its columns (", quote_names(cols), ")")
    }
    counts <- used
  } else {
    counts <- cols[vapply(x, function(col) is.numeric(col) && !is.object(col),
                          NA)]
  }
  for (col in counts) check_count_column(x[[col]], col)
  others <- setdiff(cols, counts)
  text <- others[vapply(x[others], function(col) {
    is.character(col) || is.factor(col)
  }, NA)]
  if (is.null(keys)) {
    bad <- setdiff(others, text)
    if (length(bad)) check_count_column(x[[bad[1L]]], bad[1L])
    if (!is.null(K) && length(counts) != K) {
      stop_arg("'x' has ", length(counts), " numeric count column",
               if (length(counts) != 1L) "s", " (", quote_names(counts),
               ") but 'p' has ", K, " probabilities",
               text_count_hint(x, text),
               "; name 'p' after the count columns to pick them")
    }
  }
  if (!length(counts)) {
    stop_arg("'x' must hold numeric count columns, one per category")
  }
  m <- t(as.matrix(x[counts]))
  storage.mode(m) <- "double"
  rownames(m) <- counts
  lab <- frame_labels(x, text, first)
  out <- list(m = m, labels = lab$labels, along = "column")
  if (!is.null(keys)) {
    spare <- others[vapply(others, function(col) count_like(x[[col]], col), NA)]
    carry <- setdiff(others, c(spare, lab$column))
    if (per_test) {
      # Columns another test uses are that test's counts, and this one's
      # if it has counts there.
      spare <- c(spare, used)
      out$tests <- lapply(seq_along(keys), function(j) m[keys[[j]], j])
      out$m <- NULL
    }
    out <- c(out, untested_counts(
      lapply(stats::setNames(spare, spare), function(col) x[[col]]),
      keys, nrow(x)))
    if (length(carry)) out$carry <- x[carry]
  }
  out
}

# Each test's counts in the `spare` count columns (a list of vectors, one
# value per test) that its names (`keys`) leave out, and by column how many
# tests have such counts.
untested_counts <- function(spare, keys, n) {
  untested <- numeric(n)
  by_col <- integer(0)
  for (col in names(spare)) {
    v <- as.double(spare[[col]])
    v[is.na(v)] <- 0
    if (is.list(keys)) {
      v[vapply(keys, function(k) col %in% k, NA)] <- 0
    }
    if (any(v > 0)) {
      untested <- untested + v
      by_col[[col]] <- sum(v > 0)
    }
  }
  list(untested = untested, untested_cols = by_col)
}

# A count column is numeric: a factor, text, logical or date column is
# refused by name, with what to do.
check_count_column <- function(col, name) {
  if (is.numeric(col) && !is.object(col)) return(invisible())
  what <- if (is.factor(col)) "a factor" else if (is.character(col)) "text"
    else if (is.logical(col)) "logical values" else describe(col)
  stop_arg("'x' column '", name, "' holds ", what, ", not counts",
           if (is.character(col) || is.factor(col)) {
             "; if it holds numbers read as text, convert it with as.numeric()"
           } else {
             "; drop it, or convert it to counts"
           })
}

# Text columns whose every value reads as a number are counts read as text,
# the usual reason for one count column too few.
text_count_hint <- function(x, text) {
  numeric_text <- text[vapply(x[text], function(col) {
    v <- col
    is.character(v) && !anyNA(suppressWarnings(as.numeric(v[!is.na(v)])))
  }, NA)]
  if (!length(numeric_text)) return("")
  paste0("; column ", quote_names(numeric_text), " holds numbers as text: ",
         "convert it with as.numeric()")
}

# Test labels of a data frame: its row names when they name the rows (set,
# and not row numbers, as qtl's geno.table() names its markers), else its
# first text column whose values are unique, else its row numbers when
# they are not 1..n (the rows kept by a subset), else its first text
# column made unique (with a warning), else none. Returns the labels and
# the column they came from (NULL for row names or none).
frame_labels <- function(x, text, first = 1) {
  real <- .row_names_info(x) > 0L
  rn <- if (real) rownames(x)
  if (real && anyNA(suppressWarnings(as.integer(rn)))) {
    return(list(labels = rn, column = NULL))
  }
  for (col in text) {
    v <- as.character(x[[col]])
    if (!anyDuplicated(v[!is.na(v)])) {
      return(list(labels = unique_labels(v, first = first), column = col))
    }
  }
  if (real && !identical(rn, as.character(seq_len(nrow(x))))) {
    return(list(labels = rn, column = NULL))
  }
  if (length(text)) {
    # Repeated values made unique are no labels of their own: the column
    # still comes along (a chromosome, say).
    return(list(labels = unique_labels(as.character(x[[text[1L]]]),
                                       paste0("labels in column '", text[1L], "'"),
                                       first),
                column = NULL))
  }
  list(labels = NULL, column = NULL)
}

matrix_layout <- function(x, keys, K, first = 1) {
  if (!is.numeric(x)) {
    stop_arg("'x' must be a numeric matrix with one test per column, not ",
             describe(x),
             if (is.character(x)) "; if it holds numbers read as text, set storage.mode(x) <- \"double\"")
  }
  rn <- rownames(x)
  cn <- colnames(x)
  per_test <- is.list(keys)
  used <- if (per_test) unique(unlist(keys, use.names = FALSE)) else keys
  by_row <- FALSE
  picked <- FALSE
  if (!is.null(used) && !is.null(rn) && all(used %in% rn)) {
    picked <- TRUE
  } else if (!is.null(used) && !is.null(cn) && all(used %in% cn)) {
    by_row <- TRUE
    picked <- TRUE
    x <- t(x)
  } else if (!is.null(used) && !is.null(rn)) {
    stop_arg("the names of 'p' (", quote_names(used), ") are neither the ",
             "row names nor the column names of 'x'; a matrix holds one ",
             "test per column, with its categories named in the row names")
  } else if (!is.null(K) && nrow(x) != K) {
    if (ncol(x) == K) {
      stop_arg("'x' has ", nrow(x), " rows and ", K, " columns, one per ",
               "category of 'p': a matrix holds one test per column, so ",
               "pass t(x) for one test per row")
    }
    stop_arg("'x' has ", nrow(x), " rows, one per category, but 'p' has ",
             K, " probabilities")
  }
  if (per_test && picked && length(keys) != ncol(x)) {
    stop_arg("'p' must be one vector shared by all tests or one per test (",
             ncol(x), "), not ", length(keys))
  }
  extra <- NULL
  if (picked) {
    others <- setdiff(rownames(x), used)
    spare <- others[vapply(others, function(r) count_like(x[r, ], r), NA)]
    carry <- setdiff(others, spare)
    # Rows another test uses are that test's counts, and this one's if it
    # has counts there.
    if (per_test) spare <- c(spare, used)
    extra <- untested_counts(
      lapply(stats::setNames(spare, spare), function(r) x[r, ]),
      keys, ncol(x))
    if (length(carry)) {
      extra$carry <- as.data.frame(t(x[carry, , drop = FALSE]),
                                   row.names = NULL)
    }
    x <- x[used, , drop = FALSE]
  }
  # Integer counts stay integer: they need no check for fractions, and a
  # genome-wide matrix is half the size.
  if (!is.integer(x)) storage.mode(x) <- "double"
  labels <- colnames(x)
  if (!is.null(labels)) labels <- unique_labels(labels, "test names", first)
  out <- list(m = unname_cols(x), labels = labels,
              along = if (by_row) "column" else "row")
  if (per_test && picked) {
    out$tests <- lapply(seq_along(keys), function(j) x[keys[[j]], j])
    out$m <- NULL
  }
  c(out, extra)
}

unname_cols <- function(m) {
  dimnames(m) <- list(rownames(m), NULL)
  m
}

# Labels as given, except that a missing one becomes its test's number in
# the run (counted from `first`) and repeated ones are made unique (with a
# warning), so that every row of a result can be found by its label.
unique_labels <- function(labels, what = "test names", first = 1) {
  labels <- as.character(labels)
  none <- is.na(labels) | !nzchar(labels)
  labels[none] <- sprintf("%.0f", first - 1 + which(none))
  if (anyDuplicated(labels)) {
    dup <- unique(labels[duplicated(labels)])
    warning("the ", what, " repeat (", quote_names(utils::head(dup, 3L)),
            if (length(dup) > 3L) ", ...", "); the repeats are labelled ",
            "with a suffix (\"", dup[1L], ".1\") so that every test has ",
            "its own label", call. = FALSE)
    labels <- make.unique(labels)
  }
  labels
}

quote_names <- function(v) paste0("'", v, "'", collapse = ", ")

# The names that pick each test's counts from a per-test p (a list or a
# matrix with one column per test): one vector when every test has the
# same, a list of one per test when they differ, NULL when p is unnamed.
test_keys <- function(p) {
  if (is.matrix(p)) return(rownames(p))
  if (!is.list(p) || is.data.frame(p)) return(names(p))
  named <- vapply(p, function(v) !is.null(names(v)), NA)
  if (!any(named)) return(NULL)
  if (!all(named)) {
    stop_arg("'p' names the categories of some tests but not of others ",
             "(test ", which(!named)[1L], "); name every test's 'p', so ",
             "that the names pick each test's counts, or none")
  }
  keys <- lapply(p, names)
  if (all(vapply(keys, identical, NA, keys[[1L]]))) keys[[1L]] else unname(keys)
}

# One message for a run whose names left counts out: which columns, in
# how many tests, and where the result says so.
note_untested <- function(lay, n) {
  by_col <- lay$untested_cols
  if (!length(by_col)) return(invisible())
  k <- sum(lay$untested > 0)
  along <- if (identical(lay$along, "row")) "row" else "column"
  message(big_mark(k), " of ", big_mark(n), " tests ",
          if (k == 1L) "has" else "have", " counts in ", along,
          "s that 'p' does not name, which were not tested: ",
          paste0("'", names(by_col), "' (",
                 vapply(by_col, big_mark, ""), " test",
                 ifelse(by_col == 1L, "", "s"), ")", collapse = ", "),
          ". Column 'untested' of the result holds each test's untested ",
          "counts; to test them, name them in 'p' (a list or matrix of ",
          "per-test 'p' picks each test's own ", along, "s)")
}
