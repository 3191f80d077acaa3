// A search's steps: the budget that stops it, and the looks for an
// interrupt and at its progress bar every few milliseconds.
#ifndef PLIVEX_STEPS_H
#define PLIVEX_STEPS_H

#include <Rinternals.h>

#include "interrupt.h"
#include "search.h"

namespace plivex {
namespace exact {

// Steps between looks for an interrupt: a few milliseconds of search.
constexpr double CHECK_STEPS = 65536.0;

// Evaluates the progress call for the ticks now due. False if R left it
// by a jump (an error in the bar's code, an interrupt): the search then
// stops and holds the jump (s->jumped) for its caller to resume.
inline bool report(Search *const s) {
  const int due = static_cast<int>(s->done * s->ticks);
  for (; s->ticked < due && s->ticked < s->ticks; ++s->ticked) {
    if (eval_jumped(s->tick)) {
      s->jumped = true;
      s->stopped = true;
      return false;
    }
  }
  return true;
}

// The look every CHECK_STEPS steps: for an interrupt, then at the bar.
inline bool look_around(Search *const s) {
  s->next_check = s->work + CHECK_STEPS;
  if (interrupted()) {
    s->jumped = true;
    s->stopped = true;
    return false;
  }
  return s->tick == nullptr || report(s);
}

// Whether the search goes on: it stops past max_work steps, and when the
// user interrupts it or its progress bar's R code stops it. Neither of
// those jumps out of it: the search returns, frame by frame, and the
// routine that R called resumes the jump.
inline bool keep_going(Search *const s) {
  if (s->work > s->max_work) {
    s->stopped = true;
    return false;
  }
  return s->work < s->next_check || look_around(s);
}

}  // namespace exact
}  // namespace plivex

#endif  // PLIVEX_STEPS_H
