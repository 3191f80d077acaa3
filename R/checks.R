# Argument checks shared by the user-facing functions. Each stops with a
# message that names the argument, says what was wrong and what is expected.

.max_variants <- 1000L
.int_max <- .Machine$integer.max

stop_arg <- function(...) stop(..., call. = FALSE)

# Counts: a numeric vector of non-negative whole numbers whose sum fits in an
# R integer. Returns the counts as an integer vector.
check_counts <- function(x, name) {
  if (!is.numeric(x) || is.object(x)) {
    stop_arg("'", name, "' must be a numeric vector of counts, not ",
             describe(x))
  }
  x <- as.vector(x)
  bad <- is.na(x) | x < 0 | x != trunc(x) | is.infinite(x)
  if (any(bad)) {
    i <- which(bad)[1L]
    stop_arg("'", name, "' must contain non-negative whole numbers; ",
             "element ", i, " is ", format(x[i]))
  }
  total <- sum(as.double(x))
  if (total > .int_max) {
    stop_arg("'", name, "' sums to ", format(total, big.mark = ",", scientific = FALSE),
             ", beyond the largest R integer (", .int_max, ")")
  }
  storage.mode(x) <- "integer"
  x
}

check_length <- function(x, name) {
  n <- length(x)
  if (n < 1L) stop_arg("'", name, "' must have at least one element")
  if (n > .max_variants) {
    stop_arg("'", name, "' has ", n, " elements; ", .max_variants,
             " variants is the limit")
  }
  invisible(n)
}

check_same_length <- function(x, name, n, ref) {
  if (length(x) != n) {
    stop_arg("'", name, "' must have the same length as '", ref, "' (", n,
             "), not ", length(x))
  }
}

check_prob <- function(p, rescale, name = "p") {
  if (!is.numeric(p) || is.object(p)) {
    stop_arg("'", name, "' must be a numeric vector of probabilities, not ",
             describe(p))
  }
  p <- as.double(p)
  if (anyNA(p) || any(!is.finite(p) | p < 0)) {
    stop_arg("'", name, "' must contain finite, non-negative probabilities")
  }
  total <- sum(p)
  if (rescale) {
    if (total <= 0) {
      stop_arg("'", name, "' must have a positive sum to be rescaled")
    }
    p <- p / total
  } else if (abs(total - 1) > sqrt(.Machine$double.eps)) {
    stop_arg("'", name, "' must sum to 1 (it sums to ",
             format(total, digits = 8), "); use rescale.p = TRUE to rescale it")
  }
  p
}

check_n_sim <- function(n_sim) {
  if (!is.numeric(n_sim) || is.object(n_sim) || length(n_sim) != 1L ||
      is.na(n_sim) || n_sim < 1 || n_sim > .int_max ||
      n_sim != trunc(n_sim)) {
    stop_arg("'n_sim' must be a single positive whole number no larger than ",
             .int_max, ", not ", describe(n_sim))
  }
  as.integer(n_sim)
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_arg("'", name, "' must be TRUE or FALSE, not ", describe(x))
  }
  x
}

# A short description of a bad value for an error message.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.data.frame(x)) return("a data frame")
  if (is.factor(x)) return("a factor")
  if (is.list(x)) return("a list")
  if (length(x) == 1L && is.atomic(x)) {
    return(paste0(if (is.character(x)) dQuote(x, FALSE) else format(x)))
  }
  paste0("a ", class(x)[1L], " vector of length ", length(x))
}
