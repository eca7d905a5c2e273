#include "sm/sm3.h"

#include <cstring>

#include "sm/words.h"

namespace {

constexpr std::uint32_t kIv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                  0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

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
// stack, which measurably beats writing all 132 expansion words out. This is
// the single entry point of the compression: a vectorised variant would be
// chosen here.
void compress_blocks(Sm3Context* ctx, const std::uint8_t* data, std::size_t nblocks) {
  std::uint32_t v0 = ctx->v[0], v1 = ctx->v[1], v2 = ctx->v[2], v3 = ctx->v[3];
  std::uint32_t v4 = ctx->v[4], v5 = ctx->v[5], v6 = ctx->v[6], v7 = ctx->v[7];
  std::uint32_t a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, g = 0, h = 0;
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
  ctx->v[0] = v0; ctx->v[1] = v1; ctx->v[2] = v2; ctx->v[3] = v3;
  ctx->v[4] = v4; ctx->v[5] = v5; ctx->v[6] = v6; ctx->v[7] = v7;
  ctx->reg[0] = a; ctx->reg[1] = b; ctx->reg[2] = c; ctx->reg[3] = d;
  ctx->reg[4] = e; ctx->reg[5] = f; ctx->reg[6] = g; ctx->reg[7] = h;
}

#undef SM3_EXPAND
#undef SM3_ROUND

std::uint8_t* block_bytes(Sm3Context* ctx) { return reinterpret_cast<std::uint8_t*>(ctx->w); }

}  // namespace

int sm3_init(Sm3Context* ctx) {
  if (ctx == nullptr) return 0;
  std::memset(ctx, 0, sizeof *ctx);
  std::memcpy(ctx->v, kIv, sizeof kIv);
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
  Sm3Context ctx;
  sm3_init(&ctx);
  const auto* p = static_cast<const std::uint8_t*>(data);
  static const std::uint8_t kNothing = 0;
  if (p == nullptr) p = &kNothing;
  while (len > 0) {
    const std::uint32_t piece = len > 0x40000000u ? 0x40000000u : std::uint32_t(len);
    sm3_update(&ctx, p, piece);
    p += piece;
    len -= piece;
  }
  sm3_final(out, &ctx);
}
