// Fixtures of the envelope and decryption tests: people with real keys and
// certificates (made with OpenSSL at test time), their keys in the RSA
// provider, the maker's SM2 provider or the token, certificate objects and
// collections, OpenSSL's reading of envelopes, and the openssl command line.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "certs/certificate.h"
#include "certs/certificates.h"
#include "control/zenq_control.h"
#include "encoding/buffer.h"
#include "pkcs7/enveloped_data.h"
#include "platform/crypt/certs.h"
#include "platform/csp/key_blobs.h"
#include "sm/sm2.h"
#include "tests/certs/certificate_fixture.h"
#include "tests/platform/csp_fixture.h"
#include "tests/platform/pfx_fixture.h"
#include "tests/platform/run_command.h"
#include "tests/platform/store_fixture.h"

namespace envelope_test {

using store_test::Bytes;
using store_test::Key;
using cert_test::page;
using cert_test::text_of;

// One person: a key and a self-signed certificate.
struct Party {
  Key key;
  store_test::Cert cert;
  Bytes der;
};

// kind "rsa", "sm2" or "ec"; keys are shared within the test program.
inline Party make_party(const char* kind, int which, const std::string& cn, std::uint8_t serial) {
  Party p;
  p.key = store_test::shared_key(kind, which);
  store_test::CertSpec spec;
  spec.subject = {{"CN", cn}};
  spec.serial = {serial};
  spec.key = p.key;
  p.cert = store_test::make_cert(spec);
  p.der = store_test::der_of(p.cert.get());
  return p;
}

inline ByteBuffer buffer_of(const Bytes& b) {
  ByteBuffer out;
  out.assign(b.data(), static_cast<std::uint32_t>(b.size()));
  return out;
}
inline Bytes bytes_of(const ByteBuffer& b) { return Bytes(b.data(), b.data() + b.length()); }
inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using Pkcs7 = std::unique_ptr<PKCS7, Pkcs7Free>;

// OpenSSL's reading of an envelope (null when it does not parse).
inline Pkcs7 parse(const Bytes& der) {
  const unsigned char* p = der.data();
  return Pkcs7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}
// The DER of an OpenSSL object through its i2d function.
template <class T, class I2d>
Bytes der_by(T* object, I2d i2d) {
  unsigned char* out = nullptr;
  int n = i2d(object, &out);
  Bytes b(out, out + (n > 0 ? n : 0));
  OPENSSL_free(out);
  return b;
}
inline Bytes encode(PKCS7* p7) { return der_by(p7, i2d_PKCS7); }
inline Bytes der_of_object(const ASN1_OBJECT* o) { return der_by(o, i2d_ASN1_OBJECT); }

// The private-key operation of OpenSSL (RSA PKCS#1 v1.5 or SM2) on an
// encryptedKey; empty when it fails.
inline Bytes openssl_decrypt_key(EVP_PKEY* key, const ASN1_OCTET_STRING* enc) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
  Bytes out;
  std::size_t n = 0;
  if (c && EVP_PKEY_decrypt_init(c) == 1 &&
      (!EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1) &&
      EVP_PKEY_decrypt(c, nullptr, &n, enc->data, static_cast<std::size_t>(enc->length)) == 1) {
    out.resize(n);
    if (EVP_PKEY_decrypt(c, out.data(), &n, enc->data, static_cast<std::size_t>(enc->length)) == 1) out.resize(n);
    else out.clear();
  }
  EVP_PKEY_CTX_free(c);
  return out;
}

inline Bytes openssl_decrypt_key(EVP_PKEY* key, const Bytes& enc) {
  ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(s, enc.data(), static_cast<int>(enc.size()));
  Bytes out = openssl_decrypt_key(key, s);
  ASN1_OCTET_STRING_free(s);
  return out;
}

// A library context of the test's own with the legacy provider, for
// checking DES and RC4 content independently of the code under test.
class OpenSslCiphers {
 public:
  OpenSslCiphers() {
    ctx_ = OSSL_LIB_CTX_new();
    legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
    default_ = OSSL_PROVIDER_load(ctx_, "default");
  }
  ~OpenSslCiphers() {
    OSSL_PROVIDER_unload(legacy_);
    OSSL_PROVIDER_unload(default_);
    OSSL_LIB_CTX_free(ctx_);
  }
  // name as OpenSSL knows it ("DES-EDE3-CBC", "SM4-ECB", ...); padding on.
  Bytes run(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) const {
    EVP_CIPHER* c = EVP_CIPHER_fetch(ctx_, name, nullptr);
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    bool ok = c && x && EVP_CipherInit_ex(x, c, nullptr, nullptr, nullptr, encrypt) == 1 &&
              EVP_CIPHER_CTX_set_key_length(x, static_cast<int>(key.size())) == 1 &&
              EVP_CipherInit_ex(x, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt) == 1 &&
              EVP_CipherUpdate(x, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(x, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(x);
    EVP_CIPHER_free(c);
    if (!ok) ADD_FAILURE() << "openssl " << name << " failed";
    out.resize(ok ? static_cast<std::size_t>(n + m) : 0);
    return out;
  }

 private:
  OSSL_LIB_CTX* ctx_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
};

inline void write_file(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                              static_cast<std::streamsize>(b.size()));
}
inline void write_file(const std::string& path, const std::string& s) { write_file(path, bytes_of(s)); }
inline bool file_exists(const std::string& path) { return std::ifstream(path).good(); }

using pfx_test::pem_key;

// Where a person's private key lives.
enum class Holder { rsa, velmo, token };

// A private profile (both locations and the token) per test.
class EnvelopeTest : public csp_test::CspTest {
 protected:
  // Puts the key into the holder's container and the certificate into the
  // current user's MY store with its key-provider property.
  void install(const Party& p, Holder holder, const char16_t* container) {
    const char16_t* provider = holder == Holder::rsa     ? csp_test::kEnhanced
                               : holder == Holder::velmo ? csp_test::kVelmo
                                                         : csp_test::kCidc;
    std::vector<BYTE> blob;
    if (holder == Holder::rsa) {
      blob = zenq::csp::rsa_private_blob(p.key.get(), CALG_RSA_KEYX);
    } else if (holder == Holder::velmo) {
      blob = zenq::csp::sm2_private_blob(p.key.get(), CALG_SM2_KEYX, CALG_SM2_KEYX);
    } else {
      blob = zenq::csp::cidc_private_blob(p.key.get(), CIDC_CALG_SM2_KEYX);
    }
    csp_test::Prov prov;
    ASSERT_TRUE(CryptAcquireContextW(prov.out(), container, provider, PROV_RSA_FULL,
                                     holder == Holder::token ? CIDC_NEW_KEYSET : CRYPT_NEWKEYSET))
        << std::hex << GetLastError();
    csp_test::KeyH k;
    ASSERT_TRUE(CryptImportKey(prov.get(), blob.data(), static_cast<DWORD>(blob.size()), 0, 0, k.out()))
        << std::hex << GetLastError();
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<LPWSTR>(container);
    info.pwszProvName = const_cast<LPWSTR>(provider);
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_KEYEXCHANGE;
    add_to_my(p, &info);
  }
  // The certificate in MY with the given key-provider property (or none).
  void add_to_my(const Party& p, const CRYPT_KEY_PROV_INFO* info) {
    HCERTSTORE my = open_user(u"MY");
    ASSERT_TRUE(my);
    PCCERT_CONTEXT added = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, p.der.data(),
                                                 static_cast<DWORD>(p.der.size()), CERT_STORE_ADD_NEW, &added));
    if (info) {
      EXPECT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, info));
    }
    CertFreeCertificateContext(added);
    CertCloseStore(my, 0);
  }

  // A certificate object for the person, as the store listing makes it
  // (with the store's properties when the certificate is in MY).
  static com::Ptr<CCertificate> object_of(const Party& p) {
    com::Ptr<CCertificate> c = com::make_object<CCertificate>();
    HCERTSTORE my = CertOpenSystemStoreW(0, u"MY");
    PCCERT_CONTEXT mine =
        CertCreateCertificateContext(X509_ASN_ENCODING, p.der.data(), static_cast<DWORD>(p.der.size()));
    PCCERT_CONTEXT found =
        my ? CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine, nullptr) : nullptr;
    c->SetContext(found ? found : mine);
    if (found) CertFreeCertificateContext(found);
    CertFreeCertificateContext(mine);
    if (my) CertCloseStore(my, 0);
    return c;
  }
  static com::Ptr<CCertificates> collection_of(std::initializer_list<const Party*> people) {
    com::Ptr<CCertificates> col = com::make_object<CCertificates>();
    for (const Party* p : people) EXPECT_EQ(col->Add(static_cast<ICertificate*>(object_of(*p).get())), S_OK);
    return col;
  }

  // EncryptMessage through the collection; the raw envelope (base64 output).
  static Bytes encrypt(std::initializer_list<const Party*> people, const std::string& text, OPTION cipher) {
    com::Ptr<CCertificates> col = collection_of(people);
    PageString msg = page(text), out;
    EXPECT_EQ(col->EncryptMessage(msg.get(), OUTPUT_BASE64 | cipher, out.out()), S_OK);
    const std::u16string t = text_of(out.get());
    const std::string b64(t.begin(), t.end());
    ByteBuffer der = base64_decode(b64.c_str());
    return bytes_of(der);
  }

  static PageString base64_page(const Bytes& der) { return page(cert_test::openssl_base64(der)); }

  // The description of the thread's error record (taken).
  static std::u16string failure() {
    auto r = cert_test::take_error_record();
    return r ? r->description : u"(no record)";
  }

  // Decryption by each entry point of a base64 envelope: the result code,
  // the text (base64 output) and the error description.
  struct Outcome {
    HRESULT hr;
    std::string plain;
    std::u16string description;
  };
  static Outcome with_certificate(const Party& p, const Bytes& envelope) {
    com::Ptr<CCertificate> c = object_of(p);
    return decrypt_by([&](BSTR in, BSTR* out) { return c->DecryptMessage(in, INPUT_BASE64 | OUTPUT_HEX, out); },
                      envelope);
  }
  static Outcome with_store(const Bytes& envelope) {
    com::Ptr<CVelmoZenq> z = com::make_object<CVelmoZenq>();
    return decrypt_by([&](BSTR in, BSTR* out) { return z->DecryptMessage(in, INPUT_BASE64 | OUTPUT_HEX, out); },
                      envelope);
  }
  template <class F>
  static Outcome decrypt_by(F f, const Bytes& envelope) {
    cert_test::clear_error_record();
    PageString in = base64_page(envelope), out;
    Outcome o{f(in.get(), out.out()), {}, {}};
    if (FAILED(o.hr)) {
      o.description = failure();
    } else {
      std::u16string hex = text_of(out.get());
      ByteBuffer b = hex_decode(std::string(hex.begin(), hex.end()).c_str());
      o.plain.assign(reinterpret_cast<const char*>(b.data()), b.length());
    }
    return o;
  }

  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
};

inline run_command::Outcome openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  return run_command::run(args);
}

}  // namespace envelope_test
