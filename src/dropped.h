// An upper bound on the mass that the tempered tables (tempered.h) leave
// out of the normaliser, so that the Chernoff bound built on them holds.
#ifndef PLIVEX_DROPPED_H
#define PLIVEX_DROPPED_H

#include <R.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "tempered.h"

namespace plivex {

// log(exp(a) + exp(b)), exact where either is -Inf.
inline double log_add(const double a, const double b) {
  if (a == -std::numeric_limits<double>::infinity()) return b;
  if (b == -std::numeric_limits<double>::infinity()) return a;
  const double m = std::max(a, b);
  return m + std::log1p(std::exp(-std::fabs(a - b)));
}

// log of a binomial tail, P(K <= k) (lower) or P(K >= k), k off the
// mean on the tail's side. R's pbinom() (through pbeta's power series) is
// wrong far in the tails at large m: at m = 1e9, pi = 1e-6 it gives
// log P(K <= 37) = -344.9 for -843.7, or -Inf; that would raise an importance
// weight hundreds of orders, or drop a tail from a bound. The tail is summed
// instead from its inner end outward, from dbinom() (accurate at any m):
// the terms' ratios fall away from the mode, so the sum stops once the
// geometric series of the last ratio, a bound on the rest, is below
// 1e-17 of it. Near the mean (more than TAIL_TERMS terms, the tail then
// not small) pbinom() stands.
constexpr int TAIL_TERMS = 2000;
inline double log_binom_tail(const int k, const int m, const double pi,
                             const bool lower) {
  const double odds = std::log1p(-pi) - std::log(pi);  // log (1 - pi) / pi
  double sum = 1.0;
  double term = 1.0;
  for (int i = 1; i <= TAIL_TERMS; ++i) {
    // The next term's ratio to the last: k - i + 1 down to k - i, or
    // k + i - 1 up to k + i.
    const std::int64_t j = lower ? std::int64_t(k) - i + 1 : std::int64_t(k) + i;
    if (lower ? j <= 0 : j > m) {
      return Rf_dbinom(k, m, pi, 1) + std::log(sum);
    }
    const double r =
        lower ? std::exp(std::log(double(j)) - std::log(m - j + 1.0) + odds)
              : std::exp(std::log(m - j + 1.0) - std::log(double(j)) - odds);
    if (!(r < 1.0)) break;
    term *= r;
    sum += term;
    if (term * r / (1.0 - r) < 1e-17 * sum) {
      return Rf_dbinom(k, m, pi, 1) + std::log(sum);
    }
  }
  return lower ? Rf_pbinom(k, m, pi, 1, 1) : Rf_pbinom(k - 1, m, pi, 0, 1);
}

// log of a_0 (1 + r + ... + r^m) for log r = log_r: a tail of a log-concave
// sequence is at most this when a_0 is its first term and r the ratio of
// its first two terms.
inline double log_geometric(const double log_a0, const double log_r,
                            const int m) {
  if (m < 0) return -std::numeric_limits<double>::infinity();
  if (log_r < -1e-12) {
    return log_a0 - std::log1p(-std::exp(log_r)) +
           std::log1p(-std::exp(log_r * (m + 1.0)));
  }
  // Ratios of 1 or more: m + 1 terms, none above the last.
  return log_a0 + std::log(m + 1.0) + std::max(0.0, log_r) * m;
}

// Tilts s at which the mass the tables leave out is bounded: 0 and
// +-1e-5 2^k up to about 10, a factor of 2 apart, which keeps a Gaussian
// tail's Chernoff exponent within 18% of its best.
constexpr int N_TILTS = 43;
inline double tilt_at(const int g) {
  if (g == 0) return 0.0;
  const double s = 1e-5 * std::ldexp(1.0, (g - 1) / 2);
  return g % 2 ? s : -s;
}

// Per category i and tilt t (row i, column g of full and tail): t c_i +
// log M_i(t), M_i the transform of its law over all of 0..n, and the same
// of the part outside its support; transforms centred on each law's mean
// c_i, so that their logs stay in range at the largest tilts.
inline void fill_transforms(const Category *const cat, const int K, const int n,
                            const double *const lambda, const double *const top,
                            const double theta, const double beta,
                            const int statistic, double *const full,
                            double *const tail) {
  const double neg_inf = -std::numeric_limits<double>::infinity();
  int longest = 1;
  for (int i = 0; i < K; ++i)
    longest = std::max(longest, cat[i].hi - cat[i].lo + 1);
  double *const lq =
      reinterpret_cast<double *>(R_alloc(longest, sizeof(double)));
  for (int i = 0; i < K; ++i) {
    const Category *const c = &cat[i];
    const double centre = c->mean;
    auto log_q = [&](const int k) {
      const double ld = log_dpois(k, lambda[i]);
      return ld - top[i] +
             theta * category_score(statistic, k, lambda[i], top[i], ld) +
             beta * k - c->log_qmax;
    };
    const double below = c->lo > 0 ? log_q(c->lo - 1) : neg_inf;
    const double above = c->hi < n ? log_q(c->hi + 1) : neg_inf;
    const double at_lo = std::log(c->q[0]);
    const double at_hi = std::log(c->q[c->hi - c->lo]);
    // G's and X-squared's laws may turn convex towards an end (see
    // fill_category()): past that turn a tail is at most as many terms as
    // it has times the larger of its end and of what the concave part can
    // reach.
    const bool turns = statistic != plivex::PROB;
    const double end_0 = turns && c->lo > 0 ? log_q(0) : neg_inf;
    const double end_n = turns && c->hi < n ? log_q(n) : neg_inf;
    const int len = c->hi - c->lo + 1;
    for (int k = 0; k < len; ++k) lq[k] = std::log(c->q[k]);
    for (int g = 0; g < N_TILTS; ++g) {
      const double t = tilt_at(g);
      double m = neg_inf;
      for (int k = 0; k < len; ++k) {
        m = std::max(m, lq[k] + t * (c->lo + k - centre));
      }
      // q(k) exp(t (k - centre) - m) by a running factor, walked from the
      // end where the factor is largest, so that it only ever shrinks (and
      // what underflows is negligible); each term is at most 1.
      double s = 0.0;
      if (t >= 0.0) {
        const double step = std::exp(-t);
        double f = std::exp(t * (c->hi - centre) - m);
        for (int k = len - 1; k >= 0; --k, f *= step) s += c->q[k] * f;
      } else {
        const double step = std::exp(t);
        double f = std::exp(t * (c->lo - centre) - m);
        for (int k = 0; k < len; ++k, f *= step) s += c->q[k] * f;
      }
      double out = neg_inf;
      if (c->hi < n) {
        const int m = n - c->hi - 1;
        const double a0 = above + t * (c->hi + 1 - centre);
        const double r = (above - at_hi) + t;
        out = log_add(out, log_geometric(a0, r, m));
        if (turns) {
          const double peak =
              std::max(end_n + t * (n - centre), a0 + std::max(0.0, r) * m);
          out = log_add(out, std::log(m + 1.0) + peak);
        }
      }
      if (c->lo > 0) {
        const int m = c->lo - 1;
        const double a0 = below + t * (c->lo - 1 - centre);
        const double r = (below - at_lo) - t;
        out = log_add(out, log_geometric(a0, r, m));
        if (turns) {
          const double peak =
              std::max(end_0 + t * (0 - centre), a0 + std::max(0.0, r) * m);
          out = log_add(out, std::log(m + 1.0) + peak);
        }
      }
      full[std::size_t(i) * N_TILTS + g] =
          t * centre + log_add(m + std::log(s), out);
      tail[std::size_t(i) * N_TILTS + g] = t * centre + out;
    }
  }
}

// An upper bound on the log of the mass the tables drop from F_0(n): the
// outcomes of total n that have a count outside its category's support,
// or a suffix sum outside its window. The tables hold every other outcome
// exactly, so log F_0(n) plus this bounds the normaliser from above, and
// the Chernoff bound built on it holds whatever the windows missed.
//
// The bounds are Chernoff bounds of the per-category laws over all of
// 0..n: for any s and g >= 0, the outcomes of total n with S_j >= h weigh
// at most exp(-s n - g h) prod_{i<j} M_i(s) prod_{i>=j} M_i(s + g), M_i
// the law's transform (the same with g <= 0 for S_j <= h); and those with
// y_i outside its support at most exp(-s n) prod_{l != i} M_l(s) times the
// transform of the part of q_i outside it. Each M_i is the sum over the
// support plus the tails past it, bounded by geometric series: below
// theta = 1 each law is log-concave, so its ratios of neighbours only fall
// away from the peak. Tables over all of 0..n (theta >= 0.999) drop
// nothing. The scale of each law (its exp(log_qmax)) and the shift beta
// are those of the tables, so the bound is in their units.
inline double log_dropped(const Category *const cat, const Suffix *const suf,
                          const int K, const int n, const double *const lambda,
                          const double *const top, const double theta,
                          const double beta, const int statistic) {
  const double neg_inf = -std::numeric_limits<double>::infinity();
  if (spans_all(theta)) return neg_inf;
  double *const full = reinterpret_cast<double *>(
      R_alloc(std::size_t(K) * N_TILTS, sizeof(double)));
  double *const tail = reinterpret_cast<double *>(
      R_alloc(std::size_t(K) * N_TILTS, sizeof(double)));
  fill_transforms(cat, K, n, lambda, top, theta, beta, statistic, full, tail);
  // Running sums over the categories before j, per tilt.
  double *const pre = reinterpret_cast<double *>(
      R_alloc(std::size_t(K + 1) * N_TILTS, sizeof(double)));
  for (int g = 0; g < N_TILTS; ++g) pre[g] = 0.0;
  for (int i = 0; i < K; ++i) {
    for (int g = 0; g < N_TILTS; ++g) {
      pre[std::size_t(i + 1) * N_TILTS + g] =
          pre[std::size_t(i) * N_TILTS + g] +
          full[std::size_t(i) * N_TILTS + g];
    }
  }
  const double *const all = pre + std::size_t(K) * N_TILTS;
  double dropped = neg_inf;
  for (int i = 0; i < K; ++i) {
    if (cat[i].lo == 0 && cat[i].hi == n) continue;
    double best = std::numeric_limits<double>::infinity();
    for (int g = 0; g < N_TILTS; ++g) {
      const std::size_t at = std::size_t(i) * N_TILTS + g;
      best = std::min(best, all[g] - full[at] + tail[at] - tilt_at(g) * n);
    }
    dropped = log_add(dropped, best);
  }
  for (int j = 1; j < K; ++j) {
    const double *const a = pre + std::size_t(j) * N_TILTS;
    for (int side = 0; side < 2; ++side) {
      // Outcomes with S_j >= h (side 0) or S_j <= h (side 1).
      if (side == 0 && suf[j].hi >= n) continue;
      if (side == 1 && suf[j].lo <= 0) continue;
      const double h = side == 0 ? suf[j].hi + 1.0 : suf[j].lo - 1.0;
      double best = std::numeric_limits<double>::infinity();
      for (int ga = 0; ga < N_TILTS; ++ga) {
        const double s = tilt_at(ga);
        for (int gb = 0; gb < N_TILTS; ++gb) {
          const double sg = tilt_at(gb);
          if (side == 0 ? sg < s : sg > s) continue;
          const double rest = all[gb] - a[gb];  // categories j.. K-1
          best = std::min(best, a[ga] + rest - s * n - (sg - s) * h);
        }
      }
      dropped = log_add(dropped, best);
    }
  }
  return dropped;
}

}  // namespace plivex

#endif  // PLIVEX_DROPPED_H
