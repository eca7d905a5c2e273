#include "sm/sm2_field.h"

#include <cstring>

#include <openssl/crypto.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "sm/cpu.h"

#include "sm/sm2_field_table.h"

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr u64 kP[4] = {0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFF00000000ULL, 0xFFFFFFFFFFFFFFFFULL,
                       0xFFFFFFFEFFFFFFFFULL};
// p - 2, the exponent of the inversion.
constexpr u64 kPMinus2[4] = {0xFFFFFFFFFFFFFFFDULL, 0xFFFFFFFF00000000ULL, 0xFFFFFFFFFFFFFFFFULL,
                             0xFFFFFFFEFFFFFFFFULL};
// 2^512 mod p, which takes a value into Montgomery form.
constexpr Sm2Fe kR2 = {{0x0000000200000003ULL, 0x00000002FFFFFFFFULL, 0x0000000100000001ULL,
                        0x0000000400000002ULL}};
// 1 in Montgomery form (2^256 mod p).
constexpr Sm2Fe kOne = {{0x0000000000000001ULL, 0x00000000FFFFFFFFULL, 0x0000000000000000ULL,
                         0x0000000100000000ULL}};
// The generator's coordinates in Montgomery form.
constexpr Sm2Fe kGx = {{0x61328990F418029EULL, 0x3E7981EDDCA6C050ULL, 0xD6A1ED99AC24C3C3ULL,
                        0x91167A5EE1C13B05ULL}};
constexpr Sm2Fe kGy = {{0xC1354E593C2D0DDDULL, 0xC1F5E5788D3295FAULL, 0x8D4CFB066E2A48F8ULL,
                        0x63CD65D481D735BDULL}};

// 2^256 - p: adding it is subtracting p modulo 2^256.
constexpr u64 kPComplement[4] = {1, 0x00000000FFFFFFFFULL, 0, 0x0000000100000000ULL};

// r = t - p when the value hi·2^256 + t (hi 0 or 1, the value below 2p) is
// at least p, else t; the choice by mask.
inline void reduce_once(u64 r[4], const u64 t[4], u64 hi) {
  u64 d[4];
  u128 c = 0;
  for (int i = 0; i < 4; ++i) {
    c += u128(t[i]) + kPComplement[i];
    d[i] = u64(c);
    c >>= 64;
  }
  // At least p exactly when t + (2^256 - p) reaches 2^256 or hi is set.
  const u64 mask = 0 - ((u64(c) | hi) & 1);  // all ones: take t - p
  for (int i = 0; i < 4; ++i) r[i] = (d[i] & mask) | (t[i] & ~mask);
}

// t[0..4] += a * w.
inline void mul_add_row(u64 t[6], const u64 a[4], u64 w) {
  u128 c = u128(a[0]) * w + t[0];
  t[0] = u64(c);
  c = (c >> 64) + u128(a[1]) * w + t[1];
  t[1] = u64(c);
  c = (c >> 64) + u128(a[2]) * w + t[2];
  t[2] = u64(c);
  c = (c >> 64) + u128(a[3]) * w + t[3];
  t[3] = u64(c);
  c = (c >> 64) + t[4];
  t[4] = u64(c);
  t[5] = u64(c >> 64);
}

// t = (t + m·p) / 2^64 for m = t[0] (-p^-1 mod 2^64 is 1). With
// p = 2^256 - 2^224 - 2^96 + 2^64 - 1 the quotient is t / 2^64 plus
// m·2^192 + m - m·2^160 - m·2^32, which needs no multiplication.
inline void reduce_row(u64 t[6]) {
  using i128 = __int128;
  const u64 m = t[0];
  const u64 lo = m << 32;
  const u64 hi = m >> 32;
  // Signed carries: the partial sums may dip below zero, the total not.
  i128 c = i128(t[1]) + m - lo;
  t[0] = u64(c);
  c = (c >> 64) + t[2] - hi;
  t[1] = u64(c);
  c = (c >> 64) + t[3] - lo;
  t[2] = u64(c);
  c = (c >> 64) + t[4] + m - hi;
  t[3] = u64(c);
  t[4] = u64(i128(t[5]) + (c >> 64));
  t[5] = 0;
}

void mont_mul(u64 r[4], const u64 a[4], const u64 b[4]) {
  u64 t[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    mul_add_row(t, a, b[i]);
    reduce_row(t);
  }
  reduce_once(r, t, t[4]);
}

// The square of a by its ten distinct limb products; the reduction rows then
// run over the low half alone (each row frees a limb at the bottom), the
// high half is added at the end, and the sum (below 2p, as a²/2^256 < p)
// takes one conditional subtraction.
void mont_sqr(u64 r[4], const u64 a[4]) {
  u64 t[8];
  u128 c = u128(a[0]) * a[1];
  t[1] = u64(c);
  c = (c >> 64) + u128(a[0]) * a[2];
  t[2] = u64(c);
  c = (c >> 64) + u128(a[0]) * a[3];
  t[3] = u64(c);
  t[4] = u64(c >> 64);
  c = u128(a[1]) * a[2] + t[3];
  t[3] = u64(c);
  c = (c >> 64) + u128(a[1]) * a[3] + t[4];
  t[4] = u64(c);
  t[5] = u64(c >> 64);
  c = u128(a[2]) * a[3] + t[5];
  t[5] = u64(c);
  t[6] = u64(c >> 64);
  // Twice the cross products.
  t[7] = t[6] >> 63;
  for (int i = 6; i > 1; --i) t[i] = (t[i] << 1) | (t[i - 1] >> 63);
  t[1] <<= 1;
  // Plus the squares.
  c = u128(a[0]) * a[0];
  t[0] = u64(c);
  c = (c >> 64) + t[1];
  t[1] = u64(c);
  for (int i = 1; i < 4; ++i) {
    c = (c >> 64) + u128(a[i]) * a[i] + t[2 * i];
    t[2 * i] = u64(c);
    c = (c >> 64) + t[2 * i + 1];
    t[2 * i + 1] = u64(c);
  }
  u64 w[6] = {t[0], t[1], t[2], t[3], 0, 0};
  for (int i = 0; i < 4; ++i) reduce_row(w);
  u128 c2 = 0;
  for (int i = 0; i < 4; ++i) {
    c2 += u128(w[i]) + t[4 + i];
    w[i] = u64(c2);
    c2 >>= 64;
  }
  reduce_once(r, w, w[4] + u64(c2));
}


// --- The same operations in x86-64 assembly with MULX, ADCX and ADOX -----------
// The multiplication interleaves rows of MULX products, summed on the two
// independent carry chains of ADCX and ADOX, with the multiplication-free
// reduction rows; squaring takes the ten distinct products. Addition and
// subtraction choose their reduced result by CMOV or a mask, never a branch.
// Chosen at run time when the processor has BMI2 and ADX and ZENQ_CPU allows
// the "avx2" level; otherwise the portable code above runs.

#if defined(__x86_64__)

// r = a·b / 2^256 mod p: rows of MULX products on two carry chains (ADCX
// and ADOX), each followed by the multiplication-free reduction row; the
// result, below 2p, less p with p added back under the mask of the borrow.
static inline void mont_mul_x(u64 r[4], const u64 a[4], const u64 b[4]) {
  u64 t0, t1, t2, t3, t4, t5, x, y;
  __asm__(
      "movq 0(%[b]), %%rdx\n\t"
      "mulxq 0(%[a]), %[t0], %[t1]\n\t"
      "mulxq 8(%[a]), %[x], %[t2]\n\t"
      "addq %[x], %[t1]\n\t"
      "mulxq 16(%[a]), %[x], %[t3]\n\t"
      "adcq %[x], %[t2]\n\t"
      "mulxq 24(%[a]), %[x], %[t4]\n\t"
      "adcq %[x], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"
      "xorl %k[t5], %k[t5]\n\t"
      "movq %[t0], %[x]\n\t"
      "shlq $32, %[x]\n\t"
      "movq %[t0], %[y]\n\t"
      "shrq $32, %[y]\n\t"
      "addq %[t0], %[t1]\n\t"
      "adcq $0, %[t2]\n\t"
      "adcq $0, %[t3]\n\t"
      "adcq %[t0], %[t4]\n\t"
      "adcq $0, %[t5]\n\t"
      "subq %[x], %[t1]\n\t"
      "sbbq %[y], %[t2]\n\t"
      "sbbq %[x], %[t3]\n\t"
      "sbbq %[y], %[t4]\n\t"
      "sbbq $0, %[t5]\n\t"
      "movq 8(%[b]), %%rdx\n\t"
      "xorl %k[t0], %k[t0]\n\t"
      "mulxq 0(%[a]), %[x], %[y]\n\t"
      "adoxq %[x], %[t1]\n\t"
      "adcxq %[y], %[t2]\n\t"
      "mulxq 8(%[a]), %[x], %[y]\n\t"
      "adoxq %[x], %[t2]\n\t"
      "adcxq %[y], %[t3]\n\t"
      "mulxq 16(%[a]), %[x], %[y]\n\t"
      "adoxq %[x], %[t3]\n\t"
      "adcxq %[y], %[t4]\n\t"
      "mulxq 24(%[a]), %[x], %[y]\n\t"
      "adoxq %[x], %[t4]\n\t"
      "adcxq %[y], %[t5]\n\t"
      "movl $0, %k[x]\n\t"
      "adoxq %[x], %[t5]\n\t"
      "adcxq %[x], %[t0]\n\t"
      "adoxq %[x], %[t0]\n\t"
      "movq %[t1], %[x]\n\t"
      "shlq $32, %[x]\n\t"
      "movq %[t1], %[y]\n\t"
      "shrq $32, %[y]\n\t"
      "addq %[t1], %[t2]\n\t"
      "adcq $0, %[t3]\n\t"
      "adcq $0, %[t4]\n\t"
      "adcq %[t1], %[t5]\n\t"
      "adcq $0, %[t0]\n\t"
      "subq %[x], %[t2]\n\t"
      "sbbq %[y], %[t3]\n\t"
      "sbbq %[x], %[t4]\n\t"
      "sbbq %[y], %[t5]\n\t"
      "sbbq $0, %[t0]\n\t"
      "movq 16(%[b]), %%rdx\n\t"
      "xorl %k[t1], %k[t1]\n\t"
      "mulxq 0(%[a]), %[x], %[y]\n\t"
      "adoxq %[x], %[t2]\n\t"
      "adcxq %[y], %[t3]\n\t"
      "mulxq 8(%[a]), %[x], %[y]\n\t"
      "adoxq %[x], %[t3]\n\t"
      "adcxq %[y], %[t4]\n\t"
      "mulxq 16(%[a]), %[x], %[y]\n\t"
      "adoxq %[x], %[t4]\n\t"
      "adcxq %[y], %[t5]\n\t"
      "mulxq 24(%[a]), %[x], %[y]\n\t"
      "adoxq %[x], %[t5]\n\t"
      "adcxq %[y], %[t0]\n\t"
      "movl $0, %k[x]\n\t"
      "adoxq %[x], %[t0]\n\t"
      "adcxq %[x], %[t1]\n\t"
      "adoxq %[x], %[t1]\n\t"
      "movq %[t2], %[x]\n\t"
      "shlq $32, %[x]\n\t"
      "movq %[t2], %[y]\n\t"
      "shrq $32, %[y]\n\t"
      "addq %[t2], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"
      "adcq $0, %[t5]\n\t"
      "adcq %[t2], %[t0]\n\t"
      "adcq $0, %[t1]\n\t"
      "subq %[x], %[t3]\n\t"
      "sbbq %[y], %[t4]\n\t"
      "sbbq %[x], %[t5]\n\t"
      "sbbq %[y], %[t0]\n\t"
      "sbbq $0, %[t1]\n\t"
      "movq 24(%[b]), %%rdx\n\t"
      "xorl %k[t2], %k[t2]\n\t"
      "mulxq 0(%[a]), %[x], %[y]\n\t"
      "adoxq %[x], %[t3]\n\t"
      "adcxq %[y], %[t4]\n\t"
      "mulxq 8(%[a]), %[x], %[y]\n\t"
      "adoxq %[x], %[t4]\n\t"
      "adcxq %[y], %[t5]\n\t"
      "mulxq 16(%[a]), %[x], %[y]\n\t"
      "adoxq %[x], %[t5]\n\t"
      "adcxq %[y], %[t0]\n\t"
      "mulxq 24(%[a]), %[x], %[y]\n\t"
      "adoxq %[x], %[t0]\n\t"
      "adcxq %[y], %[t1]\n\t"
      "movl $0, %k[x]\n\t"
      "adoxq %[x], %[t1]\n\t"
      "adcxq %[x], %[t2]\n\t"
      "adoxq %[x], %[t2]\n\t"
      "movq %[t3], %[x]\n\t"
      "shlq $32, %[x]\n\t"
      "movq %[t3], %[y]\n\t"
      "shrq $32, %[y]\n\t"
      "addq %[t3], %[t4]\n\t"
      "adcq $0, %[t5]\n\t"
      "adcq $0, %[t0]\n\t"
      "adcq %[t3], %[t1]\n\t"
      "adcq $0, %[t2]\n\t"
      "subq %[x], %[t4]\n\t"
      "sbbq %[y], %[t5]\n\t"
      "sbbq %[x], %[t0]\n\t"
      "sbbq %[y], %[t1]\n\t"
      "sbbq $0, %[t2]\n\t"
      "movabsq $0xFFFFFFFF00000000, %[x]\n\t"
      "movabsq $0xFFFFFFFEFFFFFFFF, %[y]\n\t"
      "subq $-1, %[t4]\n\t"
      "sbbq %[x], %[t5]\n\t"
      "sbbq $-1, %[t0]\n\t"
      "sbbq %[y], %[t1]\n\t"
      "sbbq $0, %[t2]\n\t"
      "sbbq %%rdx, %%rdx\n\t"
      "andq %%rdx, %[x]\n\t"
      "andq %%rdx, %[y]\n\t"
      "addq %%rdx, %[t4]\n\t"
      "adcq %[x], %[t5]\n\t"
      "adcq %%rdx, %[t0]\n\t"
      "adcq %[y], %[t1]\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [t5] "=&r"(t5), [x] "=&r"(x), [y] "=&r"(y)
      : [a] "r"(a), [b] "r"(b), "m"(*reinterpret_cast<const u64(*)[4]>(a)),
        "m"(*reinterpret_cast<const u64(*)[4]>(b))
      : "rdx", "cc");
  r[0] = t4;
  r[1] = t5;
  r[2] = t0;
  r[3] = t1;
}

// r = a^2 / 2^256 mod p: the ten distinct MULX products (the six cross
// products doubled by one carry chain, the four squares added), then the
// reduction rows over the low half alone (each freed limb becomes the next
// row's top), the high half added at the end, and the final subtraction
// of p as in the multiplication.
static inline void mont_sqr_x(u64 r[4], const u64 a[4]) {
  u64 t0, t1, t2, t3, t4, t5, t6, t7, x, y, z;
  __asm__(
      "movq 0(%[a]), %%rdx\n\t"
      "mulxq 8(%[a]), %[t1], %[t2]\n\t"
      "mulxq 16(%[a]), %[x], %[t3]\n\t"
      "mulxq 24(%[a]), %[y], %[t4]\n\t"
      "addq %[x], %[t2]\n\t"
      "adcq %[y], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"
      "movq 8(%[a]), %%rdx\n\t"
      "mulxq 16(%[a]), %[x], %[y]\n\t"
      "mulxq 24(%[a]), %[t0], %[t5]\n\t"
      "addq %[x], %[t3]\n\t"
      "adcq %[y], %[t4]\n\t"
      "adcq $0, %[t5]\n\t"
      "addq %[t0], %[t4]\n\t"
      "adcq $0, %[t5]\n\t"
      "movq 16(%[a]), %%rdx\n\t"
      "mulxq 24(%[a]), %[x], %[t6]\n\t"
      "addq %[x], %[t5]\n\t"
      "adcq $0, %[t6]\n\t"
      "xorl %k[t7], %k[t7]\n\t"
      "addq %[t1], %[t1]\n\t"
      "adcq %[t2], %[t2]\n\t"
      "adcq %[t3], %[t3]\n\t"
      "adcq %[t4], %[t4]\n\t"
      "adcq %[t5], %[t5]\n\t"
      "adcq %[t6], %[t6]\n\t"
      "adcq $0, %[t7]\n\t"
      "movq 0(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[t0], %[x]\n\t"
      "movq 8(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[y], %[z]\n\t"
      "addq %[x], %[t1]\n\t"
      "adcq %[y], %[t2]\n\t"
      "adcq %[z], %[t3]\n\t"
      "movq 16(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[x], %[y]\n\t"
      "adcq %[x], %[t4]\n\t"
      "adcq %[y], %[t5]\n\t"
      "movq 24(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[x], %[y]\n\t"
      "adcq %[x], %[t6]\n\t"
      "adcq %[y], %[t7]\n\t"
      "xorl %k[z], %k[z]\n\t"
      "movq %[t0], %[x]\n\t"
      "shlq $32, %[x]\n\t"
      "movq %[t0], %[y]\n\t"
      "shrq $32, %[y]\n\t"
      "addq %[t0], %[t1]\n\t"
      "adcq $0, %[t2]\n\t"
      "adcq $0, %[t3]\n\t"
      "adcq %[t0], %[z]\n\t"
      "movl $0, %k[t0]\n\t"
      "adcq $0, %[t0]\n\t"
      "subq %[x], %[t1]\n\t"
      "sbbq %[y], %[t2]\n\t"
      "sbbq %[x], %[t3]\n\t"
      "sbbq %[y], %[z]\n\t"
      "sbbq $0, %[t0]\n\t"
      "movq %[t1], %[x]\n\t"
      "shlq $32, %[x]\n\t"
      "movq %[t1], %[y]\n\t"
      "shrq $32, %[y]\n\t"
      "addq %[t1], %[t2]\n\t"
      "adcq $0, %[t3]\n\t"
      "adcq $0, %[z]\n\t"
      "adcq %[t1], %[t0]\n\t"
      "movl $0, %k[t1]\n\t"
      "adcq $0, %[t1]\n\t"
      "subq %[x], %[t2]\n\t"
      "sbbq %[y], %[t3]\n\t"
      "sbbq %[x], %[z]\n\t"
      "sbbq %[y], %[t0]\n\t"
      "sbbq $0, %[t1]\n\t"
      "movq %[t2], %[x]\n\t"
      "shlq $32, %[x]\n\t"
      "movq %[t2], %[y]\n\t"
      "shrq $32, %[y]\n\t"
      "addq %[t2], %[t3]\n\t"
      "adcq $0, %[z]\n\t"
      "adcq $0, %[t0]\n\t"
      "adcq %[t2], %[t1]\n\t"
      "movl $0, %k[t2]\n\t"
      "adcq $0, %[t2]\n\t"
      "subq %[x], %[t3]\n\t"
      "sbbq %[y], %[z]\n\t"
      "sbbq %[x], %[t0]\n\t"
      "sbbq %[y], %[t1]\n\t"
      "sbbq $0, %[t2]\n\t"
      "movq %[t3], %[x]\n\t"
      "shlq $32, %[x]\n\t"
      "movq %[t3], %[y]\n\t"
      "shrq $32, %[y]\n\t"
      "addq %[t3], %[z]\n\t"
      "adcq $0, %[t0]\n\t"
      "adcq $0, %[t1]\n\t"
      "adcq %[t3], %[t2]\n\t"
      "movl $0, %k[t3]\n\t"
      "adcq $0, %[t3]\n\t"
      "subq %[x], %[z]\n\t"
      "sbbq %[y], %[t0]\n\t"
      "sbbq %[x], %[t1]\n\t"
      "sbbq %[y], %[t2]\n\t"
      "sbbq $0, %[t3]\n\t"
      "addq %[t4], %[z]\n\t"
      "adcq %[t5], %[t0]\n\t"
      "adcq %[t6], %[t1]\n\t"
      "adcq %[t7], %[t2]\n\t"
      "adcq $0, %[t3]\n\t"
      "movabsq $0xFFFFFFFF00000000, %[x]\n\t"
      "movabsq $0xFFFFFFFEFFFFFFFF, %[y]\n\t"
      "subq $-1, %[z]\n\t"
      "sbbq %[x], %[t0]\n\t"
      "sbbq $-1, %[t1]\n\t"
      "sbbq %[y], %[t2]\n\t"
      "sbbq $0, %[t3]\n\t"
      "sbbq %%rdx, %%rdx\n\t"
      "andq %%rdx, %[x]\n\t"
      "andq %%rdx, %[y]\n\t"
      "addq %%rdx, %[z]\n\t"
      "adcq %[x], %[t0]\n\t"
      "adcq %%rdx, %[t1]\n\t"
      "adcq %[y], %[t2]\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [x] "=&r"(x), [y] "=&r"(y), [z] "=&r"(z)
      : [a] "r"(a), "m"(*reinterpret_cast<const u64(*)[4]>(a))
      : "rdx", "cc");
  r[0] = z;
  r[1] = t0;
  r[2] = t1;
  r[3] = t2;
}

// r = k·a mod p for a small k (at most 2^32): the five-limb product, its top
// limb folded back twice by 2^256 = 2^224 + 2^96 - 2^64 + 1 (mod p), the
// second time under the mask of the first fold's carry, and the final
// subtraction of p as in the multiplication.
static inline void mul_small_x(u64 r[4], const u64 a[4], u64 k) {
  u64 t0, t1, t2, t3, t4, x, y, m;
  __asm__(
      "movq %[k], %%rdx\n\t"
      "mulxq 0(%[a]), %[t0], %[x]\n\t"
      "mulxq 8(%[a]), %[t1], %[y]\n\t"
      "addq %[x], %[t1]\n\t"
      "mulxq 16(%[a]), %[t2], %[x]\n\t"
      "adcq %[y], %[t2]\n\t"
      "mulxq 24(%[a]), %[t3], %[t4]\n\t"
      "adcq %[x], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"
      // t4·2^256 = t4·(2^224 + 2^96 - 2^64 + 1): limbs t4, t4·(2^32 - 1), 0, t4·2^32.
      "movq %[t4], %[x]\n\t"
      "shlq $32, %[x]\n\t"
      "movq %[x], %[y]\n\t"
      "subq %[t4], %[y]\n\t"
      "addq %[t4], %[t0]\n\t"
      "adcq %[y], %[t1]\n\t"
      "adcq $0, %[t2]\n\t"
      "adcq %[x], %[t3]\n\t"
      "sbbq %[m], %[m]\n\t"
      // A carry out is one more 2^256, folded the same way.
      "movq %[m], %[x]\n\t"
      "andl $1, %k[x]\n\t"
      "movl $0xFFFFFFFF, %k[y]\n\t"
      "andq %[m], %[y]\n\t"
      "movq %[x], %[t4]\n\t"
      "shlq $32, %[t4]\n\t"
      "addq %[x], %[t0]\n\t"
      "adcq %[y], %[t1]\n\t"
      "adcq $0, %[t2]\n\t"
      "adcq %[t4], %[t3]\n\t"
      // Now below 2^256 < 2p: less p, p added back under the borrow's mask.
      "movl $0, %k[m]\n\t"
      "movabsq $0xFFFFFFFF00000000, %[x]\n\t"
      "movabsq $0xFFFFFFFEFFFFFFFF, %[y]\n\t"
      "subq $-1, %[t0]\n\t"
      "sbbq %[x], %[t1]\n\t"
      "sbbq $-1, %[t2]\n\t"
      "sbbq %[y], %[t3]\n\t"
      "sbbq %[m], %[m]\n\t"
      "andq %[m], %[x]\n\t"
      "andq %[m], %[y]\n\t"
      "addq %[m], %[t0]\n\t"
      "adcq %[x], %[t1]\n\t"
      "adcq %[m], %[t2]\n\t"
      "adcq %[y], %[t3]\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [x] "=&r"(x), [y] "=&r"(y), [m] "=&r"(m)
      : [a] "r"(a), [k] "r"(k), "m"(*reinterpret_cast<const u64(*)[4]>(a))
      : "rdx", "cc");
  r[0] = t0;
  r[1] = t1;
  r[2] = t2;
  r[3] = t3;
}

// r = a + b mod p for a, b below p: the sum less p, and p added back under
// a mask when that went below zero (the sum's carry and the subtraction's
// borrow together say so), as in the subtraction below.
static inline void add_x(u64 r[4], const u64 a[4], const u64 b[4]) {
  u64 s0, s1, s2, s3, m, m1, m3;
  __asm__(
      "movq 0(%[a]), %[s0]\n\t"
      "movq 8(%[a]), %[s1]\n\t"
      "movq 16(%[a]), %[s2]\n\t"
      "movq 24(%[a]), %[s3]\n\t"
      "addq 0(%[b]), %[s0]\n\t"
      "adcq 8(%[b]), %[s1]\n\t"
      "adcq 16(%[b]), %[s2]\n\t"
      "adcq 24(%[b]), %[s3]\n\t"
      "sbbq %[m], %[m]\n\t"
      "movabsq $0xFFFFFFFF00000000, %[m1]\n\t"
      "movabsq $0xFFFFFFFEFFFFFFFF, %[m3]\n\t"
      "subq $-1, %[s0]\n\t"
      "sbbq %[m1], %[s1]\n\t"
      "sbbq $-1, %[s2]\n\t"
      "sbbq %[m3], %[s3]\n\t"
      // Borrows out exactly when there was no carry and the subtraction
      // borrowed: the sum was below p.
      "sbbq $0, %[m]\n\t"
      "sbbq %[m], %[m]\n\t"
      "andq %[m], %[m1]\n\t"
      "andq %[m], %[m3]\n\t"
      "addq %[m], %[s0]\n\t"
      "adcq %[m1], %[s1]\n\t"
      "adcq %[m], %[s2]\n\t"
      "adcq %[m3], %[s3]\n\t"
      "movq %[s0], 0(%[r])\n\t"
      "movq %[s1], 8(%[r])\n\t"
      "movq %[s2], 16(%[r])\n\t"
      "movq %[s3], 24(%[r])\n\t"
      : [s0] "=&r"(s0), [s1] "=&r"(s1), [s2] "=&r"(s2), [s3] "=&r"(s3), [m] "=&r"(m),
        [m1] "=&r"(m1), [m3] "=&r"(m3), "=m"(*reinterpret_cast<u64(*)[4]>(r))
      : [a] "r"(a), [b] "r"(b), [r] "r"(r), "m"(*reinterpret_cast<const u64(*)[4]>(a)),
        "m"(*reinterpret_cast<const u64(*)[4]>(b))
      : "cc");
}

// r = a - b mod p for a, b below p: the difference, and p added back under
// the mask of its borrow (p's limbs are all ones, 2^64 - 2^32 times the mask
// and the mask without bit 32).
static inline void sub_x(u64 r[4], const u64 a[4], const u64 b[4]) {
  u64 s0, s1, s2, s3, m, m1, m3;
  __asm__(
      "movq 0(%[a]), %[s0]\n\t"
      "movq 8(%[a]), %[s1]\n\t"
      "movq 16(%[a]), %[s2]\n\t"
      "movq 24(%[a]), %[s3]\n\t"
      "subq 0(%[b]), %[s0]\n\t"
      "sbbq 8(%[b]), %[s1]\n\t"
      "sbbq 16(%[b]), %[s2]\n\t"
      "sbbq 24(%[b]), %[s3]\n\t"
      "sbbq %[m], %[m]\n\t"
      "movq %[m], %[m1]\n\t"
      "shlq $32, %[m1]\n\t"
      "movq %[m], %[m3]\n\t"
      "btrq $32, %[m3]\n\t"
      "addq %[m], %[s0]\n\t"
      "adcq %[m1], %[s1]\n\t"
      "adcq %[m], %[s2]\n\t"
      "adcq %[m3], %[s3]\n\t"
      "movq %[s0], 0(%[r])\n\t"
      "movq %[s1], 8(%[r])\n\t"
      "movq %[s2], 16(%[r])\n\t"
      "movq %[s3], 24(%[r])\n\t"
      : [s0] "=&r"(s0), [s1] "=&r"(s1), [s2] "=&r"(s2), [s3] "=&r"(s3), [m] "=&r"(m),
        [m1] "=&r"(m1), [m3] "=&r"(m3), "=m"(*reinterpret_cast<u64(*)[4]>(r))
      : [a] "r"(a), [b] "r"(b), [r] "r"(r), "m"(*reinterpret_cast<const u64(*)[4]>(a)),
        "m"(*reinterpret_cast<const u64(*)[4]>(b))
      : "cc");
}
#endif

// Whether this process uses the MULX code, decided once at start-up.
#if defined(__x86_64__)
const bool kMulx = sm_cpu_allows(SmLevel::avx2, SM_CPU_BMI2 | SM_CPU_ADX);
#else
constexpr bool kMulx = false;
#endif

}  // namespace

static inline void fe_add(Sm2Fe* r, const Sm2Fe* a, const Sm2Fe* b) {
#if defined(__x86_64__)
  if (kMulx) return add_x(r->v, a->v, b->v);
#endif
  u64 t[4];
  u64 carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 s = u128(a->v[i]) + b->v[i] + carry;
    t[i] = u64(s);
    carry = u64(s >> 64);
  }
  reduce_once(r->v, t, carry);
}

static inline void fe_sub(Sm2Fe* r, const Sm2Fe* a, const Sm2Fe* b) {
#if defined(__x86_64__)
  if (kMulx) return sub_x(r->v, a->v, b->v);
#endif
  u64 t[4];
  u64 borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = u128(a->v[i]) - b->v[i] - borrow;
    t[i] = u64(d);
    borrow = u64(d >> 64) & 1;
  }
  // Add p back when the difference went below zero.
  const u64 mask = 0 - borrow;
  u64 carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 s = u128(t[i]) + (kP[i] & mask) + carry;
    r->v[i] = u64(s);
    carry = u64(s >> 64);
  }
}

static inline void fe_neg(Sm2Fe* r, const Sm2Fe* a) {
  const Sm2Fe zero = {{0, 0, 0, 0}};
  fe_sub(r, &zero, a);
}

static inline void fe_mul(Sm2Fe* r, const Sm2Fe* a, const Sm2Fe* b) {
#if defined(__x86_64__)
  if (kMulx) return mont_mul_x(r->v, a->v, b->v);
#endif
  mont_mul(r->v, a->v, b->v);
}

static inline void fe_sqr(Sm2Fe* r, const Sm2Fe* a) {
#if defined(__x86_64__)
  if (kMulx) return mont_sqr_x(r->v, a->v);
#endif
  mont_sqr(r->v, a->v);
}

const char* sm2_field_path() { return kMulx ? "mulx" : "portable"; }

// r = k·a for k = 3, 4 or 8 (the doubling's constants).
static inline void fe_mul_small(Sm2Fe* r, const Sm2Fe* a, unsigned k) {
#if defined(__x86_64__)
  if (kMulx) return mul_small_x(r->v, a->v, k);
#endif
  Sm2Fe t;
  if (k == 3) {
    fe_add(&t, a, a);
    fe_add(r, &t, a);
    return;
  }
  fe_add(&t, a, a);
  for (unsigned m = 4; m <= k; m *= 2) fe_add(&t, &t, &t);
  *r = t;
}

static inline void fe_inv(Sm2Fe* r, const Sm2Fe* a) {
  // Fixed 4-bit windows over the public exponent p - 2.
  Sm2Fe table[16];
  table[0] = kOne;
  table[1] = *a;
  for (int i = 2; i < 16; ++i) fe_mul(&table[i], &table[i - 1], a);
  Sm2Fe acc = kOne;
  for (int i = 63; i >= 0; --i) {
    for (int j = 0; j < 4; ++j) fe_sqr(&acc, &acc);
    const unsigned nibble = unsigned(kPMinus2[i / 16] >> (4 * (i % 16))) & 15;
    if (nibble != 0) fe_mul(&acc, &acc, &table[nibble]);
  }
  *r = acc;
  OPENSSL_cleanse(table, sizeof table);
}

static inline u64 fe_is_zero(const Sm2Fe* a) {
  const u64 any = a->v[0] | a->v[1] | a->v[2] | a->v[3];
  return ((any | (0 - any)) >> 63) - 1;
}

static inline void fe_cmov(Sm2Fe* r, const Sm2Fe* a, u64 mask) {
  for (int i = 0; i < 4; ++i) r->v[i] = (r->v[i] & ~mask) | (a->v[i] & mask);
}

bool sm2_fe_from_bytes(Sm2Fe* out, const std::uint8_t in[32]) {
  Sm2Fe raw;
  for (int i = 0; i < 4; ++i) {
    u64 w = 0;
    for (int j = 0; j < 8; ++j) w = (w << 8) | in[(3 - i) * 8 + j];
    raw.v[i] = w;
  }
  u64 borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = u128(raw.v[i]) - kP[i] - borrow;
    borrow = u64(d >> 64) & 1;
  }
  if (borrow == 0) {  // raw >= p
    std::memset(out, 0, sizeof *out);
    return false;
  }
  fe_mul(out, &raw, &kR2);
  return true;
}

void sm2_fe_to_bytes(std::uint8_t out[32], const Sm2Fe* a) {
  const Sm2Fe one = {{1, 0, 0, 0}};
  Sm2Fe plain;
  fe_mul(&plain, a, &one);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) out[(3 - i) * 8 + j] = std::uint8_t(plain.v[i] >> (56 - 8 * j));
}

// --- Points ------------------------------------------------------------------

namespace {

void point_cmov(Sm2Jacobian* r, const Sm2Jacobian* a, u64 mask) {
  fe_cmov(&r->x, &a->x, mask);
  fe_cmov(&r->y, &a->y, mask);
  fe_cmov(&r->z, &a->z, mask);
}

void set_infinity(Sm2Jacobian* r) {
  r->x = kOne;
  r->y = kOne;
  r->z = Sm2Fe{{0, 0, 0, 0}};
}

// The general addition formula (add-2007-bl); h and rr are the differences
// of the x and y values, both zero when p == q and only h when p == -q.
void add_formula(Sm2Jacobian* out, const Sm2Jacobian* p, const Sm2Jacobian* q, Sm2Fe* h,
                 Sm2Fe* rr) {
  Sm2Fe z1z1, z2z2, u1, u2, s1, s2, i, j, v, t;
  fe_sqr(&z1z1, &p->z);
  fe_sqr(&z2z2, &q->z);
  fe_mul(&u1, &p->x, &z2z2);
  fe_mul(&u2, &q->x, &z1z1);
  fe_mul(&s1, &p->y, &q->z);
  fe_mul(&s1, &s1, &z2z2);
  fe_mul(&s2, &q->y, &p->z);
  fe_mul(&s2, &s2, &z1z1);
  fe_sub(h, &u2, &u1);
  fe_sub(rr, &s2, &s1);
  Sm2Fe r2;
  fe_add(&r2, rr, rr);
  fe_add(&i, h, h);
  fe_sqr(&i, &i);
  fe_mul(&j, h, &i);
  fe_mul(&v, &u1, &i);
  Sm2Jacobian o;
  fe_sqr(&o.x, &r2);
  fe_sub(&o.x, &o.x, &j);
  fe_sub(&o.x, &o.x, &v);
  fe_sub(&o.x, &o.x, &v);
  fe_sub(&t, &v, &o.x);
  fe_mul(&o.y, &r2, &t);
  fe_mul(&t, &s1, &j);
  fe_add(&t, &t, &t);
  fe_sub(&o.y, &o.y, &t);
  fe_add(&o.z, &p->z, &q->z);
  fe_sqr(&o.z, &o.z);
  fe_sub(&o.z, &o.z, &z1z1);
  fe_sub(&o.z, &o.z, &z2z2);
  fe_mul(&o.z, &o.z, h);
  *out = o;
}

}  // namespace

void sm2_point_generator(Sm2Jacobian* out) {
  out->x = kGx;
  out->y = kGy;
  out->z = kOne;
}

bool sm2_point_from_affine_bytes(Sm2Jacobian* out, const std::uint8_t x[32],
                                 const std::uint8_t y[32]) {
  if (!sm2_fe_from_bytes(&out->x, x) || !sm2_fe_from_bytes(&out->y, y)) {
    set_infinity(out);
    return false;
  }
  out->z = kOne;
  return true;
}

bool sm2_point_to_affine_bytes(const Sm2Jacobian* p, std::uint8_t x[32], std::uint8_t y[32]) {
  const u64 infinite = fe_is_zero(&p->z);
  Sm2Fe zinv, zz, ax, ay;
  fe_inv(&zinv, &p->z);
  fe_sqr(&zz, &zinv);
  fe_mul(&ax, &p->x, &zz);
  fe_mul(&zz, &zz, &zinv);
  fe_mul(&ay, &p->y, &zz);
  sm2_fe_to_bytes(x, &ax);
  sm2_fe_to_bytes(y, &ay);
  OPENSSL_cleanse(&ax, sizeof ax);
  OPENSSL_cleanse(&ay, sizeof ay);
  OPENSSL_cleanse(&zinv, sizeof zinv);
  OPENSSL_cleanse(&zz, sizeof zz);
  return infinite == 0;
}

bool sm2_point_on_curve(const Sm2Jacobian* p) {
  static const Sm2Fe b = [] {
    // b of the recommended curve.
    constexpr std::uint8_t kB[32] = {
        0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
        0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93};
    Sm2Fe v;
    sm2_fe_from_bytes(&v, kB);
    return v;
  }();
  if (fe_is_zero(&p->z)) return false;
  Sm2Fe z2, z4, z6, lhs, rhs, t;
  fe_sqr(&z2, &p->z);
  fe_sqr(&z4, &z2);
  fe_mul(&z6, &z4, &z2);
  fe_sqr(&lhs, &p->y);
  // X^3 - 3XZ^4 + bZ^6 = X(X^2 - 3Z^4) + bZ^6
  fe_sqr(&rhs, &p->x);
  fe_add(&t, &z4, &z4);
  fe_add(&t, &t, &z4);
  fe_sub(&rhs, &rhs, &t);
  fe_mul(&rhs, &rhs, &p->x);
  fe_mul(&t, &b, &z6);
  fe_add(&rhs, &rhs, &t);
  return std::memcmp(lhs.v, rhs.v, sizeof lhs.v) == 0;
}

void sm2_point_double(Sm2Jacobian* r, const Sm2Jacobian* p) {
  // dbl-2001-b for a = -3.
  Sm2Fe delta, gamma, beta, alpha, t, u;
  fe_sqr(&delta, &p->z);
  fe_sqr(&gamma, &p->y);
  fe_mul(&beta, &p->x, &gamma);
  fe_sub(&t, &p->x, &delta);
  fe_add(&u, &p->x, &delta);
  fe_mul(&alpha, &t, &u);
  fe_mul_small(&alpha, &alpha, 3);
  Sm2Jacobian o;
  fe_add(&o.z, &p->y, &p->z);
  fe_sqr(&o.z, &o.z);
  fe_sub(&o.z, &o.z, &gamma);
  fe_sub(&o.z, &o.z, &delta);
  fe_mul_small(&beta, &beta, 4);
  fe_sqr(&o.x, &alpha);
  fe_sub(&o.x, &o.x, &beta);
  fe_sub(&o.x, &o.x, &beta);
  fe_sub(&t, &beta, &o.x);
  fe_mul(&o.y, &alpha, &t);
  fe_sqr(&gamma, &gamma);
  fe_mul_small(&gamma, &gamma, 8);
  fe_sub(&o.y, &o.y, &gamma);
  *r = o;
}

void sm2_point_add(Sm2Jacobian* r, const Sm2Jacobian* p, const Sm2Jacobian* q) {
  Sm2Jacobian sum, twice;
  Sm2Fe h, rr;
  add_formula(&sum, p, q, &h, &rr);
  sm2_point_double(&twice, p);
  const u64 p_inf = fe_is_zero(&p->z);
  const u64 q_inf = fe_is_zero(&q->z);
  // Equal finite points: the formula degenerates, take the double.
  point_cmov(&sum, &twice, fe_is_zero(&h) & fe_is_zero(&rr) & ~p_inf & ~q_inf);
  point_cmov(&sum, q, p_inf);
  point_cmov(&sum, p, q_inf);
  *r = sum;
}

void sm2_point_add_vartime(Sm2Jacobian* r, const Sm2Jacobian* p, const Sm2Jacobian* q) {
  if (fe_is_zero(&p->z)) {
    *r = *q;
    return;
  }
  if (fe_is_zero(&q->z)) {
    *r = *p;
    return;
  }
  Sm2Jacobian sum;
  Sm2Fe h, rr;
  add_formula(&sum, p, q, &h, &rr);
  if (fe_is_zero(&h)) {
    if (fe_is_zero(&rr))
      sm2_point_double(r, p);
    else
      set_infinity(r);
    return;
  }
  *r = sum;
}

namespace {

}  // namespace

const std::uint8_t kSm2Order[32] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23};

namespace {

// out = k mod n for any 256-bit k (below 2n, so one conditional
// subtraction), in constant time.
void reduce_scalar(std::uint8_t out[32], const std::uint8_t k[32]) {
  std::uint8_t d[32];
  unsigned borrow = 0;
  for (int i = 31; i >= 0; --i) {
    const unsigned diff = unsigned(k[i]) - kSm2Order[i] - borrow;
    d[i] = std::uint8_t(diff);
    borrow = (diff >> 8) & 1;
  }
  const std::uint8_t keep = std::uint8_t(0 - borrow);  // all ones: k < n
  for (int i = 0; i < 32; ++i) out[i] = std::uint8_t((k[i] & keep) | (d[i] & ~keep));
  OPENSSL_cleanse(d, sizeof d);
}

// Addition for the multiplication loop, where the two sides are never the
// same finite point: right for infinity on either side, and P + (-P) gives
// infinity through the formula itself.
void add_distinct(Sm2Jacobian* r, const Sm2Jacobian* p, const Sm2Jacobian* q) {
  Sm2Jacobian sum;
  Sm2Fe h, rr;
  add_formula(&sum, p, q, &h, &rr);
  const u64 p_inf = fe_is_zero(&p->z);
  const u64 q_inf = fe_is_zero(&q->z);
  point_cmov(&sum, q, p_inf);
  point_cmov(&sum, p, q_inf);
  *r = sum;
}

// a + sign·b over 32 big-endian bytes; the carry (or borrow) out.
unsigned add_sub_bytes(std::uint8_t out[32], const std::uint8_t a[32], const std::uint8_t b[32],
                       bool subtract) {
  unsigned carry = 0;
  for (int i = 31; i >= 0; --i) {
    const unsigned v = subtract ? unsigned(a[i]) - b[i] - carry : unsigned(a[i]) + b[i] + carry;
    out[i] = std::uint8_t(v);
    carry = (v >> 8) & 1;
  }
  return carry;
}

}  // namespace

unsigned sm2_bytes_add(std::uint8_t out[32], const std::uint8_t a[32], const std::uint8_t b[32]) {
  return add_sub_bytes(out, a, b, false);
}

void sm2_scalar_add_mod_n(std::uint8_t out[32], const std::uint8_t a_in[32],
                          const std::uint8_t b_in[32]) {
  std::uint8_t a[32], b[32], sum[32], less[32];
  reduce_scalar(a, a_in);
  reduce_scalar(b, b_in);
  const unsigned carry = add_sub_bytes(sum, a, b, false);
  const unsigned borrow = add_sub_bytes(less, sum, kSm2Order, true);
  // The sum is below 2n < 2^257: take sum - n unless the sum is below n.
  std::memcpy(out, (carry != 0 || borrow == 0) ? less : sum, 32);
}

void sm2_scalar_sub_mod_n(std::uint8_t out[32], const std::uint8_t a_in[32],
                          const std::uint8_t b_in[32]) {
  std::uint8_t a[32], b[32], diff[32];
  reduce_scalar(a, a_in);
  reduce_scalar(b, b_in);
  if (add_sub_bytes(diff, a, b, true) != 0) add_sub_bytes(diff, diff, kSm2Order, false);
  std::memcpy(out, diff, 32);
}

void sm2_scalar_mul(Sm2Jacobian* r, const Sm2Jacobian* p, const std::uint8_t k_in[32]) {
  // Fixed 4-bit windows, most significant first: four doublings and one
  // addition of a table entry per window, the entry read by a masked scan
  // over the whole table. With k reduced below n the accumulator 16m·P and
  // the entry j·P (j < 16, 16m + j a prefix of k) can only coincide when
  // both are infinity, so the addition needs no doubling case.
  std::uint8_t k[32];
  reduce_scalar(k, k_in);
  Sm2Jacobian table[16];
  set_infinity(&table[0]);
  table[1] = *p;
  for (int i = 2; i < 16; ++i) {
    if (i % 2 == 0)
      sm2_point_double(&table[i], &table[i / 2]);
    else
      sm2_point_add(&table[i], &table[i - 1], p);
  }
  Sm2Jacobian acc, entry;
  set_infinity(&acc);
  for (int w = 63; w >= 0; --w) {
    if (w != 63)
      for (int j = 0; j < 4; ++j) sm2_point_double(&acc, &acc);
    const u64 digit = (k[31 - w / 2] >> (4 * (w & 1))) & 15;
    set_infinity(&entry);
    for (u64 j = 0; j < 16; ++j) {
      const u64 diff = j ^ digit;
      const u64 mask = 0 - ((diff - 1) >> 63);  // all ones when j == digit
      point_cmov(&entry, &table[j], mask);
    }
    add_distinct(&acc, &acc, &entry);
  }
  *r = acc;
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(table, sizeof table);
  OPENSSL_cleanse(&entry, sizeof entry);
  OPENSSL_cleanse(&acc, sizeof acc);
}

namespace {

// p + (x, y) for an affine (x, y) by the mixed formula (madd-2007-bl); h
// and rr are the differences of the x and y values, both zero when the
// points are equal and only h when they are opposite.
void madd_formula(Sm2Jacobian* out, const Sm2Jacobian* p, const Sm2Fe* x, const Sm2Fe* y,
                  Sm2Fe* h, Sm2Fe* rr) {
  Sm2Fe z1z1, u2, s2, hh, i, j, r2, v, t;
  fe_sqr(&z1z1, &p->z);
  fe_mul(&u2, x, &z1z1);
  fe_mul(&s2, y, &p->z);
  fe_mul(&s2, &s2, &z1z1);
  fe_sub(h, &u2, &p->x);
  fe_sub(rr, &s2, &p->y);
  fe_sqr(&hh, h);
  fe_add(&i, &hh, &hh);
  fe_add(&i, &i, &i);
  fe_mul(&j, h, &i);
  fe_add(&r2, rr, rr);
  fe_mul(&v, &p->x, &i);
  Sm2Jacobian o;
  fe_sqr(&o.x, &r2);
  fe_sub(&o.x, &o.x, &j);
  fe_sub(&o.x, &o.x, &v);
  fe_sub(&o.x, &o.x, &v);
  fe_sub(&t, &v, &o.x);
  fe_mul(&o.y, &r2, &t);
  fe_mul(&t, &p->y, &j);
  fe_add(&t, &t, &t);
  fe_sub(&o.y, &o.y, &t);
  fe_add(&o.z, &p->z, h);
  fe_sqr(&o.z, &o.z);
  fe_sub(&o.z, &o.z, &z1z1);
  fe_sub(&o.z, &o.z, &hh);
  *out = o;
}

// r = p + (x, y) for an affine (x, y), complete: right for p at infinity
// and for p == (x, y); the caller handles an infinite (x, y).
void add_affine(Sm2Jacobian* r, const Sm2Jacobian* p, const Sm2Fe* x, const Sm2Fe* y) {
  Sm2Jacobian o;
  Sm2Fe h, rr;
  madd_formula(&o, p, x, y, &h, &rr);
  const u64 same = fe_is_zero(&h) & fe_is_zero(&rr);
  Sm2Jacobian twice;
  sm2_point_double(&twice, p);
  const u64 p_inf = fe_is_zero(&p->z);
  point_cmov(&o, &twice, same & ~p_inf);
  const Sm2Jacobian q = {*x, *y, kOne};
  point_cmov(&o, &q, p_inf);
  *r = o;
}

}  // namespace

void sm2_scalar_mul_base(Sm2Jacobian* r, const std::uint8_t k[32]) {
  // k = sum of d_w·16^w over its 64 nibbles, and the table holds j·16^w·G:
  // one addition per nibble and no doubling. Each entry is read by a masked
  // scan over its whole row; a zero nibble adds nothing (chosen by mask).
  Sm2Jacobian acc;
  set_infinity(&acc);
  Sm2Fe x, y;
  for (int w = 0; w < 64; ++w) {
    const u64 digit = (k[31 - w / 2] >> (4 * (w & 1))) & 15;
    x = kOne;
    y = kOne;
    for (u64 j = 1; j < 16; ++j) {
      const u64 mask = 0 - (((j ^ digit) - 1) >> 63);
      fe_cmov(&x, &kBaseTable[w][j - 1][0], mask);
      fe_cmov(&y, &kBaseTable[w][j - 1][1], mask);
    }
    Sm2Jacobian sum;
    add_affine(&sum, &acc, &x, &y);
    const u64 zero_digit = 0 - ((digit - 1) >> 63);
    point_cmov(&acc, &sum, ~zero_digit);
    OPENSSL_cleanse(&sum, sizeof sum);
  }
  *r = acc;
  OPENSSL_cleanse(&acc, sizeof acc);
  OPENSSL_cleanse(&x, sizeof x);
  OPENSSL_cleanse(&y, sizeof y);
}

namespace {

// The same sum with branches on the (public) inputs.
void add_affine_vartime(Sm2Jacobian* r, const Sm2Jacobian* p, const Sm2Fe* x, const Sm2Fe* y) {
  if (fe_is_zero(&p->z)) {
    *r = Sm2Jacobian{*x, *y, kOne};
    return;
  }
  Sm2Jacobian o;
  Sm2Fe h, rr;
  madd_formula(&o, p, x, y, &h, &rr);
  if (fe_is_zero(&h)) {
    if (fe_is_zero(&rr))
      sm2_point_double(r, p);
    else
      set_infinity(r);
    return;
  }
  *r = o;
}

// Width-w NAF digits of a 256-bit big-endian scalar: odd values in
// (-2^(w-1), 2^(w-1)) or zero, at least w - 1 zeros after each nonzero one,
// least significant first, one more position than bits for the final carry.
void wnaf(signed char digits[257], const std::uint8_t k[32], int w) {
  u64 v[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < 32; ++i) v[i / 8] |= u64(k[31 - i]) << (8 * (i % 8));
  const u64 mask = (u64(1) << w) - 1;
  const long half = long(1) << (w - 1);
  for (int i = 0; i < 257; ++i) {
    digits[i] = 0;
    if (v[0] & 1) {
      long d = long(v[0] & mask);
      if (d >= half) d -= long(1) << w;
      digits[i] = static_cast<signed char>(d);
      // v -= d, which clears the low w bits.
      if (d > 0) {
        u64 borrow = u64(d);
        for (int l = 0; l < 5 && borrow != 0; ++l) {
          const u64 before = v[l];
          v[l] -= borrow;
          borrow = v[l] > before ? 1 : 0;
        }
      } else {
        u64 carry = u64(-d);
        for (int l = 0; l < 5 && carry != 0; ++l) {
          v[l] += carry;
          carry = v[l] < carry ? 1 : 0;
        }
      }
    }
    for (int l = 0; l < 4; ++l) v[l] = (v[l] >> 1) | (v[l + 1] << 63);
    v[4] >>= 1;
  }
}

// The verification's window on G: wider than on the public point, whose
// table is made per call; the odd multiples G, 3G, ..., 127G, affine.
constexpr int kBaseWindow = 8;
constexpr int kBaseOdd = 1 << (kBaseWindow - 2);
constexpr int kPointWindow = 5;

struct OddBase {
  Sm2Fe x[kBaseOdd], y[kBaseOdd];
};

// Made once per process from the generator by the field code itself:
// Jacobian odd multiples, then all brought to Z = 1 with a single inversion
// (the product of the Z values, unwound from the top).
const OddBase& odd_base() {
  static const OddBase table = [] {
    Sm2Jacobian j[kBaseOdd], twice;
    sm2_point_generator(&j[0]);
    sm2_point_double(&twice, &j[0]);
    for (int i = 1; i < kBaseOdd; ++i) sm2_point_add_vartime(&j[i], &j[i - 1], &twice);
    Sm2Fe prefix[kBaseOdd];
    prefix[0] = j[0].z;
    for (int i = 1; i < kBaseOdd; ++i) fe_mul(&prefix[i], &prefix[i - 1], &j[i].z);
    Sm2Fe inv;
    fe_inv(&inv, &prefix[kBaseOdd - 1]);
    OddBase t;
    for (int i = kBaseOdd - 1; i >= 0; --i) {
      Sm2Fe zinv = inv, zz;
      if (i > 0) {
        fe_mul(&zinv, &inv, &prefix[i - 1]);
        fe_mul(&inv, &inv, &j[i].z);
      }
      fe_sqr(&zz, &zinv);
      fe_mul(&t.x[i], &j[i].x, &zz);
      fe_mul(&zz, &zz, &zinv);
      fe_mul(&t.y[i], &j[i].y, &zz);
    }
    return t;
  }();
  return table;
}

// The odd multiples P, 3P, ..., 15P.
void odd_multiples(Sm2Jacobian table[8], const Sm2Jacobian* p) {
  Sm2Jacobian twice;
  sm2_point_double(&twice, p);
  table[0] = *p;
  for (int i = 1; i < 8; ++i) sm2_point_add_vartime(&table[i], &table[i - 1], &twice);
}

// Adds digit·G from the affine odd multiples.
void add_base_digit(Sm2Jacobian* acc, const OddBase& base, int digit) {
  if (digit > 0) {
    add_affine_vartime(acc, acc, &base.x[digit / 2], &base.y[digit / 2]);
  } else if (digit < 0) {
    Sm2Fe y;
    fe_neg(&y, &base.y[-digit / 2]);
    add_affine_vartime(acc, acc, &base.x[-digit / 2], &y);
  }
}

void add_digit(Sm2Jacobian* acc, const Sm2Jacobian table[8], int digit) {
  if (digit > 0) {
    sm2_point_add_vartime(acc, acc, &table[digit / 2]);
  } else if (digit < 0) {
    Sm2Jacobian neg = table[-digit / 2];
    fe_neg(&neg.y, &neg.y);
    sm2_point_add_vartime(acc, acc, &neg);
  }
}

}  // namespace

void sm2_double_mul_vartime(Sm2Jacobian* r, const std::uint8_t s[32], const Sm2Jacobian* p,
                            const std::uint8_t t[32]) {
  signed char ds[257], dt[257];
  wnaf(ds, s, kBaseWindow);
  wnaf(dt, t, kPointWindow);
  const OddBase& base = odd_base();
  Sm2Jacobian tp[1 << (kPointWindow - 2)];
  odd_multiples(tp, p);
  Sm2Jacobian acc;
  set_infinity(&acc);
  int top = 256;
  while (top >= 0 && ds[top] == 0 && dt[top] == 0) --top;
  for (int i = top; i >= 0; --i) {
    if (i != top) sm2_point_double(&acc, &acc);
    add_base_digit(&acc, base, ds[i]);
    add_digit(&acc, tp, dt[i]);
  }
  *r = acc;
}

// The public field operations over the ones the point code inlines.
void sm2_fe_add(Sm2Fe* r, const Sm2Fe* a, const Sm2Fe* b) { fe_add(r, a, b); }
void sm2_fe_sub(Sm2Fe* r, const Sm2Fe* a, const Sm2Fe* b) { fe_sub(r, a, b); }
void sm2_fe_neg(Sm2Fe* r, const Sm2Fe* a) { fe_neg(r, a); }
void sm2_fe_mul(Sm2Fe* r, const Sm2Fe* a, const Sm2Fe* b) { fe_mul(r, a, b); }
void sm2_fe_sqr(Sm2Fe* r, const Sm2Fe* a) { fe_sqr(r, a); }
void sm2_fe_mul_small(Sm2Fe* r, const Sm2Fe* a, unsigned k) { fe_mul_small(r, a, k); }
void sm2_fe_inv(Sm2Fe* r, const Sm2Fe* a) { fe_inv(r, a); }
u64 sm2_fe_is_zero(const Sm2Fe* a) { return fe_is_zero(a); }
void sm2_fe_cmov(Sm2Fe* r, const Sm2Fe* a, u64 mask) { fe_cmov(r, a, mask); }
