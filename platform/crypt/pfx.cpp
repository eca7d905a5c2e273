// PKCS#12 import and export over the cryptographic library's PKCS#12 objects,
// the certificate stores and the RSA providers' public calls.
#include "platform/crypt/pfx.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypt/certs.h"
#include "platform/csp/csp.h"
#include "platform/csp/key_blobs.h"
#include "platform/rpc/uuid.h"
#include "platform/utf.h"

namespace {

// Moves certificates and RSA keys between PKCS#12 files and certificate stores. Import parses the
// file, settles the password with the MAC, collects certificates and keys in one walk over the
// bags, and only then builds a memory store, putting matched keys into new containers. Containers
// made on the way are recorded and deleted again unless the whole import succeeds. Export goes the
// other way: it reads each certificate's key out of the container its property names, packs
// certificates and keys into separate safes and adds the MAC. Both load the library's providers
// before they touch a file, and clear the library's error queue when they end.
constexpr DWORD kCertEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Iterations of every key derivation and of the MAC in files written here.
constexpr int kIterations = 2048;
// Nested safe-contents bags deeper than this are not followed.
constexpr int kMaxNesting = 8;

using namespace zenq::pfx;

// Returns FALSE so that a failure ends in one statement; in the functions that return bool the
// value converts to false.
BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// Key material handed between the library and the providers, wiped when
// dropped.
struct WipedBytes {
  std::vector<BYTE> bytes;
  ~WipedBytes() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// The containers an import has made so far; unless kept, they are deleted
// again when the import ends.
class NewContainers {
 public:
  explicit NewContainers(DWORD location) : location_(location) {}
  NewContainers(const NewContainers&) = delete;
  NewContainers& operator=(const NewContainers&) = delete;
  // Runs on each way out of an import. Deleting containers can overwrite the last error, so the
  // reason the import set is saved first and put back afterwards.
  ~NewContainers() {
    if (keep_) return;
    const DWORD saved = GetLastError();
    for (const auto& name : names_) {
      HCRYPTPROV gone = 0;
      CryptAcquireContextW(&gone, name.c_str(), PKCS12_DEFAULT_RSA_PROVIDER, PROV_RSA_FULL,
                           CRYPT_DELETEKEYSET | location_);
    }
    SetLastError(saved);
  }
  void add(std::u16string name) { names_.push_back(std::move(name)); }
  void keep() { keep_ = true; }

 private:
  DWORD location_;
  std::vector<std::u16string> names_;
  bool keep_ = false;
};

// Imports an RSA key into a new container of the default RSA provider as an
// exchange key; the container's name in *name. False with the last error set.
bool import_rsa_key(const EVP_PKEY* key, DWORD flags, NewContainers& made, std::u16string* name) {
  // The checks that need no container come first, so a key of another kind or an unusable blob
  // fails before anything is created.
  if (!EVP_PKEY_is_a(key, "RSA")) return fail(NTE_BAD_ALGID);
  WipedBytes blob{zenq::csp::rsa_private_blob(key, CALG_RSA_KEYX)};
  if (blob.bytes.empty()) return fail(NTE_BAD_KEY);
  if (!new_container_name(name)) return fail(NTE_FAIL);
  const DWORD location = flags & PKCS12_IMPORT_MACHINE_KEYSET;
  HCRYPTPROV prov = 0;
  // CRYPT_NEWKEYSET creates the container and fails if the name is already taken.
  if (!CryptAcquireContextW(&prov, name->c_str(), PKCS12_DEFAULT_RSA_PROVIDER, PROV_RSA_FULL,
                            CRYPT_NEWKEYSET | location))
    return false;
  // Recorded only once the container exists and before the key goes in: a failed key import still
  // gets its empty container deleted, and a container that could not be created is not touched.
  made.add(*name);
  HCRYPTKEY handle = 0;
  // Without PKCS12_IMPORT_EXPORTABLE the flags are 0, and the provider will later refuse to give
  // the private key out, which also keeps it out of a later PFX export.
  const BOOL imported = CryptImportKey(prov, blob.bytes.data(), static_cast<DWORD>(blob.bytes.size()), 0,
                                       flags & PKCS12_IMPORT_EXPORTABLE, &handle);
  // Taken before the clean-up calls, which may change the last error.
  const DWORD error = GetLastError();
  if (imported) CryptDestroyKey(handle);
  CryptReleaseContext(prov, 0);
  if (!imported) return fail(error);
  return true;
}

// A private key of a store's certificate, taken out of its container through
// the provider: null with the reason in *error.
PkeyPtr export_key(const KeyProvInfo& info, DWORD* error) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(&prov, info.container.c_str(), info.provider.c_str(), info.prov_type,
                            info.flags & CRYPT_MACHINE_KEYSET)) {
    *error = GetLastError();
    return nullptr;
  }
  HCRYPTKEY key = 0;
  WipedBytes blob;
  DWORD len = 0;
  // The first export call passes no buffer and only asks for the blob's size; the second one fills
  // it.
  bool ok = CryptGetUserKey(prov, info.key_spec, &key) &&
            CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &len);
  if (ok) {
    blob.bytes.resize(len);
    ok = CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, blob.bytes.data(), &len);
    // The second call may report fewer bytes than it asked for, so the blob is cut to what was
    // written, or to nothing on failure.
    blob.bytes.resize(ok ? len : 0);
  }
  *error = GetLastError();
  if (key) CryptDestroyKey(key);
  CryptReleaseContext(prov, 0);
  if (!ok) return nullptr;
  ALG_ID alg = 0;
  // The blob can still be refused here; the result is then null and the reason comes from the
  // conversion instead of the provider.
  PkeyPtr out(zenq::csp::rsa_key_from_blob(blob.bytes.data(), blob.bytes.size(), true, &alg, error));
  return out;
}

// The library's error queue is left empty after each service, so that what
// failed here is not taken for a later caller's failure.
struct ClearErrors {
  ~ClearErrors() { ERR_clear_error(); }
};

}  // namespace

using zenq::pfx::WalkResult;

namespace {

// Goes through one level of bags and calls itself for nested ones. The flag *stopped is shared by
// all levels, so a visitor's false ends the outer loops too.
void walk_bags(const STACK_OF(PKCS12_SAFEBAG) * bags, int depth,
               const std::function<bool(const PKCS12_SAFEBAG*)>& visit, bool* stopped) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags) && !*stopped; ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    if (PKCS12_SAFEBAG_get_nid(bag) == NID_safeContentsBag) {
      // The bags of a safe start at depth 0, so a nested bag found at depth 7 is still entered, at
      // depth 8, while one found at depth 8 is passed over without an error. The nesting bag
      // itself is not shown to the visitor.
      if (depth < kMaxNesting) walk_bags(PKCS12_SAFEBAG_get0_safes(bag), depth + 1, visit, stopped);
      continue;
    }
    if (!visit(bag)) *stopped = true;
  }
}

}  // namespace

namespace zenq::pfx {

namespace {

// The two providers loaded by hand, unloaded at exit (before the library's
// own clean-up, which was registered earlier and so runs later).
OSSL_PROVIDER* loaded_providers[2];

// A provider that did not load is null here and is skipped.
void unload_providers() {
  for (OSSL_PROVIDER*& p : loaded_providers) {
    if (p) OSSL_PROVIDER_unload(p);
    p = nullptr;
  }
}

}  // namespace

void delete_container(const KeyProvInfo& info) {
  // An empty container name would not name one particular container to the provider, so nothing is
  // attempted. The function returns nothing, and a failed deletion shows at most in the last
  // error.
  if (info.container.empty()) return;
  HCRYPTPROV gone = 0;
  CryptAcquireContextW(&gone, info.container.c_str(), info.provider.c_str(), info.prov_type,
                       CRYPT_DELETEKEYSET | (info.flags & CRYPT_MACHINE_KEYSET));
}

bool new_container_name(std::u16string* name) {
  UUID uuid;
  RPC_CSTR text = nullptr;
  if (UuidCreate(&uuid) != RPC_S_OK || UuidToStringA(&uuid, &text) != RPC_S_OK) return false;
  name->clear();
  // The UUID's text is plain ASCII, so widening each character gives correct UTF-16.
  for (const unsigned char* c = text; *c; ++c) name->push_back(static_cast<WCHAR>(*c));
  RpcStringFreeA(&text);
  return true;
}

void enable_legacy_algorithms() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Loading a provider by hand ends the automatic loading of the default
    // one, so both are loaded.
    OPENSSL_init_crypto(0, nullptr);
    // A provider that fails to load leaves a null pointer and is not reported; files that need its
    // algorithms then fail when their bags are opened. Clearing the queue below keeps that failure
    // from showing up elsewhere.
    loaded_providers[0] = OSSL_PROVIDER_load(nullptr, "default");
    loaded_providers[1] = OSSL_PROVIDER_load(nullptr, "legacy");
    std::atexit(unload_providers);
    ERR_clear_error();
  });
}

Password::Password(const WCHAR* text) {
  std::u16string_view units = text ? std::u16string_view(text) : std::u16string_view();
  // Room for the longest form first, so that the text is never moved and no
  // copy is left behind.
  text_.reserve(units.size() * 3 + 1);
  for (std::size_t i = 0; i < units.size();) zenq::utf::append_utf8(text_, zenq::utf::next_utf16(units, i));
}

Password::~Password() {
  // The whole capacity is wiped, not just the text's length. OPENSSL_cleanse is used because a
  // plain memset before the memory is freed may be optimised away.
  OPENSSL_cleanse(text_.data(), text_.capacity());
}

// Unpacks the safes one at a time and hands their bags to walk_bags. A bag pointer is valid only
// during the visit, since the bags are freed before the next safe, so a visitor must copy or take
// its own reference to what it keeps. A visitor's stop also gives done, so a caller that stops for
// a failure has to note that itself.
WalkResult for_each_bag(const PKCS12* p12, const char* password, int password_len,
                        const std::function<bool(const PKCS12_SAFEBAG*)>& visit, bool skip_unopened) {
  P7StackPtr safes(PKCS12_unpack_authsafes(p12));
  if (!safes) return WalkResult::no_safes;
  bool stopped = false;
  for (int i = 0; i < sk_PKCS7_num(safes.get()) && !stopped; ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    BagStackPtr bags;
    switch (OBJ_obj2nid(safe->type)) {
      case NID_pkcs7_data:
        bags.reset(PKCS12_unpack_p7data(safe));
        break;
      case NID_pkcs7_encrypted:
        bags.reset(PKCS12_unpack_p7encdata(safe, password, password_len));
        if (!bags && !skip_unopened) return WalkResult::safe_not_opened;
        break;
      // Safes of other types leave bags null and are passed over, as is a plain safe that does not
      // unpack.
      default:
        break;
    }
    if (bags) walk_bags(bags.get(), 0, visit, &stopped);
  }
  return WalkResult::done;
}

}  // namespace zenq::pfx

HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, DWORD dwFlags) {
  // The size limit keeps the length positive when it is cast to long, which has 32 bits on some
  // platforms. Null data with size 0 gets past this check and then fails as a corrupt file.
  if (!pPFX || (!pPFX->pbData && pPFX->cbData) || pPFX->cbData > 0x7FFFFFFF) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  zenq::pfx::enable_legacy_algorithms();
  ClearErrors clear_errors;
  const unsigned char* cursor = pPFX->pbData;
  Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(pPFX->cbData)));
  if (!p12) {
    SetLastError(CRYPT_E_ASN1_CORRUPT);
    return nullptr;
  }
  zenq::pfx::Password password(szPassword);
  // The password the bags are opened with: an empty password may have been
  // taken as no password at all when the file was made.
  const char* bag_password = password.c_str();
  int bag_password_len = password.length();
  if (PKCS12_mac_present(p12.get())) {
    bool verified = PKCS12_verify_mac(p12.get(), password.c_str(), password.length()) == 1;
    // PKCS#12 derives different keys from an empty password and from none. Whichever form verifies
    // the MAC is also used for the bags; without a MAC the empty form stays.
    if (!verified && password.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0) == 1) {
      verified = true;
      bag_password = nullptr;
      bag_password_len = 0;
    }
    if (!verified) {
      SetLastError(ERROR_INVALID_PASSWORD);
      return nullptr;
    }
  }

  std::vector<X509Ptr> certs;
  std::vector<PkeyPtr> keys;
  // Tells a key that did not decrypt from a walk that simply ended, because for_each_bag reports
  // done for both.
  bool key_not_opened = false;
  const WalkResult walked = zenq::pfx::for_each_bag(
      p12.get(), bag_password, bag_password_len, [&](const PKCS12_SAFEBAG* bag) {
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
          case NID_keyBag: {
            PkeyPtr key(EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag)));
            if (key) keys.push_back(std::move(key));
            break;
          }
          case NID_pkcs8ShroudedKeyBag: {
            // The decrypted structure belongs to the caller, and the conversion to a key does not
            // take it over, so it is freed below. The plain key bag above only lends its
            // structure.
            PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, bag_password, bag_password_len);
            if (!p8) {
              key_not_opened = true;
              return false;
            }
            PkeyPtr key(EVP_PKCS82PKEY(p8));
            PKCS8_PRIV_KEY_INFO_free(p8);
            if (key) keys.push_back(std::move(key));
            break;
          }
          case NID_certBag:
            if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
              X509Ptr cert(PKCS12_SAFEBAG_get1_cert(bag));
              if (cert) certs.push_back(std::move(cert));
            }
            break;
          default:
            break;
        }
        return true;
      });
  if (walked == WalkResult::no_safes) {
    SetLastError(CRYPT_E_ASN1_CORRUPT);
    return nullptr;
  }
  if (walked == WalkResult::safe_not_opened || key_not_opened) {
    SetLastError(ERROR_INVALID_PASSWORD);
    return nullptr;
  }

  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!store) return nullptr;
  // Declared after the store is open and before any key is imported, so each return from here on,
  // except the last, removes the containers made so far.
  NewContainers made(dwFlags & PKCS12_IMPORT_MACHINE_KEYSET);
  // The container each key went into, made when a certificate first needs it.
  std::vector<std::u16string> container_of(keys.size());
  auto failed = [&](DWORD code) -> HCERTSTORE {
    // The store is closed before the code is set, since closing may change the last error.
    CertCloseStore(store, 0);
    SetLastError(code);
    return nullptr;
  };
  for (const X509Ptr& cert : certs) {
    unsigned char* der = nullptr;
    const int der_len = i2d_X509(cert.get(), &der);
    if (der_len <= 0) return failed(CRYPT_E_ASN1_CORRUPT);
    PCCERT_CONTEXT added = nullptr;
    const BOOL ok = CertAddEncodedCertificateToStore(store, kCertEncoding, der, static_cast<DWORD>(der_len),
                                                     CERT_STORE_ADD_REPLACE_EXISTING, &added);
    OPENSSL_free(der);
    if (!ok) return failed(GetLastError());
    // Linear search for the first key that fits the certificate's public key. With 2 keys and no
    // match k ends at 2, and the certificate stays in the store without a key property.
    std::size_t k = 0;
    while (k < keys.size() && X509_check_private_key(cert.get(), keys[k].get()) != 1) ++k;
    if (k < keys.size()) {
      if (container_of[k].empty() && !import_rsa_key(keys[k].get(), dwFlags, made, &container_of[k])) {
        const DWORD error = GetLastError();
        CertFreeCertificateContext(added);
        return failed(error);
      }
      CRYPT_KEY_PROV_INFO info{};
      info.pwszContainerName = container_of[k].data();
      info.pwszProvName = const_cast<LPWSTR>(PKCS12_DEFAULT_RSA_PROVIDER);
      info.dwProvType = PROV_RSA_FULL;
      info.dwFlags = dwFlags & PKCS12_IMPORT_MACHINE_KEYSET;
      info.dwKeySpec = AT_KEYEXCHANGE;
      if (!CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
        const DWORD error = GetLastError();
        CertFreeCertificateContext(added);
        return failed(error);
      }
    }
    CertFreeCertificateContext(added);
  }
  // Reached only when every certificate and its key are in place; from here the containers belong
  // to the user of the store.
  made.keep();
  return store;
}

BOOL PFXExportCertStoreEx(HCERTSTORE hStore, CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, void* pvReserved,
                          DWORD dwFlags) {
  if (!hStore || !pPFX || pvReserved) return fail(static_cast<DWORD>(E_INVALIDARG));
  zenq::pfx::enable_legacy_algorithms();
  ClearErrors clear_errors;
  zenq::pfx::Password password(szPassword);

  STACK_OF(PKCS12_SAFEBAG)* raw_cert_bags = nullptr;
  STACK_OF(PKCS12_SAFEBAG)* raw_key_bags = nullptr;
  BagStackPtr cert_bags, key_bags;
  // The library creates each stack on its first add and appends to it afterwards. The owners take
  // it over as soon as it exists, while the raw pointers go on naming the same stack for later
  // adds.
  auto hold = [&] {
    if (!cert_bags) cert_bags.reset(raw_cert_bags);
    if (!key_bags) key_bags.reset(raw_key_bags);
  };
  PCCERT_CONTEXT cert = nullptr;
  // The enumeration frees the context passed back to it, so the loop does not free it, but each
  // early return inside has to.
  while ((cert = CertEnumCertificatesInStore(hStore, cert)) != nullptr) {
    const unsigned char* cursor = cert->pbCertEncoded;
    X509Ptr x509(d2i_X509(nullptr, &cursor, static_cast<long>(cert->cbCertEncoded)));
    if (!x509) {
      CertFreeCertificateContext(cert);
      return fail(CRYPT_E_ASN1_CORRUPT);
    }
    PkeyPtr key;
    if (dwFlags & EXPORT_PRIVATE_KEYS) {
      std::optional<KeyProvInfo> info = key_prov_info(cert);
      DWORD error = NTE_NO_KEY;
      if (info) key = export_key(*info, &error);
      // The container may hold another key than the one the certificate was issued for. Such a
      // pair is treated like a key that could not be exported.
      if (key && X509_check_private_key(x509.get(), key.get()) != 1) {
        key.reset();
        error = NTE_BAD_PUBLIC_KEY;
      }
      if (!key) {
        // The flag that counts depends on the cause: with a key property it is the one for failed
        // exports, without one the one for missing keys. If it is not set, the certificate is
        // written alone.
        const bool report = info ? (dwFlags & REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY) != 0
                                 : (dwFlags & REPORT_NO_PRIVATE_KEY) != 0;
        if (report) {
          CertFreeCertificateContext(cert);
          return fail(error);
        }
      }
    }
    PKCS12_SAFEBAG* bag = PKCS12_add_cert(&raw_cert_bags, x509.get());
    hold();
    if (!bag) {
      CertFreeCertificateContext(cert);
      return fail(NTE_NO_MEMORY);
    }
    if (key) {
      // The certificate and its key are paired by the certificate's SHA-1.
      unsigned char id[SHA_DIGEST_LENGTH];
      SHA1(cert->pbCertEncoded, cert->cbCertEncoded, id);
      PKCS12_SAFEBAG* key_bag =
          PKCS12_add_key(&raw_key_bags, key.get(), 0, kIterations, NID_aes_256_cbc, password.c_str());
      hold();
      if (!key_bag || !PKCS12_add_localkeyid(bag, id, sizeof id) ||
          !PKCS12_add_localkeyid(key_bag, id, sizeof id)) {
        CertFreeCertificateContext(cert);
        return fail(NTE_FAIL);
      }
    }
  }

  STACK_OF(PKCS7)* raw_safes = nullptr;
  P7StackPtr safes;
  bool built = true;
  if (cert_bags) {
    built = PKCS12_add_safe(&raw_safes, cert_bags.get(), NID_aes_256_cbc, kIterations, password.c_str());
    safes.reset(raw_safes);
  }
  if (built && key_bags) {
    // The value -1 makes this a plain safe without encryption of its own: each key bag was already
    // encrypted with the password when it was added, so no password or iteration count is needed.
    built = PKCS12_add_safe(&raw_safes, key_bags.get(), -1, 0, nullptr);
    // With certificates present, safes already owns this stack, and the key safe was appended to
    // it; taking it again would free it twice.
    if (!safes) safes.reset(raw_safes);
  }
  if (!built) return fail(NTE_FAIL);
  if (!safes) {
    // An empty store still gives a valid file, with an empty list of safes.
    safes.reset(sk_PKCS7_new_null());
    if (!safes) return fail(NTE_NO_MEMORY);
  }
  Pkcs12Ptr p12(PKCS12_add_safes(safes.get(), 0));
  // No salt is given, so the library makes a random one.
  if (!p12 || !PKCS12_set_mac(p12.get(), password.c_str(), password.length(), nullptr, 0, kIterations,
                              EVP_sha256()))
    return fail(NTE_FAIL);
  const int len = i2d_PKCS12(p12.get(), nullptr);
  if (len <= 0) return fail(NTE_FAIL);
  if (!pPFX->pbData) {
    pPFX->cbData = static_cast<DWORD>(len);
    return TRUE;
  }
  // With a file of 3000 bytes and a buffer of 2500, cbData becomes 3000 and the call fails, so the
  // caller knows what to allocate.
  if (pPFX->cbData < static_cast<DWORD>(len)) {
    pPFX->cbData = static_cast<DWORD>(len);
    return fail(ERROR_MORE_DATA);
  }
  // The encoder moves its pointer past the written bytes, so it gets a copy and pbData keeps
  // pointing to the start.
  unsigned char* out = pPFX->pbData;
  pPFX->cbData = static_cast<DWORD>(i2d_PKCS12(p12.get(), &out));
  return TRUE;
}

// Parses the outer structure only: no MAC is checked and no bag is opened, so the providers are
// not loaded. The last error is not set on FALSE.
BOOL PFXIsPFXBlob(CRYPT_DATA_BLOB* pPFX) {
  if (!pPFX || !pPFX->pbData || pPFX->cbData > 0x7FFFFFFF) return FALSE;
  ClearErrors clear_errors;
  const unsigned char* cursor = pPFX->pbData;
  Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(pPFX->cbData)));
  return p12 ? TRUE : FALSE;
}
