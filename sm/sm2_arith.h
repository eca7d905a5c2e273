// The point arithmetic under SM2, kept behind these few calls so that a
// dedicated implementation of the curve's field (or a vectorised one) can
// replace the library's generic prime-curve code in one place. Everything
// here works on an Sm2Curve and its scratch context.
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
// The verification equation: true when [s]G + [t]P is a finite point whose
// affine x satisfies (e + x) mod n == r. All inputs are public; the caller has
// checked the ranges of r, s and t.
bool sm2_check_combination(const Sm2Curve* curve, const BIGNUM* s, const EC_POINT* point,
                           const BIGNUM* t, const BIGNUM* e, const BIGNUM* r);
// Affine coordinates as 32 big-endian bytes each; false for infinity.
bool sm2_affine_bytes(const Sm2Curve* curve, const EC_POINT* point, std::uint8_t x[32],
                      std::uint8_t y[32]);
