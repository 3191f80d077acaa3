// The statistic of observed counts as a result reports it: the
// log-probability, G or X-squared, for one vector or for each column of a
// matrix, and the tie rule on the statistic's own scale for the plots.
// The searches and samplers compare scores (scores.h), a form built for
// tables; a statistic near 0 is better written as a sum of small terms, as
// here, than as the difference of large ones.
#include <R.h>
#include <Rinternals.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "scores.h"

namespace {

// Sums in long double, as R's sum() and colSums() do, so that the value is
// the one the plain-R formula gives.
using Acc = long double;

// The statistic of the K counts x (read as doubles) under p, which sum to
// 1. A count where p is 0 makes x impossible: -Inf for the
// log-probability, Inf for G and X-squared.
template <typename T>
double statistic_of(const T *const x, const double *const p, const int K,
                    const int statistic) {
  double n = 0.0;
  for (int i = 0; i < K; ++i) {
    if (!(p[i] > 0.0) && x[i] > 0) {
      return statistic == plivex::PROB
                 ? -std::numeric_limits<double>::infinity()
                 : std::numeric_limits<double>::infinity();
    }
    n += static_cast<double>(x[i]);
  }
  Acc sum = 0.0;
  switch (statistic) {
    case plivex::LLR:
      // 0 log 0 = 0.
      for (int i = 0; i < K; ++i) {
        const double y = static_cast<double>(x[i]);
        if (p[i] > 0.0 && y > 0.0) sum += y * std::log(y / (n * p[i]));
      }
      return 2.0 * static_cast<double>(sum);
    case plivex::CHISQ:
      // With no trials every count is its expectation, 0.
      if (n == 0.0) return 0.0;
      for (int i = 0; i < K; ++i) {
        if (!(p[i] > 0.0)) continue;
        const double e = n * p[i];
        const double d = static_cast<double>(x[i]) - e;
        sum += d * d / e;
      }
      return static_cast<double>(sum);
    default:
      for (int i = 0; i < K; ++i) {
        if (!(p[i] > 0.0)) continue;
        const double y = static_cast<double>(x[i]);
        sum += y * std::log(p[i]) - Rf_lgammafn(y + 1.0);
      }
      return Rf_lgammafn(n + 1.0) + static_cast<double>(sum);
  }
}

}  // namespace

// The statistic (0 log-probability, 1 G, 2 X-squared) of counts m, a
// vector of K counts or a K-row matrix of them (integer or double, whole
// and non-negative: the caller checks), under the K probabilities p. One
// value per column.
extern "C" attribute_visible SEXP C_statistic(SEXP m, SEXP p, SEXP statistic) {
  const int K = Rf_length(p);
  if (TYPEOF(p) != REALSXP) Rf_error("C_statistic: 'p' must be double");
  if (TYPEOF(m) != INTSXP && TYPEOF(m) != REALSXP) {
    Rf_error("C_statistic: 'm' must be integer or double");
  }
  const int stat = Rf_asInteger(statistic);
  if (stat < plivex::PROB || stat > plivex::CHISQ) {
    Rf_error("C_statistic: unknown statistic %d", stat);
  }
  const R_xlen_t len = Rf_xlength(m);
  if (K == 0 ? len != 0 : len % K != 0) {
    Rf_error("C_statistic: 'm' does not hold whole columns of %d counts", K);
  }
  const R_xlen_t cols = Rf_isMatrix(m) ? Rf_ncols(m) : 1;
  if (static_cast<R_xlen_t>(K) * cols != len) {
    Rf_error("C_statistic: 'm' must have %d rows", K);
  }
  SEXP out = PROTECT(Rf_allocVector(REALSXP, cols));
  const double *const pr = REAL(p);
  double *const o = REAL(out);
  for (R_xlen_t j = 0; j < cols; ++j) {
    o[j] = TYPEOF(m) == INTSXP
               ? statistic_of(INTEGER(m) + j * K, pr, K, stat)
               : statistic_of(REAL(m) + j * K, pr, K, stat);
  }
  UNPROTECT(1);
  return out;
}

// The tie rule of scores.h on the scale of the statistic (0, 1 or 2) for n
// trials, given the observed statistic: the amount by which another
// outcome's log-probability may exceed it, or its G or X-squared fall
// short of it, and still count.
extern "C" attribute_visible SEXP C_tie_tolerance(SEXP statistic, SEXP n,
                                                  SEXP observed) {
  const int stat = Rf_asInteger(statistic);
  const double size = Rf_asReal(n);
  const double obs = Rf_asReal(observed);
  double tol = 0.0;
  switch (stat) {
    case plivex::PROB:
      tol = plivex::tie_tolerance(stat, size, Rf_lgammafn(size + 1.0), obs);
      break;
    case plivex::LLR:
      // The score is -G / 2.
      tol = 2.0 * plivex::tie_tolerance(stat, size, 0.0, -obs / 2.0);
      break;
    case plivex::CHISQ:
      // The score is -X-squared.
      tol = plivex::tie_tolerance(stat, size, 0.0, -obs);
      break;
    default:
      Rf_error("C_tie_tolerance: unknown statistic %d", stat);
  }
  return Rf_ScalarReal(tol);
}

// What a single test's result holds of its counts x (integer, K of them)
// under p: list(statistic, expected, residuals, stdres), as
// new_multinom_htest() documents them, in one call: the test's own cost is
// often less than the R code for these few vectors.
extern "C" attribute_visible SEXP C_observed(SEXP x, SEXP p, SEXP statistic) {
  const int K = Rf_length(p);
  if (TYPEOF(x) != INTSXP || TYPEOF(p) != REALSXP || Rf_length(x) != K) {
    Rf_error("C_observed: 'x' must be integer and 'p' double, of one length");
  }
  const int stat = Rf_asInteger(statistic);
  if (stat < plivex::PROB || stat > plivex::CHISQ) {
    Rf_error("C_observed: unknown statistic %d", stat);
  }
  const int *const xs = INTEGER(x);
  const double *const pr = REAL(p);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(statistic_of(xs, pr, K, stat)));
  SEXP expected = Rf_allocVector(REALSXP, K);
  SET_VECTOR_ELT(out, 1, expected);
  SEXP residuals = Rf_allocVector(REALSXP, K);
  SET_VECTOR_ELT(out, 2, residuals);
  SEXP stdres = Rf_allocVector(REALSXP, K);
  SET_VECTOR_ELT(out, 3, stdres);
  double n = 0.0;
  for (int i = 0; i < K; ++i) n += xs[i];
  for (int i = 0; i < K; ++i) {
    // As R computes sum(x) * p, x - expected, and the two quotients.
    const double e = n * pr[i];
    const double d = static_cast<double>(xs[i]) - e;
    REAL(expected)[i] = e;
    REAL(residuals)[i] = d / std::sqrt(e);
    REAL(stdres)[i] = d / std::sqrt(e * (1.0 - pr[i]));
  }
  UNPROTECT(1);
  return out;
}
