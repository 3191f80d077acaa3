// What the exact search will do for a test of n trials, decided before it
// runs: which search, the meet in the middle's split, and the estimates of
// its list and its steps that the plan (R/plan.R) charges for.
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "search.h"

namespace plivex {

namespace {

// The walk over partitions (equal probabilities): its steps a partition,
// its margin over the meet in the middle (search_partitions()), the most
// trials it is considered for ...
constexpr double PART_STEPS = 3.0;
constexpr double PART_MARGIN = 2.0;
constexpr int PART_MAX_N = 4096;
// and the most partitions (seconds of walk): past them the meet in the middle
// runs, whose bounds may settle what the walk would visit one by one.
constexpr double PART_MAX = 1e8;

// The counts that the walks reach in each category at n trials, about 3
// standard deviations of its count (the band the bounds leave open, for x
// drawn from the null; measured in bench/bench-exact.R); a half's
// outcomes are about the product of its widths, the widest left out (the
// half's last count is fixed by the others, and the categories are
// sorted, so it is the last).
constexpr double REACH_SD = 3.0;

void count_widths(const Search *const s, const int n, double *const w) {
  for (int j = 0; j < s->k; ++j) {
    const double q = s->prob[j];
    w[j] = std::min(n + 1.0, 1.0 + REACH_SD * std::sqrt(n * q * (1.0 - q)));
  }
}

double half_outcomes(const double *const w, const int from, const int to) {
  double prod = 1.0;
  for (int j = from; j < to - 1; ++j) prod *= w[j];
  return prod;
}

// The partitions of n into at most k parts, or a number above `stop` as
// soon as there are more: by parts of size at most k (the same count),
// added one size at a time, which only raises it. Past PART_MAX_N trials
// it is not counted (the walk would not be chosen there).
double partitions_at_most(const int n, const int k, const double stop) {
  if (n > PART_MAX_N) return std::numeric_limits<double>::infinity();
  double ways[PART_MAX_N + 1];
  ways[0] = 1.0;
  for (int j = 1; j <= n; ++j) ways[j] = 0.0;
  const int largest = std::min(n, k);
  for (int part = 1; part <= largest; ++part) {
    for (int j = part; j <= n; ++j) ways[j] += ways[j - part];
    if (ways[n] > stop) break;
  }
  return ways[n];
}

}  // namespace

int search_split(Search *const s, const int n) {
  if (s->forced_split >= 0) return s->forced_split;
  if (s->k <= 4 || search_partitions(s, n) > 0) return 0;
  return meet_split(s, n);
}

double search_partitions(Search *const s, const int n) {
  const int k = s->k;
  if (s->forced_split >= 0 || k <= 4 || !s->equal) return 0.0;
  if (n == s->parts_n) return s->parts;
  // The walk over partitions visits about PART_STEPS nodes a partition,
  // whatever x; it runs where that is fewer steps than PART_MARGIN times
  // the meet in the middle's estimate, which runs low, and lower in a tail
  // (bench/results.md gives both ratios as measured).
  const double limit = PART_MARGIN *
                       meet_steps_estimate(s, meet_split(s, n), n) /
                       partition_steps(1.0);
  const double count = partitions_at_most(n, k, std::min(limit, PART_MAX));
  s->parts_n = n;
  s->parts = count <= limit && count <= PART_MAX ? count : 0.0;
  return s->parts;
}

double partition_steps(const double parts) { return PART_STEPS * parts; }

int meet_split(const Search *const s, const int n) {
  const int k = s->k;
  // The split that makes the halves' outcomes fewest.
  double w[MAX_VARIANTS];
  count_widths(s, n, w);
  int best = 2;
  double best_cost = std::numeric_limits<double>::infinity();
  for (int split = 2; split <= k - 2; ++split) {
    const double cost = half_outcomes(w, 0, split) + half_outcomes(w, split, k);
    if (cost < best_cost) {
      best_cost = cost;
      best = split;
    }
  }
  return best;
}

double meet_list_estimate(const Search *const s, const int split, const int n) {
  double w[MAX_VARIANTS];
  count_widths(s, n, w);
  return half_outcomes(w, 0, split);
}

double meet_steps_estimate(const Search *const s, const int split,
                           const int n) {
  double w[MAX_VARIANTS];
  count_widths(s, n, w);
  // The splits of the trials that matter, as many standard deviations of
  // the count in A; each lists B, sorts it and walks A against it, about
  // twice over the outcomes counted so (bench/results.md has the measured
  // spread; a tail costs more).
  const double pa = std::exp(s->log_rest[split]);
  const double splits =
      std::min(n + 1.0, 1.0 + REACH_SD * std::sqrt(n * pa * (1.0 - pa)));
  const double b = half_outcomes(w, 0, split);
  return 2.0 * splits * (b + half_outcomes(w, split, s->k));
}

R_xlen_t search_list_size(Search *const s, const int n, const double cap) {
  const int split = search_split(s, n);
  if (split == 0) return 0;
  return static_cast<R_xlen_t>(std::min(meet_list_bound(split, n), cap));
}

double meet_list_bound(const int split, const int n) {
  // Outcomes of `split` categories at n trials: C(n + split - 1, split - 1),
  // formed in double: n may be the largest int.
  return std::exp(
      Rf_lchoose(static_cast<double>(n) + split - 1.0, split - 1.0));
}

}  // namespace plivex
