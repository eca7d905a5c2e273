// The control (CVelmoZenq): the object a page creates by MirtZenq.MirtZenq
// or MirtZenq.MirtZenqExt. One dispatch implementation serves IVelmoZenqExt,
// IVelmoZenq and IDispatch; failures keep error records for IVelmoZenq.
#pragma once

#include <cstdint>
#include <memory>

#include "certs/cert_filter.h"
#include "certs/cert_store.h"
#include "control/catalogue.h"
#include "control/module.h"
#include "control/object_safety.h"
#include "platform/bstr.h"
#include "platform/com/error_info.h"
#include "platform/version_info.h"

// It answers IObjectSafety (options set there also become safety_options)
// and IPersistPropertyBag (the page's parameter LangCode).
class CVelmoZenq final : public com::Object<com::Dispatch<IVelmoZenqExt, kIVelmoZenqExtInfo>, ISupportErrorInfo,
                                            ObjectSafetyImpl<true>, IPersistPropertyBag> {
 public:
  explicit CVelmoZenq(IUnknown* outer = nullptr) : Object(outer) {}

  // 1 when LangCode is English.
  std::int32_t language() const { return language_; }
  // The filter object, or null before Filter was first read.
  CCertFilter* filter() const { return filter_.get(); }
  // The store object of the last MyCertificates read (null before the
  // first); it lives until the next read or the control's end.
  CertStore* my_store() const { return stores_[kMyStore].get(); }

  // IVelmoZenq
  HRESULT get_Filter(ICertFilter** pVal) override;
  HRESULT get_MyCertificates(ICertificates** Certs) override;
  HRESULT get_RootCertificates(ICertificates** pVal) override;
  HRESULT get_CACertificates(ICertificates** pVal) override;
  HRESULT get_OtherCertificates(ICertificates** pVal) override;
  HRESULT ImportPKCS12(VARIANT fileName, VARIANT password, VARIANT option, ICertificate** cert) override;
  HRESULT get_Version(LONG* pVal) override;
  HRESULT DecryptFileEx(BSTR srcFileName, BSTR destFileName, OPTION opt, VARIANT_BOOL* bRet) override;
  HRESULT DecryptMessage(BSTR p7msg, OPTION opt, BSTR* msg) override;
  HRESULT VerifySignature(BSTR msg, BSTR sign, OPTION opt, ICertificate** signers) override;
  HRESULT get_LangCode(BSTR* pVal) override;
  HRESULT put_LangCode(BSTR newVal) override;
  HRESULT GetExportPath(BSTR bstrfilename, BSTR* filepath) override;
  HRESULT VerifySignFromFile(BSTR SignFileName, LONG opt, VARIANT_BOOL* bVerifyResult) override;
  HRESULT GetContentFromSignFile(BSTR SignFileName, LONG opt, BSTR* ContentStr) override;
  HRESULT GetContentFromSignStr(BSTR SignData, LONG opt, BSTR* ContentStr) override;
  HRESULT GetCertsFromSignFile(BSTR SignFileName, LONG opt, ICertificates** Certs) override;
  HRESULT GetCertsFromSignStr(BSTR SignStr, LONG opt, ICertificates** Certs) override;
  HRESULT VerifySignatureEx(BSTR ContentData, LONG ContentOPT, BSTR SignData, LONG SignOPT, LONG FuncOPT,
                            VARIANT_BOOL* bVerifyResult) override;
  HRESULT GetContentFromSignEx(BSTR SignData, LONG SignOPT, BSTR OutParam, LONG OutOPT, BSTR* ContentStr) override;
  HRESULT GetEmptyCertificates(ICertificates** Certs) override;
  HRESULT HashData(BSTR InData, LONG InOPT, BSTR OutParam, LONG OutOPT, LONG Algid, BSTR* HashResult) override;

  // ISupportErrorInfo: yes for IVelmoZenq only.
  HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

  // IPersistPropertyBag: one persisted property, LangCode (read and written
  // through the control's own dispatch interface). GetClassID always gives
  // VelmoZenqExt's class identifier.
  HRESULT GetClassID(CLSID* out) override;
  HRESULT InitNew() override;
  HRESULT Load(IPropertyBag* bag, IErrorLog* log) override;
  HRESULT Save(IPropertyBag* bag, BOOL clear_dirty, BOOL save_all) override;
  // The property bag's needs-saving flag.
  bool needs_saving() const { return needs_saving_ != 0; }

 protected:
  void* find_interface(REFIID iid) override;

 private:
  // The store properties' slots.
  enum StoreSlot { kMyStore, kCAStore, kOtherStore, kRootStore, kStoreSlots };
  // A store property: a fresh listing of the personal store "MY" into this
  // property's slot, and a new collection of the certificates that pass the
  // filter.
  HRESULT ListStore(StoreSlot slot, ICertificates** out);

  ModuleObjectLock module_lock_;
  std::unique_ptr<CertStore> stores_[kStoreSlots];
  std::int32_t language_ = 0;
  com::Ptr<CCertFilter> filter_;
  PageString import_file_name_;  // the file name last confirmed by ImportPKCS12
  std::uint8_t needs_saving_ = 0;
};

// A file version packed one byte per part: (major & 0xFF) << 24 |
// (minor & 0xFF) << 16 | (build & 0xFF) << 8 | (revision & 0xFF).
LONG PackFileVersion(const VS_FIXEDFILEINFO& info);
