// The exact search's routines for R: one test, the plan of one, and the
// workspace of a search; and the steps they share with C_exact_test
// (src/exact_test.cpp), declared in exact_run.h.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "exact_run.h"
#include "interrupt.h"
#include "scores.h"
#include "search.h"

using plivex::Search;

namespace plivex {

int test_trials(const SEXP counts, const SEXP prob, const int statistic,
                const char *const routine) {
  const int K = Rf_length(counts);
  if (!Rf_isInteger(counts) || !Rf_isReal(prob) || Rf_length(prob) != K ||
      K < 1 || K > MAX_VARIANTS || statistic < PROB || statistic > CHISQ) {
    Rf_error("%s: invalid arguments", routine);
  }
  const std::int64_t total = count_total(INTEGER(counts), K, routine);
  if (total > std::numeric_limits<int>::max()) {
    Rf_error("%s: the counts sum past the largest R integer", routine);
  }
  return static_cast<int>(total);
}

double plan_workspace(const Search *const s, const Choice &c, const int n,
                      const double list_cap) {
  return static_cast<double>(search_workspace(s->k, n, s->statistic)) +
         3.0 * std::min(c.list, list_cap);
}

void run_planned(Search *const s, const int *const x, const int n,
                 const Choice &c, const double max_work, const double list_cap,
                 const bool whole, double *const res) {
  // Most lists hold a small part of the cap (the half's outcomes within
  // reach of each split of the trials), so a search whose list may be long
  // first takes a few times the typical list: no call allocates tens of MB
  // that it never touches (and that R's collector then reclaims).
  const R_xlen_t cap = static_cast<R_xlen_t>(std::min(c.list, list_cap));
  const R_xlen_t first = whole ? cap : search_first_list(c, list_cap);
  int held = 0;  // vectors protected here
  auto need_list = [&]() {
    if (s->list != nullptr) return;
    SEXP v = PROTECT(Rf_allocVector(REALSXP, 3 * first));
    ++held;
    search_attach_list(s, REAL(v), first);
  };
  search_run(s, x, n, c, max_work, res, need_list);
  if (res[2] == -1.0 && s->list_cap < cap && !s->jumped) {
    SEXP all = PROTECT(Rf_allocVector(REALSXP, 3 * cap));
    ++held;
    search_attach_list(s, REAL(all), cap);
    search_run(s, x, n, c, max_work, res, need_list);
  }
  UNPROTECT(held);
}

}  // namespace plivex

// counts, prob: the test (prob as the sampler would take it, summing to 1).
// statistic: 0, 1 or 2 (see Statistic). max_work: give up past this many
// steps in all. split: -1 for the plan's choice for x (search_choose()),
// 0 for the branch and bound, -2 for the walk over partitions (every
// positive p equal), -3 for the branch and bound with the walk over a run
// of at least three equal p (where others are not equal to them), or a meet in the middle's split; list_cap: the most
// entries of its list. The workspace (search_workspace(), and the list) is
// allocated here, in the sizes that the plan charges for. tick: NULL, or
// an R function of no arguments, called `ticks` times as the search
// progresses (for a progress bar).
// Returns c(log p-value, steps taken, 1 if complete, 0 if stopped by
// max_work, -1 if the list needed more than list_cap entries).
extern "C" attribute_visible SEXP C_exact_p_value(SEXP counts, SEXP prob,
                                                  SEXP statistic, SEXP max_work,
                                                  SEXP split_in, SEXP list_cap,
                                                  SEXP tick, SEXP ticks) {
  const int K = Rf_length(counts);
  const int stat = Rf_asInteger(statistic);
  const int n = plivex::test_trials(counts, prob, stat, "C_exact_p_value");
  if (!(Rf_isNull(tick) || Rf_isFunction(tick))) {
    Rf_error("C_exact_p_value: invalid arguments");
  }
  const int *const x = INTEGER(counts);
  const double *const p = REAL(prob);
  const int split = Rf_asInteger(split_in);
  if (split < plivex::BOUND_WALK || split == NA_INTEGER) {
    Rf_error("C_exact_p_value: invalid arguments");
  }
  double scratch[plivex::WORK_ON_STACK];
  double *const w =
      plivex::search_work(scratch, K, p, n, stat);  // protects one
  static_assert(sizeof(Search) < 64 * 1024, "scratch must stay small");
  Search s;
  plivex::search_setup(&s, K, p, stat, n, w, split);
  if ((split == plivex::PARTITIONS && !s.equal) ||
      (split == plivex::BOUND_WALK && s.group_len == 0) || split >= s.k) {
    Rf_error("C_exact_p_value: invalid arguments");
  }
  // The plan, made once; the list comes with the run (run_planned()).
  const plivex::Choice plan = plivex::search_choose(&s, n, x);
  SEXP call = PROTECT(Rf_isNull(tick) ? R_NilValue : Rf_lang1(tick));
  const int n_ticks = Rf_asInteger(ticks);
  if (!Rf_isNull(tick) && n_ticks > 0) plivex::search_report(&s, call, n_ticks);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
  plivex::run_planned(&s, x, n, plan, Rf_asReal(max_work), Rf_asReal(list_cap),
                      !Rf_isNull(tick), REAL(out));
  UNPROTECT(3);
  // An interrupt, or an error in the progress call, resumes here, with
  // the search's frames gone.
  if (s.jumped) plivex::resume_jump();
  return out;
}

// prob: the probabilities (summing to 1), n: the trials, statistic: as
// for C_exact_p_value, counts: the test's counts, or NULL to plan for x
// from the null. Returns the plan search_choose() makes, c(first search,
// its budget, second search, predicted steps, partitions, most list
// entries, typical list entries, workspace doubles): searches as split
// codes (0 the branch and bound, -2 the walk over partitions, -3 the
// branch and bound with the walk over a run of equal p, from 2 the meet in
// the middle's split); the workspace is search_workspace()'s and
// the most list that can be allocated, at most list_cap entries, wherever
// the meet in the middle is considered (another x may run it); then each
// search's unscaled estimate (Choice::estimate: the branch and bound, the
// meet in the middle, the walk, the branch and bound with the walk over the
// run), for the benchmarks.
extern "C" attribute_visible SEXP C_exact_plan(SEXP prob, SEXP n_in,
                                               SEXP statistic, SEXP counts,
                                               SEXP list_cap) {
  const int K = Rf_length(prob);
  const int stat = Rf_asInteger(statistic);
  if (!Rf_isReal(prob) || K < 1 || K > MAX_VARIANTS || stat < plivex::PROB ||
      stat > plivex::CHISQ ||
      !(Rf_isNull(counts) || (Rf_isInteger(counts) && Rf_length(counts) == K))) {
    Rf_error("C_exact_plan: invalid arguments");
  }
  const double nd = Rf_asReal(n_in);
  if (!(nd >= 0.0) || nd > 2147483647.0)
    Rf_error("C_exact_plan: invalid arguments");
  const int n = static_cast<int>(nd);
  static_assert(sizeof(plivex::Search) < 64 * 1024, "scratch must stay small");
  plivex::Search s;
  // No tables: only the categories and their order are needed.
  plivex::search_setup(&s, K, REAL(prob), stat, 0, nullptr);
  const plivex::Choice c = plivex::search_choose(
      &s, n, Rf_isNull(counts) ? nullptr : INTEGER(counts));
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 12));
  double *const res = REAL(out);
  res[0] = c.first;
  res[1] = c.budget;
  res[2] = c.then;
  res[3] = c.steps;
  res[4] = c.parts;
  res[5] = c.list;
  res[6] = c.typical;
  res[7] = plivex::plan_workspace(&s, c, n, Rf_asReal(list_cap));
  for (int i = 0; i < 4; ++i) res[8 + i] = c.estimate[i];
  UNPROTECT(1);
  return out;
}

// k: positive categories, n: the most trials, statistic: as for
// C_exact_p_value. Returns search_workspace(), the doubles of the tables
// and memo a search allocates (its list comes on top).
extern "C" attribute_visible SEXP C_exact_workspace(SEXP k, SEXP n_in,
                                                    SEXP statistic) {
  const double nd = Rf_asReal(n_in);
  const int kk = Rf_asInteger(k);
  const int stat = Rf_asInteger(statistic);
  if (!(nd >= 0.0) || nd > 2147483647.0 || kk < 0 || kk > MAX_VARIANTS ||
      stat < plivex::PROB || stat > plivex::CHISQ) {
    Rf_error("C_exact_workspace: invalid arguments");
  }
  return Rf_ScalarReal(static_cast<double>(
      plivex::search_workspace(kk, static_cast<int>(nd), stat)));
}
