// SM4 on vector registers, shared by the vector variants: each variant's
// source file is compiled for its instruction set and instantiates the
// template below with its register width and S-box.
//
// Blocks are loaded a register's worth at a time (two blocks per 256-bit,
// four per 512-bit register), byte-swapped to host-order words and
// transposed so that register j holds word j of every block: one round is
// then the same few instructions for all blocks. The S-box is either the AES
// S-box (AESENCLAST with a zero round key) between two affine maps, each a
// pair of 16-entry nibble lookups (PSHUFB), or two GFNI affine
// instructions, the second with the inversion in GF(2^8). Neither touches
// memory at an address that depends on the data or the key: every path here
// runs in constant time.
//
// Only for inclusion into the variants' source files (internal linkage
// throughout, so nothing compiled for one instruction set is shared).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// The S-box as affine maps around the AES S-box (AES-NI) or the AES field
// inversion (GFNI); derived from the field isomorphism between SM4's and
// AES's GF(2^8).
alignas(16) constexpr std::uint8_t kPreLo[16] = {0x3E, 0xB2, 0x0E, 0x82, 0xBB, 0x37, 0x8B, 0x07,
                                                 0xA1, 0x2D, 0x91, 0x1D, 0x24, 0xA8, 0x14, 0x98};
alignas(16) constexpr std::uint8_t kPreHi[16] = {0x00, 0xDC, 0x2E, 0xF2, 0xC5, 0x19, 0xEB, 0x37,
                                                 0x08, 0xD4, 0x26, 0xFA, 0xCD, 0x11, 0xE3, 0x3F};
alignas(16) constexpr std::uint8_t kPostLo[16] = {0x6C, 0xD4, 0xA6, 0x1E, 0x52, 0xEA, 0x98, 0x20,
                                                  0x0B, 0xB3, 0xC1, 0x79, 0x35, 0x8D, 0xFF, 0x47};
alignas(16) constexpr std::uint8_t kPostHi[16] = {0x00, 0xE0, 0x50, 0xB0, 0x9D, 0x7D, 0xCD, 0x2D,
                                                  0xC0, 0x20, 0x90, 0x70, 0x5D, 0xBD, 0x0D, 0xED};
constexpr std::uint64_t kGfniPre = 0x4C287DB91A22505DULL;
constexpr int kGfniPreConst = 0x3E;
constexpr std::uint64_t kGfniPost = 0xF3AB34A974A6B589ULL;
constexpr int kGfniPostConst = 0xD3;

// Byte shuffles within each 128-bit lane: out[j] = in[mask[j]].
struct Shuffle {
  alignas(16) std::uint8_t m[16];
};
constexpr Shuffle rotate_words(unsigned bytes) {  // each 32-bit word left by 8·bytes bits
  Shuffle s{};
  for (unsigned j = 0; j < 16; ++j) s.m[j] = std::uint8_t((j & ~3u) | ((j + 4 - bytes) & 3u));
  return s;
}
constexpr Shuffle compose(const Shuffle& first, const Shuffle& then) {
  Shuffle s{};
  for (unsigned j = 0; j < 16; ++j) s.m[j] = first.m[then.m[j]];
  return s;
}
constexpr Shuffle kIdentity = rotate_words(0);
// AESENCLAST shifts rows before substituting; this puts the bytes back.
constexpr Shuffle kInvShiftRows = {{0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3}};
constexpr Shuffle kByteSwap = {{3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12}};

template <bool Shifted>
struct RotationMasks {
  static constexpr Shuffle base = Shifted ? kInvShiftRows : kIdentity;
  static constexpr Shuffle r0 = compose(base, kIdentity);
  static constexpr Shuffle r8 = compose(base, rotate_words(1));
  static constexpr Shuffle r16 = compose(base, rotate_words(2));
  static constexpr Shuffle r24 = compose(base, rotate_words(3));
};

// ---- 256-bit registers ------------------------------------------------------

struct Ymm {
  using V = __m256i;
  static constexpr std::size_t kBlocksPerReg = 2;
  static V load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
  static void store(std::uint8_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
  static V lanes(const std::uint8_t* m) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(m)));
  }
  static V bcast32(std::uint32_t x) { return _mm256_set1_epi32(int(x)); }
  static V bcast64(std::uint64_t x) { return _mm256_set1_epi64x(std::int64_t(x)); }
  static V bcast8(int x) { return _mm256_set1_epi8(char(x)); }
  static V x(V a, V b) { return _mm256_xor_si256(a, b); }
  static V x3(V a, V b, V c) { return x(x(a, b), c); }
  static V shuf(V a, V m) { return _mm256_shuffle_epi8(a, m); }
  static V lo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
  static V hi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
  static V lo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
  static V hi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
  static V rol2(V a) { return _mm256_or_si256(_mm256_slli_epi32(a, 2), _mm256_srli_epi32(a, 30)); }
  static V nibble_lookup(V a, V lo, V hi, V mask) {
    const V l = _mm256_and_si256(a, mask);
    const V h = _mm256_and_si256(_mm256_srli_epi16(a, 4), mask);
    return x(_mm256_shuffle_epi8(lo, l), _mm256_shuffle_epi8(hi, h));
  }
  static std::uint32_t low32(V a) { return std::uint32_t(_mm256_cvtsi256_si32(a)); }
};

// ---- S-boxes ------------------------------------------------------------------
// Each gives the substituted bytes and whether they still sit where
// AESENCLAST's row shift put them.

#ifdef SM4_SIMD_AESNI
struct AesniSbox {
  using R = Ymm;
  static constexpr bool kShifted = true;
  static R::V sub(R::V a) {
    const R::V mask = R::bcast8(0x0F);
    a = R::nibble_lookup(a, R::lanes(kPreLo), R::lanes(kPreHi), mask);
#if defined(SM4_SIMD_VAES)
    a = _mm256_aesenclast_epi128(a, _mm256_setzero_si256());
#else
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_aesenclast_si128(_mm256_castsi256_si128(a), zero);
    const __m128i hi = _mm_aesenclast_si128(_mm256_extracti128_si256(a, 1), zero);
    a = _mm256_set_m128i(hi, lo);
#endif
    return R::nibble_lookup(a, R::lanes(kPostLo), R::lanes(kPostHi), mask);
  }
};
#endif

#ifdef SM4_SIMD_GFNI_AVX2
struct GfniSbox256 {
  using R = Ymm;
  static constexpr bool kShifted = false;
  static R::V sub(R::V a) {
    a = _mm256_gf2p8affine_epi64_epi8(a, R::bcast64(kGfniPre), kGfniPreConst);
    return _mm256_gf2p8affineinv_epi64_epi8(a, R::bcast64(kGfniPost), kGfniPostConst);
  }
};
#endif

// T = L(S(.)) on 256-bit registers: the rotations by whole bytes are
// shuffles (folded with the row shift where there is one), and
// L(s) = s ^ (s <<< 24) ^ ((s ^ (s <<< 8) ^ (s <<< 16)) <<< 2).
template <class Sbox>
struct Ymm256Round {
  using R = Ymm;
  using V = R::V;
  using M = RotationMasks<Sbox::kShifted>;
  static V t(V a) {
    const V y = Sbox::sub(a);
    const V s = Sbox::kShifted ? R::shuf(y, R::lanes(M::r0.m)) : y;
    const V t8 = R::shuf(y, R::lanes(M::r8.m));
    const V t16 = R::shuf(y, R::lanes(M::r16.m));
    const V t24 = R::shuf(y, R::lanes(M::r24.m));
    return R::x3(s, t24, R::rol2(R::x3(s, t8, t16)));
  }
  static V sub_only(V a) {
    const V y = Sbox::sub(a);
    return Sbox::kShifted ? R::shuf(y, R::lanes(M::r0.m)) : y;
  }
};

// ---- 512-bit registers --------------------------------------------------------

#ifdef SM4_SIMD_AVX512
struct Zmm {
  using V = __m512i;
  static constexpr std::size_t kBlocksPerReg = 4;
  static V load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
  static void store(std::uint8_t* p, V v) { _mm512_storeu_si512(p, v); }
  static V lanes(const std::uint8_t* m) {
    return _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(m)));
  }
  static V bcast32(std::uint32_t x) { return _mm512_set1_epi32(int(x)); }
  static V x(V a, V b) { return _mm512_xor_si512(a, b); }
  static V x3(V a, V b, V c) { return _mm512_ternarylogic_epi32(a, b, c, 0x96); }
  static V shuf(V a, V m) { return _mm512_shuffle_epi8(a, m); }
  static V lo32(V a, V b) { return _mm512_unpacklo_epi32(a, b); }
  static V hi32(V a, V b) { return _mm512_unpackhi_epi32(a, b); }
  static V lo64(V a, V b) { return _mm512_unpacklo_epi64(a, b); }
  static V hi64(V a, V b) { return _mm512_unpackhi_epi64(a, b); }
  static std::uint32_t low32(V a) { return std::uint32_t(_mm_cvtsi128_si32(_mm512_castsi512_si128(a))); }
};

struct Zmm512Round {
  using R = Zmm;
  using V = R::V;
  static V sub_only(V a) {
    a = _mm512_gf2p8affine_epi64_epi8(a, _mm512_set1_epi64(std::int64_t(kGfniPre)), kGfniPreConst);
    return _mm512_gf2p8affineinv_epi64_epi8(a, _mm512_set1_epi64(std::int64_t(kGfniPost)),
                                            kGfniPostConst);
  }
  static V t(V a) {
    const V s = sub_only(a);
    const V u = R::x3(s, _mm512_rol_epi32(s, 2), _mm512_rol_epi32(s, 10));
    return R::x3(u, _mm512_rol_epi32(s, 18), _mm512_rol_epi32(s, 24));
  }
};
#endif

// ---- The cipher -----------------------------------------------------------------

template <class Round>
struct Sm4Simd {
  using R = typename Round::R;
  using V = typename R::V;
  static constexpr std::size_t kSetBlocks = 4 * R::kBlocksPerReg;  // one set of four registers

  // Rows of a 4x4 matrix of words within each 128-bit lane become columns.
  static void transpose(V& a, V& b, V& c, V& d) {
    const V t0 = R::lo32(a, b), t1 = R::hi32(a, b), t2 = R::lo32(c, d), t3 = R::hi32(c, d);
    a = R::lo64(t0, t2);
    b = R::hi64(t0, t2);
    c = R::lo64(t1, t3);
    d = R::hi64(t1, t3);
  }

  template <int Sets>
  static void batch(const std::uint32_t* rk, const std::uint8_t* in, std::uint8_t* out) {
    constexpr std::size_t kRegBytes = 16 * R::kBlocksPerReg;
    const V swap = R::lanes(kByteSwap.m);
    V x[Sets][4];
#pragma GCC unroll 8
    for (int s = 0; s < Sets; ++s) {
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j)
        x[s][j] = R::shuf(R::load(in + (4 * s + j) * kRegBytes), swap);
      transpose(x[s][0], x[s][1], x[s][2], x[s][3]);
    }
#pragma GCC unroll 1
    for (int r = 0; r < 32; r += 4) {
#pragma GCC unroll 4
      for (int q = 0; q < 4; ++q) {
        const V k = R::bcast32(rk[r + q]);
#pragma GCC unroll 8
        for (int s = 0; s < Sets; ++s) {
          V* w = x[s];
          w[q] = R::x(w[q], Round::t(R::x(R::x3(w[(q + 1) & 3], w[(q + 2) & 3], w[(q + 3) & 3]), k)));
        }
      }
    }
#pragma GCC unroll 8
    for (int s = 0; s < Sets; ++s) {
      V* w = x[s];
      transpose(w[3], w[2], w[1], w[0]);
      R::store(out + (4 * s + 0) * kRegBytes, R::shuf(w[3], swap));
      R::store(out + (4 * s + 1) * kRegBytes, R::shuf(w[2], swap));
      R::store(out + (4 * s + 2) * kRegBytes, R::shuf(w[1], swap));
      R::store(out + (4 * s + 3) * kRegBytes, R::shuf(w[0], swap));
    }
  }

  // Batches of whole sets, the widest first. One round is a chain of about
  // a dozen dependent instructions, so the more independent sets a batch
  // interleaves, the closer it gets to the processor's throughput (spilling
  // some of the state to the stack costs less than waiting).
  template <int Sets>
  static void batches(const std::uint32_t* rk, const std::uint8_t*& in, std::size_t& blocks,
                      std::uint8_t*& out) {
    constexpr std::size_t kBatch = Sets * kSetBlocks;
    for (; blocks >= kBatch; blocks -= kBatch, in += 16 * kBatch, out += 16 * kBatch)
      batch<Sets>(rk, in, out);
  }

  static void crypt(const std::uint32_t rk[32], const std::uint8_t* in, std::size_t blocks,
                    std::uint8_t* out) {
    batches<8>(rk, in, blocks, out);
    batches<4>(rk, in, blocks, out);
    batches<2>(rk, in, blocks, out);
    batches<1>(rk, in, blocks, out);
    if (blocks == 0) return;
    // The last few blocks go through one set in a scratch buffer.
    alignas(64) std::uint8_t tail[16 * kSetBlocks] = {};
    std::memcpy(tail, in, 16 * blocks);
    batch<1>(rk, tail, tail);
    std::memcpy(out, tail, 16 * blocks);
    volatile std::uint8_t* wipe = tail;
    for (std::size_t i = 0; i < sizeof tail; ++i) wipe[i] = 0;
  }

  static std::uint32_t sub_word(std::uint32_t a) { return R::low32(Round::sub_only(R::bcast32(a))); }
};

}  // namespace
