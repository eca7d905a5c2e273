/*
 * Implements the tagged values of late binding: who owns what on clear and copy, conversion
 * between types, and reading through references. A conversion first reduces its source to a
 * shallow view with dereference, then convert picks a route by target type: Number for arithmetic,
 * to_text for strings, the default member for objects. The result is built in a separate variant
 * and moved into the destination only on success, so source and destination may be the same. Views
 * own nothing and must not be cleared; copies and conversion results own their string or
 * reference.
 */
#include "platform/com/variant.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "platform/com/dispatch.h"

namespace {

// Compares the whole tag, so extra bits beside a listed type make it fail. VT_VARIANT is left out
// because valid_type accepts it only together with VT_BYREF.
bool known_base(VARTYPE t) {
  switch (t) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_DATE: case VT_BSTR:
    case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN: case VT_I1: case VT_UI1: case VT_UI2:
    case VT_UI4: case VT_INT: case VT_UINT:
      return true;
    default:
      return false;
  }
}

bool valid_type(VARTYPE vt) {
  if (vt & VT_BYREF) {
    VARTYPE base = vt & ~VT_BYREF;
    return base == VT_VARIANT || (known_base(base) && base != VT_EMPTY && base != VT_NULL);
  }
  return known_base(vt);
}

// Copies by byte length, not up to a terminator, so embedded nulls and an odd final byte survive.
// Null is a valid string value, so ok tells a null source (true) from a failed allocation (false).
BSTR copy_bstr(BSTR s, bool* ok) {
  *ok = true;
  if (!s) return nullptr;
  BSTR r = SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s));
  if (!r) *ok = false;
  return r;
}

// Writes out only after the allocation succeeds. It does not clear out first, so out must own
// nothing on entry.
HRESULT alloc_text(std::u16string_view text, VARIANT* out) {
  BSTR s = SysAllocStringLen(text.data(), static_cast<ULONG>(text.size()));
  if (!s) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  out->bstrVal = s;
  return S_OK;
}

std::u16string ascii16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::u16string_view trim(std::u16string_view s) {
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only A to Z, whatever the locale. Comparing lengths first keeps a[i] in range and refuses
// a longer text with a matching prefix.
bool iequals_ascii(std::u16string_view a, const char* b) {
  std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char16_t c = a[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    char d = b[i];
    if (d >= 'A' && d <= 'Z') d = static_cast<char>(d - 'A' + 'a');
    if (c != static_cast<char16_t>(d)) return false;
  }
  return true;
}

// Reads decimal text: optional sign, digits with an optional point, optional
// exponent. S_OK, DISP_E_TYPEMISMATCH (not a number) or DISP_E_OVERFLOW.
HRESULT parse_number(std::u16string_view text, double* out) {
  text = trim(text);
  // Blank text is a mismatch, not zero, unlike VT_EMPTY, which to_number reads as 0.
  if (text.empty() || text.size() > 400) return DISP_E_TYPEMISMATCH;
  std::string narrow;
  narrow.reserve(text.size());
  for (char16_t c : text) {
    if (c > 0x7F) return DISP_E_TYPEMISMATCH;
    narrow.push_back(static_cast<char>(c));
  }
  const char* p = narrow.data();
  const char* end = p + narrow.size();
  bool negative = false;
  // from_chars takes a minus but no plus, so either sign is removed by hand and applied at the
  // end.
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // Requiring a digit or point refuses a second sign, as in "+-5", and the words "inf" and "nan",
  // which from_chars would accept.
  if (p == end || !((*p >= '0' && *p <= '9') || *p == '.')) return DISP_E_TYPEMISMATCH;
  double v = 0;
  auto [ptr, ec] = std::from_chars(p, end, v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
  // Without the check on ptr, "12abc" would read as 12 instead of being a mismatch.
  if (ec != std::errc() || ptr != end) return DISP_E_TYPEMISMATCH;
  *out = negative ? -v : v;
  return S_OK;
}

// A numeric view of a scalar variant.
struct Number {
  bool integral = true;
  std::int64_t i = 0;
  double d = 0;
  double as_double() const { return integral ? static_cast<double>(i) : d; }
};

// Expects a fresh Number: the integer cases set only i and rely on integral still being true.
// Objects end in the mismatch below, so convert has to resolve the default member before calling
// here.
HRESULT to_number(const VARIANT& s, Number* n) {
  switch (s.vt) {
    case VT_EMPTY: n->i = 0; return S_OK;
    // Any nonzero boolVal becomes -1, so a stored 1 and VARIANT_TRUE convert alike.
    case VT_BOOL: n->i = s.boolVal ? -1 : 0; return S_OK;
    case VT_I1: n->i = s.cVal; return S_OK;
    case VT_UI1: n->i = s.bVal; return S_OK;
    case VT_I2: n->i = s.iVal; return S_OK;
    case VT_UI2: n->i = s.uiVal; return S_OK;
    case VT_I4: n->i = s.lVal; return S_OK;
    case VT_UI4: n->i = s.ulVal; return S_OK;
    case VT_INT: n->i = s.intVal; return S_OK;
    case VT_UINT: n->i = s.uintVal; return S_OK;
    case VT_R4: n->integral = false; n->d = s.fltVal; return S_OK;
    case VT_R8: n->integral = false; n->d = s.dblVal; return S_OK;
    case VT_DATE: n->integral = false; n->d = s.date; return S_OK;
    case VT_BSTR: {
      double d = 0;
      HRESULT hr = parse_number(std::u16string_view(s.bstrVal ? s.bstrVal : u"", SysStringLen(s.bstrVal)), &d);
      if (FAILED(hr)) return hr;
      n->integral = false;
      n->d = d;
      return S_OK;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

template <class T>
HRESULT to_integer(const Number& n, T* out) {
  constexpr auto lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr auto hi = static_cast<double>(std::numeric_limits<T>::max());
  if (n.integral) {
    if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        n.i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return DISP_E_OVERFLOW;
    *out = static_cast<T>(n.i);
    return S_OK;
  }
  if (!std::isfinite(n.d)) return DISP_E_OVERFLOW;
  // The range is checked after rounding and before the cast, since casting an out-of-range double
  // is undefined. For VT_UI1, 254.5 rounds to 254 and fits, while 255.5 rounds to 256 and
  // overflows.
  double r = std::nearbyint(n.d);  // the default rounding mode: half to even
  if (r < lo || r > hi) return DISP_E_OVERFLOW;
  *out = static_cast<T>(r);
  return S_OK;
}

HRESULT to_text(const VARIANT& s, USHORT flags, std::u16string* out) {
  switch (s.vt) {
    case VT_EMPTY: out->clear(); return S_OK;
    case VT_BOOL:
      if (flags & VARIANT_ALPHABOOL) *out = s.boolVal ? u"True" : u"False";
      else *out = s.boolVal ? u"-1" : u"0";
      return S_OK;
    // Seven significant digits hide the float's binary tail, so 0.1f prints as 0.1. Larger values
    // switch to an exponent: 12345678 prints as 1.234568E+07.
    case VT_R4: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.7G", static_cast<double>(s.fltVal));
      *out = ascii16(buf);
      return S_OK;
    }
    case VT_R8: *out = com::number_to_text(s.dblVal); return S_OK;
    case VT_DATE: {
      if (!com::date_in_range(s.date)) return DISP_E_OVERFLOW;
      *out = ascii16(com::format_date(s.date));
      return S_OK;
    }
    case VT_BSTR:
      out->assign(s.bstrVal ? s.bstrVal : u"", SysStringLen(s.bstrVal));
      return S_OK;
    default: {
      Number n;
      // Once these are refused, the types that remain are all integers, which is why n.i can be
      // printed without looking at integral.
      if (s.vt == VT_NULL || s.vt == VT_ERROR || s.vt == VT_UNKNOWN || s.vt == VT_DISPATCH) return DISP_E_TYPEMISMATCH;
      HRESULT hr = to_number(s, &n);
      if (FAILED(hr)) return hr;
      *out = ascii16(std::to_string(n.i));
      return S_OK;
    }
  }
}

HRESULT convert(const VARIANT& s, USHORT flags, VARTYPE vt, VARIANT* out, int depth);

// An object reaches a scalar type through its default member.
HRESULT convert_through_value(const VARIANT& s, USHORT flags, VARTYPE vt, VARIANT* out, int depth) {
  // Depth starts at 0, so five nested default member reads are allowed and a sixth is refused.
  // Without the limit, an object whose default member is itself would recurse until the stack ran
  // out.
  if ((flags & VARIANT_NOVALUEPROP) || !s.pdispVal || depth > 4) return DISP_E_TYPEMISMATCH;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  com::Variant value;
  HRESULT hr = s.pdispVal->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none,
                                  value.get(), nullptr, nullptr);
  if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
  // inner only borrows from value, so value must stay alive until convert has put a copy of its
  // own in out.
  VARIANT inner = com::dereference(*value);
  return convert(inner, flags, vt, out, depth + 1);
}

HRESULT convert(const VARIANT& s, USHORT flags, VARTYPE vt, VARIANT* out, int depth) {
  if (s.vt == VT_DISPATCH && vt != VT_DISPATCH && vt != VT_UNKNOWN && vt != VT_EMPTY)
    return convert_through_value(s, flags, vt, out, depth);
  // A deep copy, so out owns its string or reference although s is a borrowed view. out must
  // already be initialised, because VariantCopy clears it.
  if (s.vt == vt) return VariantCopy(out, &s);
  switch (vt) {
    case VT_EMPTY:
      return S_OK;
    case VT_NULL:
      return DISP_E_TYPEMISMATCH;
    case VT_BSTR: {
      std::u16string text;
      HRESULT hr = to_text(s, flags, &text);
      if (FAILED(hr)) return hr;
      return alloc_text(text, out);
    }
    case VT_BOOL: {
      if (s.vt == VT_BSTR) {
        std::u16string_view t = trim(std::u16string_view(s.bstrVal ? s.bstrVal : u"", SysStringLen(s.bstrVal)));
        // The words are tried before numbers. Other text goes on to to_number, so "0" gives false,
        // "2" gives true and "yes" is a mismatch.
        if (iequals_ascii(t, "true") || iequals_ascii(t, "false")) {
          out->vt = VT_BOOL;
          out->boolVal = iequals_ascii(t, "true") ? VARIANT_TRUE : VARIANT_FALSE;
          return S_OK;
        }
      }
      Number n;
      HRESULT hr = to_number(s, &n);
      if (FAILED(hr)) return hr;
      out->vt = VT_BOOL;
      out->boolVal = n.as_double() != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    case VT_DATE: {
      if (s.vt == VT_BSTR) {
        std::u16string_view t(s.bstrVal ? s.bstrVal : u"", SysStringLen(s.bstrVal));
        // parse_date takes a narrow string, so only short ASCII text is offered to it. Text it
        // does not accept may still be a plain number, which is then used as the date value
        // itself.
        if (t.size() < 64 && std::all_of(t.begin(), t.end(), [](char16_t c) { return c < 0x80; })) {
          if (auto d = com::parse_date(std::string(t.begin(), t.end()))) {
            out->vt = VT_DATE;
            out->date = *d;
            return S_OK;
          }
        }
      }
      Number n;
      HRESULT hr = to_number(s, &n);
      if (FAILED(hr)) return hr;
      double d = n.as_double();
      if (!com::date_in_range(d)) return DISP_E_OVERFLOW;
      out->vt = VT_DATE;
      out->date = d;
      return S_OK;
    }
    case VT_R8: case VT_R4: {
      Number n;
      HRESULT hr = to_number(s, &n);
      if (FAILED(hr)) return hr;
      double d = n.as_double();
      if (vt == VT_R4) {
        // Only finite values can overflow: 1E39 is refused, while infinity and NaN pass through.
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
        out->vt = VT_R4;
        out->fltVal = static_cast<float>(d);
      } else {
        out->vt = VT_R8;
        out->dblVal = d;
      }
      return S_OK;
    }
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: {
      Number n;
      HRESULT hr = to_number(s, &n);
      if (FAILED(hr)) return hr;
      // to_integer takes its range from the type of the member it is given, so each member must
      // match its tag. Working in r keeps out empty when the range check fails.
      VARIANT r;
      VariantInit(&r);
      switch (vt) {
        case VT_I1: hr = to_integer(n, &r.cVal); break;
        case VT_UI1: hr = to_integer(n, &r.bVal); break;
        case VT_I2: hr = to_integer(n, &r.iVal); break;
        case VT_UI2: hr = to_integer(n, &r.uiVal); break;
        case VT_I4: hr = to_integer(n, &r.lVal); break;
        case VT_UI4: hr = to_integer(n, &r.ulVal); break;
        case VT_INT: hr = to_integer(n, &r.intVal); break;
        default: hr = to_integer(n, &r.uintVal); break;
      }
      if (FAILED(hr)) return hr;
      r.vt = vt;
      *out = r;
      return S_OK;
    }
    case VT_DISPATCH: {
      if (s.vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
      out->vt = VT_DISPATCH;
      out->pdispVal = nullptr;
      if (!s.punkVal) return S_OK;
      // A successful QueryInterface adds the reference that out then owns. On failure out is reset
      // without a release, since no reference was gained.
      if (FAILED(s.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&out->pdispVal)))) {
        VariantInit(out);
        return DISP_E_TYPEMISMATCH;
      }
      return S_OK;
    }
    case VT_UNKNOWN: {
      if (s.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
      out->vt = VT_UNKNOWN;
      out->punkVal = nullptr;
      if (!s.pdispVal) return S_OK;
      if (FAILED(s.pdispVal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&out->punkVal)))) {
        VariantInit(out);
        return DISP_E_TYPEMISMATCH;
      }
      return S_OK;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

}  // namespace

void VariantInit(VARIANT* v) {
  // All zero bytes mean VT_EMPTY. Nothing is released, so calling this on a variant that still
  // owns something leaks it.
  if (v) std::memset(v, 0, sizeof *v);
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (!valid_type(v->vt)) return DISP_E_BADVARTYPE;
  // A by-reference variant only borrows its target, so the pointer is dropped and the target stays
  // as it is.
  if (!(v->vt & VT_BYREF)) {
    switch (v->vt) {
      case VT_BSTR: SysFreeString(v->bstrVal); break;
      case VT_DISPATCH: if (v->pdispVal) v->pdispVal->Release(); break;
      case VT_UNKNOWN: if (v->punkVal) v->punkVal->Release(); break;
      default: break;
    }
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dst, const VARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  if (dst == src) return S_OK;
  if (!valid_type(src->vt)) return DISP_E_BADVARTYPE;
  // The copy is finished before dst is cleared, so a failed allocation leaves dst as it was. It
  // also lets src be a shallow view of what dst owns, which would otherwise be freed before it was
  // read.
  VARIANT copy = *src;
  if (!(src->vt & VT_BYREF)) {
    switch (src->vt) {
      case VT_BSTR: {
        bool ok;
        copy.bstrVal = copy_bstr(src->bstrVal, &ok);
        if (!ok) return E_OUTOFMEMORY;
        break;
      }
      case VT_DISPATCH: if (copy.pdispVal) copy.pdispVal->AddRef(); break;
      case VT_UNKNOWN: if (copy.punkVal) copy.punkVal->AddRef(); break;
      default: break;
    }
  }
  // dst must be an initialised variant, since its old contents are released. If its tag is
  // unknown, the new copy is released and dst stays untouched.
  HRESULT hr = VariantClear(dst);
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *dst = copy;
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dst, const VARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  if (!valid_type(src->vt)) return DISP_E_BADVARTYPE;
  VARIANT value = com::dereference(*src);
  if (!valid_type(value.vt) || (value.vt & VT_BYREF)) return DISP_E_BADVARTYPE;
  if (dst == src) {
    if (!(src->vt & VT_BYREF)) return S_OK;
    VARIANT tmp;
    VariantInit(&tmp);
    HRESULT hr = VariantCopy(&tmp, &value);
    if (FAILED(hr)) return hr;
    *dst = tmp;  // the by-reference variant owned nothing
    return S_OK;
  }
  return VariantCopy(dst, &value);
}

HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, USHORT flags, VARTYPE vt) {
  if (!dst || !src) return E_INVALIDARG;
  if ((vt & VT_BYREF) || vt == VT_VARIANT || !known_base(vt)) return DISP_E_BADVARTYPE;
  if (!valid_type(src->vt)) return DISP_E_BADVARTYPE;
  VARIANT s = com::dereference(*src);
  if (!valid_type(s.vt) || (s.vt & VT_BYREF)) return DISP_E_BADVARTYPE;
  VARIANT out;
  VariantInit(&out);
  HRESULT hr = convert(s, flags, vt, &out, 0);
  if (FAILED(hr)) {
    VariantClear(&out);
    return hr;
  }
  // Clearing waits until here because dst may be src, and s borrows its string or object from src.
  // No step after this can fail, so dst changes only on success.
  VariantClear(dst);
  *dst = out;
  return S_OK;
}

namespace com {

Variant Variant::from_long(LONG v) {
  Variant r;
  r.v_.vt = VT_I4;
  r.v_.lVal = v;
  return r;
}
Variant Variant::from_bool(bool b) {
  Variant r;
  r.v_.vt = VT_BOOL;
  r.v_.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return r;
}
Variant Variant::from_double(double d) {
  Variant r;
  r.v_.vt = VT_R8;
  r.v_.dblVal = d;
  return r;
}
Variant Variant::from_date(DATE d) {
  Variant r;
  r.v_.vt = VT_DATE;
  r.v_.date = d;
  return r;
}
Variant Variant::null() {
  Variant r;
  r.v_.vt = VT_NULL;
  return r;
}
Variant Variant::from_string(std::u16string_view s) {
  Variant r;
  // If memory runs out, r keeps the VT_EMPTY its constructor set.
  alloc_text(s, &r.v_);
  return r;
}
Variant Variant::adopt_bstr(BSTR s) {
  Variant r;
  r.v_.vt = VT_BSTR;
  r.v_.bstrVal = s;
  return r;
}
Variant Variant::from_dispatch(IDispatch* d) {
  Variant r;
  r.v_.vt = VT_DISPATCH;
  r.v_.pdispVal = d;
  if (d) d->AddRef();
  return r;
}
Variant Variant::from_unknown(IUnknown* u) {
  Variant r;
  r.v_.vt = VT_UNKNOWN;
  r.v_.punkVal = u;
  if (u) u->AddRef();
  return r;
}
Variant Variant::from_error(SCODE code) {
  Variant r;
  r.v_.vt = VT_ERROR;
  r.v_.scode = code;
  return r;
}
Variant Variant::missing() { return from_error(DISP_E_PARAMNOTFOUND); }

HRESULT Variant::copy_of(const VARIANT& src, Variant* out) { return VariantCopy(out->get(), &src); }

VARIANT dereference(const VARIANT& v) {
  VARIANT r = v;
  if (!(v.vt & VT_BYREF)) return r;
  VARTYPE base = v.vt & ~VT_BYREF;
  if (!v.byref) {
    VariantInit(&r);
    r.vt = VT_ERROR;  // a dangling reference reads as a missing argument
    r.scode = DISP_E_PARAMNOTFOUND;
    return r;
  }
  // Drops the copied pointer, so a narrow value leaves no stray bytes beside it and the early
  // returns below yield VT_EMPTY.
  VariantInit(&r);
  switch (base) {
    case VT_VARIANT: {
      const VARIANT& inner = *v.pvarVal;
      if (inner.vt & VT_BYREF) {
        // One more level at most: a variant that refers to a by-reference
        // variant reads as the value that one points at.
        if ((inner.vt & ~VT_BYREF) == VT_VARIANT) return r;  // empty: no deeper chains
        return dereference(inner);
      }
      return inner;
    }
    case VT_I1: r.cVal = *v.pcVal; break;
    case VT_UI1: r.bVal = *v.pbVal; break;
    case VT_I2: r.iVal = *v.piVal; break;
    case VT_UI2: r.uiVal = *v.puiVal; break;
    case VT_I4: r.lVal = *v.plVal; break;
    case VT_UI4: r.ulVal = *v.pulVal; break;
    case VT_INT: r.intVal = *v.pintVal; break;
    case VT_UINT: r.uintVal = *v.puintVal; break;
    case VT_R4: r.fltVal = *v.pfltVal; break;
    case VT_R8: r.dblVal = *v.pdblVal; break;
    case VT_DATE: r.date = *v.pdate; break;
    case VT_BOOL: r.boolVal = *v.pboolVal; break;
    case VT_ERROR: r.scode = *v.pscode; break;
    case VT_BSTR: r.bstrVal = *v.pbstrVal; break;
    case VT_DISPATCH: r.pdispVal = *v.ppdispVal; break;
    case VT_UNKNOWN: r.punkVal = *v.ppunkVal; break;
    default: return r;  // empty
  }
  r.vt = base;
  return r;
}

bool is_missing(const VARIANT& v) {
  VARIANT d = dereference(v);
  return d.vt == VT_ERROR && d.scode == DISP_E_PARAMNOTFOUND;
}

std::u16string number_to_text(double d) {
  char buf[40];
  // Fifteen significant digits hide binary rounding, so 0.1 + 0.2 prints as 0.3. From 1E+15
  // upwards the text switches to an exponent.
  std::snprintf(buf, sizeof buf, "%.15G", d);
  return ascii16(buf);
}

bool text_to_number(std::u16string_view text, double* out) { return SUCCEEDED(parse_number(text, out)); }

void clear_excepinfo(EXCEPINFO* e) {
  if (!e) return;
  SysFreeString(e->bstrSource);
  SysFreeString(e->bstrDescription);
  SysFreeString(e->bstrHelpFile);
  // Leaves null strings behind, so a second call does not free them again.
  std::memset(e, 0, sizeof *e);
}

}  // namespace com
