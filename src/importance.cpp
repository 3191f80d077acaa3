// Small p-values by importance sampling. The multinomial is independent
// Poisson(n p_i) counts conditioned on their total being n, and each
// ordering is a sum U(y) = sum_i s_i(y_i) of per-category scores (for the
// log-probability, how far log dpois(k, n p_i) falls below its value at
// the mode). The p-value is Pr(U(Y) >= u*). Draws come from the tempered
// law q_i(k) ~ dpois(k, n p_i) exp(theta s_i(k)), conditioned on the same
// total, whose density is P(y) exp(theta U(y)) / Z(theta); each draw beyond
// u* is weighted by Z exp(-theta U). Z comes from convolutions of the
// per-category laws (tempered.h), with a bound on what they leave out
// (dropped.h), and gives the Chernoff bound p <= Z exp(-theta u*). This
// file chooses the tilt and runs the draws.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "dropped.h"
#include "golden.h"
#include "interrupt.h"
#include "scores.h"
#include "split.h"
#include "tempered.h"

namespace {

// Past this many multiply-adds a table build is costly enough that the
// tilt gets one Newton step, not four.
constexpr double COSTLY_BUILD = 1e8;

// Steps (about 25 ns) of a multiply-add of the convolutions, and of a
// count of a category's support in the bound on what the tables drop
// (two passes at each of its 43 tilts); measured.
constexpr double MADD_STEPS = 0.03;
constexpr double BOUND_STEPS = 3.5;
// And of filling a category's law: a term evaluated from log dpois itself
// (the walks out to a support's ends, one Rf_dpois() each), and one of its
// table. For G and X-squared near their turn the walks cover much of 0..n
// at every fit of beta; uncounted, the Benford X-squared run took 0.67 s
// for 6.6e6 counted steps (measured: 4.9e6 terms walked, 3.3e6 filled).
constexpr double FILL_EVAL_STEPS = 3.0;
constexpr double FILL_TERM_STEPS = 1.0;

// The tilt is found by minimising the bound itself where its builds,
// about SEARCH_BUILDS of them, take at most MAX_SEARCH_COST multiply-adds
// (about 0.2 s).
constexpr double SEARCH_BUILDS = 30.0;
constexpr double MAX_SEARCH_COST = 2e8;

// Batches without a hit after which the proposal is taken not to reach
// the event.
constexpr int NO_HIT_BATCHES = 4;
// Higher tilts tried when a tilt draws no hit.
constexpr int NO_HIT_RETRIES = 3;

using plivex::Category;
using plivex::Suffix;

// One test and the tables of the tilt last built; R_alloc'd memory lasts
// until the .Call returns.
struct Sampler {
  int K;
  int n;
  int stat;
  const double *lambda;  // n p_i of the categories of positive p
  const double *top;     // log dpois at each mode
  double u_star;
  double theta_max;
  Category *cat;
  Suffix *suf;
  double max_work;    // the most steps of the whole run, 0 for no limit
  bool too_large;     // the last build was past MAX_CONVOLUTION
  bool over_budget;   // or would have taken the work past max_work
  double log_Z;       // the normaliser of the tables drawn from
  double log_Z_up;    // and an upper bound on the exact one
  double build_cost;  // multiply-adds of the last build
  double fit_steps;   // steps of its fit of the per-category laws
  double fit_step;    // steps of the last step of a fit, the next's cost
  double table_cost;  // and of the last one that held
  double work;        // steps of every build and draw so far
  // The X-squared split's laws cut to the counts cut_lo[j]..cut_hi[j]
  // whole (null: the plain sampler's), with suffix windows over every
  // reachable total, so that nothing is dropped but what underflows
  // (log_underflow(), in log_Z_up).
  const int *cut_lo;
  const int *cut_hi;
};

// The steps left before max_work, infinite without a limit.
double work_left(const Sampler *const s) {
  return s->max_work > 0.0 ? s->max_work - s->work
                           : std::numeric_limits<double>::infinity();
}

// The tables of a tilt, kept while another is tried: a build that fails
// (past a limit, or underflowed) leaves the sampler with these again.
struct Kept {
  Category *cat;
  Suffix *suf;
  double log_Z;
  double log_Z_up;
  double build_cost;
  double table_cost;
};

Kept keep(const Sampler *const s) {
  return Kept{s->cat, s->suf, s->log_Z, s->log_Z_up, s->build_cost,
              s->table_cost};
}

void restore(Sampler *const s, const Kept &k) {
  s->cat = k.cat;
  s->suf = k.suf;
  s->log_Z = k.log_Z;
  s->log_Z_up = k.log_Z_up;
  s->build_cost = k.build_cost;
  s->table_cost = k.table_cost;
  s->too_large = s->over_budget = false;
}

// beta for the laws at tilt t, by Newton steps on sum of means = n (its
// derivative is the sum of variances); each step refits the supports. Past
// theta = 1 the laws pile onto both ends of 0..n, and beta is what keeps
// the mass of the outcome space's corners (one category holding nearly
// every trial, the others none) above underflow in the scaled tables:
// without it a category's count of 0 falls below 1e-300 of its count of n,
// and the suffix laws lose the corners. The sum of means is increasing in
// beta, so a step that leaves the bracket seen so far is replaced by
// bisection, which keeps the bimodal laws from sending Newton astray.
// A step's cost is not known before its walks are made: it is counted as
// it goes, and the next (of this fit or the next one) is taken to cost as
// much as the last. A step that would pass max_work is not taken, and the
// fit returns NaN.
double fit_categories(Sampler *const s, const double t) {
  const double before = s->work;
  double beta = 0.0;
  double beta_lo = -std::numeric_limits<double>::infinity();
  double beta_hi = std::numeric_limits<double>::infinity();
  const int iterations = plivex::spans_all(t) ? 60 : 8;
  // Each step's tables replace the last's, whose memory is released first:
  // a fit holds one set of tables, not one per step.
  const void *const mark = vmaxget();
  for (int it = 0; it < iterations; ++it) {
    if (s->fit_step > work_left(s)) {
      s->fit_steps = s->work - before;
      return NAN;
    }
    vmaxset(mark);
    const double start = s->work;
    double mean = 0.0;
    double var = 0.0;
    double terms = 0.0;
    for (int j = 0; j < s->K; ++j) {
      const bool fits = plivex::fill_category(
          &s->cat[j], s->lambda[j], s->top[j], s->n, t, beta, s->stat,
          s->cut_lo ? s->cut_lo[j] : -1, s->cut_lo ? s->cut_hi[j] : -1,
          plivex::MAX_TABLE_TERMS - terms);
      s->work += FILL_EVAL_STEPS * s->cat[j].evals;
      if (!fits) {
        // Tables past their memory: too large at this tilt.
        s->too_large = true;
        s->fit_steps = s->work - before;
        return NAN;
      }
      terms += s->cat[j].hi - s->cat[j].lo + 1.0;
      s->work += FILL_TERM_STEPS * (s->cat[j].hi - s->cat[j].lo + 1);
      mean += s->cat[j].mean;
      var += s->cat[j].var;
    }
    s->fit_step = s->work - start;
    if (work_left(s) < 0.0) {
      s->fit_steps = s->work - before;
      return NAN;
    }
    if (std::fabs(mean - s->n) < 0.5 || it + 1 == iterations) break;
    beta = plivex::next_beta(beta, mean, var, s->n, &beta_lo, &beta_hi);
  }
  s->fit_steps = s->work - before;
  return beta;
}

// The tables for tilt t, and their normaliser. bound false: the tilt
// search's trial builds, which skip the bound on what the tables drop
// (log_Z_up is then log_Z). The convolutions' cost and the bound's are
// known once the supports are, and are checked against what is left of
// max_work before either starts: a build that would pass it is not made
// (log_Z NaN, over_budget), and the tables of an earlier tilt stay usable
// (keep(), restore()).
void build(Sampler *const s, const double t, const bool bound = true) {
  const int K = s->K;
  const int n = s->n;
  s->cat = reinterpret_cast<Category *>(R_alloc(K, sizeof(Category)));
  s->suf = reinterpret_cast<Suffix *>(R_alloc(K, sizeof(Suffix)));
  s->too_large = s->over_budget = false;
  const double beta = fit_categories(s, t);
  if (ISNAN(beta)) {
    if (!s->too_large) s->over_budget = true;
    s->log_Z = s->log_Z_up = NAN;
    return;
  }
  if (s->cut_lo != nullptr) {
    // The cut laws: every reachable total, nothing dropped.
    double done = 0.0;
    const double log_F =
        plivex::fill_suffixes(s->cat, s->suf, K, n, true, &s->build_cost,
                              std::max(0.0, work_left(s)) / MADD_STEPS, &done);
    if (ISNAN(log_F)) {
      (s->build_cost > plivex::MAX_CONVOLUTION ? s->too_large : s->over_budget) =
          true;
      s->log_Z = s->log_Z_up = NAN;
      return;
    }
    s->work += MADD_STEPS * done;
    double log_Z = -plivex::log_dpois(n, n) - beta * n;
    for (int j = 0; j < K; ++j) log_Z += s->top[j] + s->cat[j].log_qmax;
    // The upper normaliser adds what underflowed, and 1e-9 for the
    // rounding of the convolutions (MAX_BOUNDED_SUPPORTS). Where the build
    // stopped early (a whole table underflowed), the unscaled F_0(n) is at
    // most the number of its terms, the product of the supports (every
    // law's entry at most 1).
    double log_U = plivex::log_underflow(s->cat, s->suf, K, 0) + s->suf[0].log_scale;
    if (std::isnan(log_U)) {
      log_U = 0.0;
      for (int j = 0; j < K; ++j) log_U += std::log(s->cat[j].hi - s->cat[j].lo + 1.0);
    }
    s->log_Z_up = log_Z + plivex::log_add(log_F, log_U) + 1e-9;
    s->log_Z = log_Z + log_F;
    s->table_cost = s->build_cost;
    return;
  }
  double bound_cost = 0.0;
  if (bound) {
    for (int j = 0; j < K; ++j)
      bound_cost += BOUND_STEPS * (s->cat[j].hi - s->cat[j].lo + 1);
  }
  auto dropped = [&](const double log_F) {
    return std::isfinite(log_F)
               ? plivex::log_dropped(s->cat, s->suf, K, n, s->lambda, s->top, t,
                                     beta, s->stat)
               : 0.0;
  };
  double done = 0.0;
  double log_F = plivex::fill_suffixes(
      s->cat, s->suf, K, n, plivex::spans_all(t), &s->build_cost,
      std::max(0.0, work_left(s) - bound_cost) / MADD_STEPS, &done);
  if (ISNAN(log_F)) {
    // Past the convolutions' limit (status 2) or the work's (status 3),
    // with no estimate.
    (s->build_cost > plivex::MAX_CONVOLUTION ? s->too_large : s->over_budget) =
        true;
    s->log_Z = s->log_Z_up = NAN;
    return;
  }
  // A build that stopped early (underflow) counts what it made.
  s->work += MADD_STEPS * done;
  double log_D =
      bound ? dropped(log_F) : -std::numeric_limits<double>::infinity();
  s->work += bound_cost;
  // Windows that drop more than 1e-6 of the mass (the unconditioned
  // laws misplace the conditioned sums: wide, skewed laws near theta =
  // 1) are widened to all of 0..n where that stays affordable, within
  // the work left (wide is at least their cost). Otherwise the narrow
  // tables stand, with what they drop in the bound and in the error.
  if (bound && !plivex::spans_all(t) && !(log_D < log_F - 14.0)) {
    double wide = 0.0;
    for (int j = 0; j < K; ++j)
      wide += (n + 1.0) * (s->cat[j].hi - s->cat[j].lo + 1);
    if (wide <= plivex::MAX_CONVOLUTION &&
        MADD_STEPS * wide + bound_cost <= work_left(s)) {
      log_F = plivex::fill_suffixes(s->cat, s->suf, K, n, true, &s->build_cost,
                                    plivex::MAX_CONVOLUTION, &done);
      s->work += MADD_STEPS * done;
      log_D = dropped(log_F);
      s->work += bound_cost;
    }
  }
  double log_Z = -plivex::log_dpois(n, n) - beta * n;
  for (int j = 0; j < K; ++j) {
    log_Z += s->top[j];
    log_Z += s->cat[j].log_qmax;
  }
  // The upper normaliser adds what the tables dropped, and 1e-9 for the
  // rounding of the convolutions.
  s->log_Z_up = log_Z + plivex::log_add(log_F, log_D) + 1e-9;
  s->log_Z = log_Z + log_F;
  s->table_cost = s->build_cost;
}

// The tilt at which the independent categories' mean of U is u*, by
// bisection; 0 when the null mean already reaches it. Tilts past 1 take
// tables and windows over all of 0..n, K n^2 multiply-adds, so they are
// only tried while that is cheap (theta_max).
double first_tilt(const Sampler *const s) {
  auto mean_U = [&](const double t) {
    double m = 0.0;
    for (int j = 0; j < s->K; ++j) {
      m += s->cut_lo ? plivex::mean_u_cut(s->lambda[j], s->top[j], s->cut_lo[j],
                                          s->cut_hi[j], t, s->stat)
                     : plivex::mean_u(s->lambda[j], s->top[j], s->n, t, s->stat);
    }
    return m;
  };
  if (mean_U(0.0) >= s->u_star) return 0.0;
  double a = 0.0;
  double b = s->theta_max;
  if (mean_U(b) < s->u_star) {
    a = b;
  } else {
    for (int it = 0; it < 22; ++it) {  // the refinements below go on
      const double mid = 0.5 * (a + b);
      (mean_U(mid) < s->u_star ? a : b) = mid;
    }
  }
  return 0.5 * (a + b);
}

// The bound's exponent B(theta) = log Z - theta u* is convex, so it is
// minimised by a golden-section search from theta (golden.h; B(0) is 0).
// Leaves the tables built at the tilt it returns.
double search_tilt(Sampler *const s, const double theta) {
  const Kept entry = keep(s);
  auto B_at = [&](const double t) {
    build(s, t, false);
    return std::isfinite(s->log_Z) ? s->log_Z_up - t * s->u_star
                                   : std::numeric_limits<double>::infinity();
  };
  double fb = 0.0;
  const double b = plivex::golden_minimum(B_at, theta, s->theta_max, 1.5, 1e-3, &fb);
  build(s, b);
  // Past the work limit the search's last build is not made: the tables
  // it started from stand.
  if (s->over_budget) {
    restore(s, entry);
    return theta;
  }
  return b;
}

// Newton steps on the tilt from pilot draws (d E[U] / d theta = Var[U]),
// towards the tilt where the proposal's mean is u*, each kept only if the
// exact B falls (halved up to four times), so that a noisy pilot never
// overshoots; under a budget, at most half of it. Sets *stuck where the
// pilot sits far from u* in units of its own spread (its draws pile onto
// a few outcomes, and its variance cannot steer). Returns false if a draw
// met an underflowed part of the tables.
bool newton_tilt(Sampler *const s, double *const theta, const int batch,
                 const double max_work, bool *const stuck) {
  double B = s->log_Z_up - *theta * s->u_star;
  const int steps = s->build_cost > COSTLY_BUILD ? 1 : 4;
  for (int step = 0; step < steps; ++step) {
    if (max_work > 0.0 && s->work >= 0.5 * max_work) break;
    double m1 = 0.0;
    double m2 = 0.0;
    for (int d = 0; d < batch; ++d) {
      const double U = plivex::draw(s->cat, s->suf, s->K, s->n, &s->work);
      if (ISNAN(U)) return false;
      m1 += U;
      m2 += U * U;
    }
    m1 /= batch;
    const double var = std::max(m2 / batch - m1 * m1, 1e-12);
    if (std::fabs(m1 - s->u_star) <= 0.25 * std::sqrt(var)) break;
    if (std::fabs(m1 - s->u_star) > 4.0 * std::sqrt(var)) *stuck = true;
    double delta = (s->u_star - m1) / var;
    const Kept kept = keep(s);
    bool moved = false;
    for (int half = 0; half < 5 && !moved; ++half, delta /= 2) {
      const double next = std::min(s->theta_max, std::max(0.0, *theta + delta));
      if (next == *theta) break;
      build(s, next);
      if (std::isfinite(s->log_Z) && s->log_Z_up - next * s->u_star < B) {
        *theta = next;
        B = s->log_Z_up - next * s->u_star;
        moved = true;
      } else {
        restore(s, kept);
      }
    }
    if (!moved) break;
  }
  return true;
}

// The weights' running sums at one tilt.
struct Draws {
  double sum;
  double sum2;
  int n;
};

// The estimate's relative error: the sample's, with a floor for what the
// draws cannot show, and what the tables may have missed. The outcomes of
// the event that the proposal rarely reaches weigh the most (their U is
// nearest u*), and x itself, of weight w_x (nearly 1), is one of them.
// Where the draws land on a few outcomes of one small weight (corners of
// the outcome space, tilts past 1), the sample variance is tiny although
// those heavy outcomes of a rate up to a few over the draws go unseen; two
// such hits' worth, w_x^2 2 / draws, keeps the standard error honest
// there, and is far below the sample variance wherever the proposal
// covers the event. The tables hold all but a bounded part of the
// normaliser's mass, and the estimate all but the event's share of it:
// relative to the estimate, at most (Z_up / Z - 1) / mean.
double rel_error(const Sampler *const s, const Draws *const d,
                 const double w_x) {
  const double mean = d->sum / d->n;
  const double var =
      std::max(d->sum2 / d->n - mean * mean, w_x * w_x * 2.0 / d->n);
  const double se = std::sqrt(var / d->n) / mean;
  const double bias = std::expm1(s->log_Z_up - s->log_Z) / mean;
  return std::sqrt(se * se + bias * bias);
}

// Draws in batches of `batch`, weights relative to Z exp(-theta u*) (each
// at most 1), until the relative error reaches target, cap draws are
// taken or the work passes max_work (if positive). Returns false if a
// draw met an underflowed part of the tables.
//
// A proposal centred on the event hits it in a sizeable share of draws;
// none in NO_HIT_BATCHES batches means it falls short of the event (the
// pilot's Newton steps are noisy where the hits are a thin tail of U). The
// tilt is raised, up to NO_HIT_RETRIES times, and the draws start over at
// the new one: the estimate uses only draws made after its tilt was
// fixed, so it stays unbiased, and the bound holds at any tilt. Where the
// tilt cannot rise (at the corners it is capped short of them), more draws
// would only spend up to max_draws to learn the same.
bool sample(Sampler *const s, double *const theta, Draws *const d,
            const double Ux, const int batch, const int cap,
            const double target, const double max_work) {
  int retries = 0;
  *d = Draws{0.0, 0.0, 0};
  while (d->n < cap) {
    const int todo = std::min(batch, cap - d->n);
    for (int i = 0; i < todo; ++i) {
      const double U = plivex::draw(s->cat, s->suf, s->K, s->n, &s->work);
      if (ISNAN(U)) return false;
      if (U >= s->u_star) {
        const double w = std::exp(-*theta * (U - s->u_star));
        d->sum += w;
        d->sum2 += w * w;
      }
    }
    d->n += todo;
    // An interrupt is held back (interrupt.h) and the draws end here, as
    // for an underflow; the routine R called resumes it.
    if (plivex::interrupted()) return false;
    if (!(d->sum > 0.0) && d->n >= NO_HIT_BATCHES * batch) {
      if (retries == NO_HIT_RETRIES || *theta >= s->theta_max) break;
      ++retries;
      const Kept kept = keep(s);
      const double before = *theta;
      const double B_before = s->log_Z_up - before * s->u_star;
      *theta = std::min(s->theta_max, *theta + std::max(0.1 * *theta, 0.05));
      build(s, *theta);
      if (s->over_budget) {
        // No room for the higher tilt's tables: the draws so far stand.
        restore(s, kept);
        *theta = before;
        break;
      }
      if (!std::isfinite(s->log_Z)) return false;
      // A bound that rises with the tilt says the proposal's mean of U is
      // past u* already (B's derivative is E[U] - u*): it misses the
      // event elsewhere (the corners, where some n p_i are small), and a
      // higher tilt only piles more onto them.
      if (s->log_Z_up - *theta * s->u_star > B_before) {
        restore(s, kept);
        *theta = before;
        break;
      }
      d->n = 0;
      continue;
    }
    if (max_work > 0.0 && s->work >= max_work) break;
    if (d->sum > 0.0 &&
        rel_error(s, d, std::exp(-*theta * (Ux - s->u_star))) <= target) {
      break;
    }
  }
  return true;
}

}  // namespace

namespace {

// C_importance_p_value() below, up to the interrupt it may hold back.
SEXP importance_p_value(SEXP counts, SEXP prob, SEXP rel_se, SEXP min_draws,
                        SEXP max_draws, SEXP theta_in, SEXP max_work_in,
                        SEXP statistic, SEXP theta_start) {
  plivex::TiltedTest t;
  plivex::read_tilted_test(counts, prob, statistic, "C_importance_p_value", &t);
  const auto [target, cap, batch, budget] =
      plivex::read_draw_limits(rel_se, min_draws, max_draws, max_work_in);
  const int K = t.K;
  const int n = t.n;
  const bool impossible = t.impossible;
  const double Ux = t.Ux;

  SEXP out = PROTECT(Rf_allocVector(REALSXP, 10));
  double *const res = REAL(out);
  Sampler s{};
  plivex::take_test(t, budget, &s);
  s.stat = t.stat;
  res[5] = Ux;
  res[6] = s.u_star;
  res[7] = res[8] = res[9] = 0.0;
  if (impossible || K <= 1 || n == 0) {
    // One outcome (or none possible): the p-value is exact.
    const double lp =
        impossible ? -std::numeric_limits<double>::infinity() : 0.0;
    res[0] = res[4] = lp;
    res[1] = res[2] = res[3] = 0.0;
    UNPROTECT(1);
    return out;
  }
  s.theta_max =
      static_cast<double>(K) * (n + 1.0) * (n + 1.0) <= 2e8 ? 30.0 : 0.998;
  const bool free_tilt = ISNAN(Rf_asReal(theta_in));
  // A tilt the caller found already (the plan's, by the same bisection)
  // is a start, not a fixed tilt.
  const double start = Rf_asReal(theta_start);
  double theta = !free_tilt      ? Rf_asReal(theta_in)
                 : !ISNAN(start) ? std::min(s.theta_max, std::max(0.0, start))
                                 : first_tilt(&s);
  // max_draws 0 asks only for the tilt, from which the caller predicts the
  // cost of the tables before any is built.
  if (Rf_asInteger(max_draws) == 0) {
    res[0] = res[1] = res[4] = NA_REAL;
    res[2] = 0.0;
    res[3] = theta;
    UNPROTECT(1);
    return out;
  }
  // A proposal is usable only if its normaliser is: where the tables lose
  // the outcomes at n (log F = -Inf), or a draw meets a part of them that
  // underflowed, the sampler cannot represent this tail, and says so
  // (status 1) rather than report an estimate. The random state is saved
  // as after any draws.
  // After an interrupt the random state stays as it was before the call,
  // as R's own long jump would leave it.
  auto unusable = [&]() {
    if (!plivex::jump_held()) PutRNGstate();
    res[0] = res[1] = res[4] = NA_REAL;
    res[2] = 0.0;
    res[3] = theta;
    res[7] = s.too_large ? 2.0 : s.over_budget ? 3.0 : 1.0;
    res[8] = s.table_cost;
    res[9] = s.work;
    UNPROTECT(1);
    return out;
  };
  GetRNGstate();
  build(&s, theta);
  if (!std::isfinite(s.log_Z)) return unusable();
  // The independent categories' mean of U is close to, but not, the
  // conditioned one; at the tilt where the proposal's mean is u*, B's
  // derivative E[U] - u* is 0, the proposal samples the event best and the
  // bound is smallest. Newton steps from pilot draws find it; where the
  // tables are cheap to build, B is minimised directly instead when the
  // independent tilt is past 1 or the pilot is stuck (a bound orders of
  // magnitude above its minimum otherwise).
  const bool cheap =
      s.build_cost * SEARCH_BUILDS <= MAX_SEARCH_COST &&
      (budget == 0.0 ||
       (MADD_STEPS * s.build_cost + s.fit_steps) * SEARCH_BUILDS <= 0.5 * budget);
  bool stuck = false;
  if (free_tilt && theta >= 1.0 && cheap) {
    theta = search_tilt(&s, theta);
    if (!std::isfinite(s.log_Z)) return unusable();
  } else if (free_tilt && theta > 0.0) {
    if (!newton_tilt(&s, &theta, batch, budget, &stuck)) return unusable();
    if (stuck && cheap) {
      theta = search_tilt(&s, theta);
      if (!std::isfinite(s.log_Z)) return unusable();
    }
  }
  Draws d;
  if (!sample(&s, &theta, &d, Ux, batch, cap, target, budget))
    return unusable();
  const double log_bound = s.log_Z_up - theta * s.u_star;
  // No hit in every draw allowed: the proposal does not reach the event,
  // and 0 would be a wrong answer, not an estimate. The bound holds all
  // the same.
  if (!(d.sum > 0.0)) {
    unusable();
    res[4] = log_bound;
    return out;
  }
  PutRNGstate();
  res[0] = s.log_Z - theta * s.u_star + std::log(d.sum / d.n);
  res[1] = rel_error(&s, &d, std::exp(-theta * (Ux - s.u_star)));
  res[2] = d.n;
  res[3] = theta;
  res[4] = log_bound;
  res[8] = s.table_cost;
  res[9] = s.work;
  UNPROTECT(1);
  return out;
}

}  // namespace

// counts, prob: the test. rel_se: target relative standard error;
// min_draws, max_draws: bounds on the number of draws, taken in batches of
// min_draws; max_draws 0 returns the tilt only. theta: the tilt, or NA to
// choose it so that the proposal's mean of U is u*. max_work: the most
// steps the tables and the draws may take, or 0 for no limit but
// max_draws; the draws stop at the first batch past it, with the estimate
// so far. statistic: the ordering (0 the log-probability, 1 G, 2
// X-squared). theta_start, unless NA, is where the tilt's refinement
// starts. Returns c(log p-hat, relative standard error, draws, theta, log
// of the Chernoff bound at theta, U(x), u*, status, multiply-adds of the
// last convolution, steps taken): status 1 when the proposal cannot
// represent the tail (its tables underflow there, or no draw reaches it),
// with NA for the estimate, and for the bound unless the tables held (no
// draw reached the event); status 2 when its convolutions would pass
// MAX_CONVOLUTION multiply-adds; status 3 when the first tables would take
// the work past max_work (known before they are built, except the fit of
// the per-category laws, counted as it goes). Later tables that would
// pass it are not built: the run goes on with those it has.
extern "C" attribute_visible SEXP C_importance_p_value(
    SEXP counts, SEXP prob, SEXP rel_se, SEXP min_draws, SEXP max_draws,
    SEXP theta_in, SEXP max_work_in, SEXP statistic, SEXP theta_start) {
  const SEXP out =
      importance_p_value(counts, prob, rel_se, min_draws, max_draws, theta_in,
                         max_work_in, statistic, theta_start);
  // An interrupt during the tables or the draws resumes here, with the
  // sampler's frames gone.
  if (plivex::jump_held()) plivex::resume_jump();
  return out;
}

namespace {

// Sums of cut supports up to which the split's normaliser, with its 1e-9
// slack, is exact enough to bound: each table's rounding grows with the
// supports summed into it, by about DBL_EPSILON a term.
constexpr double MAX_BOUNDED_SUPPORTS = 1e6;

// C_chisq_split_p_value() below, up to the interrupt it may hold back.
SEXP split_p_value(SEXP counts, SEXP prob, SEXP rel_se, SEXP min_draws,
                   SEXP max_draws, SEXP max_work_in) {
  plivex::TiltedTest t;
  const SEXP chisq = PROTECT(Rf_ScalarInteger(plivex::CHISQ));
  plivex::read_tilted_test(counts, prob, chisq, "C_chisq_split_p_value", &t);
  UNPROTECT(1);
  const auto [target, cap, batch, budget] =
      plivex::read_draw_limits(rel_se, min_draws, max_draws, max_work_in);
  const int K = t.K;
  const int n = t.n;
  const double *const lambda = t.lambda;

  SEXP out = PROTECT(Rf_allocVector(REALSXP, 12));
  double *const res = REAL(out);
  for (int i = 0; i < 12; ++i) res[i] = 0.0;
  int lo[MAX_VARIANTS];
  int hi[MAX_VARIANTS];
  Sampler s{};
  plivex::take_test(t, budget, &s);
  s.stat = t.stat;
  res[5] = t.Ux;
  res[6] = s.u_star;
  const double neg_inf = -std::numeric_limits<double>::infinity();
  // A p-value the split settles without draws: exact (draws 0, rel.se 0).
  auto settled = [&](const double lp, const double log_A) {
    res[0] = res[4] = lp;
    res[10] = log_A;
    res[11] = neg_inf;
    UNPROTECT(1);
    return out;
  };
  if (t.impossible) return settled(neg_inf, neg_inf);
  if (K <= 1 || n == 0) return settled(0.0, 0.0);
  for (int j = 0; j < K; ++j) {
    // A category whose every count passes u* puts every outcome in A.
    if (!plivex::below_threshold(lambda[j], n, s.u_star, &lo[j], &hi[j]))
      return settled(0.0, 0.0);
  }
  // Status 3 (or 2) before any table: P(A)'s tables and sums, and B's
  // first tables, which cost about as much as P(A)'s convolutions.
  const double cost_A = plivex::outside_cost(lo, hi, K, n, MADD_STEPS);
  const double madds = plivex::outside_cost(lo, hi, K, n, 1.0) -
                       plivex::outside_cost(lo, hi, K, n, 0.0);
  auto refused = [&](const double status) {
    res[0] = res[1] = res[4] = res[10] = res[11] = NA_REAL;
    res[7] = status;
    res[8] = madds;
    res[9] = s.work;
    UNPROTECT(1);
    return out;
  };
  if (madds > plivex::MAX_CONVOLUTION) return refused(2.0);
  if (budget > 0.0 && 2.0 * cost_A > budget) return refused(3.0);

  // P(A), from the untilted cut laws.
  Category *const cat0 =
      reinterpret_cast<Category *>(R_alloc(K, sizeof(Category)));
  Suffix *const suf0 = reinterpret_cast<Suffix *>(R_alloc(K, sizeof(Suffix)));
  double terms = 0.0;
  for (int j = 0; j < K; ++j) {
    if (!plivex::fill_category(&cat0[j], lambda[j], t.top[j], n, 0.0, 0.0,
                               t.stat, lo[j], hi[j],
                               plivex::MAX_TABLE_TERMS - terms)) {
      return refused(2.0);
    }
    terms += hi[j] - lo[j] + 1.0;
  }
  double conv = 0.0;
  plivex::fill_suffixes(cat0, suf0, K, n, true, &conv);
  if (plivex::jump_held()) return refused(1.0);
  // A table that underflowed whole leaves P(A) unknown: no number.
  for (int j = 0; j < K; ++j) {
    if (std::isnan(suf0[j].log_scale)) return refused(1.0);
  }
  s.work += MADD_STEPS * conv;
  double log_A_slack = 0.0;
  const double log_A =
      plivex::log_outside(cat0, suf0, K, n, lambda, t.top, &s.work, &log_A_slack);
  res[10] = log_A;
  std::int64_t reach_lo = 0;
  std::int64_t reach_hi = 0;
  double supports = 0.0;
  for (int j = 0; j < K; ++j) {
    reach_lo += lo[j];
    reach_hi += hi[j];
    supports += hi[j] - lo[j] + 1.0;
  }
  // No outcome of total n has every count inside: p is P(A).
  if (n < reach_lo || n > reach_hi) return settled(log_A, log_A);

  // B, by importance sampling from the tempered laws cut to the intervals.
  s.cut_lo = lo;
  s.cut_hi = hi;
  s.theta_max = 30.0;
  double theta = first_tilt(&s);
  auto unusable = [&](const double status) {
    if (!plivex::jump_held()) PutRNGstate();
    res[0] = res[1] = res[4] = res[11] = NA_REAL;
    res[2] = 0.0;
    res[3] = theta;
    res[7] = status;
    res[8] = s.table_cost;
    res[9] = s.work;
    UNPROTECT(1);
    return out;
  };
  GetRNGstate();
  build(&s, theta);
  if (!std::isfinite(s.log_Z)) {
    return unusable(s.too_large ? 2.0 : s.over_budget ? 3.0 : 1.0);
  }
  const bool cheap =
      s.build_cost * SEARCH_BUILDS <= MAX_SEARCH_COST &&
      (budget == 0.0 ||
       (MADD_STEPS * s.build_cost + s.fit_steps) * SEARCH_BUILDS <=
           0.5 * work_left(&s));
  bool stuck = false;
  if (theta >= 1.0 && cheap) {
    theta = search_tilt(&s, theta);
  } else if (theta > 0.0) {
    if (!newton_tilt(&s, &theta, batch, budget, &stuck)) return unusable(1.0);
    if (stuck && cheap) theta = search_tilt(&s, theta);
  }
  if (!std::isfinite(s.log_Z)) return unusable(1.0);
  Draws d;
  if (!sample(&s, &theta, &d, res[5], batch, cap, target, budget))
    return unusable(1.0);
  PutRNGstate();
  // Markov's inequality on B over the cut laws, where their normaliser's
  // rounding is within its slack; P(A) with a slack for its own rounding.
  const double log_B_up = s.log_Z_up - theta * s.u_star;
  const bool bounded = supports <= MAX_BOUNDED_SUPPORTS;
  const double log_upper =
      bounded ? std::min(0.0, plivex::log_add(plivex::log_add(log_A, log_A_slack) + 1e-9,
                                              log_B_up))
              : NA_REAL;
  res[2] = d.n;
  res[3] = theta;
  res[4] = log_upper;
  res[8] = s.table_cost;
  res[9] = s.work;
  if (!(d.sum > 0.0)) {
    // No draw in B: where its bound is far below P(A), p lies between
    // P(A) and P(A) + that bound, a bracket whose width is the error;
    // otherwise there is no estimate.
    if (bounded && std::isfinite(log_A) && log_B_up < log_A) {
      res[0] = log_A;
      res[1] = std::exp(log_B_up - log_A);
      res[11] = neg_inf;
    } else {
      res[0] = res[1] = res[11] = NA_REAL;
      res[7] = 1.0;
    }
    UNPROTECT(1);
    return out;
  }
  const double log_B = s.log_Z - theta * s.u_star + std::log(d.sum / d.n);
  const double log_p = plivex::log_add(log_A, log_B);
  // B's standard error, relative to the whole estimate.
  res[0] = log_p;
  res[1] = rel_error(&s, &d, std::exp(-theta * (res[5] - s.u_star))) *
           std::exp(log_B - log_p);
  res[11] = log_B;
  UNPROTECT(1);
  return out;
}

}  // namespace

// X-squared's p-value split at u* (split.h): P(A) exactly, P(B) by
// importance sampling from the tempered laws cut to the intervals I_i.
// counts, prob: the test; rel_se, min_draws, max_draws, max_work as for
// C_importance_p_value(). Returns c(log p-hat, relative standard error of
// the whole, draws, theta, log of the upper bound P(A) + Chernoff's on B
// or NA where no sound one is known, U(x), u*, status, multiply-adds of
// the last convolution, steps taken, log P(A), log of B's estimate).
// Status as C_importance_p_value()'s: 0 an estimate (draws 0 when P(A)
// settles p: no outcome of B, or every outcome passes), 1 none (no draw
// reached B and no bound brackets it), 2 convolutions past their limit, 3
// P(A)'s tables and sums (predicted before any is built) or B's first
// tables past half of max_work.
extern "C" attribute_visible SEXP C_chisq_split_p_value(
    SEXP counts, SEXP prob, SEXP rel_se, SEXP min_draws, SEXP max_draws,
    SEXP max_work_in) {
  const SEXP out =
      split_p_value(counts, prob, rel_se, min_draws, max_draws, max_work_in);
  if (plivex::jump_held()) plivex::resume_jump();
  return out;
}
