// SM3 on AVX2: eight independent messages at once, one per 32-bit lane of
// 256-bit registers.
//
// A single message stays on the portable compression. The BMI2 rounds of
// sm/sm3_x86.h with the expansion in 128-bit AVX2 registers were measured
// slower than the portable code (0.83 against 1.0 of OpenSSL's speed on an
// AMD Zen 5): without AVX-512's rotation and three-way XOR, each four words
// of expansion take about 36 vector instructions, which the front end has to
// issue next to the rounds' 31 per round.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstring>

#include "sm/sm3_variant.h"

namespace {

constexpr std::uint32_t rotl(std::uint32_t x, unsigned n) {
  n &= 31;
  return n == 0 ? x : (x << n) | (x >> (32 - n));
}

struct RoundConstants {
  std::uint32_t k[64];
  constexpr RoundConstants() : k() {
    for (unsigned j = 0; j < 64; ++j) k[j] = rotl(j < 16 ? 0x79CC4519u : 0x7A879D8Au, j);
  }
};
constexpr RoundConstants kT;

// ---- Eight messages, one per lane ------------------------------------------------

using V = __m256i;
inline V vx(V a, V b) { return _mm256_xor_si256(a, b); }
inline V vadd(V a, V b) { return _mm256_add_epi32(a, b); }
template <int N>
inline V vrol(V x) {
  if constexpr (N == 8) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12,
                                                   13, 14, 3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10,
                                                   15, 12, 13, 14));
  } else if constexpr (N == 16) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15,
                                                   12, 13, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9,
                                                   14, 15, 12, 13));
  } else {
    return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
  }
}
inline V vp0(V x) { return vx(x, vx(vrol<9>(x), vrol<17>(x))); }
inline V vp1(V x) { return vx(x, vx(vrol<15>(x), vrol<23>(x))); }

// Rows i of an 8x8 matrix of words (row i in r[i]) become columns.
inline void transpose8(V r[8]) {
  V t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
    r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
  }
}

// One block of each of the eight lanes; lanes outside `active` keep their
// chaining value.
void compress8(V s[8], const std::uint8_t* const block[8], V active) {
  const V swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1,
                                  0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  V w[68];
  for (int half = 0; half < 2; ++half) {
    V r[8];
    for (int lane = 0; lane < 8; ++lane)
      r[lane] = _mm256_loadu_si256(reinterpret_cast<const V*>(block[lane] + 32 * half));
    transpose8(r);
    // After the transpose r[i] holds word i (of this half) of every lane.
    for (int i = 0; i < 8; ++i) w[8 * half + i] = _mm256_shuffle_epi8(r[i], swap);
  }
  for (int j = 16; j < 68; ++j)
    w[j] = vx(vx(vp1(vx(vx(w[j - 16], w[j - 9]), vrol<15>(w[j - 3]))), vrol<7>(w[j - 13])), w[j - 6]);
  V a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
  for (int j = 0; j < 64; ++j) {
    const V a12 = vrol<12>(a);
    const V ss1 = vrol<7>(vadd(vadd(a12, e), _mm256_set1_epi32(int(kT.k[j]))));
    const V ss2 = vx(ss1, a12);
    V ff, gg;
    if (j < 16) {
      ff = vx(vx(a, b), c);
      gg = vx(vx(e, f), g);
    } else {
      ff = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(_mm256_or_si256(a, b), c));
      gg = _mm256_or_si256(_mm256_and_si256(e, f), _mm256_andnot_si256(e, g));
    }
    const V tt1 = vadd(vadd(ff, d), vadd(ss2, vx(w[j], w[j + 4])));
    const V tt2 = vadd(vadd(gg, h), vadd(ss1, w[j]));
    d = c;
    c = vrol<9>(b);
    b = a;
    a = tt1;
    h = g;
    g = vrol<19>(f);
    f = e;
    e = vp0(tt2);
  }
  const V out[8] = {a, b, c, d, e, f, g, h};
  for (int i = 0; i < 8; ++i) s[i] = vx(s[i], _mm256_and_si256(out[i], active));
}

// Up to eight messages: every lane runs its message's whole blocks, then its
// padded last one or two blocks from a buffer of its own; a lane that has
// finished is masked out of the remaining rounds.
void digest8(const std::uint8_t* const* data, const std::size_t* len, std::size_t count,
             std::uint8_t (*out)[32]) {
  alignas(32) static constexpr std::uint8_t kNothing[64] = {};
  alignas(32) std::uint8_t tail[8][128];
  std::size_t full[8], total[8], most = 0;
  std::memset(tail, 0, sizeof tail);
  for (std::size_t i = 0; i < 8; ++i) {
    if (i >= count) {
      full[i] = total[i] = 0;
      continue;
    }
    full[i] = len[i] / 64;
    const std::size_t rest = len[i] % 64;
    std::memcpy(tail[i], data[i] + 64 * full[i], rest);
    tail[i][rest] = 0x80;
    const std::size_t tail_blocks = rest < 56 ? 1 : 2;
    const std::uint64_t bits = std::uint64_t(len[i]) << 3;
    for (int k = 0; k < 8; ++k)
      tail[i][64 * tail_blocks - 1 - k] = std::uint8_t(bits >> (8 * k));
    total[i] = full[i] + tail_blocks;
    if (total[i] > most) most = total[i];
  }
  V s[8];
  for (int i = 0; i < 8; ++i) s[i] = _mm256_set1_epi32(int(kSm3Iv[i]));
  for (std::size_t b = 0; b < most; ++b) {
    const std::uint8_t* block[8];
    alignas(32) std::int32_t mask[8];
    for (std::size_t i = 0; i < 8; ++i) {
      if (b < full[i])
        block[i] = data[i] + 64 * b;
      else if (b < total[i])
        block[i] = tail[i] + 64 * (b - full[i]);
      else
        block[i] = kNothing;
      mask[i] = b < total[i] ? -1 : 0;
    }
    compress8(s, block, _mm256_load_si256(reinterpret_cast<const V*>(mask)));
  }
  alignas(32) std::uint32_t words[8][8];
  for (int i = 0; i < 8; ++i) _mm256_store_si256(reinterpret_cast<V*>(words[i]), s[i]);
  for (std::size_t lane = 0; lane < count && lane < 8; ++lane)
    for (int i = 0; i < 8; ++i) {
      const std::uint32_t x = words[i][lane];
      out[lane][4 * i] = std::uint8_t(x >> 24);
      out[lane][4 * i + 1] = std::uint8_t(x >> 16);
      out[lane][4 * i + 2] = std::uint8_t(x >> 8);
      out[lane][4 * i + 3] = std::uint8_t(x);
    }
  volatile std::uint8_t* wipe = &tail[0][0];
  for (std::size_t i = 0; i < sizeof tail; ++i) wipe[i] = 0;
}

}  // namespace

void sm3_avx2_digest_many(const std::uint8_t* const* data, const std::size_t* len,
                          std::size_t count, std::uint8_t (*out)[32]) {
  for (std::size_t i = 0; i < count; i += 8)
    digest8(data + i, len + i, count - i < 8 ? count - i : 8, out + i);
}

const Sm3Variant kSm3Avx2 = {"avx2", SmLevel::avx2, SM_CPU_AVX2, nullptr, sm3_avx2_digest_many};
#endif
