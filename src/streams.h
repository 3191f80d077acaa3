// L'Ecuyer-CMRG streams, as parallel::nextRNGStream() makes them: each
// test of a batch draws from its own, and the batch computes them instead
// of R passing one seed vector per test.
#ifndef PLIVEX_STREAMS_H
#define PLIVEX_STREAMS_H

#include <cstdint>

namespace plivex {

// The six state words of a stream, .Random.seed[2:7] read as unsigned.
struct Stream {
  std::uint64_t s[6];
};

// The generator's two moduli, and the matrices that move a state 2^127
// steps on, to the start of the next stream (L'Ecuyer, Simard, Chen and
// Kelton 2002), one per component.
constexpr std::uint64_t STREAM_M1 = 4294967087u;
constexpr std::uint64_t STREAM_M2 = 4294944443u;
constexpr std::uint64_t A1P127[3][3] = {{2427906178u, 3580155704u, 949770784u},
                                        {226153695u, 1230515664u, 3580155704u},
                                        {1988835001u, 986791581u, 1230515664u}};
constexpr std::uint64_t A2P127[3][3] = {{1464411153u, 277697599u, 1610723613u},
                                        {32183930u, 1464411153u, 1022607788u},
                                        {2824425944u, 32183930u, 2093834863u}};

// Every entry is below its modulus, under 2^32, so a product fits in 64
// bits and a sum of three reduced ones does too.
inline void mat_vec(const std::uint64_t a[3][3], std::uint64_t *const v,
                    const std::uint64_t m) {
  std::uint64_t out[3];
  for (int i = 0; i < 3; ++i) {
    std::uint64_t acc = 0;
    for (int j = 0; j < 3; ++j) acc = (acc + a[i][j] * v[j] % m) % m;
    out[i] = acc;
  }
  for (int i = 0; i < 3; ++i) v[i] = out[i];
}

inline void mat_mul(const std::uint64_t a[3][3], const std::uint64_t b[3][3],
                    std::uint64_t out[3][3], const std::uint64_t m) {
  std::uint64_t c[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      std::uint64_t acc = 0;
      for (int l = 0; l < 3; ++l) acc = (acc + a[i][l] * b[l][j] % m) % m;
      c[i][j] = acc;
    }
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out[i][j] = c[i][j];
  }
}

// A jump of k streams at once: the two matrices raised to the k-th power
// by squaring, so that reaching a chunk's first stream costs log k
// products, not k, and tests k streams apart cost one product each.
struct Jump {
  std::uint64_t a1[3][3];
  std::uint64_t a2[3][3];
};

inline void make_jump(Jump *const jump, std::uint64_t k) {
  // Built in locals and copied at the end: g++ mistakes a struct member
  // passed as out[3][3] for a smaller object (-Wstringop-overflow).
  std::uint64_t p1[3][3], p2[3][3], q1[3][3], q2[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      p1[i][j] = A1P127[i][j];
      p2[i][j] = A2P127[i][j];
      q1[i][j] = q2[i][j] = i == j ? 1u : 0u;
    }
  }
  while (k > 0) {
    if (k & 1u) {
      mat_mul(q1, p1, q1, STREAM_M1);
      mat_mul(q2, p2, q2, STREAM_M2);
    }
    mat_mul(p1, p1, p1, STREAM_M1);
    mat_mul(p2, p2, p2, STREAM_M2);
    k >>= 1;
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      jump->a1[i][j] = q1[i][j];
      jump->a2[i][j] = q2[i][j];
    }
  }
}

inline void jump_stream(const Jump &jump, Stream *const st) {
  mat_vec(jump.a1, st->s, STREAM_M1);
  mat_vec(jump.a2, st->s + 3, STREAM_M2);
}

// The stream k streams on.
inline void advance_stream(Stream *const st, const std::uint64_t k) {
  Jump jump;
  make_jump(&jump, k);
  jump_stream(jump, st);
}

// From and to .Random.seed's words 2 to 7, R's ints holding the unsigned
// state.
inline void stream_from_seed(const int *const seed, Stream *const st) {
  for (int i = 0; i < 6; ++i) st->s[i] = static_cast<std::uint32_t>(seed[i + 1]);
}

inline void stream_to_seed(const Stream *const st, int *const seed) {
  for (int i = 0; i < 6; ++i) {
    seed[i + 1] = static_cast<int>(static_cast<std::uint32_t>(st->s[i]));
  }
}

}  // namespace plivex

#endif  // PLIVEX_STREAMS_H
