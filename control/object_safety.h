// IObjectSafety as the module's classes answer it: supported options are
// always INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA,
// each object keeps its own current options (0 when made), and the control
// and the certificate object (CopyToProcess) also store every new value in
// the process-wide safety_options that the prompts read.
//
// A class answers it by listing ObjectSafetyImpl<...> among its interfaces
// and IID_IObjectSafety in find_interface.
#pragma once

#include "control/host_check.h"
#include "platform/com/persist.h"

inline constexpr DWORD kSupportedSafetyOptions = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;

template <bool CopyToProcess>
class ObjectSafetyImpl : public IObjectSafety {
 public:
  HRESULT GetInterfaceSafetyOptions(REFIID iid, DWORD* supported, DWORD* enabled) override {
    if (!supported || !enabled) return E_POINTER;
    HRESULT hr = answers(iid);
    if (FAILED(hr)) {
      *supported = 0;
      *enabled = 0;
      return hr;
    }
    *supported = kSupportedSafetyOptions;
    *enabled = current_;
    return S_OK;
  }

  HRESULT SetInterfaceSafetyOptions(REFIID iid, DWORD mask, DWORD enabled) override {
    HRESULT hr = answers(iid);
    if (FAILED(hr)) return hr;
    if (mask & ~kSupportedSafetyOptions) return E_FAIL;
    current_ = (current_ & ~mask) | (mask & enabled);
    if constexpr (CopyToProcess) safety_options = current_;
    return S_OK;
  }

  DWORD current_safety_options() const { return current_; }

 private:
  // Whether the object answers the interface (the query's failure if not).
  HRESULT answers(REFIID iid) {
    IUnknown* p = nullptr;
    HRESULT hr = QueryInterface(iid, reinterpret_cast<void**>(&p));
    if (SUCCEEDED(hr) && p) p->Release();
    return FAILED(hr) ? hr : (p ? S_OK : E_NOINTERFACE);
  }

  DWORD current_ = 0;
};
