// PKCS#12 export of a certificate object, and the control's export path.
// Keys of the RSA providers (a provider name with "Microsoft" in it) leave
// through the platform's PKCS#12 export; any other provider, the maker's SM2
// provider in practice, hands out its private-key blob and the file is built
// with the cryptographic library.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "certs/certificate.h"
#include "certs/provider_name.h"
#include "control/consent.h"
#include "control/error_table.h"
#include "control/host_check.h"
#include "control/prompts.h"
#include "control/zenq_control.h"
#include "encoding/file.h"
#include "encoding/text.h"
#include "pkcs12/backup_dialogs.h"
#include "pkcs12/pkcs12_common.h"
#include "platform/csp/handles.h"

namespace {

namespace rows = errors::certificate;
using namespace zenq::pfx;

// Iterations of the key bag's encryption and of the MAC in library-path
// files.
constexpr int kIterations = 2048;
// The private-key blob's buffer.
constexpr DWORD kBlobBuffer = 2048;
// The platform export's flags: private keys, reporting a missing key and one
// that cannot be exported.
constexpr DWORD kPlatformExportFlags = EXPORT_PRIVATE_KEYS | REPORT_NO_PRIVATE_KEY |
                                       REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY;
// Stores whose certificates may name a key container of the current user.
constexpr const WCHAR* kStoresNamingKeys[] = {u"MY", u"CA", u"ROOT", u"AddressBook", u"TrustedPeople", u"Trust"};

using zenq::csp::ContextHandle;
using zenq::csp::KeyHandle;
using zenq::csp::open_key_container;

bool is_rsa_family(const std::u16string& provider) { return provider.find(u"Microsoft") != std::u16string::npos; }

// Whether a certificate of the current user's stores other than the one
// given names the container.
bool container_still_named(const KeyProvInfo& old) {
  for (const WCHAR* name : kStoresNamingKeys) {
    StoreHandle store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                    CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, name));
    if (!store) continue;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store.get(), c)) != nullptr;) {
      std::optional<KeyProvInfo> info = key_prov_info(c);
      if (info && info->container == old.container &&
          (info->flags & CRYPT_MACHINE_KEYSET) == (old.flags & CRYPT_MACHINE_KEYSET) &&
          (info->provider == old.provider || (is_rsa_family(info->provider) && is_rsa_family(old.provider)))) {
        CertFreeCertificateContext(c);
        return true;
      }
    }
  }
  return false;
}

void delete_containers_of(HCERTSTORE store) {
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
    if (std::optional<KeyProvInfo> info = key_prov_info(c)) delete_container(*info);
  }
}

// The platform path: the PKCS#12 of the platform's export written to the
// file; with disable, the file imported again with a non-exportable key that
// the personal certificate then uses, and the old key removed.
HRESULT export_platform(CCertificate* self, const KeyProvInfo& old, BSTR password, const char* path,
                        bool disable) {
  StoreHandle single(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!single || !CertAddCertificateContextToStore(single.get(), self->GetContext(),
                                                   CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
    return ReportFailure(rows::ExportPKCS12_1269);
  CRYPT_DATA_BLOB blob{0, nullptr};
  if (!PFXExportCertStoreEx(single.get(), &blob, password, nullptr, kPlatformExportFlags))
    return ReportFailure(rows::ExportPKCS12_1269);
  ByteBuffer bytes;
  bytes.allocate(blob.cbData);
  blob.pbData = bytes.data();
  if (!PFXExportCertStoreEx(single.get(), &blob, password, nullptr, kPlatformExportFlags))
    return ReportFailure(rows::ExportPKCS12_1269);
  bytes.resize(blob.cbData);
  try {
    bytes.save_to_file(path);
  } catch (const FileException&) {
    return ReportFailure(rows::ExportPKCS12_1278);
  }
  if (!disable) return S_OK;

  // The file is written; what follows leaves it in place.
  StoreHandle again(PFXImportCertStore(&blob, password, 0));
  if (!again) {
    if (GetLastError() == ERROR_INVALID_PASSWORD) return ReportFailure(rows::ExportPKCS12_1289);
    return ReportFailure(rows::ExportPKCS12_1292);
  }
  StoreHandle my(CertOpenSystemStoreW(0, u"MY"));
  bool moved = my != nullptr;
  for (PCCERT_CONTEXT c = nullptr; moved && (c = CertEnumCertificatesInStore(again.get(), c)) != nullptr;) {
    std::optional<KeyProvInfo> info = key_prov_info(c);
    if (!info || info->provider.empty()) continue;
    PCCERT_CONTEXT added = nullptr;
    if (!CertAddCertificateContextToStore(my.get(), c, CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
      CertFreeCertificateContext(c);
      moved = false;
      break;
    }
    // The object now holds the personal copy that uses the new key.
    if (CertCompareCertificate(X509_ASN_ENCODING, added->pCertInfo, self->GetContext()->pCertInfo))
      self->SetContext(added);
    CertFreeCertificateContext(added);
  }
  if (!moved) {
    // The personal certificate keeps its old key; the new one goes.
    delete_containers_of(again.get());
    return ReportFailure(rows::ExportPKCS12_1292);
  }
  if (!container_still_named(old)) {
    HCRYPTPROV gone = 0;
    if (!CryptAcquireContextW(&gone, old.container.c_str(), old.provider.c_str(), old.prov_type,
                              CRYPT_DELETEKEYSET | (old.flags & CRYPT_MACHINE_KEYSET)))
      return ReportFailure(rows::ExportPKCS12_1300);
  }
  return S_OK;
}

// The library path's PKCS#12: one plain-data safe with a certificate bag and
// a 3DES shrouded-key bag (2048 iterations), no attributes, a SHA-1 MAC with
// 2048 iterations. The key's curve is written out explicitly.
bool build_library_pkcs12(X509* cert, EVP_PKEY* key, const Password& password, ByteBuffer* out) {
  if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, OSSL_PKEY_EC_ENCODING_EXPLICIT) != 1)
    return false;
  STACK_OF(PKCS12_SAFEBAG)* raw_bags = sk_PKCS12_SAFEBAG_new_null();
  BagStackPtr bags(raw_bags);
  if (!bags) return false;
  PKCS12_SAFEBAG* cert_bag = PKCS12_x5092certbag(cert);
  if (!cert_bag || !sk_PKCS12_SAFEBAG_push(bags.get(), cert_bag)) {
    PKCS12_SAFEBAG_free(cert_bag);
    return false;
  }
  if (!PKCS12_add_key(&raw_bags, key, 0, kIterations, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, password.c_str()))
    return false;
  P7StackPtr safes(sk_PKCS7_new_null());
  PKCS7* safe = safes ? PKCS12_pack_p7data(bags.get()) : nullptr;
  if (!safe || !sk_PKCS7_push(safes.get(), safe)) {
    PKCS7_free(safe);
    return false;
  }
  Pkcs12Ptr p12(PKCS12_init(NID_pkcs7_data));
  if (!p12 || !PKCS12_pack_authsafes(p12.get(), safes.get()) ||
      !PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, 0, kIterations, EVP_sha1()))
    return false;
  const int len = i2d_PKCS12(p12.get(), nullptr);
  if (len <= 0) return false;
  out->allocate(static_cast<std::uint32_t>(len));
  unsigned char* cursor = out->data();
  return i2d_PKCS12(p12.get(), &cursor) == len;
}

// The library path.
HRESULT export_library(PCCERT_CONTEXT cert, const KeyProvInfo& info, BSTR page_password, const char* path,
                       bool disable) {
  WipedBlob blob;
  {
    ContextHandle provider;
    KeyHandle key;
    if (!open_key_container(info, 0, provider)) return ReportFailure(rows::Sm2KeyExportStep_1017);
    if (!CryptGetUserKey(provider.get(), info.key_spec, key.out())) return ReportFailure(rows::Sm2KeyExportStep_1024);
    std::vector<BYTE> buffer(kBlobBuffer);
    DWORD len = kBlobBuffer;
    const BOOL exported = CryptExportKey(key.get(), 0, PRIVATEKEYBLOB, 0, buffer.data(), &len);
    // Only the maker's 120-byte private-key blob is taken.
    const bool usable = exported && len == sizeof(Sm2PrivateKeyBlob) && buffer[0] == PRIVATEKEYBLOB;
    if (usable) std::memcpy(&blob.value, buffer.data(), sizeof blob.value);
    OPENSSL_cleanse(buffer.data(), buffer.size());
    if (!usable) return ReportFailure(rows::Sm2KeyExportStep_1033);
  }
  ClearLibraryErrors clear;
  PkeyPtr key(sm2_key_from_blob(&blob.value));
  if (!key) return ReportFailure(rows::Sm2KeyExportStep_1033);
  const unsigned char* cursor = cert->pbCertEncoded;
  X509Ptr x509(d2i_X509(nullptr, &cursor, static_cast<long>(cert->cbCertEncoded)));
  if (!x509) return ReportFailure(rows::Sm2KeyExportStep_1076);

  ByteBuffer der;
  {
    const Password password(page_password);
    if (!build_library_pkcs12(x509.get(), key.get(), password, &der)) return ReportFailure(rows::Sm2KeyExportStep_1124);
  }
  try {
    File file(path, "wb");
    try {
      file.write(der.data(), der.length());
      file.close();
    } catch (const FileException&) {
      std::remove(path);
      return ReportFailure(rows::Sm2KeyExportStep_1124);
    }
  } catch (const FileException&) {
    return ReportFailure(rows::Sm2KeyExportStep_1118);
  }

  if (disable) {
    // Only now that the backup exists is the key made non-exportable.
    ContextHandle provider;
    KeyHandle key;
    if (!open_key_container(info, 0, provider) ||
        !CryptImportKey(provider.get(), reinterpret_cast<const BYTE*>(&blob.value), sizeof blob.value, 0, 0,
                        key.out()))
      return ReportFailure(rows::Sm2KeyExportStep_1040);
  }
  return S_OK;
}

// The save dialog's failures, first and second showing.
HRESULT report_dialog(const SaveDialogOutcome& o, const ErrorRow& cancelled, const ErrorRow& failed,
                      const ErrorRow& cancelled_again, const ErrorRow& failed_again) {
  if (o.result == DialogResult::cancelled) return ReportFailure(o.second ? cancelled_again : cancelled);
  return ReportFailure(o.second ? failed_again : failed);
}

}  // namespace

HRESULT CCertificate::ExportPKCS12(BSTR password, PKCS12_OPTION opt, BSTR fileName, BSTR* outFileName) {
  KeyUse use(KeyOperation::export_key, "ExportPKCS12", context_);
  return use.Finish([&]() -> HRESULT {
    if (outFileName) *outFileName = nullptr;
    if (!context_) return ReportFailure(rows::ExportPKCS12_1177);
    if (!outFileName) return E_POINTER;
    if (store_read_only.load() == 1) {
      ShowAccessDenied();
      return ReportAccessDenied();
    }
    NarrowString name = to_ansi_string(fileName);
    const bool browser = IsBrowserHost();
    if (name.length() == 0) {
      SaveDialogOutcome chosen = ShowBackupSaveDialog("", true);
      if (chosen.result != DialogResult::chosen)
        return report_dialog(chosen, rows::ExportPKCS12_1208, rows::ExportPKCS12_1211, rows::ExportPKCS12_1219,
                             rows::ExportPKCS12_1222);
      name = std::move(chosen.path);
    } else if (PromptConditionHolds()) {
      PageString subject;
      if (FAILED(get_Subject(subject.out()))) subject.reset();
      const int answer = use.AskYesNo(kExportPrompt, PromptPiece(subject.get()), PromptPiece(fileName));
      if (answer == IDNO) return ReportFailure(rows::ExportPKCS12_1236);
      if (answer != IDYES) return ReportFailure(rows::ExportPKCS12_1241);
    }
    *outFileName = to_page_string(name);
    if (!use.Begin()) return ReportFailure(rows::KeyLog_3901);

    // A certificate without a key container (one taken from a signature, say)
    // has nothing to back up.
    const std::optional<KeyProvInfo> info = key_prov_info(context_);
    if (!info || info->provider.empty()) return ReportFailure(rows::ExportPKCS12_1250);
    const bool disable = (opt & EXPORT_DISABLE) != 0;
    NarrowString narrow_provider;
    provider_name_ansi(info->provider.c_str(), narrow_provider);
    HRESULT hr = std::string_view(narrow_provider.data()).find("Microsoft") != std::string_view::npos
                     ? export_platform(this, *info, password, name.data(), disable)
                     : export_library(context_, *info, password, name.data(), disable);
    if (hr != S_OK) return hr;

    if (opt & EXPORT_DELETE) {
      if (!browser || use.AskYesNo(kExportDeletePrompt) == IDYES) {
        // The deletion consumes its context; the object is left without one.
        const BOOL deleted = CertDeleteCertificateFromStore(CertDuplicateCertificateContext(context_));
        ClearContext();
        if (!deleted) return ReportFailure(rows::ExportPKCS12_1337);
      }
    }
    return S_OK;
  }());
}

HRESULT CVelmoZenq::GetExportPath(BSTR bstrfilename, BSTR* filepath) {
  if (!filepath) return E_POINTER;
  *filepath = nullptr;
  const NarrowString name = to_ansi_string(bstrfilename);
  if (name.length() == 0) {
    *filepath = SysAllocString(u"");
    return *filepath ? S_OK : E_OUTOFMEMORY;
  }
  const SaveDialogOutcome chosen = ShowBackupSaveDialog(name.data(), false);
  if (chosen.result == DialogResult::cancelled) return ReportFailure(errors::control::GetExportPath_0699);
  if (chosen.result != DialogResult::chosen) return ReportFailure(errors::control::GetExportPath_0701);
  *filepath = to_page_string(chosen.path);
  if (!*filepath) *filepath = SysAllocString(u"");
  return *filepath ? S_OK : E_OUTOFMEMORY;
}
