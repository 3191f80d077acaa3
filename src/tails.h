// The count of a search, and the binomial tails that settle the ends of
// a line at once.
#ifndef PLIVEX_TAILS_H
#define PLIVEX_TAILS_H

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <cmath>

#include "search.h"

namespace plivex {
namespace exact {

// Adds mass exp(log_base) * lin to the count.
inline void add_scaled(Search *const s, const double log_base,
                       const double lin) {
  s->mass.add(log_base, lin);
}

inline void add_mass(Search *const s, const double log_mass) {
  add_scaled(s, log_mass, 1.0);
}

// Adds M times the probability that a binomial(r, q) count lies outside
// [lo, hi], given lq = log q and lq1 = log(1 - q). A tail on the far side
// of the mode is summed outwards from its inner end, each term a ratio of
// the previous one, until the terms no longer change the sum: exact to
// rounding, a few multiplications a term (the reciprocals come from the
// table where there is one), and a far tail's terms shrink fast. R's
// pbinom() is left the tails that hold the mode, whose mass is large: on
// the log scale it underflows to -Inf in far tails (below about 1e-308 of
// the line's mass), which would lose them.
// The two tails' masses, each as exp(log_base) * lin, go to `emit`.
template <typename Emit>
inline void for_tails(Search *const s, const double log_m, const int r,
                      const double lq, const double lq1, const int lo,
                      const int hi, const Emit &emit) {
  if (lo <= 0 && hi >= r) return;
  const double odds = std::exp(lq - lq1);
  const int mode = static_cast<int>(std::floor((r + 1.0) / (1.0 + 1.0 / odds)));
  const double *const lfact = s->lfact;
  const double *const inv = s->inv;
  auto lf = [=](const int c) {
    return lfact != nullptr ? lfact[c] : Rf_lgammafn(c + 1.0);
  };
  auto log_d = [=](const int z) {
    return lf(r) - lf(z) - lf(r - z) + z * lq + (r - z) * lq1;
  };
  const bool direct = odds > 0.0 && std::isfinite(odds);
  auto recip = [=](const int c) { return inv != nullptr ? inv[c] : 1.0 / c; };
  const double q = std::exp(lq);
  if (lo > 0) {
    // Going down from lo - 1 the terms only shrink when it is not above the
    // mode.
    if (direct && lo - 1 <= mode) {
      double t = 1.0;
      double sum = 1.0;
      const double inv_odds = 1.0 / odds;
      int z = lo - 1;
      for (; z > 0 && t > 1e-17 * sum; --z) {
        t *= z * recip(r - z + 1) * inv_odds;
        sum += t;
      }
      s->work += 1 + (lo - 1 - z) / 16;
      emit(log_m + log_d(lo - 1), sum);
    } else {
      emit(log_m + Rf_pbinom(lo - 1.0, r, q, 1, 1), 1.0);
      s->work += 20;
    }
  }
  if (hi < r) {
    if (direct && hi + 1 >= mode) {
      double t = 1.0;
      double sum = 1.0;
      int z = hi + 1;
      for (; z < r && t > 1e-17 * sum; ++z) {
        t *= (r - z) * odds * recip(z + 1);
        sum += t;
      }
      s->work += 1 + (z - hi - 1) / 16;
      emit(log_m + log_d(hi + 1), sum);
    } else {
      emit(log_m + Rf_pbinom(hi, r, q, 0, 1), 1.0);
      s->work += 20;
    }
  }
}

inline void add_tails(Search *const s, const double log_m, const int r,
                      const double lq, const double lq1, const int lo,
                      const int hi) {
  for_tails(s, log_m, r, lq, lq1, lo, hi,
            [s](const double log_base, const double lin) {
              add_scaled(s, log_base, lin);
            });
}

}  // namespace exact
}  // namespace plivex

#endif  // PLIVEX_TAILS_H
