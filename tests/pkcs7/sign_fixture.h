// Fixtures of the signing tests: a private profile with real key containers
// (RSA, the maker's SM2 provider, the token), certificates made by OpenSSL
// for those keys with the key-provider property set, certificate objects
// holding them, the scripted user interface with its log, and OpenSSL's
// independent checks of what was signed.
#pragma once

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "certs/certificate.h"
#include "control/host_check.h"
#include "encoding/buffer.h"
#include "platform/bstr.h"
#include "platform/com/error_info.h"
#include "platform/com/unknown.h"
#include "platform/ui/settings.h"
#include "tests/platform/csp_fixture.h"
#include "tests/platform/ui_log_reader.h"

namespace sign_test {

using csp_test::Bytes;
using store_test::Key;

inline const char16_t kRsaProvider[] = u"Microsoft Enhanced Cryptographic Provider v1.0";

// Which provider holds the key, and how the certificate names its algorithm.
enum class Kind {
  rsa,          // RSA-2048 in the enhanced RSA provider
  sm2_maker,    // SM2 in the maker's provider, certificate as OpenSSL writes it (EC key, SM2 curve)
  sm2_token,    // SM2 on the token
  sm2_oid,      // the maker's provider, certificate key algorithm 1.2.156.10197.1.301
  sm2_misspelt, // the maker's provider, certificate key algorithm 1.2.156.197.1.301
};

inline bool is_sm2(Kind k) { return k != Kind::rsa; }

struct ContextFree {
  void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
using Context = std::unique_ptr<const CERT_CONTEXT, ContextFree>;

struct Signer {
  Key key;          // the private key, as OpenSSL holds it
  Bytes cert_der;   // the certificate, byte for byte
  Context context;  // the platform's context with the key-provider property
  com::Ptr<CCertificate> object;
  std::string pem_path;  // the certificate in PEM, for the openssl command line
  std::string key_path;  // the public key in PEM
};

inline Bytes to_bytes(const ByteBuffer& b) { return Bytes(b.data(), b.data() + b.length()); }
inline ByteBuffer buffer_of(const Bytes& b) {
  ByteBuffer out;
  out.assign(b.data(), static_cast<std::uint32_t>(b.size()));
  return out;
}
inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline std::u16string text_of(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : std::u16string(); }
inline std::string ascii_of(BSTR s) {
  std::string out;
  for (char16_t c : text_of(s)) out.push_back(static_cast<char>(c));
  return out;
}
// An ASCII (or file-system) path as UTF-16 units, one per byte.
inline std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
inline PageString page(const std::u16string& text) {
  return PageString(SysAllocStringLen(text.data(), static_cast<ULONG>(text.size())));
}

// The description of the calling thread's error record, taken (empty: none).
inline std::u16string take_description() {
  com::Ptr<IErrorInfo> info;
  if (GetErrorInfo(0, info.out()) != S_OK || !info) return {};
  PageString d;
  info->GetDescription(d.out());
  return text_of(d.get());
}

inline void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A command line's exit status, its output into *output when given.
inline int run(const std::string& command, std::string* output = nullptr) {
  std::string cmd = command + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = ::pclose(p);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SignTest : public csp_test::CspTest {
 protected:
  void SetUp() override {
    csp_test::CspTest::SetUp();
    safety_options = 0;
    ResetHostUiSettings();
    log_ = dir_.path() + "/ui.log";
    ASSERT_TRUE(SetUiLogPath(log_));
    SetUiBackend(UiBackendKind::scripted);
    SetHostProgramPath(std::string("/usr/bin/zenq-test-host"));
    (void)take_description();
  }
  void TearDown() override {
    ResetHostUiSettings();
    safety_options = 0;
    (void)take_description();
    csp_test::CspTest::TearDown();
  }

  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

  // A key of the kind in a container of its provider and a certificate for
  // it (issued by an RSA key of the test's own, so that any subject key
  // algorithm can be written), with the key-provider property naming the
  // container. cert_key, when given, replaces the key the certificate
  // carries (the container still holds `key`).
  Signer make_signer(Kind kind, const char* container, DWORD key_spec = AT_SIGNATURE, Key cert_key = nullptr) {
    Signer s;
    const bool sm2 = is_sm2(kind);
    s.key = store_test::shared_key(sm2 ? "sm2" : "rsa", kind == Kind::sm2_token ? 1 : 0);
    const char16_t* provider = kind == Kind::rsa         ? kRsaProvider
                               : kind == Kind::sm2_token ? csp_test::kCidc
                                                         : csp_test::kVelmo;
    Bytes blob;
    if (kind == Kind::rsa) {
      blob = zenq::csp::rsa_private_blob(s.key.get(), key_spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX);
    } else if (kind == Kind::sm2_token) {
      blob = zenq::csp::cidc_private_blob(s.key.get(),
                                          key_spec == AT_SIGNATURE ? CIDC_CALG_SM2_SIGN : CIDC_CALG_SM2_KEYX);
    } else {
      const ALG_ID alg = key_spec == AT_SIGNATURE ? CALG_SM2_SIGN : CALG_SM2_KEYX;
      blob = zenq::csp::sm2_private_blob(s.key.get(), alg, alg);
    }
    std::u16string wide_container(container, container + std::strlen(container));
    {
      csp_test::Prov prov;
      const DWORD flags = kind == Kind::sm2_token ? CIDC_NEW_KEYSET : CRYPT_NEWKEYSET;
      EXPECT_TRUE(CryptAcquireContextW(prov.out(), wide_container.c_str(), provider, PROV_RSA_FULL, flags))
          << std::hex << GetLastError();
      csp_test::KeyH k;
      EXPECT_TRUE(CryptImportKey(prov.get(), blob.data(), static_cast<DWORD>(blob.size()), 0, 0, k.out()))
          << std::hex << GetLastError();
    }
    store_test::CertSpec spec;
    spec.subject = {{"C", "CN"}, {"O", "Velmo"}, {"CN", container}};
    spec.serial = {0x00, 0xC3, 0x5A};
    spec.key = cert_key ? cert_key : s.key;
    spec.issuer_key = store_test::shared_key("rsa", 7);
    store_test::CertSpec issuer_spec;
    issuer_spec.subject = {{"CN", "Signing Test CA"}};
    issuer_spec.key = spec.issuer_key;
    issuer_spec.ca = true;
    store_test::Cert issuer = store_test::make_cert(issuer_spec);
    spec.issuer = issuer.get();
    store_test::Cert x = store_test::make_cert(spec);
    if (kind == Kind::sm2_oid || kind == Kind::sm2_misspelt) {
      // The same point under the SM2 key identifier, without parameters.
      const char* oid = kind == Kind::sm2_oid ? "1.2.156.10197.1.301" : "1.2.156.197.1.301";
      std::uint8_t point[65];
      std::size_t len = 0;
      EVP_PKEY_get_octet_string_param(s.key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
      X509_PUBKEY* pub = X509_get_X509_PUBKEY(x.get());
      unsigned char* copy = static_cast<unsigned char*>(OPENSSL_memdup(point, len));
      X509_PUBKEY_set0_param(pub, OBJ_txt2obj(oid, 1), V_ASN1_UNDEF, nullptr, copy, static_cast<int>(len));
      EXPECT_GT(X509_sign(x.get(), spec.issuer_key.get(), EVP_sha256()), 0);
    }
    s.cert_der = store_test::der_of(x.get());
    s.context.reset(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, s.cert_der.data(),
                                                 static_cast<DWORD>(s.cert_der.size())));
    EXPECT_TRUE(s.context) << std::hex << GetLastError();
    if (!s.context) return s;
    std::u16string wide_provider(provider);
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = wide_container.data();
    info.pwszProvName = wide_provider.data();
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = key_spec;
    EXPECT_TRUE(CertSetCertificateContextProperty(s.context.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    s.object = com::make_object<CCertificate>();
    s.object->SetContext(s.context.get());
    s.pem_path = path(std::string(container) + ".pem");
    std::ofstream(s.pem_path) << store_test::pem_of(x.get());
    s.key_path = path(std::string(container) + ".pub");
    BIO* b = BIO_new_file(s.key_path.c_str(), "w");
    PEM_write_bio_PUBKEY(b, s.key.get());
    BIO_free(b);
    return s;
  }

  std::vector<ui_log::Json> log_lines() const {
    std::vector<ui_log::Json> out;
    for (auto& line : ui_log::read(log_))
      if (line) out.push_back(*line);
    return out;
  }

  std::string log_;
};

// The certificate blob, the content and the signer of a SignedData as the
// platform's DER codec reads them back from a ContentInfo.
struct Parsed {
  bool ok = false;
  std::string content_type;
  Bytes content;  // the element inside the inner [0], empty when detached
  std::vector<Bytes> certs;
  std::string digest_oid, digest_params_hex, encryption_oid;
  Bytes issuer, serial_le, signature;
  DWORD signer_count = 0, attr_count = 0;
};

}  // namespace sign_test
