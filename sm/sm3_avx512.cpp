// SM3 on AVX-512: one message with BMI2 rounds and the message expansion in
// AVX-512VL (vprold rotations, three-way XORs in one vpternlogd), see
// sm/sm3_x86.h; sixteen independent messages at once, one per 32-bit lane
// of 512-bit registers, the Boolean functions and P0/P1 each one vpternlogd.
#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start some results from a deliberately
// undefined register value, which its uninitialised-use warnings flag at
// every inlined call.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "sm/sm3_x86.h"

#include "sm/sm3_lanes.h"
#include "sm/sm3_variant.h"

namespace {

using sm3_x86::X;

struct Avx512Ops {
  template <int N>
  static X rol(X x) {
    return _mm_rol_epi32(x, N);
  }
  static X xor3(X a, X b, X c) { return _mm_ternarylogic_epi32(a, b, c, 0x96); }
};

void compress(std::uint32_t v[8], std::uint32_t reg[8], const std::uint8_t* data,
              std::size_t nblocks) {
  sm3_x86::compress_blocks<Avx512Ops>(v, reg, data, nblocks);
}

// ---- Sixteen messages, one per lane ------------------------------------------------

using Z = __m512i;

template <int N>
inline Z zrol(Z x) {
  return _mm512_rol_epi32(x, N);
}
template <int Imm>
inline Z zt(Z a, Z b, Z c) {
  return _mm512_ternarylogic_epi32(a, b, c, Imm);
}
inline Z zadd(Z a, Z b) { return _mm512_add_epi32(a, b); }

// Rows i of a 16x16 matrix of words (row i in r[i]) become columns.
inline void transpose16(Z r[16]) {
  Z t[16], u[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    u[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  // u[4g + k], 128-bit part L: rows 4g..4g+3 of column 4L + k. A 4x4
  // transpose of the 128-bit parts puts column 4L + k in r[4L + k].
  for (int k = 0; k < 4; ++k) {
    const Z v0 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0x44);
    const Z v1 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0xEE);
    const Z v2 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0x44);
    const Z v3 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0xEE);
    r[k] = _mm512_shuffle_i32x4(v0, v2, 0x88);
    r[4 + k] = _mm512_shuffle_i32x4(v0, v2, 0xDD);
    r[8 + k] = _mm512_shuffle_i32x4(v1, v3, 0x88);
    r[12 + k] = _mm512_shuffle_i32x4(v1, v3, 0xDD);
  }
}

struct Lanes16 {
  static constexpr std::size_t kLanes = 16;
  using State = Z;
  static void init(Z s[8]) {
    for (int i = 0; i < 8; ++i) s[i] = _mm512_set1_epi32(int(kSm3Iv[i]));
  }
  static void compress(Z s[8], const std::uint8_t* const block[16], std::uint32_t active) {
    const Z swap = _mm512_broadcast_i32x4(
        _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
    Z w[68];
    for (int lane = 0; lane < 16; ++lane) w[lane] = _mm512_loadu_si512(block[lane]);
    transpose16(w);
    for (int i = 0; i < 16; ++i) w[i] = _mm512_shuffle_epi8(w[i], swap);
    for (int j = 16; j < 68; ++j) {
      const Z x = zt<0x96>(w[j - 16], w[j - 9], zrol<15>(w[j - 3]));
      w[j] = zt<0x96>(zt<0x96>(x, zrol<15>(x), zrol<23>(x)), zrol<7>(w[j - 13]), w[j - 6]);
    }
    Z a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    for (int j = 0; j < 64; ++j) {
      const Z a12 = zrol<12>(a);
      const Z ss1 = zrol<7>(zadd(zadd(a12, _mm512_set1_epi32(int(sm3_x86::rotl32(
                                                j < 16 ? 0x79CC4519u : 0x7A879D8Au, unsigned(j))))),
                                 e));
      const Z ss2 = _mm512_xor_si512(ss1, a12);
      const Z ff = j < 16 ? zt<0x96>(a, b, c) : zt<0xE8>(a, b, c);  // XOR; majority
      const Z gg = j < 16 ? zt<0x96>(e, f, g) : zt<0xCA>(e, f, g);  // XOR; e ? f : g
      const Z tt1 = zadd(zadd(ff, d), zadd(ss2, _mm512_xor_si512(w[j], w[j + 4])));
      const Z tt2 = zadd(zadd(gg, h), zadd(ss1, w[j]));
      d = c;
      c = zrol<9>(b);
      b = a;
      a = tt1;
      h = g;
      g = zrol<19>(f);
      f = e;
      e = zt<0x96>(tt2, zrol<9>(tt2), zrol<17>(tt2));
    }
    const Z out[8] = {a, b, c, d, e, f, g, h};
    const __mmask16 k = __mmask16(active);
    for (int i = 0; i < 8; ++i) s[i] = _mm512_mask_xor_epi32(s[i], k, s[i], out[i]);
  }
  static void extract(const Z s[8], std::uint32_t words[8][16]) {
    for (int i = 0; i < 8; ++i) _mm512_storeu_si512(words[i], s[i]);
  }
};

void digest_many(const std::uint8_t* const* data, const std::size_t* len, std::size_t count,
                 std::uint8_t (*out)[32]) {
  sm3_lanes::digest_many<Lanes16>(data, len, count, out);
}

}  // namespace

const Sm3Variant kSm3Avx512 = {"avx512", SmLevel::avx512, SM_CPU_AVX512 | SM_CPU_AVX2 | SM_CPU_BMI2,
                               compress, digest_many};
#endif
