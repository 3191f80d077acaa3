// The exact search's routines for R: one test, and the plan of one.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "interrupt.h"
#include "scores.h"
#include "search.h"

using plivex::Search;

// Entries of a first list at least (96 KB), and of a list allocated
// whole at once (12 MB): below it a search that fills a small list and
// runs again costs more than the allocation it saves.
constexpr double LIST_START = 4096.0;
constexpr R_xlen_t LIST_WHOLE = R_xlen_t(1) << 19;

// counts, prob: the test (prob as the sampler would take it, summing to 1).
// statistic: 0, 1 or 2 (see Statistic). max_work: give up past this many
// steps. split: -1 for the search's own choice, 0 for the branch and
// bound, or a meet in the middle's split (for tests); list_cap: the most
// entries of its list. The workspace (search_workspace(), and the list) is
// allocated here, in the sizes that the plan charges for. tick: NULL, or
// an R function of no arguments, called `ticks` times as the search
// progresses (for a progress bar).
// Returns c(log p-value, steps taken, 1 if complete, 0 if stopped by
// max_work, -1 if the list needed more than list_cap entries).
extern "C" attribute_visible SEXP C_exact_p_value(SEXP counts, SEXP prob,
                                                  SEXP statistic, SEXP max_work,
                                                  SEXP split, SEXP list_cap,
                                                  SEXP tick, SEXP ticks) {
  const int K = Rf_length(counts);
  const int stat = Rf_asInteger(statistic);
  if (!Rf_isInteger(counts) || !Rf_isReal(prob) || Rf_length(prob) != K ||
      K < 1 || K > MAX_VARIANTS || stat < plivex::PROB ||
      stat > plivex::CHISQ || !(Rf_isNull(tick) || Rf_isFunction(tick))) {
    Rf_error("C_exact_p_value: invalid arguments");
  }
  const int *const x = INTEGER(counts);
  const double *const p = REAL(prob);
  const std::int64_t total = plivex::count_total(x, K, "C_exact_p_value");
  if (total > std::numeric_limits<int>::max()) {
    Rf_error("C_exact_p_value: the counts sum past the largest R integer");
  }
  const int n = static_cast<int>(total);
  double scratch[plivex::WORK_ON_STACK];
  double *const w =
      plivex::search_work(scratch, K, p, n, stat);  // protects one
  static_assert(sizeof(Search) < 64 * 1024, "scratch must stay small");
  Search s;
  plivex::search_setup(&s, K, p, stat, n, w, Rf_asInteger(split));
  // The meet in the middle's list, at most list_cap entries. Most lists
  // hold a small part of that (the half's outcomes within reach of each
  // split of the trials), so a search without a progress bar whose list
  // may pass LIST_WHOLE first takes a few times the typical list, and only
  // one whose list fills runs again with the whole: the same search, with the same value and steps, but no
  // call allocates tens of MB that it never touches (and that R's
  // collector then reclaims).
  const R_xlen_t cap = plivex::search_list_size(&s, n, Rf_asReal(list_cap));
  R_xlen_t first = cap;
  const int at = plivex::search_split(&s, n);
  if (Rf_isNull(tick) && at > 0 && cap > LIST_WHOLE) {
    const double typical = plivex::meet_list_estimate(&s, at, n);
    first = static_cast<R_xlen_t>(
        std::min(static_cast<double>(cap), std::max(LIST_START, 8.0 * typical)));
  }
  SEXP list = PROTECT(Rf_allocVector(REALSXP, 3 * first));
  plivex::search_attach_list(&s, REAL(list), first);
  SEXP call = PROTECT(Rf_isNull(tick) ? R_NilValue : Rf_lang1(tick));
  const int n_ticks = Rf_asInteger(ticks);
  if (!Rf_isNull(tick) && n_ticks > 0) plivex::search_report(&s, call, n_ticks);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
  plivex::search_run(&s, x, n, Rf_asReal(max_work), REAL(out));
  if (REAL(out)[2] == -1.0 && first < cap && !s.jumped) {
    SEXP whole = PROTECT(Rf_allocVector(REALSXP, 3 * cap));
    plivex::search_attach_list(&s, REAL(whole), cap);
    plivex::search_run(&s, x, n, Rf_asReal(max_work), REAL(out));
    UNPROTECT(1);
  }
  UNPROTECT(4);
  // An interrupt, or an error in the progress call, resumes here, with
  // the search's frames gone.
  if (s.jumped) plivex::resume_jump();
  return out;
}

// prob: the probabilities (summing to 1), n: the trials. Returns c(split,
// most list entries, typical list entries, predicted steps, partitions):
// split 0 and partitions 0 for the branch and bound, whose list is empty
// and whose steps the plan predicts itself (NA here); partitions > 0 for
// the walk over that many partitions, which needs no list.
extern "C" attribute_visible SEXP C_exact_plan(SEXP prob, SEXP n_in) {
  const int K = Rf_length(prob);
  if (!Rf_isReal(prob) || K < 1 || K > MAX_VARIANTS) {
    Rf_error("C_exact_plan: invalid arguments");
  }
  const double nd = Rf_asReal(n_in);
  if (!(nd >= 0.0) || nd > 2147483647.0)
    Rf_error("C_exact_plan: invalid arguments");
  const int n = static_cast<int>(nd);
  static_assert(sizeof(plivex::Search) < 64 * 1024, "scratch must stay small");
  plivex::Search s;
  // No tables: only the categories and their order are needed.
  plivex::search_setup(&s, K, REAL(prob), plivex::PROB, 0, nullptr);
  const int split = plivex::search_split(&s, n);
  const double parts = plivex::search_partitions(&s, n);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 5));
  double *const res = REAL(out);
  res[0] = split;
  res[1] = split > 0 ? plivex::meet_list_bound(split, n) : 0.0;
  res[2] = split > 0 ? plivex::meet_list_estimate(&s, split, n) : 0.0;
  res[3] = split > 0   ? plivex::meet_steps_estimate(&s, split, n)
           : parts > 0 ? plivex::partition_steps(parts)
                       : NA_REAL;
  res[4] = parts;
  UNPROTECT(1);
  return out;
}
