// Exact p-value of the multinomial goodness-of-fit test: the probability of
// the outcomes whose score (log-probability, -G/2 or -X^2; see Statistic)
// is at most that of the observed one. A branch and bound over the
// categories settles whole blocks of outcomes at once, so only the blocks
// that straddle the threshold are opened; from five categories on a meet
// in the middle, or, where every category is equally probable, a walk over
// the partitions of the trials, may be faster, and the plan (plan.cpp)
// picks among them. Here: a search's setup, and the steps of one test's
// run, each try running branch_bound.h, meet.h or partitions.h.
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "branch_bound.h"
#include "meet.h"
#include "partitions.h"
#include "scores.h"
#include "search.h"
#include "steps.h"

namespace plivex {

void search_report(Search *const s, SEXP tick, const int ticks) {
  s->tick = tick;
  s->ticks = ticks;
}

void search_attach_list(Search *const s, double *const list,
                        const R_xlen_t cap) {
  s->list = list;
  s->index = list != nullptr ? list + 2 * cap : nullptr;
  s->list_cap = list != nullptr ? cap : 0;
}

namespace {

// Suffix sums, not 1 minus a prefix sum, which would lose the digits of
// the mass left in the last categories.
void suffix_sums(Search *const s) {
  double rest = 0.0;
  for (int j = s->k - 1; j >= 0; --j) {
    rest += s->prob[j];
    s->log_rest[j] = std::log(rest);
  }
}

// Takes the categories sorted, or (walk) sorted with the run of equal p
// moved last, carrying each category's p and score coefficients with it;
// true if the order changed. Only the walk's own try holds them moved.
bool arrange(Search *const s, const bool walk) {
  const int k = s->k;
  const int at = s->group_at;
  const int len = walk ? s->group_len : 0;
  int next[MAX_VARIANTS];
  int m = 0;
  for (int j = 0; j < k; ++j) {
    if (j < at || j >= at + len) next[m++] = s->sorted[j];
  }
  for (int j = at; j < at + len; ++j) next[m++] = s->sorted[j];
  s->walk_from = len > 0 ? k - len : k;
  if (std::equal(next, next + k, s->order)) return false;
  // Where each category sits now, by its index in p.
  int now[MAX_VARIANTS];
  for (int j = 0; j < k; ++j) now[s->order[j]] = j;
  double coef[MAX_VARIANTS];
  double weight[MAX_VARIANTS];
  std::copy(s->coef, s->coef + k, coef);
  std::copy(s->weight, s->weight + k, weight);
  for (int j = 0; j < k; ++j) {
    const int from = now[next[j]];
    s->order[j] = next[j];
    s->coef[j] = coef[from];
    s->weight[j] = weight[from];
    s->prob[j] = s->p[next[j]];
    s->log_prob[j] = std::log(s->prob[j]);
  }
  suffix_sums(s);
  return true;
}

// Points the search at its tables and memo in `work` (search_workspace()
// doubles), filling the tables that the process's shared ones do not
// cover.
void attach_work(Search *const s, double *const work) {
  const int n_max = s->n_max;
  // Own tables, where needed, hold log(c!), then 1 / c from c = 1, then
  // the score's terms; the memo follows them.
  const bool own = s->statistic != PROB || n_max >= LFACT_SHARED;
  double *const lf = own ? work : nullptr;
  s->best = own ? work + 3 * static_cast<R_xlen_t>(n_max) + 2 : work;
  s->peaks = s->best + 3 * static_cast<R_xlen_t>(s->k - 2) * s->stride;
  const double *lfact;
  const double *inv;
  if (n_max < LFACT_SHARED) {
    lfact = shared_lfact(n_max);
    inv = shared_recip(n_max);
  } else {
    for (int c = 0; c <= n_max; ++c) {
      lf[c] = Rf_lgammafn(static_cast<double>(c) + 1.0);
    }
    for (int c = 1; c <= n_max; ++c) lf[n_max + c] = 1.0 / c;
    lfact = lf;
    inv = lf + n_max;  // inv[c] at lf[n_max + c], for c >= 1
  }
  const double *tab = lfact;
  if (s->statistic != PROB) {
    double *const terms = lf + 2 * static_cast<R_xlen_t>(n_max) + 1;
    for (int c = 0; c <= n_max; ++c) terms[c] = table_term(s->statistic, c);
    tab = terms;
  }
  s->lfact = lfact;
  s->inv = inv;
  s->table = tab;
}

}  // namespace

void search_setup(Search *const s, const int K, const double *const p,
                  const int statistic, const int n_max, double *const work,
                  const int split) {
  s->K = K;
  s->p = p;
  s->statistic = statistic;
  int k = 0;
  for (int i = 0; i < K; ++i) {
    if (p[i] > 0.0) s->order[k++] = i;
  }
  // Insertion sort: stable, in place, and k is at most MAX_VARIANTS.
  for (int i = 1; i < k; ++i) {
    const int v = s->order[i];
    int j = i;
    for (; j > 0 && p[s->order[j - 1]] > p[v]; --j)
      s->order[j] = s->order[j - 1];
    s->order[j] = v;
  }
  s->k = k;
  for (int j = 0; j < k; ++j) {
    s->sorted[j] = s->order[j];
    s->prob[j] = p[s->order[j]];
    s->log_prob[j] = std::log(s->prob[j]);
  }
  suffix_sums(s);
  s->forced_split = split;
  s->split = 0;
  s->equal = k > 0;
  for (int j = 1; j < k; ++j) s->equal = s->equal && s->prob[j] == s->prob[0];
  // Sorted, equal p sit together; the longest run of them, the first of
  // equal length.
  s->group_at = 0;
  s->group_len = 0;
  for (int j = 0; j < k;) {
    int e = j + 1;
    while (e < k && s->prob[e] == s->prob[j]) ++e;
    if (e - j > s->group_len) {
      s->group_at = j;
      s->group_len = e - j;
    }
    j = e;
  }
  if (s->group_len < 3 || s->group_len == k) s->group_len = 0;
  s->walk_from = k;
  s->parts_n = -1;
  s->parts = 0.0;
  for (int j = 0; j < k; ++j) s->log_part[j] = s->log_rest[j];
  search_attach_list(s, nullptr, 0);
  search_report(s, nullptr, 0);
  s->n_max = n_max;
  s->stride = static_cast<R_xlen_t>(n_max) + 1;
  s->lfact = nullptr;
  s->inv = nullptr;
  s->table = nullptr;
  s->best = nullptr;
  s->peaks = nullptr;
  if (work != nullptr) attach_work(s, work);
  s->serial = 0.0;
  s->memo_n = -1;
}

namespace {

// Points the search at the search of split code `code` for a test of n
// trials: its split, the halves' own suffix sums (B's from its end, A's are
// the whole's), and a memo that holds for them.
void use_search(Search *const s, const int code, const int n) {
  const int k = s->k;
  const int split = code > 0 ? code : 0;
  bool fresh = s->memo_n < 0;
  if (arrange(s, code == BOUND_WALK)) s->split = -1;  // log_part anew
  if (split != s->split) {
    s->split = split;
    for (int j = 0; j < k; ++j) s->log_part[j] = s->log_rest[j];
    double part = 0.0;
    for (int j = split - 1; j >= 0; --j) {
      part += s->prob[j];
      s->log_part[j] = std::log(part);
    }
    fresh = true;
  }
  // The memo of best completions holds for every n under the probability,
  // whose terms do not depend on n; the other scores' do. The memo's rows
  // for B depend on the split.
  if (s->best != nullptr &&
      (fresh || (s->statistic != PROB && n != s->memo_n))) {
    const R_xlen_t cells = (3 * static_cast<R_xlen_t>(k - 2) + 2) * s->stride;
    for (R_xlen_t i = 0; i < cells; ++i) s->best[i] = NAN;
  }
  s->memo_n = n;
  s->serial += 1.0;
}

}  // namespace

void search_try(Search *const s, const int code, const double parts,
                const double max_work) {
  const double base = s->base;
  use_search(s, code, s->n);
  s->mass = plivex::LogSum();
  s->list_full = false;
  s->max_work = max_work;
  s->stopped = false;
  s->done = 0.0;
  if (code == PARTITIONS) {
    exact::partition_root(s, base, parts);
  } else if (code == BOUND_WALK) {
    exact::settle_root(s, base);
    // Sorted again, as the plan, the root test and the other searches take
    // the categories: a test's plan and result do not depend on the
    // searches of the tests before it. The memo held for the order walked.
    arrange(s, false);
    s->split = 0;
    for (int j = 0; j < s->k; ++j) s->log_part[j] = s->log_rest[j];
    s->memo_n = -1;
  } else if (code > 0) {
    exact::meet_root(s, base);
  } else {
    exact::settle_root(s, base);
  }
}

bool search_settles(Search *const s) {
  // The branch and bound's root test, for the other searches, whose halves
  // would otherwise each be walked to find what it finds at once: the
  // best outcome of all (the mode, under the probability) counts, so
  // every outcome does; or the worst does not, so none does.
  const int split = s->split;
  const double log_b = s->log_part[0];
  s->split = 0;
  s->log_part[0] = s->log_rest[0];
  double best;
  double first;
  exact::find_best(s, 0, s->n, &best, &first);
  s->split = split;
  s->log_part[0] = log_b;
  s->work += s->k;
  if (s->base + best <= s->threshold) {
    s->mass.add(s->n * s->log_rest[0], 1.0);
    return true;
  }
  return s->base + exact::min_score(s, 0, s->n) > s->threshold;
}

bool search_begin(Search *const s, const int *const x, const int n,
                  const double max_work) {
  const int K = s->K;
  const double *const p = s->p;
  const int stat = s->statistic;
  const int k = s->k;
  // The score's constants come from the same tables as the Monte Carlo
  // loop's, so both methods score x alike; their table of terms would
  // repeat the one the search holds, so it is not filled.
  Tables tables;
  fill_tables(&tables, K, p, n, stat, false);
  // tables.pos lists the positive categories in their original order.
  int slot[MAX_VARIANTS];
  for (int t = 0; t < k; ++t) slot[tables.pos[t]] = t;
  for (int j = 0; j < k; ++j) {
    s->coef[j] = tables.coef[slot[s->order[j]]];
    s->weight[j] = tables.weight[slot[s->order[j]]];
  }
  s->n = n;
  s->base = tables.base_size;
  const double obs =
      stat == PROB ? log_multinom(K, p, x) : score(&tables, x, true);
  s->threshold = obs + score_tolerance(&tables, obs);
  // Two categories are scored as dbinom() scores them (src/binomial.h).
  if (stat == PROB && k == 2) s->threshold = exact::two_threshold(s, x, n);
  s->mass = plivex::LogSum();
  s->list_full = false;
  s->work = 0.0;
  s->next_check = exact::CHECK_STEPS;
  s->max_work = max_work;
  s->stopped = false;
  s->jumped = false;
  s->done = 0.0;
  s->ticked = 0;
  // An impossible x is at most as extreme only as other impossible
  // outcomes, and those carry no mass.
  return obs > -std::numeric_limits<double>::infinity() && k > 0;
}

void search_end(Search *const s, double *const res) {
  if (s->tick != nullptr && !s->stopped) {
    s->done = 1.0;
    exact::report(s);
  }
  res[0] = s->mass.log();
  res[1] = s->work;
  res[2] = s->list_full ? -1.0 : s->stopped ? 0.0 : 1.0;
}

}  // namespace plivex
