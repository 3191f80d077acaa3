// The steps that the exact search's routines for R share: the workspace a
// plan charges for, and one test's run as planned, with its list.
#ifndef PLIVEX_EXACT_RUN_H
#define PLIVEX_EXACT_RUN_H

#include <Rinternals.h>

#include "search.h"

namespace plivex {

// The trials of a test passed from R as counts (integer) and prob (double,
// of the same length, 1 to MAX_VARIANTS) under a statistic's code; stops
// with an error naming `routine` for anything else, or for counts that are
// negative or sum past the largest R integer.
int test_trials(SEXP counts, SEXP prob, int statistic, const char *routine);

// The doubles a search planned as c allocates at n trials: its tables and
// memo (search_workspace()) and the most list c may need, at most
// list_cap entries of 3 doubles.
double plan_workspace(const Search *s, const Choice &c, int n, double list_cap);

// Runs the test x of n trials on s as c plans it, within max_work steps,
// into res (search_run()'s three numbers). The meet in the middle's list,
// at most list_cap entries, is allocated here when one runs, and freed
// (unprotected) before it returns: whole at once when `whole` (a search
// with a progress bar, which should not start over), else first a few
// times its typical size (search_first_list()), and whole only if that
// fills, the same search run again with the same value and steps. If
// s->jumped after it, the caller resumes the jump once its own vectors
// are unprotected.
void run_planned(Search *s, const int *x, int n, const Choice &c,
                 double max_work, double list_cap, bool whole, double *res);

}  // namespace plivex

#endif  // PLIVEX_EXACT_RUN_H
