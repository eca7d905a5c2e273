// PKCS#12 import of the control: RSA files through the platform's PKCS#12
// import, SM2 files read with the cryptographic library, their key imported
// into the maker's provider in a new container.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/sha.h>

#include <vector>

#include "certs/certificate.h"
#include "control/consent.h"
#include "control/error_table.h"
#include "control/host_check.h"
#include "control/prompts.h"
#include "control/zenq_control.h"
#include "platform/com/variant.h"
#include "encoding/file.h"
#include "encoding/text.h"
#include "pkcs12/backup_dialogs.h"
#include "pkcs12/pkcs12_common.h"
#include "platform/crypt/certs.h"
#include "platform/crypt/key_prov.h"
#include "platform/crypt/pfx.h"
#include "platform/csp/csp.h"
#include "sm/provider.h"
#include "sm/sm2.h"

namespace {

namespace rows = errors::control;
using namespace zenq::pfx;

constexpr DWORD kCertEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr WCHAR kSm2Provider[] = u"Velmocorp Cryptographic Service Provider v1.0.0";
constexpr DWORD kSm2ProviderType = PROV_RSA_FULL;
// The only OPTION value with a meaning: the imported key is not exportable.
constexpr LONG kImportNotExportable = 2;
// The key-usage bit that makes an SM2 key an exchange key.
constexpr BYTE kKeyEnciphermentBit = 0x20;

// A string or a 32-bit integer in a variant argument (by reference too).
bool holds_string(const VARIANT& v, BSTR* out) {
  const VARIANT value = com::dereference(v);
  if (value.vt != VT_BSTR) return false;
  *out = value.bstrVal;
  return true;
}
bool holds_long(const VARIANT& v, LONG* out) {
  const VARIANT value = com::dereference(v);
  if (value.vt != VT_I4) return false;
  *out = value.lVal;
  return true;
}

// The three rows of one reading of the file.
struct ReadRows {
  const ErrorRow& not_opened;
  const ErrorRow& not_pkcs12;
  const ErrorRow& not_parsed;
};

// Reads the file as DER PKCS#12 and parses it with the password into key,
// certificate and chain.
HRESULT read_pkcs12(const char* path, const Password& password, const ReadRows& rows, ParsedPkcs12* out) {
  ByteBuffer bytes;
  try {
    File file(path, "rb");
    bytes = file.read_all();
  } catch (const FileException&) {
    return ReportFailure(rows.not_opened);
  }
  ClearLibraryErrors clear;
  const unsigned char* cursor = bytes.data();
  out->p12.reset(d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes.length())));
  if (!out->p12) return ReportFailure(rows.not_pkcs12);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  if (!PKCS12_parse(out->p12.get(), password.c_str(), &key, &cert, &chain))
    return ReportFailure(rows.not_parsed);
  out->key.reset(key);
  out->cert.reset(cert);
  out->chain.reset(chain);
  return S_OK;
}

// Undoes an SM2 import that failed after its certificate went into the
// store: the container made for the key is deleted, and the store gets back
// what it had (no certificate, or the replaced copy with its key-provider
// property).
class Sm2ImportUndo {
 public:
  Sm2ImportUndo() = default;
  Sm2ImportUndo(const Sm2ImportUndo&) = delete;
  Sm2ImportUndo& operator=(const Sm2ImportUndo&) = delete;
  ~Sm2ImportUndo() {
    if (!armed_) return;
    if (!container_.empty()) {
      HCRYPTPROV gone = 0;
      CryptAcquireContextW(&gone, container_.c_str(), kSm2Provider, kSm2ProviderType, CRYPT_DELETEKEYSET);
    }
    if (added_) {
      if (replaced_) {
        CertSetCertificateContextProperty(added_, CERT_KEY_PROV_INFO_PROP_ID, 0,
                                          old_prov_info_.complete() ? &old_prov_info_.get() : nullptr);
        CertFreeCertificateContext(added_);
      } else {
        CertDeleteCertificateFromStore(added_);
      }
    }
  }

  // What the store held before the add: a copy with the same encoding, or none.
  void before_add(HCERTSTORE store, const BYTE* der, DWORD der_len) {
    BYTE digest[SHA_DIGEST_LENGTH];
    SHA1(der, der_len, digest);
    CRYPT_HASH_BLOB hash{sizeof digest, digest};
    PCCERT_CONTEXT old = CertFindCertificateInStore(store, kCertEncoding, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
    if (!old) return;
    replaced_ = true;
    old_prov_info_.read(old);
    CertFreeCertificateContext(old);
  }
  // The store's context of the added certificate (taken over).
  void added(PCCERT_CONTEXT added) { added_ = added; }
  void container(std::u16string name) { container_ = std::move(name); }
  // The import succeeded: nothing is undone.
  void disarm() {
    armed_ = false;
    if (added_) CertFreeCertificateContext(added_);
    added_ = nullptr;
  }

 private:
  bool armed_ = true;
  PCCERT_CONTEXT added_ = nullptr;
  bool replaced_ = false;
  zenq::crypt::KeyProvProperty old_prov_info_;  // the replaced copy's, when it had one
  std::u16string container_;
};

// The first shrouded-key bag of any safe, decrypted with the password.
HRESULT find_key_bag(const PKCS12* p12, const Password& password, P8Ptr* out) {
  bool found = false;
  bool decrypted = false;
  const WalkResult walked = for_each_bag(
      p12, password.c_str(), password.length(),
      [&](const PKCS12_SAFEBAG* bag) {
        if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) return true;
        found = true;
        out->reset(PKCS12_decrypt_skey(bag, password.c_str(), password.length()));
        decrypted = *out != nullptr;
        return false;
      },
      true);
  if (walked == WalkResult::no_safes) return ReportFailure(rows::Sm2KeyPairImportStep_1963);
  if (!found) return ReportFailure(rows::Sm2KeyPairImportStep_1964);
  if (!decrypted) return ReportFailure(rows::Sm2KeyPairImportStep_1965);
  return S_OK;
}

// The SM2 file: the certificate into "MY", the key into a new container of
// the maker's provider, the certificate linked to it. *added receives the
// store's context of the certificate. On failure after the certificate went
// in, store and provider are left as they were (undo).
HRESULT import_sm2(const char* path, const Password& password, bool exportable, Sm2ImportUndo& undo,
                   PCCERT_CONTEXT* added_out) {
  ParsedPkcs12 parsed;
  HRESULT hr = read_pkcs12(
      path, password,
      {rows::Sm2KeyPairImportStep_1940, rows::Sm2KeyPairImportStep_1946, rows::Sm2KeyPairImportStep_1956},
      &parsed);
  if (hr != S_OK) return hr;
  ClearLibraryErrors clear;
  DerBytes der(parsed.cert.get());
  StoreHandle my(CertOpenSystemStoreW(0, u"MY"));
  if (!my) return ReportFailure(rows::Sm2KeyPairImportStep_1961);
  if (der.empty()) return ReportFailure(rows::Sm2KeyPairImportStep_1962);
  undo.before_add(my.get(), der.data(), der.size());
  PCCERT_CONTEXT added = nullptr;
  if (!CertAddEncodedCertificateToStore(my.get(), kCertEncoding, der.data(), der.size(),
                                        CERT_STORE_ADD_REPLACE_EXISTING, &added))
    return ReportFailure(rows::Sm2KeyPairImportStep_1962);
  undo.added(added);

  P8Ptr p8;
  hr = find_key_bag(parsed.p12.get(), password, &p8);
  if (hr != S_OK) return hr;
  PkeyPtr key(EVP_PKCS82PKEY(p8.get()));
  if (!key || !(EVP_PKEY_is_a(key.get(), "EC") || EVP_PKEY_is_a(key.get(), "SM2")))
    return ReportFailure(rows::Sm2KeyPairImportStep_1966);

  BYTE usage = 0;
  CertGetIntendedKeyUsage(kCertEncoding, added->pCertInfo, &usage, 1);
  const DWORD key_spec = (usage & kKeyEnciphermentBit) ? AT_KEYEXCHANGE : AT_SIGNATURE;

  WipedBlob blob;
  blob.value.type = PRIVATEKEYBLOB;
  blob.value.version = CUR_BLOB_VERSION;
  blob.value.reserved = 0;
  blob.value.header_alg_id = CALG_SM2_HEADER;
  blob.value.public_bits = 0;
  if (!sm2_blob_from_key(key.get(), static_cast<int>(key_spec), &blob.value))
    return ReportFailure(rows::Sm2KeyPairImportStep_1971);
  // The key must be the certificate's: its public point is the certificate's.
  if (!key_matches_certificate(blob.value, der.data(), der.size()))
    return ReportFailure(rows::Sm2KeyPairImportStep_1970);

  std::u16string container;
  if (!new_container_name(&container)) return ReportFailure(rows::Sm2KeyPairImportStep_1967);
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(&prov, container.c_str(), kSm2Provider, kSm2ProviderType, CRYPT_NEWKEYSET))
    return ReportFailure(rows::Sm2KeyPairImportStep_1967);
  undo.container(container);
  HCRYPTKEY handle = 0;
  const BOOL imported = CryptImportKey(prov, reinterpret_cast<const BYTE*>(&blob.value), sizeof blob.value, 0,
                                       exportable ? CRYPT_EXPORTABLE : 0, &handle);
  if (imported) CryptDestroyKey(handle);
  CryptReleaseContext(prov, 0);
  if (!imported) return ReportFailure(rows::Sm2KeyPairImportStep_1968);

  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = container.data();
  info.pwszProvName = const_cast<LPWSTR>(kSm2Provider);
  info.dwProvType = kSm2ProviderType;
  info.dwFlags = 0;
  info.dwKeySpec = key_spec;
  if (!CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, CERT_STORE_NO_CRYPT_RELEASE_FLAG,
                                         &info))
    return ReportFailure(rows::Sm2KeyPairImportStep_1969);
  *added_out = CertDuplicateCertificateContext(added);
  return S_OK;
}

// The provider name of a candidate's key-provider property, empty without one.
bool names_a_provider(PCCERT_CONTEXT cert) {
  std::optional<KeyProvInfo> info = key_prov_info(cert);
  return info && !info->provider.empty();
}

}  // namespace

HRESULT CVelmoZenq::ImportPKCS12(VARIANT fileName, VARIANT password, VARIANT option, ICertificate** cert) {
  KeyUse use(KeyOperation::import_key, "ImportPKCS12");
  return use.Finish([&]() -> HRESULT {
    if (!cert) return E_POINTER;
    *cert = nullptr;

    {
      StoreHandle check(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY"));
      if (!check) {
        store_read_only = 1;
        ShowAccessDenied();
        return kAccessDeniedResult;
      }
      store_read_only = 0;
    }

    BSTR page_name = nullptr;
    BSTR page_password = nullptr;
    LONG opt = 0;
    if (!holds_string(fileName, &page_name) || !holds_string(password, &page_password) ||
        !holds_long(option, &opt))
      return ReportFailure(rows::ImportPKCS12_0439);
    std::u16string name(PromptPiece(page_name));

    if (name.empty()) {
      const DialogResult picked = ShowBackupOpenDialog(&name);
      if (picked == DialogResult::cancelled) return ReportFailure(rows::ImportPKCS12_0456);
      if (picked != DialogResult::chosen) return ReportFailure(rows::ImportPKCS12_0458);
    } else if (safety_options.load() != 0 && name != std::u16string_view(PromptPiece(import_file_name_.get()))) {
      const int answer = use.AskYesNo(kImportPrompt, name);
      if (answer == IDNO) return ReportFailure(rows::ImportPKCS12_0469);
      if (answer != IDYES) return ReportFailure(rows::ImportPKCS12_0473);
      import_file_name_.reset(SysAllocStringLen(name.data(), static_cast<ULONG>(name.size())));
    }

    PageString wide_path(SysAllocStringLen(name.data(), static_cast<ULONG>(name.size())));
    const NarrowString path = to_ansi_string(wide_path.get());
    const Password library_password(page_password);
    const bool exportable = opt != kImportNotExportable;
    enable_legacy_algorithms();

    // Key-type test.
    bool sm2 = false;
    {
      ParsedPkcs12 parsed;
      HRESULT hr = read_pkcs12(path.data(), library_password,
                               {rows::Pkcs12ReadStep_1788, rows::Pkcs12ReadStep_1794, rows::Pkcs12ReadStep_1801},
                               &parsed);
      if (hr != S_OK) return hr;
      DerBytes der(parsed.cert.get());
      PCCERT_CONTEXT context = der.empty() ? nullptr : CertCreateCertificateContext(kCertEncoding, der.data(), der.size());
      if (!context) return ReportFailure(rows::Pkcs12ReadStep_1815);
      use.SetCertificate(context);
      sm2 = is_sm2_public_key_der(context->pbCertEncoded, context->cbCertEncoded);
      CertFreeCertificateContext(context);
    }

    if (!use.Begin()) return ReportFailure(rows::KeyLog_3902);
    Sm2ImportUndo undo;
    StoreHandle candidates;
    if (sm2) {
      PCCERT_CONTEXT added = nullptr;
      HRESULT hr = import_sm2(path.data(), library_password, exportable, undo, &added);
      if (hr != S_OK) return hr;
      candidates.reset(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
      const BOOL held = candidates && CertAddCertificateContextToStore(candidates.get(), added,
                                                                       CERT_STORE_ADD_ALWAYS, nullptr);
      CertFreeCertificateContext(added);
      if (!held) return ReportFailure(rows::ImportPKCS12_0516);
    } else {
      ByteBuffer bytes;
      try {
        bytes.load_from_file(path.data());
      } catch (const FileException&) {
        return ReportFailure(rows::ImportPKCS12_0504);
      }
      CRYPT_DATA_BLOB blob{bytes.length(), bytes.data()};
      candidates.reset(PFXImportCertStore(&blob, page_password, exportable ? CRYPT_EXPORTABLE : 0));
      if (!candidates) {
        if (GetLastError() == ERROR_INVALID_PASSWORD) return ReportFailure(rows::ImportPKCS12_0514);
        return ReportFailure(rows::ImportPKCS12_0516);
      }
    }

    // Into the target store: the personal store of the last MyCertificates, or
    // the current user's "MY".
    StoreHandle own_target;
    HCERTSTORE target = my_store() ? my_store()->handle() : nullptr;
    if (!target) {
      own_target.reset(CertOpenSystemStoreW(0, u"MY"));
      target = own_target.get();
    }
    std::vector<PCCERT_CONTEXT> keyed;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(candidates.get(), c)) != nullptr;)
      if (names_a_provider(c)) keyed.push_back(CertDuplicateCertificateContext(c));
    com::Ptr<CCertificate> result;
    HRESULT hr = S_OK;
    for (std::size_t i = 0; i < keyed.size(); ++i) {
      PCCERT_CONTEXT added = nullptr;
      com::Ptr<CCertificate> object = com::make_object<CCertificate>();
      if (!object || !target ||
          !CertAddCertificateContextToStore(target, keyed[i], CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
        // A certificate that did not get in takes the containers made for it
        // and for the ones after it along (an SM2 import is undone whole).
        if (!sm2)
          for (std::size_t j = i; j < keyed.size(); ++j)
            if (std::optional<KeyProvInfo> info = key_prov_info(keyed[j])) delete_container(*info);
        hr = ReportFailure(rows::ImportPKCS12_0516);
        break;
      }
      object->SetContext(added);
      CertFreeCertificateContext(added);
      result = object;
    }
    for (PCCERT_CONTEXT c : keyed) CertFreeCertificateContext(c);
    if (hr != S_OK) return hr;
    undo.disarm();
    if (result) *cert = static_cast<ICertificate*>(result.copy());
    return S_OK;
  }());
}
