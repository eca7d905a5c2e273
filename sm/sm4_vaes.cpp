// SM4 with the AES S-box of VAES: AESENCLAST on whole 256-bit registers.
#if defined(__x86_64__)
#define SM4_SIMD_AESNI 1
#define SM4_SIMD_VAES 1
#include "sm/sm4_simd.h"
#include "sm/sm4_variant.h"

namespace {
using Impl = Sm4Simd<Ymm256Round<AesniSbox>>;
}

const Sm4Variant kSm4VaesAvx2 = {"vaes-avx2", SmLevel::avx2,
                                 SM_CPU_AVX2 | SM_CPU_AES | SM_CPU_VAES, Impl::crypt,
                                 Impl::sub_word};
#endif
