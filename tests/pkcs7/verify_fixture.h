// Fixtures of the verification and extraction tests: a private profile, an
// RSA PKI (root, intermediate, two end certificates) written as PEM for the
// openssl command line, SignedData made by `openssl cms -sign`, SignedData
// rewritten through the system's own DER codec, and calls of the control's
// methods with their error descriptions.
#pragma once

#include <functional>

#include "asn1/decode.h"
#include "control/zenq_control.h"
#include "encoding/codec.h"
#include "pkcs7/verify_internal.h"
#include "platform/crypt/msg.h"
#include "tests/pkcs7/sign_fixture.h"

namespace verify_test {

using sign_test::Bytes;
using sign_test::page;

inline std::string b64(const Bytes& b) {
  NarrowString s = base64_encode(b.data(), static_cast<std::uint32_t>(b.size()));
  return s.data();
}
inline std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The outcome of a method: its result code and the description of the error
// record it left (empty when none).
struct Outcome {
  HRESULT hr = S_OK;
  std::u16string description;
};

class VerifyTest : public sign_test::SignTest {
 protected:
  void SetUp() override {
    SignTest::SetUp();
    z_ = com::make_object<CVelmoZenq>();
    make_pki();
  }

  // The PKI: root (self-signed) -> ca -> alice, bob; PEM files NAME.pem and
  // NAME.key in the test's folder.
  void make_pki() {
    auto write = [&](const std::string& name, X509* x, EVP_PKEY* key) {
      std::ofstream(path(name + ".pem")) << store_test::pem_of(x);
      BIO* b = BIO_new_file(path(name + ".key").c_str(), "w");
      PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
      BIO_free(b);
    };
    store_test::CertSpec r;
    r.subject = {{"O", "Verify Test"}, {"CN", "Verify Root"}};
    r.key = store_test::shared_key("rsa", 11);
    r.ca = true;
    root_ = store_test::make_cert(r);
    store_test::CertSpec c;
    c.subject = {{"O", "Verify Test"}, {"CN", "Verify CA"}};
    c.key = store_test::shared_key("rsa", 12);
    c.ca = true;
    c.issuer = root_.get();
    c.issuer_key = r.key;
    c.serial = {0x02};
    ca_ = store_test::make_cert(c);
    for (int i = 0; i < 2; ++i) {
      store_test::CertSpec l;
      l.subject = {{"O", "Verify Test"}, {"CN", i ? "Bob" : "Alice"}};
      l.key = store_test::shared_key("rsa", 13 + i);
      l.issuer = ca_.get();
      l.issuer_key = c.key;
      l.serial = {0x00, 0xA1, static_cast<std::uint8_t>(i)};
      (i ? bob_ : alice_) = store_test::make_cert(l);
      write(i ? "bob" : "alice", (i ? bob_ : alice_).get(), l.key.get());
    }
    write("root", root_.get(), r.key.get());
    write("ca", ca_.get(), c.key.get());
    std::ofstream(path("chain.pem")) << store_test::pem_of(ca_.get()) << store_test::pem_of(root_.get());
    sign_test::write_file(path("msg.txt"), sign_test::bytes_of(kText));
  }

  // `openssl cms -sign` of msg.txt with the arguments (signer options,
  // -nodetach, -noattr, -certfile, -stream ...), DER.
  Bytes cms_sign(const std::string& args) {
    const std::string out = path("cms.der");
    std::remove(out.c_str());
    const std::string cmd = "cd '" + dir_.path() + "' && openssl cms -sign -binary -md sha1 -in msg.txt " + args +
                            " -outform DER -out cms.der";
    std::string output;
    EXPECT_EQ(sign_test::run(cmd, &output), 0) << cmd << "\n" << output;
    return csp_test::read_file(out);
  }

  // The SignedData of a ContentInfo decoded, changed by edit and encoded
  // again through the system's codec and the platform's ContentInfo encoder.
  static Bytes rewrite(const Bytes& content_info, const std::function<void(SignedInfo&)>& edit) {
    DWORD n = 0;
    EXPECT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS_CONTENT_INFO, content_info.data(),
                                    static_cast<DWORD>(content_info.size()), CRYPT_DECODE_NOCOPY_FLAG, nullptr,
                                    nullptr, &n));
    std::vector<std::max_align_t> ci((n + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    EXPECT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS_CONTENT_INFO, content_info.data(),
                                    static_cast<DWORD>(content_info.size()), CRYPT_DECODE_NOCOPY_FLAG, nullptr,
                                    ci.data(), &n));
    const auto* info = reinterpret_cast<CRYPT_CONTENT_INFO*>(ci.data());
    EXPECT_TRUE(DecodeSignedInfo(info->Content.pbData, info->Content.cbData, 0, nullptr, nullptr, &n));
    std::vector<std::max_align_t> sd((n + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    EXPECT_TRUE(DecodeSignedInfo(info->Content.pbData, info->Content.cbData, 0, nullptr, sd.data(), &n));
    auto* si = reinterpret_cast<SignedInfo*>(sd.data());
    edit(*si);
    DWORD m = 0;
    EXPECT_TRUE(EncodeSignedInfo(si, nullptr, &m));
    Bytes signed_data(m);
    EXPECT_TRUE(EncodeSignedInfo(si, signed_data.data(), &m));
    CRYPT_CONTENT_INFO out{};
    char oid[] = "1.2.840.113549.1.7.2";
    out.pszObjId = oid;
    out.Content = {static_cast<DWORD>(signed_data.size()), signed_data.data()};
    DWORD k = 0;
    EXPECT_TRUE(CryptEncodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS_CONTENT_INFO, &out, 0, nullptr,
                                    nullptr, &k));
    Bytes der(k);
    EXPECT_TRUE(CryptEncodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS_CONTENT_INFO, &out, 0, nullptr,
                                    der.data(), &k));
    der.resize(k);
    return der;
  }

  // VerifySignature with the message as text and the signature in base64
  // (the default option 1 reads both so); *signer gets the signer's DER.
  Outcome verify(const std::string* msg, const Bytes& sig, OPTION opt = 1, Bytes* signer = nullptr) {
    PageString m = msg ? page(wide(*msg)) : PageString();
    PageString s = page(wide(b64(sig)));
    return verify_text(m.get(), s.get(), opt, signer);
  }
  Outcome verify_text(BSTR msg, BSTR sig, OPTION opt, Bytes* signer = nullptr) {
    com::Ptr<ICertificate> cert;
    Outcome o;
    o.hr = z_->VerifySignature(msg, sig, opt, cert.out());
    o.description = sign_test::take_description();
    if (o.hr == S_OK && signer) {
      auto* c = static_cast<CCertificate*>(cert.get());
      EXPECT_TRUE(c && c->GetContext());
      if (c && c->GetContext())
        signer->assign(c->GetContext()->pbCertEncoded, c->GetContext()->pbCertEncoded + c->GetContext()->cbCertEncoded);
    }
    if (o.hr != S_OK) {
      EXPECT_FALSE(cert);
    }
    return o;
  }

  // The certificates of the current user's store, in store order.
  std::vector<Bytes> user_store(const char16_t* name) {
    HCERTSTORE s = open_user(name, CERT_STORE_READONLY_FLAG);
    if (!s) return {};
    std::vector<Bytes> out = store_test::store_contents(s);
    CertCloseStore(s, 0);
    return out;
  }

  static constexpr const char* kText = "the text that was signed";
  com::Ptr<CVelmoZenq> z_;
  store_test::Cert root_, ca_, alice_, bob_;
};

// The description of a formatted report: site, message (UTF-8 here) and code.
inline std::u16string report(int site, const char16_t* message, std::uint32_t code) {
  char head[8], tail[32];
  std::snprintf(head, sizeof head, "%04d:", site);
  std::snprintf(tail, sizeof tail, ":0x%08x(00000000)", code);
  return wide(head) + message + wide(tail);
}

inline constexpr char16_t kNoText[] = u"\u65e0\u6cd5\u627e\u5230\u7b7e\u540d\u539f\u6587!";            // 无法找到签名原文!
inline constexpr char16_t kNoSigner[] = u"\u672a\u627e\u5230\u8fdb\u884c\u7b7e\u540d\u7684\u8bc1\u4e66!";  // 未找到进行签名的证书!
inline constexpr char16_t kVerifyFailed[] = u"\u9a8c\u8bc1\u7b7e\u540d\u5931\u8d25!";                 // 验证签名失败!
inline constexpr char16_t kSm2Failed[] = u"\u9a8c\u8bc1SM2\u7b7e\u540d\u5931\u8d25!";                 // 验证SM2签名失败!
inline constexpr char16_t kParseFailed[] = u"\u89e3\u6790p7\u4fe1\u606f\u5931\u8d25!";                // 解析p7信息失败!

}  // namespace verify_test
