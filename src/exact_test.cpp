// One exact test, planned and run in a single call from R: what
// multinom_test() makes of the common call, a small test whose R-side plan
// and search calls (a plan record through R, then the search, which plans
// again for x) cost more than the search itself.
#include <R.h>
#include <Rinternals.h>

#include "exact_run.h"
#include "interrupt.h"
#include "scores.h"
#include "search.h"

namespace {

// What the call's third number says, besides search_run()'s 1 (complete),
// 0 (stopped past max_work) and -1 (a split's list outgrew its cap).
constexpr double NOT_TRIED = -2.0;  // the plan for x from the null refused it
constexpr double NOT_HERE = -3.0;   // a certain answer, or two categories

}  // namespace

// counts, prob: the test as C_exact_p_value takes it (counts non-negative,
// summing to at most the largest R integer; prob summing to 1). statistic:
// as for C_exact_p_value. max_work: the steps the search may take. The
// search is tried when the plan for x from the null (C_exact_plan's, which
// sees x only through its total) needs at most max_doubles of workspace,
// with its list at most list_cap entries, and predicts at most
// max_work / margin steps, margin = margins[0] at up to four positive
// categories, margins[1] above (0 for no limit on the steps). Tests that
// need no search or run untabulated (no trials, an impossible x, at most two
// positive categories) are left to the R-side plan. Returns c(log p-value,
// steps taken, status), status as above, the first two 0 unless it ran.
extern "C" attribute_visible SEXP C_exact_test(SEXP counts, SEXP prob,
                                               SEXP statistic, SEXP max_work,
                                               SEXP list_cap, SEXP max_doubles,
                                               SEXP margins) {
  const int K = Rf_length(counts);
  const int stat = Rf_asInteger(statistic);
  const int n = plivex::test_trials(counts, prob, stat, "C_exact_test");
  if (!Rf_isReal(margins) || Rf_length(margins) != 2) {
    Rf_error("C_exact_test: invalid arguments");
  }
  const int *const x = INTEGER(counts);
  const double *const p = REAL(prob);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
  double *const res = REAL(out);
  res[0] = res[1] = 0.0;
  res[2] = NOT_HERE;
  static_assert(sizeof(plivex::Search) < 64 * 1024, "scratch must stay small");
  plivex::Search s;
  // The plan for x from the null first, with no tables: only the
  // categories and their order are needed.
  plivex::search_setup(&s, K, p, stat, 0, nullptr);
  bool possible = true;
  for (int i = 0; i < K; ++i) possible = possible && (x[i] == 0 || p[i] > 0.0);
  if (n == 0 || s.k <= 2 || !possible) {
    UNPROTECT(1);
    return out;
  }
  const double work = Rf_asReal(max_work);
  const double cap = Rf_asReal(list_cap);
  const double margin = REAL(margins)[s.k > 4 ? 1 : 0];
  const plivex::Choice null_plan = plivex::search_choose(&s, n, nullptr);
  if (plivex::plan_workspace(&s, null_plan, n, cap) > Rf_asReal(max_doubles) ||
      margin * null_plan.steps > work) {
    res[2] = NOT_TRIED;
    UNPROTECT(1);
    return out;
  }
  // Then the search, as C_exact_p_value runs it for split -1.
  double scratch[plivex::WORK_ON_STACK];
  double *const w = plivex::search_work(scratch, K, p, n, stat);  // protects one
  plivex::search_setup(&s, K, p, stat, n, w);
  const plivex::Choice plan = plivex::search_choose(&s, n, x);
  plivex::run_planned(&s, x, n, plan, work, cap, false, res);
  UNPROTECT(2);
  // An interrupt resumes here, with the search's frames gone.
  if (s.jumped) plivex::resume_jump();
  return out;
}
