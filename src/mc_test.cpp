// Monte Carlo p-value of the multinomial goodness-of-fit test; the one
// routine that the package's R code calls through .C().
#include <R.h>

#include "plivex.h"

namespace {

// log(c!) is tabulated for the counts a draw can produce, up to this bound;
// larger counts fall back to the host's log-gamma. 32 KB of stack.
constexpr int LFACT_MAX = 4095;

// What one call precomputes so that each replicate is a table lookup and a
// multiply-add per category. Every value is the one log_multinom() would
// compute, so a replicate's log-probability is the same double either way.
struct Tables {
  int n_variants;
  int n_pos;                 // categories with prob > 0, in category order
  int pos[MAX_VARIANTS];
  double log_prob[MAX_VARIANTS];  // log(prob[pos[j]])
  int n_zero;                // categories whose prob compares equal to 0
  int zero[MAX_VARIANTS];
  std::int64_t size;         // the draw size; a draw that fills normally
  double lfact_size;         // sums to it, so its log-gamma is reused
  // The sampler fills every entry with a count from 0 to the size, summing
  // to the size and 0 wherever the probability is 0, unless it rejects the
  // inputs; this says they pass every check it makes.
  bool sampler_fills;
  int lfact_max;
  double lfact[LFACT_MAX + 1];
};

void fill_tables(Tables *const t, const int n_variants,
                 const double *const prob, const std::int64_t size) {
  t->n_variants = n_variants;
  t->n_pos = 0;
  t->n_zero = 0;
  // The sampler's own checks: K >= 1, each probability finite and in
  // [0, 1], and a non-negative size (so not NA either). Its sum check
  // raises an R error, so no draw returns when that one fails.
  bool fills = n_variants >= 1 && size >= 0;
  for (int i = 0; i < n_variants; ++i) {
    if (prob[i] > 0.0) {
      t->pos[t->n_pos] = i;
      t->log_prob[t->n_pos] = std::log(prob[i]);
      ++t->n_pos;
    } else if (prob[i] == 0.0) {
      t->zero[t->n_zero++] = i;
    }
    if (!(std::isfinite(prob[i]) && prob[i] >= 0.0 && prob[i] <= 1.0)) {
      fills = false;
    }
  }
  t->sampler_fills = fills;
  t->size = size;
  t->lfact_size = Rf_lgammafn(static_cast<double>(size) + 1.0);
  // No draw holds a count above its size, so the table stops there.
  t->lfact_max = static_cast<int>(size < 0 ? 0 : size < LFACT_MAX ? size
                                                                   : LFACT_MAX);
  for (int c = 0; c <= t->lfact_max; ++c) {
    t->lfact[c] = Rf_lgammafn(static_cast<double>(c) + 1.0);
  }
}

// log_multinom() of a drawn vector, from the tables: the same terms, added
// in the same order, so the result is bit-identical.
inline double log_drawn(const Tables *const t, const int *const counts) {
  double log_p = t->lfact_size;
  bool impossible = false;
  // A draw that filled normally sums to the size and holds nothing where
  // the probability is 0; otherwise both have to be read off the draw.
  if (!t->sampler_fills) {
    if (t->n_variants <= 0) return Rf_lgammafn(1.0);
    std::int64_t total = 0;
    for (int i = 0; i < t->n_variants; ++i) total += counts[i];
    for (int j = 0; j < t->n_zero; ++j) {
      if (counts[t->zero[j]] > 0) impossible = true;
    }
    if (total != t->size || t->size < 0) {
      log_p = Rf_lgammafn(static_cast<double>(total) + 1.0);
    }
  }

  const unsigned lfact_max = static_cast<unsigned>(t->lfact_max);
  for (int j = 0; j < t->n_pos; ++j) {
    const int c = counts[t->pos[j]];
    const double a = static_cast<double>(c) * t->log_prob[j];
    // The unsigned comparison sends negative counts to the fallback too.
    const double b = static_cast<unsigned>(c) <= lfact_max
                         ? t->lfact[c]
                         : Rf_lgammafn(static_cast<double>(c) + 1.0);
    log_p = log_p + (a - b);
  }
  return impossible ? -std::numeric_limits<double>::infinity() : log_p;
}

bool fits_int(const std::int64_t x) {
  return x >= std::numeric_limits<int>::min() &&
         x <= std::numeric_limits<int>::max();
}

}  // namespace

extern "C" void C_test_p_value(const int *const n_variants,
                               const double *const p, const int *const N1,
                               const int *const N2, const int *const n_sim,
                               double *const p_value) {
  const int K = *n_variants;
  if (K > MAX_VARIANTS) {
    *p_value = -1.0;
    Rprintf("[C_test_p_value] :  Vectors p, N1 and N2 too large (maximum of 1000 variants) \n");
    return;
  }

  std::int64_t sum_N1 = 0;
  std::int64_t sum_N2 = 0;
  for (int i = 0; i < K; ++i) {
    sum_N1 += N1[i];
    sum_N2 += N2[i];
  }
  // A draw is sized by an int; a sum beyond that range has no meaning.
  if (!fits_int(sum_N1) || !fits_int(sum_N2)) {
    *p_value = -1.0;
    Rprintf("[C_test_p_value] :  Sums of N1 and N2 too large (outside the 32-bit integer range) \n");
    return;
  }

  const double log_obs = plivex::log_multinom(K, p, N2);

  static_assert(sizeof(Tables) < 64 * 1024, "scratch must stay small");
  Tables tables;
  fill_tables(&tables, K, p, sum_N2);

  const double threshold = log_obs + plivex::tie_tolerance(tables.lfact_size);

  // R's sampler returns early on a probability it rejects, or a negative
  // size, leaving entries unwritten; start from zeros so that what the
  // evaluation reads depends only on the inputs and the seed.
  int sim_N1[MAX_VARIANTS];
  int sim_N2[MAX_VARIANTS];
  for (int i = 0; i < K; ++i) {
    sim_N1[i] = 0;
    sim_N2[i] = 0;
  }

  // The sampler takes a non-const pointer but only reads the probabilities.
  double *const prob = const_cast<double *>(p);
  const int size1 = static_cast<int>(sum_N1);
  const int size2 = static_cast<int>(sum_N2);
  const int R = *n_sim;

  GetRNGstate();
  double hits = 0.0;
  for (int r = 0; r < R; ++r) {
    // The first draw is never evaluated; it is made because it moves the
    // random stream, and results for a given seed depend on it.
    Rf_rmultinom(size1, prob, K, sim_N1);
    Rf_rmultinom(size2, prob, K, sim_N2);
    // A NaN on either side fails the comparison and never counts.
    hits += log_drawn(&tables, sim_N2) <= threshold ? 1.0 : 0.0;
  }
  PutRNGstate();

  *p_value = hits / static_cast<double>(R);
}
