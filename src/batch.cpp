// Many tests sharing p in one call: a count matrix in, one column of
// results per test out, the loop over tests here. Each test gets, bit for
// bit, what the single-test routines give it: the exact search runs once
// per distinct count vector, and each Monte Carlo test draws from its own
// L'Ecuyer-CMRG stream, which the batch advances itself.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "interrupt.h"
#include "loop.h"
#include "search.h"
#include "streams.h"

namespace {

// The matrix's columns as tests: K counts each, and their totals. Checks
// the shapes every batch routine shares; `name` is the routine's, for the
// error.
struct Batch {
  int K;
  int m;
  const int *x;
  const double *p;
  const int *run;  // which tests this routine runs
};

Batch read_batch(SEXP counts, SEXP prob, SEXP run, const char *const name) {
  if (!Rf_isInteger(counts) || !Rf_isMatrix(counts) || !Rf_isReal(prob) ||
      !Rf_isLogical(run)) {
    Rf_error("%s: invalid arguments", name);
  }
  Batch b;
  b.K = Rf_nrows(counts);
  b.m = Rf_ncols(counts);
  if (b.K < 1 || b.K > MAX_VARIANTS || Rf_length(prob) != b.K ||
      Rf_length(run) != b.m) {
    Rf_error("%s: invalid arguments", name);
  }
  b.x = INTEGER(counts);
  b.p = REAL(prob);
  b.run = LOGICAL(run);
  return b;
}

const int *column(const Batch &b, const int i) {
  return b.x + static_cast<R_xlen_t>(i) * b.K;
}

// The totals of the tests that run, into total[i] when total is given, and
// the largest; a total beyond an int is refused.
int run_totals(const Batch &b, int *const total, const char *const name) {
  int n_max = 0;
  for (int i = 0; i < b.m; ++i) {
    if (!b.run[i]) continue;
    const std::int64_t t = plivex::count_total(column(b, i), b.K, name);
    if (t > std::numeric_limits<int>::max()) Rf_error("%s: counts too large", name);
    if (total != nullptr) total[i] = static_cast<int>(t);
    n_max = std::max(n_max, static_cast<int>(t));
  }
  return n_max;
}

}  // namespace

// seed: a .Random.seed of kind L'Ecuyer-CMRG; k: how many streams on.
// Returns the seed of the stream k streams on (parallel::nextRNGStream()
// applied k times), with the same kind word.
extern "C" attribute_visible SEXP C_advance_stream(SEXP seed, SEXP k) {
  if (!Rf_isInteger(seed) || Rf_length(seed) != 7 || !Rf_isReal(k) ||
      Rf_length(k) != 1 || !(REAL(k)[0] >= 0.0) || REAL(k)[0] > 9e15) {
    Rf_error("C_advance_stream: invalid arguments");
  }
  plivex::Stream st;
  plivex::stream_from_seed(INTEGER(seed), &st);
  plivex::advance_stream(&st, static_cast<std::uint64_t>(REAL(k)[0]));
  SEXP out = PROTECT(Rf_allocVector(INTSXP, 7));
  INTEGER(out)[0] = INTEGER(seed)[0];
  plivex::stream_to_seed(&st, INTEGER(out));
  UNPROTECT(1);
  return out;
}

// counts: an integer matrix, one test per column, with totals that fit in
// an int; prob: the shared probabilities; statistic as for
// C_exact_p_value; max_work: the step limit of every test; list_cap: the
// most entries of a meet in the middle's list; run: which tests to
// run. Returns a 3 x m matrix of what C_exact_p_value returns per test
// (NA for tests not run; with max_work infinite, also for those left when
// a list is full). Tests are taken in an order that puts equal count
// vectors together, so that each distinct vector is searched once and,
// under the probability, the memo of best completions serves them all.
extern "C" attribute_visible SEXP C_exact_batch(SEXP counts, SEXP prob,
                                                SEXP statistic, SEXP max_work,
                                                SEXP run, SEXP list_cap) {
  const Batch b = read_batch(counts, prob, run, "C_exact_batch");
  const int stat = Rf_asInteger(statistic);
  if (stat < plivex::PROB || stat > plivex::CHISQ) {
    Rf_error("C_exact_batch: invalid arguments");
  }
  if (!Rf_isReal(max_work) || Rf_length(max_work) != 1) {
    Rf_error("C_exact_batch: invalid arguments");
  }
  const double limit = REAL(max_work)[0];
  // With no step limit a full list refuses the whole call, so the tests
  // run from the largest total down (the longest lists come first) and the
  // first full list ends the batch; equal counts then run from the first
  // test, the one the refusal names. The order changes no test's result.
  const bool refuses = !std::isfinite(limit);
  int *const idx = reinterpret_cast<int *>(R_alloc(b.m > 0 ? b.m : 1, sizeof(int)));
  int *const total = reinterpret_cast<int *>(R_alloc(b.m > 0 ? b.m : 1, sizeof(int)));
  const int n_max = run_totals(b, total, "C_exact_batch");
  int n_run = 0;
  for (int i = 0; i < b.m; ++i) {
    if (b.run[i]) idx[n_run++] = i;
  }
  // Tests in order of total (a score other than the probability refills
  // the memo for each total), then of counts. Where (n_max + 1)^(K + 1)
  // fits in 63 bits, as for genotype counts, the total and the counts are
  // one number in base n_max + 1 and the sort compares those; otherwise it
  // compares the columns.
  double span = n_max + 1.0;
  for (int j = 0; j < b.K; ++j) span *= n_max + 1.0;
  if (span < 9.2e18) {
    std::uint64_t *const key =
        reinterpret_cast<std::uint64_t *>(R_alloc(b.m > 0 ? b.m : 1, sizeof(std::uint64_t)));
    for (int r = 0; r < n_run; ++r) {
      const int i = idx[r];
      const int *const xi = column(b, i);
      std::uint64_t v = static_cast<std::uint64_t>(total[i]);
      for (int j = 0; j < b.K; ++j) v = v * (n_max + 1u) + static_cast<std::uint64_t>(xi[j]);
      key[i] = v;
    }
    std::sort(idx, idx + n_run, [&](const int a, const int c) {
      return key[a] < key[c] || (key[a] == key[c] && (a < c) != refuses);
    });
  } else {
    std::sort(idx, idx + n_run, [&](const int a, const int c) {
      if (total[a] != total[c]) return total[a] < total[c];
      const int *const xa = column(b, a);
      const int *const xc = column(b, c);
      for (int j = 0; j < b.K; ++j) {
        if (xa[j] != xc[j]) return xa[j] < xc[j];
      }
      return (a < c) != refuses;
    });
  }

  // One workspace for the largest test.
  double scratch[plivex::WORK_ON_STACK];
  double *const w = plivex::search_work(scratch, b.K, b.p, n_max, stat);  // protects one
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, 3, b.m));
  double *const res = REAL(out);
  for (R_xlen_t i = 0; i < 3 * static_cast<R_xlen_t>(b.m); ++i) res[i] = NA_REAL;

  static_assert(sizeof(plivex::Search) < 64 * 1024, "scratch must stay small");
  plivex::Search s;
  plivex::search_setup(&s, b.K, b.p, stat, n_max, w);
  // Each distinct test's plan is the one it gets alone, so it gets the
  // same search, steps and value. The list is shared: allocated when a
  // meet in the middle first runs, for the largest first list any total
  // takes (search_first_list(), which depends on the total alone), within
  // list_cap; a test whose list fills it runs again with the most that any
  // test may need, allocated then, so a batch of small lists never holds a
  // large one.
  const double cap = Rf_asReal(list_cap);
  R_xlen_t need = 0;
  R_xlen_t most = 0;
  for (int r = 0; r < n_run; ++r) {
    const int t = total[idx[r]];
    if (r > 0 && t == total[idx[r - 1]]) continue;
    const plivex::Choice c = plivex::search_choose(&s, t, nullptr);
    need = std::max(need, plivex::search_first_list(c, cap));
    most = std::max(most, static_cast<R_xlen_t>(std::min(c.list, cap)));
  }
  int held = 0;  // lists protected here
  auto need_list = [&]() {
    if (s.list != nullptr) return;
    SEXP v = PROTECT(Rf_allocVector(REALSXP, 3 * need));
    ++held;
    plivex::search_attach_list(&s, REAL(v), need);
  };
  for (int q = 0; q < n_run; ++q) {
    const int r = refuses ? n_run - 1 - q : q;
    const int i = idx[r];
    double *const cell = res + 3 * static_cast<R_xlen_t>(i);
    const int prev = q > 0 ? idx[refuses ? r + 1 : r - 1] : -1;
    if (prev >= 0 && total[prev] == total[i] &&
        std::equal(column(b, i), column(b, i) + b.K, column(b, prev))) {
      std::copy(res + 3 * static_cast<R_xlen_t>(prev),
                res + 3 * static_cast<R_xlen_t>(prev) + 3, cell);
      continue;
    }
    const plivex::Choice plan = plivex::search_choose(&s, total[i], column(b, i));
    plivex::search_run(&s, column(b, i), total[i], plan, limit, cell, need_list);
    if (cell[2] == -1.0 && !s.jumped && s.list_cap < most) {
      SEXP grown = PROTECT(Rf_allocVector(REALSXP, 3 * most));
      ++held;
      plivex::search_attach_list(&s, REAL(grown), most);
      plivex::search_run(&s, column(b, i), total[i], plan, limit, cell, need_list);
    }
    if (s.jumped || (refuses && cell[2] == -1.0)) break;
  }
  UNPROTECT(2 + held);
  // An interrupt resumes here, with the search's frames gone.
  if (s.jumped) plivex::resume_jump();
  return out;
}

// counts, prob: as for C_exact_batch; N1: the shared first-sample counts;
// n_sim, stop_hits, statistic, sampler: as for C_sequential_hits; seed: a
// .Random.seed of kind L'Ecuyer-CMRG, the stream of the first test; test
// i + 1 draws from the stream `stride` streams after test i's, whether it
// runs or not (a chunk may hold every stride-th test of a run).
// run: which tests to run; keep_below: a test with fewer hits than this
// also returns the state its stream is left in, from which a refinement
// draws on as it would after the single-test run. Returns an 8 x m matrix:
// hits and replicates (NA for tests not run; -1 for inputs
// C_sequential_hits refuses), then that state's six words (.Random.seed's
// words 2 to 7, NA where not kept).
// .Random.seed is left as a single test's call leaves it, after the last
// test that ran.
extern "C" attribute_visible SEXP C_mc_batch(SEXP counts, SEXP prob, SEXP N1,
                                             SEXP n_sim, SEXP stop_hits,
                                             SEXP statistic, SEXP sampler,
                                             SEXP seed, SEXP stride,
                                             SEXP run, SEXP keep_below) {
  const Batch b = read_batch(counts, prob, run, "C_mc_batch");
  const int stat = Rf_asInteger(statistic);
  const int reps = Rf_asInteger(n_sim);
  const int stop = Rf_asInteger(stop_hits);
  const int fast_sampler = Rf_asInteger(sampler);
  const double keep = Rf_asReal(keep_below);
  if (!Rf_isInteger(N1) || Rf_length(N1) != b.K || !Rf_isInteger(seed) ||
      Rf_length(seed) != 7 || stat < plivex::PROB || stat > plivex::CHISQ ||
      reps < 1 || !Rf_isReal(stride) || Rf_length(stride) != 1 ||
      !(REAL(stride)[0] >= 1) || REAL(stride)[0] > 9007199254740992.0) {
    Rf_error("C_mc_batch: invalid arguments");
  }
  const int n_max = run_totals(b, nullptr, "C_mc_batch");
  constexpr int ROWS = 8;
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, ROWS, b.m));
  double *const res = REAL(out);
  for (R_xlen_t i = 0; i < ROWS * static_cast<R_xlen_t>(b.m); ++i) res[i] = NA_REAL;
  SEXP seed_sym = Rf_install(".Random.seed");

  static_assert(sizeof(plivex::Loop) < 64 * 1024, "scratch must stay small");
  plivex::Loop loop;
  // The terms of the score, once for the largest test.
  plivex::fill_tables(&loop.tables, b.K, b.p, n_max, stat);
  const int *const n1 = INTEGER(N1);
  plivex::Stream st;
  plivex::stream_from_seed(INTEGER(seed), &st);
  plivex::Jump jump;
  plivex::make_jump(&jump, static_cast<std::uint64_t>(REAL(stride)[0]));
  for (int i = 0; i < b.m; ++i) {
    if (i > 0) plivex::jump_stream(jump, &st);
    if (!b.run[i]) continue;
    double *const cell = res + ROWS * static_cast<R_xlen_t>(i);
    const int *const x = column(b, i);
    if (!plivex::prepare_loop(&loop, b.K, b.p, n1, x, stat, true)) {
      cell[0] = cell[1] = -1.0;
      continue;
    }
    plivex::FastSampler fast;
    const bool use_fast = fast_sampler == 1;
    if (use_fast && !plivex::fast_setup_for(&fast, &loop, b.K, b.p)) {
      cell[0] = cell[1] = -1.0;
      continue;
    }
    // The test's stream becomes the session's, as .Random.seed, from which
    // R's generator loads it.
    SEXP state = PROTECT(Rf_allocVector(INTSXP, 7));
    INTEGER(state)[0] = INTEGER(seed)[0];
    plivex::stream_to_seed(&st, INTEGER(state));
    Rf_defineVar(seed_sym, state, R_GlobalEnv);
    UNPROTECT(1);
    GetRNGstate();
    // In slices of about 2^20 category draws, with a look for an
    // interrupt after each, so that Ctrl-C is taken within milliseconds
    // even in a long test. The random state stays loaded across slices, so
    // they draw what one loop would, and stop at the same replicate.
    const int slice = std::max(1, (1 << 20) / (b.K + 2));
    double h = 0.0;
    int ran = 0;
    while (ran < reps && !(stop > 0 && h >= stop)) {
      const int todo = std::min(slice, reps - ran);
      ran += plivex::run_reps(&loop, use_fast ? &fast : nullptr, todo, stop, &h);
      if (ran < reps) R_CheckUserInterrupt();
    }
    PutRNGstate();
    cell[0] = h;
    cell[1] = ran;
    if (h < keep) {
      SEXP now = Rf_findVarInFrame(R_GlobalEnv, seed_sym);
      if (TYPEOF(now) == INTSXP && Rf_length(now) == 7) {
        for (int w = 0; w < 6; ++w) cell[2 + w] = INTEGER(now)[w + 1];
      }
    }
    R_CheckUserInterrupt();
  }
  UNPROTECT(1);
  return out;
}
