// The Monte Carlo replicate loop: one call's tables and scratch, and the
// loop itself, with R's sampler or the fast one.
#ifndef PLIVEX_LOOP_H
#define PLIVEX_LOOP_H

#include <cstdint>

#include "sampler.h"
#include "scores.h"

namespace plivex {

// One call's replicate loop: the tables, the draw sizes, the threshold and
// the scratch vectors the sampler writes into.
struct Loop {
  Tables tables;
  double *prob;  // the sampler takes a non-const pointer but only reads
  int size1;
  int size2;
  double threshold;
  int sim_N1[MAX_VARIANTS];
  int sim_N2[MAX_VARIANTS];
};

// Sets up a loop for 0 <= K <= MAX_VARIANTS. Returns false, touching
// nothing else, when a sum of counts is outside the int range that sizes a
// draw. `terms_ready`: the tables' terms are already filled for this
// statistic up to a size at least sum(N2), as a batch fills them once for
// its largest test; the loop is then the one a fresh setup would give.
static inline bool prepare_loop(Loop *const l, const int K,
                                const double *const p, const int *const N1,
                                const int *const N2,
                                const int statistic = PROB,
                                const bool terms_ready = false) {
  std::int64_t sum_N1 = 0;
  std::int64_t sum_N2 = 0;
  for (int i = 0; i < K; ++i) {
    sum_N1 += N1[i];
    sum_N2 += N2[i];
  }
  if (!fits_int(sum_N1) || !fits_int(sum_N2)) return false;

  if (terms_ready) {
    set_size(&l->tables, K, p, sum_N2, statistic);
  } else {
    fill_tables(&l->tables, K, p, sum_N2, statistic);
  }
  const double obs = statistic == PROB ? log_multinom(K, p, N2)
                                       : score(&l->tables, N2, true);
  l->threshold = obs + score_tolerance(&l->tables, obs);
  l->prob = const_cast<double *>(p);
  l->size1 = static_cast<int>(sum_N1);
  l->size2 = static_cast<int>(sum_N2);
  // R's sampler returns early on a probability it rejects, or a negative
  // size, leaving entries unwritten; start from zeros so that what the
  // evaluation reads depends only on the inputs and the seed.
  for (int i = 0; i < K; ++i) {
    l->sim_N1[i] = 0;
    l->sim_N2[i] = 0;
  }
  return true;
}

// R's own multinomial sampler, the default draw of the replicate loop.
struct RDraw {
  double *prob;
  int n_variants;
  void operator()(const int size, int *const out) const {
    Rf_rmultinom(size, prob, n_variants, out);
  }
};

// Runs up to n_reps replicates, adding their hits to *hits, stops after the
// replicate that brings *hits to stop_hits, and returns how many ran. The
// caller loads the random state before and saves it after, so a run split
// over several calls draws exactly what one call would. `draw` makes the
// draws; the evaluation is the same for every sampler.
template <typename Draw>
static inline int run_loop(Loop *const l, const int n_reps,
                           const double stop_hits, double *const hits,
                           const Draw &draw) {
  double h = *hits;  // a local the sampler's calls cannot alias
  int r = 0;
  while (r < n_reps) {
    // The first draw is never evaluated; it is made because it moves the
    // random stream, and results for a given seed depend on it.
    draw(l->size1, l->sim_N1);
    draw(l->size2, l->sim_N2);
    ++r;
    // A NaN on either side fails the comparison and never counts. Whether
    // a replicate counts is as random as the p-value, so the count is
    // kept without a branch on it; only the rare stop is one.
    const bool hit = score(&l->tables, l->sim_N2) <= l->threshold;
    h += hit ? 1.0 : 0.0;
    // h equals stop_hits only at the stop (or, for stop_hits 0, before the
    // first hit), so this test is the one that predicts well.
    if (h == stop_hits && hit) break;
  }
  *hits = h;
  return r;
}

static inline int run_loop(Loop *const l, const int n_reps,
                           const double stop_hits, double *const hits) {
  return run_loop(l, n_reps, stop_hits, hits, RDraw{l->prob, l->tables.n_variants});
}

// The same loop with the fast sampler's draws (fast_sampler.cpp). The
// method of a draw depends on its size and the positive categories only:
// alias draws while size < alias_below, else conditional binomials.
int fast_run_loop(Loop *l, const FastSampler *s, int n_reps, double stop_hits,
                  double *hits);

// The fast sampler's constants for a prepared loop, for draws up to the
// larger of its two sizes. False when p fails the sampler's check.
static inline bool fast_setup_for(FastSampler *const fast, const Loop *const l,
                                  const int K, const double *const p) {
  return fast_setup(fast, K, p, l->size1 > l->size2 ? l->size1 : l->size2);
}

// Up to n_reps replicates with R's sampler, or the fast one when `fast` is
// given (set up by fast_setup_for()).
static inline int run_reps(Loop *const l, const FastSampler *const fast,
                           const int n_reps, const double stop_hits,
                           double *const hits) {
  return fast != nullptr ? fast_run_loop(l, fast, n_reps, stop_hits, hits)
                         : run_loop(l, n_reps, stop_hits, hits);
}
}  // namespace plivex

#endif  // PLIVEX_LOOP_H
