// Two categories under the probability ordering: the binomial test. Its
// log-probabilities come from R's dbinom() (Loader 2000, "Fast and
// accurate computation of binomial probabilities": Stirling's series and
// a deviance form), whose rounding error is a few ulps of the
// log-probability and of log(2 pi n), so the tie rule's slack can be
// relative to those (two_tie_tolerance() in scores.h) instead of to
// log(n!), which is 6e-4 on the log scale at n = 2^31 - 1. The tails are
// summed from their inner ends on the same scale, so the p-value keeps its
// digits at any n.
#ifndef PLIVEX_BINOMIAL_H
#define PLIVEX_BINOMIAL_H

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <cmath>

#include "bounds.h"
#include "search.h"
#include "tails.h"

namespace plivex {
namespace exact {

// The two categories' probabilities as those of a binomial, q for the
// search's first category and q1 = 1 - q for its second.
inline void two_probs(const Search *const s, double *const q,
                      double *const q1) {
  const double total = s->prob[0] + s->prob[1];
  *q = s->prob[0] / total;
  *q1 = s->prob[1] / total;
}

// log P(z of n trials in the first category), as dbinom(z, n, q, log =
// TRUE) computes it.
inline double two_log_p(const int z, const int n, const double q,
                        const double q1) {
  return Rf_dbinom_raw(static_cast<double>(z), static_cast<double>(n), q, q1,
                       1);
}

// The threshold of a two-category test of x (K counts in their original
// order): log P(x) plus the tie rule's slack.
inline double two_threshold(const Search *const s, const int *const x,
                            const int n) {
  double q;
  double q1;
  two_probs(s, &q, &q1);
  const double obs = two_log_p(x[s->order[0]], n, q, q1);
  return obs + two_tie_tolerance(static_cast<double>(n), obs);
}

// Adds the mass of the outcomes of at most the threshold: two tails, each
// summed outwards from its inner end, each term a ratio of the last,
// until the terms no longer change the sum; R's pbinom() takes a tail
// that holds the mode, where the terms would not shrink.
inline void settle_two(Search *const s, const double log_m) {
  const int n = s->n;
  double q;
  double q1;
  two_probs(s, &q, &q1);
  auto g = [=](const int z) { return two_log_p(z, n, q, q1); };
  int peak = static_cast<int>(std::floor((n + 1.0) * q));
  if (peak > n) peak = n;
  while (peak < n && g(peak + 1) > g(peak)) ++peak;
  while (peak > 0 && g(peak - 1) > g(peak)) --peak;
  const double thr = s->threshold;
  s->work += 1;
  if (g(peak) <= thr) {
    add_mass(s, log_m);
    return;
  }
  const int lo = last_above(s, g, peak, 0, thr);
  const int hi = last_above(s, g, peak, n, thr);
  const double odds = q / q1;
  const bool direct = odds > 0.0 && std::isfinite(odds);
  if (lo > 0) {
    if (direct && lo - 1 <= peak) {
      const double inv_odds = q1 / q;
      double t = 1.0;
      double sum = 1.0;
      int z = lo - 1;
      for (; z > 0 && t > 1e-17 * sum; --z) {
        t *= z / (n - z + 1.0) * inv_odds;
        sum += t;
      }
      s->work += 1 + (lo - 1 - z) / 16;
      add_scaled(s, log_m + g(lo - 1), sum);
    } else {
      add_mass(s, log_m + Rf_pbinom(lo - 1.0, n, q, 1, 1));
      s->work += 20;
    }
  }
  if (hi < n) {
    if (direct && hi + 1 >= peak) {
      double t = 1.0;
      double sum = 1.0;
      int z = hi + 1;
      for (; z < n && t > 1e-17 * sum; ++z) {
        t *= (n - z) / (z + 1.0) * odds;
        sum += t;
      }
      s->work += 1 + (z - hi - 1) / 16;
      add_scaled(s, log_m + g(hi + 1), sum);
    } else {
      add_mass(s, log_m + Rf_pbinom(hi, n, q, 0, 1));
      s->work += 20;
    }
  }
}

}  // namespace exact
}  // namespace plivex

#endif  // PLIVEX_BINOMIAL_H
