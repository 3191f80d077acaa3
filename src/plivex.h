// Declarations shared by the probability function and the test routines.
#ifndef PLIVEX_PLIVEX_H
#define PLIVEX_PLIVEX_H

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include <Rmath.h>

// Largest number of variants the entry point accepts; it sizes the scratch
// vectors, so it is also the guard on every fixed array in the library.
constexpr int MAX_VARIANTS = 1000;

extern "C" double dmultinom(int n_variants, const double *prob,
                            const int *counts);

namespace plivex {

// Multinomial log-probability of `counts` under `prob`, the number of trials
// being the sum of the counts. The terms and their order are fixed: the
// exported probability and every comparison in the test depend on getting
// the same double from the same counts. An impossible vector (a positive
// count where the probability is zero) gives -Inf, but only after both
// passes, so the host calls made do not depend on the data.
static inline double log_multinom(const int n_variants, const double *const prob,
                           const int *const counts) {
  if (n_variants <= 0) return Rf_lgammafn(1.0);

  // The total is kept in 64 bits: counts that each fit in an int can still
  // sum past its range.
  std::int64_t total = 0;
  bool impossible = false;
  for (int i = 0; i < n_variants; ++i) {
    total += counts[i];
    if (counts[i] > 0 && prob[i] == 0.0) impossible = true;
  }

  double log_p = Rf_lgammafn(static_cast<double>(total) + 1.0);
  for (int i = 0; i < n_variants; ++i) {
    if (prob[i] > 0.0) {
      const double a = static_cast<double>(counts[i]) * std::log(prob[i]);
      const double b = Rf_lgammafn(static_cast<double>(counts[i]) + 1.0);
      log_p = log_p + (a - b);
    }
  }
  return impossible ? -std::numeric_limits<double>::infinity() : log_p;
}

// Outcomes of equal probability can compute to log-probabilities a few ulps
// apart; an exact comparison would drop about half of such ties. 1e-7 is the
// slack R's exact tests allow; the second term grows with log(n!), the
// largest term a log-probability adds up. Every method compares against
// log P(x) plus this, so that they agree on which outcomes count.
static inline double tie_tolerance(const double lfact_size) {
  return 1e-7 + 64 * DBL_EPSILON * std::fabs(lfact_size);
}

}  // namespace plivex

#endif  // PLIVEX_PLIVEX_H
