// The signed-data builder on real key containers: the exact DER it writes
// (rebuilt here from the certificate's own pieces), the SM2-or-RSA decision,
// the signature values checked with OpenSSL, and the failure values.
#include <openssl/rsa.h>

#include <sys/stat.h>

#include "pkcs7/signed_data_builder.h"
#include "sm/sm2.h"
#include "tests/pkcs7/sign_fixture.h"

namespace sign_test {
namespace {

using store_test::der_tlv;

// Takes the parts by value in a braced list, so literal bytes, fixed constants and nested der_tlv
// results can be mixed in one call. Empty parts add nothing.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// These are whole AlgorithmIdentifier elements, ending in 05 00 (NULL parameters). Since the tests
// compare complete outputs, a builder that dropped the NULL would fail even though many parsers
// accept that form.
const Bytes kSha1Alg = {0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00};
const Bytes kSm3Alg = {0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00};
const Bytes kRsaAlg = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
const Bytes kSm2Alg = {0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D, 0x05, 0x00};
const Bytes kDataOid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
const Bytes kSignedDataOid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};

// The issuer Name and serial INTEGER of a certificate, as OpenSSL reads them.
struct IssuerSerial {
  Bytes issuer, serial;
};
// Re-encodes the two fields from OpenSSL's parsed certificate, so the expected bytes do not depend
// on the builder's own parsing. cert_der must be a certificate that OpenSSL can decode. The name
// and serial are borrowed from x, so it is freed last.
IssuerSerial issuer_serial(const Bytes& cert_der) {
  const unsigned char* p = cert_der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  IssuerSerial out;
  unsigned char* buf = nullptr;
  int n = i2d_X509_NAME(X509_get_issuer_name(x), &buf);
  out.issuer.assign(buf, buf + n);
  OPENSSL_free(buf);
  // i2d allocates a buffer just when the pointer is null; otherwise it writes where the pointer
  // leads, which here would be the memory freed above.
  buf = nullptr;
  n = i2d_ASN1_INTEGER(X509_get_serialNumber(x), &buf);
  out.serial.assign(buf, buf + n);
  OPENSSL_free(buf);
  X509_free(x);
  return out;
}

// The whole output the builder must write for this signer, message and
// signature value.
Bytes expected_signed_data(const Signer& s, bool sm2, const Bytes* content, const Bytes& signature) {
  const Bytes& digest = sm2 ? kSm3Alg : kSha1Alg;
  const IssuerSerial is = issuer_serial(s.cert_der);
  Bytes inner = kDataOid;
  // A null content means detached: the inner SEQUENCE holds the OID alone. A pointer to empty
  // bytes still means attached and gives A0 02 04 00.
  if (content) inner = cat({inner, der_tlv(0xA0, der_tlv(0x04, *content))});
  // No authenticated attributes stand between the algorithms, so the signature is over the message
  // itself. That is why a bare value and the one inside the full form can be checked in the same
  // way.
  const Bytes signer = der_tlv(0x30, cat({{0x02, 0x01, 0x01}, der_tlv(0x30, cat({is.issuer, is.serial})), digest,
                                          sm2 ? kSm2Alg : kRsaAlg, der_tlv(0x04, signature)}));
  // The signer comes last here and the signature is last within the signer, so the whole output
  // ends with the signature value. The SM2 test relies on this to cut the value off the tail.
  const Bytes signed_data = der_tlv(0x30, cat({{0x02, 0x01, 0x01}, der_tlv(0x31, digest), der_tlv(0x30, inner),
                                               der_tlv(0xA0, s.cert_der), der_tlv(0x31, signer)}));
  return der_tlv(0x30, cat({kSignedDataOid, der_tlv(0xA0, signed_data)}));
}

// Goes through the signer's certificate object; the failure tests pass a raw context instead. *out
// is overwritten whatever the result, so callers check the return value for 0 first.
DWORD build(const Signer& s, const Bytes& message, OPTION opt, Bytes* out) {
  ByteBuffer result;
  const DWORD rc = BuildSignedData(*s.object, buffer_of(message), result, opt);
  *out = to_bytes(result);
  return rc;
}

// Uses the key's default RSA padding, PKCS#1 v1.5. Comparing with 1 matters because OpenSSL may
// report errors as negative numbers, which would otherwise count as true.
bool rsa_verify_sha1(EVP_PKEY* key, const Bytes& msg, const Bytes& sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// The 70-byte value as a DER ECDSA-Sig-Value (r and s may need sign bytes).
Bytes der_of_sm2_value(const Bytes& value) {
  // The size is 2 bytes of outer header plus two integers of 2 + 32 bytes: 2 + 34 + 34 = 70, with
  // 0x44 = 68 as the outer length. So r lies at 4..35, the second integer's header at 36..37 and s
  // at 38..69. The integers keep 32 bytes even when the top bit is set, which strict DER would
  // read as negative, hence the re-encoding for OpenSSL.
  EXPECT_EQ(value.size(), 70u);
  EXPECT_EQ(Bytes(value.begin(), value.begin() + 4), (Bytes{0x30, 0x44, 0x02, 0x20}));
  EXPECT_EQ(Bytes(value.begin() + 36, value.begin() + 38), (Bytes{0x02, 0x20}));
  Bytes raw(value.begin() + 4, value.begin() + 36);
  raw.insert(raw.end(), value.begin() + 38, value.end());
  return csp_test::der_of_raw_sig(raw);
}

// Our own verifier over the same value.
bool zenq_sm2_verify(const Signer& s, const Bytes& msg, const Bytes& value) {
  // Takes the public key from the certificate, while the OpenSSL checks use the fixture's key.
  // Both passing ties the signature to the key that the certificate names.
  Sm2CurvePtr curve(sm2_curve_new());
  EcPointPtr point(sm2_public_key_from_cert_der(curve.get(), s.cert_der.data(), s.cert_der.size()));
  return point && sm2_verify_message(curve.get(), point.get(), msg.data(), msg.size(), value.data(), value.size()) == 1;
}

TEST_F(SignTest, RsaLayoutDetachedAttachedAndBare) {
  // The container holds just a key-exchange key, so signing works here only if the key spec is
  // taken from the certificate's property.
  Signer s = make_signer(Kind::rsa, "alice", AT_KEYEXCHANGE);
  const Bytes msg = bytes_of("sign me");
  Bytes bare;
  // ONLY_SIGNATURE wins over INNER_CONTENT: the result is the bare value, 256 bytes for a 2048-bit
  // modulus.
  ASSERT_EQ(build(s, msg, ONLY_SIGNATURE | INNER_CONTENT, &bare), 0u);
  ASSERT_EQ(bare.size(), 256u);
  EXPECT_TRUE(rsa_verify_sha1(s.key.get(), msg, bare)) << "big-endian RSASSA-PKCS1-v1_5 over SHA-1";

  // PKCS#1 v1.5 is deterministic: the full forms carry the same value.
  Bytes detached, attached;
  ASSERT_EQ(build(s, msg, 0, &detached), 0u);
  EXPECT_EQ(detached, expected_signed_data(s, false, nullptr, bare));
  ASSERT_EQ(build(s, msg, INNER_CONTENT, &attached), 0u);
  EXPECT_EQ(attached, expected_signed_data(s, false, &msg, bare));

  // An empty message inside: [0] holding 04 00.
  Bytes empty_sig, empty;
  ASSERT_EQ(build(s, {}, ONLY_SIGNATURE, &empty_sig), 0u);
  ASSERT_EQ(build(s, {}, INNER_CONTENT, &empty), 0u);
  const Bytes empty_msg;
  EXPECT_EQ(empty, expected_signed_data(s, false, &empty_msg, empty_sig));
  // Spelled out by hand, so this check does not lean on der_tlv or expected_signed_data.
  const Bytes a0 = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01, 0xA0, 0x02, 0x04, 0x00};
  EXPECT_TRUE(csp_test::contains(empty, a0));
}

struct Sm2Case {
  Kind kind;
  // Also becomes the test's name suffix, so it must be unique and made of letters, digits or
  // underscores.
  const char* container;
  const char* key_oid;  // the certificate's key algorithm
};

class Sm2Builder : public SignTest, public ::testing::WithParamInterface<Sm2Case> {};

TEST_P(Sm2Builder, SignsZAndMessageAndNamesTheSm2Algorithms) {
  Signer s = make_signer(GetParam().kind, GetParam().container);
  // make_signer returns early, with no certificate object, when the context cannot be created;
  // stopping here keeps *s.object below from dereferencing null.
  ASSERT_TRUE(s.context);
  EXPECT_STREQ(s.context->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId, GetParam().key_oid);
  Bytes msg = bytes_of("SM2 message \x01\x02");
  const ByteBuffer input = buffer_of(msg);
  ByteBuffer out;
  ASSERT_EQ(BuildSignedData(*s.object, input, out, INNER_CONTENT), 0u) << std::hex << GetLastError();
  EXPECT_EQ(to_bytes(input), msg) << "the caller's bytes are left as they were";
  const Bytes whole = to_bytes(out);
  ASSERT_GT(whole.size(), 70u);
  // SM2 signatures are randomised, so the expected output must borrow the value from the actual
  // one. The comparison therefore proves the layout alone, and the verifications after it prove
  // the value.
  const Bytes value(whole.end() - 70, whole.end());
  EXPECT_EQ(whole, expected_signed_data(s, true, &msg, value));
  EXPECT_TRUE(csp_test::openssl_sm2_verify(s.key.get(), msg, der_of_sm2_value(value)))
      << "OpenSSL's SM2 with the default identity";
  EXPECT_TRUE(zenq_sm2_verify(s, msg, value));
  Bytes other = msg;
  // Flips one bit of the last byte, 0x02 to 0x03, to show that the verifier does reject a changed
  // message.
  other.back() ^= 1;
  EXPECT_FALSE(zenq_sm2_verify(s, other, value));

  Bytes bare;
  ASSERT_EQ(build(s, msg, ONLY_SIGNATURE | INNER_CONTENT, &bare), 0u);
  ASSERT_EQ(bare.size(), 70u);
  EXPECT_TRUE(csp_test::openssl_sm2_verify(s.key.get(), msg, der_of_sm2_value(bare)));
  // An empty message is signed too (e = SM3(Z)).
  ASSERT_EQ(build(s, {}, ONLY_SIGNATURE, &bare), 0u);
  EXPECT_TRUE(csp_test::openssl_sm2_verify(s.key.get(), {}, der_of_sm2_value(bare)));
}

INSTANTIATE_TEST_SUITE_P(
    Providers, Sm2Builder,
    ::testing::Values(Sm2Case{Kind::sm2_maker, "maker", "1.2.840.10045.2.1"},  // EC key, SM2 curve
                      Sm2Case{Kind::sm2_token, "token", "1.2.840.10045.2.1"},  // the token's own dialect
                      Sm2Case{Kind::sm2_oid, "sm2oid", "1.2.156.10197.1.301"},
                      Sm2Case{Kind::sm2_misspelt, "misspelt", "1.2.156.197.1.301"}),
    [](const ::testing::TestParamInfo<Sm2Case>& i) { return std::string(i.param.container); });

// Signers of two keys in turn: each signature is over its own key's Z.
TEST_F(SignTest, SignersInTurnEachSignOverTheirOwnZ) {
  Signer a = make_signer(Kind::sm2_maker, "turn-a");
  Signer b = make_signer(Kind::sm2_token, "turn-b");
  ASSERT_TRUE(a.context && b.context);
  const Bytes msg = bytes_of("in turn");
  // The order is a, b, a, b: the second round returns to a after b has signed, so anything kept
  // from the previous signer's key would show.
  for (int round = 0; round < 2; ++round) {
    for (const Signer* s : {&a, &b}) {
      Bytes bare;
      ASSERT_EQ(build(*s, msg, ONLY_SIGNATURE, &bare), 0u);
      const Signer* other = s == &a ? &b : &a;
      EXPECT_TRUE(csp_test::openssl_sm2_verify(s->key.get(), msg, der_of_sm2_value(bare))) << round;
      EXPECT_FALSE(csp_test::openssl_sm2_verify(other->key.get(), msg, der_of_sm2_value(bare))) << round;
    }
  }
}

TEST_F(SignTest, AnEcKeyOnAnotherCurveTakesTheRsaPath) {
  // The certificate carries a P-256 key; the container behind it holds RSA.
  Signer s = make_signer(Kind::rsa, "p256", AT_SIGNATURE, store_test::shared_key("ec"));
  const Bytes msg = bytes_of("not SM2");
  Bytes bare, full;
  ASSERT_EQ(build(s, msg, ONLY_SIGNATURE, &bare), 0u);
  // The signature is checked with the container's RSA key, since the certificate's P-256 key has
  // no part in making it.
  EXPECT_TRUE(rsa_verify_sha1(s.key.get(), msg, bare));
  ASSERT_EQ(build(s, msg, 0, &full), 0u);
  EXPECT_EQ(full, expected_signed_data(s, false, nullptr, bare));
}

TEST_F(SignTest, FailuresCarryTheFailureBitAndLeaveTheOutputAlone) {
  Signer rsa = make_signer(Kind::rsa, "alice");
  const ByteBuffer msg = buffer_of(bytes_of("m"));
  const Bytes sentinel = {0xEE};
  auto failure = [&](PCCERT_CONTEXT cert) {
    ByteBuffer out = buffer_of(sentinel);
    // Clears any earlier error, so a stale last-error value cannot pass for the one under test.
    SetLastError(0);
    const DWORD rc = BuildSignedData(cert, msg, out, 0);
    EXPECT_EQ(to_bytes(out), sentinel) << "nothing written on failure";
    EXPECT_NE(rc & 0x80000000u, 0u) << std::hex << rc;
    return rc;
  };
  EXPECT_EQ(failure(nullptr), static_cast<DWORD>(E_POINTER));

  // No key-provider property: the property read's CRYPT_E_NOT_FOUND.
  Context bare(CertCreateCertificateContext(X509_ASN_ENCODING, rsa.cert_der.data(),
                                            static_cast<DWORD>(rsa.cert_der.size())));
  EXPECT_EQ(failure(bare.get()), CRYPT_E_NOT_FOUND);

  // A container the provider does not hold; a key spec it has no key for.
  auto with_prov = [&](const char16_t* container, const char16_t* provider, DWORD spec) {
    // Duplicating adds a reference to the same context, so the property set below lands on bare
    // itself and replaces the previous one. The check for a missing property must therefore run
    // before this lambda.
    Context c(CertDuplicateCertificateContext(bare.get()));
    CRYPT_KEY_PROV_INFO info{};
    std::u16string name(container), prov(provider);
    info.pwszContainerName = name.data();
    info.pwszProvName = prov.data();
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = spec;
    EXPECT_TRUE(CertSetCertificateContextProperty(c.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    return failure(c.get());
  };
  EXPECT_EQ(with_prov(u"nobody", kRsaProvider, AT_SIGNATURE), NTE_BAD_KEYSET);
  // alice was made with the default AT_SIGNATURE, so the container exists but has no exchange key.
  EXPECT_EQ(with_prov(u"alice", kRsaProvider, AT_KEYEXCHANGE), NTE_NO_KEY);
  EXPECT_EQ(with_prov(u"alice", u"No Such Provider", AT_SIGNATURE), NTE_KEYSET_NOT_DEF);

  // The token unplugged.
  Signer token = make_signer(Kind::sm2_token, "card");
  const std::string away = token_dir_ + ".away";
  // The signer has to be made before this, as creating its container needs the token directory.
  // The directory is moved back afterwards for whatever follows.
  ASSERT_EQ(std::rename(token_dir_.c_str(), away.c_str()), 0);
  EXPECT_EQ(failure(token.context.get()), SCARD_E_NO_SMARTCARD);
  ASSERT_EQ(std::rename(away.c_str(), token_dir_.c_str()), 0);

  // A profile the providers cannot read gives a platform error number,
  // which comes out in its result-code form, never as a small positive value.
  const std::string db = user_home_ + "/profile.db";
  // Keep this step last: it destroys the profile that the RSA container lives in.
  write_file(db, Bytes(4096, 'x'));
  for (const char* suffix : {"-wal", "-shm"}) std::remove((db + suffix).c_str());
  const DWORD rc = failure(rsa.context.get());
  // ERROR_INVALID_DATA is 13, or 0x8007000D as a result code; a plain 13 would fail the high-bit
  // check in the lambda.
  EXPECT_EQ(rc, static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_INVALID_DATA))) << std::hex << rc;
}

TEST_F(SignTest, AnSm2CertificateWithoutAPointShowsTheBoxWhateverTheOptions) {
  // The SM2 identifier over 65 bytes that are no point of the curve.
  Signer s = make_signer(Kind::sm2_maker, "broken");
  Bytes der = s.cert_der;
  std::uint8_t point[65];
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(s.key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
  auto at = std::search(der.begin(), der.end(), point, point + 65);
  ASSERT_NE(at, der.end());
  // The point is 04, then 32 bytes of x, then 32 of y, so index 64 is the last byte of y. The
  // length stays the same and the DER still parses. The issuer's signature no longer matches, but
  // creating a context does not verify it.
  at[64] ^= 0x01;  // y no longer on the curve
  Context c(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
  ASSERT_TRUE(c);
  std::u16string name = u"broken", prov = csp_test::kVelmo;
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = name.data();
  info.pwszProvName = prov.data();
  info.dwProvType = PROV_RSA_FULL;
  info.dwKeySpec = AT_SIGNATURE;
  // The property names the working container that make_signer filled, so the failure comes from
  // the certificate's public key and not from a missing private one.
  ASSERT_TRUE(CertSetCertificateContextProperty(c.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  SetUiAnswers({"ok"});
  ByteBuffer out;
  // FUNCOPT_NOALERT does not suppress this box, as the log checks below confirm.
  EXPECT_EQ(BuildSignedData(c.get(), buffer_of(bytes_of("m")), out, FUNCOPT_NOALERT | OUTPUT_BASE64),
            NTE_BAD_PUBLIC_KEY);
  EXPECT_TRUE(out.empty());
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"].string, u"message_box");
  EXPECT_EQ(lines[0]["text"].string, u"从证书中获取SM2公钥失败!");
  EXPECT_TRUE(lines[0]["title"].is_null()) << "the platform's default caption";
  EXPECT_EQ(lines[0]["style"].number, 0);
  EXPECT_EQ(lines[0]["owner"].string, u"none");
}

}  // namespace
}  // namespace sign_test
