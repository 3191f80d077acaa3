// A faster multinomial sampler on R's uniform generator. R's rmultinom()
// draws K conditional binomials through rbinom(), which redoes its setup on
// every call; here everything that depends only on the probabilities is
// computed once per call. Two methods, chosen from the sizes and K alone:
// - conditional binomials: for draws of at most COUNT_SIZE_MAX trials over
//   few categories, counted from tabulated distribution functions; up to
//   TAB_SIZE_MAX trials, by inversion from the mode out of a table;
//   otherwise by inversion while the mean is small and by BTRS (Hormann
//   1993, "The generation of binomial random variates", J. Stat. Comput.
//   Simul. 46:101) above, and past FAST_LFACT_MAX trials down a halving
//   tree of categories rather than a chain;
// - for fewer trials than ALIAS_FACTOR (or its tabulated forms) per
//   category, one categorical draw per trial from Walker's alias table
//   (Vose's construction).
// The stream differs from rmultinom()'s; set.seed() reproduces it under
// any RNGkind().
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>

#include "loop.h"

namespace plivex {

namespace {

// Mean at which a binomial switches from inversion to BTRS. BTRS needs a
// mean of about 10 or more, but the search from 0 costs well under a
// nanosecond a step, and BTRS's two uniforms and frequent full test make
// it the faster one only from a mean of about 20.
constexpr double BTRS_MEAN = 20.0;

// log(k!): from the table, or past it by Stirling's series, whose first
// omitted term is below 1e-23 there; the host's log-gamma would cost as
// much as the rest of a draw.
double lfact_of(const FastSampler *const s, const int k) {
  if (k <= s->lfact_max) return s->lfact[k];
  const double x = k + 1.0;
  const double r = 1.0 / x;
  const double r2 = r * r;
  return (x - 0.5) * std::log(x) - x + 0.918938533204672742 +
         r * (1.0 / 12 - r2 * (1.0 / 360 - r2 / 1260));
}

// Binomial(n, p) by inversion from 0, for a small mean n p; p <= 0.5,
// given as its odds p / (1 - p) and log(1 - p). The search rarely passes
// k = 60 (the mean is below BTRS_MEAN), so the reciprocals 1 / (k + 1) come
// from a table and the loop has no division.
int binom_inversion(const FastSampler *const s, const int n, const double odds,
                    const double log1m) {
  double f = std::exp(n * log1m);  // P(0)
  double u = unif_rand();
  int k = 0;
  while (u > f && k < n) {
    u -= f;
    f *= odds * (n - k) * (k < INV_MAX ? s->inv[k] : 1.0 / (k + 1.0));
    ++k;
  }
  return k;
}

// Binomial(n, p) by Hormann's BTRS, for n p >= BTRS_MEAN; p <= 0.5. Most
// draws pass the quick acceptance test, so what only the full test needs
// (alpha, and the log-factorials at the mode) is computed there.
int binom_btrs(const FastSampler *const s, const int n, const double p,
               const double log_odds) {
  const double spq = std::sqrt(n * p * (1.0 - p));
  const double b = 1.15 + 2.53 * spq;
  const double rb = 1.0 / b;
  const double a = -0.0873 + 0.0248 * b + 0.01 * p;
  const double c = n * p + 0.5;
  const double v_r = 0.92 - 4.2 * rb;
  int m = -1;
  double h = 0.0;
  double alpha = 0.0;
  for (;;) {
    const double u = unif_rand() - 0.5;
    double v = unif_rand();
    const double us = 0.5 - std::fabs(u);
    // Near u = +-0.5 the candidate runs far past any int; it is rejected
    // before the conversion, which would be undefined.
    const double kd = std::floor((2.0 * a / us + b) * u + c);
    if (!(kd >= 0.0 && kd <= n)) continue;
    const int k = static_cast<int>(kd);
    if (us >= 0.07 && v <= v_r) return k;
    if (m < 0) {
      // n + 1 in double: n may be the largest int.
      m = static_cast<int>(std::min(std::floor((n + 1.0) * p), double(n)));
      h = lfact_of(s, m) + lfact_of(s, n - m);
      alpha = (2.83 + 5.1 * rb) * spq;
    }
    v = std::log(v * alpha / (a / (us * us) + b));
    if (v <= h - lfact_of(s, k) - lfact_of(s, n - k) + (k - m) * log_odds) {
      return k;
    }
  }
}

// Node j's binomial with n trials: P(k + 1) / P(k), and P(k - 1) / P(k)
// for k >= 1, from its odds and the reciprocals (k < INV_MAX, n - k <
// INV_MAX, as in every tabulated draw).
inline double ratio_up(const FastSampler *const s, const int j, const int n,
                       const int k) {
  return s->odds[j] * (n - k) * s->inv[k];
}
inline double ratio_down(const FastSampler *const s, const int j, const int n,
                         const int k) {
  return s->inv_odds[j] * k * s->inv[n - k];
}

// Binomial(n, cond[j]) of node j from the table, n <= tab_size: inversion
// that starts at the mode and walks up or down, about 0.8 standard
// deviations on average, with no exp() and no division.
int binom_tabulated(const FastSampler *const s, const int j, const int n) {
  const int e = j * (s->tab_size + 1) + n;
  int k = s->tab_mode[e];
  double f = s->tab_prob[e];
  double below = s->tab_below[e];  // P(X < k)
  const double u = unif_rand();
  if (u > below) {
    // Up: the answer is the first k with P(X <= k) >= u.
    below += f;
    while (u > below && k < n) {
      f *= ratio_up(s, j, n, k);
      ++k;
      below += f;
    }
    return k;
  }
  // Down: u <= P(X < k), so the answer is below k; step while u is at or
  // below P(X < k - 1) as well.
  f *= ratio_down(s, j, n, k);
  --k;
  while (k > 0 && u <= below - f) {
    below -= f;
    f *= ratio_down(s, j, n, k);
    --k;
  }
  return k;
}

// Binomial(n, cond[j]) of node j from its distribution function: the
// number of values P(X <= i) below the uniform is the smallest k with
// P(X <= k) >= u. Every draw makes the same tab_size + 1 comparisons.
int binom_counted(const FastSampler *const s, const int j, const int n) {
  const int w = s->tab_size + 1;
  const double *const cdf = s->count_cdf + (j * w + n) * w;
  const double u = unif_rand();
  int k = 0;
  for (int i = 0; i < w; ++i) k += cdf[i] < u;
  return k;
}

// Binomial(n, cond[j]) of node j, by symmetry for a probability above one
// half.
int binom_draw(const FastSampler *const s, const int j, const int n) {
  const double q = s->cond[j];
  if (n == 0 || q <= 0.0) return 0;
  if (q >= 1.0) return n;
  if (q <= 0.5) {
    return n * q < BTRS_MEAN ? binom_inversion(s, n, s->odds[j], s->log1m[j])
                             : binom_btrs(s, n, q, s->log_odds[j]);
  }
  const double r = 1.0 - q;
  // For r: odds 1 / odds, log(1 - r) = log q, log(r / (1 - r)) = -log_odds.
  return n - (n * r < BTRS_MEAN
                  ? binom_inversion(s, n, s->inv_odds[j], s->log_q[j])
                  : binom_btrs(s, n, r, -s->log_odds[j]));
}

// Fills node j's row of the table, n = 0 to tab_size, stepping the mode's
// probability and the probability below it from n to n + 1
// (P_{n+1}(k) = P_n(k) (n + 1)(1 - q) / (n + 1 - k), and
// P_{n+1}(X < k) = P_n(X < k) - q P_n(k - 1)): a few operations an entry,
// no exp(), with an error far below the resolution of a uniform.
void tabulate_row(FastSampler *const s, const int j) {
  const int size = s->tab_size;
  const double q = s->cond[j];
  int *const mode = s->tab_mode + j * (size + 1);
  double *const prob = s->tab_prob + j * (size + 1);
  double *const below = s->tab_below + j * (size + 1);
  if (q <= 0.0 || q >= 1.0) {
    // All the mass at 0 or at n: the walk stops at once.
    for (int n = 0; n <= size; ++n) {
      mode[n] = q <= 0.0 ? 0 : n;
      prob[n] = 1.0;
      below[n] = 0.0;
    }
    return;
  }
  int m = 0;
  double f = 1.0;
  double lo = 0.0;
  for (int n = 0;; ++n) {
    mode[n] = m;
    prob[n] = f;
    below[n] = lo;
    if (n == size) break;
    // To n + 1 trials at the same k = m; inv[i] = 1 / (i + 1).
    if (m > 0) lo -= f * m * (1.0 - q) * s->inv[n - m];
    f *= (n + 1) * (1.0 - q) * s->inv[n - m];
    // The mode floor((n + 2) q) moves up by at most one.
    if (static_cast<int>(std::floor((n + 2) * q)) > m) {
      lo += f;
      f *= ratio_up(s, j, n + 1, m);
      ++m;
    }
  }
}

// The conditional binomials form a tree: node t splits its range of
// positive categories in two and draws how many of its trials fall in the
// lower part. Up to FAST_LFACT_MAX trials the lower part is the range's
// first category, so that the nodes are the usual chain of binomials,
// p_i / (p_i + ... + p_K), each with a small mean. Beyond, the split is at
// the middle: the trials halve at each level, so most draws find log(k!)
// in the table rather than by Stirling's series. Nodes are numbered
// breadth first, so a parent comes before its children; a child that is
// one category is a leaf, -(j + 1).
void build_tree(FastSampler *const s, const double *const p,
                const bool halve) {
  const int m = s->n_pos;
  s->halve = halve;
  double suffix[MAX_VARIANTS];
  double rest = 0.0;
  for (int j = m - 1; j >= 0; --j) suffix[j] = rest += p[s->pos[j]];
  int lo[MAX_VARIANTS];
  int hi[MAX_VARIANTS];
  int nodes = m > 1 ? 1 : 0;
  lo[0] = 0;
  hi[0] = m;
  for (int t = 0; t < nodes; ++t) {
    const int mid = halve ? lo[t] + (hi[t] - lo[t]) / 2 : lo[t] + 1;
    const int ends[3] = {lo[t], mid, hi[t]};
    int *const child[2] = {&s->lower[t], &s->upper[t]};
    double mass[2] = {0.0, 0.0};
    for (int side = 0; side < 2; ++side) {
      // A range that runs to the end has its suffix sum, which keeps the
      // chain's setup linear in K.
      if (ends[side + 1] == m) {
        mass[side] = suffix[ends[side]];
      } else {
        for (int j = ends[side]; j < ends[side + 1]; ++j) {
          mass[side] += p[s->pos[j]];
        }
      }
      if (ends[side + 1] - ends[side] == 1) {
        *child[side] = -(ends[side] + 1);
      } else {
        lo[nodes] = ends[side];
        hi[nodes] = ends[side + 1];
        *child[side] = nodes++;
      }
    }
    const double q = std::min(1.0, mass[0] / (mass[0] + mass[1]));
    s->cond[t] = q;
    s->log1m[t] = std::log1p(-q);
    s->log_q[t] = std::log(q);
    s->log_odds[t] = s->log_q[t] - s->log1m[t];
    const bool proper = q > 0.0 && q < 1.0;
    s->odds[t] = proper ? q / (1.0 - q) : 0.0;
    s->inv_odds[t] = proper ? (1.0 - q) / q : 0.0;
  }
}

// Vose's alias table over the positive categories, whose probabilities sum
// to `total`.
void build_alias(FastSampler *const s, const double *const p,
                 const double total) {
  const int m = s->n_pos;
  int small[MAX_VARIANTS];
  int large[MAX_VARIANTS];
  int ns = 0;
  int nl = 0;
  for (int j = 0; j < m; ++j) {
    s->alias_prob[j] = p[s->pos[j]] / total * m;
    s->alias[j] = j;
    (s->alias_prob[j] < 1.0 ? small[ns++] : large[nl++]) = j;
  }
  while (ns > 0 && nl > 0) {
    const int under = small[--ns];
    const int over = large[--nl];
    s->alias[under] = over;
    s->alias_prob[over] = (s->alias_prob[over] + s->alias_prob[under]) - 1.0;
    (s->alias_prob[over] < 1.0 ? small[ns++] : large[nl++]) = over;
  }
  // What is left is 1 up to rounding.
  while (nl > 0) s->alias_prob[large[--nl]] = 1.0;
  while (ns > 0) s->alias_prob[small[--ns]] = 1.0;
}

// The distribution functions of the tabulated binomials (rows of them,
// w = tab_size + 1 wide), stepped out from each mode.
void count_cdfs(FastSampler *const s, const int rows, const int w) {
  for (int e = 0; e < rows * w; ++e) {
    const int j = e / w;
    const int n = e % w;
    double *const cdf = s->count_cdf + e * w;
    const int mode = s->tab_mode[e];
    for (int i = n; i < w; ++i) cdf[i] = 2.0;
    double f = s->tab_prob[e];
    double below = s->tab_below[e] + f;
    for (int k = mode; k < n; ++k) {
      cdf[k] = below;
      f *= ratio_up(s, j, n, k);
      below += f;
    }
    f = s->tab_prob[e];
    below = s->tab_below[e];
    for (int k = mode - 1; k >= 0; --k) {
      cdf[k] = below;
      f *= ratio_down(s, j, n, k + 1);
      below -= f;
    }
  }
}

}  // namespace

bool fast_setup(FastSampler *const s, const int K, const double *const p,
                const int max_size, const Layout layout) {
  if (K < 1 || K > MAX_VARIANTS) return false;
  s->n_variants = K;
  s->n_pos = 0;
  double total = 0.0;
  for (int i = 0; i < K; ++i) {
    if (!(std::isfinite(p[i]) && p[i] >= 0.0)) return false;
    if (p[i] > 0.0) s->pos[s->n_pos++] = i;
    total += p[i];
  }
  if (!(std::fabs(total - 1.0) <= 1e-7) || s->n_pos == 0) return false;
  const int m = s->n_pos;
  build_tree(s, p, layout == HALVING || max_size > FAST_LFACT_MAX);
  for (int k = 0; k < INV_MAX; ++k) s->inv[k] = 1.0 / (k + 1.0);
  build_alias(s, p, total);
  // A row for each node of the tree.
  const int rows = s->n_pos - 1;
  s->tab_size = -1;
  if (layout == BY_RULE && max_size <= TAB_SIZE_MAX &&
      static_cast<long>(rows) * (max_size + 1) <= TAB_MAX) {
    s->tab_size = max_size < 0 ? 0 : max_size;
    for (int j = 0; j < rows; ++j) tabulate_row(s, j);
  }
  // Only BTRS reads log(k!), and no draw needs it above its size; the
  // tables, when there are any, cover every draw.
  s->lfact_max = s->tab_size >= 0 || max_size < 0
                     ? 0
                     : std::min(max_size, FAST_LFACT_MAX);
  s->lfact = shared_lfact(s->lfact_max);
  const int w = s->tab_size + 1;
  s->counted = s->tab_size >= 0 && s->tab_size <= COUNT_SIZE_MAX &&
               static_cast<long>(rows) * w * w <= COUNT_MAX;
  if (s->counted) count_cdfs(s, rows, w);
  s->alias_below = m * (s->counted        ? ALIAS_FACTOR_COUNTED
                        : s->tab_size >= 0 ? ALIAS_FACTOR_TABULATED
                                           : ALIAS_FACTOR);
  return true;
}

namespace {

enum Method { ALIAS, COUNTED, TABULATED, BINOMIALS };

// One draw by the given method, compiled once for each, so that no loop
// carries another's branches.
template <Method METHOD>
inline void draw_by(const FastSampler *const s, const int size,
                    int *const out) {
  const int K = s->n_variants;
  for (int i = 0; i < K; ++i) out[i] = 0;
  if (size <= 0) return;
  const int m = s->n_pos;
  if (METHOD == ALIAS) {
    // One uniform a trial: its integer part picks a column, its fraction
    // the column's own category or its alias.
    for (int t = 0; t < size; ++t) {
      const double u = unif_rand() * m;
      int j = static_cast<int>(u);
      if (j >= m) j = m - 1;
      if (u - j >= s->alias_prob[j]) j = s->alias[j];
      ++out[s->pos[j]];
    }
    return;
  }
  if (m == 1) {
    out[s->pos[0]] = size;
    return;
  }
  const auto binom = [s](const int t, const int n) {
    return METHOD == COUNTED     ? binom_counted(s, t, n)
           : METHOD == TABULATED ? binom_tabulated(s, t, n)
                                 : binom_draw(s, t, n);
  };
  if (!s->halve) {
    // The chain: node j is category j against the rest.
    int left = size;
    for (int j = 0; j < m - 1 && left > 0; ++j) {
      const int k = binom(j, left);
      out[s->pos[j]] = k;
      left -= k;
    }
    if (left > 0) out[s->pos[m - 1]] += left;
    return;
  }
  // Down the tree: each node's trials, its draw, and its children's.
  int trials[MAX_VARIANTS];
  trials[0] = size;
  for (int t = 0; t < m - 1; ++t) {
    const int n = trials[t];
    const int k = n == 0 ? 0 : binom(t, n);
    const int a = s->lower[t];
    const int b = s->upper[t];
    (a >= 0 ? trials[a] : out[s->pos[-a - 1]]) = k;
    (b >= 0 ? trials[b] : out[s->pos[-b - 1]]) = n - k;
  }
}

// Conditional binomials of `size` trials: from the tables when they cover
// the size.
inline void draw_binomials(const FastSampler *const s, const int size,
                           int *const out) {
  if (size > s->tab_size) {
    draw_by<BINOMIALS>(s, size, out);
  } else if (s->counted) {
    draw_by<COUNTED>(s, size, out);
  } else {
    draw_by<TABULATED>(s, size, out);
  }
}

inline void draw(const FastSampler *const s, const int size, int *const out) {
  if (size < s->alias_below) {
    draw_by<ALIAS>(s, size, out);
  } else {
    draw_binomials(s, size, out);
  }
}

}  // namespace

// The replicate loop with the draws compiled into it.
int fast_run_loop(Loop *const l, const FastSampler *const s, const int n_reps,
                  const double stop_hits, double *const hits) {
  return run_loop(l, n_reps, stop_hits, hits,
                  [s](const int size, int *const out) { draw(s, size, out); });
}

}  // namespace plivex

// Draws n_draws count vectors of *size trials over the K probabilities p
// into out (K x n_draws, column by column) with the fast sampler: by its
// own rule when *method is -1, else by conditional binomials (0), alias
// draws (1), conditional binomials never tabulated (2) or the halving
// tree (3), for tests and benchmarks of each. The sampler's own check of p
// failing leaves out as it is and sets *ok to 0.
extern "C" attribute_visible void C_fast_rmultinom(
    const int *const n_variants, const double *const p, const int *const size,
    const int *const n_draws, const int *const method, int *const out,
    int *const ok) {
  plivex::FastSampler s;
  const int K = *n_variants;
  const plivex::Layout layout = *method == 2   ? plivex::UNTABULATED
                                : *method == 3 ? plivex::HALVING
                                               : plivex::BY_RULE;
  *ok = plivex::fast_setup(&s, K, p, *size, layout) ? 1 : 0;
  if (!*ok) return;
  GetRNGstate();
  for (int d = 0; d < *n_draws; ++d) {
    int *const col = out + static_cast<R_xlen_t>(d) * K;
    if (*method < 0) {
      plivex::draw(&s, *size, col);
    } else if (*method == 1) {
      plivex::draw_by<plivex::ALIAS>(&s, *size, col);
    } else {
      plivex::draw_binomials(&s, *size, col);
    }
  }
  PutRNGstate();
}
