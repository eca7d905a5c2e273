/*
 * Builds error records and passes them between calls through one slot per thread. A record is
 * filled through ICreateErrorInfo and read back through IErrorInfo, both on the same object.
 * SetErrorInfo puts it in the slot and counts the call, and GetErrorInfo moves it out to the
 * caller. The count lets a caller tell a new record from one left earlier.
 */
#include "platform/com/error_info.h"

#include <string>

namespace {

class ErrorRecord final : public com::Object<IErrorInfo, ICreateErrorInfo> {
 public:
  ErrorRecord() = default;

  HRESULT GetGUID(GUID* out) override {
    if (!out) return E_INVALIDARG;
    *out = guid_;
    return S_OK;
  }
  HRESULT GetSource(BSTR* out) override { return text_out(source_, out); }
  HRESULT GetDescription(BSTR* out) override { return text_out(description_, out); }
  HRESULT GetHelpFile(BSTR* out) override { return text_out(help_file_, out); }
  HRESULT GetHelpContext(DWORD* out) override {
    if (!out) return E_INVALIDARG;
    *out = help_context_;
    return S_OK;
  }

  HRESULT SetGUID(REFGUID guid) override {
    guid_ = guid;
    return S_OK;
  }
  HRESULT SetSource(LPCOLESTR s) override { return text_in(s, &source_); }
  HRESULT SetDescription(LPCOLESTR s) override { return text_in(s, &description_); }
  HRESULT SetHelpFile(LPCOLESTR s) override { return text_in(s, &help_file_); }
  HRESULT SetHelpContext(DWORD c) override {
    help_context_ = c;
    return S_OK;
  }

 protected:
  void* find_interface(REFIID iid) override {
    // The result travels as an untyped pointer, so the cast to the matching base must happen here:
    // the two bases lie at different addresses within the object.
    if (iid == IID_IErrorInfo) return static_cast<IErrorInfo*>(this);
    if (iid == IID_ICreateErrorInfo) return static_cast<ICreateErrorInfo*>(this);
    return nullptr;
  }

 private:
  struct Text {
    // Tells a text never set, which reads back as null with S_OK, from one set to empty, which
    // reads back as an allocated string of length 0.
    bool set = false;
    std::u16string value;
  };
  static HRESULT text_out(const Text& t, BSTR* out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!t.set) return S_OK;
    *out = SysAllocStringLen(t.value.data(), static_cast<ULONG>(t.value.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  static HRESULT text_in(LPCOLESTR s, Text* t) {
    try {
      // The new string is built before the assignment, so when memory runs out the old text and
      // its set flag stay as they were.
      t->value = s ? std::u16string(s) : std::u16string();
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    t->set = true;
    return S_OK;
  }

  GUID guid_{};
  Text source_, description_, help_file_;
  DWORD help_context_ = 0;
};

struct ThreadRecord {
  com::Ptr<IErrorInfo> current;
  std::uint64_t serial = 0;
};
thread_local ThreadRecord t_record;

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  com::Ptr<ErrorRecord> record = com::make_object<ErrorRecord>();
  if (!record) return E_OUTOFMEMORY;
  *out = static_cast<ICreateErrorInfo*>(record.detach());
  return S_OK;
}

HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info) {
  if (reserved != 0) return E_INVALIDARG;
  com::Ptr<IErrorInfo> next(info);
  // Swap first so that releasing the old record cannot see a half-updated slot.
  std::swap(t_record.current, next);
  // Clearing with null counts too, while GetErrorInfo leaves the count alone. The previous record,
  // now in next, is released only on return, after this step.
  ++t_record.serial;
  return S_OK;
}

HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (reserved != 0) return E_INVALIDARG;
  // Detaching below empties the slot without a release, so the caller inherits its reference and a
  // second call ends here.
  if (!t_record.current) return S_FALSE;
  *out = t_record.current.detach();
  return S_OK;
}

namespace com {
std::uint64_t error_info_serial() { return t_record.serial; }
}  // namespace com
