# Importance sampling from a tempered proposal (src/importance.cpp), for
# p-values too small for Monte Carlo and problems too large for the exact
# search.

# Draws are taken in batches of this many, until the relative standard
# error reaches its target or the cap is reached.
.importance_batch <- 500L

# c(log p-value, relative standard error, draws, theta, log upper bound)
# for one test, x and p as the native routines take them.
importance_search <- function(x, p, rel_se, max_draws) {
  out <- tryCatch(
    .Call("C_importance_p_value", x, p, as.double(rel_se), .importance_batch,
          as.integer(max_draws), NA_real_, PACKAGE = "Plivex"),
    error = function(e) {
      if (!grepl("too large", conditionMessage(e))) stop(e)
      stop_arg("'x' is too large for method = \"importance\" (", big_mark(sum(x)),
               " counts in ", sum(p > 0), " categories): its convolutions ",
               "would take more than about 10 s; use method = \"mc\"")
    }
  )
  out[1:5]
}

check_rel_se <- function(rel_se) {
  if (is.double(rel_se) && length(rel_se) == 1L && is.null(attributes(rel_se)) &&
      !is.na(rel_se) && rel_se > 0 && rel_se < 1) {
    return(rel_se)
  }
  if (!is.numeric(rel_se) || is.object(rel_se) || length(rel_se) != 1L ||
      is.na(rel_se) || rel_se <= 0 || rel_se >= 1) {
    stop_arg("'rel_se' must be a single number between 0 and 1, not ",
             describe(rel_se))
  }
  as.double(rel_se)
}
