// The score of a count in a category, and the bounds a search opens or
// settles its nodes by: the best and the least completion of a node, the
// peak of a line over two categories, and where a concave run of scores
// crosses the threshold.
#ifndef PLIVEX_BOUNDS_H
#define PLIVEX_BOUNDS_H

#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "scores.h"
#include "search.h"

namespace plivex {
namespace exact {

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
inline void find_best(const Search *const s, const int j, const int r,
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
    std::nth_element(
        idx, idx + units - 1, idx + c, [&](const int a, const int b) {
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
inline const double *best_of(Search *const s, const int j, const int r) {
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
inline double line_score(const Search *const s, const int j, const int r,
                         const int z) {
  return f(s, j, z) + f(s, j + 1, r - z);
}

// Where line_score peaks: it is concave in z, and the binomial mode
// floor((r + 1) q), q = p_j / (p_j + p_{j+1}), is at or next to the peak.
inline int find_peak(const Search *const s, const int j, const int r) {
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
inline int line_peak(const Search *const s, const int j, const int r) {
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
inline double max_score(Search *const s, const int j, const int r) {
  const int left = end_of(s, j) - j;
  if (left == 1) return f(s, j, r);
  if (left == 2) return line_score(s, j, r, line_peak(s, j, r));
  return best_of(s, j, r)[0];
}

// Lowest-scoring completion: all r trials in the least probable category
// left. Every f_j is 0 at 0, and f_j(r) grows with p_j for all three
// scores. Sorted, that is j; with a run of equal p moved last (walk_from),
// the categories before it stay sorted, so it is j or the run's.
inline double min_score(const Search *const s, const int j, const int r) {
  const int w = s->walk_from;
  if (j < w && w < s->k && s->prob[w] < s->prob[j]) return f(s, w, r);
  return f(s, j, r);
}

// For g concave on [from, to] with g(from) > thr: the last point of the run
// from `from` towards `to` where g stays above thr. With a `step` (at least
// 1), it first probes out from `from` by step, 2 step, 4 step, ... until g
// falls to thr or the next probe passes `to`, and then bisects between the
// last two points: where the crossing lies a few steps from `from` (a count
// of about the spread of its mean), that takes about 2 log2 of the distance,
// where the bisection over the whole run takes log2 of its length. Since g
// is concave the points above thr form one run from `from`, so either way
// the point found is the same.
template <typename G>
inline int last_above(Search *const s, const G &g, int from, int to,
                      const double thr, int step = 0) {
  if (g(to) > thr) return to;
  // g(from) > thr >= g(to)
  if (step > 0) {
    const int dir = to > from ? 1 : -1;
    while (step < dir * (to - from)) {
      const int probe = from + dir * step;
      s->work += 1;
      if (!(g(probe) > thr)) {
        to = probe;
        break;
      }
      from = probe;
      step = step < (1 << 29) ? 2 * step : step;
    }
  }
  while (to - from > 1 || from - to > 1) {
    const int mid = from + (to - from) / 2;
    (g(mid) > thr ? from : to) = mid;
    s->work += 1;
  }
  return from;
}

}  // namespace exact
}  // namespace plivex

#endif  // PLIVEX_BOUNDS_H
