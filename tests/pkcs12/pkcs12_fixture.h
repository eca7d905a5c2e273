// A private profile for the PKCS#12 operations, with the helpers their tests
// share: certificates and keys made with the library, files made with the
// openssl command, the control's import, the providers' containers.
#pragma once

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "certs/certificate.h"
#include "control/class_table.h"
#include "control/host_check.h"
#include "control/zenq_control.h"
#include "platform/bstr.h"
#include "platform/com/error_info.h"
#include "platform/com/registry.h"
#include "platform/com/variant.h"
#include "platform/crypt/pfx.h"
#include "platform/csp/csp.h"
#include "platform/csp/key_blobs.h"
#include "sm/sm2.h"
#include "tests/platform/pfx_fixture.h"
#include "tests/platform/run_command.h"
#include "tests/platform/store_fixture.h"

namespace pkcs12_test {

using store_test::Bytes;
using store_test::Cert;
using store_test::CertSpec;
using store_test::Key;
using pfx_test::containers;
using pfx_test::openssl_read;
using pfx_test::OpensslView;
using pfx_test::pem_key;

// Builds PKCS#12 test data on one side and looks at its effects on the other. Keys and
// certificates are made in memory and go either into a hand-assembled PKCS#12 or, through a
// provider container, into a certificate store; the test class then drives the control's import or
// a certificate object's export. Results are checked by comparing public keys, taking a snapshot
// of "MY" and reading the site number from the thread's error record. The class swaps the
// process-wide class registry for each test, so its set-up and tear-down must stay paired.
inline constexpr char16_t kEnhanced[] = u"Microsoft Enhanced Cryptographic Provider v1.0";
inline constexpr char16_t kVelmo[] = u"Velmocorp Cryptographic Service Provider v1.0.0";

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The uncompressed public point of a key (65 bytes), whatever its curve
// encoding.
inline Bytes public_point(const EVP_PKEY* key) {
  unsigned char buf[133];
  size_t len = 0;
  // A key without a readable public point, or with one longer than the buffer, gives an empty
  // result.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) != 1) return {};
  return Bytes(buf, buf + len);
}

// Whether two keys have the same public part: the same point for SM2 keys
// (whatever their curve encoding), the same RSA key otherwise.
inline bool same_key(const EVP_PKEY* a, const EVP_PKEY* b) {
  if (!a || !b) return false;
  // One RSA key is enough to take this branch, so an RSA key against an SM2 key compares as
  // different without any point being read.
  if (EVP_PKEY_is_a(a, "RSA") || EVP_PKEY_is_a(b, "RSA")) return EVP_PKEY_eq(a, b) == 1;
  const Bytes pa = public_point(a);
  // Two keys whose points both fail to read would compare equal as empty vectors, hence the
  // emptiness check.
  return !pa.empty() && pa == public_point(b);
}

// An SM2 key with a chosen private scalar (d = 1 makes a key whose
// big-endian form is one byte).
inline Key sm2_key_with_d(unsigned long d) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  BIGNUM* priv = BN_new();
  BN_set_word(priv, d);
  EC_POINT* pub = EC_POINT_new(group);
  // With no second point given, this computes d times the group's generator; d = 1 makes the
  // public point the generator itself.
  EC_POINT_mul(group, pub, priv, nullptr, nullptr, nullptr);
  // An uncompressed point on this 256-bit curve takes 1 + 32 + 32 = 65 bytes: the form byte, x and
  // y.
  unsigned char oct[65];
  EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct, nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof oct);
  // The builder keeps only pointers to the pushed values until this call copies them, so priv and
  // oct must live at least this long.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EC_POINT_free(pub);
  BN_free(priv);
  EC_GROUP_free(group);
  // key stays null when any needed step failed; the test is marked failed but goes on, and the
  // caller gets an empty Key.
  if (!key) ADD_FAILURE() << "no key with that scalar";
  return Key(key, store_test::PkeyFree());
}

// The bags of a hand-made PKCS#12, in one plain safe: (key, shrouded) pairs
// after the certificate.
struct KeyBag {
  // Borrowed: the caller keeps ownership, and the key must outlive the call that builds the file.
  EVP_PKEY* key;
  bool shrouded;
};
inline std::string hand_made_pkcs12(X509* cert, const std::vector<KeyBag>& keys, const char* password) {
  STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
  PKCS12_add_cert(&bags, cert);
  // A key NID of -1 makes a plain key bag; otherwise the key is encrypted under the password. Bags
  // keep the order of the vector.
  for (const KeyBag& k : keys)
    PKCS12_add_key(&bags, k.key, 0, 2048, k.shrouded ? NID_aes_256_cbc : -1, password);
  STACK_OF(PKCS7)* safes = nullptr;
  // A safe NID of -1 leaves the safe itself unencrypted, so only shrouded keys are hidden by the
  // password.
  PKCS12_add_safe(&safes, bags, -1, 0, nullptr);
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  // The MAC covers the packed safes, so it is set after them and before encoding. Length -1 means
  // a null-terminated password, and a null salt has one generated.
  PKCS12_set_mac(p12, password, -1, nullptr, 0, 2048, EVP_sha256());
  unsigned char* der = nullptr;
  int len = i2d_PKCS12(p12, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len > 0 ? len : 0));
  OPENSSL_free(der);
  PKCS12_free(p12);
  // The safes were encoded into p12 rather than handed over, so both stacks still have to be freed
  // here.
  sk_PKCS7_pop_free(safes, PKCS7_free);
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  return out;
}

// One certificate of "MY": its DER and key-provider property.
struct StoreEntry {
  Bytes der;
  std::optional<zenq::pfx::KeyProvInfo> key;
  // Presence is compared before the fields, so o.key is read only when both entries have a key
  // property. Only container, provider and key spec count.
  bool operator==(const StoreEntry& o) const {
    return der == o.der && key.has_value() == o.key.has_value() &&
           (!key || (key->container == o.key->container && key->provider == o.key->provider &&
                     key->key_spec == o.key->key_spec));
  }
};
inline std::vector<StoreEntry> personal_store() {
  std::vector<StoreEntry> out;
  HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"MY");
  // Each call frees the context passed in, so the loop needs no release of its own, but the bytes
  // must be copied before the next step. Vectors compare in enumeration order.
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(my, c)) != nullptr;)
    out.push_back({Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded), zenq::pfx::key_prov_info(c)});
  CertCloseStore(my, 0);
  return out;
}

// The site of the calling thread's error record (its first four characters),
// taken and so cleared; -1 without one.
inline int take_site() {
  com::Ptr<IErrorInfo> info;
  // GetErrorInfo hands over the record and clears it from the thread, so a second call without a
  // new failure returns -1.
  if (GetErrorInfo(0, info.out()) != S_OK || !info) return -1;
  PageString d;
  info->GetDescription(d.out());
  std::u16string text(d.get() ? d.get() : u"");
  if (text.size() < 4) return -1;
  // The digits are read as decimal: "0272:..." gives 272 and "1127:..." gives 1127.
  return std::stoi(std::string(text.begin(), text.begin() + 4));
}

// A certificate and its key installed in "MY" with a container of its own.
inline PCCERT_CONTEXT install(X509* cert, EVP_PKEY* key, const char16_t* provider, const char16_t* container,
                              DWORD key_spec, bool exportable, const char16_t* store = u"MY") {
  HCRYPTPROV p = 0;
  // An existing container is reused and a missing one is created, so a second key can be put
  // beside the first.
  if (!CryptAcquireContextW(&p, container, provider, PROV_RSA_FULL, 0)) {
    EXPECT_TRUE(CryptAcquireContextW(&p, container, provider, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  }
  // The algorithm in the blob decides which key slot is filled; it follows key_spec so that it
  // agrees with dwKeySpec in the property below.
  std::vector<BYTE> blob =
      EVP_PKEY_is_a(key, "RSA")
          ? zenq::csp::rsa_private_blob(key, key_spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX)
          : zenq::csp::sm2_private_blob(key, CALG_SM2_HEADER, key_spec == AT_SIGNATURE ? CALG_SM2_SIGN : CALG_SM2_KEYX);
  HCRYPTKEY k = 0;
  EXPECT_TRUE(CryptImportKey(p, blob.data(), static_cast<DWORD>(blob.size()), 0, exportable ? CRYPT_EXPORTABLE : 0, &k));
  CryptDestroyKey(k);
  CryptReleaseContext(p, 0);
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store);
  Bytes der = store_test::der_of(cert);
  PCCERT_CONTEXT added = nullptr;
  // Installing the same certificate again replaces the stored one instead of failing.
  EXPECT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, &added));
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = const_cast<LPWSTR>(container);
  info.pwszProvName = const_cast<LPWSTR>(provider);
  info.dwProvType = PROV_RSA_FULL;
  info.dwKeySpec = key_spec;
  EXPECT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  CertCloseStore(s, 0);
  // The caller owns this context and must free it; it remains usable after the store is closed.
  return added;
}

// Gives each test its own class registry and a fresh control on top of the private profile. The
// registry is replaced before the classes are registered, so registration lands in the in-memory
// one. Tear-down runs in reverse: the control goes first, then the saved registry returns, then
// the profile is removed.
class Pkcs12Test : public store_test::ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    previous_ = com::set_class_registry(std::shared_ptr<com::ClassRegistry>(com::make_memory_class_registry()));
    ASSERT_EQ(RegisterZenqClasses(*com::class_registry()), S_OK);
    // These are globals, reset so that values set by an earlier test do not carry over.
    safety_options = 0;
    store_read_only = 0;
    control_ = com::make_object<CVelmoZenq>();
  }
  void TearDown() override {
    // Drops a record the test left unread, which would otherwise show up in the next test on this
    // thread.
    take_site();
    control_.reset();
    com::set_class_registry(previous_);
    ProfileTest::TearDown();
  }

  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

  // ImportPKCS12 of the control; the certificate object in *out.
  HRESULT import(const std::string& file, const char16_t* password, LONG option, com::Ptr<CCertificate>* out = nullptr) {
    VARIANT name{}, pass{}, opt{};
    name.vt = VT_BSTR;
    // Widens byte by byte, which gives the right name only for ASCII paths.
    std::u16string wide(file.begin(), file.end());
    name.bstrVal = SysAllocString(wide.c_str());
    pass.vt = VT_BSTR;
    pass.bstrVal = SysAllocString(password);
    opt.vt = VT_I4;
    opt.lVal = option;
    ICertificate* cert = nullptr;
    HRESULT hr = control_->ImportPKCS12(name, pass, opt, &cert);
    SysFreeString(name.bstrVal);
    SysFreeString(pass.bstrVal);
    // The returned reference is either adopted by *out or released below, so it is dropped exactly
    // once.
    if (out) {
      *out = com::Ptr<CCertificate>::adopt(static_cast<CCertificate*>(cert));
    } else if (cert) {
      cert->Release();
    }
    return hr;
  }

  // ExportPKCS12 of a certificate object for a platform context.
  HRESULT export_to(PCCERT_CONTEXT context, const std::string& file, const char16_t* password, LONG opt,
                    com::Ptr<CCertificate>* object = nullptr) {
    com::Ptr<CCertificate> cert = com::make_object<CCertificate>();
    cert->SetContext(context);
    // Handed out before the export runs, so the caller has the object even when the export fails.
    if (object) *object = cert;
    std::u16string wide(file.begin(), file.end());
    PageString name(SysAllocString(wide.c_str())), pass(SysAllocString(password)), out;
    return cert->ExportPKCS12(pass.get(), opt, name.get(), out.out());
  }

  Cert certificate(const Key& key, const std::string& cn, const std::string& key_usage = "digitalSignature") {
    CertSpec spec;
    spec.subject = {{"C", "CN"}, {"CN", cn}};
    spec.key = key;
    spec.key_usage = key_usage;
    return store_test::make_cert(spec);
  }

  com::Ptr<CVelmoZenq> control_;

 private:
  std::shared_ptr<com::ClassRegistry> previous_;
};

}  // namespace pkcs12_test
