# Argument checks shared by the user-facing functions. Each stops with a
# message that names the argument, says what was wrong and what is expected,
# and shows the value that was passed.

.max_variants <- 1000L
.int_max <- .Machine$integer.max

# How far from 1 the sum of 'p' may be.
.sum_tolerance <- sqrt(.Machine$double.eps)

stop_arg <- function(...) stop(..., call. = FALSE)

# A 1-D table or xtabs, or a named or plain numeric vector, as a plain
# double or integer vector that keeps its names. Anything else is refused
# with a message that says what to pass instead.
as_counts_vector <- function(x, name, what) {
  if (is.table(x)) {
    if (length(dim(x)) != 1L) {
      stop_arg("'", name, "' must be a one-way table, not a ",
               paste(dim(x), collapse = " x "), " table; ",
               "pass one margin, such as margin.table(", name, ", 1)")
    }
    return(stats::setNames(as.vector(unclass(x)), names(x)))
  }
  if (is.factor(x)) {
    stop_arg("'", name, "' is a factor; pass the counts of its levels, ",
             "table(", name, ")")
  }
  if (is.data.frame(x)) {
    if (nrow(x) == 1L) {
      stop_arg("'", name, "' is a one-row data frame; pass its counts as ",
               "unlist(", name, "), or use multinom_tests(), which runs ",
               "one test per row")
    }
    stop_arg("'", name, "' is a data frame; pass one of its columns, such ",
             "as ", name, "$", if (length(x)) names(x)[1L] else "count",
             ", or use multinom_tests(), which runs one test per row")
  }
  # A one-column or one-row matrix, such as rmultinom(1, n, p), is its
  # counts, named by its row or column names.
  if (is.matrix(x) && is.numeric(x) && !is.object(x) && min(dim(x)) == 1L) {
    return(stats::setNames(as.vector(x),
                           if (ncol(x) == 1L) rownames(x) else colnames(x)))
  }
  if (!is.numeric(x) || (is.object(x) && !inherits(x, "AsIs")) ||
      length(dim(x)) > 1L) {
    stop_arg("'", name, "' must be a numeric vector of ", what, ", not ",
             describe(x))
  }
  if (!is.null(attributes(x))) {
    x <- stats::setNames(as.vector(x), names(x))
  }
  x
}

# Counts: non-negative whole numbers whose sum fits in an R integer.
# Returns an integer vector with the names kept.
check_counts <- function(x, name) {
  x <- as_counts_vector(x, name, "counts")
  bad <- not_counts(x)
  if (any(bad)) {
    i <- which(bad)[1L]
    stop_arg(not_counts_message(name, i, x[[i]]))
  }
  total <- sum(as.double(x))
  if (total > .int_max) stop_arg(total_message(name, total))
  storage.mode(x) <- "integer"
  x
}

check_length <- function(x, name) {
  n <- length(x)
  msg <- length_message(name, n)
  if (!is.null(msg)) stop_arg(msg)
  invisible(n)
}

# The rules and messages above, shared with the one-pass checks of a count
# matrix (prepare_shared()).
not_counts <- function(x) {
  if (is.integer(x)) return(is.na(x) | x < 0L)
  is.na(x) | x < 0 | x != trunc(x) | is.infinite(x)
}

not_counts_message <- function(name, i, value) {
  paste0("'", name, "' must contain non-negative whole numbers; element ",
         i, " is ", format_value(value))
}

total_message <- function(name, total) {
  paste0("'", name, "' sums to ", big_mark(total), ", beyond the largest R ",
         "integer (", big_mark(.int_max), ")")
}

# NULL when n categories are allowed.
length_message <- function(name, n) {
  if (n < 1L) return(paste0("'", name, "' must have at least one element"))
  if (n > .max_variants) {
    return(paste0("'", name, "' has ", n, " elements; the limit is ",
                  .max_variants, " categories"))
  }
  NULL
}

check_same_length <- function(x, name, n, ref) {
  if (length(x) != n) {
    stop_arg("'", name, "' must have the same length as '", ref, "' (", n,
             "), not ", length(x))
  }
}

# Probabilities: finite and non-negative, summing to 1 (or rescaled when
# `rescale` is TRUE). They are then divided by their sum, so that rounding
# leaves no element above 1 and the sum within R's sampler's tolerance.
check_prob <- function(p, rescale, name = "p") {
  p <- as_counts_vector(p, name, "probabilities")
  if (is.integer(p)) storage.mode(p) <- "double"
  bad <- !is.finite(p) | p < 0
  if (any(bad)) {
    i <- which(bad)[1L]
    stop_arg("'", name, "' must contain finite, non-negative probabilities; ",
             "element ", i, " is ", format_value(p[[i]]))
  }
  total <- sum(p)
  if (rescale && is.infinite(total)) {
    # Scaled by the largest element first, the sum cannot overflow.
    p <- p / max(p)
    total <- sum(p)
  }
  if (rescale) {
    if (!(total > 0)) {
      stop_arg("'", name, "' must have a positive sum to be rescaled")
    }
    return(p / total)
  }
  if (abs(total - 1) > .sum_tolerance) {
    stop_arg("'", name, "' must sum to 1, not ", format_value(total),
             "; use rescale.p = TRUE to rescale it")
  }
  p / total
}

# Pairs `v` (p or N1) with the counts `x` by name when both are named: the
# same names in any order. Otherwise they are paired by position.
match_names <- function(v, x, name, ref) {
  vn <- names(v)
  xn <- names(x)
  if (is.null(vn) || is.null(xn)) return(v)
  if (anyDuplicated(xn) || anyDuplicated(vn)) {
    stop_arg("'", if (anyDuplicated(xn)) ref else name, "' has duplicated ",
             "names; names pair '", name, "' with '", ref, "', so they ",
             "must be unique")
  }
  if (!setequal(vn, xn)) {
    only_v <- setdiff(vn, xn)
    only_x <- setdiff(xn, vn)
    stop_arg("'", name, "' and '", ref, "' are both named but the names ",
             "differ: ",
             if (length(only_v)) paste0(dQuote(only_v, FALSE), collapse = ", "),
             if (length(only_v)) paste0(" only in '", name, "'"),
             if (length(only_v) && length(only_x)) "; ",
             if (length(only_x)) paste0(dQuote(only_x, FALSE), collapse = ", "),
             if (length(only_x)) paste0(" only in '", ref, "'"))
  }
  v[xn]
}

# One of `choices`; the whole vector (a function's default) is its first.
check_choice <- function(value, name, choices) {
  if (identical(value, choices)) return(choices[[1L]])
  if (!is.character(value) || length(value) != 1L || is.na(value) ||
      match(value, choices, 0L) == 0L) {
    quoted <- paste0("\"", choices, "\"")
    options <- if (length(choices) == 2L) {
      paste(quoted, collapse = " or ")
    } else {
      paste0("one of ", paste(quoted[-length(quoted)], collapse = ", "),
             " or ", quoted[length(quoted)])
    }
    stop_arg("'", name, "' must be ", options, ", not ", describe(value))
  }
  value
}

check_count <- function(n, name, max = .int_max) {
  # The common case, a plain whole number in range, is settled at once:
  # many tests pay for every check.
  if (is.numeric(n) && length(n) == 1L && is.null(attributes(n)) &&
      !is.na(n) && n >= 1 && n <= max && n == trunc(n)) {
    return(as.integer(n))
  }
  if (!is.numeric(n) || is.object(n) || length(n) != 1L ||
      is.na(n) || n < 1 || n > max || n != trunc(n)) {
    stop_arg("'", name, "' must be a single positive whole number no ",
             "larger than ", big_mark(max), ", not ", describe(n))
  }
  as.integer(n)
}

check_n_sim <- function(n_sim) check_count(n_sim, "n_sim")

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_arg("'", name, "' must be TRUE or FALSE, not ", describe(x))
  }
  x
}

# A number as the user would write it: all its digits, no rounding.
format_value <- function(x) {
  if (is.numeric(x) && !is.object(x)) format(x, digits = 15) else describe(x)
}

# A short description of a bad value for an error message.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.data.frame(x)) return("a data frame")
  if (is.factor(x)) return("a factor")
  if (is.list(x)) return("a list")
  if (is.matrix(x)) {
    return(paste0("a ", nrow(x), " x ", ncol(x), " ", typeof(x), " matrix"))
  }
  if (is.object(x)) {
    return(paste0("an object of class ", dQuote(class(x)[1L], FALSE)))
  }
  if (length(x) == 1L && is.atomic(x)) {
    if (is.character(x)) return(dQuote(x, FALSE))
    return(format(x, digits = 15))
  }
  paste0("a ", typeof(x), " vector of length ", length(x))
}

# 10000 -> "10,000"; format(big.mark = ) and a regular expression each cost
# more than the rest of a short test put together.
big_mark <- function(n) {
  if (!is.finite(n) || abs(n) >= 1e15) return(format(n, digits = 15))
  a <- round(abs(n))
  groups <- a %% 1000
  while (a >= 1000) {
    a <- a %/% 1000
    groups <- c(a %% 1000, groups)
  }
  s <- paste0(sprintf("%.0f", groups[1L]),
              paste0(sprintf(",%03.0f", groups[-1L]), collapse = ""))
  if (n < 0) paste0("-", s) else s
}
