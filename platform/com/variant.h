// Variants: the tagged values that late binding passes around, with the
// platform's VariantInit/Clear/Copy/ChangeType and an owning wrapper.
//
// Types held: VT_EMPTY, VT_NULL, VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4,
// VT_INT, VT_UINT, VT_R4, VT_R8, VT_DATE, VT_BSTR (an owned page string),
// VT_DISPATCH and VT_UNKNOWN (an owned reference, possibly null), VT_ERROR
// (a result code; DISP_E_PARAMNOTFOUND marks an omitted optional argument)
// and VT_BOOL (VARIANT_TRUE is -1). Any of these or VT_VARIANT may be combined
// with VT_BYREF: the variant then points at a value owned by someone else.
#pragma once

#include <string>
#include <string_view>

#include "platform/bstr.h"
#include "platform/com/date.h"
#include "platform/com/unknown.h"
#include "platform/types.h"

struct IDispatch;

using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using SCODE = std::int32_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using CHAR = char;
using INT = int;
using UINT = unsigned int;  // the same alias as platform/codepage.h

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_TYPEMASK = 0x0FFF,
  VT_BYREF = 0x4000,
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    BYTE* pbVal;
    SHORT* piVal;
    LONG* plVal;
    float* pfltVal;
    double* pdblVal;
    VARIANT_BOOL* pboolVal;
    SCODE* pscode;
    DATE* pdate;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    VARIANT* pvarVal;
    CHAR* pcVal;
    USHORT* puiVal;
    ULONG* pulVal;
    INT* pintVal;
    UINT* puintVal;
    void* byref;
  };
};
using VARIANTARG = VARIANT;

// Flags of VariantChangeType.
constexpr USHORT VARIANT_NOVALUEPROP = 0x1;  // do not read an object's default member
constexpr USHORT VARIANT_ALPHABOOL = 0x2;    // booleans become "True"/"False" rather than "-1"/"0"

void VariantInit(VARIANT* v);
// Releases what the variant owns and makes it empty; DISP_E_BADVARTYPE for an
// unknown type (the variant is then left alone).
HRESULT VariantClear(VARIANT* v);
// dst becomes a deep copy of src (dst cleared first); a by-reference source
// stays by reference.
HRESULT VariantCopy(VARIANT* dst, const VARIANT* src);
// As VariantCopy, but a by-reference source is copied as the value it points at.
HRESULT VariantCopyInd(VARIANT* dst, const VARIANT* src);
// dst becomes src converted to vt (dst may be src). Numbers, booleans, dates
// and strings convert among each other; a number out of the target's range
// gives DISP_E_OVERFLOW, text that does not read as the target type
// DISP_E_TYPEMISMATCH, an object converts through its default member (unless
// VARIANT_NOVALUEPROP), VT_NULL converts to nothing but itself. Floating
// values round half to even when they become integers. On failure dst is
// left unchanged.
HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, USHORT flags, VARTYPE vt);

namespace com {

// Owns one variant; clears it on destruction.
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  Variant(Variant&& o) noexcept : v_(o.v_) { VariantInit(&o.v_); }
  Variant& operator=(Variant&& o) noexcept {
    if (this != &o) {
      VariantClear(&v_);
      v_ = o.v_;
      VariantInit(&o.v_);
    }
    return *this;
  }
  ~Variant() { VariantClear(&v_); }

  static Variant from_long(LONG v);
  static Variant from_bool(bool b);
  static Variant from_double(double d);
  static Variant from_date(DATE d);
  static Variant null();
  // A copy of the text as a page string; empty variant if memory runs out.
  static Variant from_string(std::u16string_view s);
  // Takes ownership of the page string.
  static Variant adopt_bstr(BSTR s);
  // Add a reference of their own.
  static Variant from_dispatch(IDispatch* d);
  static Variant from_unknown(IUnknown* u);
  static Variant from_error(SCODE code);
  // The marker of an omitted optional argument (VT_ERROR, DISP_E_PARAMNOTFOUND).
  static Variant missing();
  // Deep copy; fails only for lack of memory or an unknown type.
  static HRESULT copy_of(const VARIANT& src, Variant* out);

  VARTYPE vt() const { return v_.vt; }
  bool is_missing() const { return v_.vt == VT_ERROR && v_.scode == DISP_E_PARAMNOTFOUND; }
  const VARIANT& operator*() const { return v_; }
  const VARIANT* operator->() const { return &v_; }
  VARIANT* get() { return &v_; }
  const VARIANT* get() const { return &v_; }
  // Clears the held value and exposes the variant to an out parameter.
  VARIANT* out() {
    VariantClear(&v_);
    return &v_;
  }
  // Gives up ownership of the value.
  VARIANT release() {
    VARIANT r = v_;
    VariantInit(&v_);
    return r;
  }
  void clear() { VariantClear(&v_); }
  // Converts in place; the value is unchanged on failure.
  HRESULT change_type(VARTYPE vt, USHORT flags = 0) { return VariantChangeType(&v_, &v_, flags, vt); }

 private:
  VARIANT v_;
};

// True when the variant (after following one by-reference level) is the
// omitted-argument marker.
bool is_missing(const VARIANT& v);
// Follows VT_BYREF (and a by-reference VT_VARIANT) to the value; a shallow
// view that owns nothing.
VARIANT dereference(const VARIANT& v);

// Number <-> text, as VariantChangeType writes and reads them.
std::u16string number_to_text(double d);
bool text_to_number(std::u16string_view text, double* out);

}  // namespace com
