// Calls into R that may leave by a long jump (an interrupt, an error in R
// code, a restart), made so that the jump cannot skip a C++ frame. Each
// runs under R_UnwindProtect; a jump out of it is held back and the call
// reports it. The caller then unwinds by returning, and the routine that R
// called resumes the jump with resume_jump() once no frame of its own is
// left below it.
#ifndef PLIVEX_INTERRUPT_H
#define PLIVEX_INTERRUPT_H

#include <Rinternals.h>

namespace plivex {

// Whether the user has interrupted (R_CheckUserInterrupt() jumped): true
// with the jump held back.
bool interrupted();

// Evaluates `call` in R's global environment: true if R left it by a jump,
// held back.
bool eval_jumped(SEXP call);

// Whether a jump is held back. Until it is resumed, interrupted() and
// eval_jumped() return true at once, without calling R.
bool jump_held();

// Resumes the jump held back. Nothing that can raise an R error may come
// between the hold and this: the jump would be lost, and every check after
// it would report one.
[[noreturn]] void resume_jump();

}  // namespace plivex

#endif  // PLIVEX_INTERRUPT_H
