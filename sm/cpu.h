// Run-time choice of the national algorithms' code paths. Each algorithm
// has a portable implementation and, on x86-64, vector or wide-multiply
// variants; the best variant the processor (and the operating system's
// register saving) supports is chosen once per process.
//
// ZENQ_CPU caps the choice: "portable" keeps every algorithm on its portable
// code; "avx2" allows the AES-NI/AVX2, AVX2/BMI2 and MULX/ADX variants;
// "gfni" adds the GFNI variants on 256-bit registers; "avx512" (the
// default ceiling) adds the AVX-512 ones. An unknown value is ignored. A
// variant is only ever chosen when the processor has every feature it uses.
#pragma once

#include <cstdint>

enum class SmLevel : int { portable = 0, avx2 = 1, gfni = 2, avx512 = 3 };

// Processor features the variants need.
enum SmFeature : std::uint32_t {
  SM_CPU_AVX2 = 1u << 0,
  SM_CPU_BMI2 = 1u << 1,
  SM_CPU_ADX = 1u << 2,
  SM_CPU_AES = 1u << 3,
  SM_CPU_GFNI = 1u << 4,
  SM_CPU_VAES = 1u << 5,
  SM_CPU_AVX512 = 1u << 6,  // AVX-512 F, BW and VL with the ZMM state enabled
};

// The features this processor has and the operating system enables.
std::uint32_t sm_cpu_features();

// The ceiling set by ZENQ_CPU, read once (SmLevel::avx512 when unset).
SmLevel sm_cpu_ceiling();

// Whether a variant needing `features` at `level` may run here.
bool sm_cpu_allows(SmLevel level, std::uint32_t features);

// "portable", "avx2", "gfni", "avx512".
const char* sm_level_name(SmLevel level);

// Parses a ZENQ_CPU value; false for an unknown one.
bool sm_parse_level(const char* text, SmLevel* out);
