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

// The square of a by its ten distinct limb products, then four rounds of
// the same reduction over the 512-bit result.
void mont_sqr(u64 r[4], const u64 a[4]) {
  u64 t[9];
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
  t[8] = 0;
  for (int i = 0; i < 4; ++i) {
    u64 row[6] = {t[i], t[i + 1], t[i + 2], t[i + 3], t[i + 4], 0};
    reduce_row(row);
    t[i + 1] = row[0];
    t[i + 2] = row[1];
    t[i + 3] = row[2];
    t[i + 4] = row[3];
    // The carry out of the row moves up through the rest of the value.
    u64 carry = row[4];
    for (int k = i + 5; k < 9; ++k) {
      const u128 sum = u128(t[k]) + carry;
      t[k] = u64(sum);
      carry = u64(sum >> 64);
    }
  }
  reduce_once(r, t + 4, t[8]);
}


// --- The same operations with MULX and carry intrinsics (x86-64) --------------
// The multiplication interleaves rows of MULX products with the
// multiplication-free reduction rows, each carry chain an ADC/SBB sequence;
// squaring is the same multiplication. Chosen at run time when the processor
// has BMI2 and ZENQ_CPU allows the "avx2" level; otherwise the portable code
// above runs.

#if defined(__x86_64__)
#define SM2_MULX __attribute__((target("bmi2,adx")))

// t[0..5] += a * w (t[5] takes the carry).
SM2_MULX static inline void row_mul(u64 t[6], const u64 a[4], u64 w) {
  unsigned long long h0, h1, h2, h3;
  const u64 l0 = _mulx_u64(a[0], w, &h0);
  const u64 l1 = _mulx_u64(a[1], w, &h1);
  const u64 l2 = _mulx_u64(a[2], w, &h2);
  const u64 l3 = _mulx_u64(a[3], w, &h3);
  unsigned long long s0, s1, s2, s3, s4;
  unsigned char c = _addcarry_u64(0, t[0], l0, &s0);
  c = _addcarry_u64(c, t[1], l1, &s1);
  c = _addcarry_u64(c, t[2], l2, &s2);
  c = _addcarry_u64(c, t[3], l3, &s3);
  c = _addcarry_u64(c, t[4], 0, &s4);
  u64 top = t[5] + c;
  unsigned long long r1, r2, r3, r4;
  c = _addcarry_u64(0, s1, h0, &r1);
  c = _addcarry_u64(c, s2, h1, &r2);
  c = _addcarry_u64(c, s3, h2, &r3);
  c = _addcarry_u64(c, s4, h3, &r4);
  t[0] = s0; t[1] = r1; t[2] = r2; t[3] = r3; t[4] = r4; t[5] = top + c;
}

// t = (t + m p) / 2^64 with m = t[0], by the prime's form: no multiplication.
SM2_MULX static inline void row_reduce(u64 t[6]) {
  const u64 m = t[0];
  const u64 lo = m << 32, hi = m >> 32;
  unsigned long long w0, w1, w2, w3, w4;
  unsigned char c = _addcarry_u64(0, t[1], m, &w0);
  c = _addcarry_u64(c, t[2], 0, &w1);
  c = _addcarry_u64(c, t[3], 0, &w2);
  c = _addcarry_u64(c, t[4], m, &w3);
  c = _addcarry_u64(c, t[5], 0, &w4);
  unsigned char b = _subborrow_u64(0, w0, lo, &w0);
  b = _subborrow_u64(b, w1, hi, &w1);
  b = _subborrow_u64(b, w2, lo, &w2);
  b = _subborrow_u64(b, w3, hi, &w3);
  _subborrow_u64(b, w4, 0, &w4);
  t[0] = w0; t[1] = w1; t[2] = w2; t[3] = w3; t[4] = w4; t[5] = 0;
}

// r = t - p when hi·2^256 + t is at least p, else t.
SM2_MULX static inline void final_sub(u64 r[4], const u64 t[4], u64 hi) {
  unsigned long long d0, d1, d2, d3;
  unsigned char c = _addcarry_u64(0, t[0], kPComplement[0], &d0);
  c = _addcarry_u64(c, t[1], kPComplement[1], &d1);
  c = _addcarry_u64(c, t[2], kPComplement[2], &d2);
  c = _addcarry_u64(c, t[3], kPComplement[3], &d3);
  const u64 mask = 0 - ((u64(c) | hi) & 1);
  r[0] = (d0 & mask) | (t[0] & ~mask);
  r[1] = (d1 & mask) | (t[1] & ~mask);
  r[2] = (d2 & mask) | (t[2] & ~mask);
  r[3] = (d3 & mask) | (t[3] & ~mask);
}

SM2_MULX static void mont_mul_x(u64 r[4], const u64 a[4], const u64 b[4]) {
  u64 t[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    row_mul(t, a, b[i]);
    row_reduce(t);
  }
  final_sub(r, t, t[4]);
}

SM2_MULX static void add_x(u64 r[4], const u64 a[4], const u64 b[4]) {
  unsigned long long t[4];
  unsigned char c = _addcarry_u64(0, a[0], b[0], &t[0]);
  c = _addcarry_u64(c, a[1], b[1], &t[1]);
  c = _addcarry_u64(c, a[2], b[2], &t[2]);
  c = _addcarry_u64(c, a[3], b[3], &t[3]);
  final_sub(r, reinterpret_cast<u64*>(t), c);
}
SM2_MULX static void sub_x(u64 r[4], const u64 a[4], const u64 b[4]) {
  unsigned long long t[4];
  unsigned char bo = _subborrow_u64(0, a[0], b[0], &t[0]);
  bo = _subborrow_u64(bo, a[1], b[1], &t[1]);
  bo = _subborrow_u64(bo, a[2], b[2], &t[2]);
  bo = _subborrow_u64(bo, a[3], b[3], &t[3]);
  const u64 mask = 0 - u64(bo);
  unsigned long long o[4];
  unsigned char c = _addcarry_u64(0, t[0], kP[0] & mask, &o[0]);
  c = _addcarry_u64(c, t[1], kP[1] & mask, &o[1]);
  c = _addcarry_u64(c, t[2], kP[2] & mask, &o[2]);
  _addcarry_u64(c, t[3], kP[3] & mask, &o[3]);
  r[0]=o[0]; r[1]=o[1]; r[2]=o[2]; r[3]=o[3];
}
#endif

// Whether this process uses the MULX code, decided once at start-up.
#if defined(__x86_64__)
const bool kMulx = sm_cpu_allows(SmLevel::avx2, SM_CPU_BMI2);
#else
constexpr bool kMulx = false;
#endif

}  // namespace

void sm2_fe_add(Sm2Fe* r, const Sm2Fe* a, const Sm2Fe* b) {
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

void sm2_fe_sub(Sm2Fe* r, const Sm2Fe* a, const Sm2Fe* b) {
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

void sm2_fe_neg(Sm2Fe* r, const Sm2Fe* a) {
  const Sm2Fe zero = {{0, 0, 0, 0}};
  sm2_fe_sub(r, &zero, a);
}

void sm2_fe_mul(Sm2Fe* r, const Sm2Fe* a, const Sm2Fe* b) {
#if defined(__x86_64__)
  if (kMulx) return mont_mul_x(r->v, a->v, b->v);
#endif
  mont_mul(r->v, a->v, b->v);
}

void sm2_fe_sqr(Sm2Fe* r, const Sm2Fe* a) {
#if defined(__x86_64__)
  if (kMulx) return mont_mul_x(r->v, a->v, a->v);
#endif
  mont_sqr(r->v, a->v);
}

const char* sm2_field_path() { return kMulx ? "mulx" : "portable"; }

void sm2_fe_inv(Sm2Fe* r, const Sm2Fe* a) {
  // Fixed 4-bit windows over the public exponent p - 2.
  Sm2Fe table[16];
  table[0] = kOne;
  table[1] = *a;
  for (int i = 2; i < 16; ++i) sm2_fe_mul(&table[i], &table[i - 1], a);
  Sm2Fe acc = kOne;
  for (int i = 63; i >= 0; --i) {
    for (int j = 0; j < 4; ++j) sm2_fe_sqr(&acc, &acc);
    const unsigned nibble = unsigned(kPMinus2[i / 16] >> (4 * (i % 16))) & 15;
    if (nibble != 0) sm2_fe_mul(&acc, &acc, &table[nibble]);
  }
  *r = acc;
  OPENSSL_cleanse(table, sizeof table);
}

u64 sm2_fe_is_zero(const Sm2Fe* a) {
  const u64 any = a->v[0] | a->v[1] | a->v[2] | a->v[3];
  return ((any | (0 - any)) >> 63) - 1;
}

void sm2_fe_cmov(Sm2Fe* r, const Sm2Fe* a, u64 mask) {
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
  sm2_fe_mul(out, &raw, &kR2);
  return true;
}

void sm2_fe_to_bytes(std::uint8_t out[32], const Sm2Fe* a) {
  const Sm2Fe one = {{1, 0, 0, 0}};
  Sm2Fe plain;
  sm2_fe_mul(&plain, a, &one);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) out[(3 - i) * 8 + j] = std::uint8_t(plain.v[i] >> (56 - 8 * j));
}

// --- Points ------------------------------------------------------------------

namespace {

void point_cmov(Sm2Jacobian* r, const Sm2Jacobian* a, u64 mask) {
  sm2_fe_cmov(&r->x, &a->x, mask);
  sm2_fe_cmov(&r->y, &a->y, mask);
  sm2_fe_cmov(&r->z, &a->z, mask);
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
  sm2_fe_sqr(&z1z1, &p->z);
  sm2_fe_sqr(&z2z2, &q->z);
  sm2_fe_mul(&u1, &p->x, &z2z2);
  sm2_fe_mul(&u2, &q->x, &z1z1);
  sm2_fe_mul(&s1, &p->y, &q->z);
  sm2_fe_mul(&s1, &s1, &z2z2);
  sm2_fe_mul(&s2, &q->y, &p->z);
  sm2_fe_mul(&s2, &s2, &z1z1);
  sm2_fe_sub(h, &u2, &u1);
  sm2_fe_sub(rr, &s2, &s1);
  Sm2Fe r2;
  sm2_fe_add(&r2, rr, rr);
  sm2_fe_add(&i, h, h);
  sm2_fe_sqr(&i, &i);
  sm2_fe_mul(&j, h, &i);
  sm2_fe_mul(&v, &u1, &i);
  Sm2Jacobian o;
  sm2_fe_sqr(&o.x, &r2);
  sm2_fe_sub(&o.x, &o.x, &j);
  sm2_fe_sub(&o.x, &o.x, &v);
  sm2_fe_sub(&o.x, &o.x, &v);
  sm2_fe_sub(&t, &v, &o.x);
  sm2_fe_mul(&o.y, &r2, &t);
  sm2_fe_mul(&t, &s1, &j);
  sm2_fe_add(&t, &t, &t);
  sm2_fe_sub(&o.y, &o.y, &t);
  sm2_fe_add(&o.z, &p->z, &q->z);
  sm2_fe_sqr(&o.z, &o.z);
  sm2_fe_sub(&o.z, &o.z, &z1z1);
  sm2_fe_sub(&o.z, &o.z, &z2z2);
  sm2_fe_mul(&o.z, &o.z, h);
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
  const u64 infinite = sm2_fe_is_zero(&p->z);
  Sm2Fe zinv, zz, ax, ay;
  sm2_fe_inv(&zinv, &p->z);
  sm2_fe_sqr(&zz, &zinv);
  sm2_fe_mul(&ax, &p->x, &zz);
  sm2_fe_mul(&zz, &zz, &zinv);
  sm2_fe_mul(&ay, &p->y, &zz);
  sm2_fe_to_bytes(x, &ax);
  sm2_fe_to_bytes(y, &ay);
  OPENSSL_cleanse(&ax, sizeof ax);
  OPENSSL_cleanse(&ay, sizeof ay);
  OPENSSL_cleanse(&zinv, sizeof zinv);
  OPENSSL_cleanse(&zz, sizeof zz);
  return infinite == 0;
}

void sm2_point_double(Sm2Jacobian* r, const Sm2Jacobian* p) {
  // dbl-2001-b for a = -3.
  Sm2Fe delta, gamma, beta, alpha, t, u;
  sm2_fe_sqr(&delta, &p->z);
  sm2_fe_sqr(&gamma, &p->y);
  sm2_fe_mul(&beta, &p->x, &gamma);
  sm2_fe_sub(&t, &p->x, &delta);
  sm2_fe_add(&u, &p->x, &delta);
  sm2_fe_mul(&alpha, &t, &u);
  sm2_fe_add(&t, &alpha, &alpha);
  sm2_fe_add(&alpha, &alpha, &t);
  Sm2Jacobian o;
  sm2_fe_add(&o.z, &p->y, &p->z);
  sm2_fe_sqr(&o.z, &o.z);
  sm2_fe_sub(&o.z, &o.z, &gamma);
  sm2_fe_sub(&o.z, &o.z, &delta);
  sm2_fe_add(&beta, &beta, &beta);
  sm2_fe_add(&beta, &beta, &beta);  // 4·beta
  sm2_fe_sqr(&o.x, &alpha);
  sm2_fe_sub(&o.x, &o.x, &beta);
  sm2_fe_sub(&o.x, &o.x, &beta);
  sm2_fe_sub(&t, &beta, &o.x);
  sm2_fe_mul(&o.y, &alpha, &t);
  sm2_fe_sqr(&gamma, &gamma);
  sm2_fe_add(&gamma, &gamma, &gamma);
  sm2_fe_add(&gamma, &gamma, &gamma);
  sm2_fe_add(&gamma, &gamma, &gamma);  // 8·gamma^2
  sm2_fe_sub(&o.y, &o.y, &gamma);
  *r = o;
}

void sm2_point_add(Sm2Jacobian* r, const Sm2Jacobian* p, const Sm2Jacobian* q) {
  Sm2Jacobian sum, twice;
  Sm2Fe h, rr;
  add_formula(&sum, p, q, &h, &rr);
  sm2_point_double(&twice, p);
  const u64 p_inf = sm2_fe_is_zero(&p->z);
  const u64 q_inf = sm2_fe_is_zero(&q->z);
  // Equal finite points: the formula degenerates, take the double.
  point_cmov(&sum, &twice, sm2_fe_is_zero(&h) & sm2_fe_is_zero(&rr) & ~p_inf & ~q_inf);
  point_cmov(&sum, q, p_inf);
  point_cmov(&sum, p, q_inf);
  *r = sum;
}

void sm2_point_add_vartime(Sm2Jacobian* r, const Sm2Jacobian* p, const Sm2Jacobian* q) {
  if (sm2_fe_is_zero(&p->z)) {
    *r = *q;
    return;
  }
  if (sm2_fe_is_zero(&q->z)) {
    *r = *p;
    return;
  }
  Sm2Jacobian sum;
  Sm2Fe h, rr;
  add_formula(&sum, p, q, &h, &rr);
  if (sm2_fe_is_zero(&h)) {
    if (sm2_fe_is_zero(&rr))
      sm2_point_double(r, p);
    else
      set_infinity(r);
    return;
  }
  *r = sum;
}

namespace {

// The group order n, big-endian.
constexpr std::uint8_t kOrder[32] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23};

// out = k mod n for any 256-bit k (below 2n, so one conditional
// subtraction), in constant time.
void reduce_scalar(std::uint8_t out[32], const std::uint8_t k[32]) {
  std::uint8_t d[32];
  unsigned borrow = 0;
  for (int i = 31; i >= 0; --i) {
    const unsigned diff = unsigned(k[i]) - kOrder[i] - borrow;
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
  const u64 p_inf = sm2_fe_is_zero(&p->z);
  const u64 q_inf = sm2_fe_is_zero(&q->z);
  point_cmov(&sum, q, p_inf);
  point_cmov(&sum, p, q_inf);
  *r = sum;
}

}  // namespace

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
  sm2_fe_sqr(&z1z1, &p->z);
  sm2_fe_mul(&u2, x, &z1z1);
  sm2_fe_mul(&s2, y, &p->z);
  sm2_fe_mul(&s2, &s2, &z1z1);
  sm2_fe_sub(h, &u2, &p->x);
  sm2_fe_sub(rr, &s2, &p->y);
  sm2_fe_sqr(&hh, h);
  sm2_fe_add(&i, &hh, &hh);
  sm2_fe_add(&i, &i, &i);
  sm2_fe_mul(&j, h, &i);
  sm2_fe_add(&r2, rr, rr);
  sm2_fe_mul(&v, &p->x, &i);
  Sm2Jacobian o;
  sm2_fe_sqr(&o.x, &r2);
  sm2_fe_sub(&o.x, &o.x, &j);
  sm2_fe_sub(&o.x, &o.x, &v);
  sm2_fe_sub(&o.x, &o.x, &v);
  sm2_fe_sub(&t, &v, &o.x);
  sm2_fe_mul(&o.y, &r2, &t);
  sm2_fe_mul(&t, &p->y, &j);
  sm2_fe_add(&t, &t, &t);
  sm2_fe_sub(&o.y, &o.y, &t);
  sm2_fe_add(&o.z, &p->z, h);
  sm2_fe_sqr(&o.z, &o.z);
  sm2_fe_sub(&o.z, &o.z, &z1z1);
  sm2_fe_sub(&o.z, &o.z, &hh);
  *out = o;
}

// r = p + (x, y) for an affine (x, y), complete: right for p at infinity
// and for p == (x, y); the caller handles an infinite (x, y).
void add_affine(Sm2Jacobian* r, const Sm2Jacobian* p, const Sm2Fe* x, const Sm2Fe* y) {
  Sm2Jacobian o;
  Sm2Fe h, rr;
  madd_formula(&o, p, x, y, &h, &rr);
  const u64 same = sm2_fe_is_zero(&h) & sm2_fe_is_zero(&rr);
  Sm2Jacobian twice;
  sm2_point_double(&twice, p);
  const u64 p_inf = sm2_fe_is_zero(&p->z);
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
      sm2_fe_cmov(&x, &kBaseTable[w][j - 1][0], mask);
      sm2_fe_cmov(&y, &kBaseTable[w][j - 1][1], mask);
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
  if (sm2_fe_is_zero(&p->z)) {
    *r = Sm2Jacobian{*x, *y, kOne};
    return;
  }
  Sm2Jacobian o;
  Sm2Fe h, rr;
  madd_formula(&o, p, x, y, &h, &rr);
  if (sm2_fe_is_zero(&h)) {
    if (sm2_fe_is_zero(&rr))
      sm2_point_double(r, p);
    else
      set_infinity(r);
    return;
  }
  *r = o;
}

// Signed sliding-window digits of a 256-bit big-endian scalar: odd values in
// [-15, 15] or zero, least significant first, one more position than bits
// for the final carry.
void recode(signed char digits[257], const std::uint8_t k[32]) {
  for (int i = 0; i < 256; ++i) digits[i] = static_cast<signed char>((k[31 - i / 8] >> (i % 8)) & 1);
  digits[256] = 0;
  for (int i = 0; i < 257; ++i) {
    if (digits[i] == 0) continue;
    for (int b = 1; b <= 6 && i + b < 257; ++b) {
      if (digits[i + b] == 0) continue;
      const int shifted = digits[i + b] << b;
      if (digits[i] + shifted <= 15) {
        digits[i] = static_cast<signed char>(digits[i] + shifted);
        digits[i + b] = 0;
      } else if (digits[i] - shifted >= -15) {
        digits[i] = static_cast<signed char>(digits[i] - shifted);
        for (int m = i + b; m < 257; ++m) {
          if (digits[m] == 0) {
            digits[m] = 1;
            break;
          }
          digits[m] = 0;
        }
      } else {
        break;
      }
    }
  }
}

// The odd multiples P, 3P, ..., 15P.
void odd_multiples(Sm2Jacobian table[8], const Sm2Jacobian* p) {
  Sm2Jacobian twice;
  sm2_point_double(&twice, p);
  table[0] = *p;
  for (int i = 1; i < 8; ++i) sm2_point_add_vartime(&table[i], &table[i - 1], &twice);
}

// Adds digit·G from the affine odd multiples in the first row of the table.
void add_base_digit(Sm2Jacobian* acc, int digit) {
  if (digit > 0) {
    add_affine_vartime(acc, acc, &kBaseTable[0][digit - 1][0], &kBaseTable[0][digit - 1][1]);
  } else if (digit < 0) {
    Sm2Fe y;
    sm2_fe_neg(&y, &kBaseTable[0][-digit - 1][1]);
    add_affine_vartime(acc, acc, &kBaseTable[0][-digit - 1][0], &y);
  }
}

void add_digit(Sm2Jacobian* acc, const Sm2Jacobian table[8], int digit) {
  if (digit > 0) {
    sm2_point_add_vartime(acc, acc, &table[digit / 2]);
  } else if (digit < 0) {
    Sm2Jacobian neg = table[-digit / 2];
    sm2_fe_neg(&neg.y, &neg.y);
    sm2_point_add_vartime(acc, acc, &neg);
  }
}

}  // namespace

void sm2_double_mul_vartime(Sm2Jacobian* r, const std::uint8_t s[32], const Sm2Jacobian* p,
                            const std::uint8_t t[32]) {
  signed char ds[257], dt[257];
  recode(ds, s);
  recode(dt, t);
  Sm2Jacobian tp[8];
  odd_multiples(tp, p);
  Sm2Jacobian acc;
  set_infinity(&acc);
  int top = 256;
  while (top >= 0 && ds[top] == 0 && dt[top] == 0) --top;
  for (int i = top; i >= 0; --i) {
    if (i != top) sm2_point_double(&acc, &acc);
    add_base_digit(&acc, ds[i]);
    add_digit(&acc, tp, dt[i]);
  }
  *r = acc;
}
