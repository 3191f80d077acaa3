// Monte Carlo p-value of the multinomial goodness-of-fit test: the share of
// replicates at most as probable as the observed counts. Called through .C().
#include <R.h>

#include "loop.h"

extern "C" attribute_visible void C_test_p_value(const int *const n_variants,
                               const double *const p, const int *const N1,
                               const int *const N2, const int *const n_sim,
                               double *const p_value) {
  const int K = *n_variants;
  if (K > MAX_VARIANTS) {
    *p_value = -1.0;
    Rprintf("[C_test_p_value] :  Vectors p, N1 and N2 too large (maximum of 1000 variants) \n");
    return;
  }

  static_assert(sizeof(plivex::Loop) < 64 * 1024, "scratch must stay small");
  plivex::Loop loop;
  // A draw is sized by an int; a sum beyond that range has no meaning.
  if (!plivex::prepare_loop(&loop, K, p, N1, N2)) {
    *p_value = -1.0;
    Rprintf("[C_test_p_value] :  Sums of N1 and N2 too large (outside the 32-bit integer range) \n");
    return;
  }
  const int R = *n_sim;

  GetRNGstate();
  double hits = 0.0;
  plivex::run_loop(&loop, R, -1.0, &hits);
  PutRNGstate();

  *p_value = hits / static_cast<double>(R);
}
