// The dedicated SM2 field and point code against OpenSSL's big numbers and
// its generic prime-curve arithmetic on the same curve.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>

#include "sm/sm2.h"
#include "sm/sm2_arith.h"
#include "sm/sm2_field.h"
#include "sm/sm2_field_table.h"
#include "tests/sm/sm_test_util.h"

namespace {

using smtest::Bn;
using smtest::Bytes;

// Passing a null pointer makes BN_hex2bn allocate the number, which the returned Bn then owns. A
// leading minus sign is accepted, as the test with -1 uses.
Bn hex_bn(const char* hex) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, hex);
  return Bn(b);
}

// For failure messages. BN_bn2hex allocates the string, so it is copied and released with
// OPENSSL_free, and a failed conversion prints as a question mark.
std::string hex_of(const BIGNUM* v) {
  char* h = BN_bn2hex(v);
  std::string out = h != nullptr ? h : "?";
  OPENSSL_free(h);
  return out;
}

// Big-endian and always 32 bytes, zeros in front. A value of 2^256 or more makes BN_bn2binpad
// return -1 and fails the check; the sign is not carried over.
Bytes bn_bytes(const BIGNUM* v) {
  Bytes out(32);
  EXPECT_EQ(BN_bn2binpad(v, out.data(), 32), 32);
  return out;
}

class Sm2FieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    curve_.reset(sm2_curve_new());
    ASSERT_TRUE(curve_);
    // Borrowed from the curve, which must outlive it, so it is not freed here.
    ctx_ = curve_->bn_ctx;
  }

  // A value below p (or below n) as a big number.
  Bn random_below(const BIGNUM* bound) {
    // Reduces 256 random bits modulo the bound. The bounds used here lie close below 2^256, so the
    // reduction hardly favours any value, and BN_nnmod keeps the result non-negative.
    Bn v(BN_new());
    Bytes b = random_.bytes(32);
    BN_bin2bn(b.data(), 32, v.get());
    BN_nnmod(v.get(), v.get(), bound, ctx_);
    return v;
  }

  // Goes through the byte form, so the field element gets its internal Montgomery form from the
  // code under test. The value must be below p.
  Sm2Fe fe(const BIGNUM* v) {
    Sm2Fe out;
    const Bytes b = bn_bytes(v);
    EXPECT_TRUE(sm2_fe_from_bytes(&out, b.data()));
    return out;
  }

  // The way back to a big number; comparing there avoids relying on the limbs' internal form.
  Bn fe_bn(const Sm2Fe& a) {
    std::uint8_t b[32];
    sm2_fe_to_bytes(b, &a);
    return Bn(BN_bin2bn(b, 32, nullptr));
  }

  // A Jacobian point as a library point (infinity included).
  EcPointPtr to_ec(const Sm2Jacobian& p) {
    // Converts by way of the uncompressed encoding, 04, x, y. EC_POINT_oct2point refuses
    // coordinates that do not satisfy the curve equation, so a wrong result often shows here even
    // before it is compared.
    EcPointPtr out(EC_POINT_new(curve_->group));
    std::uint8_t oct[65];
    oct[0] = 0x04;
    // Infinity has no affine coordinates and is reported by a false return, so it is set
    // separately.
    if (!sm2_point_to_affine_bytes(&p, oct + 1, oct + 33)) {
      EXPECT_EQ(EC_POINT_set_to_infinity(curve_->group, out.get()), 1);
      return out;
    }
    EXPECT_EQ(EC_POINT_oct2point(curve_->group, out.get(), oct, sizeof oct, ctx_), 1)
        << "result is not on the curve";
    return out;
  }

  // The point must not be infinity, since it is passed on through its affine coordinates.
  Sm2Jacobian from_ec(const EC_POINT* p) {
    std::uint8_t x[32], y[32];
    EXPECT_TRUE(sm2_affine_bytes(curve_.get(), p, x, y));
    Sm2Jacobian out;
    EXPECT_TRUE(sm2_point_from_affine_bytes(&out, x, y));
    return out;
  }

  // Computes g_scalar·G + p_scalar·p with OpenSSL's own code as the reference. A null scalar or
  // point leaves out its term.
  EcPointPtr ec_mul(const BIGNUM* g_scalar, const EC_POINT* p, const BIGNUM* p_scalar) {
    EcPointPtr out(EC_POINT_new(curve_->group));
    EXPECT_EQ(EC_POINT_mul(curve_->group, out.get(), g_scalar, p, p_scalar, ctx_), 1);
    return out;
  }

  // One point has many Jacobian forms, as (X, Y, Z) and (k²X, k³Y, kZ) are the same, so the
  // comparison is made on library points and not on coordinates.
  void expect_same(const EC_POINT* want, const Sm2Jacobian& got, const std::string& what) {
    EcPointPtr ours = to_ec(got);
    EXPECT_EQ(EC_POINT_cmp(curve_->group, want, ours.get(), ctx_), 0) << what;
  }

  // Random points k·G for OpenSSL-chosen random k.
  EcPointPtr random_point() {
    Bn k = random_below(curve_->n);
    return ec_mul(k.get(), nullptr, nullptr);
  }

  // Scalars that stress window and carry handling.
  std::vector<Bn> edge_scalars() {
    std::vector<Bn> v;
    // All ones and the patterns next to it push carries through the whole scalar, the half-filled
    // ones leave long runs of empty windows, 5 and A alternate bits, and the 7BDE pattern repeats
    // 01111, which puts a boundary at each fifth bit.
    const char* hex[] = {
        "0", "1", "2", "3", "F", "10", "11",
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
        "8000000000000000000000000000000000000000000000000000000000000000",
        "8000000000000000000000000000000000000000000000000000000000000001",
        "00000000000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000000000000000000000000000",
        "5555555555555555555555555555555555555555555555555555555555555555",
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
        "7BDEF7BDEF7BDEF7BDEF7BDEF7BDEF7BDEF7BDEF7BDEF7BDEF7BDEF7BDEF7BDE",
    };
    for (const char* h : hex) v.push_back(hex_bn(h));
    // Gives n, n + 1, n + 2, n - 1 and n - 2. They must act like 0, 1, 2, -1 and -2, so the
    // results include infinity and near misses of it.
    for (int delta : {0, 1, 2, -1, -2}) {
      Bn k(BN_dup(curve_->n));
      if (delta >= 0)
        BN_add_word(k.get(), static_cast<BN_ULONG>(delta));
      else
        BN_sub_word(k.get(), static_cast<BN_ULONG>(-delta));
      v.push_back(std::move(k));
    }
    return v;
  }

  // Declared before ctx_, which points into it.
  Sm2CurvePtr curve_;
  BN_CTX* ctx_ = nullptr;
  smtest::Random random_{0x5332F1E1u};
};

TEST_F(Sm2FieldTest, FieldOperationsAgreeWithBigNumbers) {
  const BIGNUM* p = curve_->p;
  std::vector<Bn> values;
  // Small values, limb boundaries and values just under p, where reductions and borrows happen.
  // The last entry is 2^256 mod p, which is how 1 is stored in Montgomery form.
  for (const char* h : {"0", "1", "2", "FFFFFFFF", "FFFFFFFFFFFFFFFF",
                        "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFE",
                        "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFD",
                        "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFF00000000",
                        "100000000000000000000000000000000000000000000000000000000",
                        "0000000100000000000000000000000000000000FFFFFFFF0000000000000001"})
    values.push_back(hex_bn(h));
  for (int i = 0; i < 40; ++i) values.push_back(random_below(p));
  Bn want(BN_new());
  for (const Bn& a : values) {
    const Sm2Fe fa = fe(a.get());
    Bn back = fe_bn(fa);
    // Checks the conversion in both directions first, since the comparisons below depend on it.
    ASSERT_EQ(BN_cmp(back.get(), a.get()), 0);
    Sm2Fe r;
    sm2_fe_sqr(&r, &fa);
    BN_mod_sqr(want.get(), a.get(), p, ctx_);
    EXPECT_EQ(BN_cmp(fe_bn(r).get(), want.get()), 0) << "sqr " << hex_of(a.get());
    sm2_fe_neg(&r, &fa);
    // Builds zero as 1 - 1 and then subtracts a modulo p, so the expected negative of zero is zero
    // and not p.
    BN_mod_sub(want.get(), BN_value_one(), BN_value_one(), p, ctx_);
    BN_mod_sub(want.get(), want.get(), a.get(), p, ctx_);
    EXPECT_EQ(BN_cmp(fe_bn(r).get(), want.get()), 0) << "neg";
    sm2_fe_inv(&r, &fa);
    // Zero has no inverse and BN_mod_inverse would fail on it; the field code is expected to
    // return zero instead.
    if (BN_is_zero(a.get())) {
      EXPECT_NE(sm2_fe_is_zero(&r), 0u);
    } else {
      ASSERT_NE(BN_mod_inverse(want.get(), a.get(), p, ctx_), nullptr);
      EXPECT_EQ(BN_cmp(fe_bn(r).get(), want.get()), 0) << "inv " << hex_of(a.get());
    }
    EXPECT_EQ(sm2_fe_is_zero(&fa) != 0, BN_is_zero(a.get()) == 1);
    // Each of the 50 values meets each of them, itself included, so a - a and doublings by
    // addition are covered among the 2500 pairs.
    for (const Bn& b : values) {
      const Sm2Fe fb = fe(b.get());
      sm2_fe_add(&r, &fa, &fb);
      BN_mod_add(want.get(), a.get(), b.get(), p, ctx_);
      ASSERT_EQ(BN_cmp(fe_bn(r).get(), want.get()), 0) << "add";
      sm2_fe_sub(&r, &fa, &fb);
      BN_mod_sub(want.get(), a.get(), b.get(), p, ctx_);
      ASSERT_EQ(BN_cmp(fe_bn(r).get(), want.get()), 0) << "sub";
      sm2_fe_mul(&r, &fa, &fb);
      BN_mod_mul(want.get(), a.get(), b.get(), p, ctx_);
      ASSERT_EQ(BN_cmp(fe_bn(r).get(), want.get()), 0)
          << "mul " << hex_of(a.get()) << " " << hex_of(b.get());
      // Results stay fully reduced, so equal values have equal limbs.
      Sm2Fe again = fe(want.get());
      // Compares limbs and not values: a result left at p or above could still convert correctly
      // but would break comparisons on raw limbs such as this one.
      EXPECT_EQ(std::memcmp(again.v, r.v, sizeof r.v), 0);
    }
  }
}

TEST_F(Sm2FieldTest, ValuesFromPUpAreRefused) {
  Sm2Fe out;
  // The inputs are p, p + 1 and 2^256 - 1. Reducing them silently would give one element several
  // byte forms.
  for (const char* h : {"FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF",
                        "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000010000000000000000",
                        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}) {
    Bn v = hex_bn(h);
    Bytes b(32);
    ASSERT_LE(BN_num_bytes(v.get()), 32);
    BN_bn2binpad(v.get(), b.data(), 32);
    EXPECT_FALSE(sm2_fe_from_bytes(&out, b.data())) << h;
  }
  // x = 0 is in range, so the refusal has to come from y, which is 2^256 - 1.
  std::uint8_t x[32] = {}, y[32];
  std::memset(y, 0xFF, sizeof y);
  Sm2Jacobian pt;
  EXPECT_FALSE(sm2_point_from_affine_bytes(&pt, x, y));
}

TEST_F(Sm2FieldTest, AdditionHandlesInfinityDoublesAndOpposites) {
  EcPointPtr a = random_point();
  EcPointPtr b = random_point();
  const Sm2Jacobian pa = from_ec(a.get());
  const Sm2Jacobian pb = from_ec(b.get());
  // The same point in another Jacobian form (Z != 1): 2·(P/2) computed here.
  Bn half(BN_new());
  Bn two(BN_new());
  BN_set_word(two.get(), 2);
  // The inverse of 2 is taken modulo n and not p, because it is used as a scalar: doubling (1/2)·P
  // gives P again.
  ASSERT_NE(BN_mod_inverse(half.get(), two.get(), curve_->n, ctx_), nullptr);
  EcPointPtr a_half = ec_mul(nullptr, a.get(), half.get());
  Sm2Jacobian pa_other;
  const Sm2Jacobian ph = from_ec(a_half.get());
  sm2_point_double(&pa_other, &ph);
  // Confirms that the two forms really differ, without which the "one affine" case would not test
  // anything beyond the "same form" case.
  ASSERT_NE(std::memcmp(&pa_other.z, &pa.z, sizeof pa.z), 0);
  expect_same(a.get(), pa_other, "2·(P/2)");
  Sm2Jacobian neg_a = pa_other;
  // The opposite of (X, Y, Z) is (X, -Y, Z), so it keeps a Z other than 1.
  sm2_fe_neg(&neg_a.y, &neg_a.y);
  Sm2Jacobian inf;
  // Multiplying by zero is used to obtain infinity, and the next line checks that it is marked by
  // Z = 0.
  sm2_scalar_mul(&inf, &pa, std::vector<std::uint8_t>(32, 0).data());
  ASSERT_NE(sm2_fe_is_zero(&inf.z), 0u);

  EcPointPtr sum(EC_POINT_new(curve_->group));
  EcPointPtr twice(EC_POINT_new(curve_->group));
  EcPointPtr infinity(EC_POINT_new(curve_->group));
  EC_POINT_add(curve_->group, sum.get(), a.get(), b.get(), ctx_);
  EC_POINT_dbl(curve_->group, twice.get(), a.get(), ctx_);
  EC_POINT_set_to_infinity(curve_->group, infinity.get());
  // The plain addition formula breaks down when both points are equal, opposite or one is
  // infinity, so each of these must be handled apart. The cases pair different Z values too, since
  // equality must be recognised across forms.
  struct Case {
    const char* name;
    const Sm2Jacobian* p;
    const Sm2Jacobian* q;
    const EC_POINT* want;
  } cases[] = {
      {"P + Q", &pa, &pb, sum.get()},
      {"P + P, one affine", &pa, &pa_other, twice.get()},
      {"P + P, same form", &pa_other, &pa_other, twice.get()},
      {"P + (-P)", &pa, &neg_a, infinity.get()},
      {"(-P) + P", &neg_a, &pa, infinity.get()},
      {"inf + P", &inf, &pa, a.get()},
      {"P + inf", &pa_other, &inf, a.get()},
      {"inf + inf", &inf, &inf, infinity.get()},
  };
  for (const Case& c : cases) {
    Sm2Jacobian r;
    sm2_point_add(&r, c.p, c.q);
    expect_same(c.want, r, std::string("constant time: ") + c.name);
    sm2_point_add_vartime(&r, c.p, c.q);
    expect_same(c.want, r, std::string("variable time: ") + c.name);
    // In place, as the multiplications use it.
    r = *c.p;
    // The output is also the first operand here, so an addition that wrote r before it had read
    // all of p would fail.
    sm2_point_add(&r, &r, c.q);
    expect_same(c.want, r, std::string("in place: ") + c.name);
  }
  Sm2Jacobian r;
  // Doubling infinity must keep Z at zero.
  sm2_point_double(&r, &inf);
  EXPECT_NE(sm2_fe_is_zero(&r.z), 0u);
  std::uint8_t x[32], y[32];
  EXPECT_FALSE(sm2_point_to_affine_bytes(&inf, x, y));
}

// The fixed-base table is generated data: every entry must be j·16^w·G in
// Montgomery form, as the library computes it.
TEST_F(Sm2FieldTest, GeneratorTableHoldsTheGeneratorsMultiples) {
  Bn step(BN_new());  // 16^w
  ASSERT_EQ(BN_one(step.get()), 1);
  Bn scalar(BN_new());
  // There are 64 windows of 4 bits for a 256-bit scalar, with 15 entries each. Zero has no entry,
  // so multiple j sits at index j - 1: kBaseTable[1][2] is 3·16·G = 48·G.
  for (int w = 0; w < 64; ++w) {
    for (int j = 1; j <= 15; ++j) {
      // BN_copy returns its destination, so this copies 16^w into scalar and multiplies it there
      // while step stays unchanged.
      ASSERT_EQ(BN_mul_word(BN_copy(scalar.get(), step.get()), static_cast<BN_ULONG>(j)), 1);
      EcPointPtr want = ec_mul(scalar.get(), nullptr, nullptr);
      std::uint8_t x[32], y[32];
      ASSERT_TRUE(sm2_affine_bytes(curve_.get(), want.get(), x, y));
      Sm2Fe fx, fy;
      ASSERT_TRUE(sm2_fe_from_bytes(&fx, x));
      ASSERT_TRUE(sm2_fe_from_bytes(&fy, y));
      // A raw limb comparison works because both sides are fully reduced and in the same
      // Montgomery form.
      EXPECT_EQ(std::memcmp(fx.v, kBaseTable[w][j - 1][0].v, sizeof fx.v), 0) << "x of " << j << "·16^" << w << "·G";
      EXPECT_EQ(std::memcmp(fy.v, kBaseTable[w][j - 1][1].v, sizeof fy.v), 0) << "y of " << j << "·16^" << w << "·G";
    }
    // Four bits to the left multiplies by 16 for the next window.
    ASSERT_EQ(BN_lshift(step.get(), step.get(), 4), 1);
  }
}

TEST_F(Sm2FieldTest, ScalarMultiplicationsAgreeWithTheLibrary) {
  std::vector<Bn> scalars = edge_scalars();
  for (int i = 0; i < 24; ++i) scalars.push_back(random_below(curve_->n));
  for (int i = 0; i < 4; ++i) {  // full 256-bit values, some above n
    Bytes b = random_.bytes(32);
    // Sets the top four bits, so the scalars use the highest window as well.
    b[0] |= 0xF0;
    scalars.push_back(Bn(BN_bin2bn(b.data(), 32, nullptr)));
  }
  std::vector<EcPointPtr> points;
  for (int i = 0; i < 3; ++i) points.push_back(random_point());
  for (const Bn& k : scalars) {
    const Bytes kb = bn_bytes(k.get());
    const std::string name = hex_of(k.get());
    Sm2Jacobian r;
    // Scalars go in as 32 big-endian bytes without prior reduction. The group has order n, so k
    // and k mod n must lead to the same point.
    sm2_scalar_mul_base(&r, kb.data());
    EcPointPtr want = ec_mul(k.get(), nullptr, nullptr);
    expect_same(want.get(), r, "[k]G, k = " + name);
    for (const EcPointPtr& p : points) {
      const Sm2Jacobian jp = from_ec(p.get());
      // The general multiplication cannot use the fixed table, so it is run on three points for
      // each scalar.
      sm2_scalar_mul(&r, &jp, kb.data());
      want = ec_mul(nullptr, p.get(), k.get());
      expect_same(want.get(), r, "[k]P, k = " + name);
    }
  }
}

TEST_F(Sm2FieldTest, DoubleMultiplicationAgreesWithTheLibrary) {
  std::vector<Bn> scalars = edge_scalars();
  for (int i = 0; i < 8; ++i) scalars.push_back(random_below(curve_->n));
  EcPointPtr p = random_point();
  const Sm2Jacobian jp = from_ec(p.get());
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    for (std::size_t j = 0; j < scalars.size(); j += 3) {
      const Bn& s = scalars[i];
      // With 28 scalars and j in steps of 3, each s meets ten partners, the first of them itself.
      // The index wraps around, so i = 27 and j = 3 pairs scalar 27 with scalar 2.
      const Bn& t = scalars[(i + j) % scalars.size()];
      Sm2Jacobian r;
      // The temporary byte vectors live until the end of the full statement, so the pointers stay
      // valid during the call.
      sm2_double_mul_vartime(&r, bn_bytes(s.get()).data(), &jp, bn_bytes(t.get()).data());
      EcPointPtr want = ec_mul(s.get(), p.get(), t.get());
      expect_same(want.get(), r,
                  std::string("[s]G + [t]P, s = ") + hex_of(s.get()) + ", t = " +
                      hex_of(t.get()));
    }
  }
  // P = G and P = -G: the two halves meet in the same table points.
  EcPointPtr g(EC_POINT_dup(curve_->G, curve_->group));
  EcPointPtr minus_g(EC_POINT_dup(curve_->G, curve_->group));
  // Inverts the copy in place. With Q = -G and equal scalars the sum is infinity for each s, and
  // with Q = G it is 2s·G.
  EC_POINT_invert(curve_->group, minus_g.get(), ctx_);
  for (const EC_POINT* q : {g.get(), minus_g.get()}) {
    const Sm2Jacobian jq = from_ec(q);
    for (std::size_t i = 0; i < scalars.size(); ++i) {
      const Bn& s = scalars[i];
      Sm2Jacobian r;
      sm2_double_mul_vartime(&r, bn_bytes(s.get()).data(), &jq, bn_bytes(s.get()).data());
      EcPointPtr want = ec_mul(s.get(), q, s.get());
      expect_same(want.get(), r, std::string("[s]G + [s]Q, s = ") + hex_of(s.get()));
    }
  }
}

TEST_F(Sm2FieldTest, DoubleMultiplicationMeetsTheGeneratorHalfway) {
  // With Q = ±G/2 and t = 2 the accumulator is ±G just when G itself is
  // added for s = 1: the generator's addition sees a double and an
  // opposite.
  Bn half(BN_dup(curve_->n));
  BN_add_word(half.get(), 1);
  BN_rshift1(half.get(), half.get());
  Bn minus_half(BN_new());
  // n - (n + 1) / 2 = (n - 1) / 2, and twice that is n - 1, or -1 modulo n. The expected sums are
  // therefore 2·G for the first scalar and infinity for the second.
  BN_sub(minus_half.get(), curve_->n, half.get());
  Bn one = hex_bn("1");
  Bn two = hex_bn("2");
  for (const Bn* q_scalar : {&half, &minus_half}) {
    EcPointPtr q = ec_mul(q_scalar->get(), nullptr, nullptr);
    const Sm2Jacobian jq = from_ec(q.get());
    Sm2Jacobian r;
    sm2_double_mul_vartime(&r, bn_bytes(one.get()).data(), &jq, bn_bytes(two.get()).data());
    EcPointPtr want = ec_mul(one.get(), q.get(), two.get());
    expect_same(want.get(), r, "[1]G + [2]Q, Q = " + hex_of(q_scalar->get()) + "·G");
  }
}

TEST_F(Sm2FieldTest, DispatchCallsAgreeWithTheLibrary) {
  EcPointPtr p = random_point();
  std::vector<Bn> scalars = edge_scalars();
  for (int i = 0; i < 4; ++i) scalars.push_back(random_below(curve_->n));
  for (const Bn& k : scalars) {
    const std::string name = hex_of(k.get());
    EcPointPtr ours(EC_POINT_new(curve_->group));
    // These calls take library types, so unlike the tests above this one also covers the
    // conversion between big numbers, library points and the field code.
    ASSERT_TRUE(sm2_mul_base_secret(curve_.get(), ours.get(), k.get()));
    EcPointPtr want = ec_mul(k.get(), nullptr, nullptr);
    EXPECT_EQ(EC_POINT_cmp(curve_->group, want.get(), ours.get(), ctx_), 0) << "[k]G " << name;
    ASSERT_TRUE(sm2_mul_point_secret(curve_.get(), ours.get(), p.get(), k.get()));
    want = ec_mul(nullptr, p.get(), k.get());
    EXPECT_EQ(EC_POINT_cmp(curve_->group, want.get(), ours.get(), ctx_), 0) << "[k]P " << name;
    std::uint8_t x[32], y[32], wx[32], wy[32];
    const bool finite = EC_POINT_is_at_infinity(curve_->group, want.get()) == 0;
    // A product at infinity, as for k = 0 or k = n, has no coordinates to share, so the call must
    // return false exactly there.
    EXPECT_EQ(sm2_shared_secret_bytes(curve_.get(), p.get(), k.get(), x, y), finite) << name;
    if (finite) {
      ASSERT_TRUE(sm2_affine_bytes(curve_.get(), want.get(), wx, wy));
      EXPECT_EQ(std::memcmp(x, wx, 32), 0) << name;
      EXPECT_EQ(std::memcmp(y, wy, 32), 0) << name;
    }
  }
  // Negative and oversized scalars fall back to the library.
  Bn big = hex_bn("1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
  Bn minus_one = hex_bn("-1");
  for (const Bn* k : {&big, &minus_one}) {
    EcPointPtr ours(EC_POINT_new(curve_->group));
    ASSERT_TRUE(sm2_mul_point_secret(curve_.get(), ours.get(), p.get(), k->get()));
    EcPointPtr want = ec_mul(nullptr, p.get(), k->get());
    EXPECT_EQ(EC_POINT_cmp(curve_->group, want.get(), ours.get(), ctx_), 0);
    std::uint8_t x[32], y[32];
    // The shared-secret call has no such fallback and refuses these scalars, although the product
    // itself is a finite point.
    EXPECT_FALSE(sm2_shared_secret_bytes(curve_.get(), p.get(), k->get(), x, y));
  }
}

}  // namespace

// The verification's own checks: a point on the curve in any Jacobian form,
// one coordinate off, infinity.
TEST_F(Sm2FieldTest, OnCurveCheckAcceptsCurvePointsOnly) {
  for (int i = 0; i < 8; ++i) {
    EcPointPtr q = random_point();
    Sm2Jacobian p = from_ec(q.get());
    EXPECT_TRUE(sm2_point_on_curve(&p));
    Sm2Jacobian twice;
    sm2_point_double(&twice, &p);  // Z != 1
    EXPECT_TRUE(sm2_point_on_curve(&twice));
    Sm2Jacobian off = p;
    Sm2Fe one;
    // The number 1 in big-endian bytes; sm2_fe_from_bytes brings it to Montgomery form, which the
    // limbs 1, 0, 0, 0 would not be.
    const std::uint8_t one_bytes[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    ASSERT_TRUE(sm2_fe_from_bytes(&one, one_bytes));
    // Keeps x and adds 1 to y. An x belongs to at most two values of y, so a random point leaves
    // the curve this way.
    sm2_fe_add(&off.y, &off.y, &one);
    EXPECT_FALSE(sm2_point_on_curve(&off));
  }
  Sm2Jacobian inf;
  Sm2Jacobian g;
  sm2_point_generator(&g);
  sm2_point_add(&inf, &g, &g);
  // Subtracting Z from itself gives zero while X and Y keep the values from the addition, so the
  // check has to look at Z and not just at the equation.
  sm2_fe_sub(&inf.z, &inf.z, &inf.z);  // Z = 0
  EXPECT_FALSE(sm2_point_on_curve(&inf));
}

// Sums and differences modulo n of values below, at and above n (up to
// 2^256 - 1), against the library.
TEST_F(Sm2FieldTest, ScalarSumsAndDifferencesModuloN) {
  // The edge values include n, n + 1 and 2^256 - 1, so the operands are not always reduced.
  std::vector<Bn> values = edge_scalars();
  for (int i = 0; i < 6; ++i) values.push_back(random_below(curve_->n));
  Bn want(BN_new()), a_mod(BN_new()), b_mod(BN_new());
  for (const Bn& a : values)
    for (const Bn& b : values) {
      const Bytes ab = bn_bytes(a.get()), bb = bn_bytes(b.get());
      // The reference reduces both operands first, while the code under test gets them as they
      // are.
      BN_nnmod(a_mod.get(), a.get(), curve_->n, ctx_);
      BN_nnmod(b_mod.get(), b.get(), curve_->n, ctx_);
      Bytes out(32);
      // The result must lie in 0 to n - 1 even when both inputs exceed n: n + 1 plus n + 2 gives
      // 3.
      sm2_scalar_add_mod_n(out.data(), ab.data(), bb.data());
      BN_mod_add(want.get(), a_mod.get(), b_mod.get(), curve_->n, ctx_);
      EXPECT_EQ(out, bn_bytes(want.get())) << hex_of(a.get()) << " + " << hex_of(b.get());
      // A negative difference must wrap to the range modulo n, as 1 - 2 does to n - 1.
      sm2_scalar_sub_mod_n(out.data(), ab.data(), bb.data());
      BN_mod_sub(want.get(), a_mod.get(), b_mod.get(), curve_->n, ctx_);
      EXPECT_EQ(out, bn_bytes(want.get())) << hex_of(a.get()) << " - " << hex_of(b.get());
    }
}

// Multiplication by the doubling's small constants, including values whose
// stored (Montgomery) form times k lies just below a multiple of 2^256 (the
// top limb folded back overflows once more) and values near p.
TEST_F(Sm2FieldTest, SmallMultiplesAgreeWithBigNumbers) {
  const BIGNUM* p = curve_->p;
  Bn two256(BN_new()), v(BN_new()), want(BN_new()), kbn(BN_new()), r_inv(BN_new());
  // BN_set_bit on a fresh number, which is zero, gives exactly 2^256.
  BN_set_bit(two256.get(), 256);
  // The value whose stored form is v is v / 2^256 mod p.
  ASSERT_NE(BN_mod_inverse(r_inv.get(), two256.get(), p, ctx_), nullptr);
  for (unsigned k : {3u, 4u, 8u}) {
    std::vector<Bn> values;
    for (const char* h : {"0", "1", "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFE",
                          "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFF00000000"})
      values.push_back(hex_bn(h));
    // Each top picks another multiple of 2^256 to stop short of. For k = 4, top = 1 and d = 1, v
    // is 2^254 - 1 and 4v is 2^256 - 4, so a small amount folded in from the top carries out
    // again.
    for (unsigned top = 1; top < k; ++top)
      for (unsigned long d : {1ul, 2ul, 0xFFFFul, 0xFFFFFFFFFFul}) {
        // floor((top·2^256 - d) / k), below p for every top < k.
        BN_copy(v.get(), two256.get());
        BN_mul_word(v.get(), top);
        BN_sub_word(v.get(), d);
        BN_div_word(v.get(), k);
        // Stored forms are below p, so a larger v could not occur in a field element.
        if (BN_cmp(v.get(), p) >= 0) continue;
        Bn a(BN_new());
        // Converting a to a field element multiplies by 2^256 again, so its limbs hold exactly v.
        BN_mod_mul(a.get(), v.get(), r_inv.get(), p, ctx_);
        values.push_back(std::move(a));
      }
    for (int i = 0; i < 20; ++i) values.push_back(random_below(p));
    BN_set_word(kbn.get(), k);
    for (const Bn& a : values) {
      const Sm2Fe fa = fe(a.get());
      Sm2Fe r;
      // k is passed as a plain integer and not as a field element, so the product needs no
      // Montgomery correction and is compared with a·k mod p.
      sm2_fe_mul_small(&r, &fa, k);
      BN_mod_mul(want.get(), a.get(), kbn.get(), p, ctx_);
      EXPECT_EQ(BN_cmp(fe_bn(r).get(), want.get()), 0) << k << " * " << hex_of(a.get());
    }
  }
}
