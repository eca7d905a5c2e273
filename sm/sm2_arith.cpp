// The projective-coordinate reader is deprecated in OpenSSL 3 but present
// throughout the 3.x series; it lets verification skip a field inversion.
// This file is the one place that a dedicated field implementation replaces.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "sm/sm2_arith.h"

#include "sm/sm2.h"

bool sm2_mul_base_secret(const Sm2Curve* curve, EC_POINT* out, const BIGNUM* k) {
  // The library takes a lone generator multiple through its constant-time
  // ladder.
  return EC_POINT_mul(curve->group, out, k, nullptr, nullptr, curve->bn_ctx) == 1;
}

bool sm2_mul_point_secret(const Sm2Curve* curve, EC_POINT* out, const EC_POINT* point,
                          const BIGNUM* k) {
  // A lone point multiple also goes through the constant-time ladder.
  return EC_POINT_mul(curve->group, out, nullptr, point, k, curve->bn_ctx) == 1;
}

bool sm2_check_combination(const Sm2Curve* curve, const BIGNUM* s, const EC_POINT* point,
                           const BIGNUM* t, const BIGNUM* e, const BIGNUM* r) {
  EcPointPtr sum(EC_POINT_new(curve->group));
  if (!sum) return false;
  BN_CTX* ctx = curve->bn_ctx;
  BnFrame frame(ctx);
  BIGNUM* X = frame.get();
  BIGNUM* Z = frame.get();
  BIGNUM* zz = frame.get();
  BIGNUM* target = frame.get();
  BIGNUM* lhs = frame.get();
  if (lhs == nullptr) return false;
  // Both scalars public: simultaneous multiplication (interleaved wNAF).
  if (EC_POINT_mul(curve->group, sum.get(), s, point, t, ctx) != 1) return false;
  if (EC_POINT_is_at_infinity(curve->group, sum.get()) == 1) return false;
  // (e + x) mod n == r exactly when x == (r - e) mod n or that plus n, the
  // latter only while below p (p < 2n). With x = X / Z^2 in Jacobian
  // coordinates, x == c is X == c * Z^2 (mod p): no inversion needed.
  if (EC_POINT_get_Jprojective_coordinates_GFp(curve->group, sum.get(), X, nullptr, Z, ctx) != 1 ||
      BN_is_zero(Z))
    return false;
  if (BN_mod_sqr(zz, Z, curve->p, ctx) != 1 || BN_mod_sub(target, r, e, curve->n, ctx) != 1)
    return false;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1 && (BN_add(target, target, curve->n) != 1 || BN_cmp(target, curve->p) >= 0))
      break;
    if (BN_mod_mul(lhs, target, zz, curve->p, ctx) != 1) return false;
    if (BN_cmp(lhs, X) == 0) return true;
  }
  return false;
}

bool sm2_affine_bytes(const Sm2Curve* curve, const EC_POINT* point, std::uint8_t x[32],
                      std::uint8_t y[32]) {
  if (EC_POINT_is_at_infinity(curve->group, point) == 1) return false;
  BnFrame frame(curve->bn_ctx);
  BIGNUM* bx = frame.get();
  BIGNUM* by = frame.get();
  if (by == nullptr) return false;
  if (EC_POINT_get_affine_coordinates(curve->group, point, bx, by, curve->bn_ctx) != 1)
    return false;
  return BN_bn2binpad(bx, x, 32) == 32 && BN_bn2binpad(by, y, 32) == 32;
}
