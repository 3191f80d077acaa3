// A certified upper bound on the p-value without convolutions, for tests
// too large for the importance sampler's tables. The multinomial is
// independent Poisson(n p_i) counts conditioned on their total S being n,
// so for any theta >= 0 and any alpha
//   p = Pr(U >= u*, S = n) / Pr(S = n)
//     <= E[exp(theta (U - u*) + alpha (S - n)); every count <= n] / dpois(n, n)
//     = exp(-theta u* - alpha n) prod_i M_i(theta, alpha) / dpois(n, n),
// with M_i the sum over k = 0..n of dpois(k, n p_i) exp(theta s_i(k) +
// alpha k) (on S = n no count exceeds n, so the sums stop there). The
// exponent is jointly convex in (theta, alpha): alpha is found by Newton
// steps for each theta, theta by a golden-section search. Dropping the
// conditioning costs about the square root of S's variance against the
// sampler's bound, and the sums cost K (n + 1) terms an evaluation.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <R.h>
#include <Rinternals.h>

#include "golden.h"
#include "interrupt.h"
#include "scores.h"
#include "tempered.h"

namespace {

// Largest K (n + 1) for which the bound is computed: each evaluation
// costs that many terms, the search about 150 evaluations, and its tables
// two doubles a term (32 MB at the limit).
constexpr double MAX_TERMS = 2e6;

// How far below a category's largest term a term is counted at its
// bound, exp(-CUT), instead of computed.
constexpr double CUT = 80.0;

// The largest tilt tried.
constexpr double THETA_MAX = 30.0;

// log M_i(theta, alpha) over the categories, with the sums of the tilted
// laws' means and variances of k (the exponent's first two derivatives in
// alpha, once -n is added to the first).
struct Sums {
  double log_m;
  double mean;
  double var;
};

// Each category's log dpois(k) - top and s(k), k = 0..n, one row of
// n + 1 each, computed once for the whole search.
struct Terms {
  const double *ld;
  const double *score;
};

Terms fill_terms(const double *const lambda, const double *const top,
                 const int K, const int n, const int stat) {
  const std::size_t len = std::size_t(K) * (n + 1);
  double *const ld = reinterpret_cast<double *>(R_alloc(len, sizeof(double)));
  double *const score = reinterpret_cast<double *>(R_alloc(len, sizeof(double)));
  for (int i = 0; i < K; ++i) {
    // log dpois(k) by its ratio to its neighbour's, from an exact value at 0.
    const double log_lambda = std::log(lambda[i]);
    double l = -lambda[i];
    for (int k = 0; k <= n; ++k) {
      if (k > 0) l += log_lambda - std::log(double(k));
      const std::size_t at = std::size_t(i) * (n + 1) + k;
      ld[at] = l - top[i];
      score[at] = plivex::category_score(stat, k, lambda[i], top[i], l);
    }
  }
  return Terms{ld, score};
}

Sums category_sums(const Terms &terms, const double *const top, const int K,
                   const int n, const double theta, const double alpha) {
  Sums out{0.0, 0.0, 0.0};
  for (int i = 0; i < K; ++i) {
    const double *const ld = terms.ld + std::size_t(i) * (n + 1);
    const double *const score = terms.score + std::size_t(i) * (n + 1);
    double m = -std::numeric_limits<double>::infinity();
    for (int k = 0; k <= n; ++k) {
      m = std::max(m, ld[k] + theta * score[k] + alpha * k);
    }
    // Terms more than CUT below the largest are counted at exp(-CUT)
    // each, so s0 stays an upper bound, without an exp each.
    double s0 = 0.0;
    double s1 = 0.0;
    double s2 = 0.0;
    int small = 0;
    for (int k = 0; k <= n; ++k) {
      const double e = ld[k] + theta * score[k] + alpha * k - m;
      if (e < -CUT) {
        ++small;
        continue;
      }
      const double w = std::exp(e);
      s0 += w;
      s1 += w * k;
      s2 += w * double(k) * k;
    }
    s0 += small * std::exp(-CUT);
    const double mean = s1 / s0;
    out.log_m += top[i] + m + std::log(s0);
    out.mean += mean;
    out.var += std::max(0.0, s2 / s0 - mean * mean);
  }
  return out;
}

// min over alpha of -alpha n + sum_i log M_i(theta, alpha), by Newton
// steps from *alpha (the last tilt's, so that a search takes few), kept
// inside the bracket seen so far.
double best_alpha(const Terms &terms, const double *const top, const int K,
                  const int n, const double theta, double *const alpha) {
  double lo = -std::numeric_limits<double>::infinity();
  double hi = std::numeric_limits<double>::infinity();
  double best = std::numeric_limits<double>::infinity();
  for (int it = 0; it < 60; ++it) {
    // An interrupt is held back (interrupt.h) and ends the search.
    if (plivex::interrupted()) return std::numeric_limits<double>::infinity();
    const Sums s = category_sums(terms, top, K, n, theta, *alpha);
    best = std::min(best, s.log_m - *alpha * n);
    const double slope = s.mean - n;
    if (std::fabs(slope) < 1e-6 * (n + 1.0)) break;
    (slope < 0.0 ? lo : hi) = *alpha;
    double next = s.var > 0.0 ? *alpha - slope / s.var : NAN;
    if (!(next > lo && next < hi)) {
      if (std::isfinite(lo) && std::isfinite(hi)) {
        next = 0.5 * (lo + hi);
      } else {
        const double step = std::max(1.0, std::fabs(*alpha));
        next = std::isfinite(lo) ? *alpha + step : *alpha - step;
      }
    }
    if (next == *alpha) break;
    *alpha = next;
  }
  return best;
}

}  // namespace

// counts, prob: the test; statistic: the ordering (0 the log-probability,
// 1 G, 2 X-squared). Returns c(log of the bound, theta, alpha), the bound
// being 1 (log 0) where no tilt improves on it, or NA where the sums would
// take more than MAX_TERMS terms an evaluation.
extern "C" attribute_visible SEXP C_chernoff_bound(SEXP counts, SEXP prob,
                                                   SEXP statistic) {
  int stat = 0;
  const int n =
      plivex::check_tilted_test(counts, prob, statistic, "C_chernoff_bound", &stat);
  const int K0 = Rf_length(counts);
  const int *const x = INTEGER(counts);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
  double *const res = REAL(out);
  double lambda[MAX_VARIANTS];
  int xs[MAX_VARIANTS];
  double top[MAX_VARIANTS];
  bool impossible = false;
  const int K =
      plivex::keep_positive(x, REAL(prob), K0, n, lambda, xs, top, &impossible);
  res[0] = 0.0;
  res[1] = 0.0;
  res[2] = 0.0;
  if (impossible) res[0] = -std::numeric_limits<double>::infinity();
  if (impossible || K <= 1 || n == 0) {
    UNPROTECT(1);
    return out;
  }
  if (static_cast<double>(K) * (n + 1.0) > MAX_TERMS) {
    res[0] = NA_REAL;
    UNPROTECT(1);
    return out;
  }
  double u_star = 0.0;
  plivex::score_of_x(xs, lambda, top, K, n, stat, &u_star);
  const double log_pn = plivex::log_dpois(n, n);
  const Terms terms = fill_terms(lambda, top, K, n, stat);
  double alpha = 0.0;
  auto B = [&](const double theta) {
    return best_alpha(terms, top, K, n, theta, &alpha) -
           theta * u_star - log_pn;
  };
  // The convex exponent's minimum, from theta = 1 (golden.h), with the
  // alpha found at it.
  double best_alpha_at = 0.0;
  double best_B = std::numeric_limits<double>::infinity();
  auto tracked = [&](const double theta) {
    const double v = B(theta);
    if (v < best_B) {
      best_B = v;
      best_alpha_at = alpha;
    }
    return v;
  };
  double fb = 0.0;
  const double b = plivex::golden_minimum(tracked, 1.0, THETA_MAX, 2.0, 1e-4, &fb);
  if (plivex::jump_held()) {
    UNPROTECT(1);
    plivex::resume_jump();
  }
  // No bound above 1: the event's probability is at most 1.
  res[0] = std::min(0.0, fb);
  res[1] = fb < 0.0 ? b : 0.0;
  res[2] = fb < 0.0 ? best_alpha_at : 0.0;
  UNPROTECT(1);
  return out;
}
