/*
 * Opens, creates or duplicates a platform certificate store and mirrors its contents into a
 * collection of certificate objects. The three factories first make the collection, then the
 * CertStore that owns it, and then the handle; OpenSystem and Wrap finish with enumerate. Once the
 * CertStore exists, an early return destroys it, and its destructor closes whatever handle was
 * obtained.
 */
#include "certs/cert_store.h"

#include <vector>

#include "certs/certificate.h"
#include "control/host_check.h"
#include "control/prompts.h"
#include "platform/codepage.h"
#include "platform/crypt/certs.h"

namespace {

// The name as UTF-16 through the thread's ANSI code page; empty when it
// cannot be converted.
std::vector<WCHAR> wide_name(const char* name) {
  std::vector<WCHAR> wide;
  // Length -1 makes the count include the terminator: "MY" gives 3 and an empty name gives 1. An
  // empty vector therefore means a failed conversion, not an empty name.
  const int n = MultiByteToWideChar(CP_THREAD_ACP, 0, name, -1, nullptr, 0);
  if (n <= 0) return wide;
  wide.resize(static_cast<std::size_t>(n));
  if (MultiByteToWideChar(CP_THREAD_ACP, 0, name, -1, wide.data(), n) != n) wide.clear();
  return wide;
}

}  // namespace

std::unique_ptr<CertStore> CertStore::OpenSystem(const char* name, std::int32_t machine, std::int32_t language) {
  com::Ptr<CCertificates> collection = com::make_object<CCertificates>();
  if (!collection) return nullptr;
  std::unique_ptr<CertStore> store(new (std::nothrow) CertStore(machine, language, std::move(collection)));
  if (!store) return nullptr;
  const DWORD location = machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
  std::vector<WCHAR> wide = wide_name(name ? name : "");
  if (!wide.empty()) {
    store->handle_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, wide.data());
    if (!store->handle_) {
      // The platform refused to open the store for writing (the browser's
      // settings deny the page write access): remember it for the operations
      // that change the store, and list what can be read.
      store_read_only = 1;
      store->handle_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location | CERT_STORE_READONLY_FLAG, wide.data());
    }
  }
  if (store->handle_) {
    if (FAILED(store->enumerate())) return nullptr;
  } else {
    MessageBoxW(nullptr, kStoreOpenFailedText, nullptr, kStoreOpenFailedStyle);
  }
  return store;
}

std::unique_ptr<CertStore> CertStore::NewMemory() {
  com::Ptr<CCertificates> collection = com::make_object<CCertificates>();
  if (!collection) return nullptr;
  std::unique_ptr<CertStore> store(new (std::nothrow) CertStore(0, 0, std::move(collection)));
  if (!store) return nullptr;
  store->handle_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!store->handle_) return nullptr;
  return store;
}

std::unique_ptr<CertStore> CertStore::Wrap(HCERTSTORE handle) {
  com::Ptr<CCertificates> collection = com::make_object<CCertificates>();
  if (!collection) return nullptr;
  std::unique_ptr<CertStore> store(new (std::nothrow) CertStore(0, 0, std::move(collection)));
  if (!store) return nullptr;
  // The duplicate is what the destructor closes, so the caller still has to close its own handle.
  store->handle_ = handle ? CertDuplicateStore(handle) : nullptr;
  if (store->handle_ && FAILED(store->enumerate())) return nullptr;
  return store;
}

CertStore::~CertStore() {
  // A script may still hold the collection or a certificate from it. Closing with flags 0 leaves
  // certificate contexts that are still referenced usable.
  collection_.reset();
  if (handle_) CertCloseStore(handle_, 0);
}

HRESULT CertStore::enumerate() {
  // Without this a second call would list each certificate twice.
  collection_->Clear();
  if (!handle_) return S_OK;
  PCCERT_CONTEXT context = nullptr;
  // Each call frees the context passed in, so the loop frees nothing on its normal path, while
  // every early return must free the current one.
  while ((context = CertEnumCertificatesInStore(handle_, context)) != nullptr) {
    com::Ptr<CCertificate> cert = com::make_object<CCertificate>();
    if (!cert) {
      CertFreeCertificateContext(context);
      return E_OUTOFMEMORY;
    }
    cert->set_language(language_);
    cert->set_machine(machine_);
    cert->SetContext(context);
    // SetContext returns nothing; a null context here is how a failed duplication shows.
    if (!cert->GetContext()) {
      CertFreeCertificateContext(context);
      return E_OUTOFMEMORY;
    }
    // Add takes its own reference, so the object outlives the local pointer. If Add fails, the
    // members added so far stay in the collection.
    HRESULT hr = collection_->Add(static_cast<ICertificate*>(cert.get()));
    if (FAILED(hr)) {
      CertFreeCertificateContext(context);
      return hr;
    }
  }
  return S_OK;
}
