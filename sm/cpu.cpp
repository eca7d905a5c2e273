/*
 * Detects once per process which vector and wide-multiply features may be used, and combines them
 * with the ZENQ_CPU ceiling. sm_cpu_allows is where both meet: a variant runs only if its level is
 * within the ceiling and all its feature bits were detected. Both values sit in function-local
 * statics, so later changes to the environment have no effect.
 */
#include "sm/cpu.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

#if defined(__x86_64__) || defined(__i386__)
std::uint64_t xcr0() {
  std::uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (std::uint64_t(hi) << 32) | lo;
}

std::uint32_t detect() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return 0;
  __cpuid_count(1, 0, a, b, c, d);
  const bool osxsave = (c >> 27) & 1;
  const bool avx = (c >> 28) & 1;
  const bool aes = (c >> 25) & 1;
  // XGETBV raises an invalid-opcode fault unless the system has set OSXSAVE, so this test must
  // come before xcr0().
  if (!osxsave) return 0;
  const std::uint64_t xcr = xcr0();
  const bool ymm_state = (xcr & 0x6) == 0x6;
  // 0xE6 is the SSE and YMM bits (0x6) plus the opmask and two ZMM bits (0xE0).
  const bool zmm_state = (xcr & 0xE6) == 0xE6;
  // This overwrites a to d, so the leaf 1 flags had to be saved in bools first.
  __cpuid_count(7, 0, a, b, c, d);
  std::uint32_t f = 0;
  // BMI2 and ADX are plain integer instructions; the rest need the YMM state.
  if ((b >> 8) & 1) f |= SM_CPU_BMI2;
  if ((b >> 19) & 1) f |= SM_CPU_ADX;
  if (!avx || !ymm_state) return f;
  if ((b >> 5) & 1) f |= SM_CPU_AVX2;
  if (aes) f |= SM_CPU_AES;
  if ((c >> 8) & 1) f |= SM_CPU_GFNI;
  if ((c >> 9) & 1) f |= SM_CPU_VAES;
  const bool avx512 = ((b >> 16) & 1) && ((b >> 30) & 1) && ((b >> 31) & 1);
  if (avx512 && zmm_state) f |= SM_CPU_AVX512;
  return f;
}
#else
std::uint32_t detect() { return 0; }
#endif

}  // namespace

std::uint32_t sm_cpu_features() {
  static const std::uint32_t features = detect();
  return features;
}

bool sm_parse_level(const char* text, SmLevel* out) {
  static const struct {
    const char* name;
    SmLevel level;
  } kNames[] = {{"portable", SmLevel::portable},
                {"avx2", SmLevel::avx2},
                {"gfni", SmLevel::gfni},
                {"avx512", SmLevel::avx512}};
  if (text == nullptr) return false;
  for (const auto& n : kNames) {
    if (std::strcmp(text, n.name) == 0) {
      *out = n.level;
      return true;
    }
  }
  return false;
}

SmLevel sm_cpu_ceiling() {
  static const SmLevel ceiling = [] {
    // sm_parse_level leaves level untouched for a null or unknown name, so this default survives.
    SmLevel level = SmLevel::avx512;
    sm_parse_level(std::getenv("ZENQ_CPU"), &level);
    return level;
  }();
  return ceiling;
}

bool sm_cpu_allows(SmLevel level, std::uint32_t features) {
  return int(level) <= int(sm_cpu_ceiling()) && (sm_cpu_features() & features) == features;
}

const char* sm_level_name(SmLevel level) {
  switch (level) {
    case SmLevel::portable: return "portable";
    case SmLevel::avx2: return "avx2";
    case SmLevel::gfni: return "gfni";
    case SmLevel::avx512: return "avx512";
  }
  return "portable";
}
