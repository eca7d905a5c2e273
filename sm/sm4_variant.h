// The SM4 implementations this build carries and the one chosen at run time
// (see sm/cpu.h). Internal to sm/: the cipher's public interface is sm4.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sm/cpu.h"

struct Sm4Key;

struct Sm4Variant {
  const char* name;
  SmLevel level;
  std::uint32_t features;
  // ECB over `blocks` whole blocks with the round keys in the order they are
  // applied (reversed for decryption); in and out are the same buffer or do
  // not overlap.
  void (*crypt)(const std::uint32_t rk[32], const std::uint8_t* in, std::size_t blocks,
                std::uint8_t* out);
  // The S-box applied to each byte of a word (the key expansion's).
  std::uint32_t (*sub_word)(std::uint32_t x);
};

// The vector variants; each exists only on x86-64 builds.
extern const Sm4Variant kSm4AesniAvx2;
extern const Sm4Variant kSm4VaesAvx2;
extern const Sm4Variant kSm4GfniAvx2;
extern const Sm4Variant kSm4GfniAvx512;

// Every variant of this build, the portable one first; *count gets their
// number.
const Sm4Variant* const* sm4_variants(std::size_t* count);
// Whether this processor may run a variant (features and ZENQ_CPU ceiling).
bool sm4_variant_usable(const Sm4Variant& v);
// The variant this process uses: the last usable one of sm4_variants.
const Sm4Variant& sm4_variant();

// The key expansion and the ECB block functions on a given variant.
void sm4_set_key_with(const Sm4Variant& v, Sm4Key* key_schedule, const std::uint8_t* key);
void sm4_crypt_with(const Sm4Variant& v, const Sm4Key* key_schedule, bool decrypt,
                    const std::uint8_t* in, std::int64_t len, std::uint8_t* out);
