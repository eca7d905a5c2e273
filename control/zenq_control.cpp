#include "control/zenq_control.h"

#include <cstring>
#include <vector>

#include "certs/certificates.h"
#include "control/error_table.h"
#include "control/prompts.h"

// The module's version block: the four 16-bit parts of the project's
// version, in the module's own file where Version reads it. It lives here so
// that every program holding the control holds the block too.
ZENQ_DEFINE_VERSION_BLOCK(kZenqModuleVersionBlock, ZENQ_VERSION_MAJOR, ZENQ_VERSION_MINOR, ZENQ_VERSION_PATCH,
                          ZENQ_VERSION_TWEAK);

HRESULT CVelmoZenq::get_Filter(ICertFilter** pVal) {
  if (!pVal) return E_POINTER;
  *pVal = nullptr;
  // One filter object for the life of the control, made on the first read.
  if (!filter_) {
    filter_ = com::make_object<CCertFilter>();
    if (!filter_) return E_OUTOFMEMORY;
  }
  *pVal = com::Ptr<ICertFilter>(filter_).detach();
  return S_OK;
}

// All four store properties list the personal store "MY": RootCertificates,
// CACertificates and OtherCertificates give what MyCertificates gives, each
// keeping its own store object.
HRESULT CVelmoZenq::get_MyCertificates(ICertificates** Certs) { return ListStore(kMyStore, Certs); }
HRESULT CVelmoZenq::get_RootCertificates(ICertificates** pVal) { return ListStore(kRootStore, pVal); }
HRESULT CVelmoZenq::get_CACertificates(ICertificates** pVal) { return ListStore(kCAStore, pVal); }
HRESULT CVelmoZenq::get_OtherCertificates(ICertificates** pVal) { return ListStore(kOtherStore, pVal); }

HRESULT CVelmoZenq::ListStore(StoreSlot slot, ICertificates** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  stores_[slot].reset();
  // Without a filter object (Filter never read) the user's location is used
  // and every certificate passes.
  const std::int32_t machine = filter_ ? filter_->use_local_machine_cert_store() : 0;
  stores_[slot] = CertStore::OpenSystem("MY", machine, language_);
  if (!stores_[slot]) return E_OUTOFMEMORY;
  com::Ptr<CCertificates> result = com::make_object<CCertificates>();
  if (!result) return E_OUTOFMEMORY;
  const CCertificates& all = *stores_[slot]->collection();
  for (std::size_t i = 0; i < all.size(); ++i) {
    IDispatch* member = all.member(i);
    if (filter_) {
      com::Ptr<ICertificate> cert;
      if (FAILED(member->QueryInterface(IID_ICertificate, cert.out_void())) || !filter_->Match(cert.get())) continue;
    }
    HRESULT hr = result->Add(member);
    if (FAILED(hr)) return hr;
  }
  *out = com::Ptr<ICertificates>(result).detach();
  return S_OK;
}

LONG PackFileVersion(const VS_FIXEDFILEINFO& info) {
  const DWORD major = info.dwFileVersionMS >> 16, minor = info.dwFileVersionMS & 0xFFFF;
  const DWORD build = info.dwFileVersionLS >> 16, revision = info.dwFileVersionLS & 0xFFFF;
  return static_cast<LONG>(((major & 0xFF) << 24) | ((minor & 0xFF) << 16) | ((build & 0xFF) << 8) |
                           (revision & 0xFF));
}

HRESULT CVelmoZenq::get_Version(LONG* pVal) {
  if (!pVal) return E_POINTER;
  // The failures return the thread's last error value itself.
  auto last_error = [] { return static_cast<HRESULT>(GetLastError()); };
  // 1. This module's own file (the code of this function lives in it).
  char path[4096];
  if (GetModuleFileNameForAddress(reinterpret_cast<const void*>(&PackFileVersion), path, sizeof path) == 0)
    return last_error();
  // 2. Its version block and the root fixed-information record.
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &handle);
  if (size == 0) return last_error();
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoA(path, handle, size, block.data())) return last_error();
  void* root = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(block.data(), "\\", &root, &length) || length < sizeof(VS_FIXEDFILEINFO)) return last_error();
  VS_FIXEDFILEINFO info;
  std::memcpy(&info, root, sizeof info);
  // 3. One byte per part.
  *pVal = PackFileVersion(info);
  return S_OK;
}


HRESULT CVelmoZenq::get_LangCode(BSTR* pVal) { return LangCodeGet(language_, pVal); }
HRESULT CVelmoZenq::put_LangCode(BSTR newVal) { return LangCodePut(&language_, newVal); }


HRESULT CVelmoZenq::GetEmptyCertificates(ICertificates** Certs) {
  if (!Certs) return E_POINTER;
  *Certs = nullptr;
  com::Ptr<CCertificates> certs = com::make_object<CCertificates>();
  if (!certs) return E_OUTOFMEMORY;
  *Certs = com::Ptr<ICertificates>(certs).detach();
  return S_OK;
}

// Declared on the interface; computes nothing and always fails.
HRESULT CVelmoZenq::HashData(BSTR, LONG, BSTR, LONG, LONG, BSTR*) {
  return ReportFailure(errors::control::HashData_1706);
}

HRESULT CVelmoZenq::InterfaceSupportsErrorInfo(REFIID iid) { return iid == IID_IVelmoZenq ? S_OK : S_FALSE; }

void* CVelmoZenq::find_interface(REFIID iid) {
  if (iid == IID_IDispatch || iid == IID_IVelmoZenq || iid == IID_IVelmoZenqExt)
    return static_cast<IVelmoZenqExt*>(this);
  if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
  if (iid == IID_IObjectSafety) return static_cast<IObjectSafety*>(this);
  if (iid == IID_IPersistPropertyBag || iid == IPersist::iid) return static_cast<IPersistPropertyBag*>(this);
  return nullptr;
}

// ---- IPersistPropertyBag

namespace {

// The map's one entry: LangCode, dispatch identifier 9.
constexpr DISPID kLangCodeId = 0x9;
constexpr const char16_t kLangCodeName[] = u"LangCode";

}  // namespace

HRESULT CVelmoZenq::GetClassID(CLSID* out) {
  if (!out) return E_POINTER;
  *out = CLSID_VelmoZenqExt;
  return S_OK;
}

HRESULT CVelmoZenq::InitNew() {
  needs_saving_ = 1;
  return S_OK;
}

HRESULT CVelmoZenq::Load(IPropertyBag* bag, IErrorLog* log) {
  if (!bag) return E_POINTER;
  IDispatch* self = static_cast<IVelmoZenqExt*>(this);
  // The property's type, from a read of it.
  com::Variant current;
  if (FAILED(com::call(self, kLangCodeId, DISPATCH_PROPERTYGET, {}, current.out()))) return E_FAIL;
  com::Variant value;
  value.get()->vt = current.vt();
  if (FAILED(bag->Read(kLangCodeName, value.get(), log))) {
    // Not in the bag (or not of that type): the property keeps its value.
    needs_saving_ = 0;
    return S_OK;
  }
  if (FAILED(com::call(self, kLangCodeId, DISPATCH_PROPERTYPUT, std::span<const VARIANT>(value.get(), 1), nullptr)))
    return E_FAIL;
  needs_saving_ = 0;
  return S_OK;
}

HRESULT CVelmoZenq::Save(IPropertyBag* bag, BOOL clear_dirty, BOOL) {
  if (!bag) return E_POINTER;
  com::Variant current;
  if (FAILED(com::call(static_cast<IVelmoZenqExt*>(this), kLangCodeId, DISPATCH_PROPERTYGET, {}, current.out())))
    return E_FAIL;
  HRESULT hr = bag->Write(kLangCodeName, current.get());
  if (FAILED(hr)) return hr;
  if (clear_dirty) needs_saving_ = 0;
  return S_OK;
}
