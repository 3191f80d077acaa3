// The exact search's state and its two steps, shared by the single-test
// routine and the batch: setting up what depends on p and the largest n,
// then running one test at a time.
#ifndef PLIVEX_SEARCH_H
#define PLIVEX_SEARCH_H

#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "scores.h"

namespace plivex {

// A sum of positive terms exp(log_base) * lin, as (sum + comp) * exp(scale):
// kept relative to its largest term, so that sums far below the smallest
// double keep their digits, and added with Neumaier's compensation, comp
// holding what each addition rounded off, so that long sums keep them too.
struct LogSum {
  double scale = -std::numeric_limits<double>::infinity();
  double sum = 0.0;
  double comp = 0.0;

  void add(const double log_base, const double lin) {
    if (!(lin > 0.0) || !(log_base > -std::numeric_limits<double>::infinity())) {
      return;
    }
    double v;
    if (log_base > scale) {
      const double shrink = std::exp(scale - log_base);
      sum *= shrink;
      comp *= shrink;
      scale = log_base;
      v = lin;
    } else {
      v = lin * std::exp(log_base - scale);
    }
    const double t = sum + v;
    comp += std::fabs(sum) >= std::fabs(v) ? (sum - t) + v : (v - t) + sum;
    sum = t;
  }

  // Its log; -Inf for an empty sum.
  double log() const {
    const double total = sum + comp;
    return total > 0.0 ? scale + std::log(total)
                       : -std::numeric_limits<double>::infinity();
  }
};

// The search state of one call or batch. Categories with probability 0 are dropped
// (no outcome of positive probability has a count there) and the others
// are sorted by probability, smallest first: the most probable category is
// then the one fixed by the rest, and the early levels split the most.
struct Search {
  int K;              // categories of the test
  const double *p;    // their probabilities
  int order[MAX_VARIANTS];  // the positive categories, as the search takes them
  int sorted[MAX_VARIANTS];  // the same, smallest p first
  int k;  // categories left after dropping zeros
  int n;  // trials of the test being run
  int n_max;          // the most trials the tables cover
  R_xlen_t stride;    // n_max + 1, the memo's row length
  double prob[MAX_VARIANTS];
  double log_prob[MAX_VARIANTS];
  // log(prob[j] + ... + prob[k-1])
  double log_rest[MAX_VARIANTS];
  // The score of c trials in category j is f_j(c) = c coef[j] - weight[j]
  // table[c], concave in c and 0 at 0; an outcome's score is a constant
  // plus the sum of its f_j.
  double coef[MAX_VARIANTS];
  double weight[MAX_VARIANTS];
  // The tables for c = 0..n, or null for a test of at most two categories,
  // whose line needs a few terms only: it then runs at any n, in constant
  // memory, with each term computed where it is used.
  int statistic;
  const double *table;  // the score's term
  const double *lfact;  // log(c!), for the mass
  const double *inv;    // 1 / c for c = 1..n
  // The completion of highest score of a node per level j < k-2 and count
  // r left: at 3 (j stride + r), its score (the sum of its f_i), its count
  // in category j (NaN until first needed), and the serial of the last
  // test that used it.
  double *best;
  // Then the peaks of the lines that end a half (line_peak()), NaN until
  // first needed: 2 rows of stride.
  double *peaks;
  double serial;  // of the test being run
  int memo_n;     // the n the memo was filled for, -1 if none
  double base;       // the score's constant, for the test being run
  double threshold;  // on the score
  LogSum mass;       // the mass counted so far
  // Meet in the middle: categories [0, split) are the half B, listed per
  // split of the trials, and [split, k) the half A, walked against the
  // list; split 0 runs the branch and bound over all k. log_part[j] is the
  // log of the probability of categories j to the end of j's half.
  int split;
  int forced_split;  // CHOOSE: each test's own plan
  // Every positive category equally probable: the walk over partitions
  // may run; its count of partitions for the last n planned (parts_n).
  bool equal;
  int parts_n;
  double parts;
  // The largest run of at least three equally probable categories, where
  // others are not: its first place in the sorted order and its length (0
  // for none). The branch and bound over the others with the walk over it
  // takes the categories in `sorted` with the run moved last, and walks
  // from walk_from (k where the search walks no run).
  int group_at;
  int group_len;
  int walk_from;
  double log_part[MAX_VARIANTS];
  // B's undecided outcomes of one split, (score, log mass), for up to
  // list_cap of them, the mass then replaced by the running mass; list_full
  // when a split needed more (the search then stops, incomplete). `index`:
  // list_cap slots for the sorted list's index (meet.h).
  double *list;
  double *index;
  R_xlen_t list_cap;
  bool list_full;
  double work;
  double next_check;  // work at the next look for an interrupt
  double max_work;
  bool stopped;
  // Stopped by an R jump (an interrupt, or an error in the progress
  // call), held back (interrupt.h): the routine that R called resumes it
  // with resume_jump() once it has returned from the search.
  bool jumped;
  // Progress, for a long search: the fraction of the search done (of the
  // meet in the middle's open splits, or of the root's children for the
  // branch and bound), and an R call (tick) evaluated once per
  // 1 / ticks of it, at the looks for an interrupt. tick is null for none.
  SEXP tick;
  int ticks;
  int ticked;
  double done;
};


// The doubles of a search's workspace for k positive categories and tests
// of at most n trials under `statistic`: its own tables (3 n + 2: log(c!),
// 1 / c and the score's terms) where the process's shared ones do not
// serve, then the memo, (3 (k - 2) + 2) (n + 1). None for two categories
// or fewer, which run untabulated. Nothing in it needs clearing:
// search_setup() fills the tables and search_run() resets the memo.
inline R_xlen_t search_workspace(const int k, const int n, const int statistic) {
  if (k <= 2) return 0;
  const bool own = statistic != PROB || n >= LFACT_SHARED;
  return (own ? 3 * static_cast<R_xlen_t>(n) + 2 : 0) +
         (3 * static_cast<R_xlen_t>(k - 2) + 2) * (static_cast<R_xlen_t>(n) + 1);
}

// Up to this many doubles of workspace, a routine keeps it on its stack
// (64 KB): a small test would otherwise spend more on the allocation, and
// on the page faults of freeing it, than on its search.
constexpr R_xlen_t WORK_ON_STACK = 8192;

// The workspace itself, for the K categories of p: `scratch`
// (WORK_ON_STACK doubles) when it fits, else a vector allocated here.
// Either way it leaves one protected vector, which the caller unprotects.
// Null for two positive categories or fewer.
inline double *search_work(double *const scratch, const int K,
                           const double *const p, const int n,
                           const int statistic) {
  int k = 0;
  for (int i = 0; i < K; ++i) k += p[i] > 0.0;
  const R_xlen_t need = search_workspace(k, n, statistic);
  SEXP v = PROTECT(Rf_allocVector(REALSXP, need > WORK_ON_STACK ? need : 0));
  if (k <= 2) return nullptr;
  return need > WORK_ON_STACK ? REAL(v) : scratch;
}

// The searches, as the split code that names one: the branch and bound,
// the walk over partitions, the branch and bound over the categories
// outside the run of equal p with the walk over the run (BOUND_WALK), or
// (2 and up) the meet in the middle whose half A
// starts at that category; CHOOSE leaves it to search_choose().
constexpr int BRANCH_BOUND = 0;
constexpr int CHOOSE = -1;
constexpr int PARTITIONS = -2;
constexpr int BOUND_WALK = -3;

// The share of its best alternative's predicted time (and of a finite
// work limit) that a trial of the walk over partitions may take where
// their count is not made (search_choose()).
constexpr double WALK_TRIAL_SHARE = 0.05;

// What a test of n trials runs, decided once (search_choose()) and handed
// to search_run(): `first`, given `budget` steps; if it has not finished by
// then it is abandoned for `then`, which gets the rest of the test's steps.
// Both compute the same sum, so the value does not depend on which one
// finishes (up to the order of its additions). `budget` is infinite and
// `then` equal to `first` where no second search is planned.
struct Choice {
  int first;
  double budget;
  int then;
  double steps;    // predicted steps of the test as planned
  double parts;    // partitions the walk visits, where it is considered, else 0
  // The most entries one split's list of the meet in the middle can need,
  // and a typical list's, at the split it would run with; 0 where it is
  // not considered (at most four categories, unless forced).
  double list;
  double typical;
  // Each search's own estimate of its steps, unscaled (the branch and
  // bound, the meet in the middle at its split, the walk, the branch and
  // bound with the walk over the run of equal p; 0 where it is not
  // considered), for the benchmark that calibrates them.
  double estimate[4];
};

// Sets up a search over the K categories of p, for tests of at most n_max
// trials, under the score `statistic`, in `work`: search_workspace()
// doubles, null for at most two positive categories, which then run
// untabulated. split: CHOOSE to let each test's plan choose its search, or
// the split code of a search that every test runs. p and work must
// outlive the search.
void search_setup(Search *s, int K, const double *p, int statistic, int n_max,
                  double *work, int split = CHOOSE);

// The plan of a test of n trials: the search predicted to take the least
// time, from where p's mass sits and (x non-null) how far x lies from the
// mode; a forced split (search_setup()) is obeyed. x null plans for x drawn
// from the null.
Choice search_choose(Search *s, int n, const int *x);

// The most entries the list of one split can hold at n trials with this
// split (the outcomes of the half B).
double meet_list_bound(int split, int n);

// The entries a test's first list takes: all it can need (at most cap)
// when that is small, else a few times its typical list, which a search
// that fills it runs again with the whole.
R_xlen_t search_first_list(const Choice &c, double cap);

// Gives the meet in the middle its workspace: 3 cap doubles.
void search_attach_list(Search *s, double *list, R_xlen_t cap);

// A test's run, in three steps: search_begin() scores x and resets the
// counts (false if x is impossible, which nothing else is as extreme as,
// or there is nothing to search); search_try() runs one search, by its
// split code, from the steps counted so far, stopping past max_work steps
// in all; search_end() gives res the log p-value, the steps taken and 1
// if complete, 0 if stopped by max_work, -1 if a split's list outgrew its
// workspace.
bool search_begin(Search *s, const int *x, int n, double max_work);
void search_try(Search *s, int code, double parts, double max_work);
void search_end(Search *s, double *res);

// Whether the whole outcome space settles at once (x at the mode, or
// beyond every outcome), its mass then counted: the branch and bound's
// root test, which the other searches run first.
bool search_settles(Search *s);

// Runs one test, x with n trials (n <= n_max), as planned by c, giving up
// past max_work steps in all. need_list() is called before a meet in the
// middle runs, to attach its list (search_attach_list()) if none is: a test
// whose first search finishes allocates none. Past its budget (not the
// test's, and not for a full list or a jump) the first search gives way
// to the second, which starts over; the steps spent count against the
// test's. A test gets the same result whatever the tests run before it.
// If s->jumped after it, the user interrupted it or its progress call
// stopped it, and res means nothing: the caller resumes the jump
// (resume_jump()).
template <typename NeedList>
inline void search_run(Search *const s, const int *const x, const int n,
                       const Choice &c, const double max_work,
                       double *const res, const NeedList &need_list) {
  if (search_begin(s, x, n, max_work) &&
      (c.first == BRANCH_BOUND || s->k <= 2 || !search_settles(s))) {
    // The walk is planned first with another behind it only as a trial
    // (search_choose()), which takes at most WALK_TRIAL_SHARE of a finite
    // limit, so that the search behind it keeps the rest.
    const bool trial = c.first == PARTITIONS && c.then != c.first;
    const double budget =
        trial ? std::min(c.budget, WALK_TRIAL_SHARE * max_work) : c.budget;
    const bool second = c.then != c.first && budget < max_work;
    if (c.first > 0) need_list();
    search_try(s, c.first, c.parts, second ? budget : max_work);
    if (second && s->stopped && !s->jumped && !s->list_full) {
      if (c.then > 0) need_list();
      search_try(s, c.then, c.parts, max_work);
    }
  }
  search_end(s, res);
}

// Evaluates `tick` (an R call, or null for none) `ticks` times over the
// next search_run(), evenly as it progresses; the last when it completes.
void search_report(Search *s, SEXP tick, int ticks);

}  // namespace plivex

#endif  // PLIVEX_SEARCH_H
