// Minimising a convex function of one tilt on [0, top]: the tilts of the
// importance sampler's bound and of the bound from sums alone.
#ifndef PLIVEX_GOLDEN_H
#define PLIVEX_GOLDEN_H

#include <algorithm>

namespace plivex {

// A bracket from `start` (growing by `grow` while f falls, up to `top`;
// else shrinking by it down to `start * floor`), then golden-section steps
// (Kiefer 1953) to 1e-3 of the tilt. f(0) is taken as no lower than any
// value found, as for a bound's exponent, which is 0 there. Returns the
// best tilt found and sets *f_best to its value; f is called at every
// tilt tried, the best among them last unless another was.
template <typename F>
double golden_minimum(const F &f, const double start, const double top,
                      const double grow, const double floor,
                      double *const f_best) {
  double b = start;
  double fb = f(b);
  double a = 0.0;
  double c = std::min(top, grow * b);
  double fc = c > b ? f(c) : fb;
  while (fc < fb && c < top) {
    a = b;
    b = c;
    fb = fc;
    c = std::min(top, grow * c);
    fc = f(c);
  }
  if (a == 0.0 && !(fc < fb)) {
    // f may fall below start: walk down towards 0.
    for (double down = b / grow; down > floor * start; down /= grow) {
      const double fd = f(down);
      if (!(fd < fb)) {
        a = down;
        break;
      }
      c = b;
      fc = fb;
      b = down;
      fb = fd;
    }
  }
  if (fc < fb) a = b;  // the minimum is at top
  const double golden = 0.381966011250105;
  double lo = a;
  double hi = c;
  for (int it = 0; it < 60 && hi - lo > 1e-3 * std::max(b, 1e-3); ++it) {
    const double t =
        b - lo > hi - b ? b - golden * (b - lo) : b + golden * (hi - b);
    const double ft = f(t);
    if (ft < fb) {
      (t < b ? hi : lo) = b;
      b = t;
      fb = ft;
    } else {
      (t < b ? lo : hi) = t;
    }
  }
  *f_best = fb;
  return b;
}

}  // namespace plivex

#endif  // PLIVEX_GOLDEN_H
