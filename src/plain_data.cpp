// The data of the common call of multinom_test(), plain counts and
// probabilities, accepted in one native call: the R-side checks of a few
// counts cost about as much as their exact test.
#include <R.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include <cmath>

namespace {

// Sums as R's sum() does, in long double, so the totals compared and
// divided by are R's to the bit.
long double total_of(const double *const v, const R_xlen_t n) {
  long double s = 0.0L;
  for (R_xlen_t i = 0; i < n; ++i) s += v[i];
  return s;
}

}  // namespace

// x: the counts as given (integer or double), p: the probabilities
// (double), both without attributes, of one length from 1 to max_k (the
// caller checks these). Where every count is a non-negative whole number,
// their sum at most int_max, and p non-negative with a sum within
// tolerance of 1, returns list(p = p / sum(p), N1 = zeros, x = x as
// integer, labels = NULL), what prepare_test() returns for them; else NULL,
// and the full checks run (an NA or NaN fails every comparison here).
extern "C" attribute_visible SEXP C_plain_data(SEXP x, SEXP p, SEXP int_max,
                                               SEXP tolerance) {
  const R_xlen_t K = XLENGTH(p);
  if (TYPEOF(p) != REALSXP || XLENGTH(x) != K ||
      (TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP)) {
    return R_NilValue;
  }
  const double *const pr = REAL(p);
  const double most = Rf_asReal(int_max);
  long double n = 0.0L;
  if (TYPEOF(x) == INTSXP) {
    const int *const xi = INTEGER(x);
    for (R_xlen_t i = 0; i < K; ++i) {
      if (xi[i] == NA_INTEGER || xi[i] < 0) return R_NilValue;
      n += xi[i];
    }
  } else {
    const double *const xd = REAL(x);
    for (R_xlen_t i = 0; i < K; ++i) {
      if (!(xd[i] >= 0.0 && xd[i] == std::trunc(xd[i]))) return R_NilValue;
    }
    n = total_of(xd, K);
  }
  if (!(static_cast<double>(n) <= most)) return R_NilValue;
  for (R_xlen_t i = 0; i < K; ++i) {
    if (!(pr[i] >= 0.0)) return R_NilValue;
  }
  const double total = static_cast<double>(total_of(pr, K));
  if (!(std::fabs(total - 1.0) <= Rf_asReal(tolerance))) return R_NilValue;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP scaled = Rf_allocVector(REALSXP, K);
  SET_VECTOR_ELT(out, 0, scaled);
  for (R_xlen_t i = 0; i < K; ++i) REAL(scaled)[i] = pr[i] / total;
  SEXP zeros = Rf_allocVector(INTSXP, K);
  SET_VECTOR_ELT(out, 1, zeros);
  for (R_xlen_t i = 0; i < K; ++i) INTEGER(zeros)[i] = 0;
  if (TYPEOF(x) == INTSXP) {
    SET_VECTOR_ELT(out, 2, x);
  } else {
    SEXP counts = Rf_allocVector(INTSXP, K);
    SET_VECTOR_ELT(out, 2, counts);
    for (R_xlen_t i = 0; i < K; ++i) {
      INTEGER(counts)[i] = static_cast<int>(REAL(x)[i]);
    }
  }
  SEXP names = Rf_allocVector(STRSXP, 4);
  Rf_setAttrib(out, R_NamesSymbol, names);
  SET_STRING_ELT(names, 0, Rf_mkChar("p"));
  SET_STRING_ELT(names, 1, Rf_mkChar("N1"));
  SET_STRING_ELT(names, 2, Rf_mkChar("x"));
  SET_STRING_ELT(names, 3, Rf_mkChar("labels"));
  UNPROTECT(1);
  return out;
}
