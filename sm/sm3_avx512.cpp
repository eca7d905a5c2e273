// SM3 for one message with BMI2 rounds and the message expansion in
// AVX-512VL (vprold rotations, three-way XORs in one vpternlogd), see
// sm/sm3_x86.h. Several messages at once stay on the AVX2 lanes.
#if defined(__x86_64__)
#include "sm/sm3_x86.h"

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

}  // namespace

const Sm3Variant kSm3Avx512 = {"avx512", SmLevel::avx512, SM_CPU_AVX512 | SM_CPU_AVX2 | SM_CPU_BMI2,
                               compress, sm3_avx2_digest_many};
#endif
