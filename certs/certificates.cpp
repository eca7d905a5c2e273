/*
 * Keeps an ordered list of dispatch references and serves it to scripts by index, by count and
 * through an enumerator. Add is the way in and stores one reference per member; the enumerator
 * reads the same list through the VariantSource methods.
 */
#include "certs/certificates.h"

HRESULT CCertificates::get_Item(LONG idx, VARIANT* pVal) {
  if (!pVal) return E_POINTER;
  if (idx < 1) return E_INVALIDARG;
  if (static_cast<std::size_t>(idx) > members_.size()) return E_FAIL;
  // Item(1) is members_[0]. VariantCopy clears the destination first, so pVal must be an
  // initialized variant; for an object it adds a reference that the caller releases.
  return VariantCopy(pVal, members_[static_cast<std::size_t>(idx) - 1].get());
}

HRESULT CCertificates::get__NewEnum(IUnknown** pVal) {
  if (!pVal) return E_POINTER;
  *pVal = nullptr;
  com::Ptr<IEnumVARIANT> e = com::make_variant_enumerator(static_cast<ICertificates*>(this), this);
  if (!e) return E_OUTOFMEMORY;
  *pVal = e.detach();
  return S_OK;
}

HRESULT CCertificates::get_Count(LONG* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = static_cast<LONG>(members_.size());
  return S_OK;
}

HRESULT CCertificates::Add(IUnknown* cert) {
  // Members are object references through their dispatch interface (for a
  // certificate object, its ICertificate).
  if (!cert) return E_POINTER;
  // A collection inside a collection could hold itself (directly or round
  // about) and never be freed: collections are not members.
  com::Ptr<ICertificates> nested;
  if (SUCCEEDED(cert->QueryInterface(IID_ICertificates, nested.out_void())) && nested) return E_INVALIDARG;
  com::Ptr<IDispatch> disp;
  if (FAILED(cert->QueryInterface(IID_IDispatch, disp.out_void())) || !disp) return E_NOINTERFACE;
  com::Variant member;
  member.get()->vt = VT_DISPATCH;
  // The reference gained from QueryInterface moves into the variant, so the count isn't raised
  // again.
  member.get()->pdispVal = disp.detach();
  // Growing the vector can throw, and an exception must not cross the COM boundary.
  try {
    members_.push_back(std::move(member));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CCertificates::Remove(LONG idx) {
  if (idx < 0 || static_cast<std::size_t>(idx) >= members_.size()) return E_INVALIDARG;
  // Later members move down: after Remove(0), the former Item(2) is Item(1).
  members_.erase(members_.begin() + idx);
  return S_OK;
}


HRESULT CCertificates::InterfaceSupportsErrorInfo(REFIID iid) { return iid == IID_ICertificates ? S_OK : S_FALSE; }

void* CCertificates::find_interface(REFIID iid) {
  // The casts matter: with several base interfaces, each has its own address inside the object.
  if (iid == IID_IDispatch || iid == IID_ICertificates) return static_cast<ICertificates*>(this);
  if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
  if (iid == IID_IObjectSafety) return static_cast<IObjectSafety*>(this);
  return nullptr;
}
