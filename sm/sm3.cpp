#include "sm/sm3.h"

#include <cstring>

#include "sm/sm3_variant.h"
#include "sm/words.h"

const std::uint32_t kSm3Iv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                 0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

namespace {

constexpr std::uint8_t kPadding[64] = {0x80};

using sm_words::rotl;

// T_j rotated left by j, one constant per round.
struct RoundConstants {
  std::uint32_t k[64];
  constexpr RoundConstants() : k() {
    for (unsigned j = 0; j < 64; ++j) k[j] = rotl(j < 16 ? 0x79CC4519u : 0x7A879D8Au, j);
  }
};
constexpr RoundConstants kT;

using sm_words::load_be32;
using sm_words::store_be32;

inline std::uint32_t p0(std::uint32_t x) { return x ^ rotl(x ^ rotl(x, 8), 9); }
inline std::uint32_t p1(std::uint32_t x) { return x ^ rotl(x ^ rotl(x, 8), 15); }

// FF and GG of rounds 16..63 in their shortest forms: majority, and a bitwise
// select of F or G by E.
inline std::uint32_t ff1(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return (x & y) | ((x | y) & z);
}
inline std::uint32_t gg1(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return ((y ^ z) & x) ^ z;
}
inline std::uint32_t ff0(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }

// One round. The eight registers are renamed rather than moved: after the
// round D holds the new A and H the new E, so the next call passes the
// variables rotated by one place.
#define SM3_ROUND(A, B, C, D, E, F, G, H, j, FF, GG, Wj, Wpj)    \
  do {                                                           \
    const std::uint32_t a12 = rotl(A, 12);                       \
    const std::uint32_t ss1 = rotl(a12 + E + kT.k[j], 7);        \
    const std::uint32_t ss2 = ss1 ^ a12;                         \
    const std::uint32_t tt1 = FF(A, B, C) + D + ss2 + (Wpj);     \
    const std::uint32_t tt2 = GG(E, F, G) + H + ss1 + (Wj);      \
    B = rotl(B, 9);                                              \
    F = rotl(F, 19);                                             \
    D = tt1;                                                     \
    H = p0(tt2);                                                 \
  } while (0)

// Message expansion, one word: W[j] from W[j-16], W[j-13], W[j-9], W[j-6], W[j-3].
#define SM3_EXPAND(w16, w13, w9, w6, w3) \
  (p1((w16) ^ (w9) ^ rotl((w3), 15)) ^ rotl((w13), 7) ^ (w6))

// Compresses nblocks consecutive 64-byte blocks, straight from the caller's
// data or from the context's block area. The sixteen message words of a block
// are read big-endian and expanded in a rolling window of sixteen words (W'j
// is formed where it is used), each new word computed right after the round
// that used the word it replaces; the window lives in registers and the
// stack, which measurably beats writing all 132 expansion words out.
void portable_compress(std::uint32_t v[8], std::uint32_t reg[8], const std::uint8_t* data,
                       std::size_t nblocks) {
  std::uint32_t v0 = v[0], v1 = v[1], v2 = v[2], v3 = v[3];
  std::uint32_t v4 = v[4], v5 = v[5], v6 = v[6], v7 = v[7];
  std::uint32_t a = reg[0], b = reg[1], c = reg[2], d = reg[3];
  std::uint32_t e = reg[4], f = reg[5], g = reg[6], h = reg[7];
  for (; nblocks > 0; --nblocks, data += 64) {
    std::uint32_t x[16];
    x[0] = load_be32(data + 0);
    x[1] = load_be32(data + 4);
    x[2] = load_be32(data + 8);
    x[3] = load_be32(data + 12);
    x[4] = load_be32(data + 16);
    x[5] = load_be32(data + 20);
    x[6] = load_be32(data + 24);
    x[7] = load_be32(data + 28);
    x[8] = load_be32(data + 32);
    x[9] = load_be32(data + 36);
    x[10] = load_be32(data + 40);
    x[11] = load_be32(data + 44);
    x[12] = load_be32(data + 48);
    x[13] = load_be32(data + 52);
    x[14] = load_be32(data + 56);
    x[15] = load_be32(data + 60);

    a = v0; b = v1; c = v2; d = v3; e = v4; f = v5; g = v6; h = v7;
    // Round j uses W[j] = x[j % 16] and W[j + 4] = x[(j + 4) % 16]; after
    // round j, x[j % 16] is replaced by W[j + 16].
#define R(A, B, C, D, E, F, G, H, j, FF, GG)                                              \
    SM3_ROUND(A, B, C, D, E, F, G, H, j, FF, GG, x[(j) % 16], x[(j) % 16] ^ x[((j) + 4) % 16]); \
    if ((j) < 52)                                                                        \
      x[(j) % 16] = SM3_EXPAND(x[(j) % 16], x[((j) + 3) % 16], x[((j) + 7) % 16],          \
                               x[((j) + 10) % 16], x[((j) + 13) % 16])
#define R4(j, FF, GG)                            \
    R(a, b, c, d, e, f, g, h, (j), FF, GG);       \
    R(d, a, b, c, h, e, f, g, (j) + 1, FF, GG);   \
    R(c, d, a, b, g, h, e, f, (j) + 2, FF, GG);   \
    R(b, c, d, a, f, g, h, e, (j) + 3, FF, GG)
    R4(0, ff0, ff0);
    R4(4, ff0, ff0);
    R4(8, ff0, ff0);
    R4(12, ff0, ff0);
    R4(16, ff1, gg1);
    R4(20, ff1, gg1);
    R4(24, ff1, gg1);
    R4(28, ff1, gg1);
    R4(32, ff1, gg1);
    R4(36, ff1, gg1);
    R4(40, ff1, gg1);
    R4(44, ff1, gg1);
    R4(48, ff1, gg1);
    R4(52, ff1, gg1);
    R4(56, ff1, gg1);
    R4(60, ff1, gg1);
#undef R4
#undef R
    v0 ^= a; v1 ^= b; v2 ^= c; v3 ^= d; v4 ^= e; v5 ^= f; v6 ^= g; v7 ^= h;
  }
  v[0] = v0; v[1] = v1; v[2] = v2; v[3] = v3;
  v[4] = v4; v[5] = v5; v[6] = v6; v[7] = v7;
  reg[0] = a; reg[1] = b; reg[2] = c; reg[3] = d;
  reg[4] = e; reg[5] = f; reg[6] = g; reg[7] = h;
}

#undef SM3_EXPAND
#undef SM3_ROUND

std::uint8_t* block_bytes(Sm3Context* ctx) { return reinterpret_cast<std::uint8_t*>(ctx->w); }

const Sm3Variant kPortable = {"portable", SmLevel::portable, 0, portable_compress, nullptr};

const Sm3Variant* const kVariants[] = {
    &kPortable,
#if defined(__x86_64__)
    &kSm3Avx2,
    &kSm3Avx512,
#endif
};

// The compression of this process, chosen once.
using CompressFn = void (*)(std::uint32_t*, std::uint32_t*, const std::uint8_t*, std::size_t);

CompressFn compress_of(const Sm3Variant& v) {
  return v.compress != nullptr ? v.compress : portable_compress;
}

void compress_blocks(Sm3Context* ctx, const std::uint8_t* data, std::size_t nblocks) {
  static const CompressFn compress = compress_of(sm3_variant());
  compress(ctx->v, ctx->reg, data, nblocks);
}

// sm3_init .. sm3_final on one variant's compression.
void digest_on(const Sm3Variant& v, const std::uint8_t* p, std::size_t len, std::uint8_t out[32]) {
  std::uint32_t state[8], reg[8] = {};
  std::memcpy(state, kSm3Iv, sizeof state);
  const std::size_t full = len / SM3_BLOCK_BYTES;
  const CompressFn compress = compress_of(v);
  compress(state, reg, p, full);
  std::uint8_t last[2 * SM3_BLOCK_BYTES] = {};
  const std::size_t rest = len % SM3_BLOCK_BYTES;
  std::memcpy(last, p + full * SM3_BLOCK_BYTES, rest);
  last[rest] = 0x80;
  const std::size_t tail_blocks = rest < 56 ? 1 : 2;
  const std::uint64_t bits = std::uint64_t(len) << 3;
  store_be32(last + 64 * tail_blocks - 8, std::uint32_t(bits >> 32));
  store_be32(last + 64 * tail_blocks - 4, std::uint32_t(bits));
  compress(state, reg, last, tail_blocks);
  for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, state[i]);
}

}  // namespace

const Sm3Variant* const* sm3_variants(std::size_t* count) {
  *count = sizeof kVariants / sizeof kVariants[0];
  return kVariants;
}

bool sm3_variant_usable(const Sm3Variant& v) { return sm_cpu_allows(v.level, v.features); }

const Sm3Variant& sm3_variant() {
  static const Sm3Variant& chosen = []() -> const Sm3Variant& {
    const Sm3Variant* best = &kPortable;
    for (const Sm3Variant* v : kVariants)
      if (sm3_variant_usable(*v)) best = v;
    return *best;
  }();
  return chosen;
}

void sm3_digest_with(const Sm3Variant& v, const void* data, std::size_t len, std::uint8_t out[32]) {
  static const std::uint8_t kNothing = 0;
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (p == nullptr) {  // no data is the empty message
    p = &kNothing;
    len = 0;
  }
  digest_on(v, p, len, out);
}

void sm3_digest_many_with(const Sm3Variant& v, const void* const* data, const std::size_t* len,
                          std::size_t count, std::uint8_t (*out)[32]) {
  if (data == nullptr || len == nullptr || out == nullptr) return;
  // Lanes are given a pointer each; absent data is the empty message.
  static const std::uint8_t kNothing = 0;
  constexpr std::size_t kGroup = 16;
  const std::uint8_t* p[kGroup];
  std::size_t n[kGroup];
  for (std::size_t done = 0; done < count; done += kGroup) {
    const std::size_t m = count - done < kGroup ? count - done : kGroup;
    for (std::size_t i = 0; i < m; ++i) {
      p[i] = static_cast<const std::uint8_t*>(data[done + i]);
      n[i] = p[i] == nullptr ? 0 : len[done + i];
      if (p[i] == nullptr) p[i] = &kNothing;
    }
    if (v.digest_many != nullptr && m > 1) {
      v.digest_many(p, n, m, out + done);
    } else {
      for (std::size_t i = 0; i < m; ++i) digest_on(v, p[i], n[i], out[done + i]);
    }
  }
}

int sm3_init(Sm3Context* ctx) {
  if (ctx == nullptr) return 0;
  std::memset(ctx, 0, sizeof *ctx);
  std::memcpy(ctx->v, kSm3Iv, sizeof kSm3Iv);
  return 1;
}

int sm3_update(Sm3Context* ctx, const void* data, std::uint32_t len) {
  if (ctx == nullptr || data == nullptr) return 0;
  if (len == 0) return 1;
  const auto* in = static_cast<const std::uint8_t*>(data);
  std::uint32_t left = len;
  std::uint8_t* block = block_bytes(ctx);
  if (ctx->buffered != 0) {
    const std::uint32_t room = SM3_BLOCK_BYTES - ctx->buffered;
    if (left < room) {
      std::memcpy(block + ctx->buffered, in, left);
      ctx->buffered += left;
      left = 0;
    } else {
      std::memcpy(block + ctx->buffered, in, room);
      ctx->buffered = 0;
      compress_blocks(ctx, block, 1);
      in += room;
      left -= room;
    }
  }
  if (left >= SM3_BLOCK_BYTES) {
    const std::uint32_t n = left / SM3_BLOCK_BYTES;
    compress_blocks(ctx, in, n);
    in += n * SM3_BLOCK_BYTES;
    left -= n * SM3_BLOCK_BYTES;
  }
  if (left != 0) {
    std::memcpy(block, in, left);
    ctx->buffered = left;
  }
  const std::uint32_t low = ctx->total_low + len;
  if (low < ctx->total_low) ++ctx->total_high;
  ctx->total_low = low;
  return 1;
}

int sm3_final(std::uint8_t* out, Sm3Context* ctx) {
  if (out == nullptr || ctx == nullptr) return 0;
  const std::uint64_t bits =
      ((std::uint64_t(ctx->total_high) << 32) | ctx->total_low) << 3;  // modulo 2^64
  std::uint8_t length[8];
  store_be32(length, std::uint32_t(bits >> 32));
  store_be32(length + 4, std::uint32_t(bits));
  const std::uint32_t pad = ctx->buffered <= 55 ? 56 - ctx->buffered : 120 - ctx->buffered;
  sm3_update(ctx, kPadding, pad);
  sm3_update(ctx, length, 8);
  for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, ctx->v[i]);
  sm3_init(ctx);
  return 1;
}

void sm3_digest(const void* data, std::size_t len, std::uint8_t out[32]) {
  sm3_digest_with(sm3_variant(), data, len, out);
}

void sm3_digest_many(const void* const* data, const std::size_t* len, std::size_t count,
                     std::uint8_t (*out)[32]) {
  sm3_digest_many_with(sm3_variant(), data, len, count, out);
}
