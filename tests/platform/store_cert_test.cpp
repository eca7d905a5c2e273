// Certificate contexts: what the decoded view holds for real RSA and SM2
// certificates, key usage, comparisons, reference counts, hostile input.
#include <openssl/rand.h>

#include <cstring>

#include "store_fixture.h"

using namespace store_test;

namespace {

// Owns one certificate context for a scope: the constructor decodes the DER bytes and the
// destructor gives the reference back. ctx stays null when the bytes are refused, and the free
// call then receives null, which ReferenceCountsAndProperties expects to succeed. Check ctx before
// reading pCertInfo through it.
struct Context {
  explicit Context(const Bytes& der)
      : ctx(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                         static_cast<DWORD>(der.size()))) {}
  ~Context() { CertFreeCertificateContext(ctx); }
  // A copy would free the same single reference a second time.
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  PCCERT_CONTEXT ctx;
};

// Copies the octets out, so the result does not depend on the context's lifetime. An empty blob
// gives an empty vector without touching pbData.
Bytes blob(const CRYPT_INTEGER_BLOB& b) { return b.cbData ? Bytes(b.pbData, b.pbData + b.cbData) : Bytes(); }

// Converts 100-nanosecond ticks since 1601 to Unix seconds; 11644473600 is the number of seconds
// from 1601 to 1970. For example, 116444736000000000 ticks give 11644473600 seconds and so 0. The
// cast to signed comes before the subtraction, so dates before 1970 turn out negative.
std::int64_t unix_of(const FILETIME& ft) {
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  std::uint64_t t = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<std::int64_t>(t / 10000000) - 11644473600LL;
}

// Compares the decoded view field by field with what OpenSSL reports for the same certificate, so
// an error in the decoder cannot hide behind the same error in the expected value.
TEST(CertContext, DecodedViewOfRsaAndSm2Certificates) {
  struct Case {
    const char* key;
    const char* key_oid;
    const char* sig_oid;
  };
  const Case cases[] = {
      {"rsa", "1.2.840.113549.1.1.1", "1.2.840.113549.1.1.11"},
      {"sm2", "1.2.840.10045.2.1", "1.2.156.10197.1.501"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    CertSpec spec;
    spec.subject = {{"C", "CN"}, {"CN", std::string("Key ") + c.key}};
    // The leading 00 is part of the number: without it 9A, whose top bit is set, would make the
    // serial negative.
    spec.serial = {0x00, 0x9A, 0x01};
    spec.key = shared_key(c.key);
    // Validity is given in seconds relative to now: from one day ago to 365 days ahead.
    spec.not_before = -86400;
    spec.not_after = 86400 * 365;
    Cert x = make_cert(spec);
    Bytes der = der_of(x.get());
    Context cc(der);
    ASSERT_NE(cc.ctx, nullptr) << std::hex << GetLastError();
    EXPECT_EQ(cc.ctx->dwCertEncodingType, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING);
    EXPECT_EQ(Bytes(cc.ctx->pbCertEncoded, cc.ctx->pbCertEncoded + cc.ctx->cbCertEncoded), der);
    // A context that was never added to a store still carries a store handle.
    EXPECT_NE(cc.ctx->hCertStore, nullptr);
    const CERT_INFO* info = cc.ctx->pCertInfo;
    EXPECT_EQ(info->dwVersion, CERT_V3);
    // The serial number's content octets, least significant first.
    EXPECT_EQ(blob(info->SerialNumber), (Bytes{0x01, 0x9A, 0x00}));
    EXPECT_STREQ(info->SignatureAlgorithm.pszObjId, c.sig_oid);
    EXPECT_STREQ(info->SubjectPublicKeyInfo.Algorithm.pszObjId, c.key_oid);

    // With a null output pointer, i2d_X509_NAME allocates the buffer, hence the OPENSSL_free
    // below. The spec names no issuer, so the certificate is self-issued and one encoding serves
    // for both subject and issuer.
    unsigned char* name_der = nullptr;
    int n = i2d_X509_NAME(X509_get_subject_name(x.get()), &name_der);
    EXPECT_EQ(blob(info->Subject), Bytes(name_der, name_der + n));
    EXPECT_EQ(blob(info->Issuer), Bytes(name_der, name_der + n));
    OPENSSL_free(name_der);

    // key_bits will point into x and must not be freed, unlike name_der. The call also overwrites
    // n with the key's length.
    const unsigned char* key_bits = nullptr;
    X509_PUBKEY_get0_param(nullptr, &key_bits, &n, nullptr, X509_get_X509_PUBKEY(x.get()));
    EXPECT_EQ(info->SubjectPublicKeyInfo.PublicKey.cbData, static_cast<DWORD>(n));
    EXPECT_EQ(std::memcmp(info->SubjectPublicKeyInfo.PublicKey.pbData, key_bits, static_cast<std::size_t>(n)), 0);
    // The parameters blob is a whole DER element, not just its content: 06 is the OID tag, 08 the
    // length, and eight content octets follow.
    if (std::string(c.key) == "sm2") {
      // The curve is named in the parameters: OID 1.2.156.10197.1.301.
      Bytes sm2_curve = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
      EXPECT_EQ(blob(info->SubjectPublicKeyInfo.Algorithm.Parameters), sm2_curve);
    }

    // The clock is read after the certificate was made, so the dates are compared with five
    // seconds of slack.
    std::time_t now = std::time(nullptr);
    EXPECT_NEAR(static_cast<double>(unix_of(info->NotBefore)), static_cast<double>(now - 86400), 5);
    EXPECT_NEAR(static_cast<double>(unix_of(info->NotAfter)), static_cast<double>(now + 86400 * 365), 5);
    // A null time means the current time. The result is 0 inside the validity period and -1 before
    // it; the zero FILETIME below stands for 1601.
    EXPECT_EQ(CertVerifyTimeValidity(nullptr, info), 0);
    FILETIME early{};
    EXPECT_EQ(CertVerifyTimeValidity(&early, info), -1);

    ASSERT_GE(info->cExtension, 2u);  // key identifiers
    EXPECT_STREQ(info->rgExtension[0].pszObjId, "2.5.29.14");
    EXPECT_FALSE(info->rgExtension[0].fCritical);
  }
}

TEST(CertContext, SerialNumbersKeepTheirOctets) {
  struct Case {
    Bytes serial;  // DER content, most significant first
  };
  // Minimal encodings of both signs: 00 C3 is 195 and needs its 00, 80 is -128 and FF 7F is -129.
  // A decoder that dropped sign octets or went through an unsigned integer would alter some of
  // them.
  const Case cases[] = {
      {{0x01}}, {{0x00, 0xC3}}, {{0x00, 0xFF, 0x10}}, {{0xFF, 0x7F}}, {{0x80}}, {{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    CertSpec spec;
    spec.serial = c.serial;
    spec.key = shared_key("ec");
    Cert x = make_cert(spec);
    Context cc(der_of(x.get()));
    ASSERT_NE(cc.ctx, nullptr);
    // The view stores integers little-endian, so 00 FF 10 must come back as 10 FF 00.
    Bytes reversed(c.serial.rbegin(), c.serial.rend());
    EXPECT_EQ(blob(cc.ctx->pCertInfo->SerialNumber), reversed);
  }
}

TEST(CertContext, IntendedKeyUsage) {
  struct Case {
    const char* usage;
    BYTE first;
    BYTE second;
  };
  // Usage bits count from the top of the first byte: digitalSignature 80, nonRepudiation 40,
  // keyEncipherment 20, dataEncipherment 10, keyAgreement 08, keyCertSign 04, cRLSign 02,
  // encipherOnly 01. So digitalSignature with nonRepudiation gives 80 | 40 = C0. decipherOnly is
  // the ninth bit and lands in the second byte as 80.
  const Case cases[] = {
      {"digitalSignature", 0x80, 0},
      {"critical,digitalSignature,nonRepudiation", 0xC0, 0},
      {"keyEncipherment,dataEncipherment", 0x30, 0},
      {"keyAgreement", 0x08, 0},
      {"keyCertSign,cRLSign", 0x06, 0},
      {"keyAgreement,encipherOnly", 0x09, 0},
      {"keyAgreement,decipherOnly", 0x08, 0x80},
      {"digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyAgreement,keyCertSign,cRLSign,encipherOnly",
       0xFF, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    CertSpec spec;
    spec.key = shared_key("ec");
    spec.key_usage = c.usage;
    Cert x = make_cert(spec);
    Context cc(der_of(x.get()));
    // Filled with EE so that a byte the call leaves untouched fails the comparison. A one-byte
    // buffer is enough for success even with decipherOnly, whose bit is then cut off.
    BYTE one = 0xEE;
    EXPECT_TRUE(CertGetIntendedKeyUsage(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, cc.ctx->pCertInfo, &one, 1));
    EXPECT_EQ(one, c.first);
    // Longer than any usage here, to show that the bytes past the usage bits are zeroed.
    BYTE two[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_TRUE(CertGetIntendedKeyUsage(X509_ASN_ENCODING, cc.ctx->pCertInfo, two, 3));
    EXPECT_EQ(two[0], c.first);
    EXPECT_EQ(two[1], c.second);
    EXPECT_EQ(two[2], 0);
  }
  // Without the extension the call returns FALSE with last error 0, which tells a missing usage
  // from a real failure. Last error is set to 77 beforehand, so the 0 must come from the call.
  CertSpec none;
  none.key = shared_key("ec");
  Cert x = make_cert(none);
  Context cc(der_of(x.get()));
  BYTE one = 0xEE;
  SetLastError(77);
  EXPECT_FALSE(CertGetIntendedKeyUsage(X509_ASN_ENCODING, cc.ctx->pCertInfo, &one, 1));
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(one, 0);
}

TEST(CertContext, TrailingBytesAreIgnoredAndNonCertificatesRefused) {
  CertSpec spec;
  spec.key = shared_key("ec");
  Cert x = make_cert(spec);
  Bytes der = der_of(x.get());
  Bytes padded = der;
  for (char c : std::string("\n-----END CERTIFICATE-----")) padded.push_back(static_cast<std::uint8_t>(c));
  Context cc(padded);
  ASSERT_NE(cc.ctx, nullptr);
  // The length comes from the certificate's own DER header, not from the size of the input.
  EXPECT_EQ(cc.ctx->cbCertEncoded, der.size());

  struct Bad {
    const char* what;
    Bytes bytes;
  };
  // Ten bytes fewer than the outer header announces.
  Bytes truncated(der.begin(), der.end() - 10);
  Bytes flipped = der;
  // Byte 1 begins the outer SEQUENCE's length, so after this change the header no longer describes
  // the bytes that follow.
  flipped[1] ^= 0x01;
  const Bad bad[] = {
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}},
      {"truncated", truncated},
      {"wrong length", flipped},
      {"empty sequence", Bytes{0x30, 0x00}},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    // Cleared in each round, so a nonzero error belongs to this input and not to the one before.
    SetLastError(0);
    Context bc(b.bytes);
    EXPECT_EQ(bc.ctx, nullptr);
    EXPECT_NE(GetLastError(), 0u);
  }
  EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, nullptr, 0), nullptr);
  // The bytes are valid here; the encoding type is what gets refused, because 0x2 does not include
  // X509_ASN_ENCODING.
  EXPECT_EQ(CertCreateCertificateContext(0x2, der.data(), static_cast<DWORD>(der.size())), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
}

TEST(CertContext, RandomDamageNeverCrashes) {
  CertSpec spec;
  spec.key = shared_key("ec");
  spec.key_usage = "digitalSignature";
  Cert x = make_cert(spec);
  Bytes der = der_of(x.get());
  for (int round = 0; round < 2000; ++round) {
    // Damage starts from a fresh copy in each round and does not pile up.
    Bytes d = der;
    unsigned char r[4];
    RAND_bytes(r, sizeof r);
    // The first two random bytes choose the position: 01 2C is 300, taken modulo the size. The | 1
    // keeps the mask nonzero, so at least one bit changes.
    d[(r[0] << 8 | r[1]) % d.size()] ^= static_cast<std::uint8_t>(r[2] | 1);
    // Odd values of r[3] also cut the data to between 1 byte and its full size. With 400 bytes and
    // r[3] = 101, the new size is 707 % 400 + 1 = 308.
    if (r[3] & 1) d.resize((r[3] * 7u) % d.size() + 1);
    Context cc(d);
    if (!cc.ctx) continue;
    // Whatever decodes must render and report without reading out of bounds.
    DWORD n = CertNameToStrW(X509_ASN_ENCODING, &cc.ctx->pCertInfo->Subject, CERT_X500_NAME_STR, nullptr, 0);
    EXPECT_GE(n, 1u);
    BYTE ku = 0;
    // The result is ignored because the damage may have hit the usage extension; both answers are
    // acceptable.
    CertGetIntendedKeyUsage(X509_ASN_ENCODING, cc.ctx->pCertInfo, &ku, 1);
  }
}

TEST(CertContext, ReferenceCountsAndProperties) {
  CertSpec spec;
  spec.key = shared_key("ec");
  Cert x = make_cert(spec);
  Bytes der = der_of(x.get());
  // Plain handles instead of Context, because this test drops the references by hand in a chosen
  // order.
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(c, nullptr);
  PCCERT_CONTEXT d = CertDuplicateCertificateContext(c);
  EXPECT_EQ(d, c);  // the same context, one more reference
  EXPECT_TRUE(CertFreeCertificateContext(c));
  // Still alive through the duplicate.
  BYTE sha1[20];
  // n carries the buffer size in and the needed size out. A null buffer just asks for the size; 19
  // is too small and fails, but sets n back to 20, which the third call relies on.
  DWORD n = 0;
  EXPECT_TRUE(CertGetCertificateContextProperty(d, CERT_SHA1_HASH_PROP_ID, nullptr, &n));
  EXPECT_EQ(n, 20u);
  n = 19;
  EXPECT_FALSE(CertGetCertificateContextProperty(d, CERT_SHA1_HASH_PROP_ID, sha1, &n));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(n, 20u);
  EXPECT_TRUE(CertGetCertificateContextProperty(d, CERT_SHA1_HASH_PROP_ID, sha1, &n));
  unsigned char want[20];
  unsigned int wn = 0;
  X509_digest(x.get(), EVP_sha1(), want, &wn);
  EXPECT_EQ(std::memcmp(sha1, want, 20), 0);
  BYTE md5[16];
  n = 16;
  EXPECT_TRUE(CertGetCertificateContextProperty(d, CERT_MD5_HASH_PROP_ID, md5, &n));
  // want is reused from the SHA-1 check; MD5 fills 16 of its 20 bytes, and just those are
  // compared.
  X509_digest(x.get(), EVP_md5(), want, &wn);
  EXPECT_EQ(std::memcmp(md5, want, 16), 0);

  // Properties are the context's: added to a store, they travel with it.
  CRYPT_KEY_PROV_INFO k{};
  k.pwszContainerName = const_cast<LPWSTR>(u"box");
  k.pwszProvName = const_cast<LPWSTR>(u"prov");
  k.dwProvType = 1;
  k.dwKeySpec = AT_KEYEXCHANGE;
  // Set before the context is added to the store, so that the store's copy has something to carry
  // over.
  ASSERT_TRUE(CertSetCertificateContextProperty(d, CERT_KEY_PROV_INFO_PROP_ID, 0, &k));
  HCERTSTORE mem = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  PCCERT_CONTEXT in_store = nullptr;
  ASSERT_TRUE(CertAddCertificateContextToStore(mem, d, CERT_STORE_ADD_NEW, &in_store));
  EXPECT_NE(in_store, d);
  EXPECT_EQ(in_store->hCertStore, mem);
  n = 0;
  EXPECT_TRUE(CertGetCertificateContextProperty(in_store, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n));
  // The store's context has to be released before the close: CERT_CLOSE_STORE_CHECK_FLAG makes the
  // close fail while contexts from the store are still held.
  CertFreeCertificateContext(in_store);
  EXPECT_TRUE(CertCloseStore(mem, CERT_CLOSE_STORE_CHECK_FLAG));
  EXPECT_TRUE(CertFreeCertificateContext(d));
  EXPECT_TRUE(CertFreeCertificateContext(nullptr));
  EXPECT_EQ(CertDuplicateCertificateContext(nullptr), nullptr);
}

TEST(CertContext, Comparisons) {
  struct Case {
    Bytes a, b;  // least significant first
    bool equal;
  };
  // Blobs are equal when they hold the same signed number, whatever the redundant sign octets. 7F
  // FF reads as FF 7F, which is -129, while 7F is 127.
  const Case cases[] = {
      {{0x01}, {0x01}, true},
      {{0xC3, 0x00}, {0xC3, 0x00}, true},
      {{0x05, 0x00}, {0x05}, true},          // a positive number's extra 00
      {{0x80, 0xFF}, {0x80}, true},          // a negative number's extra FF
      {{0xC3, 0x00}, {0xC3}, false},         // 00 C3 is 195, C3 is -61
      {{0x7F, 0xFF}, {0x7F}, false},
      {{0x01, 0x02}, {0x02, 0x01}, false},
  };
  for (const auto& c : cases) {
    CRYPT_INTEGER_BLOB a{static_cast<DWORD>(c.a.size()), const_cast<BYTE*>(c.a.data())};
    CRYPT_INTEGER_BLOB b{static_cast<DWORD>(c.b.size()), const_cast<BYTE*>(c.b.data())};
    // Compared in both orders, since the shorter blob may be on either side.
    EXPECT_EQ(CertCompareIntegerBlob(&a, &b) != FALSE, c.equal);
    EXPECT_EQ(CertCompareIntegerBlob(&b, &a) != FALSE, c.equal);
  }

  CertSpec one;
  one.subject = {{"CN", "Same"}};
  one.serial = {0x00, 0xC3};
  one.key = shared_key("ec");
  CertSpec two = one;
  two.key = shared_key("ec", 1);  // another key, same issuer and serial
  CertSpec three = one;
  three.serial = {0x00, 0xC4};
  Cert x1 = make_cert(one), x2 = make_cert(two), x3 = make_cert(three);
  Context c1(der_of(x1.get())), c2(der_of(x2.get())), c3(der_of(x3.get()));
  // Issuer and serial number decide this comparison, so two certificates with different keys still
  // count as equal.
  EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, c1.ctx->pCertInfo, c2.ctx->pCertInfo));
  EXPECT_FALSE(CertCompareCertificate(X509_ASN_ENCODING, c1.ctx->pCertInfo, c3.ctx->pCertInfo));
  // Both are self-issued under the same name, so the issuer of one matches the subject of the
  // other.
  EXPECT_TRUE(CertCompareCertificateName(X509_ASN_ENCODING, &c1.ctx->pCertInfo->Issuer, &c3.ctx->pCertInfo->Subject));
  EXPECT_FALSE(CertComparePublicKeyInfo(X509_ASN_ENCODING, &c1.ctx->pCertInfo->SubjectPublicKeyInfo,
                                        &c2.ctx->pCertInfo->SubjectPublicKeyInfo));
  EXPECT_TRUE(CertComparePublicKeyInfo(X509_ASN_ENCODING, &c1.ctx->pCertInfo->SubjectPublicKeyInfo,
                                       &c3.ctx->pCertInfo->SubjectPublicKeyInfo));
}

TEST(CertContext, CrlView) {
  // The leaf is issued by the CA rather than by itself, so that the CRL and the certificate it
  // lists share an issuer.
  CertSpec ca_spec;
  ca_spec.subject = {{"CN", "CRL CA"}};
  ca_spec.key = shared_key("ec", 1);
  ca_spec.ca = true;
  Cert ca = make_cert(ca_spec);
  CertSpec leaf_spec;
  leaf_spec.key = shared_key("ec");
  leaf_spec.serial = {0x00, 0xFE};
  leaf_spec.issuer = ca.get();
  leaf_spec.issuer_key = ca_spec.key;
  Cert leaf = make_cert(leaf_spec);
  // Revoked 1200 seconds before now, which the entry's date must show within five seconds.
  Bytes crl = make_crl(ca.get(), ca_spec.key.get(), {{leaf.get(), -1200}});
  PCCRL_CONTEXT c = CertCreateCRLContext(X509_ASN_ENCODING, crl.data(), static_cast<DWORD>(crl.size()));
  ASSERT_NE(c, nullptr);
  // CRL versions are encoded from zero, so 1 means version 2.
  EXPECT_EQ(c->pCrlInfo->dwVersion, 1u);
  ASSERT_EQ(c->pCrlInfo->cCRLEntry, 1u);
  EXPECT_EQ(blob(c->pCrlInfo->rgCRLEntry[0].SerialNumber), (Bytes{0xFE, 0x00}));
  EXPECT_NEAR(static_cast<double>(unix_of(c->pCrlInfo->rgCRLEntry[0].RevocationDate)),
              static_cast<double>(std::time(nullptr) - 1200), 5);
  unsigned char* name_der = nullptr;
  int n = i2d_X509_NAME(X509_get_subject_name(ca.get()), &name_der);
  EXPECT_EQ(blob(c->pCrlInfo->Issuer), Bytes(name_der, name_der + n));
  OPENSSL_free(name_der);
  EXPECT_GT(unix_of(c->pCrlInfo->NextUpdate), unix_of(c->pCrlInfo->ThisUpdate));
  PCCRL_CONTEXT d = CertDuplicateCRLContext(c);
  EXPECT_EQ(d, c);
  // The duplicate is the same pointer with one more reference, so two frees are due.
  CertFreeCRLContext(c);
  CertFreeCRLContext(d);
  EXPECT_EQ(CertCreateCRLContext(X509_ASN_ENCODING, crl.data(), 10), nullptr);

  // Damaged CRLs are refused or decoded within their bounds.
  for (int round = 0; round < 2000; ++round) {
    Bytes d = crl;
    unsigned char r[4];
    RAND_bytes(r, sizeof r);
    // The same damage as in RandomDamageNeverCrashes: one byte is changed, and in about half the
    // rounds the end is cut off.
    d[(r[0] << 8 | r[1]) % d.size()] ^= static_cast<std::uint8_t>(r[2] | 1);
    if (r[3] & 1) d.resize((r[3] * 7u) % d.size() + 1);
    PCCRL_CONTEXT dc = CertCreateCRLContext(X509_ASN_ENCODING, d.data(), static_cast<DWORD>(d.size()));
    if (!dc) continue;
    EXPECT_LE(dc->cbCrlEncoded, d.size());
    // An INTEGER needs at least one content octet, so an entry with an empty serial must not come
    // out of the decoder.
    for (DWORD i = 0; i < dc->pCrlInfo->cCRLEntry; ++i) EXPECT_GE(dc->pCrlInfo->rgCRLEntry[i].SerialNumber.cbData, 1u);
    CertFreeCRLContext(dc);
  }
}

}  // namespace
