// The certificate object (ICertificate): one certificate of the platform's
// stores, its fields and the operations on it.
//
// The object owns one reference to the platform certificate context it holds
// (or holds none); it is released when the object goes away or another
// certificate takes its place.
#pragma once

#include <cstdint>

#include "control/catalogue.h"
#include "control/module.h"
#include "control/object_safety.h"
#include "platform/cert_types.h"
#include "platform/com/error_info.h"

// It answers IObjectSafety; options set there also become safety_options.
class CCertificate final
    : public com::Object<com::Dispatch<ICertificate, kICertificateInfo>, ISupportErrorInfo, ObjectSafetyImpl<true>> {
 public:
  explicit CCertificate(IUnknown* outer = nullptr) : Object(outer) {}
  ~CCertificate() override;

  // Releases the held certificate, if any, and holds a duplicate of the
  // given one (null: none). The caller keeps its own reference.
  void SetContext(PCCERT_CONTEXT context);
  // The held certificate or null; no reference is added.
  PCCERT_CONTEXT GetContext() const { return context_; }
  PCCERT_CONTEXT context() const { return context_; }
  // Releases the held certificate and leaves the object without one (after
  // a removal from its store).
  void ClearContext() { SetContext(nullptr); }

  // 1 when made for a control whose LangCode is English; read by the
  // signing confirmation.
  std::int32_t language() const { return language_; }
  void set_language(std::int32_t language) { language_ = language; }
  // Non-zero when listed from a local-machine store.
  std::int32_t machine() const { return machine_; }
  void set_machine(std::int32_t machine) { machine_ = machine; }

  // ICertificate
  HRESULT get_CommonName(BSTR* pVal) override;
  HRESULT get_Subject(BSTR* pVal) override;
  HRESULT get_Issuer(BSTR* pVal) override;
  HRESULT get_CSP(BSTR* pVal) override;
  HRESULT get_KeyContainer(BSTR* pVal) override;
  HRESULT get_SerialNumber(BSTR* pVal) override;
  HRESULT get_ValidFrom(DATE* pVal) override;
  HRESULT get_ValidTo(DATE* pVal) override;
  HRESULT get_KeyUsage(KEY_USAGE_TYPE* pVal) override;
  HRESULT SignMessage(BSTR msg, OPTION opt, BSTR* signout) override;
  HRESULT CreateFromStream(BSTR stream) override;
  HRESULT GetEncodedCert(CERT_ENCODING enc, BSTR* certEnc) override;
  HRESULT Verify(LONG checkCRL, LONG* ret) override;
  HRESULT View() override;
  HRESULT Remove() override;
  HRESULT ExportPKCS12(BSTR password, PKCS12_OPTION opt, BSTR fileName, BSTR* outFileName) override;
  HRESULT SignLogonData(BSTR msg, OPTION opt, BSTR* signout) override;
  HRESULT SignFile(BSTR fn, OPTION opt, BSTR* signout) override;
  HRESULT SignFileEx(BSTR srcFileName, BSTR destFileName, OPTION opt, VARIANT_BOOL* bRet) override;
  HRESULT SignMessageEx(BSTR msg, OPTION opt, VARIANT_BOOL bFlag, BSTR* signout) override;
  HRESULT RemoveEx(LONG opt) override;
  HRESULT DecryptFileEx(BSTR srcFileName, BSTR destFileName, LONG opt, VARIANT_BOOL* bRet) override;
  HRESULT DecryptMessage(BSTR p7msg, LONG opt, BSTR* msg) override;

  // ISupportErrorInfo: yes for ICertificate only.
  HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

 protected:
  void* find_interface(REFIID iid) override;

 private:
  ModuleObjectLock module_lock_;
  PCCERT_CONTEXT context_ = nullptr;
  std::int32_t language_ = 0;
  std::int32_t machine_ = 0;
};
