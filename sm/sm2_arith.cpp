// The projective-coordinate setter is deprecated in OpenSSL 3 but present
// throughout the 3.x series; it hands over an affine result without the
// on-curve check that the affine setter repeats.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "sm/sm2_arith.h"

#include <cstring>

#include <openssl/crypto.h>

#include "sm/sm2.h"
#include "sm/sm2_field.h"

namespace {

// A nonnegative scalar of at most 256 bits as 32 big-endian bytes.
bool scalar_bytes(const BIGNUM* k, std::uint8_t out[32]) {
  return !BN_is_negative(k) && BN_bn2binpad(k, out, 32) == 32;
}

bool point_in(const Sm2Curve* curve, const EC_POINT* point, Sm2Jacobian* out) {
  std::uint8_t x[32], y[32];
  return sm2_affine_bytes(curve, point, x, y) && sm2_point_from_affine_bytes(out, x, y);
}

// The result back into an EC_POINT, affine (Z = 1). The temporaries hold
// what may be secret and are cleared.
bool point_out(const Sm2Curve* curve, const Sm2Jacobian* p, EC_POINT* out) {
  std::uint8_t x[32], y[32];
  if (!sm2_point_to_affine_bytes(p, x, y)) return EC_POINT_set_to_infinity(curve->group, out) == 1;
  BnFrame frame(curve->bn_ctx);
  BIGNUM* bx = frame.get();
  BIGNUM* by = frame.get();
  bool ok = by != nullptr && BN_bin2bn(x, 32, bx) != nullptr && BN_bin2bn(y, 32, by) != nullptr &&
            EC_POINT_set_Jprojective_coordinates_GFp(curve->group, out, bx, by, BN_value_one(),
                                                     curve->bn_ctx) == 1;
  if (by != nullptr) {
    BN_clear(bx);
    BN_clear(by);
  }
  OPENSSL_cleanse(x, sizeof x);
  OPENSSL_cleanse(y, sizeof y);
  return ok;
}

}  // namespace

bool sm2_mul_base_secret(const Sm2Curve* curve, EC_POINT* out, const BIGNUM* k) {
  std::uint8_t kb[32];
  if (!scalar_bytes(k, kb))
    return EC_POINT_mul(curve->group, out, k, nullptr, nullptr, curve->bn_ctx) == 1;
  Sm2Jacobian r;
  sm2_scalar_mul_base(&r, kb);
  OPENSSL_cleanse(kb, sizeof kb);
  const bool ok = point_out(curve, &r, out);
  OPENSSL_cleanse(&r, sizeof r);
  return ok;
}

bool sm2_mul_point_secret(const Sm2Curve* curve, EC_POINT* out, const EC_POINT* point,
                          const BIGNUM* k) {
  std::uint8_t kb[32];
  Sm2Jacobian p;
  if (EC_POINT_is_at_infinity(curve->group, point) == 1)
    return EC_POINT_set_to_infinity(curve->group, out) == 1;
  if (!scalar_bytes(k, kb) || !point_in(curve, point, &p))
    return EC_POINT_mul(curve->group, out, nullptr, point, k, curve->bn_ctx) == 1;
  Sm2Jacobian r;
  sm2_scalar_mul(&r, &p, kb);
  OPENSSL_cleanse(kb, sizeof kb);
  const bool ok = point_out(curve, &r, out);
  OPENSSL_cleanse(&r, sizeof r);
  return ok;
}

bool sm2_shared_secret_bytes(const Sm2Curve* curve, const EC_POINT* point, const BIGNUM* k,
                             std::uint8_t x[32], std::uint8_t y[32]) {
  std::uint8_t kb[32];
  Sm2Jacobian p;
  if (!scalar_bytes(k, kb) || !point_in(curve, point, &p)) return false;
  Sm2Jacobian r;
  sm2_scalar_mul(&r, &p, kb);
  OPENSSL_cleanse(kb, sizeof kb);
  const bool ok = sm2_point_to_affine_bytes(&r, x, y);
  OPENSSL_cleanse(&r, sizeof r);
  return ok;
}

bool sm2_verify_equation(const Sm2Curve* curve, const EC_POINT* point, const std::uint8_t e[32],
                         const BIGNUM* r, const BIGNUM* s) {
  std::uint8_t rb[32], sb[32], tb[32], cb[32];
  Sm2Jacobian p;
  if (!scalar_bytes(r, rb) || !scalar_bytes(s, sb) || !point_in(curve, point, &p) ||
      !sm2_point_on_curve(&p))
    return false;
  // t = (r + s) mod n, which must not be zero.
  sm2_scalar_add_mod_n(tb, rb, sb);
  std::uint8_t any = 0;
  for (std::uint8_t v : tb) any |= v;
  if (any == 0) return false;
  Sm2Jacobian sum;
  sm2_double_mul_vartime(&sum, sb, &p, tb);
  if (sm2_fe_is_zero(&sum.z)) return false;
  // (e + x) mod n == r exactly when x == (r - e) mod n or that plus n, the
  // latter only while below p (p < 2n). With x = X / Z^2 in Jacobian
  // coordinates, x == c is X == c * Z^2 (mod p): no inversion needed.
  Sm2Fe zz, c, lhs;
  sm2_fe_sqr(&zz, &sum.z);
  sm2_scalar_sub_mod_n(cb, rb, e);
  for (int pass = 0; pass < 2; ++pass) {
    // The second candidate c + n: a carry out or a value at or above p has
    // no field element.
    if (pass == 1 && sm2_bytes_add(cb, cb, kSm2Order) != 0) break;
    if (!sm2_fe_from_bytes(&c, cb)) break;
    sm2_fe_mul(&lhs, &c, &zz);
    if (std::memcmp(lhs.v, sum.x.v, sizeof lhs.v) == 0) return true;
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
