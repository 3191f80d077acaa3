// X-squared's split at u* (split.h) for tests whose exact P(A) table, K n
// |I_i| steps, or whose convolutions for B, about K n^2, cost too much.
//
// P(A): each P(A_i) = P(X_i outside I_i) is a binomial tail, exact and
// cheap, and max_i P(A_i) <= P(A) <= S = sum_i P(A_i). P(A) is estimated
// by the union (mixture) estimator: i drawn with probability P(A_i) / S,
// X_i from its binomial law cut to outside I_i, the others multinomial
// given X_i, and the score S / #{j: X_j outside I_j}, whose mean is P(A)
// and which lies in [S / K, S] (Adler, Blanchet and Liu 2012; the same
// identity as Karp, Luby and Madras 1989's union counting).
//
// P(B): the remainder sampler's scheme (remainder.cpp) over the laws cut to
// the intervals: every count but the pair (a, b) of the two widest laws is
// drawn from its tempered law cut to I_i, q_i(k) = dpois(k, lambda_i)
// exp(theta s_i(k) + beta k) of total Q_i; the pair is summed over its
// splits k + (m - k) = m with k in I_a, m - k in I_b and X-squared at u*
// or past it, as dpois(m, lambda_a + lambda_b) times binomial masses. A
// draw weighs
//   prod_{i not in the pair} Q_i exp(-theta s_i(y_i) - beta y_i)
//     * dpois(m, lambda_a + lambda_b) T(m) / dpois(n, n),
// whose mean is P(B) exactly. On B, exp(theta (U - u*) + beta (S - n)) is
// at least 1, so P(B) <= exp(-theta u* - beta n) prod_i Q_i / dpois(n, n)
// over the whole cut laws (finite supports: nothing to bound past them).
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "dropped.h"
#include "interrupt.h"
#include "scores.h"
#include "split.h"
#include "tempered.h"

namespace {

using plivex::Category;

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

// Steps (about 25 ns) of a table entry of a cut law (its fill, and a term
// of the tilt's means), of the pair's score at a count, of a binomial mass
// over a range of its splits, and of a draw of the union estimator per
// category (an rbinom call).
constexpr double TERM_STEPS = 1.5;
constexpr double SCORE_STEPS = 2.0;
constexpr double RANGE_STEPS = 40.0;
constexpr double RBINOM_STEPS = 4.0;

// Bisections of the tilt, and fits of beta, at most; golden-section steps
// of the bound's tilt, and the fits of beta a step takes, about.
constexpr int TILT_STEPS = 12;
constexpr int FITS = 8;
constexpr int BOUND_STEPS = 12;
constexpr double BOUND_FITS = 3.0;

// The tilt's bisection reaches at most this (the cut laws are finite: any
// tilt is usable).
constexpr double THETA_MAX = 30.0;

// Batches of B without a hit after which the tilt is raised, how often.
constexpr int NO_HIT_BATCHES = 4;
constexpr int NO_HIT_RETRIES = 3;

// Ranges of splits at most this long are summed term by term.
constexpr int SHORT_RANGE = 64;

// P(A) is taken as S, with its bracket in the error, where S is at most
// this share of B's standard error (no draw of A then).
constexpr double BRACKET_SHARE = 1e-3;

struct Run {
  int K;
  int n;
  const double *lambda;
  const double *top;
  const int *lo;
  const int *hi;
  double u_star;
  Category *cat;
  double beta;
  double beta_start;  // the fits' first beta: the last fit's, in a search
  int a;  // the pair summed over: the two widest laws
  int b;
  double log_C;  // prod of the drawn laws' Q_i, with -beta n - log dpois(n, n)
  double log_upper_B;
  double max_work;
  double work;
};

double score(const int k, const double lambda) {
  return plivex::category_score(plivex::CHISQ, k, lambda, 0.0, 0.0);
}

double work_left(const Run *const s) {
  return s->max_work > 0.0 ? s->max_work - s->work
                           : std::numeric_limits<double>::infinity();
}

// log P(c <= Bin(m, pi) <= d), 0 <= c <= d <= m: a short range term by
// term; else from the tails beyond it (split.h, summed term by term on
// their far side), as a difference taken on the side away from the mode,
// so that the smaller tail is subtracted from the larger on the log scale.
double log_binomial_range(plivex::Search *const tails, const int m,
                          const double pi, const int c, const int d) {
  if (c == 0 && d == m) return 0.0;
  const double lq = std::log(pi);
  const double lq1 = std::log1p(-pi);
  if (d - c < SHORT_RANGE) {
    plivex::LogSum sum;
    for (std::int64_t k = c; k <= d; ++k) sum.add(Rf_dbinom(double(k), m, pi, 1), 1.0);
    tails->work += d - c + 1.0;
    return sum.log();
  }
  // log P(X >= c) and log P(X > d); log P(X <= d) and log P(X < c).
  auto upper = [&](const int z) {  // P(X >= z), 0 < z <= m
    return plivex::log_binomial_outside(tails, m, lq, lq1, 0, z - 1);
  };
  auto lower = [&](const int z) {  // P(X <= z), 0 <= z < m
    return plivex::log_binomial_outside(tails, m, lq, lq1, z + 1, m);
  };
  auto log_diff = [](const double big, const double small) {
    const double r = small - big;
    return big + (r < -0.6931 ? std::log1p(-std::exp(r)) : std::log(-std::expm1(r)));
  };
  const double mode = std::floor((m + 1.0) * pi);
  if (c == 0) return lower(d);
  if (d == m) return upper(c);
  if (c > mode) return log_diff(upper(c), upper(d + 1));
  if (d < mode) return log_diff(lower(d), lower(c - 1));
  // The range holds the mode: its mass is at least about 1 / sqrt(m).
  return std::log1p(-(std::exp(lower(c - 1)) + std::exp(upper(d + 1))));
}

// log T(m): the binomial mass (pi = lambda_a / (lambda_a + lambda_b)) of the
// pair's splits k, m - k with k in I_a, m - k in I_b and U past u*, the
// other categories' score being U_others. The pair's score is convex in k:
// the splits past u* are two tails around its least, each cut to the
// allowed range.
double log_pair(Run *const s, const int m, const double U_others,
                plivex::Search *const tails) {
  const int a = s->a;
  const int b = s->b;
  const int c = std::max(s->lo[a], m - s->hi[b]);
  const int d = std::min(s->hi[a], m - s->lo[b]);
  if (c > d) return NEG_INF;
  const double la = s->lambda[a];
  const double lb = s->lambda[b];
  double evals = 0.0;
  auto U_at = [&](const int k) {
    evals += 1.0;
    return U_others + score(k, la) + score(m - k, lb);
  };
  const double pi = la / (la + lb);
  int k0 = static_cast<int>(std::min(double(d), std::max(double(c), std::floor(m * pi))));
  double least = U_at(k0);
  while (k0 < d) {
    const double next = U_at(k0 + 1);
    if (!(next < least)) break;
    ++k0;
    least = next;
  }
  while (k0 > c) {
    const double next = U_at(k0 - 1);
    if (!(next < least)) break;
    --k0;
    least = next;
  }
  double out = NEG_INF;
  const double before = tails->work;
  if (least >= s->u_star) {
    out = log_binomial_range(tails, m, pi, c, d);
  } else {
    if (k0 > c && U_at(c) >= s->u_star) {
      int lo = c;   // past u*
      int hi = k0;  // short of it
      while (hi - lo > 1) {
        const int mid = lo + (hi - lo) / 2;
        (U_at(mid) >= s->u_star ? lo : hi) = mid;
      }
      out = plivex::log_add(out, log_binomial_range(tails, m, pi, c, lo));
    }
    if (k0 < d && U_at(d) >= s->u_star) {
      int lo = k0;
      int hi = d;
      while (hi - lo > 1) {
        const int mid = lo + (hi - lo) / 2;
        (U_at(mid) >= s->u_star ? hi : lo) = mid;
      }
      out = plivex::log_add(out, log_binomial_range(tails, m, pi, hi, d));
    }
  }
  s->work += SCORE_STEPS * evals + RANGE_STEPS + (tails->work - before);
  tails->work = before;
  return out;
}

// The tilt at which the independent cut laws' mean of U is u*, by
// bisection on [0, THETA_MAX]; 0 where the untilted laws' mean reaches it.
double first_tilt(Run *const s, const double supports) {
  auto mean_U = [&](const double t) {
    double m = 0.0;
    s->work += 2.0 * TERM_STEPS * supports;
    for (int j = 0; j < s->K; ++j) {
      m += plivex::mean_u_cut(s->lambda[j], s->top[j], s->lo[j], s->hi[j], t,
                              plivex::CHISQ);
    }
    return m;
  };
  if (mean_U(0.0) >= s->u_star) return 0.0;
  if (mean_U(THETA_MAX) < s->u_star) return THETA_MAX;
  double a = 0.0;
  double b = THETA_MAX;
  for (int it = 0; it < TILT_STEPS - 2; ++it) {
    const double mid = 0.5 * (a + b);
    (mean_U(mid) < s->u_star ? a : b) = mid;
  }
  return 0.5 * (a + b);
}

// The cut laws at tilt t, beta by Newton steps on sum of means = n, the
// pair, log C and B's bound. false where a fit would pass max_work.
bool fit(Run *const s, const double t, const double supports) {
  s->cat = reinterpret_cast<Category *>(R_alloc(s->K, sizeof(Category)));
  double beta = s->beta_start;
  double beta_lo = NEG_INF;
  double beta_hi = std::numeric_limits<double>::infinity();
  // Each step's tables replace the last's, whose memory is released first:
  // a fit holds one set of tables, not one per step.
  const void *const mark = vmaxget();
  for (int it = 0; it < FITS; ++it) {
    if (TERM_STEPS * supports > work_left(s)) return false;
    vmaxset(mark);
    double mean = 0.0;
    double var = 0.0;
    for (int j = 0; j < s->K; ++j) {
      // The supports' total was checked against MAX_TABLE_TERMS before.
      if (!plivex::fill_category(&s->cat[j], s->lambda[j], s->top[j], s->n, t,
                                 beta, plivex::CHISQ, s->lo[j], s->hi[j])) {
        return false;
      }
      mean += s->cat[j].mean;
      var += s->cat[j].var;
    }
    s->work += TERM_STEPS * supports;
    if (std::fabs(mean - s->n) < std::max(0.5, 0.05 * std::sqrt(var)) ||
        it == FITS - 1) {
      break;
    }
    beta = plivex::next_beta(beta, mean, var, s->n, &beta_lo, &beta_hi);
  }
  s->beta = beta;
  s->b = 0;
  for (int j = 1; j < s->K; ++j) {
    if (s->cat[j].var > s->cat[s->b].var) s->b = j;
  }
  s->a = s->b == 0 ? 1 : 0;
  for (int j = 0; j < s->K; ++j) {
    if (j != s->b && s->cat[j].var > s->cat[s->a].var) s->a = j;
  }
  const double base = -beta * s->n - plivex::log_dpois(s->n, s->n);
  double log_M = 0.0;
  s->log_C = base;
  for (int j = 0; j < s->K; ++j) {
    const Category *const c = &s->cat[j];
    const double log_Q = s->top[j] + c->log_qmax + std::log(c->cq[c->hi - c->lo]);
    log_M += log_Q;
    if (j != s->a && j != s->b) s->log_C += log_Q;
  }
  // 1e-9 for the rounding of the sums.
  s->log_upper_B = base + log_M - t * s->u_star + 1e-9;
  return true;
}

// The tilt whose bound on B is least, by golden-section search over [0,
// theta_hi]: with beta fitted (sum of means n, where the bound's
// derivative in beta vanishes), the log bound is convex in theta. The
// independent laws' tilt (first_tilt(), at beta 0) puts B's bound orders
// of magnitude higher at large n. Each step's tables are released
// (vmaxset) once its bound is known. Returns a negative tilt where a fit
// would pass max_work.
double best_tilt(Run *const s, const double theta_hi, const double supports) {
  auto bound_at = [&](const double t) {
    const void *const mark = vmaxget();
    const bool ok = fit(s, t, supports);
    const double b = ok ? s->log_upper_B : NAN;
    if (ok) s->beta_start = s->beta;
    vmaxset(mark);
    return b;
  };
  const double g = 0.5 * (std::sqrt(5.0) - 1.0);
  double a = 0.0;
  double b = theta_hi;
  double c = b - g * (b - a);
  double d = a + g * (b - a);
  double fc = bound_at(c);
  double fd = bound_at(d);
  for (int it = 0; it < BOUND_STEPS; ++it) {
    if (std::isnan(fc) || std::isnan(fd)) return -1.0;
    if (fc < fd) {
      b = d;
      d = c;
      fd = fc;
      c = b - g * (b - a);
      fc = bound_at(c);
    } else {
      a = c;
      c = d;
      fc = fd;
      d = a + g * (b - a);
      fd = bound_at(d);
    }
  }
  // A last step whose fit passed max_work leaves the other point's tilt.
  if (std::isnan(fc)) return std::isnan(fd) ? -1.0 : d;
  if (std::isnan(fd)) return c;
  return fc < fd ? c : d;
}

// log of a draw's weight relative to exp(log_C - theta u*).
double log_weight(Run *const s, const double theta, const int m,
                  const double U_others, plivex::Search *const tails) {
  const double tail = log_pair(s, m, U_others, tails);
  if (tail == NEG_INF) return NEG_INF;
  return s->beta * m + plivex::log_dpois(m, s->lambda[s->a] + s->lambda[s->b]) +
         tail - theta * (U_others - s->u_star);
}

// Weights' sums relative to exp(scale), the largest so far.
struct Draws {
  double sum = 0.0;
  double sum2 = 0.0;
  double n = 0.0;
  double scale = 0.0;

  void add(const double lw) {
    if (lw == NEG_INF) return;
    if (!(sum > 0.0)) {
      scale = lw;
    } else if (lw > scale) {
      sum *= std::exp(scale - lw);
      sum2 *= std::exp(2.0 * (scale - lw));
      scale = lw;
    }
    const double w = std::exp(lw - scale);
    sum += w;
    sum2 += w * w;
  }
  // log of the mean and of its standard error, in the sums' units.
  double log_mean() const { return scale + std::log(sum / n); }
  double log_se(const double log_floor) const {
    const double mean = sum / n;
    const double floor_var = std::exp(2.0 * (log_floor - scale));
    const double var = std::max(sum2 / n - mean * mean, floor_var);
    return scale + 0.5 * std::log(var / n);
  }
};

// A count of Bin(n, q) drawn from its law cut to [z0, z1] (one tail beyond
// an interval, of log mass log_T): walked outwards from z_start by term
// ratios until the running sum passes a uniform share of the mass.
int draw_tail(const int n, const double q, const int from, const int to,
              const double log_T, double *const work) {
  const double u = unif_rand();
  const int step = to >= from ? 1 : -1;
  const double odds = q / (1.0 - q);
  double lt = Rf_dbinom(from, n, q, 1) - log_T;
  double acc = 0.0;
  int k = from;
  for (;; k += step) {
    acc += std::exp(lt);
    *work += 1.0;
    if (acc >= u || k == to) break;
    // dbinom(k + 1) / dbinom(k) = (n - k) / (k + 1) odds
    lt += step > 0 ? std::log((n - k) * odds / (k + 1.0))
                   : std::log(k / ((n - k + 1.0) * odds));
  }
  return k;
}

SEXP split_remainder_p_value(SEXP counts, SEXP prob, SEXP rel_se,
                             SEXP min_draws, SEXP max_draws, SEXP max_work_in,
                             SEXP theta_start) {
  plivex::TiltedTest t;
  const SEXP chisq = PROTECT(Rf_ScalarInteger(plivex::CHISQ));
  plivex::read_tilted_test(counts, prob, chisq,
                           "C_chisq_split_remainder_p_value", &t);
  UNPROTECT(1);
  const auto [target, max_count, batch, budget] =
      plivex::read_draw_limits(rel_se, min_draws, max_draws, max_work_in);
  const double cap = max_count;
  const int K = t.K;
  const int n = t.n;
  const double *const lambda = t.lambda;

  SEXP out = PROTECT(Rf_allocVector(REALSXP, 12));
  double *const res = REAL(out);
  for (int i = 0; i < 12; ++i) res[i] = 0.0;
  int lo[MAX_VARIANTS];
  int hi[MAX_VARIANTS];
  Run s{};
  plivex::take_test(t, budget, &s);
  s.lo = lo;
  s.hi = hi;
  res[5] = t.Ux;
  res[6] = s.u_star;
  auto settled = [&](const double lp) {
    res[0] = res[4] = res[10] = lp;
    res[11] = NEG_INF;
    UNPROTECT(1);
    return out;
  };
  if (t.impossible) return settled(NEG_INF);
  if (K <= 1 || n == 0) return settled(0.0);
  for (int j = 0; j < K; ++j) {
    if (!plivex::below_threshold(lambda[j], n, s.u_star, &lo[j], &hi[j]))
      return settled(0.0);
  }
  double supports = 0.0;
  double reach_lo = 0.0;
  double reach_hi = 0.0;
  for (int j = 0; j < K; ++j) {
    supports += hi[j] - lo[j] + 1.0;
    reach_lo += lo[j];
    reach_hi += hi[j];
  }
  auto refused = [&](const double status) {
    res[0] = res[1] = res[4] = res[10] = res[11] = NA_REAL;
    res[7] = status;
    res[8] = supports;
    res[9] = s.work;
    UNPROTECT(1);
    return out;
  };
  // The tables' cost, predicted before any: the tilt's bisection, the
  // bound's search, two fits (usually one or two suffice), and a batch of
  // draws.
  const double predicted =
      2.0 * TERM_STEPS * supports * TILT_STEPS +
      TERM_STEPS * supports * (BOUND_STEPS + 3.0) * BOUND_FITS + 2.0 * TERM_STEPS * supports +
      batch * (K * (1.0 + RBINOM_STEPS) + RANGE_STEPS);
  if (supports > plivex::MAX_TABLE_TERMS) return refused(2.0);
  if (s.max_work > 0.0 && predicted > s.max_work) return refused(3.0);

  // The P(A_i), exact binomial tails.
  plivex::Search tails{};
  tails.lfact = nullptr;
  tails.inv = nullptr;
  double log_Ai[MAX_VARIANTS];
  double log_low[MAX_VARIANTS];  // the parts below and above I_i
  double log_high[MAX_VARIANTS];
  double log_S = NEG_INF;
  double log_max = NEG_INF;
  for (int j = 0; j < K; ++j) {
    const double q = lambda[j] / n;
    const double lq = std::log(q);
    const double lq1 = std::log1p(-q);
    log_low[j] = lo[j] > 0 ? plivex::log_binomial_outside(&tails, n, lq, lq1, lo[j], n)
                           : NEG_INF;
    log_high[j] = hi[j] < n ? plivex::log_binomial_outside(&tails, n, lq, lq1, 0, hi[j])
                            : NEG_INF;
    log_Ai[j] = plivex::log_add(log_low[j], log_high[j]);
    log_S = plivex::log_add(log_S, log_Ai[j]);
    log_max = std::max(log_max, log_Ai[j]);
  }
  s.work += tails.work;
  tails.work = 0.0;
  res[10] = log_max;
  // S with a margin for its rounding, an upper bound on P(A).
  const double log_S_up = log_S + 1e-9;
  if (n < reach_lo || n > reach_hi) {
    // B is empty: p = P(A), bracketed by [max, S], or estimated below.
    if (!(log_S > NEG_INF)) return settled(NEG_INF);
  }

  const bool has_B = !(n < reach_lo || n > reach_hi);
  double theta = 0.0;
  if (has_B) {
    const double start = Rf_asReal(theta_start);
    if (ISNAN(start)) {
      const double first = first_tilt(&s, supports);
      theta = best_tilt(&s, std::min(THETA_MAX, 2.0 * first + 0.1), supports);
      if (theta < 0.0) return refused(3.0);
    } else {
      theta = std::min(THETA_MAX, std::max(0.0, start));
    }
    if (!fit(&s, theta, supports)) return refused(3.0);
  }
  if (plivex::interrupted()) return refused(1.0);

  GetRNGstate();
  bool stopped = false;
  Draws dB;
  int retries = 0;
  // x's own weight where x lies in B, the floor of B's variance (as the
  // remainder sampler's: draws piled onto few outcomes understate it).
  bool x_in_B = has_B;
  for (int j = 0; j < K; ++j) {
    x_in_B = x_in_B && t.xs[j] >= lo[j] && t.xs[j] <= hi[j];
  }
  auto x_weight = [&]() {
    if (!x_in_B) return NEG_INF;
    const double others = res[5] - score(t.xs[s.a], lambda[s.a]) -
                          score(t.xs[s.b], lambda[s.b]);
    return log_weight(&s, theta, t.xs[s.a] + t.xs[s.b], others, &tails);
  };
  double log_w_x = has_B ? x_weight() : NEG_INF;
  const double half = s.max_work > 0.0 ? s.work + 0.5 * (s.max_work - s.work)
                                       : std::numeric_limits<double>::infinity();
  auto log_B_se = [&]() {
    return s.log_C - theta * s.u_star +
           dB.log_se(log_w_x + 0.5 * std::log(2.0));
  };
  auto log_B_hat = [&]() { return s.log_C - theta * s.u_star + dB.log_mean(); };
  while (has_B && dB.n < cap) {
    const int todo = static_cast<int>(std::min(double(batch), cap - dB.n));
    for (int i = 0; i < todo; ++i) {
      double S = 0.0;
      double U = 0.0;
      s.work += 1.0;
      for (int j = 0; j < K; ++j) {
        if (j == s.a || j == s.b) continue;
        const Category *const c = &s.cat[j];
        const int k = plivex::draw_index(c);
        S += c->lo + k;
        U += c->u[k];
        s.work += 0.3 + c->try_steps;
      }
      if (S > n) continue;
      dB.add(log_weight(&s, theta, static_cast<int>(n - S), U, &tails));
    }
    dB.n += todo;
    if (plivex::interrupted()) {
      stopped = true;
      break;
    }
    if (!(dB.sum > 0.0) && dB.n >= double(NO_HIT_BATCHES) * batch) {
      if (retries == NO_HIT_RETRIES || theta >= THETA_MAX) break;
      ++retries;
      const Run kept = s;
      const double before = theta;
      theta = std::min(THETA_MAX, theta + std::max(0.1 * theta, 0.05));
      if (!fit(&s, theta, supports)) {
        const double work = s.work;
        s = kept;
        s.work = work;
        theta = before;
        break;
      }
      log_w_x = x_weight();
      dB = Draws{};
      continue;
    }
    if (s.work >= half) break;
    if (dB.sum > 0.0) {
      // B's own precision, or B's error already small against S (which
      // P(A) can reach) suffices.
      const double lse = log_B_se();
      const double lhat = log_B_hat();
      if (lse - std::max(lhat, log_max) <= std::log(target / std::sqrt(2.0)))
        break;
    }
  }
  if (stopped) return refused(1.0);
  const bool hit_B = dB.sum > 0.0;
  const double lB = hit_B ? log_B_hat() : NEG_INF;
  const double lB_se = hit_B ? log_B_se() : NEG_INF;
  const double lB_up = has_B ? s.log_upper_B : NEG_INF;

  // P(A): by its bracket [max, S] where S is negligible against B's error,
  // else by the union estimator.
  double lA = log_S;
  double lA_se = NEG_INF;
  double dA = 0.0;
  if (!(hit_B && log_S <= std::log(BRACKET_SHARE) + lB_se) && log_S > NEG_INF) {
    // Suffix sums of the probabilities, for the binomial chain.
    double p_j[MAX_VARIANTS];
    for (int j = 0; j < K; ++j) p_j[j] = lambda[j] / n;
    double sum_s = 0.0;
    double sum_s2 = 0.0;
    int yk[MAX_VARIANTS];
    const double limit = s.max_work > 0.0 ? s.max_work
                                          : std::numeric_limits<double>::infinity();
    while (dA < cap) {
      const int todo = static_cast<int>(std::min(double(batch), cap - dA));
      for (int t = 0; t < todo; ++t) {
        // i with probability P(A_i) / S.
        const double u = unif_rand();
        double acc = 0.0;
        int i = K - 1;
        for (int j = 0; j < K; ++j) {
          acc += std::exp(log_Ai[j] - log_S);
          if (u < acc) {
            i = j;
            break;
          }
        }
        while (!(log_Ai[i] > NEG_INF)) i = (i + K - 1) % K;
        // Its side, then its count within that tail.
        const double q = p_j[i];
        const bool below = unif_rand() < std::exp(log_low[i] - log_Ai[i]);
        const int xi = below ? draw_tail(n, q, lo[i] - 1, 0, log_low[i], &s.work)
                             : draw_tail(n, q, hi[i] + 1, n, log_high[i], &s.work);
        // The others given X_i, by a chain of binomials.
        int left = n - xi;
        double rest = 0.0;
        for (int j = 0; j < K; ++j) {
          if (j != i) rest += p_j[j];
        }
        int last = K - 1 == i ? K - 2 : K - 1;
        int outside = 0;
        for (int j = 0; j < K; ++j) {
          if (j == i) {
            yk[j] = xi;
          } else if (j == last) {
            yk[j] = left;
          } else {
            const double share = std::min(1.0, p_j[j] / rest);
            yk[j] = left > 0 ? static_cast<int>(Rf_rbinom(left, share)) : 0;
            left -= yk[j];
            rest -= p_j[j];
          }
          if (yk[j] < lo[j] || yk[j] > hi[j]) ++outside;
        }
        s.work += K * RBINOM_STEPS;
        const double score_A = 1.0 / std::max(1, outside);
        sum_s += score_A;
        sum_s2 += score_A * score_A;
      }
      dA += todo;
      if (plivex::interrupted()) {
        stopped = true;
        break;
      }
      const double mean = sum_s / dA;
      // The sample's variance, floored at half a score's range over the
      // draws (every score 1 says little of the rare draws with two
      // counts outside).
      const double var = std::max(sum_s2 / dA - mean * mean, 0.25 / dA);
      lA = log_S + std::log(mean);
      lA_se = log_S + 0.5 * std::log(var / dA);
      if (s.work >= limit) break;
      const double lp = plivex::log_add(lA, lB);
      if (lA_se - lp <= std::log(target / std::sqrt(2.0))) break;
    }
  }
  if (stopped) return refused(1.0);
  PutRNGstate();

  res[2] = dA + dB.n;
  res[3] = theta;
  res[8] = supports;
  res[9] = s.work + tails.work;
  res[11] = lB;
  res[4] = std::min(0.0, plivex::log_add(log_S_up, lB_up));
  // Where P(A) is taken as S, its bracket's width is part of the error.
  const double lA_err = lA_se > NEG_INF
                            ? lA_se
                            : (log_S > log_max ? log_S + std::log1p(-std::exp(log_max - log_S))
                                               : NEG_INF);
  if (!hit_B && has_B) {
    // No draw reached B: a bracket [A, A + B's bound] where the bound is
    // below the estimate of P(A), else no estimate.
    if (lB_up < lA) {
      res[0] = lA;
      const double rel_A = std::exp(lA_err - lA);
      const double rel_B = std::exp(lB_up - lA);
      res[1] = std::sqrt(rel_A * rel_A + rel_B * rel_B);
    } else {
      res[0] = res[1] = NA_REAL;
      res[7] = 1.0;
    }
    UNPROTECT(1);
    return out;
  }
  const double lp = plivex::log_add(lA, lB);
  res[0] = lp;
  const double ra = std::exp(lA_err - lp);
  const double rb = std::exp(lB_se - lp);
  res[1] = std::sqrt(ra * ra + rb * rb);
  UNPROTECT(1);
  return out;
}

}  // namespace

// X-squared's p-value split at u* without its exact P(A) or B's
// convolutions (see the top of this file). Arguments as
// C_chisq_split_p_value(), and theta_start: unless NA, B's tilt (within
// [0, 30]), else the one where the cut laws' mean of U is u*. Returns its twelve figures: c(log p-hat,
// relative standard error, draws (of A and B), theta, log upper bound (S
// plus B's Chernoff bound over the cut laws), U(x), u*, status, the cut
// laws' table entries, steps taken, log max_i P(A_i) (a lower bound), log
// of B's estimate). Status 0 an estimate, 1 none (no draw reached B and its
// bound does not bracket it), 2 tables past their memory cap, 3 the
// predicted cost of the tables past max_work (before any use of the random
// generator).
extern "C" attribute_visible SEXP C_chisq_split_remainder_p_value(
    SEXP counts, SEXP prob, SEXP rel_se, SEXP min_draws, SEXP max_draws,
    SEXP max_work_in, SEXP theta_start) {
  const SEXP out = split_remainder_p_value(counts, prob, rel_se, min_draws,
                                           max_draws, max_work_in, theta_start);
  if (plivex::jump_held()) plivex::resume_jump();
  return out;
}
