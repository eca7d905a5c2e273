// Owners of the certificate services' handles: a store closed and a
// certificate context freed when it goes.
#pragma once

#include <memory>
#include <type_traits>

#include "platform/crypt/certs.h"

namespace zenq::crypt {

struct StoreClose {
  void operator()(void* store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using StoreHandle = std::unique_ptr<std::remove_pointer_t<HCERTSTORE>, StoreClose>;

struct CertContextFree {
  void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
using CertContextPtr = std::unique_ptr<const CERT_CONTEXT, CertContextFree>;

}  // namespace zenq::crypt
