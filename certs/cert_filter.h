// The certificate filter (ICertFilter): the criteria a page sets on the
// control's Filter object before it reads a store property. A text criterion
// is set when it holds a non-empty page string; none and "" both mean unset.
//
// Match accepts a certificate when every set criterion holds, tried in the
// order Subject, Issuer, SerialNumber, CSP:
//   Subject, Issuer  the certificate's property equals the criterion exactly,
//                    or, for a criterion written /pattern/ (letter case
//                    counts) or /pattern/c (letter case ignored), the script
//                    regular-expression object "VBScript.RegExp" finds the
//                    pattern in it. "/" and "/c" alone are exact texts.
//   SerialNumber     equal texts, ASCII letter case ignored
//   CSP              equal texts
// A certificate whose property cannot be read fails the criterion; so does a
// regular expression when the object cannot be created or rejects the
// pattern.
#pragma once

#include "control/catalogue.h"
#include "control/module.h"
#include "platform/bstr.h"
#include "platform/regexp/regexp.h"

class CCertFilter final : public com::Object<com::Dispatch<ICertFilter, kICertFilterInfo>> {
 public:
  explicit CCertFilter(IUnknown* outer = nullptr) : Object(outer) {}

  // ICertFilter
  HRESULT Clear() override;
  HRESULT get_Subject(BSTR* pVal) override { return get_text(subject_, pVal); }
  HRESULT put_Subject(BSTR newVal) override { return put_text(&subject_, newVal); }
  HRESULT get_Issuer(BSTR* pVal) override { return get_text(issuer_, pVal); }
  HRESULT put_Issuer(BSTR newVal) override { return put_text(&issuer_, newVal); }
  HRESULT get_SerialNumber(BSTR* pVal) override { return get_text(serial_number_, pVal); }
  HRESULT put_SerialNumber(BSTR newVal) override { return put_text(&serial_number_, newVal); }
  HRESULT get_CSP(BSTR* pVal) override { return get_text(csp_, pVal); }
  HRESULT put_CSP(BSTR newVal) override { return put_text(&csp_, newVal); }
  HRESULT get_UseLocalMachineCertStore(LONG* pVal) override;
  HRESULT put_UseLocalMachineCertStore(LONG newVal) override;

  // The criteria as stored (null when none), for the store listing.
  BSTR subject() const { return subject_.get(); }
  BSTR issuer() const { return issuer_.get(); }
  BSTR serial_number() const { return serial_number_.get(); }
  BSTR csp() const { return csp_.get(); }
  LONG use_local_machine_cert_store() const { return use_local_machine_; }

  // Whether the certificate passes every set criterion.
  bool Match(ICertificate* cert);

 protected:
  void* find_interface(REFIID iid) override;

 private:
  ModuleObjectLock module_lock_;
  static HRESULT get_text(const PageString& stored, BSTR* out);
  static HRESULT put_text(PageString* stored, BSTR value);
  // The name rule for Subject and Issuer.
  bool match_name(BSTR criterion, BSTR text);
  bool match_pattern(std::u16string_view pattern, bool ignore_case, BSTR text);

  PageString subject_;
  PageString issuer_;
  PageString serial_number_;
  PageString csp_;
  LONG use_local_machine_ = 0;
  // Made on the first regular-expression comparison, then reused.
  com::Ptr<IRegExp> regexp_;
};
