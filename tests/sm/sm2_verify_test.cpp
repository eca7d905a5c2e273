// SM2 certificates, Z and signature verification against OpenSSL's SM2.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sm/sm2.h"
#include "sm/sm3.h"
#include "sm2_fixture.h"
#include "tests/platform/store_fixture.h"

using namespace smtest;

namespace {

// Gives each test its own curve object and the steps most of them share: hashing a message to the
// digest e, splitting OpenSSL's DER signature into r and s, and packing those into the fixed form.
// The two helpers that use ASSERT return void, as GoogleTest requires, and a failure there leaves
// only the helper, so the test body runs on with its outputs unset.
class Sm2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    curve_.reset(sm2_curve_new());
    // A fatal failure in SetUp keeps the test body from running, so tests use curve() without
    // checking it.
    ASSERT_TRUE(curve_);
  }
  const Sm2Curve* curve() const { return curve_.get(); }

  // e = SM3(Z || M) with the default identity.
  void digest(const EC_POINT* point, const Bytes& message, std::uint8_t e[32]) {
    std::uint8_t z[32];
    ASSERT_EQ(sm2_compute_z(curve(), SM2_DEFAULT_ID, SM2_DEFAULT_ID_LEN, point, z), 1);
    Sm3Context ctx;
    sm3_init(&ctx);
    sm3_update(&ctx, z, 32);
    sm3_update(&ctx, message.data(), std::uint32_t(message.size()));
    sm3_final(e, &ctx);
  }

  static void r_s_of(const Bytes& der, Bn* r, Bn* s) {
    const unsigned char* p = der.data();
    Sig sig(d2i_ECDSA_SIG(nullptr, &p, long(der.size())));
    ASSERT_TRUE(sig);
    // The signature object owns its two numbers and frees them on return, so the caller gets
    // copies.
    r->reset(BN_dup(ECDSA_SIG_get0_r(sig.get())));
    s->reset(BN_dup(ECDSA_SIG_get0_s(sig.get())));
  }

  // The system's 70-byte form of (r, s).
  static Bytes seventy(const BIGNUM* r, const BIGNUM* s) {
    std::uint8_t raw[64];
    // Pads on the left to exactly 32 bytes; a value with leading zero bytes would otherwise shift
    // s out of its place at offset 32.
    EXPECT_EQ(BN_bn2binpad(r, raw, 32), 32);
    EXPECT_EQ(BN_bn2binpad(s, raw + 32, 32), 32);
    // Two header bytes for the SEQUENCE, then twice two header bytes and 32 value bytes: 2 + 34 +
    // 34 = 70.
    Bytes out(70);
    std::uint32_t len = 70;
    EXPECT_EQ(sm2_encode_signature(raw, 64, out.data(), &len), 0u);
    return out;
  }

  Sm2CurvePtr curve_;
};

}  // namespace

// --- SM2-or-RSA decision -------------------------------------------------------

TEST(Sm2KeyDecision, AlgorithmAndParameterTable) {
  const Bytes sm2_curve(SM2_CURVE_PARAMETER, SM2_CURVE_PARAMETER + 10);
  // As long as the SM2 curve parameter, 10 bytes, so telling the two apart takes a comparison of
  // contents and not just of length.
  const Bytes p256 = from_hex("06082a8648ce3d030107");
  // This and the shorter one below agree with the real parameter as far as they go, so a
  // comparison of the common part alone would wrongly accept them.
  Bytes longer = sm2_curve;
  longer.push_back(0);
  const Bytes shorter(sm2_curve.begin(), sm2_curve.end() - 1);
  const Bytes none;
  // Two rules are covered. Either SM2 algorithm identifier decides by itself, whatever the
  // parameters, even those of P-256; ecPublicKey counts only with exactly the SM2 curve as
  // parameter. The identifiers ending in 3011 and 30 catch a match on a mere prefix in either
  // direction.
  struct Case {
    const char* oid;
    const Bytes* params;
    bool sm2;
  } cases[] = {
      {"1.2.156.10197.1.301", &none, true},
      {"1.2.156.197.1.301", &none, true},
      {"1.2.156.10197.1.301", &p256, true},
      {"1.2.840.10045.2.1", &sm2_curve, true},
      {"1.2.840.10045.2.1", &p256, false},
      {"1.2.840.10045.2.1", &none, false},
      {"1.2.840.10045.2.1", &shorter, false},
      {"1.2.840.10045.2.1", &longer, false},
      {"1.2.840.113549.1.1.1", &sm2_curve, false},
      {"1.2.156.10197.1.3011", &none, false},
      {"1.2.156.10197.1.30", &none, false},
      {"", &none, false},
  };
  for (const auto& c : cases) {
    // Absent parameters are passed as a null pointer with length zero.
    EXPECT_EQ(is_sm2_public_key(c.oid, c.params->empty() ? nullptr : c.params->data(),
                                c.params->size()),
              c.sm2)
        << c.oid << " with " << to_hex(*c.params);
  }
  EXPECT_FALSE(is_sm2_public_key(nullptr, nullptr, 0));
}

// Puts each certificate through four entry points: the decision and the key extraction, each from
// the parsed object and from DER. All four have to agree, and a key that is not SM2 must give a
// null point.
TEST_F(Sm2Test, CertificatesOfEveryKind) {
  Pkey sm2 = sm2_key();
  Pkey p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  // The bit count is a variadic argument that OpenSSL reads as size_t, so a plain int literal
  // would not be correct here.
  Pkey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  ASSERT_TRUE(sm2 && p256 && rsa);
  const Bytes pub = public_octets(sm2.get());
  struct Case {
    const char* what;
    Cert cert;
    bool sm2;
  } cases[] = {
      {"ecPublicKey with the SM2 curve", make_certificate(sm2.get()), true},
      {"SM2 algorithm", make_certificate(sm2.get(), SM2_OID), true},
      {"misspelt SM2 algorithm", make_certificate(sm2.get(), SM2_OID_MISSPELT), true},
      {"P-256", make_certificate(p256.get()), false},
      {"RSA", make_certificate(rsa.get()), false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.cert) << c.what;
    EXPECT_EQ(is_sm2_public_key(c.cert.get()), c.sm2) << c.what;
    const Bytes der = certificate_der(c.cert.get());
    EXPECT_EQ(is_sm2_public_key_der(der.data(), der.size()), c.sm2) << c.what;
    EcPointPtr point(sm2_public_key_from_cert(curve(), c.cert.get()));
    EcPointPtr from_der(sm2_public_key_from_cert_der(curve(), der.data(), der.size()));
    EXPECT_EQ(bool(point), c.sm2) << c.what;
    EXPECT_EQ(bool(from_der), c.sm2) << c.what;
    if (point) {
      std::uint8_t octets[65];
      ASSERT_TRUE(sm2_point_to_octets(curve(), point.get(), octets));
      // All SM2 rows are built from the same key and differ only in the algorithm field, so one
      // expected value serves them all.
      EXPECT_EQ(Bytes(octets, octets + 65), pub) << c.what;
    }
  }
}

// Some issuers write serial numbers with redundant sign octets: OpenSSL's
// parser refuses them, the platform takes them, and the SM2 decision follows
// the platform.
TEST_F(Sm2Test, CertificateThePlatformTakesThroughAReencoding) {
  Pkey sm2 = sm2_key();
  Pkey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  Pkey signer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(sm2 && rsa && signer);
  struct Case {
    const char* what;
    Cert cert;
    bool sm2;
  } cases[] = {
      {"ecPublicKey with the SM2 curve", make_certificate(sm2.get()), true},
      {"SM2 algorithm", make_certificate(sm2.get(), SM2_OID), true},
      {"RSA", make_certificate(rsa.get()), false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.cert) << c.what;
    // The serial 80 05 already has its top bit set and is negative, so the FF in front of it adds
    // nothing: that is the redundant octet.
    const Bytes der = store_test::with_serial_octets(c.cert.get(), {0xFF, 0x80, 0x05}, signer.get());
    const unsigned char* p = der.data();
    // Establishes the premise first: if OpenSSL parsed this encoding, the checks below would not
    // exercise the other route.
    X509* openssl = d2i_X509(nullptr, &p, long(der.size()));
    ERR_clear_error();
    if (openssl != nullptr) {
      X509_free(openssl);
      // Skipping returns from the whole test, so the remaining rows are not run either.
      GTEST_SKIP() << "this OpenSSL takes redundant sign octets";
    }
    // The other half of the premise: the platform must accept the same bytes, or a negative answer
    // below would mean nothing.
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), DWORD(der.size()));
    ASSERT_NE(ctx, nullptr) << c.what;
    CertFreeCertificateContext(ctx);
    EXPECT_EQ(is_sm2_public_key_der(der.data(), der.size()), c.sm2) << c.what;
    // The key itself comes out of the same reading.
    EcPointPtr point(sm2_public_key_from_cert_der(curve_.get(), der.data(), der.size()));
    EXPECT_EQ(point != nullptr, c.sm2) << c.what;
  }
}

TEST_F(Sm2Test, CertificateWhoseKeyIsNoPointGivesNoKey) {
  Pkey sm2 = sm2_key();
  Bytes bits = public_octets(sm2.get());
  // Changes the last byte of y. For a given x only y and p - y satisfy the curve equation, so the
  // neighbouring value does not.
  bits[64] ^= 1;  // off the curve
  // 40 of the 65 bytes: the form byte and x are whole, y is cut off.
  const Bytes short_bits(bits.begin(), bits.begin() + 40);
  for (const Bytes* b : {static_cast<const Bytes*>(&bits), &short_bits}) {
    Cert cert = make_certificate(sm2.get(), SM2_OID, b);
    ASSERT_TRUE(cert);
    // The decision rests on the algorithm alone, so the certificate still counts as SM2 although
    // no key can be taken from it.
    EXPECT_TRUE(is_sm2_public_key(cert.get()));
    EXPECT_EQ(EcPointPtr(sm2_public_key_from_cert(curve(), cert.get())), nullptr);
  }
  // Rejecting bad input leaves errors the caller had queued in place.
  ERR_clear_error();
  // Plants a marker as the newest error. If the rejection left errors of its own on top, or
  // emptied the queue, the peek below would no longer find reason 42.
  ERR_raise(ERR_LIB_USER, 42);
  EXPECT_EQ(EcPointPtr(sm2_point_from_octets(curve(), bits.data(), bits.size())), nullptr);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), 42);
  EXPECT_EQ(ERR_GET_LIB(ERR_peek_last_error()), ERR_LIB_USER);
  ERR_clear_error();
  // Well-formed DER, a SEQUENCE holding one small INTEGER, but not a certificate, so the parse
  // fails on structure and not on a bad length.
  const Bytes junk = from_hex("3003020101");
  EXPECT_FALSE(is_sm2_public_key_der(junk.data(), junk.size()));
  EXPECT_EQ(EcPointPtr(sm2_public_key_from_cert_der(curve(), junk.data(), junk.size())), nullptr);
  EXPECT_FALSE(is_sm2_public_key_der(nullptr, 0));
}

// --- Verification ----------------------------------------------------------------

TEST_F(Sm2Test, AcceptsOpenSslSignaturesOfRandomMessagesInEveryForm) {
  Random rnd(71);
  Pkey key;
  EcPointPtr point;
  for (int i = 0; i < 40; ++i) {
    // A new key every eighth round, at i = 0, 8, 16, 24 and 32, so 40 messages are spread over
    // five keys.
    if (i % 8 == 0) {
      key = sm2_key();
      point = point_of(curve(), key.get());
      ASSERT_TRUE(point);
    }
    const Bytes message = rnd.bytes(rnd.below(301));
    const Bytes der = openssl_sign(key.get(), message);
    Bn r, s;
    r_s_of(der, &r, &s);
    std::uint8_t e[32];
    digest(point.get(), message, e);
    // The same signature is checked three ways: as numbers against a digest computed here, then as
    // DER and as the 70-byte form, where the verifier computes the digest itself. A failure in
    // only the later ones points to decoding or hashing and not to the curve arithmetic.
    EXPECT_EQ(sm2_verify(curve(), point.get(), e, r.get(), s.get()), 1) << i;
    EXPECT_EQ(sm2_verify_message(curve(), point.get(), message.data(), message.size(), der.data(),
                                 der.size()),
              1)
        << "DER, message " << i;
    const Bytes fixed = seventy(r.get(), s.get());
    EXPECT_EQ(sm2_verify_message(curve(), point.get(), message.data(), message.size(),
                                 fixed.data(), fixed.size()),
              1)
        << "70-byte form, message " << i;
  }
}

TEST_F(Sm2Test, RejectsAlteredSignaturesMessagesAndKeys) {
  Random rnd(72);
  Pkey key = sm2_key(), other = sm2_key();
  EcPointPtr point = point_of(curve(), key.get());
  EcPointPtr other_point = point_of(curve(), other.get());
  for (int i = 0; i < 6; ++i) {
    // At least one byte, because the altered copy below needs a position to change.
    const Bytes message = rnd.bytes(1 + rnd.below(200));
    Bn r, s;
    r_s_of(openssl_sign(key.get(), message), &r, &s);
    std::uint8_t e[32];
    digest(point.get(), message, e);
    // Shows that the untouched signature verifies; without it, the rejections below could come
    // from a broken setup.
    ASSERT_EQ(sm2_verify(curve(), point.get(), e, r.get(), s.get()), 1);

    // Works on copies, so each check changes one thing and the original r and s stay usable for
    // the next.
    Bn r1(BN_dup(r.get())), s1(BN_dup(s.get()));
    BN_add_word(r1.get(), 1);
    BN_add_word(s1.get(), 1);
    EXPECT_EQ(sm2_verify(curve(), point.get(), e, r1.get(), s.get()), 0) << "r + 1";
    EXPECT_EQ(sm2_verify(curve(), point.get(), e, r.get(), s1.get()), 0) << "s + 1";
    // Swapping leaves the sum r + s as it was, so the rejection has to come from the point
    // computed with s and the comparison with r.
    EXPECT_EQ(sm2_verify(curve(), point.get(), e, s.get(), r.get()), 0) << "r and s swapped";
    EXPECT_EQ(sm2_verify(curve(), other_point.get(), e, r.get(), s.get()), 0) << "other key";
    std::uint8_t e2[32];
    std::memcpy(e2, e, 32);
    // The mask has exactly one bit set, so the digest always differs from the original, in a
    // single bit.
    e2[rnd.below(32)] ^= std::uint8_t(1u << rnd.below(8));
    EXPECT_EQ(sm2_verify(curve(), point.get(), e2, r.get(), s.get()), 0) << "digest bit";

    Bytes altered = message;
    altered[rnd.below(altered.size())] ^= 0x40;
    const Bytes fixed = seventy(r.get(), s.get());
    EXPECT_EQ(sm2_verify_message(curve(), point.get(), altered.data(), altered.size(),
                                 fixed.data(), fixed.size()),
              0)
        << "message byte";
    Bytes bad_sig = fixed;
    // Bytes 0 to 3 are headers, so indexes 4 to 35 are the value of r. The encoding still parses,
    // and the rejection has to come from the verification itself.
    bad_sig[4 + rnd.below(32)] ^= 0x01;
    EXPECT_EQ(sm2_verify_message(curve(), point.get(), message.data(), message.size(),
                                 bad_sig.data(), bad_sig.size()),
              0)
        << "signature byte";
  }
}

// Both numbers must lie in 1 to n - 1, and their sum must not be a multiple of n. Everything else
// is reported as 0, the same result as for a signature that does not match.
TEST_F(Sm2Test, OutOfRangeSignaturesAreInvalid) {
  Pkey key = sm2_key();
  EcPointPtr point = point_of(curve(), key.get());
  const Bytes message = {1, 2, 3};
  Bn r, s;
  r_s_of(openssl_sign(key.get(), message), &r, &s);
  std::uint8_t e[32];
  digest(point.get(), message, e);
  // Copies of n, because the curve object is only borrowed and the values are changed below.
  Bn zero(BN_new()), n(BN_dup(curve()->n)), n_plus(BN_dup(curve()->n)), one(BN_new()),
      n_minus_1(BN_dup(curve()->n)), negative(BN_dup(r.get()));
  BN_zero(zero.get());
  BN_one(one.get());
  BN_add_word(n_plus.get(), 5);
  // With r = 1 this gives 1 + (n - 1) = n. Each number is in range by itself, but the sum is zero
  // modulo n, which SM2 forbids because the public key would drop out of the equation.
  BN_sub_word(n_minus_1.get(), 1);
  BN_set_negative(negative.get(), 1);
  struct Case {
    const char* what;
    const BIGNUM* r;
    const BIGNUM* s;
  } cases[] = {
      {"r = 0", zero.get(), s.get()},   {"s = 0", r.get(), zero.get()},
      {"r = n", n.get(), s.get()},      {"s = n", r.get(), n.get()},
      {"r > n", n_plus.get(), s.get()}, {"negative r", negative.get(), s.get()},
      {"r + s = n", one.get(), n_minus_1.get()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sm2_verify(curve(), point.get(), e, c.r, c.s), 0) << c.what;
  // A null curve, point, digest or r also counts as an invalid signature.
  EXPECT_EQ(sm2_verify(nullptr, point.get(), e, r.get(), s.get()), 0);
  EXPECT_EQ(sm2_verify(curve(), nullptr, e, r.get(), s.get()), 0);
  EXPECT_EQ(sm2_verify(curve(), point.get(), nullptr, r.get(), s.get()), 0);
  EXPECT_EQ(sm2_verify(curve(), point.get(), e, nullptr, s.get()), 0);
}

// Z hashes every coordinate as 32 bytes even when it starts with a zero byte:
// OpenSSL's signatures with such keys must still verify.
TEST_F(Sm2Test, ZKeepsLeadingZeroBytesOfCoordinates) {
  Pkey key;
  Bytes pub;
  // Each coordinate starts with a zero byte about once in 256 keys, so one key in roughly 128 will
  // do. Running through all 4000 without a hit is practically impossible.
  for (int i = 0; i < 4000; ++i) {
    key = sm2_key();
    pub = public_octets(key.get());
    // Index 0 holds the form byte; 1 and 33 are the top bytes of x and y.
    if (pub[1] == 0 || pub[33] == 0) break;
  }
  // Repeats the condition because the loop can also end by running out of attempts.
  ASSERT_TRUE(pub[1] == 0 || pub[33] == 0) << "no key with a short coordinate found";
  EcPointPtr point = point_of(curve(), key.get());
  const Bytes message = {'z', 'e', 'r', 'o'};
  const Bytes sig = openssl_sign(key.get(), message);
  EXPECT_EQ(sm2_verify_message(curve(), point.get(), message.data(), message.size(), sig.data(),
                               sig.size()),
            1);
}

// Builds the input of Z by hand and hashes it with OpenSSL's SM3, so neither our layout nor our
// hash is used to check itself.
TEST_F(Sm2Test, ZOfTheDefaultIdentityMatchesItsDefinition) {
  Pkey key = sm2_key();
  EcPointPtr point = point_of(curve(), key.get());
  std::uint8_t z[32];
  ASSERT_EQ(sm2_compute_z(curve(), SM2_DEFAULT_ID, SM2_DEFAULT_ID_LEN, point.get(), z), 1);
  const Bytes pub = public_octets(key.get());
  // The identity's length in bits as two big-endian bytes: 16 bytes are 128 bits, 0x0080.
  Bytes input = {0x00, 0x80};
  input.insert(input.end(), SM2_DEFAULT_ID, SM2_DEFAULT_ID + 16);
  // The curve coefficients a and b and the base point's x and y, in the order the hash takes them.
  for (const char* hex :
       {"FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",
        "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",
        "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
        "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0"}) {
    const Bytes b = from_hex(hex);
    input.insert(input.end(), b.begin(), b.end());
  }
  // Starts at index 1 because Z covers only the two coordinates, not the form byte.
  input.insert(input.end(), pub.begin() + 1, pub.end());
  smtest::MdCtx md(EVP_MD_CTX_new());
  std::uint8_t expected[32];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), expected, &len, EVP_sm3(), nullptr);
  EXPECT_EQ(to_hex(z, 32), to_hex(expected, 32));

  EXPECT_EQ(sm2_compute_z(nullptr, SM2_DEFAULT_ID, 16, point.get(), z), 0);
  EXPECT_EQ(sm2_compute_z(curve(), SM2_DEFAULT_ID, 16, nullptr, z), 0);
  EXPECT_EQ(sm2_compute_z(curve(), nullptr, 16, point.get(), z), 0);
  // 8192 bytes are 65536 bits, one more than the two-byte length field can hold; 8191 bytes, or
  // 65528 bits, would still fit.
  EXPECT_EQ(sm2_compute_z(curve(), SM2_DEFAULT_ID, 8192, point.get(), z), 0) << "ENTL overflows";
}

// Z depends on the identity: OpenSSL signs with each identity below, and the
// signature verifies exactly when our Z is computed over the same identity.
// (OpenSSL's signers do not default to the identity the system uses, so every
// OpenSSL signature in these tests names it.)
TEST_F(Sm2Test, ZOfOtherIdentitiesAgreesWithOpenSsl) {
  Pkey key = sm2_key();
  EcPointPtr point = point_of(curve(), key.get());
  const std::string long_id(200, 'q');
  // The identities vary in length and content. The last is a 15-byte prefix of the default, so a
  // verifier that ignored the length or the final byte would fail to tell them apart.
  const struct {
    const char* what;
    std::string id;
  } cases[] = {
      {"the default identity", SM2_DEFAULT_ID},
      {"an e-mail address", "ALICE123@YAHOO.COM"},
      {"one byte", "A"},
      {"two hundred bytes (ENTL 0x0640)", long_id},
      {"the default less its last byte", std::string(SM2_DEFAULT_ID, 15)},
  };
  const Bytes message = {'i', 'd', 's'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PkeyCtx pctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    MdCtx md(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx.get(), c.id.data(), c.id.size()), 1);
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    ASSERT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key.get()), 1);
    std::size_t len = 0;
    ASSERT_EQ(EVP_DigestSign(md.get(), nullptr, &len, message.data(), message.size()), 1);
    Bytes der(len);
    ASSERT_EQ(EVP_DigestSign(md.get(), der.data(), &len, message.data(), message.size()), 1);
    der.resize(len);
    // Released first because it still refers to the key context, which it does not own.
    md.reset();
    Bn r, s;
    r_s_of(der, &r, &s);

    // The first pass uses the signer's identity and must verify; the second uses the default one
    // and must fail, which shows that Z really depends on the identity.
    for (const bool same : {true, false}) {
      // Either branch yields a temporary string, and binding it to a const reference keeps it
      // alive for the whole pass.
      const std::string& id = same ? c.id : std::string(SM2_DEFAULT_ID);
      // For the row that signs with the default identity both passes would be the same, and
      // expecting a rejection would be wrong.
      if (!same && id == c.id) continue;
      std::uint8_t z[32], e[32];
      ASSERT_EQ(sm2_compute_z(curve(), id.data(), id.size(), point.get(), z), 1);
      Sm3Context ctx;
      sm3_init(&ctx);
      sm3_update(&ctx, z, 32);
      sm3_update(&ctx, message.data(), std::uint32_t(message.size()));
      sm3_final(e, &ctx);
      EXPECT_EQ(sm2_verify(curve(), point.get(), e, r.get(), s.get()), same ? 1 : 0)
          << (same ? "Z over the signer's identity" : "Z over the default identity");
    }
    // The verifier of the system always takes the default identity.
    EXPECT_EQ(sm2_verify_message(curve(), point.get(), message.data(), message.size(), der.data(),
                                 der.size()),
              c.id == SM2_DEFAULT_ID ? 1 : 0);
  }
}

// The point is made with the fixture's curve object and verified with a separate one, so a point
// must not depend on the curve object that created it.
TEST_F(Sm2Test, PointsServeAnyCurveObject) {
  Pkey key = sm2_key();
  EcPointPtr point = point_of(curve(), key.get());
  Sm2CurvePtr fresh(sm2_curve_new());
  const Bytes message = {9, 9, 9};
  const Bytes sig = openssl_sign(key.get(), message);
  EXPECT_EQ(sm2_verify_message(fresh.get(), point.get(), message.data(), message.size(),
                               sig.data(), sig.size()),
            1);
}

// --- Signature value encoding and decoding ------------------------------------------

TEST(Sm2Signature, DecodingTable) {
  // r has its top bit set, so strict DER puts a 00 in front and makes it 33 bytes (0x21). s starts
  // with 00 before 11, so strict DER drops that byte and leaves 31 (0x1f), as in s_min. The two
  // changes cancel out: 2 + 33 + 2 + 31 = 68, the same SEQUENCE length 0x44 as in the fixed form.
  const std::string r = "80112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const std::string s = "0011223344556677889900aabbccddeeff00112233445566778899aabbccddee";
  const std::string s_min = "11223344556677889900aabbccddeeff00112233445566778899aabbccddee";
  // The accepted rows show how lenient the decoder is: padded or minimal INTEGERs, a set top bit
  // read as unsigned, and bytes after the SEQUENCE. The refused ones cover wrong tags, a long-form
  // length and cut-off data: 138 hex digits are 69 of the 70 bytes, and a SEQUENCE length of 0x43
  // is one short of the 68 its INTEGERs need.
  struct Case {
    const char* what;
    std::string hex;
    bool ok;
  } cases[] = {
      {"70-byte form", "30440220" + r + "0220" + s, true},
      {"strict DER", "30440221 00" + r + "021f" + s_min, true},
      {"33-byte INTEGERs", "30460221 00" + r + "0221 00" + s, true},
      {"trailing bytes after the SEQUENCE", "30440220" + r + "0220" + s + "0000", true},
      {"truncated", ("30440220" + r + "0220" + s).substr(0, 138), false},
      {"SET instead of SEQUENCE", "31440220" + r + "0220" + s, false},
      {"long-form header", "3081440220" + r + "0220" + s, false},
      {"first element not INTEGER", "30440420" + r + "0220" + s, false},
      {"second element not INTEGER", "30440220" + r + "0420" + s, false},
      {"second element missing", "30220220" + r, false},
      {"INTEGER past the SEQUENCE", "30430220" + r + "0220" + s, false},
      {"header only", "3000", false},
      {"one byte", "30", false},
  };
  for (const auto& c : cases) {
    const Bytes in = from_hex(c.hex);
    Bn br(BN_new()), bs(BN_new());
    const int rc = sm2_decode_signature(in.data(), in.size(), br.get(), bs.get());
    EXPECT_EQ(rc, c.ok ? 0 : -1) << c.what;
    if (c.ok && rc == 0) {
      std::uint8_t out[32];
      // Padding back to 32 bytes lets every accepted form be compared with the same r and s,
      // whatever its INTEGER lengths were.
      BN_bn2binpad(br.get(), out, 32);
      EXPECT_EQ(to_hex(out, 32), r) << c.what;
      BN_bn2binpad(bs.get(), out, 32);
      EXPECT_EQ(to_hex(out, 32), s) << c.what;
    }
  }
  const Bytes good = from_hex("30440220" + r + "0220" + s);
  Bn b(BN_new());
  // Both outputs are required: a null one is refused even when the input is good.
  EXPECT_EQ(sm2_decode_signature(good.data(), good.size(), nullptr, b.get()), -1);
  EXPECT_EQ(sm2_decode_signature(good.data(), good.size(), b.get(), nullptr), -1);
}

TEST(Sm2Signature, SeventyByteFormIsFixed) {
  Bytes raw(64);
  // Strict DER would shorten the first number and lengthen the second; the fixed form must do
  // neither, so every signature comes out at 70 bytes.
  raw[0] = 0x00;  // leading zero kept
  raw[1] = 0x01;
  raw[32] = 0xFF;  // no sign byte added
  std::uint32_t len = 0;
  // A null output buffer is a size query: it succeeds and reports the length needed.
  EXPECT_EQ(sm2_encode_signature(raw.data(), 64, nullptr, &len), 0u);
  EXPECT_EQ(len, 70u);
  Bytes out(70);
  // The length goes in as the buffer's capacity and comes back as the size.
  len = 70;
  ASSERT_EQ(sm2_encode_signature(raw.data(), 64, out.data(), &len), 0u);
  Bytes expected = {0x30, 0x44, 0x02, 0x20};
  expected.insert(expected.end(), raw.begin(), raw.begin() + 32);
  expected.insert(expected.end(), {0x02, 0x20});
  expected.insert(expected.end(), raw.begin() + 32, raw.end());
  EXPECT_EQ(out, expected);

  for (std::uint32_t bad : {63u, 65u, 0u}) {
    // The fill pattern shows whether a refused call wrote anything. Only an input of exactly 64
    // bytes is taken; one less, one more and none at all are refused.
    Bytes untouched(70, 0xAB);
    len = 70;
    EXPECT_EQ(sm2_encode_signature(raw.data(), bad, untouched.data(), &len), 1u) << bad;
    EXPECT_EQ(untouched, Bytes(70, 0xAB)) << bad;
  }
  Bytes small(69, 0xAB);
  // One byte too small: the call fails and writes nothing, yet it still reports 70, so a caller
  // can allocate that much and try again.
  len = 69;
  EXPECT_EQ(sm2_encode_signature(raw.data(), 64, small.data(), &len), 1u);
  EXPECT_EQ(len, 70u);
  EXPECT_EQ(small, Bytes(69, 0xAB));
}
