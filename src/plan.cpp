// What the exact search will do for a test of n trials, decided before it
// runs: which search, the meet in the middle's split, the estimates of its
// steps and its list that the plan (R/plan.R) charges for, and, where the
// predictions are close or rough, a budget after which the first search
// gives way to the second.
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "search.h"

namespace plivex {

namespace {

// The walk over partitions (equal probabilities) visits about PART_STEPS
// nodes a partition, whatever x; it is considered for at most PART_MAX_N
// trials and PART_MAX partitions (seconds of walk): past them the bounds of
// the other searches may settle what the walk would visit one by one.
constexpr double PART_STEPS = 3.0;
constexpr int PART_MAX_N = 4096;
constexpr double PART_MAX = 1e8;

// The counts that the searches reach in each category at n trials: those
// whose own share of the deviance, c log(c / e) - (c - e) with e = n p_j,
// is at most `depth`, x's G / 2 (X^2 / 2 under that ordering): the bounds
// leave open the outcomes near the score's level set through x, and settle
// the rest at once. For x drawn from the null, NULL_DEPTH, three standard
// deviations of a count where the normal law holds; the exact deviance
// keeps the reach of a rare category's long right tail. A half's outcomes
// are about the product of its widths, the widest left out (the half's
// last count is fixed by the others, and the categories are sorted, so it
// is the last).
constexpr double NULL_DEPTH = 4.5;
// The least depth a test is planned for: at the mode itself a search still
// opens its first few nodes.
constexpr double LEAST_DEPTH = 0.5;

// Each search's counted steps over its estimate for x from the null, and
// its time a step relative to the branch and bound's (in searches of more
// than 5,000 steps, which setup does not dominate): the medians of
// bench/bench-plan.R's table (bench/results.md); BB_FACTOR was set for the
// branch and bound's estimate by the score's loss, scaled so that equal
// and 1:K p keep the choices they had. The spread is wide
// (corners and modes cost far less than predicted, tails more or less),
// which the budget below is for.
constexpr double BB_FACTOR = 0.7;
constexpr double MEET_FACTOR = 0.45;
constexpr double PART_FACTOR = 0.8;
constexpr double MEET_TIME = 1.2;
constexpr double PART_TIME = 1.05;
// The branch and bound with the walk over a run of equal p: its counted
// steps were 0.24-0.49 of its estimate (the medians of the two tables,
// one-dominant p, x from the null), and its time a step 0.76 of the
// branch and bound's in the searches of more than 5,000 steps. In far
// tails the estimate is up to 1,000 times its steps (it counts every
// partition of the run's totals within reach, where the bounds open only
// the band that straddles the threshold), so there the other searches
// keep the cells they had.
constexpr double RUN_FACTOR = 0.5;
constexpr double RUN_TIME = 0.8;
// The steps a search with a rough estimate gets before it gives way to the
// next best, as a multiple of the longer of their predicted times.
constexpr double BUDGET_MULTIPLE = 4.0;
// Where the partitions are too many to count (equal p, up to PART_MAX_N
// trials), the walk still prunes every partition past the threshold, so in
// a far tail it visits a few thousand nodes (K = 20, n = 200, x = (181, 1,
// ..., 1): 21,317 steps, where the meet in the middle is predicted at
// 1e21). Where the best other search is predicted at WALK_TRIAL_SHARE^-1
// times this trial or more, the walk is tried first with WALK_TRIAL steps
// (about 10 ms; at most that share of a finite work limit, search_run()):
// a trial that fails costs at most that share. The best search then
// follows with the rest, without the budgeted fallback it would have had.
constexpr double WALK_TRIAL = 1e6;

double deviance(const double c, const double e) {
  return (c > 0.0 ? c * std::log(c / e) : 0.0) - (c - e);
}

// What c trials in a category of mean e lose of the score against the
// category's best count, on the scale of depth_of(): under LLR the
// deviance, under CHISQ (c - e)^2 / (2 e), and under PROB the loss of
// log(e^c / c!) against the Poisson mode m = floor(e),
//   (m - c) log e + log c! - log m!,
// which, unlike the deviance (its Stirling form), is exact at the few
// trials of a rare category: there a count of 0 costs nothing, where its
// deviance is e, and a count of 2 at e = 1 costs log 2, where its deviance
// is 2 log 2 - 1. The multinomial's log-probability is the sum of these
// over the categories, up to a constant, so x's level set is where they
// sum to x's. Each grows away from e.
double log_factorial(const Search *const s, const double c) {
  return s->lfact != nullptr && c <= s->n_max ? s->lfact[static_cast<int>(c)]
                                               : std::lgamma(c + 1.0);
}

double score_loss(const Search *const s, const int statistic, const double c,
                  const double e) {
  if (statistic == CHISQ) return (c - e) * (c - e) / (2.0 * e);
  if (statistic != PROB) return deviance(c, e);
  const double m = std::floor(e);
  return (m - c) * std::log(e) + log_factorial(s, c) - log_factorial(s, m);
}

// The last count from e's floor or ceiling out towards `to` whose loss
// stays within depth.
double reach_to(const Search *const s, const int statistic, const double e,
                const double from, const double to, const double depth) {
  if (score_loss(s, statistic, to, e) <= depth) return to;
  double in = from;
  double out = to;
  while (std::fabs(out - in) > 1.0) {
    const double mid = std::floor((in + out) / 2.0);
    (score_loss(s, statistic, mid, e) <= depth ? in : out) = mid;
  }
  return in;
}

// The widths of the counts within depth, by the deviance (LLR) or by the
// score's own loss (s->statistic).
void count_widths(const Search *const s, const int statistic, const int n,
                  const double depth, double *const w) {
  for (int j = 0; j < s->k; ++j) {
    const double e = n * s->prob[j];
    const double lo = reach_to(s, statistic, e, std::floor(e), 0.0, depth);
    const double hi =
        reach_to(s, statistic, e, std::min<double>(n, std::ceil(e)), n, depth);
    w[j] = std::min(n + 1.0, hi - lo + 1.0);
  }
}

double half_outcomes(const double *const w, const int from, const int to) {
  double prod = 1.0;
  for (int j = from; j < to - 1; ++j) prod *= w[j];
  return prod;
}

// The outcomes the searches open are those near x's level set, whose
// deviance sums to about depth, not those where each category's does: the
// ball in the box of widths, a fraction V_d / 2^d of its volume in d
// dimensions (V_d the unit ball's). So each width beyond its first count
// shrinks by that fraction's d-th root; a width of one count stays one.
double ball_outcomes(const double *const w, const int from, const int to) {
  const int d = to - 1 - from;
  if (d <= 0) return 1.0;
  const double log_v = 0.5 * d * std::log(M_PI) - std::lgamma(0.5 * d + 1.0);
  const double shrink = std::exp((log_v - d * M_LN2) / d);
  double prod = 1.0;
  for (int j = from; j < to - 1; ++j) prod *= 1.0 + (w[j] - 1.0) * shrink;
  return prod;
}

// The outcomes of categories [0, m) whose losses (score_loss()) sum to at
// most depth, counted one by one where their widths are narrow: each
// category's counts within depth, added to a table of the outcomes so far
// by their summed loss, in LATTICE_BINS cells of depth / LATTICE_BINS
// (each loss rounded down, so an outcome is counted if its rounded losses
// fit). Where a few categories hold all the mass, the others' widths are one
// to five counts, their losses nearly linear in the count (a count of c
// at mean e costs about c log(1 / e) + log c!), and the level set is a
// corner of the box, not the ball that ball_outcomes() counts, which
// was several times out there. -1 where the widths sum past LATTICE_COUNTS
// (the table's cost, LATTICE_BINS additions a count), where the widths are
// wide and the ball is close.
constexpr int LATTICE_BINS = 32;
constexpr double LATTICE_COUNTS = 256.0;

double lattice_outcomes(const Search *const s, const int statistic,
                        const int n, const double depth, const double *const w,
                        const int m) {
  double total = 0.0;
  for (int j = 0; j < m; ++j) total += w[j];
  if (total > LATTICE_COUNTS) return -1.0;
  double ways[LATTICE_BINS + 1] = {1.0};
  double next[LATTICE_BINS + 1];
  const double per_bin = LATTICE_BINS / depth;
  for (int j = 0; j < m; ++j) {
    const double e = n * s->prob[j];
    std::fill(next, next + LATTICE_BINS + 1, 0.0);
    // The counts within depth, from e's floor down and then up.
    auto add = [&](const double c) {
      const double cost = score_loss(s, statistic, c, e);
      if (!(cost <= depth)) return false;
      const int shift = std::min(LATTICE_BINS, static_cast<int>(cost * per_bin));
      for (int b = 0; b + shift <= LATTICE_BINS; ++b) next[b + shift] += ways[b];
      return true;
    };
    const double mid = std::min<double>(n, std::floor(e));
    for (double c = mid; c >= 0.0 && add(c); --c) {
    }
    for (double c = mid + 1.0; c <= n && add(c); ++c) {
    }
    std::copy(next, next + LATTICE_BINS + 1, ways);
  }
  double sum = 0.0;
  for (int b = 0; b <= LATTICE_BINS; ++b) sum += ways[b];
  return sum;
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

// The split from 2 to `most` of least cost(split), the first of those
// tied.
template <typename Cost>
int cheapest_split(const int most, const Cost &cost) {
  int best = 2;
  double best_cost = std::numeric_limits<double>::infinity();
  for (int split = 2; split <= most; ++split) {
    const double c = cost(split);
    if (c < best_cost) {
      best_cost = c;
      best = split;
    }
  }
  return best;
}

// The ways `trials` trials fall in `categories` categories,
// C(trials + categories - 1, categories - 1), formed in double (trials
// may be the largest int).
double compositions(const double trials, const int categories) {
  return std::exp(Rf_lchoose(trials + categories - 1.0, categories - 1.0));
}

// The split that makes the halves' outcomes fewest, for x from the null
// (the list's size, which the split sets, is then the typical one).
int meet_split(const Search *const s, const double *const w) {
  return cheapest_split(s->k - 2, [&](const int split) {
    return half_outcomes(w, 0, split) + half_outcomes(w, split, s->k);
  });
}

// For x in a tail, G / 2 past TAIL_DEPTH a category, the split that makes
// the halves' outcomes near x fewest, each listed outcome of B counted
// LIST_WEIGHT times as a walked one of A (a listed outcome is hashed,
// sorted and indexed, and in a tail nearly all of B's within reach are
// listed, where A's lines settle their tails at once): among the splits up
// to the null's, whose lists are then no longer than those a batch sizes
// from the null's plan. On 77 tests at K = 5-16 (bench/results.md) the null's
// split took 1.5 times the time of the best split in all, and up to 11
// times in a tail (K = 10, n = 60); this takes 1.1 times in all, at most
// 2.3 times. Nearer the null the null's split stays: there its lists are
// the typical ones, and the weighted count was up to 1.7 times slower.
// Where the null's split is predicted past TAIL_MOST steps, no split
// finishes in minutes, and the null's, whose lists are the longest, fills
// its list and refuses soonest (K = 16, n = 60, a tail: 0.08 s, where the
// split by x's reach walked A for minutes before its list filled).
constexpr double TAIL_DEPTH = 2.0;
constexpr double LIST_WEIGHT = 3.0;
constexpr double TAIL_MOST = 1e11;

int tail_split(const Search *const s, const double *const w, const int most) {
  return cheapest_split(most, [&](const int split) {
    return LIST_WEIGHT * ball_outcomes(w, 0, split) +
           ball_outcomes(w, split, s->k);
  });
}

// A typical list's entries at this split, for x from the null: B's
// outcomes by the widths, or, where fewer, the ways B's expected trials
// fall in its categories. With many categories and few trials the widths
// count outcomes of far more trials than B holds (K = 20, n = 20: 2e6
// where the lists hold at most 2,000), and the first list would be
// allocated at its cap on every call. A list that fills is run again
// with the whole (search_first_list()).
double typical_list(const Search *const s, const double *const w_null,
                    const int split, const int n) {
  const double share = -std::expm1(s->log_rest[split]);  // B's probability
  const double trials = std::ceil(n * share);
  return std::min(half_outcomes(w_null, 0, split), compositions(trials, split));
}

// The splits of the trials that matter, as many standard deviations of the
// count in A; each lists B, sorts it and walks A against it, about twice
// over the outcomes counted so. With fewer trials than categories most
// counts are 0 or 1, and the widths, products of a count's spread, count
// far more outcomes than the trials can make (K = 30, n = 10: 2,000 times
// the search's steps, and the branch and bound ran in its place 50 times
// longer); there a half's outcomes are at most the ways its most trials
// fall in its categories. Elsewhere the widths stand, as the factors
// below were fitted to them.
double meet_estimate(const Search *const s, const int split, const int n,
                     const double depth, const double *const w) {
  const double e = n * std::exp(s->log_rest[split]);
  const double most_a =
      reach_to(s, LLR, e, std::min<double>(n, std::ceil(e)), n, depth);
  const double least_a = reach_to(s, LLR, e, std::floor(e), 0.0, depth);
  const double splits = std::min(n + 1.0, most_a - least_a + 1.0);
  double b = ball_outcomes(w, 0, split);
  double a = ball_outcomes(w, split, s->k);
  if (n < s->k) {
    b = std::min(b, compositions(n - least_a, split));
    a = std::min(a, compositions(most_a, s->k - split));
  }
  return 2.0 * splits * (b + a);
}

// The branch and bound opens the nodes of the first k - 2 categories
// within reach of x's level set, counted by the score's own loss
// (score_loss(), at the depth score_depth()), and at each it looks for where
// its children or its line cross the threshold: by bisection over the
// trials left, about log2 n steps, or, where the last line's spread is
// under one count (spread_step()), by probing out from its peak, about
// 2 + 2 log2(1 + sd). (By the deviance, the ball and bisections over a
// line's width, a test with one dominant category was planned at 2-5 times
// the steps of the others for the steps it counts.)
double bb_estimate(const Search *const s, const int n, const double depth,
                   const double *const w) {
  const int k = s->k;
  const double lattice = lattice_outcomes(s, s->statistic, n, depth, w, k - 2);
  const double nodes =
      lattice >= 0.0 ? std::max(1.0, lattice) : ball_outcomes(w, 0, k - 1);
  const double pair = s->prob[k - 2] + s->prob[k - 1];
  const double q = s->prob[k - 2] / pair;
  const double r = n * pair;
  const double var = r * q * (1.0 - q);
  const double line = r >= 16.0 && var < 1.0 ? 2.0 + 2.0 * std::log2(1.0 + std::sqrt(var))
                                             : std::log2(2.0 + n);
  return nodes * line;
}

// The partitions of each of lo..hi trials into at most k parts, summed:
// one table of them by parts of size at most k, as partitions_at_most()
// counts. hi is at most PART_MAX_N.
double partitions_between(const int lo, const int hi, const int k) {
  double ways[PART_MAX_N + 1];
  ways[0] = 1.0;
  for (int j = 1; j <= hi; ++j) ways[j] = 0.0;
  const int largest = std::min(hi, k);
  for (int part = 1; part <= largest; ++part) {
    for (int j = part; j <= hi; ++j) ways[j] += ways[j - part];
  }
  double sum = 0.0;
  for (int j = lo; j <= hi; ++j) sum += ways[j];
  return sum;
}

// The branch and bound over the categories outside the run of equal p,
// with the walk over the run below each node it opens there: those nodes
// are the outcomes of the other categories within reach but one (the run
// takes the trials they leave, so the last of them is fixed by the run's
// total), each a search for where its children cross the threshold, and
// below them the walk over the partitions of the run's total, each of the
// totals within reach counted once a node, PART_STEPS nodes a partition
// (all of them: the walk prunes only the partitions that cannot count).
// 0 where there is no run, or its total may pass PART_MAX_N.
double run_estimate(const Search *const s, const int n, const double depth,
                    const double *const w) {
  const int at = s->group_at;
  const int len = s->group_len;
  if (len == 0) return 0.0;
  double head[MAX_VARIANTS];
  int h = 0;
  for (int j = 0; j < s->k; ++j) {
    if (j < at || j >= at + len) head[h++] = w[j];
  }
  const double e = n * (len * s->prob[at]);
  const double lo = reach_to(s, s->statistic, e, std::floor(e), 0.0, depth);
  const double hi = reach_to(s, s->statistic, e,
                             std::min<double>(n, std::ceil(e)), n, depth);
  if (hi > PART_MAX_N) return 0.0;
  const double parts = partitions_between(static_cast<int>(lo),
                                          static_cast<int>(hi), len);
  return ball_outcomes(head, 0, h) *
         (PART_STEPS * parts + (hi - lo + 1.0) * std::log2(2.0 + n));
}

// The memo's clearing and the tables' setup, whatever the search.
double setup_steps(const Search *const s, const int n) {
  return n + 3.0 * std::max(0, s->k - 2) * (n + 1.0) / 8.0;
}

// With at most four positive categories the branch and bound runs: the
// count vectors of the first k - 3 categories within three standard
// deviations of their means (for four, the three most probable are fixed
// by the least probable one or settled as a line, so its width is the
// count).
double small_bb_steps(const Search *const s, const int n) {
  if (s->k < 4) return n + 1.0;
  const double q = s->prob[0];
  return std::min(n + 1.0, 1.0 + 6.0 * std::sqrt(n * q * (1.0 - q)));
}

// How far x lies from the mode, as the score's G / 2 or X^2 / 2, at least
// LEAST_DEPTH; for x null, NULL_DEPTH.
double depth_of(const Search *const s, const int *const x, const int n) {
  if (x == nullptr || n == 0) return NULL_DEPTH;
  double sum = 0.0;
  for (int i = 0; i < s->K; ++i) {
    const double e = n * s->p[i];
    if (!(e > 0.0)) continue;
    if (s->statistic == CHISQ) {
      sum += (x[i] - e) * (x[i] - e) / e;
    } else if (x[i] > 0) {
      sum += 2.0 * x[i] * std::log(x[i] / e);
    }
  }
  return std::max(LEAST_DEPTH, 0.5 * sum);
}

// The same, summed from score_loss() (for PROB the exact loss of each
// count against its Poisson mode, for the others depth_of()).
double score_depth(const Search *const s, const int *const x, const int n,
                   const double depth) {
  if (x == nullptr || n == 0 || s->statistic != PROB) return depth;
  double sum = 0.0;
  for (int i = 0; i < s->K; ++i) {
    const double e = n * s->p[i];
    if (e > 0.0) sum += score_loss(s, PROB, x[i], e);
  }
  return std::max(LEAST_DEPTH, sum);
}

// Whether the walk over partitions can run a test of n trials: equal p,
// more than four categories, at most PART_MAX_N trials.
bool walk_considered(const Search *const s, const int n) {
  return s->equal && s->k > 4 && n <= PART_MAX_N;
}

// The partitions the walk would visit for n trials, or 0 where it is not
// considered (walk_considered(), at most PART_MAX partitions); kept for
// the last n asked, as a batch asks once per total.
double walk_partitions(Search *const s, const int n) {
  if (!walk_considered(s, n)) return 0.0;
  if (n != s->parts_n) {
    const double count = partitions_at_most(n, s->k, PART_MAX);
    s->parts_n = n;
    s->parts = count <= PART_MAX ? count : 0.0;
  }
  return s->parts;
}

Choice single(const int code, const double steps) {
  Choice c;
  c.first = code;
  c.then = code;
  c.budget = std::numeric_limits<double>::infinity();
  c.steps = steps;
  c.parts = 0.0;
  c.list = 0.0;
  c.typical = 0.0;
  c.estimate[0] = c.estimate[1] = c.estimate[2] = c.estimate[3] = 0.0;
  return c;
}

}  // namespace

double meet_list_bound(const int split, const int n) {
  // Outcomes of `split` categories at n trials.
  return compositions(n, split);
}

Choice search_choose(Search *const s, const int n, const int *const x) {
  const int k = s->k;
  const double setup = setup_steps(s, n);
  const double depth = depth_of(s, x, n);
  const int forced = s->forced_split;
  if (k <= 4 && forced <= 0 && forced != BOUND_WALK) {
    return single(BRANCH_BOUND, setup + small_bb_steps(s, n));
  }
  // The widths for x, and for x from the null (the split's and the
  // typical list's), by the deviance; the branch and bound's by the
  // score's own loss.
  double w[MAX_VARIANTS];
  double w_null[MAX_VARIANTS];
  count_widths(s, LLR, n, depth, w);
  if (depth == NULL_DEPTH) {
    std::copy(w, w + k, w_null);
  } else {
    count_widths(s, LLR, n, NULL_DEPTH, w_null);
  }
  double w_bb[MAX_VARIANTS];
  const double bb_depth = score_depth(s, x, n, depth);
  count_widths(s, s->statistic, n, bb_depth, w_bb);
  const double bb = bb_estimate(s, n, bb_depth, w_bb);
  if (forced == BRANCH_BOUND) return single(BRANCH_BOUND, setup + BB_FACTOR * bb);
  const double parts = walk_partitions(s, n);
  int split = forced > 0 ? forced : meet_split(s, w_null);
  double meet = meet_estimate(s, split, n, depth, w);
  if (forced <= 0 && depth > TAIL_DEPTH * (k - 1) && meet <= TAIL_MOST) {
    const int tail = tail_split(s, w, split);
    if (tail != split) {
      split = tail;
      meet = meet_estimate(s, split, n, depth, w);
    }
  }
  const double run = run_estimate(s, n, bb_depth, w_bb);
  // Steps and time (in branch and bound steps) of each search.
  const double inf = std::numeric_limits<double>::infinity();
  const double steps[4] = {BB_FACTOR * bb, MEET_FACTOR * meet,
                           PART_FACTOR * PART_STEPS * parts, RUN_FACTOR * run};
  const double time[4] = {steps[0], MEET_TIME * steps[1],
                          parts > 0.0 ? PART_TIME * steps[2] : inf,
                          run > 0.0 ? RUN_TIME * steps[3] : inf};
  const double per_step[4] = {1.0, MEET_TIME, PART_TIME, RUN_TIME};
  const int code[4] = {BRANCH_BOUND, split, PARTITIONS, BOUND_WALK};
  Choice c;
  if (forced > 0 || forced == PARTITIONS || forced == BOUND_WALK) {
    const int i = forced > 0 ? 1 : forced == PARTITIONS ? 2 : 3;
    c = single(code[i], setup + steps[i]);
  } else {
    int order[4] = {0, 1, 2, 3};
    std::stable_sort(order, order + 4,
                     [&](const int a, const int b) { return time[a] < time[b]; });
    const int a = order[0];
    const int b = order[1];
    c = single(code[a], setup + steps[a]);
    // The walk's count is close; the others' estimates may be far out, so
    // the first gets BUDGET_MULTIPLE times the longer of the two
    // predictions, in its own steps, and past them gives way to the second.
    if (a != 2 && std::isfinite(time[b])) {
      c.then = code[b];
      c.budget = setup + BUDGET_MULTIPLE * std::max(time[a], time[b]) /
                             per_step[a];
    }
    if (parts == 0.0 && walk_considered(s, n) &&
        PART_TIME * WALK_TRIAL <= WALK_TRIAL_SHARE * time[a]) {
      c.first = PARTITIONS;
      c.budget = setup + WALK_TRIAL;
      c.then = code[a];
    }
  }
  c.parts = parts;
  c.estimate[0] = bb;
  c.estimate[1] = meet;
  c.estimate[2] = PART_STEPS * parts;
  c.estimate[3] = run;
  // The meet in the middle's list at its split, whether or not this x runs
  // it: a batch sizes its shared list from them.
  c.list = meet_list_bound(split, n);
  c.typical = typical_list(s, w_null, split, n);
  return c;
}

R_xlen_t search_first_list(const Choice &c, const double cap) {
  // Entries of a first list at least (96 KB), and of a list allocated
  // whole at once (12 MB): below it a search that fills a small list and
  // runs again costs more than the allocation it saves.
  constexpr double LIST_START = 4096.0;
  constexpr double LIST_WHOLE = 524288.0;
  const double most = std::min(c.list, cap);
  if (most <= LIST_WHOLE) return static_cast<R_xlen_t>(most);
  return static_cast<R_xlen_t>(
      std::min(most, std::max(LIST_START, 8.0 * c.typical)));
}

}  // namespace plivex
