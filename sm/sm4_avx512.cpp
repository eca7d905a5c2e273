// SM4 with GFNI on 512-bit registers: thirty-two blocks per batch, the
// rotations of the linear layer as VPROLD and the XORs of three as VPTERNLOG.
#if defined(__x86_64__)
#define SM4_SIMD_AVX512 1
// GCC 12's AVX-512 intrinsics start some results from a deliberately
// undefined register value, which its uninitialised-use warnings flag at
// every inlined call.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "sm/sm4_simd.h"
#include "sm/sm4_variant.h"

namespace {
using Impl = Sm4Simd<Zmm512Round>;
}

const Sm4Variant kSm4GfniAvx512 = {"gfni-avx512", SmLevel::avx512,
                                   SM_CPU_AVX512 | SM_CPU_GFNI, Impl::crypt, Impl::sub_word};
#endif
