// The certificate collection (ICertificates over ICollection): an ordered
// list of certificate objects held as object-reference variants. Item counts
// from 1, Remove from 0; _NewEnum walks the current members. Add takes any
// object with a dispatch interface except another collection (which could
// make a cycle of references that is never freed).
#pragma once

#include <vector>

#include "control/catalogue.h"
#include "control/module.h"
#include "control/object_safety.h"
#include "platform/com/enum_variant.h"
#include "platform/com/error_info.h"

// It answers IObjectSafety (its options stay its own).
class CCertificates final : public com::Object<com::Dispatch<ICertificates, kICertificatesInfo>, ISupportErrorInfo,
                                               ObjectSafetyImpl<false>>,
                            private com::VariantSource {
 public:
  explicit CCertificates(IUnknown* outer = nullptr) : Object(outer) {}

  // ICollection
  HRESULT get_Item(LONG idx, VARIANT* pVal) override;
  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT get_Count(LONG* pVal) override;
  // ICertificates
  HRESULT Add(IUnknown* cert) override;
  HRESULT Remove(LONG idx) override;
  HRESULT EncryptMessage(BSTR msg, OPTION opt, BSTR* val) override;
  HRESULT EncryptFileEx(BSTR srcFileName, BSTR destFileName, OPTION opt, VARIANT_BOOL* bRet) override;
  // ISupportErrorInfo: yes for ICertificates only.
  HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

  // For the makers of collections (store listing, signer extraction).
  std::size_t size() const { return members_.size(); }
  // The member's dispatch interface (0-based), without an added reference.
  IDispatch* member(std::size_t index) const { return members_[index]->pdispVal; }
  // Releases every member.
  void Clear() { members_.clear(); }

 protected:
  void* find_interface(REFIID iid) override;

 private:
  ULONG variant_count() const override { return static_cast<ULONG>(members_.size()); }
  HRESULT copy_variant(ULONG index, VARIANT* out) const override { return VariantCopy(out, members_[index].get()); }

  ModuleObjectLock module_lock_;
  std::vector<com::Variant> members_;  // each VT_DISPATCH, one reference
};
