// The branch and bound over the categories: a node's children that wholly
// count form two binomial tails, those that cannot count one interval, and
// only the ones in between are opened; where a run of equal p ends the
// order, an opened child's rest is the walk over its partitions.
#ifndef PLIVEX_BRANCH_BOUND_H
#define PLIVEX_BRANCH_BOUND_H

#include <Rinternals.h>

#include <algorithm>

#include "binomial.h"
#include "bounds.h"
#include "partitions.h"
#include "search.h"
#include "steps.h"
#include "tails.h"

namespace plivex {
namespace exact {

// The first probe of a search for where a node's children or a line cross
// the threshold (last_above()), or 0 for a plain bisection: 1 where the
// count's binomial spread at r trials and q is under one count and the run
// is long (r >= 16), a rare category against a common one, whose crossing
// then lies a count or two from the peak, where a bisection over the r
// trials takes log2 r steps. A wider spread puts the crossing some spreads
// out, and a corner's or a far tail's at the end, where probing would add
// steps.
inline int spread_step(const int r, const double q) {
  return r >= 16 && r * q * (1.0 - q) < 1.0 ? 1 : 0;
}

// The last two categories: outcomes z, r - z with probabilities
// M * dbinom(z, r, q), and scores sc + line_score(z). The scores are
// concave in z, so the outcomes that do not count form one interval
// [lo, hi] around the peak; the two tails outside it are binomial tail
// probabilities.
inline void settle_line(Search *const s, const int j, const int r,
                        const double sc, const double log_m) {
  auto g = [=](const int z) { return sc + line_score(s, j, r, z); };
  const int peak = line_peak(s, j, r);
  const double thr = s->threshold;
  if (g(peak) <= thr) {
    add_mass(s, log_m);
    return;
  }
  const double q = s->prob[j] / (s->prob[j] + s->prob[j + 1]);
  const int step = spread_step(r, q);
  const int lo = last_above(s, g, peak, 0, thr, step);
  const int hi = last_above(s, g, peak, r, thr, step);
  add_tails(s, log_m, r, s->log_prob[j] - s->log_rest[j],
            s->log_prob[j + 1] - s->log_rest[j], lo, hi);
}

// A node at level j with at least three categories left, r trials left,
// total log-probability log_m and score prefix sc, that straddles the
// threshold; `a` is log(n!) plus the sum over i < j of
// (y_i log p_i - log y_i!). Its child y (the count in category j) has
// outcomes of score at most
//   g(y) = sc + f_j(y) + max_score(j + 1, r - y)
// and at least
//   h(y) = sc + f_j(y) + min_score(j + 1, r - y).
// Both are concave in y: the score is a sum of concave terms, one per
// category, maximising it over the other categories keeps it concave, and
// so does taking the least of the f_i. So the children that wholly count
// form two tails, g <= thr, whose mass is a binomial tail; the ones that do
// not count at all, h > thr, form one interval; only those in between are
// opened.
inline void open_node(Search *const s, const int j, const int r, const double a,
                      const double sc, const double log_m) {
  if (!keep_going(s)) return;

  const double thr = s->threshold;
  const double lp = s->log_prob[j];
  const double lr = s->log_rest[j + 1];
  const double *const lfact = s->lfact;
  auto child_a = [=](const int y) { return a + (y * lp - lfact[y]); };
  auto child_m = [=](const int y) {
    return child_a(y) - lfact[r - y] + (r - y) * lr;
  };
  auto child_sc = [=](const int y) { return sc + f(s, j, y); };
  auto g = [=](const int y) {
    return child_sc(y) + max_score(s, j + 1, r - y);
  };
  auto h = [=](const int y) {
    return child_sc(y) + min_score(s, j + 1, r - y);
  };

  // The node's best completion lies in its best child.
  const int top = static_cast<int>(best_of(s, j, r)[1]);
  const int step = spread_step(r, std::exp(lp - s->log_rest[j]));
  const int lo = last_above(s, g, top, 0, thr, step);
  const int hi = last_above(s, g, top, r, thr, step);
  add_tails(s, log_m, r, lp - s->log_rest[j], lr - s->log_rest[j], lo, hi);

  // h is the score of a line over categories j and j + 1.
  int peak = line_peak(s, j, r);
  peak = std::min(std::max(peak, lo), hi);
  int skip_lo = hi + 1;
  int skip_hi = hi;
  if (h(peak) > thr) {
    skip_lo = last_above(s, h, peak, lo, thr);
    skip_hi = last_above(s, h, peak, hi, thr);
  }
  const int left = s->k - j - 1;
  // Each child is checked against the work limit and for an interrupt, not
  // only those that open nodes: at three categories every child is a line
  // (a few binary searches), and n + 1 of them pass unchecked otherwise.
  for (int y = lo; y <= hi && !s->stopped && keep_going(s); ++y) {
    if (y == skip_lo) {
      y = skip_hi;
      continue;
    }
    s->work += 1;
    if (j + 1 == s->walk_from) {
      walk_run(s, r - y, child_a(y), child_sc(y));
    } else if (left == 2) {
      settle_line(s, j + 1, r - y, child_sc(y), child_m(y));
    } else {
      open_node(s, j + 1, r - y, child_a(y), child_sc(y), child_m(y));
    }
    if (j == 0) s->done = (y - lo + 1.0) / (hi - lo + 1.0);
  }
}

// The whole outcome space: n trials over the k categories; `base` is the
// score's constant.
inline void settle_root(Search *const s, const double base) {
  const int n = s->n;
  const double log_m = n * s->log_rest[0];
  s->work += 1;
  if (s->k == 1) {
    if (base + f(s, 0, n) <= s->threshold) add_mass(s, log_m);
  } else if (s->k == 2 && s->statistic == PROB) {
    settle_two(s, log_m);
  } else if (s->k == 2) {
    settle_line(s, 0, n, base, log_m);
  } else if (base + max_score(s, 0, n) <= s->threshold) {
    add_mass(s, log_m);
  } else if (!(base + min_score(s, 0, n) > s->threshold)) {
    open_node(s, 0, n, s->lfact[n], base, log_m);
  }
}

}  // namespace exact
}  // namespace plivex

#endif  // PLIVEX_BRANCH_BOUND_H
