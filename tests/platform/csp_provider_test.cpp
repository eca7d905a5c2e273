// The service providers end to end on real key containers: RSA, the maker's
// SM2 provider and the token, each signature and decryption checked with
// OpenSSL.
#include <openssl/pem.h>

#include "csp_fixture.h"

namespace csp_test {
namespace {

// One row of the provider table that RsaProviderTest runs over. Name and type have to belong
// together: the AES provider is opened as PROV_RSA_AES, the other three as PROV_RSA_FULL.
struct RsaProvider {
  const char16_t* name;
  DWORD type;
};

// Joins the temporary folders of CspTest with a provider row, so the same test body runs once per
// provider, each time through its own SetUp and TearDown.
class RsaProviderTest : public CspTest, public ::testing::WithParamInterface<RsaProvider> {};

// RSA n and e from a public-key blob read by hand: header, "RSA1", bits,
// exponent, modulus least significant byte first.
Key key_from_rsa_public_blob(const Bytes& blob) {
  // The checks here are EXPECT because gtest's ASSERT macros work only in functions that return
  // void, and this one returns a key.
  EXPECT_GE(blob.size(), 20u);
  EXPECT_EQ(blob[0], PUBLICKEYBLOB);
  EXPECT_EQ(blob[1], 2);
  EXPECT_EQ(std::memcmp(blob.data() + 8, "RSA1", 4), 0);
  // The blob header takes bytes 0 to 7, the magic 8 to 11, the bit length 12 to 15, the exponent
  // 16 to 19, and the modulus the rest. A 2048-bit key therefore gives 20 + 256 = 276 bytes.
  DWORD bits = 0, e = 0;
  std::memcpy(&bits, blob.data() + 12, 4);
  std::memcpy(&e, blob.data() + 16, 4);
  EXPECT_EQ(blob.size(), 20 + bits / 8);
  BIGNUM* n = BN_lebin2bn(blob.data() + 20, static_cast<int>(bits / 8), nullptr);
  BIGNUM* be = BN_new();
  BN_set_word(be, e);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  // The builder refers to n and be until this call copies them into the parameter array, so both
  // numbers are freed further down and not right after being pushed.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(c);
  // If OpenSSL rejects the numbers, key stays null and the caller gets an empty Key, which it can
  // test for.
  EVP_PKEY_fromdata(c, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(c);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(be);
  return Key(key, store_test::PkeyFree());
}

// Expects the signature most significant byte first, so callers reverse what CryptSignHashW
// returned. The digest is computed here and passed to the raw verify call. Naming SHA-1 as the
// signature digest makes OpenSSL look for the PKCS#1 DigestInfo around the hash; without it the
// padded content would be compared with the bare 20 bytes.
bool openssl_rsa_verify_sha1(EVP_PKEY* key, const Bytes& msg, const Bytes& be_sig) {
  Bytes digest(20);
  unsigned n = 0;
  EVP_Digest(msg.data(), msg.size(), digest.data(), &n, EVP_sha1(), nullptr);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(c, EVP_sha1()) == 1 &&
            EVP_PKEY_verify(c, be_sig.data(), be_sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(c);
  return ok;
}

// Hashes the data in one piece and signs with the container's key chosen by spec. The bytes come
// back in the provider's own order: RSA least significant first, SM2 as r || s. Nothing is put in
// front of the data, so an SM2 caller that wants a standard signature passes Z || M itself.
Bytes sign(HCRYPTPROV prov, ALG_ID alg, DWORD spec, const Bytes& data) {
  HashH h;
  EXPECT_TRUE(CryptCreateHash(prov, alg, 0, 0, h.out())) << std::hex << GetLastError();
  EXPECT_TRUE(CryptHashData(h.get(), data.data(), static_cast<DWORD>(data.size()), 0));
  DWORD len = 0;
  // A null buffer asks for the size. The same hash object is then signed for real, so the size
  // query must leave it usable.
  EXPECT_TRUE(CryptSignHashW(h.get(), spec, nullptr, 0, nullptr, &len)) << std::hex << GetLastError();
  Bytes sig(len);
  EXPECT_TRUE(CryptSignHashW(h.get(), spec, nullptr, 0, sig.data(), &len)) << std::hex << GetLastError();
  sig.resize(len);
  return sig;
}

// Takes the data by value because CryptDecrypt writes the plaintext over the ciphertext. The
// length goes in as the ciphertext size and comes back as the plaintext size. Failure gives an
// empty result and sets *error; success leaves *error untouched, so a caller that reuses the
// variable sees the older code.
Bytes decrypt(HCRYPTKEY key, Bytes data, DWORD flags = 0, DWORD* error = nullptr) {
  DWORD len = static_cast<DWORD>(data.size());
  if (!CryptDecrypt(key, 0, TRUE, flags, data.data(), &len)) {
    if (error) *error = GetLastError();
    return {};
  }
  data.resize(len);
  return data;
}

// Returns an empty vector on failure without reporting a test failure, so a test can expect an
// export to be refused and then read GetLastError for the reason.
Bytes export_blob(HCRYPTKEY key, DWORD type) {
  DWORD len = 0;
  if (!CryptExportKey(key, 0, type, 0, nullptr, &len)) return {};
  Bytes out(len);
  if (!CryptExportKey(key, 0, type, 0, out.data(), &len)) return {};
  out.resize(len);
  return out;
}

TEST_P(RsaProviderTest, GeneratedKeySignsAndDecryptsLeastSignificantByteFirst) {
  const auto& p = GetParam();
  Prov prov;
  ASSERT_TRUE(CryptAcquireContextW(prov.out(), u"rsa-gen", p.name, p.type, CRYPT_NEWKEYSET))
      << std::hex << GetLastError();
  KeyH sig_key, xchg_key;
  // Flags of 0 leave the key size to the provider; the check below pins that default at 2048 bits.
  ASSERT_TRUE(CryptGenKey(prov.get(), AT_SIGNATURE, 0, sig_key.out())) << std::hex << GetLastError();
  // The upper 16 bits of the flags carry the modulus length: 1024 << 16 is 0x04000000, a request
  // for 1024 bits.
  ASSERT_TRUE(CryptGenKey(prov.get(), AT_KEYEXCHANGE, (1024u << 16), xchg_key.out())) << std::hex << GetLastError();

  Key pub = key_from_rsa_public_blob(export_blob(sig_key.get(), PUBLICKEYBLOB));
  ASSERT_TRUE(pub);
  EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 2048);
  Bytes msg = bytes_of("message to sign");
  Bytes sig = sign(prov.get(), CALG_SHA1, AT_SIGNATURE, msg);
  ASSERT_EQ(sig.size(), 256u);
  // Fixes the byte order: the signature must fail as delivered and pass once its 256 bytes are
  // reversed. Without this line a provider that returned OpenSSL's order would be noticed only
  // through the second check.
  EXPECT_FALSE(openssl_rsa_verify_sha1(pub.get(), msg, sig));  // still least significant first
  std::reverse(sig.begin(), sig.end());
  EXPECT_TRUE(openssl_rsa_verify_sha1(pub.get(), msg, sig));

  Key xpub = key_from_rsa_public_blob(export_blob(xchg_key.get(), PUBLICKEYBLOB));
  EXPECT_EQ(EVP_PKEY_get_bits(xpub.get()), 1024);
  Bytes secret = bytes_of("0123456789abcdef");
  Bytes ct = openssl_encrypt(xpub.get(), secret);
  // OpenSSL writes the ciphertext most significant byte first and CryptDecrypt reads it the other
  // way round.
  std::reverse(ct.begin(), ct.end());
  EXPECT_EQ(decrypt(xchg_key.get(), ct), secret);
}

INSTANTIATE_TEST_SUITE_P(Providers, RsaProviderTest,
                         ::testing::Values(RsaProvider{kBase, PROV_RSA_FULL}, RsaProvider{kStrong, PROV_RSA_FULL},
                                           RsaProvider{kEnhanced, PROV_RSA_FULL}, RsaProvider{kAes, PROV_RSA_AES}));

TEST_F(CspTest, RsaImportedKeyMatchesOpenSsl) {
  Key key = store_test::shared_key("rsa");
  auto blob = zenq::csp::rsa_private_blob(key.get(), CALG_RSA_KEYX);
  ASSERT_FALSE(blob.empty());
  {
    // The inner scope releases the key and the context before the container is opened again, so
    // the key found below comes from what was stored and not from a live handle.
    Prov prov;
    ASSERT_TRUE(CryptAcquireContextW(prov.out(), u"imported", kEnhanced, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    KeyH k;
    ASSERT_TRUE(CryptImportKey(prov.get(), blob.data(), static_cast<DWORD>(blob.size()), 0, CRYPT_EXPORTABLE,
                               k.out()))
        << std::hex << GetLastError();
  }
  // A later context of another RSA provider finds the same key.
  Prov prov;
  ASSERT_TRUE(CryptAcquireContextW(prov.out(), u"imported", kAes, PROV_RSA_AES, 0)) << std::hex << GetLastError();
  KeyH k;
  ASSERT_TRUE(CryptGetUserKey(prov.get(), AT_KEYEXCHANGE, k.out()));
  KeyH none;
  // A blob marked CALG_RSA_KEYX fills the exchange slot alone; asking for the signature key must
  // report NTE_NO_KEY rather than hand back the other one.
  EXPECT_FALSE(CryptGetUserKey(prov.get(), AT_SIGNATURE, none.out()));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);

  Bytes msg(1000, 0x5A);
  // The exchange key signs too, since it is the one this container holds. At 1000 bytes the
  // message spans several 64-byte SHA-1 blocks.
  Bytes sig = sign(prov.get(), CALG_SHA1, AT_KEYEXCHANGE, msg);
  std::reverse(sig.begin(), sig.end());
  EXPECT_TRUE(openssl_rsa_verify_sha1(key.get(), msg, sig));

  Bytes secret = bytes_of("session key bytes");
  // The padding is chosen per call: the same key handle unpads PKCS#1 v1.5 with flags 0 and OAEP
  // with CRYPT_OAEP.
  for (int padding : {RSA_PKCS1_PADDING, RSA_PKCS1_OAEP_PADDING}) {
    Bytes ct = openssl_encrypt(key.get(), secret, padding);
    std::reverse(ct.begin(), ct.end());
    EXPECT_EQ(decrypt(k.get(), ct, padding == RSA_PKCS1_OAEP_PADDING ? CRYPT_OAEP : 0), secret);
  }
  // The exported blob is the imported one.
  EXPECT_EQ(export_blob(k.get(), PRIVATEKEYBLOB), Bytes(blob.begin(), blob.end()));
}

TEST_F(CspTest, RsaDecryptionWithTheWrongKeyFails) {
  // A decryptor tries its keys in turn: a block that does not unpad must
  // fail, not yield a substitute plaintext.
  Prov prov;
  ASSERT_TRUE(CryptAcquireContextW(prov.out(), u"wrong", kStrong, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  KeyH k;
  auto blob = zenq::csp::rsa_private_blob(store_test::shared_key("rsa").get(), CALG_RSA_KEYX);
  ASSERT_TRUE(CryptImportKey(prov.get(), blob.data(), static_cast<DWORD>(blob.size()), 0, 0, k.out()));
  // A second key of the same kind, so that the ciphertext has a proper form but was made for a
  // different modulus.
  Key other = store_test::shared_key("rsa", 1);
  Bytes ct = openssl_encrypt(other.get(), bytes_of("for someone else"));
  std::reverse(ct.begin(), ct.end());
  DWORD error = 0;
  EXPECT_TRUE(decrypt(k.get(), ct, 0, &error).empty());
  EXPECT_EQ(error, NTE_BAD_DATA);
  // One byte short of the modulus size is a different error from bad padding: the length is
  // reported as NTE_BAD_LEN, while the full-length block above gives NTE_BAD_DATA.
  ct.pop_back();
  EXPECT_TRUE(decrypt(k.get(), ct, 0, &error).empty());
  EXPECT_EQ(error, NTE_BAD_LEN);
}

// ---------------------------------------------------------------------------
// The maker's SM2 provider

TEST_F(CspTest, Sm2ProviderSignsSm3OfTheHashedBytes) {
  Key key = store_test::shared_key("sm2");
  // The blob is built with two identifiers, and the key must later report the second one,
  // CALG_SM2_SIGN, through KP_ALGID.
  auto blob = zenq::csp::sm2_private_blob(key.get(), CALG_SM2_HEADER, CALG_SM2_SIGN);
  ASSERT_EQ(blob.size(), 120u);
  Prov prov;
  ASSERT_TRUE(CryptAcquireContextW(prov.out(), u"sm2-sign", kVelmo, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  KeyH k;
  ASSERT_TRUE(CryptImportKey(prov.get(), blob.data(), 120, 0, CRYPT_EXPORTABLE, k.out()))
      << std::hex << GetLastError();
  DWORD alg = 0, len = 4;
  ASSERT_TRUE(CryptGetKeyParam(k.get(), KP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0));
  EXPECT_EQ(alg, CALG_SM2_SIGN);

  // The caller hashes Z || M; OpenSSL's SM2 verification over M with the
  // default identity computes the same Z itself.
  for (std::size_t n : {0u, 1u, 55u, 1000u}) {
    // With the 32 bytes of Z in front, the hashed inputs are 32, 33, 87 and 1032 bytes long; at n
    // = 0 the signature covers Z alone.
    Bytes msg(n, static_cast<std::uint8_t>(n));
    Bytes z = sm2_z(key.get());
    Bytes input = concat({&z, &msg});
    Bytes raw = sign(prov.get(), CALG_SM3, AT_SIGNATURE, input);
    ASSERT_EQ(raw.size(), 64u);
    EXPECT_TRUE(openssl_sm2_verify(key.get(), msg, der_of_raw_sig(raw))) << n;
    // Byte 10 lies in r, which fills bytes 0 to 31. One changed bit must break the signature,
    // which shows that the check above can fail.
    raw[10] ^= 1;
    EXPECT_FALSE(openssl_sm2_verify(key.get(), msg, der_of_raw_sig(raw))) << n;
  }

  // The hash value is OpenSSL's SM3 of the bytes.
  HashH h;
  ASSERT_TRUE(CryptCreateHash(prov.get(), CALG_SM3, 0, 0, h.out()));
  Bytes abc = bytes_of("abc");
  ASSERT_TRUE(CryptHashData(h.get(), abc.data(), 3, 0));
  Bytes value(32);
  len = 32;
  ASSERT_TRUE(CryptGetHashParam(h.get(), HP_HASHVAL, value.data(), &len, 0));
  EXPECT_EQ(value, sm3(abc));
  // Reading HP_HASHVAL finishes the hash, so the object takes no more data afterwards.
  EXPECT_FALSE(CryptHashData(h.get(), abc.data(), 3, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);

  // Only SM3 is offered; the RSA hash is not.
  HashH sha;
  EXPECT_FALSE(CryptCreateHash(prov.get(), CALG_SHA1, 0, 0, sha.out()));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  EXPECT_FALSE(CryptCreateHash(prov.get(), CIDC_CALG_SM3, 0, 0, sha.out()));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
}

TEST_F(CspTest, Sm2ProviderDecryptsC1C3C2AndExportsItsBlob) {
  Key key = store_test::shared_key("sm2", 1);
  auto blob = zenq::csp::sm2_private_blob(key.get(), CALG_SM2_KEYX, CALG_SM2_KEYX);
  Prov prov;
  ASSERT_TRUE(CryptAcquireContextW(prov.out(), u"sm2-xchg", kVelmo, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  KeyH k;
  ASSERT_TRUE(CryptImportKey(prov.get(), blob.data(), 120, 0, CRYPT_EXPORTABLE, k.out()));

  for (std::size_t n : {1u, 16u, 33u, 200u}) {
    Bytes secret(n);
    // Neighbouring bytes differ (1, 8, 15, ...), so a shifted or misplaced plaintext does not pass
    // for the right one.
    for (std::size_t i = 0; i < n; ++i) secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Sm2Parts c = split_sm2_ciphertext(openssl_encrypt(key.get(), secret));
    // The provider takes x || y || C3 || C2 with no leading 0x04 and no DER: 64 + 32 + n bytes, or
    // 112 for n = 16.
    EXPECT_EQ(decrypt(k.get(), concat({&c.x, &c.y, &c.c3, &c.c2})), secret) << n;
    // The token's order is not this provider's.
    DWORD error = 0;
    if (n != 32) {
      // With C2 first and n = 16, the 32 bytes read as C3 are the 16 of C2 and the first 16 of the
      // real C3. The hash comparison fails, and this must surface as NTE_BAD_DATA, not as garbled
      // plaintext.
      EXPECT_TRUE(decrypt(k.get(), concat({&c.x, &c.y, &c.c2, &c.c3}), 0, &error).empty());
      EXPECT_EQ(error, NTE_BAD_DATA);
    }
  }

  // The exported private blob carries the same point and scalar.
  Bytes out = export_blob(k.get(), PRIVATEKEYBLOB);
  ASSERT_EQ(out.size(), 120u);
  EXPECT_EQ(out[0], PRIVATEKEYBLOB);
  // The scalar fills the last 32 bytes, 88 to 119, padded with leading zeros; hence the pad of 32
  // for bn_bytes, which would otherwise drop them.
  EXPECT_EQ(Bytes(out.begin() + 88, out.end()), bn_bytes(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32));
  // Compared from byte 8 on, so the blob header is left out and the key material has to match
  // exactly.
  EXPECT_EQ(Bytes(out.begin() + 8, out.end()), Bytes(blob.begin() + 8, blob.end()));
  std::fill(out.begin(), out.end(), 0);

  // The public blob: 80 bytes, x at 16 and y at 48.
  Bytes pub = export_blob(k.get(), PUBLICKEYBLOB);
  ASSERT_EQ(pub.size(), 80u);
  std::uint8_t point[65];
  std::size_t plen = 0;
  EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &plen);
  // OpenSSL gives the point as 0x04 || x || y, 65 bytes, so the comparison starts at point + 1.
  EXPECT_EQ(Bytes(pub.begin() + 16, pub.end()), Bytes(point + 1, point + 65));
}

TEST_F(CspTest, Sm2GeneratedKeyVerifiesWithItsPublicBlob) {
  Prov prov;
  ASSERT_TRUE(CryptAcquireContextW(prov.out(), u"sm2-gen", kVelmo, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  KeyH k;
  ASSERT_TRUE(CryptGenKey(prov.get(), CALG_SM2_SIGN, 0, k.out())) << std::hex << GetLastError();
  Bytes pub = export_blob(k.get(), PUBLICKEYBLOB);
  ASSERT_EQ(pub.size(), 80u);
  // Through the platform's own verification with the imported public key...
  KeyH pk;
  // The public blob is imported as a separate key, so verification depends on the exported bytes
  // and not on the generated key pair.
  ASSERT_TRUE(CryptImportKey(prov.get(), pub.data(), 80, 0, 0, pk.out())) << std::hex << GetLastError();
  // These bytes stand where Z || M would. No real Z is needed, because both verifications below
  // work on the SM3 of exactly what was hashed.
  Bytes data = bytes_of("Z and message");
  Bytes raw = sign(prov.get(), CALG_SM3, AT_SIGNATURE, data);
  HashH h;
  ASSERT_TRUE(CryptCreateHash(prov.get(), CALG_SM3, 0, 0, h.out()));
  ASSERT_TRUE(CryptHashData(h.get(), data.data(), static_cast<DWORD>(data.size()), 0));
  EXPECT_TRUE(CryptVerifySignatureW(h.get(), raw.data(), 64, pk.get(), nullptr, 0)) << std::hex << GetLastError();
  // Changes the top bit of the last byte of s. The same XOR further down restores it before
  // OpenSSL sees the signature.
  raw[63] ^= 0x80;
  EXPECT_FALSE(CryptVerifySignatureW(h.get(), raw.data(), 64, pk.get(), nullptr, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
  // ... and with OpenSSL's raw verification of SM3 of the bytes.
  raw[63] ^= 0x80;
  std::uint8_t point[65];
  // The blob holds bare coordinates; 0x04 marks an uncompressed point, giving 1 + 64 = 65 bytes.
  point[0] = 4;
  std::memcpy(point + 1, pub.data() + 16, 64);
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT* pt = EC_POINT_new(g);
  // Decoding fails for coordinates that are not on the curve, so this also checks the exported
  // point itself.
  ASSERT_EQ(EC_POINT_oct2point(g, pt, point, 65, nullptr), 1);
  EC_POINT_free(pt);
  EC_GROUP_free(g);
  // The parameters point at the local buffer instead of copying it, so point has to outlive the
  // fromdata call. A length of 0 lets OpenSSL measure the group name.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("SM2"), 0),
                         OSSL_PARAM_construct_octet_string("pub", point, 65), OSSL_PARAM_END};
  EVP_PKEY_CTX* fc = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* ok_key = nullptr;
  EVP_PKEY_fromdata_init(fc);
  ASSERT_EQ(EVP_PKEY_fromdata(fc, &ok_key, EVP_PKEY_PUBLIC_KEY, params), 1);
  EVP_PKEY_CTX_free(fc);
  Key ossl(ok_key, store_test::PkeyFree());
  Bytes e = sm3(data);
  Bytes der = der_of_raw_sig(raw);
  // EVP_PKEY_verify takes a finished digest and adds no Z, unlike openssl_sm2_verify, which would
  // hash Z in front of the data and reject this signature.
  EVP_PKEY_CTX* vc = EVP_PKEY_CTX_new(ossl.get(), nullptr);
  EVP_PKEY_verify_init(vc);
  EXPECT_EQ(EVP_PKEY_verify(vc, der.data(), der.size(), e.data(), e.size()), 1);
  EVP_PKEY_CTX_free(vc);
}

// ---------------------------------------------------------------------------
// The token

TEST_F(CspTest, TokenSpeaksOnlyItsOwnDialect) {
  struct Case {
    const char16_t* container;
    DWORD flags;
  };
  // The standard CryptoAPI flags are refused, and so is the token's own open flag once a standard
  // one is combined with it. All of these must give NTE_BAD_FLAGS before the container matters, as
  // no container named t exists yet.
  const Case refused[] = {
      {u"t", 0},
      {u"t", CRYPT_NEWKEYSET},
      {u"t", CRYPT_DELETEKEYSET},
      {u"t", CRYPT_SILENT},
      {nullptr, CRYPT_VERIFYCONTEXT},
      {u"t", 0x40},
      {u"t", CIDC_OPEN_KEYSET | CRYPT_SILENT},
      {u"t", 0xFFFF0000},
      {u"t", 0xFFFF0004},
  };
  for (const auto& c : refused) {
    Prov prov;
    EXPECT_FALSE(CryptAcquireContextW(prov.out(), c.container, kCidc, PROV_RSA_FULL, c.flags)) << std::hex << c.flags;
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS) << std::hex << c.flags;
    // A refused call leaves the handle at 0, so there is nothing for Prov to release.
    EXPECT_EQ(prov.get(), 0u);
  }
  Prov prov;
  // Opening before creating must fail, which also shows that the refused CRYPT_NEWKEYSET above
  // left no container behind. Creating it then works once, and a second attempt gives NTE_EXISTS.
  EXPECT_FALSE(CryptAcquireContextW(prov.out(), u"t", kCidc, PROV_RSA_FULL, CIDC_OPEN_KEYSET));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  ASSERT_TRUE(CryptAcquireContextW(prov.out(), u"t", kCidc, PROV_RSA_FULL, CIDC_NEW_KEYSET))
      << std::hex << GetLastError();
  Prov again;
  EXPECT_FALSE(CryptAcquireContextW(again.out(), u"t", kCidc, PROV_RSA_FULL, CIDC_NEW_KEYSET));
  EXPECT_EQ(GetLastError(), NTE_EXISTS);

  // Its own hash and key identifiers only.
  HashH h;
  EXPECT_FALSE(CryptCreateHash(prov.get(), CALG_SM3, 0, 0, h.out()));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  KeyH k;
  EXPECT_FALSE(CryptGenKey(prov.get(), CALG_SM2_SIGN, 0, k.out()));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  ASSERT_TRUE(CryptGenKey(prov.get(), CIDC_CALG_SM2_SIGN, 0, k.out())) << std::hex << GetLastError();
  DWORD alg = 0, len = 4;
  ASSERT_TRUE(CryptGetKeyParam(k.get(), KP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0));
  EXPECT_EQ(alg, CIDC_CALG_SM2_SIGN);
  // Keys never leave the token.
  EXPECT_TRUE(export_blob(k.get(), PRIVATEKEYBLOB).empty());
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);
  KeyH k2;
  // The identifier is one of the token's own, so the refusal is due to CRYPT_EXPORTABLE: such a
  // key is turned down at creation, not just at export.
  EXPECT_FALSE(CryptGenKey(prov.get(), CIDC_CALG_SM2_KEYX, CRYPT_EXPORTABLE, k2.out()));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);

  // Deleting with its own word.
  HCRYPTPROV gone = 1;
  ASSERT_TRUE(CryptAcquireContextW(&gone, u"t", kCidc, PROV_RSA_FULL, CIDC_DELETE_KEYSET));
  EXPECT_EQ(gone, 0u);
  EXPECT_FALSE(CryptAcquireContextW(&gone, u"t", kCidc, PROV_RSA_FULL, CIDC_OPEN_KEYSET));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
}

TEST_F(CspTest, TokenSignsAndDecryptsC1C2C3) {
  Key key = store_test::shared_key("sm2");
  // At 40 bytes the blob cannot hold the 64-byte public point, so the check of the exported public
  // key below shows that the token supplies the point from the private key.
  auto blob = zenq::csp::cidc_private_blob(key.get(), CIDC_CALG_SM2_KEYX);
  ASSERT_EQ(blob.size(), 40u);
  {
    Prov prov;
    ASSERT_TRUE(CryptAcquireContextW(prov.out(), u"card", kCidc, PROV_RSA_FULL, CIDC_NEW_KEYSET));
    KeyH k;
    ASSERT_TRUE(CryptImportKey(prov.get(), blob.data(), 40, 0, 0, k.out())) << std::hex << GetLastError();
  }
  Prov prov;
  ASSERT_TRUE(CryptAcquireContextW(prov.out(), u"card", kCidc, PROV_RSA_FULL, CIDC_OPEN_KEYSET));
  KeyH k;
  ASSERT_TRUE(CryptGetUserKey(prov.get(), AT_KEYEXCHANGE, k.out()));
  Bytes pub = export_blob(k.get(), PUBLICKEYBLOB);
  ASSERT_EQ(pub.size(), 72u);
  std::uint8_t point[65];
  std::size_t plen = 0;
  EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &plen);
  EXPECT_EQ(Bytes(pub.begin() + 8, pub.end()), Bytes(point + 1, point + 65));

  Bytes secret = bytes_of("sixteen byte key");
  Sm2Parts c = split_sm2_ciphertext(openssl_encrypt(key.get(), secret));
  // The token's order is x || y || C2 || C3. Both orders are 64 + 16 + 32 = 112 bytes long here,
  // so length cannot tell them apart; the swapped one is caught by its contents.
  EXPECT_EQ(decrypt(k.get(), concat({&c.x, &c.y, &c.c2, &c.c3})), secret);
  DWORD error = 0;
  EXPECT_TRUE(decrypt(k.get(), concat({&c.x, &c.y, &c.c3, &c.c2}), 0, &error).empty());
  EXPECT_EQ(error, NTE_BAD_DATA);

  Bytes msg = bytes_of("signed on the token");
  Bytes z = sm2_z(key.get());
  Bytes raw = sign(prov.get(), CIDC_CALG_SM3, AT_KEYEXCHANGE, concat({&z, &msg}));
  ASSERT_EQ(raw.size(), 64u);
  EXPECT_TRUE(openssl_sm2_verify(key.get(), msg, der_of_raw_sig(raw)));
}

TEST_F(CspTest, TokenNotPluggedIn) {
  {
    Prov prov;
    ASSERT_TRUE(CryptAcquireContextW(prov.out(), u"card", kCidc, PROV_RSA_FULL, CIDC_NEW_KEYSET));
  }
  std::string away = token_dir_ + ".away";
  // Renaming keeps the folder's contents while its path disappears, which stands for pulling the
  // token out.
  ASSERT_EQ(std::rename(token_dir_.c_str(), away.c_str()), 0);
  // A missing token is reported the same way whether a container is opened, created or deleted,
  // and is kept apart from NTE_BAD_KEYSET, which means that the token is there but the container
  // is not.
  for (DWORD flags : {CIDC_OPEN_KEYSET, CIDC_NEW_KEYSET, CIDC_DELETE_KEYSET}) {
    Prov prov;
    EXPECT_FALSE(CryptAcquireContextW(prov.out(), u"card", kCidc, PROV_RSA_FULL, flags));
    EXPECT_EQ(GetLastError(), SCARD_E_NO_SMARTCARD);
  }
  // Plugged in again, its containers are back.
  ASSERT_EQ(std::rename(away.c_str(), token_dir_.c_str()), 0);
  Prov prov;
  EXPECT_TRUE(CryptAcquireContextW(prov.out(), u"card", kCidc, PROV_RSA_FULL, CIDC_OPEN_KEYSET));
}

}  // namespace
}  // namespace csp_test
