// The SM2 path of verification against signatures made through both SM2
// providers (the maker's and the token, each hashing Z || M with its own
// SM3): attached and detached, altered bytes, the signer's certificate
// among others, identifiers misspelt, certificates missing, and the
// platform path for combinations that are not SM3 with SM2.
#include "pkcs7/signed_data_builder.h"
#include "tests/pkcs7/verify_fixture.h"

namespace verify_test {
namespace {

using sign_test::Kind;
using store_test::der_of;

class VerifySm2 : public VerifyTest {
 protected:
  Bytes build(sign_test::Signer& s, const std::string& text, OPTION opt) {
    ByteBuffer out;
    EXPECT_EQ(BuildSignedData(*s.object, sign_test::buffer_of(sign_test::bytes_of(text)), out, opt), 0u);
    return sign_test::to_bytes(out);
  }
};

TEST_F(VerifySm2, SignaturesOfBothProvidersVerify) {
  const std::string text = kText, other = "the text that was signeD";
  for (Kind kind : {Kind::sm2_maker, Kind::sm2_token}) {
    SCOPED_TRACE(kind == Kind::sm2_maker ? "maker" : "token");
    sign_test::Signer s = make_signer(kind, kind == Kind::sm2_maker ? "maker" : "token");
    const Bytes attached = build(s, text, INNER_CONTENT), detached = build(s, text, 0);
    Bytes signer;
    EXPECT_EQ(verify(nullptr, attached, 1, &signer).hr, S_OK);
    EXPECT_EQ(signer, s.cert_der);
    EXPECT_EQ(verify(&text, detached, 1, &signer).hr, S_OK);
    Outcome o = verify(&other, detached);
    EXPECT_EQ(o.hr, hresult(0x80083008));
    EXPECT_EQ(o.description, report(984, kSm2Failed, 0x80083008));
    // One byte of r, and one of s, changed.
    for (std::size_t at : {4u, 40u}) {
      const Bytes bad = rewrite(attached, [&](SignedInfo& si) { si.signers[0].EncryptedHash.pbData[at] ^= 0x01; });
      EXPECT_EQ(verify(nullptr, bad).hr, hresult(0x80083008)) << at;
    }
    // Not a signature value at all.
    const Bytes junk = rewrite(attached, [&](SignedInfo& si) { si.signers[0].EncryptedHash.cbData = 3; });
    EXPECT_EQ(verify(nullptr, junk).hr, hresult(0x80083008));
  }
}

TEST_F(VerifySm2, TheSignersCertificateAmongOthers) {
  sign_test::Signer s = make_signer(Kind::sm2_maker, "maker");
  const Bytes sig = build(s, kText, INNER_CONTENT);
  Bytes other_a = der_of(alice_.get()), other_b = der_of(bob_.get());
  const Bytes last = rewrite(sig, [&](SignedInfo& si) {
    static CRYPT_DER_BLOB certs[3];
    certs[0] = CRYPT_DER_BLOB{static_cast<DWORD>(other_a.size()), other_a.data()};
    certs[1] = CRYPT_DER_BLOB{static_cast<DWORD>(other_b.size()), other_b.data()};
    certs[2] = si.certs[0];
    si.certs = certs;
    si.cert_count = 3;
  });
  Bytes signer;
  EXPECT_EQ(verify(nullptr, last, 1, &signer).hr, S_OK);
  EXPECT_EQ(signer, s.cert_der);
  // None of the certificates is the signer's, or there are none.
  const Bytes none_match = rewrite(sig, [&](SignedInfo& si) {
    si.certs[0] = CRYPT_DER_BLOB{static_cast<DWORD>(other_a.size()), other_a.data()};
  });
  Outcome o = verify(nullptr, none_match);
  EXPECT_EQ(o.hr, hresult(0x80083006));
  EXPECT_EQ(o.description, report(936, kNoSigner, 0x80083006));
  const Bytes no_certs = rewrite(sig, [&](SignedInfo& si) { si.cert_count = 0; });
  EXPECT_EQ(verify(nullptr, no_certs).hr, hresult(0x80083006));
}

TEST_F(VerifySm2, IdentifiersDecideThePath) {
  sign_test::Signer s = make_signer(Kind::sm2_maker, "maker");
  const Bytes sig = build(s, kText, INNER_CONTENT);
  auto with = [&](const char* digest, const char* encryption) {
    return rewrite(sig, [&](SignedInfo& si) {
      si.signers[0].HashAlgorithm.pszObjId = const_cast<char*>(digest);
      si.signers[0].HashEncryptionAlgorithm.pszObjId = const_cast<char*>(encryption);
    });
  };
  // Misspelt identifiers take the SM2 path.
  EXPECT_EQ(verify(nullptr, with("1.2.156.197.1.401", "1.2.156.197.1.301")).hr, S_OK);
  EXPECT_EQ(verify(nullptr, with("1.2.156.10197.1.401", "1.2.156.197.1.301")).hr, S_OK);
  // SM3 with RSA, and SHA-1 with SM2, go to the platform, which refuses them.
  EXPECT_EQ(verify(nullptr, with("1.2.156.10197.1.401", "1.2.840.113549.1.1.1")).hr, hresult(0x8008300a));
  EXPECT_EQ(verify(nullptr, with("1.3.14.3.2.26", "1.2.156.10197.1.301")).hr, hresult(0x8008300a));
}

TEST_F(VerifySm2, RsaSignaturesOfTheBuilderVerify) {
  sign_test::Signer s = make_signer(Kind::rsa, "alice", AT_KEYEXCHANGE);
  const std::string text = kText;
  EXPECT_EQ(verify(nullptr, build(s, text, INNER_CONTENT)).hr, S_OK);
  EXPECT_EQ(verify(&text, build(s, text, 0)).hr, S_OK);
}

}  // namespace
}  // namespace verify_test
