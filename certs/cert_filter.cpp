#include "certs/cert_filter.h"

HRESULT CCertFilter::Clear() {
  subject_.reset();
  issuer_.reset();
  serial_number_.reset();
  csp_.reset();
  return S_OK;
}

HRESULT CCertFilter::get_UseLocalMachineCertStore(LONG* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = use_local_machine_;
  return S_OK;
}

HRESULT CCertFilter::put_UseLocalMachineCertStore(LONG newVal) {
  use_local_machine_ = newVal;
  return S_OK;
}

void* CCertFilter::find_interface(REFIID iid) {
  if (iid == IID_IDispatch || iid == IID_ICertFilter) return static_cast<ICertFilter*>(this);
  return nullptr;
}

HRESULT CCertFilter::get_text(const PageString& stored, BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (stored.is_null()) return S_OK;  // none stored: none returned
  *out = SysAllocStringLen(stored.get(), stored.length());
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CCertFilter::put_text(PageString* stored, BSTR value) {
  if (!value) {
    stored->reset();
    return S_OK;
  }
  // A copy up to the first U+0000.
  ULONG n = 0;
  const ULONG len = SysStringLen(value);
  while (n < len && value[n] != 0) ++n;
  BSTR copy = SysAllocStringLen(value, n);
  if (!copy) return E_OUTOFMEMORY;
  stored->reset(copy);
  return S_OK;
}
