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


#include "sm/sm3_lanes.h"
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

struct Lanes8 {
  static constexpr std::size_t kLanes = 8;
  using State = V;
  static void init(V s[8]) {
    for (int i = 0; i < 8; ++i) s[i] = _mm256_set1_epi32(int(kSm3Iv[i]));
  }
  static void compress(V s[8], const std::uint8_t* const block[8], std::uint32_t active) {
    const V bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    compress8(s, block, _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(int(active)), bits), bits));
  }
  static void extract(const V s[8], std::uint32_t words[8][8]) {
    for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<V*>(words[i]), s[i]);
  }
};

void digest_many(const std::uint8_t* const* data, const std::size_t* len, std::size_t count,
                 std::uint8_t (*out)[32]) {
  sm3_lanes::digest_many<Lanes8>(data, len, count, out);
}

}  // namespace

const Sm3Variant kSm3Avx2 = {"avx2", SmLevel::avx2, SM_CPU_AVX2, nullptr, digest_many};
#endif
