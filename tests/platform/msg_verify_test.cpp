// Message verification against SignedData made by OpenSSL's CMS signer:
// attached and detached, with and without signed attributes, several
// signers, the signer-certificate callback and its store, the content's size
// protocol, and the failure values left as last error.
#include <openssl/cms.h>

#include "platform/crypt/msg.h"
#include "platform/csp/csp.h"
#include "store_fixture.h"

using namespace store_test;

namespace {

struct CmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
using Cms = std::unique_ptr<CMS_ContentInfo, CmsFree>;

struct Signer {
  X509* cert;
  EVP_PKEY* key;
  const char* digest = "SHA1";
};

// A SignedData of data by the signers, DER. flags: CMS_DETACHED, CMS_NOATTR.
Bytes sign(const std::string& data, const std::vector<Signer>& signers, unsigned flags, X509* extra = nullptr) {
  BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  const unsigned base = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
  Cms cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, base | flags));
  for (const Signer& s : signers) {
    const EVP_MD* md = EVP_get_digestbyname(s.digest);
    if (!CMS_add1_signer(cms.get(), s.cert, s.key, md, base | flags)) ADD_FAILURE() << "add signer";
  }
  if (extra) CMS_add1_cert(cms.get(), extra);
  if (!CMS_final(cms.get(), in, nullptr, base | flags)) ADD_FAILURE() << "final";
  BIO_free(in);
  unsigned char* out = nullptr;
  const int n = i2d_CMS_ContentInfo(cms.get(), &out);
  Bytes der(out, out + (n > 0 ? n : 0));
  OPENSSL_free(out);
  return der;
}

// What the callback saw, and what it is to return.
struct CallbackLog {
  int calls = 0;
  Bytes issuer, serial;           // the signer identifier it was given
  std::vector<Bytes> store;       // the message store's certificates
  DWORD encoding = 0;
  const Bytes* answer = nullptr;  // null: search the store; else this certificate
  bool answer_none = false;
};

PCCERT_CONTEXT callback(void* arg, DWORD encoding, PCERT_INFO id, HCERTSTORE store) {
  auto* log = static_cast<CallbackLog*>(arg);
  ++log->calls;
  log->encoding = encoding;
  log->issuer.assign(id->Issuer.pbData, id->Issuer.pbData + id->Issuer.cbData);
  log->serial.assign(id->SerialNumber.pbData, id->SerialNumber.pbData + id->SerialNumber.cbData);
  log->store = store_contents(store);
  if (log->answer_none) return nullptr;
  if (log->answer)
    return CertCreateCertificateContext(X509_ASN_ENCODING, log->answer->data(),
                                        static_cast<DWORD>(log->answer->size()));
  return CertFindCertificateInStore(store, encoding, 0, CERT_FIND_SUBJECT_CERT, id, nullptr);
}

class MsgVerifyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (int i = 0; i < 2; ++i) {
      CertSpec s;
      s.subject = {{"CN", "Signer " + std::to_string(i)}};
      s.serial = {0x00, 0x9A, static_cast<std::uint8_t>(i + 1)};
      s.key = shared_key("rsa", i);
      // Expired: no validity or chain is judged here.
      if (i == 1) s.not_after = -60;
      certs_[i] = make_cert(s).release();
    }
  }
  static void TearDownTestSuite() {
    for (X509*& c : certs_) {
      X509_free(c);
      c = nullptr;
    }
  }
  static Signer signer(int i, const char* digest = "SHA1") { return {certs_[i], shared_key("rsa", i).get(), digest}; }

  CRYPT_VERIFY_MESSAGE_PARA para(CallbackLog* log) {
    CRYPT_VERIFY_MESSAGE_PARA p{};
    p.cbSize = sizeof p;
    p.dwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    p.pfnGetSignerCertificate = log ? callback : nullptr;
    p.pvGetArg = log;
    return p;
  }
  // Verifies as attached (content null) or detached; the last error on
  // failure, 0 on success; *cert receives the signer's encoding.
  DWORD verify(const Bytes& msg, DWORD index, const std::string* content, CallbackLog* log = nullptr,
               Bytes* cert = nullptr) {
    CRYPT_VERIFY_MESSAGE_PARA p = para(log);
    PCCERT_CONTEXT signer = reinterpret_cast<PCCERT_CONTEXT>(1);
    BOOL ok;
    SetLastError(0);
    if (content) {
      // In two pieces: the platform joins them.
      const std::size_t half = content->size() / 2;
      const BYTE* pieces[] = {reinterpret_cast<const BYTE*>(content->data()),
                              reinterpret_cast<const BYTE*>(content->data()) + half};
      DWORD sizes[] = {static_cast<DWORD>(half), static_cast<DWORD>(content->size() - half)};
      ok = CryptVerifyDetachedMessageSignature(&p, index, msg.data(), static_cast<DWORD>(msg.size()), 2, pieces, sizes,
                                               &signer);
    } else {
      ok = CryptVerifyMessageSignature(&p, index, msg.data(), static_cast<DWORD>(msg.size()), nullptr, nullptr,
                                       &signer);
    }
    if (!ok) {
      EXPECT_EQ(signer, nullptr);
      const DWORD e = GetLastError();
      EXPECT_NE(e & 0x80000000u, 0u) << std::hex << e << ": a failure value";
      return e;
    }
    EXPECT_NE(signer, nullptr);
    if (signer && cert) cert->assign(signer->pbCertEncoded, signer->pbCertEncoded + signer->cbCertEncoded);
    CertFreeCertificateContext(signer);
    return 0;
  }

  static X509* certs_[2];
};
X509* MsgVerifyTest::certs_[2] = {};

const std::string kText = "the signed text";

TEST_F(MsgVerifyTest, AttachedAndDetachedWithAndWithoutAttributes) {
  for (unsigned attrs : {0u, unsigned{CMS_NOATTR}}) {
    SCOPED_TRACE(attrs ? "no attributes" : "signed attributes");
    const Bytes attached = sign(kText, {signer(0)}, attrs);
    const Bytes detached = sign(kText, {signer(0)}, attrs | CMS_DETACHED);
    Bytes cert;
    EXPECT_EQ(verify(attached, 0, nullptr, nullptr, &cert), 0u);
    EXPECT_EQ(cert, der_of(certs_[0]));
    EXPECT_EQ(verify(detached, 0, &kText), 0u);
    // The detached form ignores the content inside the message.
    EXPECT_EQ(verify(attached, 0, &kText), 0u);
    const std::string other = "the signed texT";
    EXPECT_EQ(verify(detached, 0, &other), attrs ? NTE_BAD_SIGNATURE : CRYPT_E_HASH_VALUE);
    EXPECT_EQ(verify(attached, 0, &other), attrs ? NTE_BAD_SIGNATURE : CRYPT_E_HASH_VALUE);
    // Nothing to check an attached verification of a detached message over.
    EXPECT_EQ(verify(detached, 0, nullptr), CRYPT_E_UNEXPECTED_MSG_TYPE);
  }
}

TEST_F(MsgVerifyTest, AlteredMessageOrSignatureFails) {
  const Bytes msg = sign(kText, {signer(0)}, CMS_NOATTR);
  Bytes content_changed = msg, signature_changed = msg;
  const auto at = std::search(msg.begin(), msg.end(), kText.begin(), kText.end()) - msg.begin();
  content_changed[static_cast<std::size_t>(at)] ^= 0x01;
  signature_changed[msg.size() - 5] ^= 0x01;  // inside the encrypted digest, the last element
  EXPECT_EQ(verify(content_changed, 0, nullptr), NTE_BAD_SIGNATURE);
  EXPECT_EQ(verify(signature_changed, 0, nullptr), NTE_BAD_SIGNATURE);
}

TEST_F(MsgVerifyTest, EachSignerByItsIndex) {
  const Bytes msg = sign(kText, {signer(0), signer(1, "SHA256")}, 0);
  for (DWORD i = 0; i < 2; ++i) {
    Bytes cert;
    EXPECT_EQ(verify(msg, i, nullptr, nullptr, &cert), 0u);
    EXPECT_EQ(cert, der_of(certs_[i]));
  }
  EXPECT_EQ(verify(msg, 2, nullptr), CRYPT_E_NO_SIGNER);
}

TEST_F(MsgVerifyTest, CallbackGetsTheSignerAndTheMessageCertificates) {
  const Bytes msg = sign(kText, {signer(0)}, 0, certs_[1]);
  CallbackLog log;
  EXPECT_EQ(verify(msg, 0, nullptr, &log), 0u);
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.encoding, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING);
  Bytes issuer;
  unsigned char* p = nullptr;
  const int n = i2d_X509_NAME(X509_get_issuer_name(certs_[0]), &p);
  issuer.assign(p, p + n);
  OPENSSL_free(p);
  EXPECT_EQ(log.issuer, issuer);
  EXPECT_EQ(log.serial, (Bytes{0x01, 0x9A, 0x00}));  // least significant first, as encoded
  EXPECT_EQ(log.store, (std::vector<Bytes>{der_of(certs_[0]), der_of(certs_[1])}));
}

TEST_F(MsgVerifyTest, TheCallbacksCertificateDecides) {
  const Bytes msg = sign(kText, {signer(0)}, 0, certs_[1]);
  // Another key than the signer's: the signature does not verify with it.
  const Bytes wrong = der_of(certs_[1]);
  CallbackLog log;
  log.answer = &wrong;
  EXPECT_EQ(verify(msg, 0, nullptr, &log), NTE_BAD_SIGNATURE);
  // A certificate from elsewhere with the signer's key is delivered as it is.
  const Bytes elsewhere = der_of(certs_[0]);
  log.answer = &elsewhere;
  Bytes cert;
  EXPECT_EQ(verify(msg, 0, nullptr, &log, &cert), 0u);
  EXPECT_EQ(cert, elsewhere);
  log.answer = nullptr;
  log.answer_none = true;
  EXPECT_EQ(verify(msg, 0, nullptr, &log), CRYPT_E_SIGNER_NOT_FOUND);
}

TEST_F(MsgVerifyTest, WithoutCallbackTheMessageStoreIsSearched) {
  EXPECT_EQ(verify(sign(kText, {signer(1)}, 0), 0, nullptr), 0u);
  // The signer's certificate left out of the message.
  const Bytes bare = sign(kText, {signer(0)}, CMS_NOCERTS);
  EXPECT_EQ(verify(bare, 0, nullptr), CRYPT_E_SIGNER_NOT_FOUND);
}

// The elements inside a DER element's content.
std::vector<Bytes> children(const Bytes& d) {
  std::vector<Bytes> out;
  auto [at, len] = der_header(d, 0);
  for (std::size_t p = at; p < at + len;) {
    auto [c, clen] = der_header(d, p);
    out.emplace_back(d.begin() + static_cast<long>(p), d.begin() + static_cast<long>(c + clen));
    p = c + clen;
  }
  return out;
}
Bytes cat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A signer certificate whose serial number carries a redundant sign octet,
// as some issuers write it (OpenSSL refuses to read such a certificate), is
// found and used: the certificates are read by the certificate services.
TEST_F(MsgVerifyTest, CertificatesOpenSslRefusesAreReadByTheCertificateServices) {
  const Bytes plain = sign(kText, {signer(0)}, CMS_NOCERTS);
  const Bytes odd_cert = with_serial_octets(certs_[0], {0x00, 0x00, 0x9A, 0x01}, shared_key("rsa", 0).get());
  const unsigned char* q = odd_cert.data();
  X509* refused = d2i_X509(nullptr, &q, static_cast<long>(odd_cert.size()));
  EXPECT_EQ(refused, nullptr) << "OpenSSL reads it after all";
  X509_free(refused);
  // ContentInfo { oid, [0] { SignedData { version, digests, content, signers } } }
  // with [0] { the certificate } put in before the signers.
  const std::vector<Bytes> info = children(plain);
  std::vector<Bytes> sd = children(children(info[1])[0]);
  ASSERT_EQ(sd.size(), 4u);
  sd.insert(sd.begin() + 3, der_tlv(0xA0, odd_cert));
  const Bytes msg = der_tlv(0x30, cat({info[0], der_tlv(0xA0, der_tlv(0x30, cat(sd)))}));
  Bytes cert;
  EXPECT_EQ(verify(msg, 0, nullptr, nullptr, &cert), 0u);
  EXPECT_EQ(cert, odd_cert);
}

TEST_F(MsgVerifyTest, ContentBySizeProtocol) {
  const Bytes msg = sign(kText, {signer(0)}, 0);
  CRYPT_VERIFY_MESSAGE_PARA p = para(nullptr);
  DWORD n = 0;
  ASSERT_TRUE(CryptVerifyMessageSignature(&p, 0, msg.data(), static_cast<DWORD>(msg.size()), nullptr, &n, nullptr));
  EXPECT_EQ(n, kText.size());
  std::string out(n - 1, '\0');
  n -= 1;
  EXPECT_FALSE(CryptVerifyMessageSignature(&p, 0, msg.data(), static_cast<DWORD>(msg.size()),
                                           reinterpret_cast<BYTE*>(out.data()), &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(n, kText.size());
  out.resize(n);
  ASSERT_TRUE(CryptVerifyMessageSignature(&p, 0, msg.data(), static_cast<DWORD>(msg.size()),
                                          reinterpret_cast<BYTE*>(out.data()), &n, nullptr));
  EXPECT_EQ(out, kText);
}

TEST_F(MsgVerifyTest, MalformedInputAndArgumentsFailWithAFailureValue) {
  const Bytes msg = sign(kText, {signer(0)}, 0);
  Bytes cut(msg.begin(), msg.begin() + static_cast<long>(msg.size() / 2));
  // A ContentInfo of another type (data).
  const Bytes data_info = {0x30, 0x0F, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01,
                           0xA0, 0x02, 0x04, 0x00};
  struct Case {
    const char* what;
    Bytes der;
    DWORD expected;
  };
  const Case cases[] = {
      {"nothing", {}, CRYPT_E_ASN1_EOD},
      {"cut short", cut, CRYPT_E_ASN1_CORRUPT},
      {"not a SEQUENCE", {0x04, 0x01, 0x00}, CRYPT_E_ASN1_BADTAG},
      {"data, not signed data", data_info, CRYPT_E_UNEXPECTED_MSG_TYPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verify(c.der, 0, nullptr), c.expected);
    EXPECT_EQ(verify(c.der, 0, &kText), c.expected);
  }
  CRYPT_VERIFY_MESSAGE_PARA p = para(nullptr);
  p.dwMsgAndCertEncodingType = X509_ASN_ENCODING;
  PCCERT_CONTEXT signer = nullptr;
  EXPECT_FALSE(CryptVerifyMessageSignature(&p, 0, msg.data(), static_cast<DWORD>(msg.size()), nullptr, nullptr,
                                           &signer));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
  EXPECT_FALSE(CryptVerifyMessageSignature(nullptr, 0, msg.data(), static_cast<DWORD>(msg.size()), nullptr, nullptr,
                                           &signer));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
  p = para(nullptr);
  EXPECT_FALSE(CryptVerifyDetachedMessageSignature(&p, 0, msg.data(), static_cast<DWORD>(msg.size()), 1, nullptr,
                                                   nullptr, &signer));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
}

}  // namespace
