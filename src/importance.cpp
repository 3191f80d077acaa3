// Small p-values by importance sampling. The multinomial is independent
// Poisson(n p_i) counts conditioned on their total being n, and its
// log-probability is a constant minus U(y) = sum_i u_i(y_i), where u_i(k)
// is how far log dpois(k, n p_i) falls below its value at the mode. The
// p-value is Pr(U(Y) >= u*). Draws come from the tempered law
// q_i(k) ~ dpois(k, n p_i)^(1 - theta), conditioned on the same total,
// whose density is P(y) exp(theta U(y)) / Z(theta); each draw beyond u*
// is weighted by Z exp(-theta U). Z is exact, from convolutions of the
// per-category laws, and gives the Chernoff bound p <= Z exp(-theta u*).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "scores.h"

namespace {

// A tempered law's table runs out to where it is this far (on the log
// scale) below its mode, so it drops less than 1e-20 of its mass.
constexpr double TAIL = 46.0;

// Multiply-adds the suffix laws may take, about 10 s.
constexpr double MAX_CONVOLUTION = 2e10;

// Half-width of a suffix window in standard deviations of the count it
// holds: the mass beyond is below exp(-WINDOW_SD^2 / 2), 1e-20.
constexpr double WINDOW_SD = 9.6;

// Counts a side at most that the tilt search sums over for one category.
constexpr double MEAN_U_POINTS = 256.0;

// Past this many multiply-adds a table build is costly enough that the
// tilt gets one Newton step, not four.
constexpr double COSTLY_BUILD = 1e8;

// Steps (about 25 ns) of a multiply-add of the convolutions, and of a
// count of a category's support in the bound on what the tables drop
// (two passes at each of its 43 tilts); measured.
constexpr double MADD_STEPS = 0.03;
constexpr double BOUND_STEPS = 3.5;

// The tilt is found by minimising the bound itself where its builds,
// about SEARCH_BUILDS of them, take at most MAX_SEARCH_COST multiply-adds
// (about 0.2 s).
constexpr double SEARCH_BUILDS = 30.0;
constexpr double MAX_SEARCH_COST = 2e8;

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
};

// Past theta = 1 the tempered law grows away from the mode, towards the
// outcomes of largest U: the tilt that an x at the edge of the outcome
// space needs. Its table then spans all of 0..n.
bool spans_all(const double theta) { return theta >= 0.999; }

// The suffix law of categories j.. K-1: F_j(t) for t in [lo, hi], scaled
// by its largest entry, exp(log_scale).
struct Suffix {
  int lo;
  int hi;
  double *f;
  double log_scale;
};

double log_dpois(const double k, const double lambda) {
  return Rf_dpois(k, lambda, 1);
}

// The mode of Poisson(lambda) among 0..n, where u is 0.
int poisson_mode(const double lambda, const int n) {
  return static_cast<int>(std::min(std::floor(lambda), double(n)));
}

// The per-category score s(k) whose sum U orders the outcomes, 0 at its
// least: for the log-probability, how far log dpois(k) (ld) falls below
// its value at the mode (top); for G / 2 and X-squared their own terms,
// k log(k / lambda) - k + lambda and (k - lambda)^2 / lambda (the first
// adds lambda - k, which sums to 0 over an outcome of total n).
double category_score(const int statistic, const int k, const double lambda,
                      const double top, const double ld) {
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
void fill_category(Category *const c, const double lambda, const double top,
                   const int n, const double theta, const double beta,
                   const int statistic) {
  auto log_q = [&](const int k) {
    const double ld = log_dpois(k, lambda);
    return ld - top + theta * category_score(statistic, k, lambda, top, ld) +
           beta * k;
  };
  int lo = 0;
  int hi = n;
  if (statistic != plivex::PROB && !spans_all(theta)) {
    // G's law is convex then concave in log, X-squared's concave then
    // convex (its score grows like k^2 / lambda, and past some count the
    // law climbs again, towards n): besides the peak nearest the Poisson
    // mode, only 0 and n can be maxima. The support runs out from that
    // peak to where the law is TAIL below the largest of the three, and to
    // an end whose own mass is not negligible.
    int peak = poisson_mode(lambda, n);
    while (peak < n && log_q(peak + 1) > log_q(peak)) ++peak;
    while (peak > 0 && log_q(peak - 1) > log_q(peak)) --peak;
    const double at_0 = log_q(0);
    const double at_n = log_q(n);
    const double floor_q = std::max(log_q(peak), std::max(at_0, at_n)) - TAIL;
    lo = peak;
    while (lo > 0 && log_q(lo - 1) >= floor_q) --lo;
    hi = peak;
    while (hi < n && log_q(hi + 1) >= floor_q) ++hi;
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
  const int len = hi - lo + 1;
  c->u = reinterpret_cast<double *>(R_alloc(len, sizeof(double)));
  c->q = reinterpret_cast<double *>(R_alloc(len, sizeof(double)));
  c->cq = reinterpret_cast<double *>(R_alloc(len, sizeof(double)));
  double log_max = -std::numeric_limits<double>::infinity();
  // log dpois(k) from its neighbour's, from an exact value at lo.
  const double log_lambda = std::log(lambda);
  double ld = log_dpois(lo, lambda);
  // The log of the law, kept in q until it is exponentiated below.
  for (int k = lo; k <= hi; ++k) {
    if (k > lo) ld += log_lambda - std::log(double(k));
    c->u[k - lo] = category_score(statistic, k, lambda, top, ld);
    c->q[k - lo] = statistic == plivex::PROB
                       ? -(1.0 - theta) * c->u[k - lo] + beta * k
                       : ld - top + theta * c->u[k - lo] + beta * k;
    log_max = std::max(log_max, c->q[k - lo]);
  }
  c->log_qmax = log_max;
  double s0 = 0.0;
  double s1 = 0.0;
  double s2 = 0.0;
  for (int k = lo; k <= hi; ++k) {
    const double q = std::exp(c->q[k - lo] - log_max);
    c->q[k - lo] = q;
    s0 += q;
    c->cq[k - lo] = s0;
    s1 += q * (k - lo);
    s2 += q * (k - lo) * double(k - lo);
  }
  c->mean = lo + s1 / s0;
  c->var = std::max(0.0, s2 / s0 - (s1 / s0) * (s1 / s0));
}

// The mean of u under one category's tempered law, without a table: the
// tilt is chosen from the sum of these (independent categories), which is
// close to the conditioned mean and costs one pass over each support.
double mean_u(const double lambda, const double top, const int n,
              const double theta, const int statistic) {
  const int mode = poisson_mode(lambda, n);
  if (statistic != plivex::PROB) {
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
      for (int k = from; k >= 0 && k <= n; k += dir * stride) {
        const double lw = log_w(k, &u);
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
      for (;;) {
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
      const int end_reach = static_cast<int>(reach) + stride;
      if (at_n >= top_w - TAIL && n - end_reach > peak + end_reach) {
        walk(n, -1, stride, top_w, &s0, &s1);
      }
      if (at_0 >= top_w - TAIL && end_reach < peak - end_reach) {
        walk(0, 1, stride, top_w, &s0, &s1);
      }
      return s1 / s0;
    }
    // Over all of 0..n, at most about 2 MEAN_U_POINTS points, each standing
    // for the counts up to the next: the law's peak first, then the sums.
    const int stride = static_cast<int>(
        std::max(1.0, std::floor((n + 1.0) / (2.0 * MEAN_U_POINTS))));
    double peak = -std::numeric_limits<double>::infinity();
    for (int k = 0;; k = std::min(n, k + stride)) {
      peak = std::max(peak, log_w(k, &u));
      if (k == n) break;
    }
    double s0 = 0.0;
    double s1 = 0.0;
    for (int k = 0;;) {
      const int next = k == n ? n + 1 : std::min(n, k + stride);
      const double q = (next - k) * std::exp(log_w(k, &u) - peak);
      s0 += q;
      s1 += q * u;
      if (k == n) break;
      k = next;
    }
    return s1 / s0;
  }
  if (spans_all(theta)) {
    // Weights relative to the largest, which may lie at either end.
    const double a = top - log_dpois(0, lambda);
    const double b = top - log_dpois(n, lambda);
    const double shift = -(1.0 - theta) * std::max(a, b);
    // Past MEAN_U_POINTS points a side the sums stride as below, each point
    // standing for the counts up to the next; both ends, where the law
    // piles up at large tilts, are always points.
    const int stride = static_cast<int>(
        std::max(1.0, std::floor((n + 1.0) / (2.0 * MEAN_U_POINTS))));
    double s0 = 0.0;
    double s1 = 0.0;
    for (int k = 0;;) {
      const int next = k == n ? n + 1 : std::min(n, k + stride);
      const double u = top - log_dpois(k, lambda);
      const double q =
          (next - k) * std::exp(-(1.0 - theta) * u - std::max(shift, 0.0));
      s0 += q;
      s1 += q * u;
      if (k == n) break;
      k = next;
    }
    return s1 / s0;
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
      for (double k = mode + dir * stride; k >= 0 && k <= n; k += dir * stride) {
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
    for (int k = mode + dir; k >= 0 && k <= n; k += dir) {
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
// if n is out of reach, NaN if the convolutions would cost too much.
double fill_suffixes(const Category *const cat, Suffix *const suf, const int K,
                     const int n, const bool full, double *const cost_out) {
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
  *cost_out = cost;
  if (cost > MAX_CONVOLUTION) return NAN;
  double since_check = 0.0;
  for (int j = K - 1; j >= 0; --j) {
    Suffix *const s = &suf[j];
    const Category *const c = &cat[j];
    // A long build stays interruptible: a look every 1e7 multiply-adds,
    // about 10 ms. Nothing here needs unwinding (R_alloc'd memory).
    since_check += double(s->hi - s->lo + 1) * (c->hi - c->lo + 1);
    if (since_check > 1e7) {
      since_check = 0.0;
      R_CheckUserInterrupt();
    }
    const int len = s->hi - s->lo + 1;
    s->f = reinterpret_cast<double *>(R_alloc(len, sizeof(double)));
    double top = 0.0;
    for (int t = s->lo; t <= s->hi; ++t) {
      double v = 0.0;
      if (j == K - 1) {
        if (t >= c->lo && t <= c->hi) v = c->q[t - c->lo];
      } else {
        const Suffix *const next = &suf[j + 1];
        // k in the support with t - k in the next window.
        const int k_lo = std::max(c->lo, t - next->hi);
        const int k_hi = std::min(c->hi, t - next->lo);
        for (int k = k_lo; k <= k_hi; ++k) {
          v += c->q[k - c->lo] * next->f[t - k - next->lo];
        }
      }
      s->f[t - s->lo] = v;
      if (v > top) top = v;
    }
    if (!(top > 0.0)) return -std::numeric_limits<double>::infinity();
    for (int i = 0; i < len; ++i) s->f[i] /= top;
    s->log_scale = std::log(top) + (j == K - 1 ? 0.0 : suf[j + 1].log_scale);
  }
  if (n < suf[0].lo || n > suf[0].hi)
    return -std::numeric_limits<double>::infinity();
  const double f0 = suf[0].f[n - suf[0].lo];
  return f0 > 0.0 ? std::log(f0) + suf[0].log_scale
                  : -std::numeric_limits<double>::infinity();
}

// log(exp(a) + exp(b)), exact where either is -Inf.
double log_add(const double a, const double b) {
  if (a == -std::numeric_limits<double>::infinity()) return b;
  if (b == -std::numeric_limits<double>::infinity()) return a;
  const double m = std::max(a, b);
  return m + std::log1p(std::exp(-std::fabs(a - b)));
}

// log of a_0 (1 + r + ... + r^m) for log r = log_r: a tail of a log-concave
// sequence is at most this when a_0 is its first term and r the ratio of
// its first two terms.
double log_geometric(const double log_a0, const double log_r, const int m) {
  if (m < 0) return -std::numeric_limits<double>::infinity();
  if (log_r < -1e-12) {
    return log_a0 - std::log1p(-std::exp(log_r)) +
           std::log1p(-std::exp(log_r * (m + 1.0)));
  }
  // Ratios of 1 or more: m + 1 terms, none above the last.
  return log_a0 + std::log(m + 1.0) + std::max(0.0, log_r) * m;
}

// Tilts s at which the mass the tables leave out is bounded: 0 and
// +-1e-5 2^k up to about 10, a factor of 2 apart, which keeps a Gaussian
// tail's Chernoff exponent within 18% of its best.
constexpr int N_TILTS = 43;
double tilt_at(const int g) {
  if (g == 0) return 0.0;
  const double s = 1e-5 * std::ldexp(1.0, (g - 1) / 2);
  return g % 2 ? s : -s;
}

// An upper bound on the log of the mass the tables drop from F_0(n): the
// outcomes of total n that have a count outside its category's support,
// or a suffix sum outside its window. The tables hold every other outcome
// exactly, so log F_0(n) plus this bounds the normaliser from above, and
// the Chernoff bound built on it holds whatever the windows missed.
//
// The bounds are Chernoff bounds of the per-category laws over all of
// 0..n: for any s and g >= 0, the outcomes of total n with S_j >= h weigh
// at most exp(-s n - g h) prod_{i<j} M_i(s) prod_{i>=j} M_i(s + g), M_i
// the law's transform (the same with g <= 0 for S_j <= h); and those with
// y_i outside its support at most exp(-s n) prod_{l != i} M_l(s) times the
// transform of the part of q_i outside it. Each M_i is the sum over the
// support plus the tails past it, bounded by geometric series: below
// theta = 1 each law is log-concave, so its ratios of neighbours only fall
// away from the peak. Tables over all of 0..n (theta >= 0.999) drop
// nothing. The scale of each law (its exp(log_qmax)) and the shift beta
// are those of the tables, so the bound is in their units.
double log_dropped(const Category *const cat, const Suffix *const suf,
                   const int K, const int n, const double *const lambda,
                   const double *const top, const double theta,
                   const double beta, const int statistic) {
  const double neg_inf = -std::numeric_limits<double>::infinity();
  if (spans_all(theta)) return neg_inf;
  // Per category and tilt: t c_i + log M_i(t), and the same of the part
  // outside the support; transforms centred on each law's mean, so that
  // their logs stay in range at the largest tilts.
  double *const full =
      reinterpret_cast<double *>(R_alloc(std::size_t(K) * N_TILTS, sizeof(double)));
  double *const tail =
      reinterpret_cast<double *>(R_alloc(std::size_t(K) * N_TILTS, sizeof(double)));
  int longest = 1;
  for (int i = 0; i < K; ++i) longest = std::max(longest, cat[i].hi - cat[i].lo + 1);
  double *const lq = reinterpret_cast<double *>(R_alloc(longest, sizeof(double)));
  for (int i = 0; i < K; ++i) {
    const Category *const c = &cat[i];
    const double centre = c->mean;
    auto log_q = [&](const int k) {
      const double ld = log_dpois(k, lambda[i]);
      return ld - top[i] +
             theta * category_score(statistic, k, lambda[i], top[i], ld) +
             beta * k - c->log_qmax;
    };
    const double below = c->lo > 0 ? log_q(c->lo - 1) : neg_inf;
    const double above = c->hi < n ? log_q(c->hi + 1) : neg_inf;
    const double at_lo = std::log(c->q[0]);
    const double at_hi = std::log(c->q[c->hi - c->lo]);
    // G's and X-squared's laws may turn convex towards an end (see
    // fill_category()): past that turn a tail is at most as many terms as
    // it has times the larger of its end and of what the concave part can
    // reach.
    const bool turns = statistic != plivex::PROB;
    const double end_0 = turns && c->lo > 0 ? log_q(0) : neg_inf;
    const double end_n = turns && c->hi < n ? log_q(n) : neg_inf;
    const int len = c->hi - c->lo + 1;
    for (int k = 0; k < len; ++k) lq[k] = std::log(c->q[k]);
    for (int g = 0; g < N_TILTS; ++g) {
      const double t = tilt_at(g);
      double m = neg_inf;
      for (int k = 0; k < len; ++k) {
        m = std::max(m, lq[k] + t * (c->lo + k - centre));
      }
      // q(k) exp(t (k - centre) - m) by a running factor, walked from the
      // end where the factor is largest, so that it only ever shrinks (and
      // what underflows is negligible); each term is at most 1.
      double s = 0.0;
      if (t >= 0.0) {
        const double step = std::exp(-t);
        double f = std::exp(t * (c->hi - centre) - m);
        for (int k = len - 1; k >= 0; --k, f *= step) s += c->q[k] * f;
      } else {
        const double step = std::exp(t);
        double f = std::exp(t * (c->lo - centre) - m);
        for (int k = 0; k < len; ++k, f *= step) s += c->q[k] * f;
      }
      double out = neg_inf;
      if (c->hi < n) {
        const int m = n - c->hi - 1;
        const double a0 = above + t * (c->hi + 1 - centre);
        const double r = (above - at_hi) + t;
        out = log_add(out, log_geometric(a0, r, m));
        if (turns) {
          const double peak = std::max(end_n + t * (n - centre),
                                       a0 + std::max(0.0, r) * m);
          out = log_add(out, std::log(m + 1.0) + peak);
        }
      }
      if (c->lo > 0) {
        const int m = c->lo - 1;
        const double a0 = below + t * (c->lo - 1 - centre);
        const double r = (below - at_lo) - t;
        out = log_add(out, log_geometric(a0, r, m));
        if (turns) {
          const double peak = std::max(end_0 + t * (0 - centre),
                                       a0 + std::max(0.0, r) * m);
          out = log_add(out, std::log(m + 1.0) + peak);
        }
      }
      full[std::size_t(i) * N_TILTS + g] = t * centre + log_add(m + std::log(s), out);
      tail[std::size_t(i) * N_TILTS + g] = t * centre + out;
    }
  }
  // Running sums over the categories before j, per tilt.
  double *const pre = reinterpret_cast<double *>(
      R_alloc(std::size_t(K + 1) * N_TILTS, sizeof(double)));
  for (int g = 0; g < N_TILTS; ++g) pre[g] = 0.0;
  for (int i = 0; i < K; ++i) {
    for (int g = 0; g < N_TILTS; ++g) {
      pre[std::size_t(i + 1) * N_TILTS + g] =
          pre[std::size_t(i) * N_TILTS + g] + full[std::size_t(i) * N_TILTS + g];
    }
  }
  const double *const all = pre + std::size_t(K) * N_TILTS;
  double dropped = neg_inf;
  for (int i = 0; i < K; ++i) {
    if (cat[i].lo == 0 && cat[i].hi == n) continue;
    double best = std::numeric_limits<double>::infinity();
    for (int g = 0; g < N_TILTS; ++g) {
      const std::size_t at = std::size_t(i) * N_TILTS + g;
      best = std::min(best, all[g] - full[at] + tail[at] - tilt_at(g) * n);
    }
    dropped = log_add(dropped, best);
  }
  for (int j = 1; j < K; ++j) {
    const double *const a = pre + std::size_t(j) * N_TILTS;
    for (int side = 0; side < 2; ++side) {
      // Outcomes with S_j >= h (side 0) or S_j <= h (side 1).
      if (side == 0 && suf[j].hi >= n) continue;
      if (side == 1 && suf[j].lo <= 0) continue;
      const double h = side == 0 ? suf[j].hi + 1.0 : suf[j].lo - 1.0;
      double best = std::numeric_limits<double>::infinity();
      for (int ga = 0; ga < N_TILTS; ++ga) {
        const double s = tilt_at(ga);
        for (int gb = 0; gb < N_TILTS; ++gb) {
          const double sg = tilt_at(gb);
          if (side == 0 ? sg < s : sg > s) continue;
          const double rest = all[gb] - a[gb];  // categories j.. K-1
          best = std::min(best, a[ga] + rest - s * n - (sg - s) * h);
        }
      }
      dropped = log_add(dropped, best);
    }
  }
  return dropped;
}

// One draw from the conditioned tempered law, category by category: y_j
// with probability proportional to q_j(k) F_{j+1}(r - k). Each is drawn by
// rejection: k from q_j (a binary search in its running sums), kept with
// probability F_{j+1}(r - k), which is at most 1 as the table is scaled by
// its largest entry. The suffix law is wider than q_j, so nearly every k
// is kept, and a category costs a few steps instead of a pass over its
// support; after 64 rejections the pass is made. Returns U(y), and adds
// the draw's work to *work, in the plan's steps (about 25 ns; measured):
// 0.3 a category, 0.6 a rejection try, 0.04 a term of a pass.
double draw(const Category *const cat, const Suffix *const suf, const int K,
            const int n, double *const work) {
  int r = n;
  double U = 0.0;
  for (int j = 0; j < K - 1; ++j) {
    const Category *const c = &cat[j];
    const Suffix *const next = &suf[j + 1];
    const int len = c->hi - c->lo + 1;
    int k = -1;
    // Rejection pays while the suffix law is at least as wide as q_j.
    const bool reject = next->hi - next->lo >= len;
    *work += 0.3;
    for (int tries = 0; reject && tries < 64 && k < 0; ++tries) {
      *work += 0.6;
      const double target = unif_rand() * c->cq[len - 1];
      int a = 0;
      int b = len - 1;  // the first index whose running sum exceeds target
      while (a < b) {
        const int mid = a + (b - a) / 2;
        if (c->cq[mid] > target) {
          b = mid;
        } else {
          a = mid + 1;
        }
      }
      const int t = r - (c->lo + a);
      const double keep =
          t >= next->lo && t <= next->hi ? next->f[t - next->lo] : 0.0;
      if (unif_rand() < keep) k = c->lo + a;
    }
    if (k < 0) {
      const int k_lo = std::max(c->lo, r - next->hi);
      const int k_hi = std::min(c->hi, r - next->lo);
      *work += 0.04 * (k_hi - k_lo + 1);
      double total = 0.0;
      for (int i = k_lo; i <= k_hi; ++i) {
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

}  // namespace

// Batches without a hit after which the proposal is taken not to reach
// the event.
constexpr int NO_HIT_BATCHES = 4;
// Higher tilts tried when a tilt draws no hit.
constexpr int NO_HIT_RETRIES = 3;

// counts, prob: the test. rel_se: target relative standard error;
// min_draws, max_draws: bounds on the number of draws, taken in batches of
// min_draws; max_draws 0 returns the tilt only. theta: the tilt, or NA to
// choose it so that the proposal's mean of U is u*. max_work: the most
// steps the tables and the draws may take, or 0 for no limit but
// max_draws; the draws stop at the first batch past it, with the estimate
// so far. Returns c(log p-hat, relative standard error, draws, theta, log
// of the Chernoff bound at theta, U(x), u*, status, multiply-adds of the
// last convolution, steps taken), for the ordering statistic (0 the
// log-probability, 1 G, 2 X-squared); theta_start, unless NA, is where the
// tilt's refinement starts: status 1 when the proposal cannot
// represent the tail (its tables underflow there, or no draw reaches it),
// with NA for the estimate, and for the bound unless the tables held (no
// draw reached the event); status 2 when its convolutions would pass
// MAX_CONVOLUTION multiply-adds.
extern "C" attribute_visible SEXP C_importance_p_value(SEXP counts, SEXP prob,
                                                       SEXP rel_se,
                                                       SEXP min_draws,
                                                       SEXP max_draws,
                                                       SEXP theta_in,
                                                       SEXP max_work_in,
                                                       SEXP statistic,
                                                       SEXP theta_start) {
  const int K0 = Rf_length(counts);
  if (!Rf_isInteger(counts) || !Rf_isReal(prob) || Rf_length(prob) != K0 ||
      K0 < 1 || K0 > MAX_VARIANTS) {
    Rf_error("C_importance_p_value: invalid arguments");
  }
  const int *const x = INTEGER(counts);
  const double *const p = REAL(prob);
  const std::int64_t total = plivex::count_total(x, K0, "C_importance_p_value");
  if (total > std::numeric_limits<int>::max()) {
    Rf_error("C_importance_p_value: counts too large");
  }
  const int n = static_cast<int>(total);
  const double target = Rf_asReal(rel_se);
  const int batch = std::max(1, Rf_asInteger(min_draws));
  const int cap = std::max(batch, Rf_asInteger(max_draws));

  const double max_work = Rf_asReal(max_work_in);
  const int stat = Rf_asInteger(statistic);
  if (stat < plivex::PROB || stat > plivex::CHISQ) {
    Rf_error("C_importance_p_value: unknown statistic");
  }
  const bool capped = max_work > 0.0;  // NA compares false: no limit

  SEXP out = PROTECT(Rf_allocVector(REALSXP, 10));
  double *const res = REAL(out);
  const double neg_inf = -std::numeric_limits<double>::infinity();

  // Categories of probability 0 drop out; a count there makes x impossible.
  double lambda[MAX_VARIANTS];
  int xs[MAX_VARIANTS];
  int K = 0;
  bool impossible = false;
  for (int i = 0; i < K0; ++i) {
    if (p[i] > 0.0) {
      lambda[K] = n * p[i];
      xs[K] = x[i];
      ++K;
    } else if (x[i] > 0) {
      impossible = true;
    }
  }
  // log dpois at each mode, U(x), and the threshold with the package's tie
  // rule on log P.
  double top[MAX_VARIANTS];
  double Ux = 0.0;
  for (int j = 0; j < K; ++j) {
    top[j] = log_dpois(poisson_mode(lambda[j], n), lambda[j]);
    Ux += category_score(stat, xs[j], lambda[j], top[j],
                         log_dpois(xs[j], lambda[j]));
  }
  // The tie rule of each ordering, on U as on the score it stands for.
  const double tol =
      stat == plivex::PROB
          ? plivex::tie_tolerance(Rf_lgammafn(static_cast<double>(n) + 1.0))
          : 1e-7 * std::fabs(Ux) +
                64 * DBL_EPSILON *
                    ((stat == plivex::LLR ? n * std::log(n + 1.0) + n : n) + 1.0);
  const double u_star = Ux - tol;
  res[5] = Ux;
  res[6] = u_star;
  res[7] = 0.0;
  res[8] = 0.0;
  res[9] = 0.0;
  if (impossible || K <= 1 || n == 0) {
    // One outcome (or none possible): the p-value is exact.
    const double lp = impossible ? neg_inf : 0.0;
    res[0] = lp;
    res[1] = 0.0;
    res[2] = 0.0;
    res[3] = 0.0;
    res[4] = lp;
    UNPROTECT(1);
    return out;
  }

  // The tilt: the root of sum_i E[u_i] = u*, by bisection. Tilts past 1
  // take tables and windows over all of 0..n, K n^2 multiply-adds, so they
  // are only tried while that is cheap.
  const double theta_max =
      static_cast<double>(K) * (n + 1.0) * (n + 1.0) <= 2e8 ? 30.0 : 0.998;
  double theta = Rf_asReal(theta_in);
  // A tilt the caller found already (the plan's, by the same bisection)
  // is a start, not a fixed tilt.
  const double start = Rf_asReal(theta_start);
  if (ISNAN(theta) && !ISNAN(start)) {
    theta = std::min(theta_max, std::max(0.0, start));
  } else if (ISNAN(theta)) {
    auto mean_U = [&](const double t) {
      double m = 0.0;
      for (int j = 0; j < K; ++j) m += mean_u(lambda[j], top[j], n, t, stat);
      return m;
    };
    if (mean_U(0.0) >= u_star) {
      theta = 0.0;
    } else {
      double a = 0.0;
      double b = theta_max;
      if (mean_U(b) < u_star) {
        a = b;
      } else {
        for (int it = 0; it < 22; ++it) {  // Newton steps refine it below
          const double mid = 0.5 * (a + b);
          (mean_U(mid) < u_star ? a : b) = mid;
        }
      }
      theta = 0.5 * (a + b);
    }
  }

  // max_draws 0 asks only for the tilt, from which the caller predicts the
  // cost of the tables before any is built.
  if (Rf_asInteger(max_draws) == 0) {
    res[0] = res[1] = res[4] = NA_REAL;
    res[2] = 0.0;
    res[3] = theta;
    UNPROTECT(1);
    return out;
  }

  // Tables for a tilt; R_alloc'd memory lasts until the call returns.
  Category *cat = nullptr;
  Suffix *suf = nullptr;
  bool too_large = false;  // the last build was past MAX_CONVOLUTION
  double log_Z = 0.0;     // the normaliser of the tables drawn from
  double log_Z_up = 0.0;  // and an upper bound on the exact one
  double build_cost = 0.0;  // multiply-adds of the last build
  double work = 0.0;        // steps of every build and draw so far
  // bound false: the tilt search's trial builds, which skip the bound on
  // what the tables drop (log_Z_up is then log_Z).
  auto build = [&](const double t, const bool bound = true) {
    cat = reinterpret_cast<Category *>(R_alloc(K, sizeof(Category)));
    suf = reinterpret_cast<Suffix *>(R_alloc(K, sizeof(Suffix)));
    // beta by Newton steps on sum of means = n (its derivative is the sum
    // of variances); each step refits the supports. Past theta = 1 the
    // laws pile onto both ends of 0..n, and beta is what keeps the mass of
    // the outcome space's corners (one category holding nearly every trial,
    // the others none) above underflow in the scaled tables: without it a
    // category's count of 0 falls below 1e-300 of its count of n, and the
    // suffix laws lose the corners. The sum of means is increasing in
    // beta, so a step that leaves the bracket seen so far is replaced by
    // bisection, which keeps the bimodal laws from sending Newton astray.
    double beta = 0.0;
    double beta_lo = -std::numeric_limits<double>::infinity();
    double beta_hi = std::numeric_limits<double>::infinity();
    const int iterations = spans_all(t) ? 60 : 8;
    for (int it = 0; it < iterations; ++it) {
      double mean = 0.0;
      double var = 0.0;
      for (int j = 0; j < K; ++j) {
        fill_category(&cat[j], lambda[j], top[j], n, t, beta, stat);
        mean += cat[j].mean;
        var += cat[j].var;
      }
      if (std::fabs(mean - n) < 0.5 || it + 1 == iterations) break;
      (mean < n ? beta_lo : beta_hi) = beta;
      double next = var > 0.0 ? beta + (n - mean) / var : NAN;
      if (!(next > beta_lo && next < beta_hi)) {
        if (std::isfinite(beta_lo) && std::isfinite(beta_hi)) {
          next = 0.5 * (beta_lo + beta_hi);
        } else {
          const double step = std::max(1.0, std::fabs(beta));
          next = std::isfinite(beta_lo) ? beta + step : beta - step;
        }
      }
      beta = next;
    }
    too_large = false;
    double log_F = fill_suffixes(cat, suf, K, n, spans_all(t), &build_cost);
    if (ISNAN(log_F)) {
      // Past the convolutions' limit: status 2, with no estimate.
      too_large = true;
      log_Z = log_Z_up = NAN;
      return;
    }
    work += MADD_STEPS * build_cost;
    double log_D = !bound ? -std::numeric_limits<double>::infinity()
                   : std::isfinite(log_F)
                       ? log_dropped(cat, suf, K, n, lambda, top, t, beta, stat)
                       : 0.0;
    if (bound) {
      for (int j = 0; j < K; ++j) work += BOUND_STEPS * (cat[j].hi - cat[j].lo + 1);
    }
    // Windows that drop more than 1e-6 of the mass (the unconditioned
    // laws misplace the conditioned sums: wide, skewed laws near theta =
    // 1) are widened to all of 0..n where that stays affordable.
    if (bound && !spans_all(t) && !(log_D < log_F - 14.0)) {
      double wide = 0.0;
      for (int j = 0; j < K; ++j) wide += (n + 1.0) * (cat[j].hi - cat[j].lo + 1);
      if (wide <= MAX_CONVOLUTION) {
        log_F = fill_suffixes(cat, suf, K, n, true, &build_cost);
        work += MADD_STEPS * build_cost;
        log_D = std::isfinite(log_F)
                    ? log_dropped(cat, suf, K, n, lambda, top, t, beta, stat)
                    : 0.0;
      }
    }
    res[8] = build_cost;
    log_Z = -log_dpois(n, n) - beta * n;
    for (int j = 0; j < K; ++j) {
      log_Z += top[j];
      log_Z += cat[j].log_qmax;
    }
    // The upper normaliser adds what the tables dropped, and 1e-9 for the
    // rounding of the convolutions.
    log_Z_up = log_Z + log_add(log_F, log_D) + 1e-9;
    log_Z += log_F;
  };
  // A proposal is usable only if its normaliser is: where the tables lose
  // the outcomes at n (log F = -Inf), or a draw meets a part of them that
  // underflowed, the sampler cannot represent this tail, and says so
  // (status 1) rather than report an estimate. The random state is saved
  // as after any draws.
  auto unusable = [&](const double t) {
    PutRNGstate();
    res[9] = work;
    res[0] = NA_REAL;
    res[1] = NA_REAL;
    res[2] = 0.0;
    res[3] = t;
    res[4] = NA_REAL;
    res[7] = too_large ? 2.0 : 1.0;
    UNPROTECT(1);
    return out;
  };
  GetRNGstate();
  build(theta);
  if (!std::isfinite(log_Z)) return unusable(theta);
  // The independent categories' mean of U is close to, but not, the
  // conditioned one. The bound's exponent B(theta) = log Z - theta u* is
  // convex with derivative E[U] - u* under the proposal, so Newton steps
  // from pilot draws (d E[U] / d theta = Var[U]) lead to the tilt where the
  // proposal's mean is u*: there it samples the event best and the bound is
  // smallest. A step is kept only if the exact B falls, halving it up to
  // four times, so that a noisy pilot never overshoots.
  //
  // Where the tables are cheap to build, B itself is minimised instead, by
  // a golden-section search over theta, when the independent categories'
  // tilt is past 1 or the pilot's draws sit far from u* in units of their
  // own spread: its variance says nothing when the draws pile onto a few
  // corner outcomes, and Newton steps from there cannot move, with a
  // bound orders of magnitude above its minimum.
  const bool free_tilt = ISNAN(Rf_asReal(theta_in));
  const bool cheap = build_cost * SEARCH_BUILDS <= MAX_SEARCH_COST &&
                     (!capped || MADD_STEPS * build_cost * SEARCH_BUILDS <= 0.5 * max_work);
  auto search = [&]() {
    auto B_at = [&](const double t) {
      build(t, false);
      return std::isfinite(log_Z) ? log_Z_up - t * u_star
                                  : std::numeric_limits<double>::infinity();
    };
    // A bracket a < b < c with B(b) at most B(a) and B(c); B(0) = 0.
    double b = theta;
    double fb = B_at(b);
    double a = 0.0;
    double c = std::min(theta_max, 1.5 * b);
    double fc = c > b ? B_at(c) : fb;
    while (fc < fb && c < theta_max) {
      a = b;
      b = c;
      fb = fc;
      c = std::min(theta_max, 1.5 * c);
      fc = B_at(c);
    }
    if (a == 0.0 && !(fc < fb)) {
      // B may fall below theta: walk down towards 0.
      for (double down = b / 1.5; down > 1e-3 * theta; down /= 1.5) {
        const double fd = B_at(down);
        if (!(fd < fb)) {
          a = down;
          break;
        }
        c = b;
        fc = fb;
        b = down;
        fb = fd;
      }
    }
    if (fc < fb) a = b;  // the minimum is at theta_max
    const double golden = 0.381966011250105;
    double lo = a;
    double hi = c;
    for (int it = 0; it < 40 && hi - lo > 1e-3 * std::max(b, 1e-3); ++it) {
      const double t = b - lo > hi - b ? b - golden * (b - lo)
                                       : b + golden * (hi - b);
      const double ft = B_at(t);
      if (ft < fb) {
        (t < b ? hi : lo) = b;
        b = t;
        fb = ft;
      } else {
        (t < b ? lo : hi) = t;
      }
    }
    theta = b;
    build(theta);
  };
  bool searched = false;
  if (free_tilt && theta >= 1.0 && cheap) {
    search();
    if (!std::isfinite(log_Z)) return unusable(theta);
    searched = true;
  }
  bool stuck = false;
  if (free_tilt && theta > 0.0 && !searched) {
    double B = log_Z_up - theta * u_star;
    const int steps = build_cost > COSTLY_BUILD ? 1 : 4;
    for (int step = 0; step < steps; ++step) {
      // Under a budget, the tilt's refinement takes at most half of it.
      if (capped && work >= 0.5 * max_work) break;
      double m1 = 0.0;
      double m2 = 0.0;
      for (int d = 0; d < batch; ++d) {
        const double U = draw(cat, suf, K, n, &work);
        if (ISNAN(U)) return unusable(theta);
        m1 += U;
        m2 += U * U;
      }
      m1 /= batch;
      const double var = std::max(m2 / batch - m1 * m1, 1e-12);
      if (std::fabs(m1 - u_star) <= 0.25 * std::sqrt(var)) break;
      // Far from u* in units of its own spread: the pilot's draws sit on a
      // few outcomes, and its variance cannot steer.
      if (std::fabs(m1 - u_star) > 4.0 * std::sqrt(var)) stuck = true;
      double delta = (u_star - m1) / var;
      Category *const kept_cat = cat;
      Suffix *const kept_suf = suf;
      const double kept_Z = log_Z;
      const double kept_Z_up = log_Z_up;
      bool moved = false;
      for (int half = 0; half < 5 && !moved; ++half, delta /= 2) {
        const double next = std::min(theta_max, std::max(0.0, theta + delta));
        if (next == theta) break;
        build(next);
        if (std::isfinite(log_Z) && log_Z_up - next * u_star < B) {
          theta = next;
          B = log_Z_up - next * u_star;
          moved = true;
        } else {
          cat = kept_cat;
          suf = kept_suf;
          log_Z = kept_Z;
          log_Z_up = kept_Z_up;
        }
      }
      if (!moved) break;
    }
  }
  if (stuck && cheap) {
    search();
    if (!std::isfinite(log_Z)) return unusable(theta);
  }
  double log_bound = log_Z_up - theta * u_star;

  // Weights relative to Z exp(-theta u*): each is at most 1.
  double sum = 0.0;
  double sum2 = 0.0;
  int draws = 0;
  int retries = 0;
  // The variance of the weights, with a floor for what the draws cannot
  // show: the outcomes of the event that the proposal rarely reaches weigh
  // the most (their U is nearest u*), and x itself, of weight w_x (nearly
  // 1), is one of them. Where the draws land on a few outcomes of one
  // small weight (corners of the outcome space, tilts past 1), the sample
  // variance is tiny although those heavy outcomes of a rate up to a few
  // over the draws go unseen; two such hits' worth, w_x^2 2 / draws, keeps
  // the standard error honest there, and is far below the sample variance
  // wherever the proposal covers the event.
  const double w_x = std::exp(-theta * (Ux - u_star));
  auto variance = [&](const double mean) {
    return std::max(sum2 / draws - mean * mean, w_x * w_x * 2.0 / draws);
  };
  // The tables hold all but a bounded part of the normaliser's mass, and
  // the estimate all but the event's share of it: relative to the
  // estimate, it is at most (Z_up / Z - 1) / mean, which the reported
  // error includes.
  auto rel_error = [&](const double mean) {
    const double se = std::sqrt(variance(mean) / draws) / mean;
    const double bias = std::expm1(log_Z_up - log_Z) / mean;
    return std::sqrt(se * se + bias * bias);
  };
  while (draws < cap) {
    const int todo = std::min(batch, cap - draws);
    for (int d = 0; d < todo; ++d) {
      const double U = draw(cat, suf, K, n, &work);
      if (ISNAN(U)) return unusable(theta);
      if (U >= u_star) {
        const double w = std::exp(-theta * (U - u_star));
        sum += w;
        sum2 += w * w;
      }
    }
    draws += todo;
    R_CheckUserInterrupt();
    // A proposal centred on the event hits it in a sizeable share of
    // draws; none in NO_HIT_BATCHES batches means it falls short of the
    // event (the pilot's Newton steps are noisy where the hits are a thin
    // tail of U). The tilt is raised, up to NO_HIT_RETRIES times, and the
    // draws start over at the new one: the estimate uses only draws made
    // after its tilt was fixed, so it stays unbiased, and the bound holds
    // at any tilt. Where the tilt cannot rise (at the corners it is capped
    // short of them), more draws would only spend up to max_draws to
    // learn the same.
    if (!(sum > 0.0) && draws >= NO_HIT_BATCHES * batch) {
      if (retries == NO_HIT_RETRIES || theta >= theta_max) break;
      ++retries;
      theta = std::min(theta_max, theta + std::max(0.1 * theta, 0.05));
      build(theta);
      if (!std::isfinite(log_Z)) return unusable(theta);
      log_bound = log_Z_up - theta * u_star;
      draws = 0;
      continue;
    }
    if (capped && work >= max_work) break;
    if (sum > 0.0) {
      const double mean = sum / draws;
      if (rel_error(mean) <= target) break;
    }
  }
  // No hit in every draw allowed: the proposal does not reach the event,
  // and 0 would be a wrong answer, not an estimate.
  if (!(sum > 0.0)) {
    unusable(theta);
    // The bound holds all the same.
    res[4] = log_Z_up - theta * u_star;
    return out;
  }
  PutRNGstate();
  const double mean = sum / draws;
  res[0] = log_Z - theta * u_star + std::log(mean);
  res[1] = rel_error(mean);
  res[2] = draws;
  res[3] = theta;
  res[4] = log_bound;
  res[9] = work;
  UNPROTECT(1);
  return out;
}
