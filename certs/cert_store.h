// The store object behind the control's store properties: one open platform
// store and a collection holding a certificate object for each of its
// certificates, in the store's order.
//
// Opening a system store tries for writing first; when the platform refuses,
// store_read_only becomes 1 and the store is opened read-only. When even that
// fails, the box "打开证书库失败" is shown and the object stays without a
// handle and with an empty collection.
#pragma once

#include <cstdint>
#include <memory>

#include "certs/certificates.h"
#include "platform/cert_types.h"

class CertStore {
 public:
  // The named system store ("MY", ...; narrow text read with the thread's
  // ANSI code page) of the current user (machine 0) or of the local machine,
  // enumerated. Null only when memory runs out.
  static std::unique_ptr<CertStore> OpenSystem(const char* name, std::int32_t machine, std::int32_t language);
  // An empty in-memory store with an empty collection.
  static std::unique_ptr<CertStore> NewMemory();
  // A duplicate of the given store's handle, enumerated.
  static std::unique_ptr<CertStore> Wrap(HCERTSTORE store);

  CertStore(const CertStore&) = delete;
  CertStore& operator=(const CertStore&) = delete;
  // Releases the collection's reference and closes the handle (no flags).
  ~CertStore();

  // Rebuilds the collection from the store's certificates: each becomes a
  // certificate object with this store's language and location flags and
  // its own duplicate of the certificate. 0, or E_OUTOFMEMORY.
  HRESULT enumerate();

  HCERTSTORE handle() const { return handle_; }
  std::int32_t machine() const { return machine_; }
  std::int32_t language() const { return language_; }
  // The store's own collection (no reference added).
  CCertificates* collection() const { return collection_.get(); }

 private:
  CertStore(std::int32_t machine, std::int32_t language, com::Ptr<CCertificates> collection)
      : machine_(machine), collection_(std::move(collection)), language_(language) {}

  HCERTSTORE handle_ = nullptr;
  std::int32_t machine_ = 0;
  com::Ptr<CCertificates> collection_;
  std::int32_t language_ = 0;
};
