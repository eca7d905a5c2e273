// The platform's PKCS#12 services: importing a PKCS#12 file (".pfx") into an
// in-memory store whose certificates name new key containers, and exporting
// the certificates of a store with their private keys into one.
//
// Keys are RSA keys of the RSA providers. An imported key goes into a new
// container (a random UUID as its name) of the default RSA provider,
// "Microsoft Enhanced Cryptographic Provider v1.0", as an exchange key
// (AT_KEYEXCHANGE). Files written use the library's current default
// protection: certificates in an AES-256-CBC encrypted safe, keys in
// AES-256-CBC shrouded-key bags (both PBES2 with PBKDF2/HMAC-SHA-256, 2048
// iterations) and a SHA-256 integrity MAC (2048 iterations). Files read may
// also use the older forms (3DES and RC2-40 bags, SHA-1 MAC): the first use
// loads the cryptographic library's legacy algorithms (next to its default
// ones) into its default library context, because the library's PKCS#12
// decryption takes no library context of its own.
//
// Passwords are UTF-16 texts (null means the empty password); the file holds
// them as the library's UTF-8 form, i.e. the standard BMPString form. They
// are wiped from every buffer this layer makes.
//
// Conventions as in platform/crypt/certs.h: failures leave their reason in
// the calling thread's last error.
#pragma once

#include <openssl/pkcs12.h>

#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/cert_types.h"
#include "platform/crypt/key_prov.h"

// A wrong password (the integrity MAC or a bag does not open with it).
constexpr DWORD ERROR_INVALID_PASSWORD = 86;

// Import flags.
constexpr DWORD PKCS12_IMPORT_EXPORTABLE = 0x00000001;  // CRYPT_EXPORTABLE
constexpr DWORD PKCS12_IMPORT_USER_PROTECTED = 0x00000002;  // CRYPT_USER_PROTECTED (accepted, nothing asks)
constexpr DWORD PKCS12_IMPORT_MACHINE_KEYSET = 0x00000020;  // CRYPT_MACHINE_KEYSET
constexpr DWORD PKCS12_IMPORT_USER_KEYSET = 0x00001000;  // CRYPT_USER_KEYSET (the default)

// Export flags.
constexpr DWORD REPORT_NO_PRIVATE_KEY = 0x0001;
constexpr DWORD REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY = 0x0002;
constexpr DWORD EXPORT_PRIVATE_KEYS = 0x0004;

// The provider imported keys go to.
inline constexpr WCHAR PKCS12_DEFAULT_RSA_PROVIDER[] = u"Microsoft Enhanced Cryptographic Provider v1.0";

// Reads the PKCS#12 in pPFX with the password. Every certificate of the file
// lands in the new in-memory store; one whose public key matches a private
// key of the file gets the key-provider property of the container that key
// was imported into (exportable with PKCS12_IMPORT_EXPORTABLE). Failures:
// E_INVALIDARG, CRYPT_E_ASN1_CORRUPT (no PKCS#12), ERROR_INVALID_PASSWORD,
// NTE_BAD_ALGID (a certificate's key that is no RSA key), the providers'
// errors. A failed import leaves no container behind.
HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, DWORD dwFlags);

// Writes the store's certificates, and with EXPORT_PRIVATE_KEYS the private
// keys their key-provider properties name, as a PKCS#12 into pPFX by the size
// protocol (pbData null stores the size; a short buffer fails with
// ERROR_MORE_DATA). A certificate without a key fails with NTE_NO_KEY under
// REPORT_NO_PRIVATE_KEY, and one whose key cannot leave its container (not
// exportable: NTE_BAD_KEY_STATE) fails under
// REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY; without those flags such
// certificates go without their keys. pvReserved must be null.
BOOL PFXExportCertStoreEx(HCERTSTORE hStore, CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, void* pvReserved,
                          DWORD dwFlags);

// TRUE when the bytes read as a PKCS#12 structure (no password needed).
BOOL PFXIsPFXBlob(CRYPT_DATA_BLOB* pPFX);

namespace zenq::pfx {

// Owners of the library's PKCS#12 objects.
struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct P7StackFree {
  void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};
struct BagStackFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using Pkcs12Ptr = std::unique_ptr<PKCS12, Pkcs12Free>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using P7StackPtr = std::unique_ptr<STACK_OF(PKCS7), P7StackFree>;
using BagStackPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagStackFree>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free>;

// A certificate's key-provider property, read out of its block; nothing when
// the certificate has none.
using zenq::crypt::KeyProvInfo;
using zenq::crypt::key_prov_info;
// Deletes the key container the property names (nothing for an empty name).
void delete_container(const KeyProvInfo& info);

// A fresh key-container name: a random UUID in its standard text form.
bool new_container_name(std::u16string* name);

// Makes the library's legacy algorithms (RC2, ...) available to its PKCS#12
// calls in the default library context, once per process, keeping its
// default algorithms. Every PKCS#12 service calls it first.
void enable_legacy_algorithms();

// A password as the library's PKCS#12 calls take it (UTF-8, zero-terminated),
// wiped when dropped. A null text is the empty password.
class Password {
 public:
  explicit Password(const WCHAR* text);
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;
  ~Password();
  const char* c_str() const { return text_.c_str(); }
  int length() const { return static_cast<int>(text_.size()); }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

// How a walk over the safe bags ended.
enum class WalkResult {
  done,            // every bag was visited, or the visitor stopped the walk
  no_safes,        // the authenticated safes cannot be unpacked
  safe_not_opened, // an encrypted safe does not decrypt with the password
};

// Visits the bags of every authenticated safe in file order (plain safes and
// encrypted ones, decrypted with the password; nested safe-contents bags
// inside), until the visitor returns false. With skip_unopened, a safe that
// does not decrypt is passed over instead of ending the walk.
WalkResult for_each_bag(const PKCS12* p12, const char* password, int password_len,
                        const std::function<bool(const PKCS12_SAFEBAG*)>& visit, bool skip_unopened = false);

}  // namespace zenq::pfx
