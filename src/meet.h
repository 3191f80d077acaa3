// The meet in the middle: the categories in two halves, one listed and
// sorted per split of the trials, the other walked against the list.
#ifndef PLIVEX_MEET_H
#define PLIVEX_MEET_H

#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// The points of a line of walk_half() that the other side's bounds leave
// undecided: z in [lo, hi] without [skip_lo, skip_hi] (those that count
// with none, around the peak; skip_lo > skip_hi for none of them).
struct LinePoints {
  int j;
  int last;
  int r;
  double a;
  double sc;
  double log_R;
  int lo;
  int hi;
  int skip_lo;
  int skip_hi;
  int peak;

  double score(const Search *const s, const int z) const {
    return sc + line_score(s, j, r, z);
  }
  double log_mass(const Search *const s, const int z) const {
    return a + (z * s->log_prob[j] - s->lfact[z]) +
           ((r - z) * s->log_prob[last] - s->lfact[r - z]) - log_R;
  }
};

// Whether a walk's leaf may take long lines whole, as runs (CountA, where
// its sums_runs()), or takes each of their points (the listing of B,
// whose lambda does not).
template <typename Leaf>
struct SumsRuns {
  static constexpr bool value = false;
};
constexpr int LONG_LINE = 8;  // the fewest points a line passed whole spans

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
  const double lp = s->log_prob[j];
  auto score = [=](const int z) { return sc + line_score(s, j, r, z); };
  const int peak = line_peak(s, j, r);
  const double all_cut = thr - hi;   // counts with all: score <= all_cut
  const double none_cut = thr - lo;  // counts with none: score > none_cut
  // The line counts whole by the same comparison that finds its points
  // below: score + hi <= thr may round the other way, and the points
  // that do not all count would then be none, with the line's mass lost.
  if (!(score(peak) > all_cut)) {
    all(node_m);
    return;
  }
  if (sc + min_score(s, j, r) + lo > thr) return;
  const double lq = lp - s->log_part[j];
  const double lq1 = s->log_prob[last] - s->log_part[j];
  // [a_lo, a_hi]: the points that do not all count, the peak among them.
  const int a_lo = last_above(s, score, peak, 0, all_cut);
  const int a_hi = last_above(s, score, peak, r, all_cut);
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
  const LinePoints line{j, last, r, a, sc, log_R, a_lo, a_hi, n_lo, n_hi, peak};
  if constexpr (SumsRuns<Leaf>::value) {
    if (a_hi - a_lo + 1 >= LONG_LINE && leaf.sums_runs()) {
      leaf.line(line);
      return;
    }
  }
  // Checked a point at a time: one line at large n has millions of them.
  for (int z = a_lo; z <= a_hi && !s->stopped && keep_going(s); ++z) {
    if (z == n_lo) {
      z = n_hi;
      continue;
    }
    s->work += 1;
    leaf(line.score(s, z), line.log_mass(s, z));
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

// The lookups of the walk of A into B's sorted list: each A outcome asks
// how many entries have score <= its cut. Its outcomes jump about the
// list, and a search of the whole list costs a cache miss a step, so the
// list gets an index: its score range in equal cells, about INDEX_LOAD
// entries each, and per cell the first entry at or above the cell's
// start. A cut then falls in one cell, and its count lies between that
// cell's first entry and the next cell's: a few entries in a line or two
// of memory. The cell of a score only grows with the score (a difference
// and a product, both rounded monotonically), so the count is the one a
// search of the whole list gives.
static_assert(sizeof(R_xlen_t) == sizeof(double),
              "the index lives in doubles' slots");
constexpr R_xlen_t INDEX_LOAD = 4;
constexpr R_xlen_t INDEX_LEAST = 64;  // shorter lists are searched whole
constexpr R_xlen_t BRANCHY = 8;

// A type rather than a function, so that std::sort inlines its compares.
struct ByScore {
  bool operator()(const Entry &u, const Entry &v) const {
    return u.score < v.score;
  }
};
constexpr ByScore by_score{};

struct ListIndex {
  const Entry *list;
  R_xlen_t len;
  R_xlen_t cells;  // 0: no index
  double lo;
  double hi;
  double per;
  const R_xlen_t *first;  // cells + 1 of them

  R_xlen_t cell_of(const double v) const {
    const double b = (v - lo) * per;
    if (!(b < cells)) return cells - 1;
    return b > 0.0 ? static_cast<R_xlen_t>(b) : 0;
  }

  // The entries with score <= cut.
  R_xlen_t count_at_most(const double cut) const {
    if (!(cut >= lo)) return 0;
    if (cut >= hi) return len;
    R_xlen_t from = 0;
    R_xlen_t n = len;
    if (cells > 0) {
      const R_xlen_t c = cell_of(cut);
      from = first[c];
      n = first[c + 1] - from;
    }
    // Bisect without branches on the data (their outcome is a coin toss,
    // and mispredicting it cost more than the compares), then a short
    // scan finishes it, predictably.
    const Entry *b = list + from;
    while (n > BRANCHY) {
      const R_xlen_t half = n / 2;
      b += b[half].score <= cut ? half : 0;
      n -= half;
    }
    const Entry *const end = b + n;
    while (b < end && b->score <= cut) ++b;
    return b - list;
  }
};

// Sorts the list by score and indexes it, with `room` (at least len
// slots) for the index. A list is placed by value into equal ranges of
// score, in place (each entry swapped into its range's next free slot),
// and each range then sorted alone: linear in the list where a sort of
// the whole is not, as the lists' scores spread smoothly. Up to
// FINE_SORT entries (the list and its cells within the cache) the ranges
// are the index's own cells, a few entries each, whose bounds are then
// the index; a longer list, whose placement into that many cells would
// miss the cache at every swap, goes into SORT_BUCKETS ranges, and the
// index is found in a pass over the sorted list. A list whose scores are
// all equal, or too short to index, is sorted whole. Entries of equal
// score may end in any order; the running masses are then summed in that
// order, which the same inputs always give.
constexpr R_xlen_t FINE_SORT = 32768;
constexpr R_xlen_t SORT_BUCKETS = 2048;
constexpr R_xlen_t SORTED_WHOLE = 24;  // a range sorted by insertion up to

// Points each cell of the index at the first entry of the sorted list in
// it or past it (cells past the last entry at len).
inline void fill_rooms(const ListIndex &ix, const Entry *const list,
                       const R_xlen_t len, R_xlen_t *const room) {
  R_xlen_t next = 0;
  for (R_xlen_t i = 0; i < len; ++i) {
    const R_xlen_t c = ix.cell_of(list[i].score);
    while (next <= c) room[next++] = i;
  }
  while (next <= ix.cells) room[next++] = len;
}

// Places list[0, len) into `ranges` ranges by range_of(score), using
// first (ranges + 1) and next (ranges), and sorts each range; first[r]
// is then range r's first entry.
template <typename RangeOf>
inline void place_sort(Entry *const list, const R_xlen_t len,
                       const R_xlen_t ranges, const RangeOf &range_of,
                       R_xlen_t *const first, R_xlen_t *const next) {
  for (R_xlen_t c = 0; c <= ranges; ++c) first[c] = 0;
  for (R_xlen_t i = 0; i < len; ++i) ++first[range_of(list[i].score) + 1];
  for (R_xlen_t c = 0; c < ranges; ++c) {
    first[c + 1] += first[c];
    next[c] = first[c];
  }
  for (R_xlen_t c = 0; c < ranges; ++c) {
    while (next[c] < first[c + 1]) {
      Entry e = list[next[c]];
      R_xlen_t to = range_of(e.score);
      while (to != c) {
        std::swap(e, list[next[to]++]);
        to = range_of(e.score);
      }
      list[next[c]++] = e;
    }
  }
  for (R_xlen_t c = 0; c < ranges; ++c) {
    Entry *const from = list + first[c];
    Entry *const to = list + first[c + 1];
    if (to - from > SORTED_WHOLE) {
      std::sort(from, to, by_score);
      continue;
    }
    for (Entry *i = from + 1; i < to; ++i) {
      const Entry e = *i;
      Entry *j = i;
      for (; j > from && e.score < (j - 1)->score; --j) *j = *(j - 1);
      *j = e;
    }
  }
}

// The least and most log mass of its entries go to *least and *most.
inline ListIndex sort_index(Entry *const list, const R_xlen_t len,
                            R_xlen_t *const room, double *const least,
                            double *const most) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  double lm_lo = lo;
  double lm_hi = hi;
  for (R_xlen_t i = 0; i < len; ++i) {
    lo = std::min(lo, list[i].score);
    hi = std::max(hi, list[i].score);
    lm_lo = std::min(lm_lo, list[i].log_mass);
    lm_hi = std::max(lm_hi, list[i].log_mass);
  }
  *least = lm_lo;
  *most = lm_hi;
  ListIndex ix{list, len, 0, lo, hi, 0.0, room};
  const double range = hi - lo;
  if (len < INDEX_LEAST || !(range > 0.0) || !std::isfinite(range)) {
    std::sort(list, list + len, by_score);
    return ix;
  }
  ix.cells = len / INDEX_LOAD;
  ix.per = ix.cells / range;
  auto cell_of = [&](const double v) { return ix.cell_of(v); };
  if (len <= FINE_SORT) {
    // room: the cells' first entries (cells + 1), then their next free
    // slots (cells).
    place_sort(list, len, ix.cells, cell_of, room, room + ix.cells + 1);
    return ix;
  }
  // The buckets' bounds and slots fit in room past the index's cells.
  R_xlen_t *const bucket_first = room + ix.cells + 1;
  R_xlen_t *const bucket_next = bucket_first + SORT_BUCKETS + 1;
  const double per = SORT_BUCKETS / range;
  auto bucket_of = [=](const double v) -> R_xlen_t {
    const double b = (v - lo) * per;
    if (!(b < SORT_BUCKETS)) return SORT_BUCKETS - 1;
    return b > 0.0 ? static_cast<R_xlen_t>(b) : 0;
  };
  place_sort(list, len, SORT_BUCKETS, bucket_of, bucket_first, bucket_next);
  fill_rooms(ix, list, len, room);
  return ix;
}

// Indexes a sorted list of len entries in room (len slots).
inline ListIndex index_sorted(const Entry *const list, const R_xlen_t len,
                              R_xlen_t *const room) {
  const double lo = list[0].score;
  const double hi = list[len - 1].score;
  ListIndex ix{list, len, 0, lo, hi, 0.0, room};
  const double range = hi - lo;
  if (len < INDEX_LEAST || !(range > 0.0) || !std::isfinite(range)) return ix;
  ix.cells = len / INDEX_LOAD;
  ix.per = ix.cells / range;
  fill_rooms(ix, list, len, room);
  return ix;
}

// B's outcomes tie in score far more often than chance would have it (at
// p proportional to 1:K, nine in ten of a list's entries have exactly the
// score of another: the scores are sums of a few logs whose values
// coincide), so the list merges equal scores as they come, by a hash
// table of the scores listed so far, and holds one entry per score. The
// table lives in the index's room (free until the list is sorted), as
// buckets of two slots: a score's bits and its entry, -1 for none. It
// starts small, to stay in the cache, and doubles when half full, up to
// MERGE_MOST buckets or a quarter of the split's bound on the list; past
// that the entries that follow are listed one by one (the pass over the
// sorted list merges those). Those limits do not depend on the list's
// cap, so a list of any cap holds the same entries: a table that would
// outgrow the room stops the search as a full list does (the plan's
// whole list always has the room). An entry's mass is kept while merging
// as its first log mass and a factor, the sum of its ties' masses
// relative to it, stored from the list's far end down (the entries then
// fill at most a quarter of the list, so the two never meet); the factors
// are folded into the log masses when the merging ends.
constexpr R_xlen_t MERGE_FIRST = 1024;  // buckets of the first table
constexpr R_xlen_t MERGE_MOST = 131072;  // and of the largest (2 MB)
constexpr R_xlen_t MERGE_START = 16384;  // entries listed before it starts
constexpr double MERGE_TIES = 0.3;        // the least share of ties it goes on at
enum Listed { NEW, MERGED, NO_ROOM };

struct Merger {
  Entry *list;
  R_xlen_t *room;
  double *factor;     // factor[-i]: entry i's
  R_xlen_t buckets;   // 0: not merging
  R_xlen_t most;      // the most buckets the table takes
  R_xlen_t room_len;  // the room's slots
  int shift;          // 64 - log2(buckets)

  static std::uint64_t bits(const double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
  }
  R_xlen_t bucket_of(const double v) const {
    return static_cast<R_xlen_t>((bits(v) * 0x9E3779B97F4A7C15ULL) >> shift);
  }
  // Entry i into the table (its score not there yet).
  void place(const R_xlen_t i) {
    R_xlen_t b = bucket_of(list[i].score);
    while (room[2 * b + 1] >= 0) b = (b + 1) & (buckets - 1);
    const std::uint64_t u = bits(list[i].score);
    std::memcpy(room + 2 * b, &u, sizeof u);
    room[2 * b + 1] = i;
  }
  void size_to(const R_xlen_t n_buckets, const R_xlen_t len) {
    buckets = n_buckets;
    shift = 64;
    for (R_xlen_t b = buckets; b > 1; b /= 2) --shift;
    for (R_xlen_t b = 0; b < buckets; ++b) room[2 * b + 1] = -1;
    for (R_xlen_t i = 0; i < len; ++i) place(i);
  }
  // Ends the merging: each entry's mass as one log. Once only: the
  // factors are not reset, and entries listed after the merging ended
  // have none (their slots hold whatever an earlier list left there).
  void fold(const R_xlen_t len) {
    if (buckets == 0) return;
    for (R_xlen_t i = 0; i < len; ++i) {
      const double w = factor[-i];
      if (w != 1.0) list[i].log_mass += std::log(w);
    }
    buckets = 0;
  }
  // Lists (score, lm) as the list's entry len: merged into an entry
  // already listed, or new (the caller lists it), or NO_ROOM.
  Listed merged(const double score, const double lm, const R_xlen_t len) {
    if (buckets == 0) return NEW;
    R_xlen_t b = bucket_of(score);
    const std::uint64_t u = bits(score);
    for (;;) {
      const R_xlen_t i = room[2 * b + 1];
      if (i < 0) break;
      std::uint64_t v;
      std::memcpy(&v, room + 2 * b, sizeof v);
      if (v == u) {
        // The factor stays at most the number of ties: the larger mass
        // is the base.
        double &w = factor[-i];
        const double base = list[i].log_mass;
        if (lm == base) {
          w += 1.0;
        } else if (lm < base) {
          if (lm > -std::numeric_limits<double>::infinity()) {
            w += std::exp(lm - base);
          }
        } else {
          w = w * std::exp(base - lm) + 1.0;
          list[i].log_mass = lm;
        }
        return MERGED;
      }
      b = (b + 1) & (buckets - 1);
    }
    // A new score: the table takes it unless it is half full.
    if (2 * (len + 1) > buckets) {
      if (buckets >= most) {
        fold(len);
        return NEW;
      }
      if (2 * (2 * buckets) > room_len) return NO_ROOM;
      size_to(2 * buckets, len);
      b = bucket_of(score);
      while (room[2 * b + 1] >= 0) b = (b + 1) & (buckets - 1);
    }
    std::memcpy(room + 2 * b, &u, sizeof u);
    room[2 * b + 1] = len;
    factor[-len] = 1.0;
    return NEW;
  }
};

// Lists B's outcomes at nb trials that the most and least A can add
// (a_lo, a_hi) leave undecided, adding those that count whatever A adds;
// split_m is the split's log mass. Entries of equal score are merged as
// they come (Merger), mostly. Returns the entries listed; a list that
// outgrows its cap stops the search.
inline R_xlen_t list_half_b(Search *const s, const int nb, const double base,
                            const double a_lo, const double a_hi,
                            const double split_m) {
  Entry *const list = reinterpret_cast<Entry *>(s->list);
  R_xlen_t len = 0;
  const R_xlen_t cap = s->list_cap;
  Merger merge{list, reinterpret_cast<R_xlen_t *>(s->index),
               s->list + 2 * cap - 1, 0, 0, cap, 64};
  // The table's buckets, each two slots of the room at most half full,
  // take a quarter of their entries' slots: at most a quarter of the
  // split's bound on the list (meet_list_bound()), which the plan's whole
  // list has.
  const double bound = meet_list_bound(s->split, s->n);
  merge.most = MERGE_FIRST;
  while (merge.most < MERGE_MOST && 4.0 * (2 * merge.most) <= bound) {
    merge.most *= 2;
  }
  // Short lists are sorted fast enough as they are (at K = 9, n = 200 a
  // list of 12,000 entries ties in a third of them, and merging cost more
  // than it saved), so the merging starts at MERGE_START entries, over
  // those listed so far, in place. A list whose room could not take
  // that many is full there.
  bool may_merge = 4.0 * MERGE_START <= bound;
  auto start = [&]() {
    may_merge = false;
    if (cap < 4 * MERGE_START) return false;
    merge.size_to(MERGE_FIRST, 0);
    const R_xlen_t listed = len;
    len = 0;
    for (R_xlen_t i = 0; i < listed; ++i) {
      const Entry e = list[i];
      // (The room holds the table this takes: listed <= cap / 4.)
      if (merge.merged(e.score, e.log_mass, len) == NEW) list[len++] = e;
    }
    // Where fewer than MERGE_TIES of those tied, the rest will not pay
    // for the merging either (K = 9, n = 200: a quarter tied there, and a
    // third of the whole list; K = 16, n = 50: a third there, nine in
    // ten of the whole).
    if (len > (1.0 - MERGE_TIES) * listed) merge.fold(len);
    return true;
  };
  walk_half(
      s, 0, s->split - 1, nb, s->lfact[nb], base, nb * s->log_part[0], a_lo,
      a_hi, [&](const double lm) { add_mass(s, split_m + lm); },
      [&](const double score, const double lm) {
        const Listed how = merge.merged(score, lm, len);
        if (how == MERGED) return;
        if (how == NO_ROOM || len == cap) {
          s->list_full = true;
          s->stopped = true;
          return;
        }
        list[len].score = score;
        list[len].log_mass = lm;
        ++len;
        if (len == MERGE_START && may_merge && !start()) {
          s->list_full = true;
          s->stopped = true;
        }
      });
  merge.fold(len);
  return len;
}

// A's outcomes that can go either way, against B's sorted list of
// running masses: each adds its mass times the running mass of the
// entries it counts with. On a line, that is a sum over its points of a
// binomial term times a running mass, and an exp per point cost a third
// of a long search (K = 5, n = 1000, a tail). So a line's points are
// summed outwards from the peak, in a run each side: the binomial terms as
// ratios of their neighbours (as for_tails() sums a tail), and the running
// masses as linear values, `lin`, each relative to its block of BLOCK in
// log scale below the list's top (a far tail's counts lie far below the
// list's whole mass, past the doubles' range). A run is added to the count
// as one term per stretch of points within a block and at most ANCHOR
// long, each stretch anchored at its first point's exact log mass, which
// bounds the ratios' drift to a few dozen roundings.
constexpr double BLOCK = 600.0;
constexpr int ANCHOR = 64;
constexpr int STEPS_ON = 4;  // entries a count steps on before it searches
constexpr int RUN_LEAST = 4;  // points of the shortest run summed as one

struct CountA {
  Search *s;
  const ListIndex *ix;
  const Entry *list;
  double *lin;  // null: the list's room had no space for them
  double top;   // at or above the list's whole running mass
  double split_m;
  // p_j / p_last and its inverse, for the lines that end A
  double odds;
  double inv_odds;

  // A running mass's depth below the top, in blocks; its block is the
  // depth's floor.
  double depth(const double log_mass) const {
    return (top - log_mass) * (1.0 / BLOCK);
  }
  // Entry i's running mass relative to its block, d its depth.
  double lin_of(const R_xlen_t i, const double d) const {
    double &v = lin[i];
    if (std::isnan(v)) {
      const double lm = list[i].log_mass;
      v = lm > -std::numeric_limits<double>::infinity()
              ? std::exp(lm - (top - BLOCK * std::floor(d)))
              : 0.0;
    }
    return v;
  }
  // The count of entries at or below cut, from the count i at a cut
  // before it: the same, or a few entries on, where the cut grew a
  // little, else the index's search. The cuts along a run only grow in
  // exact arithmetic, but rounding may move one back: that count then
  // comes from the index, too.
  R_xlen_t count_from(R_xlen_t i, const double cut) const {
    if (i > 0 && list[i - 1].score > cut) return ix->count_at_most(cut);
    for (int step = 0; step < STEPS_ON; ++step) {
      if (i == ix->len || list[i].score > cut) return i;
      ++i;
    }
    return ix->count_at_most(cut);
  }
  void operator()(const double score, const double lm) const {
    // Entries with list score (base included) + score <= thr.
    const R_xlen_t i = ix->count_at_most(s->threshold - score);
    s->work += 1;
    if (i > 0) add_mass(s, split_m + lm + list[i - 1].log_mass);
  }
  // Whether it takes long lines whole: where the room had space for lin.
  bool sums_runs() const { return lin != nullptr; }
  // A long line (walk_line()).
  void line(const LinePoints &l) const {
    const bool skips = l.skip_lo <= l.skip_hi;
    const int left = skips ? l.skip_lo - 1 : l.peak;
    const int right = skips ? l.skip_hi + 1 : l.peak + 1;
    // A run of a few points costs what they cost one by one (an exp to
    // add it, where each point's own would do), and the lines of many
    // categories over few trials hold a few each: those go one by one.
    if (left - l.lo + 1 >= RUN_LEAST) {
      run(l, left, l.lo, -1);
    } else {
      points(l, left, l.lo, -1);
    }
    if (l.hi - right + 1 >= RUN_LEAST) {
      run(l, right, l.hi, 1);
    } else {
      points(l, right, l.hi, 1);
    }
  }
  // The points from z to end one by one, each added with its own exp.
  void points(const LinePoints &l, int z, const int end, const int dir) const {
    for (; (dir > 0 ? z <= end : z >= end) && !s->stopped && keep_going(s);
         z += dir) {
      s->work += 1;
      (*this)(l.score(s, z), l.log_mass(s, z));
    }
  }
  // The points from z to end, a step dir at a time: away from the peak,
  // so the count of entries each counts with only grows.
  void run(const LinePoints &l, int z, const int end, const int dir) const {
    const double thr = s->threshold;
    const double *const inv = s->inv;
    double anchor = 0.0;  // the stretch's first log mass
    double at = std::numeric_limits<double>::quiet_NaN();  // and block
    double w = 1.0;        // the point's mass relative to the anchor
    double sum = 0.0;
    int since = 0;
    R_xlen_t i = 0;  // the count of the point before
    auto flush = [&]() {
      if (sum > 0.0) add_scaled(s, split_m + anchor + top - BLOCK * at, sum);
      sum = 0.0;
    };
    for (const int from = z;
         (dir > 0 ? z <= end : z >= end) && !s->stopped && keep_going(s);
         z += dir) {
      // The step from the point before: binomial terms' ratio.
      if (z != from) {
        w *= dir > 0 ? (l.r - z + 1) * inv[z] * odds
                     : (z + 1) * inv[l.r - z] * inv_odds;
      }
      s->work += 1;
      i = count_from(i, thr - l.score(s, z));
      s->work += 1;
      if (i > 0) {
        // (Comparisons, not the floor: this runs at every point.)
        const double d = depth(list[i - 1].log_mass);
        if (!(d >= at && d < at + 1.0) || since == ANCHOR ||
            !(w > 1e-280 && w < 1e280)) {
          flush();
          anchor = l.log_mass(s, z);
          at = std::floor(d);
          w = 1.0;
          since = 0;
        }
        sum += w * lin_of(i - 1, d);
        ++since;
      }
    }
    flush();
  }
};

template <>
struct SumsRuns<CountA> {
  static constexpr bool value = true;
};

// Walks A's outcomes at m trials against B's list of len entries: each
// outcome adds the mass of the entries it counts with.
inline void count_half_a(Search *const s, const int m, const R_xlen_t len,
                         const double split_m) {
  Entry *const list = reinterpret_cast<Entry *>(s->list);
  R_xlen_t *const room = reinterpret_cast<R_xlen_t *>(s->index);
  double least = 0.0;
  double top = 0.0;
  sort_index(list, len, room, &least, &top);
  // The running mass of the list, as a log, in place of each entry's own
  // mass: in a far tail the entries an A outcome counts (the lowest
  // scores) can lie far below the list's largest mass, where a running
  // sum relative to that one would be 0. Each prefix is kept relative to
  // its own largest term, compensated, as the count is. A lookup then
  // reads its count's running mass next to the score it stopped at, so
  // a run of equal scores needs only its last entry: the list keeps one
  // entry per score (at p proportional to 1:K most of a list's entries
  // tie with another) and is indexed again.
  //
  // The lines of A take the running masses as linear values too (CountA),
  // each relative to its block below `top`, at or above the list's whole
  // mass. Where every entry's mass lies within a block of the top (near
  // the null, nearly always), the running masses are summed in linear
  // scale relative to the top instead, which gives those values with no
  // exp of their own; elsewhere each is found when a point first needs it
  // (A may visit a few of a long list's entries: one line a split at
  // K = 5, split 3). They go in the room past the index (whose cells are
  // at most a quarter of the entries), where it has space for them: all
  // but lists near the cap.
  // (One more than log len: the whole, rounded, stays below the top, so
  // that no depth is below 0.)
  top += std::log(static_cast<double>(len)) + 1.0;
  const R_xlen_t lin_at = len / INDEX_LOAD + 1;
  double *const lin = lin_at + len <= s->list_cap ? s->index + lin_at : nullptr;
  // The linear sum is the running sum's own with its scale held at the
  // top, which every entry then lies below, within the doubles' range.
  const bool linear = lin != nullptr && least >= top - (BLOCK - 1.0);
  plivex::LogSum running;
  if (linear) running.scale = top;
  R_xlen_t kept = 0;
  for (R_xlen_t i = 0; i < len; ++i) {
    running.add(list[i].log_mass, 1.0);
    if (i + 1 < len && list[i + 1].score == list[i].score) continue;
    list[kept].score = list[i].score;
    list[kept].log_mass = running.log();
    if (linear) lin[kept] = running.sum + running.comp;
    ++kept;
  }
  if (lin != nullptr && !linear) {
    std::fill(lin, lin + kept, std::numeric_limits<double>::quiet_NaN());
  }
  s->work += 3.0 * len;
  const ListIndex ix = index_sorted(list, kept, room);
  // A's scores (without the constant) against the list's (with it).
  const double odds = std::exp(s->log_prob[s->k - 2] - s->log_prob[s->k - 1]);
  const double whole = list[kept - 1].log_mass;
  const CountA count{s, &ix, list, lin, top, split_m, odds, 1.0 / odds};
  walk_half(
      s, s->split, s->k - 1, m, s->lfact[m], 0.0, m * s->log_part[s->split],
      ix.lo, ix.hi,
      [&](const double lm) { add_mass(s, split_m + lm + whole); }, count);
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
  // Each split is checked against the work limit and for an interrupt:
  // those settled at once (ALL, NONE) open no node that would check.
  for (int t = 0; t <= 2 * n + 1 && !s->stopped && keep_going(s); ++t) {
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
