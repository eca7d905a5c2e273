// SM3, the 256-bit hash of GB/T 32905. Plain functions on a caller-owned
// context: no pointers inside, no allocation, no destruction needed.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t SM3_DIGEST_LENGTH_BYTES = 32;
inline constexpr std::uint32_t SM3_BLOCK_BYTES = 64;

struct Sm3Context {
  std::uint32_t v[8];          // chaining value V0..V7, host order
  std::uint32_t reg[8];        // working registers A..H (scratch of the compression)
  std::uint32_t buffered;      // bytes of the incomplete block held in w (0..63)
  std::uint32_t w[68 + 64];    // block and expansion area; its first 64 bytes
                               // hold the incomplete block (the compression
                               // expands in a rolling window of its own)
  std::uint32_t total_low;     // message bytes absorbed since sm3_init,
  std::uint32_t total_high;    // low word then high word
};

// All return 1 for success and 0 for a missing argument.
int sm3_init(Sm3Context* ctx);
// Absorbs len bytes. A null data pointer fails even when len is 0; len 0
// otherwise returns 1 without touching the context.
int sm3_update(Sm3Context* ctx, const void* data, std::uint32_t len);
// Output first: writes the 32-byte digest, then re-initialises ctx.
int sm3_final(std::uint8_t* out, Sm3Context* ctx);

// One-shot digest of a byte string of any size; a null data pointer is the
// empty message.
void sm3_digest(const void* data, std::size_t len, std::uint8_t out[32]);

// Digests of count independent messages: out[i] = SM3(data[i][0..len[i])).
// Where the processor has vector registers, several messages are hashed at
// once, one per lane; a null data[i] is the empty message. Nothing happens
// when an array is null.
void sm3_digest_many(const void* const* data, const std::size_t* len, std::size_t count,
                     std::uint8_t (*out)[32]);
