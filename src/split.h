// X-squared split at its threshold u*: with I_i the counts of category i
// whose own term (k - n p_i)^2 / (n p_i) is below u*,
//   p = P(A) + P(B),  A = some count outside its I_i,
//                     B = every count inside, and X-squared at least u*.
// A count outside I_i passes u* by itself, so A lies inside the event. This
// file holds the intervals and P(A), exactly; importance.cpp samples B from
// the tempered laws cut to the intervals.
#ifndef PLIVEX_SPLIT_H
#define PLIVEX_SPLIT_H

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "dropped.h"
#include "scores.h"
#include "search.h"
#include "tails.h"
#include "tempered.h"

namespace plivex {

// Steps of one count of a window in P(A)'s sum: a dpois, a binomial
// tail's terms (a few to tens) and its lgamma calls.
constexpr double OUTSIDE_STEPS = 4.0;

// The counts 0..n of a category whose X-squared term is below u*: an
// interval around lambda, as the term is convex in k. Returns false if it
// is empty (every outcome then passes u*).
inline bool below_threshold(const double lambda, const int n,
                            const double u_star, int *const lo,
                            int *const hi) {
  auto term = [&](const int k) {
    return category_score(CHISQ, k, lambda, 0.0, 0.0);
  };
  // The count of least term is the integer nearest lambda, within 0..n.
  int m = static_cast<int>(std::min(std::floor(lambda), double(n)));
  if (m < n && term(m + 1) < term(m)) ++m;
  if (!(term(m) < u_star)) return false;
  // The ends start where the term crosses u*, lambda -+ sqrt(u* lambda),
  // and are then set by the term itself, so that a count of 2^31 - 1
  // takes a few steps and not n.
  const double reach = std::sqrt(u_star * lambda);
  int a = static_cast<int>(std::min(double(m), std::max(0.0, std::floor(lambda - reach))));
  while (a < m && !(term(a) < u_star)) ++a;
  while (a > 0 && term(a - 1) < u_star) --a;
  int b = static_cast<int>(std::max(double(m), std::min(double(n), std::ceil(lambda + reach))));
  while (b > m && !(term(b) < u_star)) --b;
  while (b < n && term(b + 1) < u_star) ++b;
  *lo = a;
  *hi = b;
  return true;
}

// The steps of P(A): its convolutions (madd_steps a multiply-add) over the
// suffix windows of the intervals, which cover every reachable total, and
// a binomial tail per count of each window.
inline double outside_cost(const int *const lo, const int *const hi,
                           const int K, const int n, const double madd_steps) {
  double cost = 0.0;
  double reach_lo = 0.0;
  double reach_hi = 0.0;
  for (int j = K - 1; j >= 0; --j) {
    reach_lo += lo[j];
    reach_hi += hi[j];
    const double window =
        std::min(double(n), reach_hi) - std::min(double(n), reach_lo) + 1.0;
    cost += madd_steps * window * (hi[j] - lo[j] + 1.0) + OUTSIDE_STEPS * window;
  }
  return cost;
}

// The most the entries of the suffix table F_j that underflowed (to 0 or
// below DBL_MIN) can be off, in the units of F_j's table, for tables of
// laws cut to their supports whole (fill_suffixes(), full): every entry of
// a law or a table is at most 1 and off by at most DBL_MIN where it
// underflowed, so the error e_j of F_j's entries follows from e_{j+1}
// through the convolution (a support's len terms) and the division by the
// table's largest entry top_j, and adds DBL_MIN for that division's own
// underflow:
//   e_j = len_j (e_{j+1} + DBL_MIN (1 + e_{j+1})) / top_j + DBL_MIN,
// from e_{K-1} = DBL_MIN. Returns log e_j.
inline double log_underflow(const Category *const cat, const Suffix *const suf,
                            const int K, const int j) {
  double e = DBL_MIN;
  for (int i = K - 2; i >= j; --i) {
    const double len = cat[i].hi - cat[i].lo + 1.0;
    const double log_top = suf[i].log_scale - suf[i + 1].log_scale;
    e = std::exp(std::log(len * (e + DBL_MIN * (1.0 + e))) - log_top) + DBL_MIN;
  }
  return std::log(e);
}

// log P(Bin(r, q) outside [lo, hi]), 0 <= lo <= hi <= r, given lq = log q
// and lq1 = log(1 - q), both finite: a tail beyond the mode summed term by
// term (tails.h), one that holds the mode as one minus the far tail past
// its end, which is at most about a half. So no tail goes through
// pbinom(), whose log tails underflow far out.
inline double log_binomial_outside(Search *const tails, const int r,
                                   const double lq, const double lq1,
                                   const int lo, const int hi) {
  const double odds = std::exp(lq - lq1);
  const int mode = static_cast<int>(std::floor((r + 1.0) / (1.0 + 1.0 / odds)));
  // log of the probability outside [a, b], for a call whose one tail is
  // on the far side of the mode.
  auto far = [&](const int a, const int b) {
    LogSum sum;
    exact::for_tails(tails, 0.0, r, lq, lq1, a, b,
                     [&](const double log_base, const double lin) {
                       sum.add(log_base, lin);
                     });
    return sum.log();
  };
  auto one_minus = [](const double l) {
    return l < -0.6931 ? std::log1p(-std::exp(l)) : std::log(-std::expm1(l));
  };
  double out = -std::numeric_limits<double>::infinity();
  if (lo > 0) {
    out = lo - 1 <= mode ? far(lo, r) : one_minus(far(0, lo - 1));
  }
  if (hi < r) {
    out = log_add(out, hi + 1 >= mode ? far(0, hi) : one_minus(far(hi + 1, r)));
  }
  return out;
}

// log P(A), the last category outside its interval taken first: category i
// outside, every later one inside. Given the later ones' total t (their
// suffix law F_{i+1}(t) under independent Poisson laws cut to their
// intervals), the earlier ones and i are independent Poissons of total
// n - t, i's share of them binomial, so
//   P(A) = sum_i sum_t F_{i+1}(t) dpois(n - t, L_i)
//          P(Bin(n - t, lambda_i / L_i) outside I_i) / dpois(n, n),
// with L_i = lambda_0 + ... + lambda_i (category 0 takes all of n - t).
// cat and suf are the untilted cut laws (theta 0, beta 0) and their
// suffix tables over every reachable total (fill_suffixes(), full), so
// nothing is dropped; the binomial tails are summed term by term
// (tails.h), and the whole sum is compensated (LogSum). Entries of the
// tables that underflowed drop out, so P(A) only falls; *log_slack gets
// the log of the most they can hold (log_underflow(), the dpois terms
// summing to at most 1 over t), which an upper bound adds. Adds its steps
// to *work.
inline double log_outside(const Category *const cat, const Suffix *const suf,
                          const int K, const int n, const double *const lambda,
                          const double *const top, double *const work,
                          double *const log_slack) {
  LogSum slack;
  Search tails{};
  tails.lfact = nullptr;
  tails.inv = nullptr;
  LogSum total;
  // log of the unscaled F_{i+1}: its table's scale and the laws' own.
  double log_after = 0.0;
  // L_i summed forwards: taken as the total less the later lambdas, a
  // prefix of tiny lambdas would round to 0 or below, and log(1 - q) with
  // it.
  double prefix[MAX_VARIANTS];
  double acc = 0.0;
  for (int j = 0; j < K; ++j) prefix[j] = acc += lambda[j];
  // i from the last category down: log_after gains a term a step.
  for (int i = K - 1; i >= 0; --i) {
    const int t_lo = i == K - 1 ? 0 : suf[i + 1].lo;
    const int t_hi = i == K - 1 ? 0 : std::min(n, suf[i + 1].hi);
    const double log_scale = i == K - 1 ? 0.0 : suf[i + 1].log_scale + log_after;
    const double L = prefix[i];
    const double L_before = i > 0 ? prefix[i - 1] : 0.0;
    if (i < K - 1) slack.add(log_underflow(cat, suf, K, i + 1) + log_scale, 1.0);
    const double lq = std::log(lambda[i] / L);
    const double lq1 = std::log(L_before / L);
    for (std::int64_t t = t_lo; t <= t_hi; ++t) {  // t_hi may be 2^31 - 1
      const double f = i == K - 1 ? 1.0 : suf[i + 1].f[t - suf[i + 1].lo];
      if (!(f > 0.0)) continue;
      const int m = static_cast<int>(n - t);
      const double base = std::log(f) + log_scale + log_dpois(m, L);
      if (i == 0 || m < cat[i].lo) {
        // Category 0 holds all of m; below lo every share is outside.
        if (i > 0 || m < cat[0].lo || m > cat[0].hi) total.add(base, 1.0);
      } else {
        total.add(base + log_binomial_outside(&tails, m, lq, lq1, cat[i].lo,
                                              std::min(cat[i].hi, m)),
                  1.0);
      }
    }
    *work += OUTSIDE_STEPS * (t_hi - t_lo + 1.0);
    log_after += top[i] + cat[i].log_qmax;
  }
  *work += tails.work;
  *log_slack = slack.log() - log_dpois(n, n);
  return total.log() - log_dpois(n, n);
}

}  // namespace plivex

#endif  // PLIVEX_SPLIT_H
