// The fast sampler's layout (fast_sampler.cpp): its size classes and the
// per-call constants of its draws.
#ifndef PLIVEX_SAMPLER_H
#define PLIVEX_SAMPLER_H

#include "scores.h"

namespace plivex {

// Below this many trials per positive category the fast sampler draws
// trial by trial from an alias table; at or above it, conditional
// binomials. A trial costs about as much as 0.6 of a binomial drawn
// afresh, 0.8 of one from the mode table and 1.3 of a counted one, hence
// three crossovers. Set from bench/bench-sampler.R.
constexpr double ALIAS_FACTOR = 2.0;
constexpr double ALIAS_FACTOR_TABULATED = 1.25;
constexpr double ALIAS_FACTOR_COUNTED = 0.75;

// The fast sampler's log-factorial table (16 KB) and its table of
// reciprocals for inversion, which covers every count of a tabulated draw.
constexpr int FAST_LFACT_MAX = 2047;
constexpr int INV_MAX = 256;

// Draws of at most TAB_SIZE_MAX trials over few categories invert each
// binomial from its mode, with the mode's probability and the probability
// below it tabulated for every category and count left: TAB_MAX entries,
// 80 KB. Up to 255 trials the standard deviation is at most 8, so the
// search from the mode is never longer than a BTRS draw.
constexpr int TAB_SIZE_MAX = 255;
constexpr int TAB_MAX = 4096;

// Draws of at most COUNT_SIZE_MAX trials also tabulate each binomial's
// distribution function, P(X <= i) for i = 0 to the largest size (up to
// COUNT_MAX values, 32 KB), and draw by counting the values below the
// uniform: a fixed number of comparisons and no branch to mispredict.
constexpr int COUNT_SIZE_MAX = 31;
constexpr int COUNT_MAX = 4096;

// The faster sampler (fast_sampler.cpp): per-call constants for drawing
// multinomial vectors from R's uniform generator, by conditional binomials
// (inversion, or BTRS for large means) or, for few trials over many
// categories, by single draws from an alias table.
struct FastSampler {
  int n_variants;
  int n_pos;
  int pos[MAX_VARIANTS];      // categories with prob > 0
  // The conditional binomials form a tree over the positive categories;
  // node t's children are lower[t] and upper[t] (or -(j + 1), category
  // pos[j]), and cond[t] is the lower one's share of its probability.
  // Unless `halve`, it is the chain in which node j is category j against
  // those after it.
  bool halve;
  int lower[MAX_VARIANTS];
  int upper[MAX_VARIANTS];
  double cond[MAX_VARIANTS];
  double log_odds[MAX_VARIANTS];  // log(cond / (1 - cond))
  double log1m[MAX_VARIANTS];     // log(1 - cond)
  double log_q[MAX_VARIANTS];     // log(cond)
  double alias_prob[MAX_VARIANTS];
  int alias[MAX_VARIANTS];
  // log(k!) for BTRS's acceptance test, up to lfact_max, from the
  // process's table (shared_lfact()); larger k use Stirling's series.
  int lfact_max;
  const double *lfact;
  double inv[INV_MAX];  // 1 / (k + 1) for inversion
  // The tabulated binomials, or tab_size -1: entry t * (tab_size + 1) + n
  // is node t's with n trials.
  int tab_size;
  int tab_mode[TAB_MAX];
  double tab_prob[TAB_MAX];   // P(mode)
  double tab_below[TAB_MAX];  // P(X < mode)
  // With counted draws, node t's distribution function with n trials is
  // count_cdf[(t * (tab_size + 1) + n) * (tab_size + 1) + i], i = 0 to
  // tab_size, with 2 from i = n on (no uniform reaches it).
  bool counted;
  double count_cdf[COUNT_MAX];
  double alias_below;  // the ALIAS_FACTOR that applies, times n_pos
  double odds[MAX_VARIANTS];  // cond / (1 - cond)
  double inv_odds[MAX_VARIANTS];
};
static_assert(sizeof(FastSampler) < 256 * 1024, "scratch must stay small");

// How fast_setup() lays out the conditional binomials: by its own rule
// (from the sizes and K), or, for tests of each, never tabulated, or as
// the halving tree, untabulated, at any size.
enum Layout { BY_RULE = 0, UNTABULATED = 1, HALVING = 2 };

// Sets up the sampler for K categories with probabilities p, which must be
// finite, non-negative and sum to 1 (the caller checks), for draws of at
// most max_size trials. Returns false when p fails the check.
bool fast_setup(FastSampler *s, int K, const double *p, int max_size,
                Layout layout = BY_RULE);


}  // namespace plivex

#endif  // PLIVEX_SAMPLER_H
