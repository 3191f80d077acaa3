// The tempered laws of the importance sampler: per category, the Poisson
// law times exp(theta s(k)) for the ordering's own score s, on a support
// cut where the law is negligible; the suffix laws of the categories from
// j on, by windowed convolutions; and one draw from the tempered law
// conditioned on the total.
#ifndef PLIVEX_TEMPERED_H
#define PLIVEX_TEMPERED_H

#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "interrupt.h"
#include "scores.h"

namespace plivex {

// A tempered law's table runs out to where it is this far (on the log
// scale) below its mode, so it drops less than 1e-20 of its mass.
constexpr double TAIL = 46.0;

// Multiply-adds the suffix laws may take, about 10 s.
constexpr double MAX_CONVOLUTION = 2e10;

// Half-width of a suffix window in standard deviations of the count it
// holds: the mass beyond is below exp(-WINDOW_SD^2 / 2), 1e-20.
constexpr double WINDOW_SD = 9.6;

// The most entries the tempered tables of one build hold, over the
// categories (three doubles each: 480 MB), and the most the suffix
// windows hold: past these a build is refused before it allocates.
constexpr double MAX_TABLE_TERMS = 2e7;

// Counts a side at most that the tilt search sums over for one category.
constexpr double MEAN_U_POINTS = 256.0;

// Unit steps a climb to a law's peak takes before it strides (climb()).
constexpr int CLIMB_STEPS = 64;

// From `peak`, uphill in direction dir (+1 or -1) over 0..n to where f
// stops rising, f(peak) being `here`. The first CLIMB_STEPS steps are
// unit steps; a longer climb (X-squared's law past theta = 1/2 rises from
// the mode to n, about n steps) goes on in doubling strides, halved where
// one overshoots, so it costs O(log n) evaluations of f, not O(n).
template <class F>
inline int climb(int peak, const int dir, const int n, double *const here,
                 F &&f) {
  for (int step = 0; step < CLIMB_STEPS; ++step) {
    const int k = peak + dir;
    if (k < 0 || k > n) return peak;
    const double next = f(k);
    if (!(next > *here)) return peak;
    peak = k;
    *here = next;
  }
  double stride = 2.0;
  for (;;) {
    const double to = std::min(double(n), std::max(0.0, peak + dir * stride));
    const int k = static_cast<int>(to);
    const double next = k == peak ? -INFINITY : f(k);
    if (next > *here) {
      peak = k;
      *here = next;
      stride = std::min(2.0 * stride, double(n));
    } else if (stride == 1.0) {
      return peak;
    } else {
      stride = std::floor(stride / 2.0);
    }
  }
}

// The least k in (a, b] with up(k), up(a) false and up(b) true, up()
// false then true over a..b.
template <class F>
inline int first_true(int a, int b, F &&up) {
  while (b - a > 1) {
    const int mid = a + (b - a) / 2;
    (up(mid) ? b : a) = mid;
  }
  return b;
}

// The largest k in [a, b) with up(k), up(a) true and up(b) false, up()
// true then false over a..b.
template <class F>
inline int last_true(const int a, const int b, F &&up) {
  return first_true(a, b, [&](const int k) { return !up(k); }) - 1;
}

// One category: its support [lo, hi] under the tempered law, u(k) and the
// unnormalised law exp(-(1 - theta) u(k)) on it, which is 1 at the mode.
struct Category {
  int lo;
  int hi;
  double *u;
  double *q;   // scaled by its largest entry, exp(log_qmax)
  double *cq;  // running sums of q, for drawing from it
  double log_qmax;
  double mean;
  double var;
  double evals;  // terms of the law evaluated to fill this, for the work
  double try_steps;  // steps of one rejection try of draw() from this law
};

// Past theta = 1 the tempered law grows away from the mode, towards the
// outcomes of largest U: the tilt that an x at the edge of the outcome
// space needs. Its table then spans all of 0..n.
inline bool spans_all(const double theta) { return theta >= 0.999; }

// The suffix law of categories j.. K-1: F_j(t) for t in [lo, hi], scaled
// by its largest entry, exp(log_scale).
struct Suffix {
  int lo;
  int hi;
  double *f;
  double log_scale;
};

inline double log_dpois(const double k, const double lambda) {
  return Rf_dpois(k, lambda, 1);
}

// The mode of Poisson(lambda) among 0..n, where u is 0.
inline int poisson_mode(const double lambda, const int n) {
  return static_cast<int>(std::min(std::floor(lambda), double(n)));
}

// The per-category score s(k) whose sum U orders the outcomes, 0 at its
// least: for the log-probability, how far log dpois(k) (ld) falls below
// its value at the mode (top); for G / 2 and X-squared their own terms,
// k log(k / lambda) - k + lambda and (k - lambda)^2 / lambda (the first
// adds lambda - k, which sums to 0 over an outcome of total n).
inline double category_score(const int statistic, const int k,
                             const double lambda, const double top,
                             const double ld) {
  switch (statistic) {
    case plivex::LLR:
      return k > 0 ? k * std::log(k / lambda) - k + lambda : lambda;
    case plivex::CHISQ:
      return (k - lambda) * (k - lambda) / lambda;
    default:
      return top - ld;
  }
}

// Fills a category's support and tables for a tilt theta (top is log dpois
// at the mode), with each law
// also multiplied by exp(beta k). That factor changes nothing once the
// total is fixed at n (it multiplies every outcome by exp(beta n)), but
// with beta chosen so that the laws' means add up to n, the unconditioned
// laws already put their sums where the conditioned ones fall, which is
// where the suffix windows are centred.
//
// The tempered law is dpois(k) exp(theta s(k)), which for the
// log-probability is dpois(k)^(1 - theta) up to a constant. Below theta =
// 1 each support is cut to where the law is TAIL below its largest value;
// the bound on what the tables drop (log_dropped()) covers the rest.
//
// cut_lo >= 0 gives the support [cut_lo, cut_hi] whole, uncut by TAIL: the
// law cut to those counts (the X-squared split, importance.cpp), on which
// nothing is dropped.
[[nodiscard]] inline bool fill_category(
    Category *const c, const double lambda, const double top, const int n,
    const double theta, const double beta, const int statistic,
    const int cut_lo = -1, const int cut_hi = -1,
    const double max_len = MAX_TABLE_TERMS) {
  double evals = 0.0;
  auto log_q = [&](const int k) {
    evals += 1.0;
    const double ld = log_dpois(k, lambda);
    return ld - top + theta * category_score(statistic, k, lambda, top, ld) +
           beta * k;
  };
  int lo = 0;
  int hi = n;
  if (cut_lo >= 0) {
    lo = cut_lo;
    hi = cut_hi;
  } else if (statistic != plivex::PROB && !spans_all(theta)) {
    // G's law is convex then concave in log, X-squared's concave then
    // convex (its score grows like k^2 / lambda, and past some count the
    // law climbs again, towards n): besides the peak nearest the Poisson
    // mode, only 0 and n can be maxima. The support runs out from that
    // peak to where the law is TAIL below the largest of the three, and to
    // an end whose own mass is not negligible.
    int peak = poisson_mode(lambda, n);
    double here = log_q(peak);
    peak = climb(peak, 1, n, &here, log_q);
    peak = climb(peak, -1, n, &here, log_q);
    const double at_0 = log_q(0);
    const double at_n = log_q(n);
    const double floor_q = std::max(log_q(peak), std::max(at_0, at_n)) - TAIL;
    // Between the peak and an end the law falls, and can rise again only
    // towards that end: where the end is below the floor, the law crosses
    // it once there, found by bisection (O(log n) terms, not one a count).
    // An end at or above the floor is taken whole below.
    auto above = [&](const int k) { return log_q(k) >= floor_q; };
    lo = at_0 >= floor_q ? 0 : first_true(0, peak, above);
    hi = at_n >= floor_q ? n : last_true(peak, n, above);
    const double ends = floor_q - std::log(n + 1.0);
    if (at_0 >= ends) lo = 0;
    if (at_n >= ends) hi = n;
  } else if (!spans_all(theta)) {
    // The tilted law is log-concave: climb to its peak, then walk out to
    // where it is TAIL below.
    int peak = static_cast<int>(std::min(
        std::floor(lambda * std::exp(beta / (1.0 - theta))), double(n)));
    while (peak < n && log_q(peak + 1) > log_q(peak)) ++peak;
    while (peak > 0 && log_q(peak - 1) > log_q(peak)) --peak;
    const double floor_q = log_q(peak) - TAIL;
    lo = peak;
    while (lo > 0 && log_q(lo - 1) >= floor_q) --lo;
    hi = peak;
    while (hi < n && log_q(hi + 1) >= floor_q) ++hi;
  }
  c->lo = lo;
  c->hi = hi;
  c->evals = evals;
  // A support past what the build may hold is not allocated: the caller
  // refuses the build (at theta near 1 and n near 2^31 a support can take
  // all of 0..n, 50 GB of tables).
  if (double(hi) - lo + 1.0 > max_len) return false;
  const R_xlen_t len = R_xlen_t(hi) - lo + 1;
  c->u = reinterpret_cast<double *>(R_alloc(len, sizeof(double)));
  c->q = reinterpret_cast<double *>(R_alloc(len, sizeof(double)));
  c->cq = reinterpret_cast<double *>(R_alloc(len, sizeof(double)));
  double log_max = -std::numeric_limits<double>::infinity();
  // log dpois(k) from its neighbour's, from an exact value at lo.
  const double log_lambda = std::log(lambda);
  double ld = log_dpois(lo, lambda);
  // The log of the law, kept in q until it is exponentiated below.
  // 64-bit counters: hi may be 2^31 - 1.
  for (std::int64_t k = lo; k <= hi; ++k) {
    if (k > lo) ld += log_lambda - std::log(double(k));
    c->u[k - lo] = category_score(statistic, static_cast<int>(k), lambda, top, ld);
    c->q[k - lo] = statistic == plivex::PROB
                       ? -(1.0 - theta) * c->u[k - lo] + beta * k
                       : ld - top + theta * c->u[k - lo] + beta * k;
    log_max = std::max(log_max, c->q[k - lo]);
  }
  c->log_qmax = log_max;
  double s0 = 0.0;
  double s1 = 0.0;
  double s2 = 0.0;
  for (std::int64_t k = lo; k <= hi; ++k) {
    const double q = std::exp(c->q[k - lo] - log_max);
    c->q[k - lo] = q;
    s0 += q;
    c->cq[k - lo] = s0;
    s1 += q * (k - lo);
    s2 += q * (k - lo) * double(k - lo);
  }
  c->mean = lo + s1 / s0;
  c->var = std::max(0.0, s2 / s0 - (s1 / s0) * (s1 / s0));
  // Two uniforms, and a binary search whose depth is log2 of the support;
  // see draw().
  c->try_steps = 0.3 + 0.25 * std::log2(double(len));
  return true;
}

// The stride of sums over all of 0..n at about 2 MEAN_U_POINTS points.
inline int full_stride(const int n) {
  return static_cast<int>(
      std::max(1.0, std::floor((n + 1.0) / (2.0 * MEAN_U_POINTS))));
}

// The mean of u over 0..n under the weights exp(log_w(k, &u) - offset),
// taken at every stride-th count, each point standing for the counts up to
// the next; both ends, where a law past theta = 1 piles up, are always
// points.
template <typename F>
inline double strided_mean(const int n, const int stride, const double offset,
                           const F &log_w) {
  double s0 = 0.0;
  double s1 = 0.0;
  double u = 0.0;
  for (int k = 0;;) {
    const std::int64_t next =
        k == n ? std::int64_t(n) + 1 : std::min<std::int64_t>(n, std::int64_t(k) + stride);
    const double q = (next - k) * std::exp(log_w(k, &u) - offset);
    s0 += q;
    s1 += q * u;
    if (k == n) break;
    k = static_cast<int>(next);
  }
  return s1 / s0;
}

// mean_u() for G and X-squared, whose laws are not log-concave: from the
// peak nearest the Poisson mode and from the ends where they hold mass.
inline double mean_score_general(const double lambda, const double top,
                                 const int n, const double theta,
                                 const int statistic) {
  const int mode = poisson_mode(lambda, n);
  auto log_w = [&](const int k, double *const u) {
    const double ld = log_dpois(k, lambda);
    *u = category_score(statistic, k, lambda, top, ld);
    return ld - top + theta * *u;
  };
  double u = 0.0;
  // Counts from `from` towards `dir`, every stride-th standing for the
  // stride around it, until the law is TAIL below `peak`.
  auto walk = [&](const int from, const int dir, const int stride,
                  const double peak, double *const s0, double *const s1) {
    for (std::int64_t k = from; k >= 0 && k <= n; k += dir * stride) {
      const double lw = log_w(static_cast<int>(k), &u);
      if (lw < peak - TAIL) break;
      const double q = stride * std::exp(lw - peak);
      *s0 += q;
      *s1 += q * u;
    }
  };
  if (!spans_all(theta)) {
    // The peak nearest the Poisson mode, and the ends, the only other
    // maxima (see fill_category()).
    int peak = mode;
    double here = log_w(peak, &u);
    int steps = 0;
    for (;; ++steps) {
      const double right = peak < n ? log_w(peak + 1, &u) : -INFINITY;
      const double left = peak > 0 ? log_w(peak - 1, &u) : -INFINITY;
      if (right > here && right >= left) {
        ++peak;
        here = right;
      } else if (left > here) {
        --peak;
        here = left;
      } else {
        break;
      }
      if (steps == CLIMB_STEPS) {
        // A long climb runs towards an end: stride there (climb()).
        auto w = [&](const int k) { return log_w(k, &u); };
        peak = climb(peak, 1, n, &here, w);
        peak = climb(peak, -1, n, &here, w);
        break;
      }
    }
    const double at_0 = log_w(0, &u);
    const double at_n = log_w(n, &u);
    const double top_w = std::max(here, std::max(at_0, at_n));
    const double reach = std::sqrt(2.0 * TAIL * lambda / (1.0 - theta)) + 2.0;
    const int stride =
        static_cast<int>(std::max(1.0, std::floor(reach / MEAN_U_POINTS)));
    double s0 = 0.0;
    double s1 = 0.0;
    walk(peak, 1, stride, top_w, &s0, &s1);
    walk(peak - stride, -1, stride, top_w, &s0, &s1);
    // In double: peak + end_reach may pass 2^31 - 1.
    const double end_reach = std::floor(reach) + stride;
    if (at_n >= top_w - TAIL && n - end_reach > peak + end_reach) {
      walk(n, -1, stride, top_w, &s0, &s1);
    }
    if (at_0 >= top_w - TAIL && end_reach < peak - end_reach) {
      walk(0, 1, stride, top_w, &s0, &s1);
    }
    return s1 / s0;
  }
  // Over all of 0..n: the law's peak among the points first, then the sums.
  const int stride = full_stride(n);
  double peak = -std::numeric_limits<double>::infinity();
  for (int k = 0;;
       k = static_cast<int>(std::min<std::int64_t>(n, std::int64_t(k) + stride))) {
    peak = std::max(peak, log_w(k, &u));
    if (k == n) break;
  }
  return strided_mean(n, stride, peak, log_w);
}

// The mean of u under a category's tempered law cut to the counts lo..hi
// (fill_category()'s cut), summed over all of them.
inline double mean_u_cut(const double lambda, const double top, const int lo,
                         const int hi, const double theta, const int statistic) {
  const double log_lambda = std::log(lambda);
  double ld = log_dpois(lo, lambda);
  double peak = -std::numeric_limits<double>::infinity();
  for (std::int64_t k = lo; k <= hi; ++k) {
    if (k > lo) ld += log_lambda - std::log(double(k));
    peak = std::max(peak, ld + theta * category_score(statistic, static_cast<int>(k),
                                                      lambda, top, ld));
  }
  double s0 = 0.0;
  double s1 = 0.0;
  ld = log_dpois(lo, lambda);
  for (std::int64_t k = lo; k <= hi; ++k) {
    if (k > lo) ld += log_lambda - std::log(double(k));
    const double u = category_score(statistic, static_cast<int>(k), lambda, top, ld);
    const double q = std::exp(ld + theta * u - peak);
    s0 += q;
    s1 += q * u;
  }
  return s1 / s0;
}

// The mean of u under one category's tempered law, without a table: the
// tilt is chosen from the sum of these (independent categories), which is
// close to the conditioned mean and costs one pass over each support.
inline double mean_u(const double lambda, const double top, const int n,
                     const double theta, const int statistic) {
  if (statistic != plivex::PROB) {
    return mean_score_general(lambda, top, n, theta, statistic);
  }
  const int mode = poisson_mode(lambda, n);
  if (spans_all(theta)) {
    // Weights relative to the largest, which may lie at either end.
    const double a = top - log_dpois(0, lambda);
    const double b = top - log_dpois(n, lambda);
    const double shift = -(1.0 - theta) * std::max(a, b);
    return strided_mean(n, full_stride(n), std::max(shift, 0.0),
                        [&](const int k, double *const u) {
                          *u = top - log_dpois(k, lambda);
                          return -(1.0 - theta) * *u;
                        });
  }
  const double slack = TAIL / (1.0 - theta);
  const double log_lambda = std::log(lambda);
  double s0 = 1.0;
  double s1 = 0.0;
  // Near theta = 1 the law is wide (u grows like (k - lambda)^2 / (2
  // lambda), so it reaches slack about sqrt(2 lambda slack) from the mode):
  // past MEAN_U_POINTS a side, the sums take every stride-th count, each
  // standing for the stride around it, so that the tilt search stays
  // cheap at any n.
  const double reach = std::sqrt(2.0 * lambda * slack) + 2.0;
  const int stride =
      static_cast<int>(std::max(1.0, std::floor(reach / MEAN_U_POINTS)));
  if (stride > 1) {
    for (int dir = -1; dir <= 1; dir += 2) {
      for (double k = mode + dir * stride; k >= 0 && k <= n;
           k += dir * stride) {
        const double u = top - log_dpois(k, lambda);
        if (u > slack) break;
        const double q = stride * std::exp(-(1.0 - theta) * u);
        s0 += q;
        s1 += q * u;
      }
    }
    return s1 / s0;
  }
  // log dpois(k) by its ratio to the neighbour's, walking out from the
  // mode: this runs for every category at every bisection step.
  for (int dir = -1; dir <= 1; dir += 2) {
    double ld = top;
    for (std::int64_t k = std::int64_t(mode) + dir; k >= 0 && k <= n; k += dir) {
      ld += dir > 0 ? log_lambda - std::log(double(k))
                    : std::log(double(k + 1)) - log_lambda;
      const double u = top - ld;
      if (u > slack) break;
      const double q = std::exp(-(1.0 - theta) * u);
      s0 += q;
      s1 += q * u;
    }
  }
  return s1 / s0;
}

// The suffix laws F_j, each on a window around where the count left for
// categories j.. K-1 falls, given that the total is n: WINDOW_SD standard
// deviations of the conditioned prefix sum each side, which grows like
// sqrt(n), so memory never grows with n itself. Returns log F_0(n), -Inf
// if n is out of reach, NaN if the convolutions would cost more than
// MAX_CONVOLUTION or max_cost multiply-adds (*cost_out says which), before
// any is made. *done_out, if given, gets the multiply-adds made: *cost_out
// where every table is built, fewer where the build stops early.
inline double fill_suffixes(const Category *const cat, Suffix *const suf,
                            const int K, const int n, const bool full,
                            double *const cost_out,
                            const double max_cost = MAX_CONVOLUTION,
                            double *const done_out = nullptr) {
  // Means and variances of the prefix (before j) and suffix (from j).
  double prefix_mean = 0.0;
  double prefix_var = 0.0;
  double suffix_var = 0.0;
  for (int j = 0; j < K; ++j) suffix_var += cat[j].var;
  std::int64_t reach_lo = 0;
  std::int64_t reach_hi = 0;
  for (int j = 0; j < K; ++j) {
    reach_lo += cat[j].lo;
    reach_hi += cat[j].hi;
    // NaN until table j is built: a build that stops early (underflow, an
    // interrupt) leaves the rest NaN, which the callers test.
    suf[j].log_scale = NAN;
  }
  for (int j = 0; j < K; ++j) {
    const double sd = std::sqrt(prefix_var * suffix_var /
                                std::max(prefix_var + suffix_var, 1e-300));
    const double centre = n - prefix_mean;
    std::int64_t lo =
        static_cast<std::int64_t>(std::floor(centre - WINDOW_SD * sd - 10));
    std::int64_t hi =
        static_cast<std::int64_t>(std::ceil(centre + WINDOW_SD * sd + 10));
    // Past theta = 1 the unconditioned laws say little about where the
    // conditioned sums fall; the windows then take everything reachable.
    if (full) {
      lo = 0;
      hi = n;
    }
    lo = std::max(lo, std::max<std::int64_t>(0, reach_lo));
    hi = std::min(hi, std::min<std::int64_t>(n, reach_hi));
    if (hi < lo) hi = lo;
    suf[j].lo = static_cast<int>(lo);
    suf[j].hi = static_cast<int>(hi);
    prefix_mean += cat[j].mean;
    prefix_var += cat[j].var;
    suffix_var = std::max(0.0, suffix_var - cat[j].var);
    reach_lo -= cat[j].lo;
    reach_hi -= cat[j].hi;
  }
  // The convolutions cost a window times a support per category; past
  // this the caller is told (NaN) instead of waiting for hours.
  double cost = 0.0;
  for (int j = 0; j < K; ++j) {
    cost += double(suf[j].hi - suf[j].lo + 1) * (cat[j].hi - cat[j].lo + 1);
  }
  double windows = 0.0;
  for (int j = 0; j < K; ++j) windows += double(suf[j].hi) - suf[j].lo + 1.0;
  // Windows past the tables' memory count as past any budget.
  if (windows > MAX_TABLE_TERMS) cost = std::numeric_limits<double>::infinity();
  *cost_out = cost;
  if (cost > MAX_CONVOLUTION || cost > max_cost) return NAN;
  // An interrupt that came during an earlier build leaves this one
  // undone, as if its tables had underflowed; its caller then stops.
  if (jump_held()) return -std::numeric_limits<double>::infinity();
  double since_check = 0.0;
  double done = 0.0;
  if (done_out != nullptr) *done_out = 0.0;
  for (int j = K - 1; j >= 0; --j) {
    Suffix *const s = &suf[j];
    const Category *const c = &cat[j];
    done += double(s->hi - s->lo + 1) * (c->hi - c->lo + 1);
    if (done_out != nullptr) *done_out = done;
    // A long build stays interruptible: a look every 1e7 multiply-adds,
    // about 10 ms. An interrupt is held back (interrupt.h), and the build
    // ends as if its tables had underflowed, which every caller handles by
    // stopping; the routine R called then resumes it.
    since_check += double(s->hi - s->lo + 1) * (c->hi - c->lo + 1);
    if (since_check > 1e7) {
      since_check = 0.0;
      if (interrupted()) return -std::numeric_limits<double>::infinity();
    }
    const R_xlen_t len = R_xlen_t(s->hi) - s->lo + 1;
    s->f = reinterpret_cast<double *>(R_alloc(len, sizeof(double)));
    double top = 0.0;
    // 64-bit counters: a window or a support may end at 2^31 - 1.
    for (std::int64_t t = s->lo; t <= s->hi; ++t) {
      double v = 0.0;
      if (j == K - 1) {
        if (t >= c->lo && t <= c->hi) v = c->q[t - c->lo];
      } else {
        const Suffix *const next = &suf[j + 1];
        // k in the support with t - k in the next window.
        const std::int64_t k_lo = std::max<std::int64_t>(c->lo, t - next->hi);
        const std::int64_t k_hi = std::min<std::int64_t>(c->hi, t - next->lo);
        for (std::int64_t k = k_lo; k <= k_hi; ++k) {
          v += c->q[k - c->lo] * next->f[t - k - next->lo];
        }
      }
      s->f[t - s->lo] = v;
      if (v > top) top = v;
    }
    if (!(top > 0.0)) return -std::numeric_limits<double>::infinity();
    for (R_xlen_t i = 0; i < len; ++i) s->f[i] /= top;
    s->log_scale = std::log(top) + (j == K - 1 ? 0.0 : suf[j + 1].log_scale);
  }
  if (n < suf[0].lo || n > suf[0].hi)
    return -std::numeric_limits<double>::infinity();
  const double f0 = suf[0].f[n - suf[0].lo];
  return f0 > 0.0 ? std::log(f0) + suf[0].log_scale
                  : -std::numeric_limits<double>::infinity();
}

// One step of the count tilt's fit: a Newton step on beta towards laws
// whose means add up to n, kept inside the bracket the means so far have
// set ([*lo, *hi] narrows on the side the mean fell); a step that leaves
// it bisects the bracket, or moves one unit (or |beta|) out of its open
// side.
inline double next_beta(const double beta, const double mean, const double var,
                        const int n, double *const lo, double *const hi) {
  (mean < n ? *lo : *hi) = beta;
  double next = var > 0.0 ? beta + (n - mean) / var : NAN;
  if (!(next > *lo && next < *hi)) {
    if (std::isfinite(*lo) && std::isfinite(*hi)) {
      next = 0.5 * (*lo + *hi);
    } else {
      const double step = std::max(1.0, std::fabs(beta));
      next = std::isfinite(*lo) ? beta + step : beta - step;
    }
  }
  return next;
}

// An index into a category's table drawn from its law alone: one uniform
// scaled to the running sums' total, and a binary search for the first
// sum above it.
inline int draw_index(const Category *const c) {
  const int len = c->hi - c->lo + 1;
  const double target = unif_rand() * c->cq[len - 1];
  int a = 0;
  int b = len - 1;
  while (a < b) {
    const int mid = a + (b - a) / 2;
    if (c->cq[mid] > target) {
      b = mid;
    } else {
      a = mid + 1;
    }
  }
  return a;
}

// One draw from the conditioned tempered law, category by category: y_j
// with probability proportional to q_j(k) F_{j+1}(r - k). Each is drawn by
// rejection: k from q_j (a binary search in its running sums), kept with
// probability F_{j+1}(r - k), which is at most 1 as the table is scaled by
// its largest entry. The suffix law is wider than q_j, so nearly every k
// is kept, and a category costs a few steps instead of a pass over its
// support; after 64 rejections the pass is made. Returns U(y), and adds
// the draw's work to *work, in the plan's steps (about 25 ns): 1 a draw
// (with its weight), 0.3 a category, 0.3 + 0.25 log2(support) a rejection
// try (Category::try_steps: the binary search's depth, and the cache
// misses of a wide law's running sums), 0.05 a term of a pass: fitted to
// the times of 20 tests of K = 3 to 100 in every ordering, against counts
// of each (bench/bench-draw-steps.R measures what a counted step takes).
inline double draw(const Category *const cat, const Suffix *const suf,
                   const int K, const int n, double *const work) {
  int r = n;
  double U = 0.0;
  *work += 1.0;
  for (int j = 0; j < K - 1; ++j) {
    const Category *const c = &cat[j];
    const Suffix *const next = &suf[j + 1];
    const int len = c->hi - c->lo + 1;
    int k = -1;
    // Rejection pays while the suffix law is at least as wide as q_j.
    const bool reject = next->hi - next->lo >= len;
    *work += 0.3;
    for (int tries = 0; reject && tries < 64 && k < 0; ++tries) {
      *work += c->try_steps;
      const int a = draw_index(c);
      const int t = r - (c->lo + a);
      const double keep =
          t >= next->lo && t <= next->hi ? next->f[t - next->lo] : 0.0;
      if (unif_rand() < keep) k = c->lo + a;
    }
    if (k < 0) {
      const int k_lo = std::max(c->lo, r - next->hi);
      const int k_hi = std::min(c->hi, r - next->lo);
      *work += 0.05 * (k_hi - k_lo + 1);
      double total = 0.0;
      for (std::int64_t i = k_lo; i <= k_hi; ++i) {
        total += c->q[i - c->lo] * next->f[r - i - next->lo];
      }
      // The tables lost what is left to draw (it underflowed): the caller
      // cannot use this proposal.
      if (!(total > 0.0)) return NAN;
      const double target = unif_rand() * total;
      double acc = 0.0;
      for (k = k_lo; k < k_hi; ++k) {
        acc += c->q[k - c->lo] * next->f[r - k - next->lo];
        if (acc > target) break;
      }
    }
    U += c->u[k - c->lo];
    r -= k;
  }
  const Category *const last = &cat[K - 1];
  if (r < last->lo || r > last->hi) return NAN;
  U += last->u[r - last->lo];
  return U;
}

// Categories of probability 0 drop out (a count there makes x impossible);
// the others' n p_i, counts, and log dpois at the modes. Returns the
// number kept.
inline int keep_positive(const int *const x, const double *const p, const int K0,
                  const int n, double *const lambda, int *const xs,
                  double *const top, bool *const impossible) {
  int K = 0;
  *impossible = false;
  for (int i = 0; i < K0; ++i) {
    if (p[i] > 0.0) {
      lambda[K] = n * p[i];
      xs[K] = x[i];
      ++K;
    } else if (x[i] > 0) {
      *impossible = true;
    }
  }
  for (int j = 0; j < K; ++j) {
    top[j] = log_dpois(poisson_mode(lambda[j], n), lambda[j]);
  }
  return K;
}

// U(x), and the threshold u* with the tie rule of each ordering, on U as
// on the score it stands for.
inline double score_of_x(const int *const xs, const double *const lambda,
                  const double *const top, const int K, const int n,
                  const int stat, double *const u_star) {
  double Ux = 0.0;
  for (int j = 0; j < K; ++j) {
    Ux += category_score(stat, xs[j], lambda[j], top[j],
                                 log_dpois(xs[j], lambda[j]));
  }
  const double tol = tie_tolerance(
      stat, n, stat == PROB ? Rf_lgammafn(static_cast<double>(n) + 1.0) : 0.0,
      Ux);
  *u_star = Ux - tol;
  return Ux;
}

// The checks that the tilted routines make of their arguments: counts and
// probabilities of one length, 1 to MAX_VARIANTS, the counts summing within
// an int, and a known ordering; each failure an R error that names the
// routine. Returns the counts' total and sets *stat to the ordering.
inline int check_tilted_test(SEXP counts, SEXP prob, SEXP statistic,
                             const char *const routine, int *const stat) {
  const int K0 = Rf_length(counts);
  if (!Rf_isInteger(counts) || !Rf_isReal(prob) || Rf_length(prob) != K0 ||
      K0 < 1 || K0 > MAX_VARIANTS) {
    Rf_error("%s: invalid arguments", routine);
  }
  const std::int64_t total = count_total(INTEGER(counts), K0, routine);
  if (total > std::numeric_limits<int>::max()) {
    Rf_error("%s: counts too large", routine);
  }
  *stat = Rf_asInteger(statistic);
  if (*stat < PROB || *stat > CHISQ) {
    Rf_error("%s: unknown statistic", routine);
  }
  return static_cast<int>(total);
}

// A tilted routine's test as every routine reads it: the categories of
// positive probability (their n p_i, counts and log dpois at the modes),
// U(x) and its threshold u*.
struct TiltedTest {
  int n;
  int K;
  int stat;
  bool impossible;
  double Ux;
  double u_star;
  double lambda[MAX_VARIANTS];
  int xs[MAX_VARIANTS];
  double top[MAX_VARIANTS];
};

// Checks the arguments (check_tilted_test(), its errors naming routine)
// and fills *t.
inline void read_tilted_test(SEXP counts, SEXP prob, SEXP statistic,
                             const char *const routine, TiltedTest *const t) {
  t->n = check_tilted_test(counts, prob, statistic, routine, &t->stat);
  t->K = keep_positive(INTEGER(counts), REAL(prob), Rf_length(counts), t->n,
                       t->lambda, t->xs, t->top, &t->impossible);
  t->Ux = score_of_x(t->xs, t->lambda, t->top, t->K, t->n, t->stat, &t->u_star);
}

// A sampler's state (a struct with these members) set from the test, with
// the work limit `budget` (0: none).
template <class State>
inline void take_test(const TiltedTest &t, const double budget,
                      State *const s) {
  s->K = t.K;
  s->n = t.n;
  s->lambda = t.lambda;
  s->top = t.top;
  s->u_star = t.u_star;
  s->max_work = budget;
}

// The samplers' limits on their draws: the target relative standard error,
// the most draws (taken even below a batch), the first batch (at most
// that), and the work limit in steps (0 where max_work is NA or not
// positive: no limit).
struct DrawLimits {
  double target;
  int cap;
  int batch;
  double budget;
};

inline DrawLimits read_draw_limits(SEXP rel_se, SEXP min_draws, SEXP max_draws,
                                   SEXP max_work) {
  DrawLimits d{};
  d.target = Rf_asReal(rel_se);
  d.cap = std::max(1, Rf_asInteger(max_draws));
  d.batch = std::min(d.cap, std::max(1, Rf_asInteger(min_draws)));
  const double work = Rf_asReal(max_work);
  d.budget = work > 0.0 ? work : 0.0;
  return d;
}

}  // namespace plivex

#endif  // PLIVEX_TEMPERED_H
