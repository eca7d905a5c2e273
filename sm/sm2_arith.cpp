#include "sm/sm2_arith.h"

#include "sm/sm2.h"

namespace {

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

}  // namespace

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
  BnFrame frame(curve->bn_ctx);
  BIGNUM* x = frame.get();
  BIGNUM* v = frame.get();
  if (v == nullptr) return false;
  // Both scalars public: simultaneous multiplication (interleaved wNAF).
  if (EC_POINT_mul(curve->group, sum.get(), s, point, t, curve->bn_ctx) != 1) return false;
  if (EC_POINT_is_at_infinity(curve->group, sum.get()) == 1) return false;
  if (EC_POINT_get_affine_coordinates(curve->group, sum.get(), x, nullptr, curve->bn_ctx) != 1)
    return false;
  if (BN_mod_add(v, e, x, curve->n, curve->bn_ctx) != 1) return false;
  return BN_cmp(v, r) == 0;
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
