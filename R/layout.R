# The layouts of many tests: a data frame with one test per row, a matrix
# either way round, or a list of count vectors. Each becomes a numeric count
# matrix with one test per column and the categories in rows, with unique
# test labels, before anything is checked as counts.

# `keys` are the names of a shared p (NULL when p is unnamed or per test):
# they pick the count columns, or say which way round a matrix is. `K` is
# the length of a shared p (NULL when per test). Returns the matrix `m`,
# the `labels` (NULL when the tests have none) and `along`, what a category
# is in the caller's terms ("column" or "row"), for messages.
count_layout <- function(x, keys = NULL, K = NULL, first = 1) {
  if (is.data.frame(x)) return(frame_layout(x, keys, K, first))
  if (is.matrix(x)) return(matrix_layout(x, keys, K, first))
  stop_arg("'x' must be a data frame with one test per row, a numeric ",
           "matrix with one test per column, or a list of count vectors, ",
           "not ", describe(x))
}

frame_layout <- function(x, keys, K, first = 1) {
  if (nrow(x) == 0L) {
    stop_arg("'x' is a data frame with no rows: there are no tests to run")
  }
  cols <- names(x)
  if (!is.null(keys)) {
    missing <- setdiff(keys, cols)
    if (length(missing)) {
      stop_arg("'x' has no column ", quote_names(missing), "; the names of ",
               "'p' pick the count columns of a data frame, so they must ",
               "be among its columns (", quote_names(cols), ")")
    }
    counts <- keys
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
  list(m = m, labels = frame_labels(x, text, first), along = "column")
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

# Test labels of a data frame: its first text column whose values are
# unique, else its row names when it has real ones, else its first text
# column made unique (with a warning), else none.
frame_labels <- function(x, text, first = 1) {
  for (col in text) {
    v <- as.character(x[[col]])
    if (!anyDuplicated(v[!is.na(v)])) return(unique_labels(v, first = first))
  }
  if (.row_names_info(x) > 0L) return(rownames(x))
  if (length(text)) {
    return(unique_labels(as.character(x[[text[1L]]]), paste0("labels in column '", text[1L], "'"), first))
  }
  NULL
}

matrix_layout <- function(x, keys, K, first = 1) {
  if (!is.numeric(x)) {
    stop_arg("'x' must be a numeric matrix with one test per column, not ",
             describe(x),
             if (is.character(x)) "; if it holds numbers read as text, set storage.mode(x) <- \"double\"")
  }
  rn <- rownames(x)
  cn <- colnames(x)
  by_row <- FALSE
  if (!is.null(keys) && !is.null(rn) && all(keys %in% rn)) {
    x <- x[keys, , drop = FALSE]
  } else if (!is.null(keys) && !is.null(cn) && all(keys %in% cn)) {
    by_row <- TRUE
    x <- t(x[, keys, drop = FALSE])
  } else if (!is.null(keys) && !is.null(rn)) {
    stop_arg("the names of 'p' (", quote_names(keys), ") are neither the ",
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
  # Integer counts stay integer: they need no check for fractions, and a
  # genome-wide matrix is half the size.
  if (!is.integer(x)) storage.mode(x) <- "double"
  labels <- colnames(x)
  if (!is.null(labels)) labels <- unique_labels(labels, "test names", first)
  list(m = unname_cols(x), labels = labels,
       along = if (by_row) "column" else "row")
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
