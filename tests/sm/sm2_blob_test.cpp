// The private-key blob against OpenSSL keys, and the module's small helpers.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "sm/sm2.h"
#include "sm2_fixture.h"

using namespace smtest;

namespace {

// Assembles four bytes in little-endian order by hand, so the result does not depend on the host
// and shows where a value really lies in memory, which reading the struct's member would not.
// Bytes 01 34 00 00 give 0x3401.
std::uint32_t le32_at(const Sm2PrivateKeyBlob& blob, std::size_t offset) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&blob);
  return std::uint32_t(b[offset]) | std::uint32_t(b[offset + 1]) << 8 |
         std::uint32_t(b[offset + 2]) << 16 | std::uint32_t(b[offset + 3]) << 24;
}

// Copies raw bytes out of the struct by position, with no bounds check: offset + n must stay
// within the blob.
Bytes bytes_at(const Sm2PrivateKeyBlob& blob, std::size_t offset, std::size_t n) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&blob);
  return Bytes(b + offset, b + offset + n);
}

// An SM2 key with a chosen private key (public point computed by OpenSSL).
Pkey key_with_private(const char* d_hex) {
  Pkey base(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  BIGNUM* d = nullptr;
  // BN_hex2bn allocates the number itself because d is null on entry; BN_free below releases it.
  BN_hex2bn(&d, d_hex);
  EC_POINT* pub = EC_POINT_new(group);
  // With the point and its scalar null, EC_POINT_mul computes d·G, which is the public point that
  // belongs to d.
  EC_POINT_mul(group, pub, d, nullptr, nullptr, nullptr);
  // An uncompressed point is one 04 byte followed by 32 bytes each of x and y, 65 in all.
  unsigned char octets[65];
  EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, octets, 65, nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, octets, 65);
  // The builder keeps a pointer to d and reads the number when OSSL_PARAM_BLD_to_param runs, so d
  // must not be freed before that call.
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  // Null on entry makes EVP_PKEY_fromdata allocate the key. If the import fails the pointer stays
  // null, and the caller's check of the returned Pkey catches it.
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EC_POINT_free(pub);
  BN_free(d);
  EC_GROUP_free(group);
  return Pkey(key);
}

}  // namespace

// The other tests read the blob at these fixed positions, so a change of packing or member order
// must fail here first. The sums run 4 + 4 + 4 + 4 = 16 for x, then 48 for y, 80 after both
// coordinates and 88 for d.
TEST(Sm2Blob, LayoutOfTheFields) {
  EXPECT_EQ(offsetof(Sm2PrivateKeyBlob, header_alg_id), 4u);
  EXPECT_EQ(offsetof(Sm2PrivateKeyBlob, public_alg_id), 8u);
  EXPECT_EQ(offsetof(Sm2PrivateKeyBlob, public_bits), 12u);
  EXPECT_EQ(offsetof(Sm2PrivateKeyBlob, x), 16u);
  EXPECT_EQ(offsetof(Sm2PrivateKeyBlob, y), 48u);
  EXPECT_EQ(offsetof(Sm2PrivateKeyBlob, private_alg_id), 80u);
  EXPECT_EQ(offsetof(Sm2PrivateKeyBlob, private_bits), 84u);
  EXPECT_EQ(offsetof(Sm2PrivateKeyBlob, d), 88u);
}

TEST(Sm2Blob, FromOpenSslKeysAndBack) {
  Random rnd(91);
  Sm2CurvePtr curve(sm2_curve_new());
  // Both key specs are run, each twice and each time with a fresh key.
  for (int key_spec : {2, 1, 1, 2}) {
    Pkey key = sm2_key();
    Sm2PrivateKeyBlob blob{};
    // The header is filled before the call because sm2_blob_from_key must leave it alone; the
    // checks below read these values back.
    blob.type = 7;
    blob.version = 2;
    blob.header_alg_id = 0x1401;
    ASSERT_TRUE(sm2_blob_from_key(key.get(), key_spec, &blob));
    // The key spec picks the algorithm id, and the public and the private half of the blob must
    // both carry it.
    const std::uint32_t alg = key_spec == 2 ? 0x3401 : 0xB401;
    EXPECT_EQ(le32_at(blob, 8), alg);
    EXPECT_EQ(le32_at(blob, 80), alg);
    EXPECT_EQ(le32_at(blob, 84), 256u);
    EXPECT_EQ(le32_at(blob, 4), 0x1401u) << "the caller's header was overwritten";
    EXPECT_EQ(bytes_at(blob, 0, 2), Bytes({7, 2}));
    const Bytes pub = public_octets(key.get());
    // Skips the 04 byte of the encoded point. The 64 bytes from offset 16 cover x and y in one
    // comparison, since y follows x at 48.
    EXPECT_EQ(bytes_at(blob, 16, 64), Bytes(pub.begin() + 1, pub.end()));
    Bn d = private_bn(key.get());
    std::uint8_t d_bytes[32];
    // BN_bn2binpad keeps leading zero bytes; plain BN_bn2bin would give a shorter string for a
    // small d and shift the comparison.
    BN_bn2binpad(d.get(), d_bytes, 32);
    EXPECT_EQ(bytes_at(blob, 88, 32), Bytes(d_bytes, d_bytes + 32));

    Pkey back(sm2_key_from_blob(&blob));
    ASSERT_TRUE(back);
    // EVP_PKEY_eq compares the parameters and the public point, so the private numbers need their
    // own comparison on the next line.
    EXPECT_EQ(EVP_PKEY_eq(back.get(), key.get()), 1);
    EXPECT_EQ(BN_cmp(private_bn(back.get()).get(), d.get()), 0);
    // The rebuilt key decrypts and signs with OpenSSL's SM2.
    EcPointPtr point = point_of(curve.get(), key.get());
    const Bytes secret = rnd.bytes(16);
    ByteBuffer ct;
    // Encrypts to the original key's point and opens with the rebuilt key, so a wrong private half
    // in the rebuilt key shows at once.
    ASSERT_TRUE(sm2_encrypt(curve.get(), point.get(), secret.data(), secret.size(), &ct));
    Bytes opened;
    ASSERT_TRUE(openssl_decrypt(back.get(), ct.data(), ct.length(), &opened));
    EXPECT_EQ(opened, secret);
    const Bytes message = rnd.bytes(40);
    // The opposite direction: the rebuilt key signs through OpenSSL and the module verifies
    // against the original point.
    const Bytes sig = openssl_sign(back.get(), message);
    EXPECT_EQ(sm2_verify_message(curve.get(), point.get(), message.data(), message.size(),
                                 sig.data(), sig.size()),
              1);
    // After the wipe the 32 bytes of d must read as zero in the blob's own memory.
    sm2_blob_wipe(&blob);
    EXPECT_EQ(bytes_at(blob, 88, 32), Bytes(32, 0));
  }
}

// A private key whose top byte is zero still fills the blob's 32 bytes, left-padded.
TEST(Sm2Blob, ShortPrivateKeyIsLeftPadded) {
  Pkey key = key_with_private("1234");
  ASSERT_TRUE(key);
  Sm2PrivateKeyBlob blob{};
  ASSERT_TRUE(sm2_blob_from_key(key.get(), 1, &blob));
  // 0x1234 fills two bytes, so 30 zero bytes come first and the value sits at indexes 30 and 31,
  // most significant byte first.
  Bytes expected(32, 0);
  expected[30] = 0x12;
  expected[31] = 0x34;
  EXPECT_EQ(bytes_at(blob, 88, 32), expected);
  Pkey back(sm2_key_from_blob(&blob));
  ASSERT_TRUE(back);
  // The way back must accept the padding as part of the number and arrive at the same key.
  EXPECT_EQ(EVP_PKEY_eq(back.get(), key.get()), 1);
}

TEST(Sm2Blob, KeysThatCannotBecomeBlobs) {
  // P-256 is also an elliptic curve with 32-byte numbers, so a check of key type and size would
  // let it through; the curve itself has to be looked at.
  Pkey p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so a plain int literal would
  // be the wrong argument type.
  Pkey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  // An SM2 key without its private half.
  Pkey full = sm2_key();
  const Bytes pub = public_octets(full.get());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(pub.data()),
                                        pub.size()),
      OSSL_PARAM_construct_end()};
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* raw = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params), 1);
  Pkey public_only(raw);
  // An SM2 key whose private half belongs to another point.
  Pkey other = sm2_key();
  Bn other_d = private_bn(other.get());
  std::uint8_t priv[32];
  // OSSL_PARAM integers are in the host's byte order, hence the native variant and not the
  // big-endian one used for the blob.
  ASSERT_EQ(BN_bn2nativepad(other_d.get(), priv, 32), 32);
  OSSL_PARAM mixed_params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(pub.data()),
                                        pub.size()),
      OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, priv, sizeof priv),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw_mixed = nullptr;
  // The context is reused, so it is initialised again before the second import.
  ASSERT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  // OpenSSL has to accept this mismatched pair for the case to exist; refusing it is then up to
  // sm2_blob_from_key.
  ASSERT_EQ(EVP_PKEY_fromdata(ctx.get(), &raw_mixed, EVP_PKEY_KEYPAIR, mixed_params), 1);
  Pkey mixed(raw_mixed);
  for (EVP_PKEY* k : {p256.get(), rsa.get(), public_only.get(), mixed.get(),
                      static_cast<EVP_PKEY*>(nullptr)}) {
    // Starts from zeros, so a nonzero byte in d after the refusal can come only from the failed
    // call.
    Sm2PrivateKeyBlob blob{};
    EXPECT_FALSE(sm2_blob_from_key(k, 2, &blob));
    EXPECT_EQ(bytes_at(blob, 88, 32), Bytes(32, 0)) << "nothing secret left behind";
  }
}

TEST(Sm2Blob, BlobsThatCannotBecomeKeys) {
  Pkey key = sm2_key();
  Sm2PrivateKeyBlob good{};
  ASSERT_TRUE(sm2_blob_from_key(key.get(), 2, &good));
  // The order n of the SM2 curve, big-endian like the blob's d.
  const Bytes n = from_hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");
  Bytes n_minus_1 = n;
  // The last byte goes from 0x23 to 0x22, so there is no borrow to carry into the bytes before it.
  n_minus_1[31] -= 1;
  // The changes are plain function pointers, and a lambda converts to one only if it captures
  // nothing. That is why n and n - 1 are passed as arguments, even to cases that ignore them.
  struct Case {
    const char* what;
    void (*change)(Sm2PrivateKeyBlob*, const Bytes&, const Bytes&);
  } cases[] = {
      {"d of another key", [](Sm2PrivateKeyBlob* b, const Bytes&, const Bytes&) { b->d[31] ^= 1; }},
      {"point off the curve", [](Sm2PrivateKeyBlob* b, const Bytes&, const Bytes&) { b->y[31] ^= 1; }},
      {"d = 0", [](Sm2PrivateKeyBlob* b, const Bytes&, const Bytes&) { std::memset(b->d, 0, 32); }},
      {"d = n", [](Sm2PrivateKeyBlob* b, const Bytes& n, const Bytes&) { std::memcpy(b->d, n.data(), 32); }},
      {"d = n - 1", [](Sm2PrivateKeyBlob* b, const Bytes&, const Bytes& m) { std::memcpy(b->d, m.data(), 32); }},
  };
  for (const auto& c : cases) {
    // Each case damages its own copy, so exactly one thing is wrong with the blob at a time.
    Sm2PrivateKeyBlob blob = good;
    c.change(&blob, n, n_minus_1);
    // Wrapping the result in a Pkey frees a key that is returned against expectation.
    EXPECT_EQ(Pkey(sm2_key_from_blob(&blob)), nullptr) << c.what;
  }
  EXPECT_EQ(Pkey(sm2_key_from_blob(nullptr)), nullptr);
}

TEST(Sm2Helpers, RandomBytesAreFreshEachDraw) {
  std::uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(random_bytes(a, sizeof a));
  ASSERT_TRUE(random_bytes(b, sizeof b));
  // Two honest 32-byte draws agree with probability 2^-256, so equality means that the buffer was
  // not filled or the output repeats.
  EXPECT_NE(std::memcmp(a, b, 32), 0);
  // A null pointer is accepted when no bytes are asked for, and refused as soon as the length is
  // not zero.
  EXPECT_TRUE(random_bytes(nullptr, 0));
  EXPECT_FALSE(random_bytes(nullptr, 4));
}

TEST(Sm2Helpers, ReverseBytes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"01", "01"}, {"0102", "0201"}, {"010203", "030201"}, {"0a0b0c0d", "0d0c0b0a"}};
  // Covers nothing to swap, a single byte, and even and odd lengths: with 010203 the middle byte
  // stays where it is.
  for (const auto& c : cases) {
    Bytes b = from_hex(c.in);
    reverse_bytes(b.data(), b.size());
    EXPECT_EQ(to_hex(b), c.out);
  }
}
