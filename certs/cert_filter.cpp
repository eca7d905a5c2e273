/*
 * Decides whether a certificate passes the text criteria stored through the put_ methods. Match
 * reads one property per set criterion and stops at the first that fails, so with nothing set a
 * non-null certificate passes. Subject and Issuer go through match_name, which compares exactly or
 * hands a slash-delimited pattern to match_pattern; that method keeps one script object in regexp_
 * for later calls.
 */
#include "certs/cert_filter.h"

#include <string_view>

#include "platform/com/error_info.h"

namespace {

bool is_set(BSTR criterion) { return criterion && SysStringLen(criterion) > 0; }

// The length comes from the BSTR's own prefix, so an embedded U+0000 counts as text; null reads as
// empty.
std::u16string_view view(BSTR s) { return s ? std::u16string_view(s, SysStringLen(s)) : std::u16string_view(); }

// Folds A to Z only, so the result doesn't depend on the locale: "0aF1" equals "0AF1".
char16_t fold_ascii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool equal_ignoring_ascii_case(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  return true;
}

// One text property of the certificate; null when it has none or it cannot
// be read.
using TextProperty = HRESULT (ICertificate::*)(BSTR*);
PageString read_text(ICertificate* cert, TextProperty property) {
  PageString text;
  // A getter that fails may have left something behind; dropping it makes null the one sign of
  // failure that Match tests.
  if (FAILED((cert->*property)(text.out()))) text.reset();
  return text;
}

}  // namespace

bool CCertFilter::Match(ICertificate* cert) {
  if (!cert) return false;
  if (is_set(subject_.get())) {
    PageString t = read_text(cert, &ICertificate::get_Subject);
    if (!match_name(subject_.get(), t.get())) return false;
  }
  if (is_set(issuer_.get())) {
    PageString t = read_text(cert, &ICertificate::get_Issuer);
    if (!match_name(issuer_.get(), t.get())) return false;
  }
  if (is_set(serial_number_.get())) {
    PageString t = read_text(cert, &ICertificate::get_SerialNumber);
    if (t.is_null() || !equal_ignoring_ascii_case(view(t.get()), view(serial_number_.get()))) return false;
  }
  if (is_set(csp_.get())) {
    PageString t = read_text(cert, &ICertificate::get_CSP);
    if (t.is_null() || view(t.get()) != view(csp_.get())) return false;
  }
  return true;
}

bool CCertFilter::match_name(BSTR criterion, BSTR text) {
  if (!text) return false;
  const std::u16string_view c = view(criterion);
  // /pattern/ or /pattern/c; the leading and the closing slash are two
  // different characters, so "/" and "/c" stay exact texts.
  if (c.size() >= 3 && c.front() == u'/' && c.ends_with(u"/c"))
    return match_pattern(c.substr(1, c.size() - 3), true, text);
  if (c.size() >= 2 && c.front() == u'/' && c.back() == u'/')
    return match_pattern(c.substr(1, c.size() - 2), false, text);
  return view(text) == c;
}

bool CCertFilter::match_pattern(std::u16string_view pattern, bool ignore_case, BSTR text) {
  if (!regexp_) {
    CLSID clsid{};
    if (FAILED(CLSIDFromProgID(kRegExpProgId, &clsid))) return false;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IRegExp, regexp_.out_void())) || !regexp_) {
      regexp_.reset();
      return false;
    }
  }
  // The view points into the middle of the criterion, so the object needs a BSTR of its own
  // holding just the pattern.
  PageString p(SysAllocStringLen(pattern.data(), static_cast<UINT>(pattern.size())));
  if (p.is_null()) return false;
  // Set on every call because the object is reused and would otherwise keep the letter-case choice
  // of the previous comparison.
  if (FAILED(regexp_->put_IgnoreCase(ignore_case ? VARIANT_TRUE : VARIANT_FALSE))) return false;
  if (FAILED(regexp_->put_Pattern(p.get()))) return false;
  VARIANT_BOOL found = VARIANT_FALSE;
  if (FAILED(regexp_->Test(text, &found))) {
    // A pattern the object rejects matches nothing; its error record is no
    // failure of the listing.
    com::Ptr<IErrorInfo> stale;
    GetErrorInfo(0, stale.out());
    return false;
  }
  return found != VARIANT_FALSE;
}

// Drops the text criteria only; the store location flag and the cached expression object stay.
HRESULT CCertFilter::Clear() {
  subject_.reset();
  issuer_.reset();
  serial_number_.reset();
  csp_.reset();
  return S_OK;
}

HRESULT CCertFilter::get_UseLocalMachineCertStore(LONG* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = use_local_machine_;
  return S_OK;
}

// The value is kept as given, not reduced to 0 or 1, and Match doesn't read it.
HRESULT CCertFilter::put_UseLocalMachineCertStore(LONG newVal) {
  use_local_machine_ = newVal;
  return S_OK;
}

void* CCertFilter::find_interface(REFIID iid) {
  if (iid == IID_IDispatch || iid == IID_ICertFilter) return static_cast<ICertFilter*>(this);
  return nullptr;
}

HRESULT CCertFilter::get_text(const PageString& stored, BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (stored.is_null()) return S_OK;  // none stored: none returned
  *out = SysAllocStringLen(stored.get(), stored.length());
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CCertFilter::put_text(PageString* stored, BSTR value) {
  if (!value) {
    stored->reset();
    return S_OK;
  }
  // A copy up to the first U+0000.
  ULONG n = 0;
  const ULONG len = SysStringLen(value);
  while (n < len && value[n] != 0) ++n;
  // The copy is made before the old text is released, so the stored criterion survives
  // E_OUTOFMEMORY. An empty value is stored as an empty string, not null, but is_set treats both
  // alike.
  BSTR copy = SysAllocStringLen(value, n);
  if (!copy) return E_OUTOFMEMORY;
  stored->reset(copy);
  return S_OK;
}
