// The SM2 prime field and curve in dedicated code: p = 2^256 - 2^224 - 2^96 +
// 2^64 - 1 in four 64-bit limbs (least significant first), kept in
// Montgomery form (a·2^256 mod p), fully reduced after every operation.
// Points are Jacobian (X/Z^2, Y/Z^3); Z == 0 is the point at infinity.
//
// Everything except the *_vartime calls runs in time independent of the
// values it works on: no branch and no memory index depends on them.
#pragma once

#include <cstdint>

struct Sm2Fe {
  std::uint64_t v[4];
};

struct Sm2Jacobian {
  Sm2Fe x, y, z;
};

// 32 big-endian bytes to Montgomery form; false (and out zero) when the
// value is not below p.
bool sm2_fe_from_bytes(Sm2Fe* out, const std::uint8_t in[32]);
// Montgomery form back to 32 big-endian bytes.
void sm2_fe_to_bytes(std::uint8_t out[32], const Sm2Fe* a);

void sm2_fe_add(Sm2Fe* r, const Sm2Fe* a, const Sm2Fe* b);
void sm2_fe_sub(Sm2Fe* r, const Sm2Fe* a, const Sm2Fe* b);
void sm2_fe_neg(Sm2Fe* r, const Sm2Fe* a);
void sm2_fe_mul(Sm2Fe* r, const Sm2Fe* a, const Sm2Fe* b);
void sm2_fe_sqr(Sm2Fe* r, const Sm2Fe* a);
// r = k·a for k = 3, 4 or 8.
void sm2_fe_mul_small(Sm2Fe* r, const Sm2Fe* a, unsigned k);
// "mulx" when this process multiplies with MULX (x86-64 with BMI2, allowed
// by ZENQ_CPU), else "portable".
const char* sm2_field_path();

// a^(p-2): the inverse of a nonzero a, zero for zero.
void sm2_fe_inv(Sm2Fe* r, const Sm2Fe* a);
// All ones when a is zero, else zero.
std::uint64_t sm2_fe_is_zero(const Sm2Fe* a);
// r = mask ? a : r, for mask all ones or zero.
void sm2_fe_cmov(Sm2Fe* r, const Sm2Fe* a, std::uint64_t mask);

// The generator, affine (Z = 1).
void sm2_point_generator(Sm2Jacobian* out);
// From affine coordinates as 32 big-endian bytes each; false when a
// coordinate is not below p (the caller has checked the point is on the curve).
bool sm2_point_from_affine_bytes(Sm2Jacobian* out, const std::uint8_t x[32],
                                 const std::uint8_t y[32]);
// To affine coordinates as 32 big-endian bytes; false for infinity. Constant
// time (the inversion is by Fermat); only the result says whether it was
// infinity.
bool sm2_point_to_affine_bytes(const Sm2Jacobian* p, std::uint8_t x[32], std::uint8_t y[32]);

// Whether a finite point satisfies y^2 = x^3 - 3x + b (in Jacobian form
// Y^2 = X^3 - 3XZ^4 + bZ^6); false for infinity.
bool sm2_point_on_curve(const Sm2Jacobian* p);

// The group order n, 32 big-endian bytes.
extern const std::uint8_t kSm2Order[32];

// Scalars modulo n as 32 big-endian bytes, for the public values of
// verification: out = (a + b) mod n and out = (a - b) mod n for a and b of
// any 256-bit value (each first reduced below n).
void sm2_scalar_add_mod_n(std::uint8_t out[32], const std::uint8_t a[32], const std::uint8_t b[32]);
void sm2_scalar_sub_mod_n(std::uint8_t out[32], const std::uint8_t a[32], const std::uint8_t b[32]);
// out = a + b over 32 big-endian bytes; the carry out (0 or 1).
unsigned sm2_bytes_add(std::uint8_t out[32], const std::uint8_t a[32], const std::uint8_t b[32]);

void sm2_point_double(Sm2Jacobian* r, const Sm2Jacobian* p);
// Complete addition: right for infinity on either side, P + P and P + (-P).
void sm2_point_add(Sm2Jacobian* r, const Sm2Jacobian* p, const Sm2Jacobian* q);
// The same result with branches on the (public) inputs.
void sm2_point_add_vartime(Sm2Jacobian* r, const Sm2Jacobian* p, const Sm2Jacobian* q);

// r = [k]P for a secret k given as 32 big-endian bytes (any 256-bit value),
// in constant time.
void sm2_scalar_mul(Sm2Jacobian* r, const Sm2Jacobian* p, const std::uint8_t k[32]);
// r = [k]G for a secret k, in constant time.
void sm2_scalar_mul_base(Sm2Jacobian* r, const std::uint8_t k[32]);
// r = [s]G + [t]P for public s and t, in variable time.
void sm2_double_mul_vartime(Sm2Jacobian* r, const std::uint8_t s[32], const Sm2Jacobian* p,
                            const std::uint8_t t[32]);
