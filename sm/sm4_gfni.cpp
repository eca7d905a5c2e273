// SM4 with the S-box of two GFNI affine instructions on 256-bit registers.
#if defined(__x86_64__)
#define SM4_SIMD_GFNI_AVX2 1
#include "sm/sm4_simd.h"
#include "sm/sm4_variant.h"

namespace {
using Impl = Sm4Simd<Ymm256Round<GfniSbox256>>;
}

const Sm4Variant kSm4GfniAvx2 = {"gfni-avx2", SmLevel::gfni, SM_CPU_AVX2 | SM_CPU_GFNI,
                                 Impl::crypt, Impl::sub_word};
#endif
