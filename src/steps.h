// A search's steps: the budget that stops it, and the looks for an
// interrupt and at its progress bar every few milliseconds.
#ifndef PLIVEX_STEPS_H
#define PLIVEX_STEPS_H

#include <Rinternals.h>

#include "search.h"

namespace plivex {
namespace exact {

// Steps between looks for an interrupt: a few milliseconds of search.
constexpr double CHECK_STEPS = 65536.0;

// Evaluates the progress call for the ticks now due.
inline void report(Search *const s) {
  const int due = static_cast<int>(s->done * s->ticks);
  for (; s->ticked < due && s->ticked < s->ticks; ++s->ticked) {
    Rf_eval(s->tick, R_GlobalEnv);
  }
}

// Whether the search goes on: it stops past max_work steps. A search can
// run for a while; nothing in its frames needs unwinding, and every
// CHECK_STEPS steps (a few milliseconds) it looks for an interrupt and
// moves its progress bar, whose R code may stop it too.
inline bool keep_going(Search *const s) {
  if (s->work > s->max_work) {
    s->stopped = true;
    return false;
  }
  if (s->work >= s->next_check) {
    s->next_check = s->work + CHECK_STEPS;
    R_CheckUserInterrupt();
    if (s->tick != nullptr) report(s);
  }
  return true;
}

}  // namespace exact
}  // namespace plivex

#endif  // PLIVEX_STEPS_H
