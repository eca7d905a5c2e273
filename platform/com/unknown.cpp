#include "platform/com/unknown.h"

namespace com {

HRESULT ObjectRoot::inner_query(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown) {
    // The identity is the non-delegating unknown; the outer object of an
    // aggregate answers IUnknown itself and never reaches here through the
    // delegating path.
    inner_.AddRef();
    *out = static_cast<IUnknown*>(&inner_);
    return S_OK;
  }
  void* p = find_interface(iid);
  if (!p) return E_NOINTERFACE;
  // Every interface starts with the IUnknown slots: the added reference goes
  // through the delegating path, to the outer object when aggregated.
  static_cast<IUnknown*>(p)->AddRef();
  *out = p;
  return S_OK;
}

bool same_object(IUnknown* a, IUnknown* b) {
  if (!a || !b) return a == b;
  Ptr<IUnknown> ua, ub;
  if (FAILED(a->QueryInterface(IID_IUnknown, ua.out_void()))) return false;
  if (FAILED(b->QueryInterface(IID_IUnknown, ub.out_void()))) return false;
  return ua.get() == ub.get();
}

}  // namespace com
