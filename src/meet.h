// The meet in the middle: the categories in two halves, one listed and
// sorted per split of the trials, the other walked against the list.
#ifndef PLIVEX_MEET_H
#define PLIVEX_MEET_H

#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "bounds.h"
#include "search.h"
#include "steps.h"
#include "tails.h"

namespace plivex {
namespace exact {

// Meet in the middle. For a split of the trials, m to the half A and
// n - m to B, the mass of the pair (a, b) is
//   C(n, m) P_A^m P_B^(n-m) P(a | m) P(b | n - m),
// with P_A, P_B the halves' probabilities and P(a | m) the multinomial law
// of a within A, and its score is base + S_A(a) + S_B(b). So each split is
// a sum over pairs below a line: B's outcomes that can go either way are
// listed with their scores and masses and sorted, and each of A's
// outcomes that can go either way adds the mass of the list's entries at
// or below the threshold less its score, found by a galloping search.

// A line of walk_half(), node (j, r) with j = last - 1 and log mass
// node_m: z trials in j, r - z in the last category. Its score is
// concave in z, so the points that count with whatever the other side
// adds form two tails (a binomial tail's mass, settled at once), those
// that count with nothing an interval around the peak, and only the
// points in between are visited. Its peak is its best score, found
// once for the node's bounds and the walk.
template <typename All, typename Leaf>
inline void walk_line(Search *const s, const int j, const int last, const int r,
                      const double a, const double sc, const double log_R,
                      const double lo, const double hi, const double node_m,
                      const All &all, const Leaf &leaf) {
  const double thr = s->threshold;
  const double *const lfact = s->lfact;
  const double lp = s->log_prob[j];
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
  if (a_lo > a_hi)
    return;  // (the node test above settles a line that all counts)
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
    leaf(score(z),
         a + (z * lp - lfact[z]) + ((r - z) * lp1 - lfact[r - z]) - log_R);
  }
}

// The walk of one half, in the branch and bound's terms: node (j, r) has
// r trials left for categories j to `last` of its half, a = log R! + the
// sum of c log p - log c! over the categories fixed, sc their score, and
// the half's total of R trials (log_R = R log P_half). `lo` and `hi` are
// the least and most the other side can add to a score. At a node whose
// every completion counts, `all` receives its log mass (conditional on
// the split); at an outcome that can go either way, `leaf` receives its
// score and log mass.
template <typename All, typename Leaf>
inline void walk_half(Search *const s, const int j, const int last, const int r,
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
    walk_line(s, j, last, r, a, sc, log_R, lo, hi, node_m, all, leaf);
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
// smoothly, as the lists of a search do (bench/results.md). Entries of equal
// score may end in any order; the running masses are then summed in that order,
// which the same inputs always give.
constexpr int SORT_BUCKETS = 2048;

inline void sort_list(Entry *const list, const R_xlen_t len) {
  auto by_score = [](const Entry &u, const Entry &v) {
    return u.score < v.score;
  };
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

inline R_xlen_t count_at_most(const double *const score, const R_xlen_t len,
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

// Lists B's outcomes at nb trials that the most and least A can add
// (a_lo, a_hi) leave undecided, adding those that count whatever A adds;
// split_m is the split's log mass. Returns the entries listed; a list
// that outgrows its cap stops the search.
inline R_xlen_t list_half_b(Search *const s, const int nb, const double base,
                            const double a_lo, const double a_hi,
                            const double split_m) {
  Entry *const list = reinterpret_cast<Entry *>(s->list);
  R_xlen_t len = 0;
  walk_half(
      s, 0, s->split - 1, nb, s->lfact[nb], base, nb * s->log_part[0], a_lo,
      a_hi, [&](const double lm) { add_mass(s, split_m + lm); },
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
  return len;
}

// Walks A's outcomes at m trials against B's list of len entries: each
// outcome adds the mass of the entries it counts with.
inline void count_half_a(Search *const s, const int m, const R_xlen_t len,
                         const double split_m) {
  Entry *const list = reinterpret_cast<Entry *>(s->list);
  const double thr = s->threshold;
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
  walk_half(
      s, s->split, s->k - 1, m, s->lfact[m], 0.0, m * s->log_part[s->split],
      l_lo, l_hi, [&](const double lm) { add_mass(s, split_m + lm + whole); },
      [&](const double score, const double lm) {
        // Entries with list score (base included) + score <= thr.
        const R_xlen_t lo_i = count_at_most(scores, len, thr - score, &at);
        s->work += 1;
        if (lo_i > 0) add_mass(s, split_m + lm + prefix[lo_i - 1]);
      });
}

// A split of the trials, m to A and n - m to B, as the branch and bound
// bounds its halves' scores: it wholly counts, or not at all, or is open.
enum SplitKind { NONE, ALL, OPEN };

inline SplitKind split_kind(Search *const s, const double base, const int m) {
  const int n = s->n;
  const int split = s->split;
  const double thr = s->threshold;
  if (base + max_score(s, split, m) + max_score(s, 0, n - m) <= thr) {
    return ALL;
  }
  if (base + min_score(s, split, m) + min_score(s, 0, n - m) > thr) {
    return NONE;
  }
  return OPEN;
}

inline void meet_root(Search *const s, const double base) {
  const int n = s->n;
  const int split = s->split;
  const double *const lfact = s->lfact;
  const double log_pa = s->log_part[split];
  const double log_pb = s->log_part[0];
  // Progress is the fraction of the open splits done; counting them costs
  // a pass over the bounds, which the walks then find in the memo.
  double open = 0.0;
  if (s->tick != nullptr) {
    for (int m = 0; m <= n; ++m) open += split_kind(s, base, m) == OPEN;
  }
  double opened = 0.0;
  // The splits from the most probable one outwards: the largest lists
  // come first, so a search whose list outgrows its cap stops at once
  // rather than after the splits before it.
  const int mid =
      std::min(n, static_cast<int>(std::floor(n * std::exp(log_pa))));
  for (int t = 0; t <= 2 * n + 1 && !s->stopped; ++t) {
    const int m = t % 2 == 0 ? mid - t / 2 : mid + (t + 1) / 2;
    if (m < 0 || m > n) continue;
    const int nb = n - m;
    const double split_m =
        lfact[n] - lfact[m] - lfact[nb] + m * log_pa + nb * log_pb;
    s->work += 1;
    const SplitKind how = split_kind(s, base, m);
    if (how == ALL) {
      add_mass(s, split_m);
      continue;
    }
    if (how == NONE) continue;
    if (open > 0.0) s->done = opened++ / open;
    // B against the most and least A can add; what it cannot settle is
    // listed.
    const double a_hi = max_score(s, split, m);
    const double a_lo = min_score(s, split, m);
    const R_xlen_t len = list_half_b(s, nb, base, a_lo, a_hi, split_m);
    if (s->stopped || len == 0) continue;
    count_half_a(s, m, len, split_m);
  }
}

}  // namespace exact
}  // namespace plivex

#endif  // PLIVEX_MEET_H
