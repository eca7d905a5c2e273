// Enumeration of variants (a collection's _NewEnum) and a generic enumerator
// over any indexed source of variants.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant.h"

struct IEnumVARIANT : IUnknown {
  static constexpr IID iid = com::make_guid("00020404-0000-0000-C000-000000000046");
  // Copies up to count values into items (initialised by the caller) and
  // advances; S_OK when count values came, S_FALSE when fewer did. fetched
  // may be null only when count is 1.
  virtual HRESULT Next(ULONG count, VARIANT* items, ULONG* fetched) = 0;
  // S_FALSE when the end comes before count values were skipped.
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  // A second enumerator at the same position over the same source.
  virtual HRESULT Clone(IEnumVARIANT** out) = 0;
};
inline constexpr IID IID_IEnumVARIANT = IEnumVARIANT::iid;

namespace com {

// What an enumerator walks: the current members of a collection, read at the
// moment each one is fetched.
struct VariantSource {
  virtual ULONG variant_count() const = 0;
  // A copy of member index (0-based, below variant_count) into out (empty on entry).
  virtual HRESULT copy_variant(ULONG index, VARIANT* out) const = 0;

 protected:
  ~VariantSource() = default;
};

// An enumerator over source that keeps owner (the object the source belongs
// to) alive for as long as it lives; position 0 is the first member.
// Empty when memory runs out.
Ptr<IEnumVARIANT> make_variant_enumerator(IUnknown* owner, const VariantSource* source, ULONG position = 0);

}  // namespace com
