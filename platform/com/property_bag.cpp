/*
 * Keeps named values in a list and answers reads by a linear search that ignores ASCII letter
 * case. Write copies the caller's variant in, and Read hands back a copy or a converted value, so
 * the bag and its callers never share storage. The factory fills a new bag through Write, so of
 * two names differing only in case the later text wins.
 */
#include <vector>

#include "platform/com/persist.h"
#include "platform/com/variant.h"
#include "platform/ascii_case.h"

namespace {

class PropertyBag final : public com::Object<IPropertyBag> {
 public:
  HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
    if (!name || !value) return E_POINTER;
    for (const auto& [n, v] : values_) {
      if (!zenq::ascii::equal_ignore_case(n, name)) continue;
      const VARTYPE want = value->vt;
      if (want == VT_EMPTY) return VariantCopy(value, v.get());
      // Converting into a temporary leaves the caller's variant untouched on failure; it is
      // cleared only once a replacement is ready.
      com::Variant converted;
      HRESULT hr = VariantChangeType(converted.get(), v.get(), 0, want);
      if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
      VariantClear(value);
      *value = converted.release();
      return S_OK;
    }
    return E_INVALIDARG;
  }
  HRESULT Write(LPCOLESTR name, VARIANT* value) override {
    if (!name || !value) return E_POINTER;
    com::Variant copy;
    HRESULT hr = VariantCopy(copy.get(), value);
    if (FAILED(hr)) return hr;
    for (auto& [n, v] : values_)
      if (zenq::ascii::equal_ignore_case(n, name)) {
        v = std::move(copy);
        return S_OK;
      }
    values_.emplace_back(name, std::move(copy));
    return S_OK;
  }

  std::vector<std::pair<std::u16string, com::Variant>> values_;

 protected:
  void* find_interface(REFIID iid) override {
    return iid == IPropertyBag::iid ? static_cast<IPropertyBag*>(this) : nullptr;
  }
};

}  // namespace

namespace com {

Ptr<IPropertyBag> make_property_bag(const std::vector<std::pair<std::u16string, std::u16string>>& values) {
  Ptr<PropertyBag> bag = make_object<PropertyBag>();
  if (!bag) return nullptr;
  for (const auto& [name, text] : values) {
    Variant v = Variant::from_string(text);
    // A text that does not become a BSTR, or a failed Write, discards the whole bag and returns
    // null instead of a partly filled one.
    if (v.vt() != VT_BSTR || FAILED(bag->Write(name.c_str(), v.get()))) return nullptr;
  }
  return Ptr<IPropertyBag>(bag);
}

}  // namespace com
