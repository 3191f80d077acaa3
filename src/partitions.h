// The walk over the partitions of the trials, for tests whose positive
// categories are all equally probable.
#ifndef PLIVEX_PARTITIONS_H
#define PLIVEX_PARTITIONS_H

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <algorithm>

#include "bounds.h"
#include "scores.h"
#include "search.h"
#include "steps.h"
#include "tails.h"

namespace plivex {
namespace exact {

// All positive categories equally probable: an outcome's mass and score
// depend only on its counts as a multiset, so the walk visits each
// partition of n into at most k parts once, its parts in non-increasing
// order, with the number of outcomes it stands for: k! / (prod of m_c!),
// m_c the parts equal to c (zeros included). The same holds for a run of
// equally probable categories that ends the search's order, walked below a
// node of the branch and bound with the trials it leaves them: categories
// from..from + k - 1 here. Node (r, cap, used, run) has r trials left for
// parts of at most cap, used parts placed, the last run of parts equal to
// cap `run` long; sc is the score so far and lm the log mass so far
// without the zeros' m_0!. lf[u] = log(u!) for u <= k.
struct PartWalk {
  Search *s;
  int from;
  int k;
  const double *lf;
  double leaves;  // partitions visited, for the progress bar
  double total;   // partitions in all; 0 below a node, which reports none

  void walk(const int r, const int cap, const int used, const int run,
            const double sc, const double lm) {
    s->work += 1;
    if (!keep_going(s)) return;
    // The least score a completion can have: as many parts of cap as r
    // holds and the rest in one (the score is concave with f(0) = 0, so
    // merging parts never raises it). Past the threshold nothing below
    // counts.
    if (r > 0 && sc + (r / cap) * f(s, from, cap) + f(s, from, r % cap) >
                     s->threshold)
      return;
    if (r == 0) {
      if (sc <= s->threshold) add_mass(s, lm - lf[k - used]);
      if (total > 0.0) {
        leaves += 1.0;
        s->done = leaves / total;
      }
      return;
    }
    // The parts left, k - used of them at most c each, must hold r.
    const int slots = k - used;
    const int least = (r + slots - 1) / slots;
    const double *const lfact = s->lfact;
    for (int c = std::min(r, cap); c >= least && !s->stopped; --c) {
      const int next = c == cap ? run + 1 : 1;
      // A run one longer: m_c! grows by the factor `next`.
      walk(r - c, c, used + 1, next, sc + f(s, from, c),
           lm - lfact[c] - (next > 1 ? lfact[next] - lfact[next - 1] : 0.0));
    }
  }
};

inline void partition_root(Search *const s, const double base,
                           const double parts) {
  const int n = s->n;
  const int k = s->k;
  PartWalk w{s, 0, k, shared_lfact(k), 0.0, parts};
  w.walk(n, n, 0, 0, base, s->lfact[n] + n * s->log_prob[0] + w.lf[k]);
}

// The run of equal p from s->walk_from to the end, below a node that
// leaves it r trials with score sc so far and a (log n! plus the sum of
// y_i log p_i - log y_i! over the categories before it).
inline void walk_run(Search *const s, const int r, const double a,
                     const double sc) {
  const int from = s->walk_from;
  const int k = s->k - from;
  PartWalk w{s, from, k, shared_lfact(k), 0.0, 0.0};
  w.walk(r, r, 0, 0, sc, a + r * s->log_prob[from] + w.lf[k]);
}

}  // namespace exact
}  // namespace plivex

#endif  // PLIVEX_PARTITIONS_H
