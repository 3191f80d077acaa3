// Multinomial probability, exported by name for callers in compiled code.
#include <cmath>

#include "scores.h"

extern "C" attribute_visible double dmultinom(const int n_variants,
                                              const double *const prob,
                                              const int *const counts) {
  // exp(-Inf) is exactly +0.0, the probability of an impossible vector.
  return std::exp(plivex::log_multinom(n_variants, prob, counts));
}
