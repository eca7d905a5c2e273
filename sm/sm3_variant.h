// The SM3 implementations this build carries and the one chosen at run time
// (see sm/cpu.h). Internal to sm/: the hash's public interface is sm3.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sm/cpu.h"

struct Sm3Variant {
  const char* name;
  SmLevel level;
  std::uint32_t features;
  // Compresses nblocks consecutive 64-byte blocks into the chaining value v;
  // reg receives the working registers A..H after the last block (nullptr:
  // the portable compression).
  void (*compress)(std::uint32_t v[8], std::uint32_t reg[8], const std::uint8_t* data,
                   std::size_t nblocks);
  // Digests of count independent messages (nullptr: one after another with
  // compress). Each data[i] is non-null.
  void (*digest_many)(const std::uint8_t* const* data, const std::size_t* len, std::size_t count,
                      std::uint8_t (*out)[32]);
};

// The AVX2 and AVX-512/BMI2 variants; they exist only on x86-64 builds.
extern const Sm3Variant kSm3Avx2;
extern const Sm3Variant kSm3Avx512;

// Every variant of this build, the portable one first; *count gets their
// number.
const Sm3Variant* const* sm3_variants(std::size_t* count);
bool sm3_variant_usable(const Sm3Variant& v);
// The variant this process uses: the last usable one of sm3_variants.
const Sm3Variant& sm3_variant();

// One-shot and multi-message digests on a given variant.
void sm3_digest_with(const Sm3Variant& v, const void* data, std::size_t len, std::uint8_t out[32]);
void sm3_digest_many_with(const Sm3Variant& v, const void* const* data, const std::size_t* len,
                          std::size_t count, std::uint8_t (*out)[32]);

// The standard's constants, shared by the variants.
extern const std::uint32_t kSm3Iv[8];
