// SM4 with the AES S-box of AES-NI on 256-bit AVX2 registers, sixteen blocks
// per batch; AESENCLAST works on one 128-bit half at a time.
#if defined(__x86_64__)
#define SM4_SIMD_AESNI 1
#include "sm/sm4_simd.h"
#include "sm/sm4_variant.h"

namespace {
using Impl = Sm4Simd<Ymm256Round<AesniSbox>>;
}

const Sm4Variant kSm4AesniAvx2 = {"aesni-avx2", SmLevel::avx2, SM_CPU_AVX2 | SM_CPU_AES,
                                  Impl::crypt, Impl::sub_word};
#endif
