// Small p-values by importance sampling. The multinomial is independent
// Poisson(n p_i) counts conditioned on their total being n, and its
// log-probability is a constant minus U(y) = sum_i u_i(y_i), where u_i(k)
// is how far log dpois(k, n p_i) falls below its value at the mode. The
// p-value is Pr(U(Y) >= u*). Draws come from the tempered law
// q_i(k) ~ dpois(k, n p_i)^(1 - theta), conditioned on the same total,
// whose density is P(y) exp(theta U(y)) / Z(theta); each draw beyond u*
// is weighted by Z exp(-theta U). Z is exact, from convolutions of the
// per-category laws, and gives the Chernoff bound p <= Z exp(-theta u*).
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

// Fills a category's support and tables for a tilt theta (top is log dpois
// at the mode), with each law
// also multiplied by exp(beta k). That factor changes nothing once the
// total is fixed at n (it multiplies every outcome by exp(beta n)), but
// with beta chosen so that the laws' means add up to n, the unconditioned
// laws already put their sums where the conditioned ones fall, which is
// where the suffix windows are centred.
void fill_category(Category *const c, const double lambda, const double top,
                   const int n, const double theta, const double beta) {
  auto log_q = [&](const int k) {
    return -(1.0 - theta) * (top - log_dpois(k, lambda)) + beta * k;
  };
  int lo = 0;
  int hi = n;
  if (!spans_all(theta)) {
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
  for (int k = lo; k <= hi; ++k) {
    if (k > lo) ld += log_lambda - std::log(double(k));
    c->u[k - lo] = top - ld;
    log_max = std::max(log_max, -(1.0 - theta) * c->u[k - lo] + beta * k);
  }
  c->log_qmax = log_max;
  double s0 = 0.0;
  double s1 = 0.0;
  double s2 = 0.0;
  for (int k = lo; k <= hi; ++k) {
    const double q =
        std::exp(-(1.0 - theta) * c->u[k - lo] + beta * k - log_max);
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
              const double theta) {
  const int mode = poisson_mode(lambda, n);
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
// last convolution, steps taken): status 1 when the proposal cannot
// represent the tail (its tables underflow there, or no draw reaches it),
// with NA for the estimate and the bound.
extern "C" attribute_visible SEXP C_importance_p_value(SEXP counts, SEXP prob,
                                                       SEXP rel_se,
                                                       SEXP min_draws,
                                                       SEXP max_draws,
                                                       SEXP theta_in,
                                                       SEXP max_work_in) {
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
    Ux += top[j] - log_dpois(xs[j], lambda[j]);
  }
  const double u_star =
      Ux - plivex::tie_tolerance(Rf_lgammafn(static_cast<double>(n) + 1.0));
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
  if (ISNAN(theta)) {
    auto mean_U = [&](const double t) {
      double m = 0.0;
      for (int j = 0; j < K; ++j) m += mean_u(lambda[j], top[j], n, t);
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
  double log_Z = 0.0;
  double build_cost = 0.0;  // multiply-adds of the last build
  double work = 0.0;        // steps of every build and draw so far
  auto build = [&](const double t) {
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
        fill_category(&cat[j], lambda[j], top[j], n, t, beta);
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
    const double log_F =
        fill_suffixes(cat, suf, K, n, spans_all(t), &build_cost) - beta * n;
    if (ISNAN(log_F)) {
      UNPROTECT(1);
      Rf_error("C_importance_p_value: too large");
    }
    res[8] = build_cost;
    work += 0.1 * build_cost;
    log_Z = -log_dpois(n, n) + log_F;
    for (int j = 0; j < K; ++j) {
      log_Z += top[j];
      log_Z += cat[j].log_qmax;
    }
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
    res[7] = 1.0;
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
  if (ISNAN(Rf_asReal(theta_in)) && theta > 0.0) {
    double B = log_Z - theta * u_star;
    const int steps = build_cost > COSTLY_BUILD ? 1 : 4;
    for (int step = 0; step < steps; ++step) {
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
      double delta = (u_star - m1) / var;
      Category *const kept_cat = cat;
      Suffix *const kept_suf = suf;
      const double kept_Z = log_Z;
      bool moved = false;
      for (int half = 0; half < 5 && !moved; ++half, delta /= 2) {
        const double next = std::min(theta_max, std::max(0.0, theta + delta));
        if (next == theta) break;
        build(next);
        if (std::isfinite(log_Z) && log_Z - next * u_star < B) {
          theta = next;
          B = log_Z - next * u_star;
          moved = true;
        } else {
          cat = kept_cat;
          suf = kept_suf;
          log_Z = kept_Z;
        }
      }
      if (!moved) break;
    }
  }
  double log_bound = log_Z - theta * u_star;

  // Weights relative to Z exp(-theta u*): each is at most 1.
  double sum = 0.0;
  double sum2 = 0.0;
  double w_max = 0.0;
  int draws = 0;
  int retries = 0;
  // The variance of the weights, with a floor for the case where every
  // hit weighs the same (the corners of the outcome space, equal p): the
  // sample variance is then w^2 h (1 - h) for a share h of hits, 0 while
  // no miss has been drawn, although misses of a rate up to a few over
  // the draws go unseen. Two misses' worth, w_max^2 2 / draws, keeps the
  // standard error honest there and is far below the sample variance
  // wherever misses are common.
  auto variance = [&](const double mean) {
    return std::max(sum2 / draws - mean * mean, w_max * w_max * 2.0 / draws);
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
        w_max = std::max(w_max, w);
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
      log_bound = log_Z - theta * u_star;
      draws = 0;
      continue;
    }
    if (capped && work >= max_work) break;
    if (sum > 0.0) {
      const double mean = sum / draws;
      if (std::sqrt(variance(mean) / draws) / mean <= target) break;
    }
  }
  // No hit in every draw allowed: the proposal does not reach the event,
  // and 0 would be a wrong answer, not an estimate.
  if (!(sum > 0.0)) return unusable(theta);
  PutRNGstate();
  const double mean = sum / draws;
  res[0] = log_bound + std::log(mean);
  res[1] = std::sqrt(variance(mean) / draws) / mean;
  res[2] = draws;
  res[3] = theta;
  res[4] = log_bound;
  res[9] = work;
  UNPROTECT(1);
  return out;
}
