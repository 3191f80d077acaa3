// Exact p-value of the multinomial goodness-of-fit test: the probability of
// the outcomes whose score (log-probability, -G/2 or -X^2; see Statistic)
// is at most that of the observed one. A branch and bound over the
// categories settles whole blocks of outcomes at once, so only the blocks
// that straddle the threshold are opened; from five categories on it
// meets in the middle, or, where every category is equally probable,
// walks the partitions of the trials.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "scores.h"
#include "search.h"

namespace {

using plivex::Search;

// Steps between looks for an interrupt: a few milliseconds of search.
constexpr double CHECK_STEPS = 65536.0;

// The walk over partitions (equal probabilities): its steps a partition,
// its margin over the meet in the middle (search_partitions()), the most
// trials it is considered for ...
constexpr double PART_STEPS = 3.0;
constexpr double PART_MARGIN = 2.0;
constexpr int PART_MAX_N = 4096;
// and the most partitions (seconds of walk): past them the meet in the middle
// runs, whose bounds may settle what the walk would visit one by one.
constexpr double PART_MAX = 1e8;

// Evaluates the progress call for the ticks now due.
void report(Search *const s) {
  const int due = static_cast<int>(s->done * s->ticks);
  for (; s->ticked < due && s->ticked < s->ticks; ++s->ticked) {
    Rf_eval(s->tick, R_GlobalEnv);
  }
}

// Whether the search goes on: it stops past max_work steps. A search can
// run for a while; nothing in its frames needs unwinding, and every
// CHECK_STEPS steps (a few milliseconds) it looks for an interrupt and
// moves its progress bar, whose R code may stop it too.
inline bool keep_going(Search *const s) {
  if (s->work > s->max_work) {
    s->stopped = true;
    return false;
  }
  if (s->work >= s->next_check) {
    s->next_check = s->work + CHECK_STEPS;
    R_CheckUserInterrupt();
    if (s->tick != nullptr) report(s);
  }
  return true;
}

// One past the last category of j's half: k for the branch and bound, and
// for the half A of a meet in the middle; split for the half B.
inline int end_of(const Search *const s, const int j) {
  return j < s->split ? s->split : s->k;
}

inline double f(const Search *const s, const int j, const int c) {
  const double term =
      s->table != nullptr ? s->table[c] : plivex::table_term(s->statistic, c);
  return c * s->coef[j] - s->weight[j] * term;
}

// The completion of highest score of a node at level j with r trials left,
// over categories j to k-1: its score and its count in category j. For the
// log-probability it is the mode of the multinomial law of the rest. The
// score is a sum of concave terms, so a point that no one-unit move
// improves is the best: start from floor(r q), which is near it for all
// three scores, place the remainder greedily, then move units while a move
// gains.
void find_best(const Search *const s, const int j, const int r,
               double *const best, double *const first) {
  const int c = end_of(s, j) - j;
  const double rest = std::exp(s->log_part[j]);
  int m[MAX_VARIANTS];
  int placed = 0;
  for (int i = 0; i < c; ++i) {
    m[i] = static_cast<int>(std::floor(r * (s->prob[j + i] / rest)));
    if (m[i] > r) m[i] = r;
    placed += m[i];
  }
  // Gain of one more unit in i, and loss of one unit less.
  auto up = [&](const int i) {
    return f(s, j + i, m[i] + 1) - f(s, j + i, m[i]);
  };
  auto down = [&](const int i) {
    return f(s, j + i, m[i]) - f(s, j + i, m[i] - 1);
  };
  for (; placed > r; --placed) {  // rounding can overshoot
    int from = -1;
    for (int i = 0; i < c; ++i) {
      if (m[i] > 0 && (from < 0 || down(i) < down(from))) from = i;
    }
    --m[from];
  }
  // Flooring leaves fewer than c units; one more each to the categories
  // that gain most by it, chosen in one partial sort rather than a pass
  // per unit (c passes of c at a thousand categories). The moves below
  // mend what one unit each does not settle.
  if (placed < r) {
    int idx[MAX_VARIANTS];
    double gain[MAX_VARIANTS];
    for (int i = 0; i < c; ++i) {
      idx[i] = i;
      gain[i] = up(i);
    }
    const int units = std::min(r - placed, c);
    std::nth_element(idx, idx + units - 1, idx + c, [&](const int a, const int b) {
      return gain[a] > gain[b] || (gain[a] == gain[b] && a < b);
    });
    for (int u = 0; u < units; ++u) ++m[idx[u]];
    placed += units;
  }
  for (; placed < r; ++placed) {
    int to = 0;
    for (int i = 1; i < c; ++i) {
      if (up(i) > up(to)) to = i;
    }
    ++m[to];
  }
  while (r > 0) {
    int from = -1;
    for (int i = 0; i < c; ++i) {
      if (m[i] > 0 && (from < 0 || down(i) < down(from))) from = i;
    }
    int to = -1;
    for (int i = 0; i < c; ++i) {
      if (i != from && (to < 0 || up(i) > up(to))) to = i;
    }
    if (to < 0 || !(up(to) - down(from) > 1e-12)) break;
    --m[from];
    ++m[to];
  }
  double sum = 0.0;
  for (int i = 0; i < c; ++i) sum += f(s, j + i, m[i]);
  *best = sum;
  *first = m[0];
}

// The best completion of a node with at least three categories left,
// found once per (j, r) and kept in the caller's workspace. Its cost, a
// pass or two over the categories left (a step per category), is counted
// the first time each test uses it, whether this test found it or an
// earlier test of the same search did: a test's steps, and so where a
// budget stops it, do not depend on the tests before it.
const double *best_of(Search *const s, const int j, const int r) {
  double *const cell =
      s->best + 3 * (static_cast<std::size_t>(j) * s->stride + r);
  if (cell[2] != s->serial) {
    if (std::isnan(cell[0])) find_best(s, j, r, &cell[0], &cell[1]);
    cell[2] = s->serial;
    s->work += end_of(s, j) - j;
  }
  return cell;
}

// Score of z trials in category j and the other r - z in j + 1.
double line_score(const Search *const s, const int j, const int r,
                  const int z) {
  return f(s, j, z) + f(s, j + 1, r - z);
}

// Where line_score peaks: it is concave in z, and the binomial mode
// floor((r + 1) q), q = p_j / (p_j + p_{j+1}), is at or next to the peak.
int find_peak(const Search *const s, const int j, const int r) {
  const double q = s->prob[j] / (s->prob[j] + s->prob[j + 1]);
  int z = static_cast<int>(std::floor((r + 1.0) * q));
  if (z > r) z = r;
  while (z < r && line_score(s, j, r, z + 1) > line_score(s, j, r, z)) ++z;
  while (z > 0 && line_score(s, j, r, z - 1) > line_score(s, j, r, z)) --z;
  return z;
}

// The lines that end a half, over its last two categories, are nearly all
// the lines a search settles, so their peaks are kept in the memo, a row
// per half.
int line_peak(const Search *const s, const int j, const int r) {
  double *row = nullptr;
  if (s->peaks != nullptr) {
    if (j == s->k - 2) {
      row = s->peaks;
    } else if (s->split > 0 && j == s->split - 2) {
      row = s->peaks + s->stride;
    }
  }
  if (row == nullptr) return find_peak(s, j, r);
  if (std::isnan(row[r])) row[r] = find_peak(s, j, r);
  return static_cast<int>(row[r]);
}

// Highest-scoring completion of categories j to the end of j's half.
double max_score(Search *const s, const int j, const int r) {
  const int left = end_of(s, j) - j;
  if (left == 1) return f(s, j, r);
  if (left == 2) return line_score(s, j, r, line_peak(s, j, r));
  return best_of(s, j, r)[0];
}

// Lowest-scoring completion: all r trials in category j, the least probable
// one left. Every f_j is 0 at 0, and f_j(r) grows with p_j for all three
// scores.
double min_score(const Search *const s, const int j, const int r) {
  return f(s, j, r);
}

// For g concave on [from, to] with g(from) > thr: the last point of the run
// from `from` towards `to` where g stays above thr.
template <typename G>
int last_above(Search *const s, const G &g, int from, int to,
               const double thr) {
  if (g(to) > thr) return to;
  // g(from) > thr >= g(to)
  while (to - from > 1 || from - to > 1) {
    const int mid = from + (to - from) / 2;
    (g(mid) > thr ? from : to) = mid;
    s->work += 1;
  }
  return from;
}

// Adds mass exp(log_base) * lin to the count.
void add_scaled(Search *const s, const double log_base, const double lin) {
  s->mass.add(log_base, lin);
}

void add_mass(Search *const s, const double log_mass) {
  add_scaled(s, log_mass, 1.0);
}

// Adds M times the probability that a binomial(r, q) count lies outside
// [lo, hi], given lq = log q and lq1 = log(1 - q). A tail on the far side
// of the mode is summed outwards from its inner end, each term a ratio of
// the previous one, until the terms no longer change the sum: exact to
// rounding, a few multiplications a term (the reciprocals come from the
// table where there is one), and a far tail's terms shrink fast. R's
// pbinom() is left the tails that hold the mode, whose mass is large: on
// the log scale it underflows to -Inf in far tails (below about 1e-308 of
// the line's mass), which would lose them.
// The two tails' masses, each as exp(log_base) * lin, go to `emit`.
template <typename Emit>
void for_tails(Search *const s, const double log_m, const int r,
               const double lq, const double lq1, const int lo, const int hi,
               const Emit &emit) {
  if (lo <= 0 && hi >= r) return;
  const double odds = std::exp(lq - lq1);
  const int mode = static_cast<int>(std::floor((r + 1.0) / (1.0 + 1.0 / odds)));
  const double *const lfact = s->lfact;
  const double *const inv = s->inv;
  auto lf = [=](const int c) {
    return lfact != nullptr ? lfact[c] : Rf_lgammafn(c + 1.0);
  };
  auto log_d = [=](const int z) {
    return lf(r) - lf(z) - lf(r - z) + z * lq + (r - z) * lq1;
  };
  const bool direct = odds > 0.0 && std::isfinite(odds);
  auto recip = [=](const int c) { return inv != nullptr ? inv[c] : 1.0 / c; };
  const double q = std::exp(lq);
  if (lo > 0) {
    // Going down from lo - 1 the terms only shrink when it is not above the
    // mode.
    if (direct && lo - 1 <= mode) {
      double t = 1.0;
      double sum = 1.0;
      const double inv_odds = 1.0 / odds;
      int z = lo - 1;
      for (; z > 0 && t > 1e-17 * sum; --z) {
        t *= z * recip(r - z + 1) * inv_odds;
        sum += t;
      }
      s->work += 1 + (lo - 1 - z) / 16;
      emit(log_m + log_d(lo - 1), sum);
    } else {
      emit(log_m + Rf_pbinom(lo - 1.0, r, q, 1, 1), 1.0);
      s->work += 20;
    }
  }
  if (hi < r) {
    if (direct && hi + 1 >= mode) {
      double t = 1.0;
      double sum = 1.0;
      int z = hi + 1;
      for (; z < r && t > 1e-17 * sum; ++z) {
        t *= (r - z) * odds * recip(z + 1);
        sum += t;
      }
      s->work += 1 + (z - hi - 1) / 16;
      emit(log_m + log_d(hi + 1), sum);
    } else {
      emit(log_m + Rf_pbinom(hi, r, q, 0, 1), 1.0);
      s->work += 20;
    }
  }
}

void add_tails(Search *const s, const double log_m, const int r,
               const double lq, const double lq1, const int lo, const int hi) {
  for_tails(s, log_m, r, lq, lq1, lo, hi, [s](const double log_base, const double lin) {
    add_scaled(s, log_base, lin);
  });
}

// The last two categories: outcomes z, r - z with probabilities
// M * dbinom(z, r, q), and scores sc + line_score(z). The scores are
// concave in z, so the outcomes that do not count form one interval
// [lo, hi] around the peak; the two tails outside it are binomial tail
// probabilities.
void settle_line(Search *const s, const int j, const int r, const double sc,
                 const double log_m) {
  auto g = [=](const int z) { return sc + line_score(s, j, r, z); };
  const int peak = line_peak(s, j, r);
  const double thr = s->threshold;
  if (g(peak) <= thr) {
    add_mass(s, log_m);
    return;
  }
  const int lo = last_above(s, g, peak, 0, thr);
  const int hi = last_above(s, g, peak, r, thr);
  add_tails(s, log_m, r, s->log_prob[j] - s->log_rest[j],
            s->log_prob[j + 1] - s->log_rest[j], lo, hi);
}

// A node at level j with at least three categories left, r trials left,
// total log-probability log_m and score prefix sc, that straddles the
// threshold; `a` is log(n!) plus the sum over i < j of
// (y_i log p_i - log y_i!). Its child y (the count in category j) has
// outcomes of score at most
//   g(y) = sc + f_j(y) + max_score(j + 1, r - y)
// and at least
//   h(y) = sc + f_j(y) + min_score(j + 1, r - y).
// Both are concave in y: the score is a sum of concave terms, one per
// category, maximising it over the other categories keeps it concave, and
// so does taking the least of the f_i. So the children that wholly count
// form two tails, g <= thr, whose mass is a binomial tail; the ones that do
// not count at all, h > thr, form one interval; only those in between are
// opened.
void open_node(Search *const s, const int j, const int r, const double a,
               const double sc, const double log_m) {
  if (!keep_going(s)) return;

  const double thr = s->threshold;
  const double lp = s->log_prob[j];
  const double lr = s->log_rest[j + 1];
  const double *const lfact = s->lfact;
  auto child_a = [=](const int y) { return a + (y * lp - lfact[y]); };
  auto child_m = [=](const int y) {
    return child_a(y) - lfact[r - y] + (r - y) * lr;
  };
  auto child_sc = [=](const int y) { return sc + f(s, j, y); };
  auto g = [=](const int y) {
    return child_sc(y) + max_score(s, j + 1, r - y);
  };
  auto h = [=](const int y) {
    return child_sc(y) + min_score(s, j + 1, r - y);
  };

  // The node's best completion lies in its best child.
  const int top = static_cast<int>(best_of(s, j, r)[1]);
  const int lo = last_above(s, g, top, 0, thr);
  const int hi = last_above(s, g, top, r, thr);
  add_tails(s, log_m, r, lp - s->log_rest[j], lr - s->log_rest[j], lo, hi);

  // h is the score of a line over categories j and j + 1.
  int peak = line_peak(s, j, r);
  peak = std::min(std::max(peak, lo), hi);
  int skip_lo = hi + 1;
  int skip_hi = hi;
  if (h(peak) > thr) {
    skip_lo = last_above(s, h, peak, lo, thr);
    skip_hi = last_above(s, h, peak, hi, thr);
  }
  const int left = s->k - j - 1;
  for (int y = lo; y <= hi && !s->stopped; ++y) {
    if (y == skip_lo) {
      y = skip_hi;
      continue;
    }
    s->work += 1;
    if (left == 2) {
      settle_line(s, j + 1, r - y, child_sc(y), child_m(y));
    } else {
      open_node(s, j + 1, r - y, child_a(y), child_sc(y), child_m(y));
    }
    if (j == 0) s->done = (y - lo + 1.0) / (hi - lo + 1.0);
  }
}

// The whole outcome space: n trials over the k categories; `base` is the
// score's constant.
void settle_root(Search *const s, const double base) {
  const int n = s->n;
  const double log_m = n * s->log_rest[0];
  s->work += 1;
  if (s->k == 1) {
    if (base + f(s, 0, n) <= s->threshold) add_mass(s, log_m);
  } else if (s->k == 2) {
    settle_line(s, 0, n, base, log_m);
  } else if (base + max_score(s, 0, n) <= s->threshold) {
    add_mass(s, log_m);
  } else if (!(base + min_score(s, 0, n) > s->threshold)) {
    open_node(s, 0, n, s->lfact[n], base, log_m);
  }
}

// All positive categories equally probable: an outcome's mass and score
// depend only on its counts as a multiset, so the walk visits each
// partition of n into at most k parts once, its parts in non-increasing
// order, with the number of outcomes it stands for: k! / (prod of m_c!),
// m_c the parts equal to c (zeros included). Node (r, cap, used, run) has
// r trials left for parts of at most cap, used parts placed, the last run
// of parts equal to cap `run` long; sc is the score so far and lm the log
// mass so far without the zeros' m_0!. lzero[u] = log((k - u)!).
struct PartWalk {
  Search *s;
  const double *lzero;
  double leaves;  // partitions visited, for the progress bar
  double total;   // partitions in all

  void walk(const int r, const int cap, const int used, const int run,
            const double sc, const double lm) {
    s->work += 1;
    if (!keep_going(s)) return;
    const int k = s->k;
    // The least score a completion can have: as many parts of cap as r
    // holds and the rest in one (the score is concave with f(0) = 0, so
    // merging parts never raises it). Past the threshold nothing below
    // counts.
    if (r > 0 && sc + (r / cap) * f(s, 0, cap) + f(s, 0, r % cap) > s->threshold) return;
    if (r == 0) {
      if (sc <= s->threshold) add_mass(s, lm - lzero[used]);
      leaves += 1.0;
      s->done = leaves / total;
      return;
    }
    // The parts left, k - used of them at most c each, must hold r.
    const int slots = k - used;
    const int least = (r + slots - 1) / slots;
    const double *const lfact = s->lfact;
    for (int c = std::min(r, cap); c >= least && !s->stopped; --c) {
      const int next = c == cap ? run + 1 : 1;
      // A run one longer: m_c! grows by the factor `next`.
      walk(r - c, c, used + 1, next, sc + f(s, 0, c),
           lm - lfact[c] - (next > 1 ? lfact[next] - lfact[next - 1] : 0.0));
    }
  }
};

void partition_root(Search *const s, const double base, const double parts) {
  const int n = s->n;
  const int k = s->k;
  // log((k - u)!) for the u parts a partition can have, at most n of them.
  double lzero[MAX_VARIANTS + 1];
  const int most = std::min(n, k);
  for (int u = 0; u <= most; ++u) lzero[u] = Rf_lgammafn(k - u + 1.0);
  PartWalk w{s, lzero, 0.0, parts};
  w.walk(n, n, 0, 0, base, s->lfact[n] + n * s->log_prob[0] + lzero[0]);
}

// Meet in the middle. For a split of the trials, m to the half A and
// n - m to B, the mass of the pair (a, b) is
//   C(n, m) P_A^m P_B^(n-m) P(a | m) P(b | n - m),
// with P_A, P_B the halves' probabilities and P(a | m) the multinomial law
// of a within A, and its score is base + S_A(a) + S_B(b). So each split is
// a sum over pairs below a line: B's outcomes that can go either way are
// listed with their scores and masses and sorted, and each of A's
// outcomes that can go either way adds the mass of the list's entries at
// or below the threshold less its score, found by a galloping search.

// The walk of one half, in the branch and bound's terms: node (j, r) has
// r trials left for categories j to `last` of its half, a = log R! + the
// sum of c log p - log c! over the categories fixed, sc their score, and
// the half's total of R trials (log_R = R log P_half). `lo` and `hi` are
// the least and most the other side can add to a score. At a node whose
// every completion counts, `all` receives its log mass (conditional on
// the split); at an outcome that can go either way, `leaf` receives its
// score and log mass.
template <typename All, typename Leaf>
void walk_half(Search *const s, const int j, const int last, const int r,
               const double a, const double sc, const double log_R,
               const double lo, const double hi, const All &all,
               const Leaf &leaf) {
  if (s->stopped) return;
  s->work += 1;
  if (!keep_going(s)) return;
  const double thr = s->threshold;
  const double *const lfact = s->lfact;
  if (j == last) {
    const double score = sc + f(s, j, r);
    const double lm = a + r * s->log_prob[j] - lfact[r] - log_R;
    if (score + hi <= thr) {
      all(lm);
    } else if (!(score + lo > thr)) {
      leaf(score, lm);
    }
    return;
  }
  const double node_m = a - lfact[r] + r * s->log_part[j] - log_R;
  const double lp = s->log_prob[j];
  if (j == last - 1) {
    // A line: z trials in j, r - z in the last category. Its score is
    // concave in z, so the points that count with whatever the other side
    // adds form two tails (a binomial tail's mass, settled at once), those
    // that count with nothing an interval around the peak, and only the
    // points in between are visited. Its peak is its best score, found
    // once for the node's bounds and the walk.
    auto score = [=](const int z) { return sc + line_score(s, j, r, z); };
    const int peak = line_peak(s, j, r);
    if (score(peak) + hi <= thr) {
      all(node_m);
      return;
    }
    if (sc + min_score(s, j, r) + lo > thr) return;
    const double lq = lp - s->log_part[j];
    const double lq1 = s->log_prob[last] - s->log_part[j];
    const double all_cut = thr - hi;   // counts with all: score <= all_cut
    const double none_cut = thr - lo;  // counts with none: score > none_cut
    int a_lo = peak + 1;
    int a_hi = peak;  // [a_lo, a_hi]: the points that do not all count
    if (score(peak) > all_cut) {
      a_lo = last_above(s, score, peak, 0, all_cut);
      a_hi = last_above(s, score, peak, r, all_cut);
    }
    if (a_lo > a_hi) return;  // (the node test above settles a line that all counts)
    for_tails(s, node_m, r, lq, lq1, a_lo, a_hi,
              [&](const double log_base, const double lin) {
                if (lin > 0.0) all(log_base + std::log(lin));
              });
    int n_lo = a_hi + 1;
    int n_hi = a_hi;  // [n_lo, n_hi]: the points that count with none
    if (score(peak) > none_cut) {
      n_lo = last_above(s, score, peak, a_lo, none_cut);
      n_hi = last_above(s, score, peak, a_hi, none_cut);
    }
    const double lp1 = s->log_prob[last];
    for (int z = a_lo; z <= a_hi && !s->stopped; ++z) {
      if (z == n_lo) {
        z = n_hi;
        continue;
      }
      s->work += 1;
      leaf(score(z), a + (z * lp - lfact[z]) + ((r - z) * lp1 - lfact[r - z]) - log_R);
    }
    return;
  }
  if (sc + max_score(s, j, r) + hi <= thr) {
    all(node_m);
    return;
  }
  if (sc + min_score(s, j, r) + lo > thr) return;
  for (int y = 0; y <= r && !s->stopped; ++y) {
    walk_half(s, j + 1, last, r - y, a + (y * lp - lfact[y]), sc + f(s, j, y),
              log_R, lo, hi, all, leaf);
  }
}

struct Entry {
  double score;
  double log_mass;
};

// Sorts the list by score. A long list is first placed by value into
// SORT_BUCKETS equal ranges of score, in place (each entry swapped into
// its range's next free slot), and each range then sorted alone: faster
// than sorting it whole when the list is long and its scores spread
// smoothly, as the lists of a search do (bench/results.md). Entries of equal score may end in any
// order; the running masses are then summed in that order, which the
// same inputs always give.
constexpr int SORT_BUCKETS = 2048;

void sort_list(Entry *const list, const R_xlen_t len) {
  auto by_score = [](const Entry &u, const Entry &v) { return u.score < v.score; };
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (R_xlen_t i = 0; i < len; ++i) {
    lo = std::min(lo, list[i].score);
    hi = std::max(hi, list[i].score);
  }
  if (len < 16 * SORT_BUCKETS || !(hi > lo) || !std::isfinite(hi - lo)) {
    std::sort(list, list + len, by_score);
    return;
  }
  const double per = SORT_BUCKETS / (hi - lo);
  auto bucket = [=](const double v) {
    const double b = (v - lo) * per;  // NaN only if per is infinite
    if (!(b < SORT_BUCKETS)) return SORT_BUCKETS - 1;
    return b > 0.0 ? static_cast<int>(b) : 0;
  };
  int end[SORT_BUCKETS] = {0};
  for (R_xlen_t i = 0; i < len; ++i) ++end[bucket(list[i].score)];
  int next[SORT_BUCKETS];
  int at = 0;
  for (int b = 0; b < SORT_BUCKETS; ++b) {
    next[b] = at;
    at += end[b];
    end[b] = at;
  }
  for (int b = 0; b < SORT_BUCKETS; ++b) {
    while (next[b] < end[b]) {
      Entry e = list[next[b]];
      int to = bucket(e.score);
      while (to != b) {
        std::swap(e, list[next[to]++]);
        to = bucket(e.score);
      }
      list[next[b]++] = e;
    }
  }
  int from = 0;
  for (int b = 0; b < SORT_BUCKETS; ++b) {
    std::sort(list + from, list + end[b], by_score);
    from = end[b];
  }
}

// The number of entries of the sorted list with score <= cut. The walk's
// outcomes come in order along each line, and their cuts move little from
// one to the next, so the search gallops out from the previous answer
// (`at`, updated) before it bisects: a few steps where a bisection of the
// whole list would take log2(len) scattered ones.
constexpr R_xlen_t BRANCHY = 8;

R_xlen_t count_at_most(const double *const score, const R_xlen_t len,
                       const double cut, R_xlen_t *const at) {
  // Invariant: entries below lo are <= cut, entries from hi on are above.
  R_xlen_t lo = 0;
  R_xlen_t hi = len;
  const R_xlen_t from = *at;
  if (from < len && score[from] <= cut) {
    R_xlen_t step = 1;
    lo = from + 1;
    while (lo + step - 1 < len && score[lo + step - 1] <= cut) {
      lo += step;
      step *= 2;
    }
    hi = std::min(len, lo + step - 1);
  } else {
    hi = from;
    R_xlen_t step = 1;
    while (hi - step >= 0 && score[hi - step] > cut) {
      hi -= step;
      step *= 2;
    }
    lo = std::max<R_xlen_t>(0, hi - step + 1);
  }
  // Bisect [lo, hi] without branches on the data (their outcome is a coin
  // toss, and mispredicting it cost more than the compares): the answer
  // stays within [b, b + len] as len halves.
  const double *b = score + lo;
  R_xlen_t n = hi - lo;
  if (n > 0) {
    while (n > BRANCHY) {
      const R_xlen_t half = n / 2;
      b += b[half] <= cut ? half : 0;
      n -= half;
    }
    // A short scan finishes it, predictably.
    const double *const end = b + n;
    while (b < end && *b <= cut) ++b;
  }
  *at = b - score;
  return *at;
}

void meet_root(Search *const s, const double base) {
  const int n = s->n;
  const int split = s->split;
  const int k = s->k;
  const double thr = s->threshold;
  const double *const lfact = s->lfact;
  const double log_pa = s->log_part[split];
  const double log_pb = s->log_part[0];
  Entry *const list = reinterpret_cast<Entry *>(s->list);
  // Scores of A at m, and of B at n - m, as the branch and bound bounds
  // them: the split wholly counts, or not at all, or is open.
  enum { NONE, ALL, OPEN };
  auto kind = [=](const int m) {
    if (base + max_score(s, split, m) + max_score(s, 0, n - m) <= thr) return ALL;
    if (base + min_score(s, split, m) + min_score(s, 0, n - m) > thr) return NONE;
    return OPEN;
  };
  // Progress is the fraction of the open splits done; counting them costs
  // a pass over the bounds, which the walks then find in the memo.
  double open = 0.0;
  if (s->tick != nullptr) {
    for (int m = 0; m <= n; ++m) open += kind(m) == OPEN;
  }
  double opened = 0.0;
  // The splits from the most probable one outwards: the largest lists
  // come first, so a search whose list outgrows its cap stops at once
  // rather than after the splits before it.
  const int mid = std::min(n, static_cast<int>(std::floor(n * std::exp(log_pa))));
  for (int t = 0; t <= 2 * n + 1 && !s->stopped; ++t) {
    const int m = t % 2 == 0 ? mid - t / 2 : mid + (t + 1) / 2;
    if (m < 0 || m > n) continue;
    const int nb = n - m;
    const double split_m = lfact[n] - lfact[m] - lfact[nb] + m * log_pa + nb * log_pb;
    s->work += 1;
    const int how = kind(m);
    if (how == ALL) {
      add_mass(s, split_m);
      continue;
    }
    if (how == NONE) continue;
    if (open > 0.0) s->done = opened++ / open;
    const double a_hi = max_score(s, split, m);
    const double a_lo = min_score(s, split, m);
    // B against the most and least A can add; what it cannot settle is
    // listed.
    R_xlen_t len = 0;
    walk_half(s, 0, split - 1, nb, lfact[nb], base, nb * log_pb, a_lo, a_hi,
              [&](const double lm) { add_mass(s, split_m + lm); },
              [&](const double score, const double lm) {
                if (len == s->list_cap) {
                  s->list_full = true;
                  s->stopped = true;
                  return;
                }
                list[len].score = score;
                list[len].log_mass = lm;
                ++len;
              });
    if (s->stopped || len == 0) continue;
    sort_list(list, len);
    // The running mass of the list, as a log: in a far tail the entries an
    // A outcome counts (the lowest scores) can lie far below the list's
    // largest mass, where a running sum relative to that one would be 0.
    // Each prefix is kept relative to its own largest term, compensated,
    // as the count is.
    double *const prefix = s->prefix;
    plivex::LogSum running;
    for (R_xlen_t i = 0; i < len; ++i) {
      running.add(list[i].log_mass, 1.0);
      prefix[i] = running.log();
    }
    s->work += 3.0 * len;
    // A's scores (without the constant) against the list's (with it).
    const double l_lo = list[0].score;
    const double l_hi = list[len - 1].score;
    // The scores alone, packed over the list (each moves to a lower
    // address than it is read from): the lookups below touch half the
    // memory.
    double *const scores = s->list;
    for (R_xlen_t i = 0; i < len; ++i) scores[i] = list[i].score;
    const double whole = prefix[len - 1];
    R_xlen_t at = len / 2;
    walk_half(s, split, k - 1, m, lfact[m], 0.0, m * log_pa, l_lo, l_hi,
              [&](const double lm) { add_mass(s, split_m + lm + whole); },
              [&](const double score, const double lm) {
                // Entries with list score (base included) + score <= thr.
                const R_xlen_t lo_i = count_at_most(scores, len, thr - score, &at);
                s->work += 1;
                if (lo_i > 0) add_mass(s, split_m + lm + prefix[lo_i - 1]);
              });
  }
}

}  // namespace

namespace plivex {

namespace {

// The counts that the walks reach in each category at n trials, about 3
// standard deviations of its count (the band the bounds leave open, for x
// drawn from the null; measured in bench/bench-exact.R); a half's
// outcomes are about the product of its widths, the widest left out (the
// half's last count is fixed by the others, and the categories are
// sorted, so it is the last).
constexpr double REACH_SD = 3.0;

void count_widths(const Search *const s, const int n, double *const w) {
  for (int j = 0; j < s->k; ++j) {
    const double q = s->prob[j];
    w[j] = std::min(n + 1.0, 1.0 + REACH_SD * std::sqrt(n * q * (1.0 - q)));
  }
}

double half_outcomes(const double *const w, const int from, const int to) {
  double prod = 1.0;
  for (int j = from; j < to - 1; ++j) prod *= w[j];
  return prod;
}

// The partitions of n into at most k parts, or a number above `stop` as
// soon as there are more: by parts of size at most k (the same count),
// added one size at a time, which only raises it. Past PART_MAX_N trials
// it is not counted (the walk would not be chosen there).
double partitions_at_most(const int n, const int k, const double stop) {
  if (n > PART_MAX_N) return std::numeric_limits<double>::infinity();
  double ways[PART_MAX_N + 1];
  ways[0] = 1.0;
  for (int j = 1; j <= n; ++j) ways[j] = 0.0;
  const int largest = std::min(n, k);
  for (int part = 1; part <= largest; ++part) {
    for (int j = part; j <= n; ++j) ways[j] += ways[j - part];
    if (ways[n] > stop) break;
  }
  return ways[n];
}

}  // namespace

int search_split(Search *const s, const int n) {
  if (s->forced_split >= 0) return s->forced_split;
  if (s->k <= 4 || search_partitions(s, n) > 0) return 0;
  return meet_split(s, n);
}

double search_partitions(Search *const s, const int n) {
  const int k = s->k;
  if (s->forced_split >= 0 || k <= 4 || !s->equal) return 0.0;
  if (n == s->parts_n) return s->parts;
  // The walk over partitions visits about PART_STEPS nodes a partition,
  // whatever x; it runs where that is fewer steps than PART_MARGIN times
  // the meet in the middle's estimate, which runs low, and lower in a tail
  // (bench/results.md gives both ratios as measured).
  const double limit =
      PART_MARGIN * meet_steps_estimate(s, meet_split(s, n), n) / partition_steps(1.0);
  const double count = partitions_at_most(n, k, std::min(limit, PART_MAX));
  s->parts_n = n;
  s->parts = count <= limit && count <= PART_MAX ? count : 0.0;
  return s->parts;
}

double partition_steps(const double parts) { return PART_STEPS * parts; }

int meet_split(const Search *const s, const int n) {
  const int k = s->k;
  // The split that makes the halves' outcomes fewest.
  double w[MAX_VARIANTS];
  count_widths(s, n, w);
  int best = 2;
  double best_cost = std::numeric_limits<double>::infinity();
  for (int split = 2; split <= k - 2; ++split) {
    const double cost = half_outcomes(w, 0, split) + half_outcomes(w, split, k);
    if (cost < best_cost) {
      best_cost = cost;
      best = split;
    }
  }
  return best;
}

double meet_list_estimate(const Search *const s, const int split, const int n) {
  double w[MAX_VARIANTS];
  count_widths(s, n, w);
  return half_outcomes(w, 0, split);
}

double meet_steps_estimate(const Search *const s, const int split, const int n) {
  double w[MAX_VARIANTS];
  count_widths(s, n, w);
  // The splits of the trials that matter, as many standard deviations of
  // the count in A; each lists B, sorts it and walks A against it, about
  // twice over the outcomes counted so (bench/results.md has the measured
  // spread; a tail costs more).
  const double pa = std::exp(s->log_rest[split]);
  const double splits =
      std::min(n + 1.0, 1.0 + REACH_SD * std::sqrt(n * pa * (1.0 - pa)));
  const double b = half_outcomes(w, 0, split);
  return 2.0 * splits * (b + half_outcomes(w, split, s->k));
}

R_xlen_t search_list_size(Search *const s, const int n, const double cap) {
  const int split = search_split(s, n);
  if (split == 0) return 0;
  return static_cast<R_xlen_t>(std::min(meet_list_bound(split, n), cap));
}

void search_report(Search *const s, SEXP tick, const int ticks) {
  s->tick = tick;
  s->ticks = ticks;
}

void search_attach_list(Search *const s, double *const list, const R_xlen_t cap) {
  s->list = list;
  s->prefix = list != nullptr ? list + 2 * cap : nullptr;
  s->list_cap = list != nullptr ? cap : 0;
}

double meet_list_bound(const int split, const int n) {
  // Outcomes of `split` categories at n trials: C(n + split - 1, split - 1),
  // formed in double: n may be the largest int.
  return std::exp(Rf_lchoose(static_cast<double>(n) + split - 1.0, split - 1.0));
}

void search_setup(Search *const s, const int K, const double *const p,
                  const int statistic, const int n_max, double *const work,
                  const int split) {
  s->K = K;
  s->p = p;
  s->statistic = statistic;
  int k = 0;
  for (int i = 0; i < K; ++i) {
    if (p[i] > 0.0) s->order[k++] = i;
  }
  // Insertion sort: stable, in place, and k is at most MAX_VARIANTS.
  for (int i = 1; i < k; ++i) {
    const int v = s->order[i];
    int j = i;
    for (; j > 0 && p[s->order[j - 1]] > p[v]; --j) s->order[j] = s->order[j - 1];
    s->order[j] = v;
  }
  s->k = k;
  // Suffix sums, not 1 minus a prefix sum, which would lose the digits of
  // the mass left in the last categories.
  double rest = 0.0;
  for (int j = k - 1; j >= 0; --j) {
    s->prob[j] = p[s->order[j]];
    s->log_prob[j] = std::log(s->prob[j]);
    rest += s->prob[j];
    s->log_rest[j] = std::log(rest);
  }
  s->forced_split = split;
  s->split = 0;
  s->equal = k > 0;
  for (int j = 1; j < k; ++j) s->equal = s->equal && s->prob[j] == s->prob[0];
  s->parts_n = -1;
  s->parts = 0.0;
  for (int j = 0; j < k; ++j) s->log_part[j] = s->log_rest[j];
  search_attach_list(s, nullptr, 0);
  search_report(s, nullptr, 0);
  s->n_max = n_max;
  s->stride = static_cast<R_xlen_t>(n_max) + 1;
  s->lfact = nullptr;
  s->inv = nullptr;
  s->table = nullptr;
  s->best = nullptr;
  s->peaks = nullptr;
  if (work != nullptr) {
    // Own tables, where needed, hold log(c!), then 1 / c from c = 1, then
    // the score's terms; the memo follows them.
    const bool own = statistic != PROB || n_max >= LFACT_SHARED;
    double *const lf = own ? work : nullptr;
    s->best = own ? work + 3 * static_cast<R_xlen_t>(n_max) + 2 : work;
    s->peaks = s->best + 3 * static_cast<R_xlen_t>(k - 2) * s->stride;
    const double *lfact;
    const double *inv;
    if (n_max < LFACT_SHARED) {
      lfact = shared_lfact(n_max);
      inv = shared_recip(n_max);
    } else {
      for (int c = 0; c <= n_max; ++c) {
        lf[c] = Rf_lgammafn(static_cast<double>(c) + 1.0);
      }
      for (int c = 1; c <= n_max; ++c) lf[n_max + c] = 1.0 / c;
      lfact = lf;
      inv = lf + n_max;  // inv[c] at lf[n_max + c], for c >= 1
    }
    const double *tab = lfact;
    if (statistic != PROB) {
      double *const terms = lf + 2 * static_cast<R_xlen_t>(n_max) + 1;
      for (int c = 0; c <= n_max; ++c) terms[c] = table_term(statistic, c);
      tab = terms;
    }
    s->lfact = lfact;
    s->inv = inv;
    s->table = tab;
  }
  s->serial = 0.0;
  s->memo_n = -1;
}

void search_run(Search *const s, const int *const x, const int n,
                const double max_work, double *const res) {
  const int K = s->K;
  const double *const p = s->p;
  const int stat = s->statistic;
  const int k = s->k;
  // The score's constants come from the same tables as the Monte Carlo
  // loop's, so both methods score x alike; their table of terms would
  // repeat the one the search holds, so it is not filled.
  Tables tables;
  fill_tables(&tables, K, p, n, stat, false);
  // tables.pos lists the positive categories in their original order.
  int slot[MAX_VARIANTS];
  for (int t = 0; t < k; ++t) slot[tables.pos[t]] = t;
  for (int j = 0; j < k; ++j) {
    s->coef[j] = tables.coef[slot[s->order[j]]];
    s->weight[j] = tables.weight[slot[s->order[j]]];
  }
  // The split, and the halves' own suffix sums: B's from its end, A's are
  // the whole's. The memo's rows for B depend on it.
  const int split = search_split(s, n);
  bool fresh = s->memo_n < 0;
  if (split != s->split) {
    s->split = split;
    for (int j = 0; j < k; ++j) s->log_part[j] = s->log_rest[j];
    double part = 0.0;
    for (int j = split - 1; j >= 0; --j) {
      part += s->prob[j];
      s->log_part[j] = std::log(part);
    }
    fresh = true;
  }
  // The memo of best completions holds for every n under the probability,
  // whose terms do not depend on n; the other scores' do.
  if (s->best != nullptr && (fresh || (stat != PROB && n != s->memo_n))) {
    const R_xlen_t cells = (3 * static_cast<R_xlen_t>(k - 2) + 2) * s->stride;
    for (R_xlen_t i = 0; i < cells; ++i) s->best[i] = NAN;
  }
  s->memo_n = n;
  s->serial += 1.0;
  s->n = n;

  const double obs = stat == PROB ? log_multinom(K, p, x) : score(&tables, x, true);
  s->threshold = obs + score_tolerance(&tables, obs);
  s->mass = plivex::LogSum();
  s->list_full = false;
  s->work = 0.0;
  s->next_check = CHECK_STEPS;
  s->max_work = max_work;
  s->stopped = false;
  s->done = 0.0;
  s->ticked = 0;
  // An impossible x is at most as extreme only as other impossible
  // outcomes, and those carry no mass.
  if (obs > -std::numeric_limits<double>::infinity() && k > 0) {
    const double parts = search_partitions(s, n);
    if (parts > 0.0) {
      partition_root(s, tables.base_size, parts);
    } else if (s->split > 0) {
      meet_root(s, tables.base_size);
    } else {
      settle_root(s, tables.base_size);
    }
  }
  if (s->tick != nullptr && !s->stopped) {
    s->done = 1.0;
    report(s);
  }
  res[0] = s->mass.log();
  res[1] = s->work;
  res[2] = s->list_full ? -1.0 : s->stopped ? 0.0 : 1.0;
}

}  // namespace plivex

// counts, prob: the test (prob as the sampler would take it, summing to 1).
// statistic: 0, 1 or 2 (see Statistic). max_work: give up past this many
// steps. split: -1 for the search's own choice, 0 for the branch and
// bound, or a meet in the middle's split (for tests); list_cap: the most
// entries of its list. The workspace (search_workspace(), and the list) is
// allocated here, in the sizes that the plan charges for. tick: NULL, or
// an R function of no arguments, called `ticks` times as the search
// progresses (for a progress bar).
// Returns c(log p-value, steps taken, 1 if complete, 0 if stopped by
// max_work, -1 if the list needed more than list_cap entries).
extern "C" attribute_visible SEXP C_exact_p_value(SEXP counts, SEXP prob,
                                                  SEXP statistic,
                                                  SEXP max_work, SEXP split,
                                                  SEXP list_cap, SEXP tick,
                                                  SEXP ticks) {
  const int K = Rf_length(counts);
  const int stat = Rf_asInteger(statistic);
  if (!Rf_isInteger(counts) || !Rf_isReal(prob) || Rf_length(prob) != K ||
      K < 1 || K > MAX_VARIANTS || stat < plivex::PROB || stat > plivex::CHISQ ||
      !(Rf_isNull(tick) || Rf_isFunction(tick))) {
    Rf_error("C_exact_p_value: invalid arguments");
  }
  const int *const x = INTEGER(counts);
  const double *const p = REAL(prob);
  const std::int64_t total = plivex::count_total(x, K, "C_exact_p_value");
  if (total > std::numeric_limits<int>::max()) {
    Rf_error("C_exact_p_value: the counts sum past the largest R integer");
  }
  const int n = static_cast<int>(total);
  double scratch[plivex::WORK_ON_STACK];
  double *const w = plivex::search_work(scratch, K, p, n, stat);  // protects one
  static_assert(sizeof(Search) < 64 * 1024, "scratch must stay small");
  Search s;
  plivex::search_setup(&s, K, p, stat, n, w, Rf_asInteger(split));
  // The meet in the middle's list, at most list_cap entries.
  const R_xlen_t cap = plivex::search_list_size(&s, n, Rf_asReal(list_cap));
  SEXP list = PROTECT(Rf_allocVector(REALSXP, 3 * cap));
  plivex::search_attach_list(&s, REAL(list), cap);
  SEXP call = PROTECT(Rf_isNull(tick) ? R_NilValue : Rf_lang1(tick));
  const int n_ticks = Rf_asInteger(ticks);
  if (!Rf_isNull(tick) && n_ticks > 0) plivex::search_report(&s, call, n_ticks);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
  plivex::search_run(&s, x, n, Rf_asReal(max_work), REAL(out));
  UNPROTECT(4);
  return out;
}
