// The point arithmetic under SM2, kept behind these few calls: they take the
// library's points and numbers at the boundary and compute in the curve's
// own field code (sm/sm2_field.h), which a vectorised one could replace here.
// Everything here works on an Sm2Curve and its scratch context.
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/bn.h>
#include <openssl/ec.h>

struct Sm2Curve;

// BN_CTX_start/BN_CTX_end as a scope.
class BnFrame {
 public:
  explicit BnFrame(BN_CTX* ctx) : ctx_(ctx) { BN_CTX_start(ctx_); }
  ~BnFrame() { BN_CTX_end(ctx_); }
  BnFrame(const BnFrame&) = delete;
  BnFrame& operator=(const BnFrame&) = delete;
  BIGNUM* get() { return BN_CTX_get(ctx_); }

 private:
  BN_CTX* ctx_;
};

// out = [k]G for a secret k, in constant time; out comes back affine.
bool sm2_mul_base_secret(const Sm2Curve* curve, EC_POINT* out, const BIGNUM* k);
// out = [k]P for a secret k, in constant time; out comes back affine.
bool sm2_mul_point_secret(const Sm2Curve* curve, EC_POINT* out, const EC_POINT* point,
                          const BIGNUM* k);
// The affine coordinates of [k]P for a secret k, as 32 big-endian bytes each,
// in constant time and without a library point in between; false when the
// result is infinity or the inputs are out of range.
bool sm2_shared_secret_bytes(const Sm2Curve* curve, const EC_POINT* point, const BIGNUM* k,
                             std::uint8_t x[32], std::uint8_t y[32]);
// The verification after the range checks of r and s, all in the curve's
// own code: the public point on the curve, t = (r + s) mod n not zero, and
// [s]G + [t]P a finite point whose affine x satisfies (e + x) mod n == r.
// All inputs are public.
bool sm2_verify_equation(const Sm2Curve* curve, const EC_POINT* point, const std::uint8_t e[32],
                         const BIGNUM* r, const BIGNUM* s);
// Affine coordinates as 32 big-endian bytes each; false for infinity.
bool sm2_affine_bytes(const Sm2Curve* curve, const EC_POINT* point, std::uint8_t x[32],
                      std::uint8_t y[32]);
