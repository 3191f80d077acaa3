// Holding back R's long jumps until the C++ frames they would skip have
// returned (see interrupt.h).
#include "interrupt.h"

#include <R.h>
#include <Rinternals.h>

#include <csetjmp>

namespace plivex {

namespace {

// Where R keeps a held-back jump: one for the process, made on first use
// and kept from the collector. A jump is resumed before another call can
// hold one, so one is enough.
SEXP held_jump() {
  static SEXP cont = nullptr;
  if (cont == nullptr) {
    cont = R_MakeUnwindCont();
    R_PreserveObject(cont);
  }
  return cont;
}

struct Call {
  void (*fn)(void *);
  void *data;
};

SEXP run_call(void *const data) {
  const Call *const call = static_cast<const Call *>(data);
  call->fn(call->data);
  return R_NilValue;
}

// R runs this as its jump passes R_UnwindProtect; jumping from it to
// guarded()'s frame only leaves frames of R's own C and this file's, none
// of which holds anything to destroy.
void land(void *const buf, const Rboolean jump) {
  if (jump) std::longjmp(*static_cast<std::jmp_buf *>(buf), 1);
}

// Whether a jump is held and not yet resumed. While one is, no call goes
// to R (it would overwrite the jump held), and every check reports it, so
// that whatever runs on stops at its next one.
bool holding = false;

// Runs fn(data); true if R left it by a jump, now held in held_jump().
bool guarded(void (*const fn)(void *), void *const data) {
  if (holding) return true;
  Call call{fn, data};
  const SEXP cont = held_jump();
  std::jmp_buf buf;
  // Nothing set here changes between setjmp() and the jump back to it.
  if (setjmp(buf) != 0) {
    holding = true;
    return true;
  }
  R_UnwindProtect(run_call, &call, land, &buf, cont);
  return false;
}

void check_interrupt(void *) { R_CheckUserInterrupt(); }

void eval_global(void *const call) {
  Rf_eval(static_cast<SEXP>(call), R_GlobalEnv);
}

}  // namespace

bool interrupted() { return guarded(check_interrupt, nullptr); }

bool eval_jumped(const SEXP call) { return guarded(eval_global, call); }

bool jump_held() { return holding; }

void resume_jump() {
  holding = false;
  R_ContinueUnwind(held_jump());
}

}  // namespace plivex
