// The general Monte Carlo routine: the replicate loop of C_test_p_value
// under any ordering and either sampler, ended, when asked, at the
// replicate that gives the stop_hits-th hit (Besag and Clifford's
// sequential p-value). Called through .C().
#include <R.h>

#include <algorithm>

#include "loop.h"

// n_variants, p, N1, N2 as for C_test_p_value; *statistic is 0 for the
// probability, 1 for the likelihood ratio, 2 for Pearson's; *sampler is 0
// for R's rmultinom(), 1 for the fast sampler. Runs at most
// *n_sim replicates, stopping at the one that brings the hit count to
// *stop_hits (never, if it is 0 or less). Writes the hits into *hits and
// the replicates run into *replicates; -1 in both, with a console line, for
// inputs that C_test_p_value refuses and for an unknown statistic. The
// random state is loaded once and saved once, so it is left exactly after
// the last replicate run.
extern "C" attribute_visible void C_sequential_hits(
    const int *const n_variants, const double *const p, const int *const N1,
    const int *const N2, const int *const n_sim, const int *const stop_hits,
    const int *const statistic, const int *const sampler, double *const hits,
    int *const replicates) {
  const int K = *n_variants;
  plivex::Loop loop;
  const int stat = *statistic;
  if (stat < plivex::PROB || stat > plivex::CHISQ) {
    *hits = -1.0;
    *replicates = -1;
    Rprintf("[C_sequential_hits] :  Unknown statistic (0, 1 or 2 expected) \n");
    return;
  }
  if (K > MAX_VARIANTS || !plivex::prepare_loop(&loop, K, p, N1, N2, stat)) {
    *hits = -1.0;
    *replicates = -1;
    Rprintf(
        "[C_sequential_hits] :  Vectors p, N1 and N2 too large, or their sums "
        "outside the 32-bit integer range \n");
    return;
  }
  // The fast sampler's constants, set up only when it is asked for.
  plivex::FastSampler fast;
  const bool use_fast = *sampler == 1;
  if (use_fast && !plivex::fast_setup_for(&fast, &loop, K, p)) {
    *hits = -1.0;
    *replicates = -1;
    Rprintf(
        "[C_sequential_hits] :  Probabilities p not finite, non-negative and "
        "summing to 1 \n");
    return;
  }
  GetRNGstate();
  double h = 0.0;
  *replicates = plivex::run_reps(&loop, use_fast ? &fast : nullptr, *n_sim,
                                 *stop_hits, &h);
  PutRNGstate();
  *hits = h;
}
