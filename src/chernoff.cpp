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

#include "dropped.h"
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
// n + 1 each, computed once for the whole search; and the counts lo[i] to
// hi[i] that its sums run over (0 to n unless cut, below).
struct Terms {
  const double *ld;
  const double *score;
  int *lo;
  int *hi;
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
  int *const lo = reinterpret_cast<int *>(R_alloc(K, sizeof(int)));
  int *const hi = reinterpret_cast<int *>(R_alloc(K, sizeof(int)));
  for (int i = 0; i < K; ++i) {
    lo[i] = 0;
    hi[i] = n;
  }
  return Terms{ld, score, lo, hi};
}

Sums category_sums(const Terms &terms, const double *const top, const int K,
                   const int n, const double theta, const double alpha) {
  Sums out{0.0, 0.0, 0.0};
  for (int i = 0; i < K; ++i) {
    const double *const ld = terms.ld + std::size_t(i) * (n + 1);
    const double *const score = terms.score + std::size_t(i) * (n + 1);
    const int lo = terms.lo[i];
    const int hi = terms.hi[i];
    if (hi < lo) {
      // An empty sum: no outcome of this cut has the count.
      out.log_m = -std::numeric_limits<double>::infinity();
      continue;
    }
    double m = -std::numeric_limits<double>::infinity();
    for (int k = lo; k <= hi; ++k) {
      m = std::max(m, ld[k] + theta * score[k] + alpha * k);
    }
    // Terms more than CUT below the largest are counted at exp(-CUT)
    // each, so s0 stays an upper bound, without an exp each.
    double s0 = 0.0;
    double s1 = 0.0;
    double s2 = 0.0;
    int small = 0;
    for (int k = lo; k <= hi; ++k) {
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
// take more than MAX_TERMS terms an evaluation; and 1 where the bound is
// X-squared's cut one (below), whose theta and alpha are then those of its
// second part, else 0.
extern "C" attribute_visible SEXP C_chernoff_bound(SEXP counts, SEXP prob,
                                                   SEXP statistic) {
  plivex::TiltedTest test;
  plivex::read_tilted_test(counts, prob, statistic, "C_chernoff_bound", &test);
  const int K = test.K;
  const int n = test.n;
  const int stat = test.stat;
  const bool impossible = test.impossible;
  const double u_star = test.u_star;
  const double *const lambda = test.lambda;
  const double *const top = test.top;
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 4));
  double *const res = REAL(out);
  res[0] = 0.0;
  res[1] = 0.0;
  res[2] = 0.0;
  res[3] = 0.0;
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
  const double log_pn = plivex::log_dpois(n, n);
  const Terms terms = fill_terms(lambda, top, K, n, stat);
  // The convex exponent's minimum over theta, from theta = 1 (golden.h),
  // each theta with its best alpha; sets *theta and *alpha to where it is.
  auto minimum = [&](double *const theta, double *const alpha_at) {
    double alpha = 0.0;
    double best_B = std::numeric_limits<double>::infinity();
    auto tracked = [&](const double t) {
      const double v = best_alpha(terms, top, K, n, t, &alpha) - t * u_star - log_pn;
      if (v < best_B) {
        best_B = v;
        *alpha_at = alpha;
      }
      return v;
    };
    double fb = 0.0;
    *theta = plivex::golden_minimum(tracked, 1.0, THETA_MAX, 2.0, 1e-4, &fb);
    return fb;
  };
  double theta = 0.0;
  double alpha = 0.0;
  double fb = minimum(&theta, &alpha);
  if (stat == plivex::CHISQ && !plivex::jump_held()) {
    // X-squared's score grows like k^2 / (n p_i), faster than log dpois
    // falls, so a category of small n p_i makes every M_i(theta) huge
    // (its terms climb towards k = n) and the bound above says nothing.
    // Cut instead: with I_i the counts of category i whose own score is
    // below u*,
    //   p <= sum_i Pr(Y_i not in I_i) + Pr(U >= u*, every Y_i in I_i),
    // the first from Y_i ~ Binomial(n, p_i) exactly, the second the bound
    // above with each M_i summed over I_i alone (the same Markov
    // inequality, on the event times the indicators). A count outside I_i
    // passes u* by itself, so each of those terms is at most p.
    double log_tails = -std::numeric_limits<double>::infinity();
    bool empty = false;
    int i = 0;
    for (int j = 0; j < Rf_length(prob); ++j) {
      if (!(REAL(prob)[j] > 0.0)) continue;
      const double *const score = terms.score + std::size_t(i) * (n + 1);
      int lo = 0;
      while (lo <= n && score[lo] >= u_star) ++lo;
      int hi = n;
      while (hi >= lo && score[hi] >= u_star) --hi;
      terms.lo[i] = lo;
      terms.hi[i] = hi;
      if (hi < lo) empty = true;
      const double pj = REAL(prob)[j];
      if (lo > 0) {
        log_tails = plivex::log_add(log_tails, plivex::log_binom_tail(lo - 1, n, pj, true));
      }
      if (hi < n) {
        log_tails = plivex::log_add(log_tails, plivex::log_binom_tail(hi + 1, n, pj, false));
      }
      ++i;
    }
    double cut_theta = 0.0;
    double cut_alpha = 0.0;
    const double cut_B = empty ? -std::numeric_limits<double>::infinity()
                               : minimum(&cut_theta, &cut_alpha);
    // pbinom's rounding, relative 1e-9, keeps it an upper bound.
    const double cut = plivex::log_add(log_tails, cut_B) + 1e-9;
    if (cut < fb && !plivex::jump_held()) {
      fb = cut;
      theta = cut_theta;
      alpha = cut_alpha;
      res[3] = 1.0;
    }
  }
  if (plivex::jump_held()) {
    UNPROTECT(1);
    plivex::resume_jump();
  }
  // No bound above 1: the event's probability is at most 1.
  res[0] = std::min(0.0, fb);
  res[1] = fb < 0.0 ? theta : 0.0;
  res[2] = fb < 0.0 ? alpha : 0.0;
  if (!(fb < 0.0)) res[3] = 0.0;
  UNPROTECT(1);
  return out;
}
