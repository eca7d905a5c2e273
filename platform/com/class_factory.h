// Class objects: IClassFactory and a factory template for any class that
// com::create_instance can build.
#pragma once

#include "platform/com/unknown.h"

struct IClassFactory : IUnknown {
  static constexpr IID iid = com::make_guid("00000001-0000-0000-C000-000000000046");
  // outer non-null asks for an aggregated object; then iid must be IID_IUnknown
  // (CLASS_E_NOAGGREGATION otherwise).
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};
inline constexpr IID IID_IClassFactory = IClassFactory::iid;

namespace com {

// Called by the factories below on LockServer and by whatever else keeps the
// server loaded (the module's lock count).
struct ServerLock {
  virtual void lock() = 0;
  virtual void unlock() = 0;

 protected:
  ~ServerLock() = default;
};

// A factory whose CreateInstance runs a creator function with the
// create_instance contract: (outer, iid, out) -> result.
class ClassFactory final : public Object<IClassFactory> {
 public:
  using Creator = HRESULT (*)(IUnknown* outer, REFIID iid, void** out);
  // server may be null (LockServer then only succeeds).
  explicit ClassFactory(Creator creator, ServerLock* server = nullptr) : creator_(creator), server_(server) {}

  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    return creator_(outer, iid, out);
  }
  HRESULT LockServer(BOOL lock) override {
    if (server_) {
      if (lock) server_->lock();
      else server_->unlock();
    }
    return S_OK;
  }

 protected:
  void* find_interface(REFIID iid) override {
    return iid == IID_IClassFactory ? static_cast<IClassFactory*>(this) : nullptr;
  }

 private:
  Creator creator_;
  ServerLock* server_;
};

// The creator for a class T constructible from (IUnknown* outer).
template <class T>
HRESULT creator_of(IUnknown* outer, REFIID iid, void** out) {
  return create_instance<T>(outer, iid, out);
}

}  // namespace com
