// The scores of count vectors: the multinomial log-probability, the
// orderings by G and X-squared, their tables and the tie rule, shared by
// every routine of the library.
#ifndef PLIVEX_SCORES_H
#define PLIVEX_SCORES_H

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include <R.h>
#include <R_ext/Visibility.h>
#include <Rmath.h>

// Largest number of variants any native routine accepts; it sizes the
// scratch vectors, so it is also the guard on every fixed array in the
// library.
constexpr int MAX_VARIANTS = 1000;

extern "C" attribute_visible double dmultinom(int n_variants, const double *prob,
                            const int *counts);

namespace plivex {

// Multinomial log-probability of `counts` under `prob`, the number of trials
// being the sum of the counts. The terms and their order are fixed: the
// exported probability and every comparison in the test depend on getting
// the same double from the same counts. An impossible vector (a positive
// count where the probability is zero) gives -Inf, but only after both
// passes, so the host calls made do not depend on the data.
static inline double log_multinom(const int n_variants, const double *const prob,
                           const int *const counts) {
  if (n_variants <= 0) return Rf_lgammafn(1.0);

  // The total is kept in 64 bits: counts that each fit in an int can still
  // sum past its range.
  std::int64_t total = 0;
  bool impossible = false;
  for (int i = 0; i < n_variants; ++i) {
    total += counts[i];
    if (counts[i] > 0 && prob[i] == 0.0) impossible = true;
  }

  double log_p = Rf_lgammafn(static_cast<double>(total) + 1.0);
  for (int i = 0; i < n_variants; ++i) {
    if (prob[i] > 0.0) {
      const double a = static_cast<double>(counts[i]) * std::log(prob[i]);
      const double b = Rf_lgammafn(static_cast<double>(counts[i]) + 1.0);
      log_p = log_p + (a - b);
    }
  }
  return impossible ? -std::numeric_limits<double>::infinity() : log_p;
}

// How outcomes are ordered. Each is a score T, a sum over the categories
// of c a_i - w_i table(c) plus a constant, and an outcome counts when its
// score is at most that of x:
// - PROB: T = log P, a_i = log p_i, w_i = 1, table = log c!, plus log n!;
// - LLR: T = -G/2, G = 2 sum c log(c / (n p_i)): a_i = log(n p_i), w_i = 1,
//   table = c log c;
// - CHISQ: T = -X^2 = n - sum c^2 / (n p_i): a_i = 0, w_i = 1 / (n p_i),
//   table = c^2, plus n.
enum Statistic { PROB = 0, LLR = 1, CHISQ = 2 };

// The table is kept for the counts a draw can produce, up to this bound;
// larger counts are computed in place. 32 KB of stack.
constexpr int LFACT_MAX = 4095;

// Tables of c from 0 to LFACT_SHARED - 1 computed once per process and on
// demand, up to the largest c asked for so far: every test would otherwise
// compute the same values, which cost more than a small exact search. R
// runs one thread, so they need no lock; forked workers inherit them.
constexpr int LFACT_SHARED = 1 << 16;

template <typename F>
inline const double *fill_shared(double *const table, int *const filled,
                                 const int upto, const F &value) {
  const int want = upto + 1 < LFACT_SHARED ? upto + 1 : LFACT_SHARED;
  for (; *filled < want; ++*filled) table[*filled] = value(*filled);
  return table;
}

// log(c!), as Rf_lgammafn(c + 1) gives it.
inline const double *shared_lfact(const int upto) {
  static double table[LFACT_SHARED];
  static int filled = 0;  // entries below it hold their values
  return fill_shared(table, &filled, upto,
                     [](const int c) { return Rf_lgammafn(c + 1.0); });
}

// 1 / c, and 0 at c = 0.
inline const double *shared_recip(const int upto) {
  static double table[LFACT_SHARED];
  static int filled = 0;
  return fill_shared(table, &filled, upto,
                     [](const int c) { return c > 0 ? 1.0 / c : 0.0; });
}

static inline double table_term(const int statistic, const int c) {
  const double x = static_cast<double>(c);
  switch (statistic) {
    case LLR:
      return c > 0 ? x * std::log(x) : 0.0;
    case CHISQ:
      return x * x;
    default:
      return Rf_lgammafn(x + 1.0);
  }
}

// What one call precomputes so that each replicate is a table lookup and a
// multiply-add per category. For PROB every value is the one log_multinom()
// would compute, so a replicate's log-probability is the same double either
// way.
struct Tables {
  int statistic;
  int n_variants;
  int n_pos;                 // categories with prob > 0, in category order
  int pos[MAX_VARIANTS];
  double coef[MAX_VARIANTS];    // a_i of pos[j]
  double weight[MAX_VARIANTS];  // w_i of pos[j]
  int n_zero;                // categories whose prob compares equal to 0
  int zero[MAX_VARIANTS];
  std::int64_t size;         // the draw size; a draw that fills normally
  double lfact_size;         // log(size!), the tie tolerance's scale
  double base_size;          // sums to it, so its constant is reused
  // The sampler fills every entry with a count from 0 to the size, summing
  // to the size and 0 wherever the probability is 0, unless it rejects the
  // inputs; this says they pass every check it makes.
  bool sampler_fills;
  int lfact_max;
  // table(c) for c up to lfact_max: for PROB the process's table of log(c!)
  // (shared_lfact()), otherwise `terms`, read through table_of() so that a
  // copy of the record reads its own.
  const double *shared;
  double terms[LFACT_MAX + 1];
};

static inline const double *table_of(const Tables *const t) {
  return t->shared != nullptr ? t->shared : t->terms;
}

// Everything but the table of terms: what depends on the size. `tabulate`
// false leaves the table empty (every count then has its term computed in
// place, to the same value), for a caller that scores one vector only; a
// caller whose table is already filled for this statistic up to at least
// min(size, LFACT_MAX) calls this alone, for each size in turn.
static inline void set_size(Tables *const t, const int n_variants,
                            const double *const prob, const std::int64_t size,
                            const int statistic = PROB,
                            const bool tabulate = true) {
  t->statistic = statistic;
  t->n_variants = n_variants;
  t->n_pos = 0;
  t->n_zero = 0;
  const double n = static_cast<double>(size);
  // The sampler's own checks: K >= 1, each probability finite and in
  // [0, 1], and a non-negative size (so not NA either). Its sum check
  // raises an R error, so no draw returns when that one fails.
  bool fills = n_variants >= 1 && size >= 0;
  for (int i = 0; i < n_variants; ++i) {
    if (prob[i] > 0.0) {
      const int j = t->n_pos++;
      t->pos[j] = i;
      // With no trials every count is 0; the constants must not make 0 * Inf.
      switch (statistic) {
        case LLR:
          t->coef[j] = size > 0 ? std::log(n * prob[i]) : 0.0;
          t->weight[j] = 1.0;
          break;
        case CHISQ:
          t->coef[j] = 0.0;
          // 1 / (n p) overflows for p near the smallest doubles; capped,
          // a count of 0 there still scores 0 instead of 0 * Inf.
          t->weight[j] = size > 0 ? std::min(1.0 / (n * prob[i]), DBL_MAX) : 0.0;
          break;
        default:
          t->coef[j] = std::log(prob[i]);
          t->weight[j] = 1.0;
      }
    } else if (prob[i] == 0.0) {
      t->zero[t->n_zero++] = i;
    }
    if (!(std::isfinite(prob[i]) && prob[i] >= 0.0 && prob[i] <= 1.0)) {
      fills = false;
    }
  }
  t->sampler_fills = fills;
  t->size = size;
  t->lfact_size = Rf_lgammafn(n + 1.0);
  t->base_size = statistic == PROB ? t->lfact_size : statistic == CHISQ ? n : 0.0;
  // No draw holds a count above its size, so the table stops there.
  t->lfact_max = static_cast<int>(!tabulate || size < 0 ? 0
                                  : size < LFACT_MAX    ? size
                                                        : LFACT_MAX);
  // The shared table grows to what this size needs; the other statistics'
  // terms are filled by fill_tables().
  t->shared = statistic == PROB ? shared_lfact(t->lfact_max) : nullptr;
}

static inline void fill_tables(Tables *const t, const int n_variants,
                               const double *const prob,
                               const std::int64_t size,
                               const int statistic = PROB,
                               const bool tabulate = true) {
  set_size(t, n_variants, prob, size, statistic, tabulate);
  if (statistic != PROB) {
    for (int c = 0; c <= t->lfact_max; ++c) t->terms[c] = table_term(statistic, c);
  }
}

// The score of a vector, from the tables. For PROB it is log_multinom():
// the same terms, added in the same order, so the result is bit-identical.
// `check` reads the total and the zero categories off the vector even when
// the sampler would have filled it normally, as for the observed counts.
static inline double score(const Tables *const t, const int *const counts,
                           const bool check = false) {
  double log_p = t->base_size;
  bool impossible = false;
  // A draw that filled normally sums to the size and holds nothing where
  // the probability is 0; otherwise both have to be read off the draw.
  if (!t->sampler_fills || check) {
    if (t->n_variants <= 0) return t->statistic == PROB ? Rf_lgammafn(1.0) : 0.0;
    std::int64_t total = 0;
    for (int i = 0; i < t->n_variants; ++i) total += counts[i];
    for (int j = 0; j < t->n_zero; ++j) {
      if (counts[t->zero[j]] > 0) impossible = true;
    }
    if (total != t->size || t->size < 0) {
      const double x = static_cast<double>(total);
      log_p = t->statistic == PROB    ? Rf_lgammafn(x + 1.0)
              : t->statistic == CHISQ ? 2.0 * x - static_cast<double>(t->size)
                                      : 0.0;
    }
  }

  const unsigned lfact_max = static_cast<unsigned>(t->lfact_max);
  const double *const table = table_of(t);
  for (int j = 0; j < t->n_pos; ++j) {
    const int c = counts[t->pos[j]];
    const double a = static_cast<double>(c) * t->coef[j];
    // The unsigned comparison sends negative counts to the fallback too.
    const double b = t->weight[j] * (static_cast<unsigned>(c) <= lfact_max
                                         ? table[c]
                                         : table_term(t->statistic, c));
    log_p = log_p + (a - b);
  }
  return impossible ? -std::numeric_limits<double>::infinity() : log_p;
}

// The tie rule, the one every method and the plots use. Outcomes of equal
// score can compute to scores a few ulps apart; an exact comparison would
// drop about half of such ties, so an outcome counts when its score is at
// most that of x plus this tolerance. For PROB it is 1e-7, the slack R's
// exact tests allow, plus rounding on the scale of log(n!), the largest
// term a log-probability adds up; for the statistics 1e-7 of the observed
// score, R's exact tests' relative slack, plus rounding on the scale of the
// largest terms (n, or n log n). `lfact_size` is log(n!), which callers
// have at hand; `obs` the score of x.
static inline double tie_tolerance(const int statistic, const double n,
                                   const double lfact_size, const double obs) {
  if (statistic == PROB) return 1e-7 + 64 * DBL_EPSILON * std::fabs(lfact_size);
  const double scale = statistic == LLR ? n * std::log(n + 1.0) + n : n;
  return 1e-7 * std::fabs(obs) + 64 * DBL_EPSILON * (scale + 1.0);
}

// The same rule where the log-probability of x, obs, comes from R's
// dbinom() (two categories, src/binomial.h): its rounding error is a few
// ulps of |obs| and of log(2 pi n), the largest terms it adds up, and the
// slack past 1e-7 scales with those.
static inline double two_tie_tolerance(const double n, const double obs) {
  return 1e-7 +
         64 * DBL_EPSILON * (std::fabs(obs) + std::log(2 * M_PI * (n + 1.0)));
}

static inline double score_tolerance(const Tables *const t, const double obs) {
  return tie_tolerance(t->statistic, static_cast<double>(t->size),
                       t->lfact_size, obs);
}

static inline bool fits_int(const std::int64_t x) {
  return x >= std::numeric_limits<int>::min() &&
         x <= std::numeric_limits<int>::max();
}

// The total of the K counts x that a .Call routine was given, raising
// "<routine>: negative count" for a count below 0; in 64 bits, so the caller
// can check its range.
static inline std::int64_t count_total(const int *const x, const int K,
                                       const char *const routine) {
  std::int64_t total = 0;
  for (int i = 0; i < K; ++i) {
    if (x[i] < 0) Rf_error("%s: negative count", routine);
    total += x[i];
  }
  return total;
}

}  // namespace plivex

#endif  // PLIVEX_SCORES_H
