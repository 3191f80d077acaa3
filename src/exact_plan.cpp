// What the exact search will do for a test, before it runs: the plan
// (R/plan.R) sizes its memory and predicts its cost from this.
#include <R.h>
#include <Rinternals.h>

#include "search.h"

// prob: the probabilities (summing to 1), n: the trials. Returns c(split,
// most list entries, typical list entries, predicted steps, partitions):
// split 0 and partitions 0 for the branch and bound, whose list is empty
// and whose steps the plan predicts itself (NA here); partitions > 0 for
// the walk over that many partitions, which needs no list.
extern "C" attribute_visible SEXP C_exact_plan(SEXP prob, SEXP n_in) {
  const int K = Rf_length(prob);
  if (!Rf_isReal(prob) || K < 1 || K > MAX_VARIANTS) {
    Rf_error("C_exact_plan: invalid arguments");
  }
  const double nd = Rf_asReal(n_in);
  if (!(nd >= 0.0) || nd > 2147483647.0) Rf_error("C_exact_plan: invalid arguments");
  const int n = static_cast<int>(nd);
  static_assert(sizeof(plivex::Search) < 64 * 1024, "scratch must stay small");
  plivex::Search s;
  // No tables: only the categories and their order are needed.
  plivex::search_setup(&s, K, REAL(prob), plivex::PROB, 0, nullptr);
  const int split = plivex::search_split(&s, n);
  const double parts = plivex::search_partitions(&s, n);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 5));
  double *const res = REAL(out);
  res[0] = split;
  res[1] = split > 0 ? plivex::meet_list_bound(split, n) : 0.0;
  res[2] = split > 0 ? plivex::meet_list_estimate(&s, split, n) : 0.0;
  res[3] = split > 0   ? plivex::meet_steps_estimate(&s, split, n)
           : parts > 0 ? plivex::partition_steps(parts)
                       : NA_REAL;
  res[4] = parts;
  UNPROTECT(1);
  return out;
}
