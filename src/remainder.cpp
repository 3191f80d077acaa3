// Importance sampling without the suffix convolutions, for tests where
// they cost too much: at large n near theta = 1 the tempered laws are
// wide, and a window times a support is about n for every category.
//
// The multinomial is independent Poisson(n p_i) counts on their total n:
// P(y) = prod_i dpois(y_i, n p_i) / dpois(n, n). Every count but those of
// a pair (a, b), the two widest laws, is drawn on its own from its tempered
// law q_i (tempered.h: dpois(k, n p_i) exp(theta s_i(k) + beta k), beta
// putting the laws' means' sum at n, of total Q_i); the pair takes what is
// left, m = n - S, and is summed over instead of drawn. Since dpois(k,
// l_a) dpois(m - k, l_b) = dpois(m, l_a + l_b) dbinom(k, m, l_a / (l_a +
// l_b)), a draw of the others weighs
//   prod_{i not in the pair} Q_i exp(-theta s_i(y_i) - beta y_i)
//     * dpois(m, l_a + l_b) T(m) / dpois(n, n),
// with T(m) the binomial probability of the pair's splits of m whose U
// reaches u* (two tails around the least of the pair's convex score), and
// 0 if m < 0. Its mean is p exactly: no normaliser is needed, and the
// shell U = u*, where the event's mass lies, is summed over in each draw
// instead of being hit by chance (the weight exp(-theta (U - u*)) of a
// sampler that draws every count would fall off within 1 / theta of it,
// while U spreads over about K / (1 - theta); drawing all but one count,
// Benford's digits took 8e5 draws for 5%, and take 5e3 this way).
//
// The Chernoff bound needs no normaliser either: on total n, exp(theta (U
// - u*) + beta (S - n)) is at least 1 on the event, so p is at most
// exp(-theta u* - beta n) prod_i M_i / dpois(n, n), M_i each law's total
// over all of 0..n (the table's sum, and its tails past the table bounded
// as in dropped.h). At the tilt where the independent laws' mean of U is
// u* and their mean total is n, this is the bound of chernoff.cpp at its
// optimum.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "dropped.h"
#include "interrupt.h"
#include "scores.h"
#include "tempered.h"

namespace {

using plivex::Category;

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

// The largest tilt below 1 (tilts from 0.999 take tables over all of
// 0..n), and past 1 where those tables, K (n + 1) terms, are at most
// FULL_TERMS: the corners of the outcome space need them.
constexpr double THETA_BELOW_1 = 0.9989;
constexpr double THETA_PAST_1 = 30.0;
constexpr double FULL_TERMS = 2e6;

// Steps (about 25 ns) of filling a category's law: a term evaluated from
// log dpois itself (the climbs and bisections to its support's ends: about
// 150 ns at K = 1000, n = 1e7), and one of its table (19 to 38 ns, the
// most where the tables pass the cache: K = 3 and 9 at n = 2^31 - 1); of
// a count of the tilt's bisection (one log dpois); and of the pair's score
// at a count (two log dpois), and its tails (binomial distribution
// functions).
constexpr double FILL_EVAL_STEPS = 6.0;
constexpr double FILL_TERM_STEPS = 1.5;
constexpr double TILT_STEPS = 6.0;
constexpr double SCORE_STEPS = 6.0;
constexpr double TAIL_STEPS = 40.0;

// Past this many table entries the draws' binary searches miss the cache:
// a category's draw then took about 3.5 times its count (311 ns at K =
// 1000, n = 1e7, tables of 28 MB).
constexpr double CACHED_TERMS = 1e6;
constexpr double UNCACHED_FACTOR = 3.5;

// Batches without a hit after which the tilt is raised, and how often.
constexpr int NO_HIT_BATCHES = 4;
constexpr int NO_HIT_RETRIES = 3;

struct Run {
  int K;
  int n;
  int stat;
  int r;  // the remainder category, the widest law
  int r2;  // the other of the pair summed over, the next widest
  const double *lambda;
  const double *top;
  double u_star;
  double theta_max;
  Category *cat;
  double beta;
  double max_work;  // 0 for no limit
  double work;
  double fit_step;  // steps of the last fit's last step, the next's cost
  double log_C;     // log C of the header, with q_r's table scale
  double log_upper;
  double log_tail;  // log sum over i != r of M_i's share past the table
  double draw_factor;  // of a draw's count, for tables past the cache
};

double work_left(const Run *const s) {
  return s->max_work > 0.0 ? s->max_work - s->work
                           : std::numeric_limits<double>::infinity();
}

// The table entries a law at tilt t takes, from its normal approximation
// (variance lambda / (1 - t), TAIL each side on the log scale), or all of
// 0..n from t = 0.999, before it is built.
double predicted_terms(const Run *const s, const double t) {
  if (plivex::spans_all(t)) return s->K * (s->n + 1.0);
  double terms = 0.0;
  for (int j = 0; j < s->K; ++j) {
    const double half = std::sqrt(2.0 * plivex::TAIL * s->lambda[j] / (1.0 - t));
    terms += std::min(s->n + 1.0, 2.0 * half + 3.0);
  }
  return terms;
}

// log of a law's total over all of 0..n in its table's units: the
// table's sum, and what lies past each end of it, bounded as
// fill_transforms() bounds it at tilt 0 (geometric series from the first
// two terms past the end, log-concave below theta = 1; for G and
// X-squared also the terms times the larger of the end's and the
// concave part's reach). *tail_out gets the log of the part past the ends.
double log_total_up(const Category *const c, const double lambda,
                    const double top, const int n, const double theta,
                    const double beta, const int stat, double *const tail_out) {
  auto log_q = [&](const int k) {
    const double ld = plivex::log_dpois(k, lambda);
    return ld - top + theta * plivex::category_score(stat, k, lambda, top, ld) +
           beta * k - c->log_qmax;
  };
  const bool turns = stat != plivex::PROB;
  double out = NEG_INF;
  if (c->hi < n) {
    const int m = n - c->hi - 1;
    const double a0 = log_q(c->hi + 1);
    const double r = a0 - std::log(c->q[c->hi - c->lo]);
    out = plivex::log_add(out, plivex::log_geometric(a0, r, m));
    if (turns) {
      const double peak = std::max(log_q(n), a0 + std::max(0.0, r) * m);
      out = plivex::log_add(out, std::log(m + 1.0) + peak);
    }
  }
  if (c->lo > 0) {
    const int m = c->lo - 1;
    const double a0 = log_q(c->lo - 1);
    const double r = a0 - std::log(c->q[0]);
    out = plivex::log_add(out, plivex::log_geometric(a0, r, m));
    if (turns) {
      const double peak = std::max(log_q(0), a0 + std::max(0.0, r) * m);
      out = plivex::log_add(out, std::log(m + 1.0) + peak);
    }
  }
  *tail_out = out;
  return plivex::log_add(std::log(c->cq[c->hi - c->lo]), out);
}

// The support fill_category() gives the probability's tempered law below
// theta = 0.999, found with bisections instead of its walk out from the
// peak: the law is log-concave, so the counts within TAIL of its peak are
// an interval, and each end is where the log-law crosses that floor on
// its side. The same terms as the walk's, at about 2 log2(n) evaluations
// of log dpois instead of one a term (two thirds of a fit's time at
// lambda about 1e9). *evals counts them.
void prob_support(const double lambda, const double top, const int n,
                  const double theta, const double beta, int *const lo_out,
                  int *const hi_out, double *const evals) {
  auto log_q = [&](const int k) {
    *evals += 1.0;
    const double ld = plivex::log_dpois(k, lambda);
    return ld - top +
           theta * plivex::category_score(plivex::PROB, k, lambda, top, ld) +
           beta * k;
  };
  int peak = static_cast<int>(std::min(
      std::floor(lambda * std::exp(beta / (1.0 - theta))), double(n)));
  while (peak < n && log_q(peak + 1) > log_q(peak)) ++peak;
  while (peak > 0 && log_q(peak - 1) > log_q(peak)) --peak;
  const double floor_q = log_q(peak) - plivex::TAIL;
  auto above = [&](const int k) { return log_q(k) >= floor_q; };
  *lo_out = log_q(0) >= floor_q ? 0 : plivex::first_true(0, peak, above);
  *hi_out = log_q(n) >= floor_q ? n : plivex::last_true(peak, n, above);
}

// The laws at tilt t, with beta by Newton steps on sum of means = n (the
// derivative is the sum of variances; bisection where a step leaves the
// bracket seen so far), then the remainder (the widest law), log C and the
// bound. A step's cost is counted as it goes and the next is taken to cost
// as much; a step that would pass max_work is not taken, and neither is a
// first one predicted past it or past MAX_TABLE_TERMS. Returns false then.
bool fit(Run *const s, const double t) {
  const double predicted = predicted_terms(s, t);
  if (predicted > plivex::MAX_TABLE_TERMS ||
      predicted * FILL_TERM_STEPS > work_left(s)) {
    return false;
  }
  s->cat = reinterpret_cast<Category *>(R_alloc(s->K, sizeof(Category)));
  double beta = 0.0;
  double beta_lo = NEG_INF;
  double beta_hi = std::numeric_limits<double>::infinity();
  // Each step's tables replace the last's, whose memory is released first:
  // a fit holds one set of tables, not one per step.
  const void *const mark = vmaxget();
  for (int it = 0; it < 8; ++it) {
    if (it > 0 && s->fit_step > work_left(s)) return false;
    vmaxset(mark);
    const double start = s->work;
    double mean = 0.0;
    double var = 0.0;
    double terms = 0.0;
    for (int j = 0; j < s->K; ++j) {
      bool fits = true;
      if (s->stat == plivex::PROB && !plivex::spans_all(t)) {
        int lo = 0;
        int hi = 0;
        double evals = 0.0;
        prob_support(s->lambda[j], s->top[j], s->n, t, beta, &lo, &hi, &evals);
        fits = plivex::fill_category(&s->cat[j], s->lambda[j], s->top[j], s->n, t,
                                     beta, s->stat, lo, hi,
                                     plivex::MAX_TABLE_TERMS - terms);
        s->cat[j].evals = evals;
      } else {
        fits = plivex::fill_category(&s->cat[j], s->lambda[j], s->top[j], s->n, t,
                                     beta, s->stat, -1, -1,
                                     plivex::MAX_TABLE_TERMS - terms);
      }
      s->work += FILL_EVAL_STEPS * s->cat[j].evals;
      if (!fits) return false;  // tables past their memory
      terms += s->cat[j].hi - s->cat[j].lo + 1.0;
      s->work += FILL_TERM_STEPS * (s->cat[j].hi - s->cat[j].lo + 1);
      mean += s->cat[j].mean;
      var += s->cat[j].var;
    }
    s->fit_step = s->work - start;
    if (work_left(s) < 0.0) return false;
    // beta only places the draws (any beta leaves the estimate unbiased
    // and the bound true): means a twentieth of S's spread off n will do,
    // and spare a refit, the run's largest cost at large n.
    if (std::fabs(mean - s->n) < std::max(0.5, 0.05 * std::sqrt(var)) ||
        it == 7) {
      break;
    }
    beta = plivex::next_beta(beta, mean, var, s->n, &beta_lo, &beta_hi);
  }
  s->beta = beta;
  s->r = 0;
  for (int j = 1; j < s->K; ++j) {
    if (s->cat[j].var > s->cat[s->r].var) s->r = j;
  }
  s->r2 = s->r == 0 ? 1 : 0;
  for (int j = 0; j < s->K; ++j) {
    if (j != s->r && s->cat[j].var > s->cat[s->r2].var) s->r2 = j;
  }
  const double base = -beta * s->n - plivex::log_dpois(s->n, s->n);
  double log_M = 0.0;
  s->log_C = base;
  double tail = NEG_INF;
  for (int j = 0; j < s->K; ++j) {
    const Category *const c = &s->cat[j];
    double out = NEG_INF;
    const double total = log_total_up(c, s->lambda[j], s->top[j], s->n, t,
                                      beta, s->stat, &out);
    s->work += 4.0;
    log_M += s->top[j] + c->log_qmax + total;
    if (j != s->r && j != s->r2) {
      s->log_C += s->top[j] + c->log_qmax + std::log(c->cq[c->hi - c->lo]);
      tail = plivex::log_add(tail, out - total);
    }
  }
  // The bound adds 1e-9 for the rounding of the sums.
  s->log_upper = base + log_M - t * s->u_star + 1e-9;
  double drawn = 0.0;
  for (int j = 0; j < s->K; ++j) {
    if (j != s->r && j != s->r2) drawn += s->cat[j].hi - s->cat[j].lo + 1;
  }
  s->draw_factor = drawn > CACHED_TERMS ? UNCACHED_FACTOR : 1.0;
  s->log_tail = tail;
  return true;
}

// The tilt at which the independent laws' mean of U is u*, by bisection
// on [0, theta_max]; 0 when the null's mean reaches it.
double first_tilt(Run *const s) {
  auto mean_U = [&](const double t) {
    double m = 0.0;
    // The sums take up to 2 MEAN_U_POINTS counts a category.
    s->work += TILT_STEPS * 2.0 * plivex::MEAN_U_POINTS * s->K;
    for (int j = 0; j < s->K; ++j) {
      m += plivex::mean_u(s->lambda[j], s->top[j], s->n, t, s->stat);
    }
    return m;
  };
  if (mean_U(0.0) >= s->u_star) return 0.0;
  if (mean_U(s->theta_max) < s->u_star) return s->theta_max;
  double a = 0.0;
  double b = s->theta_max;
  for (int it = 0; it < 22; ++it) {
    const double mid = 0.5 * (a + b);
    (mean_U(mid) < s->u_star ? a : b) = mid;
  }
  return 0.5 * (a + b);
}

// log of the sum over k = 0..m of dbinom(k, m, pi) (pi = lambda_a /
// (lambda_a + lambda_b)) where the pair's counts k and m - k take U past
// u*, U_others being the other categories' score; *evals counts the
// scores taken. The pair's score is convex in k (minus a binomial's log
// for the probability, a sum of convex terms for G), so those k are two
// tails around its least, each found by bisection.
double log_pair_tail(const Run *const s, const int m, const double U_others,
                     double *const evals) {
  const int a = s->r2;
  const int b = s->r;
  const double la = s->lambda[a];
  const double lb = s->lambda[b];
  auto U_at = [&](const int k) {
    *evals += 1.0;
    return U_others +
           plivex::category_score(s->stat, k, la, s->top[a],
                                  plivex::log_dpois(k, la)) +
           plivex::category_score(s->stat, m - k, lb, s->top[b],
                                  plivex::log_dpois(m - k, lb));
  };
  const double pi = la / (la + lb);
  int k0 = static_cast<int>(std::min(double(m), std::floor(m * pi)));
  double least = U_at(k0);
  while (k0 < m) {
    const double next = U_at(k0 + 1);
    if (!(next < least)) break;
    ++k0;
    least = next;
  }
  while (k0 > 0) {
    const double next = U_at(k0 - 1);
    if (!(next < least)) break;
    --k0;
    least = next;
  }
  if (least >= s->u_star) return 0.0;
  double out = NEG_INF;
  if (k0 > 0 && U_at(0) >= s->u_star) {
    int lo = 0;  // past u*
    int hi = k0;  // short of it
    while (hi - lo > 1) {
      const int mid = lo + (hi - lo) / 2;
      (U_at(mid) >= s->u_star ? lo : hi) = mid;
    }
    out = plivex::log_add(out, plivex::log_binom_tail(lo, m, pi, true));
  }
  if (k0 < m && U_at(m) >= s->u_star) {
    int lo = k0;
    int hi = m;
    while (hi - lo > 1) {
      const int mid = lo + (hi - lo) / 2;
      (U_at(mid) >= s->u_star ? hi : lo) = mid;
    }
    out = plivex::log_add(out, plivex::log_binom_tail(hi, m, pi, false));
  }
  return out;
}

// log of a weight relative to exp(log_C - theta u*): the pair's total m
// left by the other categories (score U_others), its Poisson law at m, its
// tail past u* and the tilts' factors.
double log_weight(const Run *const s, const double theta, const int m,
                  const double U_others, double *const evals) {
  const double tail = log_pair_tail(s, m, U_others, evals);
  if (tail == NEG_INF) return NEG_INF;
  return s->beta * m +
         plivex::log_dpois(m, s->lambda[s->r] + s->lambda[s->r2]) + tail -
         theta * (U_others - s->u_star);
}

// The weights' sums, relative to exp(scale) (the largest so far, past
// theta = 1 a weight may pass a double's range relative to the first).
struct Draws {
  double sum;
  double sum2;
  int n;
  double scale;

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
};

// The relative error: the sample's, with the floor of two hits' worth of
// x's own weight w_x that importance.cpp keeps (draws that pile onto a few
// outcomes of one small weight understate it), and what the tables leave
// out of the estimate (the outcomes with a count past its table, at most
// the bound times the tails' share), relative to the estimate.
double rel_error(const Run *const s, const Draws *const d,
                 const double log_w_x, const double theta) {
  const double w_x = std::exp(log_w_x - d->scale);
  const double mean = d->sum / d->n;
  const double var =
      std::max(d->sum2 / d->n - mean * mean, w_x * w_x * 2.0 / d->n);
  const double se = std::sqrt(var / d->n) / mean;
  const double log_est =
      s->log_C - theta * s->u_star + d->scale + std::log(mean);
  const double bias = std::exp(s->log_upper + s->log_tail - log_est);
  return std::sqrt(se * se + bias * bias);
}

SEXP remainder_p_value(SEXP counts, SEXP prob, SEXP rel_se, SEXP min_draws,
                       SEXP max_draws, SEXP max_work_in, SEXP statistic,
                       SEXP theta_start) {
  plivex::TiltedTest t;
  plivex::read_tilted_test(counts, prob, statistic, "C_remainder_p_value", &t);
  const auto [target, cap, batch, budget] =
      plivex::read_draw_limits(rel_se, min_draws, max_draws, max_work_in);
  const int K = t.K;
  const int n = t.n;
  const bool impossible = t.impossible;
  const double Ux = t.Ux;

  SEXP out = PROTECT(Rf_allocVector(REALSXP, 10));
  double *const res = REAL(out);
  Run s{};
  plivex::take_test(t, budget, &s);
  s.stat = t.stat;
  res[5] = Ux;
  res[6] = s.u_star;
  res[7] = res[8] = res[9] = 0.0;
  if (impossible || K <= 1 || n == 0) {
    res[0] = res[4] = impossible ? NEG_INF : 0.0;
    res[1] = res[2] = res[3] = 0.0;
    UNPROTECT(1);
    return out;
  }
  s.theta_max = K * (n + 1.0) <= FULL_TERMS ? THETA_PAST_1 : THETA_BELOW_1;
  const double start = Rf_asReal(theta_start);
  double theta = ISNAN(start) ? first_tilt(&s)
                              : std::min(s.theta_max, std::max(0.0, start));
  double log_w_x = 0.0;
  auto finish = [&](const double status, const Draws *const d) {
    res[0] = res[1] = NA_REAL;
    res[2] = d ? d->n : 0.0;
    res[3] = theta;
    res[4] = status == 3.0 ? NA_REAL : s.log_upper;
    res[7] = status;
    res[9] = s.work;
    if (d && d->sum > 0.0) {
      res[0] = s.log_C - theta * s.u_star + d->scale + std::log(d->sum / d->n);
      res[1] = rel_error(&s, d, log_w_x, theta);
    }
    UNPROTECT(1);
    return out;
  };
  // Tables past the work limit or the memory cap: refused before the
  // random state is touched.
  if (!fit(&s, theta)) return finish(3.0, nullptr);

  GetRNGstate();
  Draws d{0.0, 0.0, 0, 0.0};
  int retries = 0;
  // x's own weight, for the floor of rel_error().
  auto x_weight = [&]() {
    const int a = s.r2;
    const int b = s.r;
    auto score = [&](const int j) {
      return plivex::category_score(t.stat, t.xs[j], t.lambda[j], t.top[j],
                                    plivex::log_dpois(t.xs[j], t.lambda[j]));
    };
    const double others = Ux - score(a) - score(b);
    double evals = 0.0;
    return log_weight(&s, theta, t.xs[a] + t.xs[b], others, &evals);
  };
  log_w_x = x_weight();
  bool stopped = false;
  while (d.n < cap) {
    const int todo = std::min(batch, cap - d.n);
    for (int i = 0; i < todo; ++i) {
      double S = 0.0;
      double U = 0.0;
      s.work += 1.0;
      for (int j = 0; j < K; ++j) {
        if (j == s.r || j == s.r2) continue;
        const Category *const c = &s.cat[j];
        const int a = plivex::draw_index(c);
        S += c->lo + a;
        U += c->u[a];
        s.work += 0.3 + c->try_steps * s.draw_factor;
      }
      if (S > n) continue;
      double evals = 0.0;
      d.add(log_weight(&s, theta, static_cast<int>(n - S), U, &evals));
      s.work += SCORE_STEPS * evals + TAIL_STEPS;
    }
    d.n += todo;
    if (plivex::interrupted()) {
      stopped = true;
      break;
    }
    if (!(d.sum > 0.0) && d.n >= double(NO_HIT_BATCHES) * batch) {
      // The proposal falls short of the event: a higher tilt, with the
      // draws started over (the estimate uses only draws at its tilt).
      if (retries == NO_HIT_RETRIES || theta >= s.theta_max) break;
      ++retries;
      const Run kept = s;
      const double before = theta;
      theta = std::min(s.theta_max, theta + std::max(0.1 * theta, 0.05));
      if (!fit(&s, theta)) {
        const double work = s.work;
        s = kept;
        s.work = work;
        theta = before;
        break;
      }
      log_w_x = x_weight();
      d = Draws{0.0, 0.0, 0, 0.0};
      continue;
    }
    if (s.max_work > 0.0 && s.work >= s.max_work) break;
    if (d.sum > 0.0 && rel_error(&s, &d, log_w_x, theta) <= target) break;
  }
  if (stopped) {
    // The interrupt is resumed by the caller; the random state stays as
    // it was before the call, as R's own jump would leave it.
    return finish(1.0, nullptr);
  }
  PutRNGstate();
  return finish(d.sum > 0.0 ? 0.0 : 1.0, &d);
}

}  // namespace

// Importance sampling without convolutions (see the top of this file).
// counts, prob, rel_se, min_draws, max_draws, max_work and statistic as
// for C_importance_p_value (max_draws at least 1); theta_start, unless
// NA, is the tilt (capped at 0.998), else the one where the independent
// laws' mean of U is u*. Returns the same ten figures: c(log p-hat,
// relative standard error, draws, theta, log of the Chernoff bound, U(x),
// u*, status, 0, steps taken), status 0 an estimate, 1 no draw reached the
// event (the bound stands, the estimate is NA), 3 the tables would pass
// max_work or their memory cap (nothing drawn, no bound).
extern "C" attribute_visible SEXP C_remainder_p_value(
    SEXP counts, SEXP prob, SEXP rel_se, SEXP min_draws, SEXP max_draws,
    SEXP max_work, SEXP statistic, SEXP theta_start) {
  const SEXP out = remainder_p_value(counts, prob, rel_se, min_draws,
                                     max_draws, max_work, statistic,
                                     theta_start);
  if (plivex::jump_held()) plivex::resume_jump();
  return out;
}
