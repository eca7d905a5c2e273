// Owners of the providers' handles (contexts, keys, hashes), each released
// when it goes, and the opening of the key container a certificate's
// key-provider property names.
#pragma once

#include "platform/cert_types.h"
#include "platform/crypt/key_prov.h"
#include "platform/csp/csp.h"

namespace zenq::csp {

// A provider handle, released with Release when it goes.
template <BOOL (*Release)(ULONG_PTR)>
class Handle {
 public:
  Handle() = default;
  explicit Handle(ULONG_PTR h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_) Release(h_);
  }
  ULONG_PTR* out() { return &h_; }
  ULONG_PTR get() const { return h_; }

 private:
  ULONG_PTR h_ = 0;
};

inline BOOL release_context(HCRYPTPROV h) { return CryptReleaseContext(h, 0); }

using ContextHandle = Handle<release_context>;
using KeyHandle = Handle<CryptDestroyKey>;  // the key stays in its container
using HashHandle = Handle<CryptDestroyHash>;

// Opens the container the property names, with the context flags given;
// false with the platform's reason in the thread's last error.
inline bool open_key_container(const CRYPT_KEY_PROV_INFO& info, DWORD flags, ContextHandle& context) {
  return CryptAcquireContextW(context.out(), info.pwszContainerName, info.pwszProvName, info.dwProvType, flags);
}
inline bool open_key_container(const crypt::KeyProvInfo& info, DWORD flags, ContextHandle& context) {
  return CryptAcquireContextW(context.out(), info.container.c_str(), info.provider.c_str(), info.prov_type, flags);
}

}  // namespace zenq::csp
