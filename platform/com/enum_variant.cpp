/*
 * Walks an indexed VariantSource and copies its members out as variants. Next, Skip, Reset and
 * Clone work on one position, and Next and Skip ask for the source's size afresh, so the
 * collection may change between calls. Clone goes back through the factory to start a second walk
 * at the current position.
 */
#include "platform/com/enum_variant.h"

namespace {

class VariantEnumerator final : public com::Object<IEnumVARIANT> {
 public:
  VariantEnumerator(IUnknown* owner, const com::VariantSource* source, ULONG position)
      : owner_(owner), source_(source), position_(position) {}

  HRESULT Next(ULONG count, VARIANT* items, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (!items || (count > 1 && !fetched)) return E_POINTER;
    ULONG done = 0;
    while (done < count && position_ < source_->variant_count()) {
      VariantInit(&items[done]);
      HRESULT hr = source_->copy_variant(position_, &items[done]);
      if (FAILED(hr)) {
        // A failed copy undoes the whole call: starting at 3 and failing on the third item, done
        // is 2 and the position returns from 5 to 3.
        for (ULONG i = 0; i < done; ++i) VariantClear(&items[i]);
        position_ -= done;
        return hr;
      }
      ++done;
      ++position_;
    }
    if (fetched) *fetched = done;
    return done == count ? S_OK : S_FALSE;
  }

  HRESULT Skip(ULONG count) override {
    ULONG size = source_->variant_count();
    // The source may have shrunk below the position; a plain unsigned subtraction would then wrap
    // to a huge count.
    ULONG left = position_ < size ? size - position_ : 0;
    if (count > left) {
      position_ = size;
      return S_FALSE;
    }
    position_ += count;
    return S_OK;
  }

  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }

  HRESULT Clone(IEnumVARIANT** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    com::Ptr<IEnumVARIANT> e = com::make_variant_enumerator(owner_.get(), source_, position_);
    if (!e) return E_OUTOFMEMORY;
    *out = e.detach();
    return S_OK;
  }

 protected:
  void* find_interface(REFIID iid) override {
    return iid == IID_IEnumVARIANT ? static_cast<IEnumVARIANT*>(this) : nullptr;
  }

 private:
  com::Ptr<IUnknown> owner_;
  // Not owned; the reference in owner_ is what keeps it valid.
  const com::VariantSource* source_;
  ULONG position_;
};

}  // namespace

namespace com {

Ptr<IEnumVARIANT> make_variant_enumerator(IUnknown* owner, const VariantSource* source, ULONG position) {
  Ptr<VariantEnumerator> e = make_object<VariantEnumerator>(owner, source, position);
  return Ptr<IEnumVARIANT>::adopt(e.detach());
}

}  // namespace com
