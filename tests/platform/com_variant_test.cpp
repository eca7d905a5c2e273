// Variant conversions as late binding uses them, and the automation date.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "platform/com/dispatch_table.h"
#include "platform/com/variant.h"

namespace {

std::u16string text_of(const com::Variant& v) {
  return v.vt() == VT_BSTR ? std::u16string(v->bstrVal, SysStringLen(v->bstrVal)) : u"<not text>";
}

TEST(ComVariant, ChangeTypeToNumbersAndBooleans) {
  struct Case {
    const char* what;
    com::Variant src;
    VARTYPE to;
    HRESULT hr;
    double expected;  // read as the target type
  };
  std::vector<Case> cases;
  auto add = [&](const char* w, com::Variant s, VARTYPE t, HRESULT h, double e) {
    cases.push_back({w, std::move(s), t, h, e});
  };
  add("text to I4", com::Variant::from_string(u"-17"), VT_I4, S_OK, -17);
  add("text with blanks and exponent", com::Variant::from_string(u"  1.5e2 "), VT_I4, S_OK, 150);
  add("plus sign", com::Variant::from_string(u"+8"), VT_I4, S_OK, 8);
  add("half rounds to even (down)", com::Variant::from_double(0.5), VT_I4, S_OK, 0);
  add("half rounds to even (up)", com::Variant::from_double(1.5), VT_I4, S_OK, 2);
  add("negative half", com::Variant::from_double(-2.5), VT_I4, S_OK, -2);
  add("I4 range top", com::Variant::from_double(2147483647.0), VT_I4, S_OK, 2147483647.0);
  add("I4 overflow", com::Variant::from_double(2147483648.0), VT_I4, DISP_E_OVERFLOW, 0);
  add("I2 overflow", com::Variant::from_long(40000), VT_I2, DISP_E_OVERFLOW, 0);
  add("UI4 from negative", com::Variant::from_long(-1), VT_UI4, DISP_E_OVERFLOW, 0);
  add("not a number", com::Variant::from_string(u"12abc"), VT_I4, DISP_E_TYPEMISMATCH, 0);
  add("empty text", com::Variant::from_string(u""), VT_I4, DISP_E_TYPEMISMATCH, 0);
  add("infinity text", com::Variant::from_string(u"inf"), VT_R8, DISP_E_TYPEMISMATCH, 0);
  add("huge text", com::Variant::from_string(u"1e999"), VT_R8, DISP_E_OVERFLOW, 0);
  add("non-ASCII digits", com::Variant::from_string(u"１２"), VT_I4, DISP_E_TYPEMISMATCH, 0);
  add("empty to I4", com::Variant(), VT_I4, S_OK, 0);
  add("null to I4", com::Variant::null(), VT_I4, DISP_E_TYPEMISMATCH, 0);
  add("bool to I4", com::Variant::from_bool(true), VT_I4, S_OK, -1);
  add("missing marker to I4", com::Variant::missing(), VT_I4, DISP_E_TYPEMISMATCH, 0);
  add("I4 to R8", com::Variant::from_long(7), VT_R8, S_OK, 7);
  add("number to bool", com::Variant::from_long(2), VT_BOOL, S_OK, VARIANT_TRUE);
  add("zero to bool", com::Variant::from_double(0.0), VT_BOOL, S_OK, VARIANT_FALSE);
  add("True text to bool", com::Variant::from_string(u"tRuE"), VT_BOOL, S_OK, VARIANT_TRUE);
  add("False text to bool", com::Variant::from_string(u"False"), VT_BOOL, S_OK, VARIANT_FALSE);
  add("numeric text to bool", com::Variant::from_string(u"0"), VT_BOOL, S_OK, VARIANT_FALSE);
  add("other text to bool", com::Variant::from_string(u"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, 0);
  add("number to date", com::Variant::from_long(45296), VT_DATE, S_OK, 45296);
  add("date out of range", com::Variant::from_double(1e9), VT_DATE, DISP_E_OVERFLOW, 0);
  for (auto& c : cases) {
    com::Variant dst = com::Variant::from_string(u"untouched");
    HRESULT hr = VariantChangeType(dst.get(), c.src.get(), 0, c.to);
    EXPECT_EQ(hr, c.hr) << c.what;
    if (FAILED(hr)) {
      EXPECT_EQ(text_of(dst), u"untouched") << c.what << ": a failed conversion leaves the target alone";
      continue;
    }
    ASSERT_EQ(dst.vt(), c.to) << c.what;
    double got = c.to == VT_I4 ? dst->lVal : c.to == VT_R8 ? dst->dblVal : c.to == VT_BOOL ? dst->boolVal
               : c.to == VT_DATE ? dst->date : c.to == VT_I2 ? dst->iVal : dst->ulVal;
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(ComVariant, ChangeTypeToText) {
  struct Case {
    const char* what;
    com::Variant src;
    USHORT flags;
    std::u16string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"integer", com::Variant::from_long(-2147483647 - 1), 0, u"-2147483648"});
  cases.push_back({"double", com::Variant::from_double(0.1), 0, u"0.1"});
  cases.push_back({"double with 15 digits", com::Variant::from_double(3.141592653589793), 0, u"3.14159265358979"});
  cases.push_back({"true", com::Variant::from_bool(true), 0, u"-1"});
  cases.push_back({"false as word", com::Variant::from_bool(false), VARIANT_ALPHABOOL, u"False"});
  cases.push_back({"empty", com::Variant(), 0, u""});
  cases.push_back({"date and time", com::Variant::from_date(45296.4307291667), 0, u"2024-01-05 10:20:15"});
  cases.push_back({"date at midnight", com::Variant::from_date(2.0), 0, u"1900-01-01"});
  for (auto& c : cases) {
    com::Variant dst;
    ASSERT_EQ(VariantChangeType(dst.get(), c.src.get(), c.flags, VT_BSTR), S_OK) << c.what;
    EXPECT_EQ(text_of(dst), c.expected) << c.what;
  }
  com::Variant null = com::Variant::null();
  EXPECT_EQ(null.change_type(VT_BSTR), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(null.vt(), VT_NULL);

  // Text to a date and back.
  com::Variant d = com::Variant::from_string(u"2024/01/05 10:20:15");
  ASSERT_EQ(d.change_type(VT_DATE), S_OK);
  EXPECT_NEAR(d->date, 45296.4307291667, 1e-9);
  ASSERT_EQ(d.change_type(VT_BSTR), S_OK);
  EXPECT_EQ(text_of(d), u"2024-01-05 10:20:15");
  com::Variant bad = com::Variant::from_string(u"2024-02-30");
  EXPECT_EQ(bad.change_type(VT_DATE), DISP_E_TYPEMISMATCH);
}

TEST(ComVariant, CopiesAreDeepAndClearsRelease) {
  // Embedded zero units and an odd byte length survive a copy.
  const char bytes[] = {'a', 0, 'b'};
  com::Variant s = com::Variant::adopt_bstr(SysAllocStringByteLen(bytes, 3));
  com::Variant copy;
  ASSERT_EQ(com::Variant::copy_of(*s, &copy), S_OK);
  ASSERT_EQ(copy.vt(), VT_BSTR);
  EXPECT_NE(copy->bstrVal, s->bstrVal);
  EXPECT_EQ(SysStringByteLen(copy->bstrVal), 3u);
  EXPECT_EQ(std::memcmp(copy->bstrVal, bytes, 3), 0);

  // A null page string stays null.
  com::Variant null_text = com::Variant::adopt_bstr(nullptr);
  com::Variant null_copy;
  ASSERT_EQ(com::Variant::copy_of(*null_text, &null_copy), S_OK);
  EXPECT_EQ(null_copy->bstrVal, nullptr);

  // By-reference: VariantCopy keeps the reference, VariantCopyInd the value.
  BSTR target = SysAllocString(u"ref");
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BSTR | VT_BYREF;
  ref.pbstrVal = &target;
  com::Variant kept, value;
  ASSERT_EQ(VariantCopy(kept.get(), &ref), S_OK);
  EXPECT_EQ(kept.vt(), VT_BSTR | VT_BYREF);
  ASSERT_EQ(VariantCopyInd(value.get(), &ref), S_OK);
  ASSERT_EQ(value.vt(), VT_BSTR);
  EXPECT_NE(value->bstrVal, target);
  kept.clear();  // owns nothing: must not free target
  EXPECT_EQ(std::u16string(target), u"ref");
  SysFreeString(target);

  VARIANT unknown_type;
  VariantInit(&unknown_type);
  unknown_type.vt = 0x00FF;
  EXPECT_EQ(VariantClear(&unknown_type), DISP_E_BADVARTYPE);
  com::Variant any;
  EXPECT_EQ(VariantChangeType(any.get(), any.get(), 0, VT_I4 | VT_BYREF), DISP_E_BADVARTYPE);
}

// An object with a default member converts through it.
struct IValue : IDispatch {
  static constexpr IID iid = com::make_guid("6B1E0A10-2F43-4C55-9A01-0000000000B1");
  virtual HRESULT get_Value(LONG* out) = 0;
};
constexpr com::MemberInfo kValueMembers[] = {
    com::get<&IValue::get_Value>("Value", DISPID_VALUE, u"property Value", VT_I4),
};
constexpr com::InterfaceInfo kValueInfo{"IValue", IValue::iid, nullptr, kValueMembers, nullptr};
class ValueObject final : public com::Object<com::Dispatch<IValue, kValueInfo>> {
 public:
  HRESULT get_Value(LONG* out) override {
    *out = 42;
    return S_OK;
  }
  static inline int alive = 0;
  ValueObject() { ++alive; }
  ~ValueObject() override { --alive; }

 protected:
  void* find_interface(REFIID iid) override {
    return iid == IID_IDispatch || iid == IValue::iid ? static_cast<IValue*>(this) : nullptr;
  }
};

TEST(ComVariant, ObjectsConvertThroughTheirDefaultMemberAndAreReleased) {
  {
    auto obj = com::make_object<ValueObject>();
    com::Variant v = com::Variant::from_dispatch(obj.get());
    com::Variant text;
    ASSERT_EQ(VariantChangeType(text.get(), v.get(), 0, VT_BSTR), S_OK);
    EXPECT_EQ(text_of(text), u"42");
    EXPECT_EQ(VariantChangeType(text.get(), v.get(), VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
    com::Variant unk;
    ASSERT_EQ(VariantChangeType(unk.get(), v.get(), 0, VT_UNKNOWN), S_OK);
    EXPECT_TRUE(com::same_object(unk->punkVal, obj.get()));
  }
  EXPECT_EQ(ValueObject::alive, 0);
}

TEST(ComDate, CalendarConversions) {
  struct Case {
    WORD y, m, d, hh, mm, ss;
    DATE value;
  };
  const Case cases[] = {
      {1899, 12, 30, 0, 0, 0, 0.0},     {1899, 12, 29, 6, 0, 0, -1.25},  {1900, 1, 1, 0, 0, 0, 2.0},
      {2024, 1, 5, 12, 0, 0, 45296.5},  {2000, 2, 29, 0, 0, 0, 36585.0}, {100, 1, 1, 0, 0, 0, -657434.0},
      {9999, 12, 31, 0, 0, 0, 2958465.0},
  };
  for (const auto& c : cases) {
    SYSTEMTIME st{c.y, c.m, 0, c.d, c.hh, c.mm, c.ss, 0};
    DATE d = 0;
    ASSERT_TRUE(SystemTimeToVariantTime(&st, &d)) << c.y;
    EXPECT_DOUBLE_EQ(d, c.value) << c.y;
    SYSTEMTIME back{};
    ASSERT_TRUE(VariantTimeToSystemTime(c.value, &back)) << c.y;
    EXPECT_EQ(back.wYear, c.y);
    EXPECT_EQ(back.wMonth, c.m);
    EXPECT_EQ(back.wDay, c.d);
    EXPECT_EQ(back.wHour, c.hh);
  }
  SYSTEMTIME bad{2023, 2, 0, 29, 0, 0, 0, 0};
  DATE d;
  EXPECT_FALSE(SystemTimeToVariantTime(&bad, &d));
  SYSTEMTIME out;
  EXPECT_FALSE(VariantTimeToSystemTime(3e6, &out));
  EXPECT_FALSE(VariantTimeToSystemTime(std::nan(""), &out));

  // Unix time and back, including before 1899-12-30.
  EXPECT_DOUBLE_EQ(*com::date_from_unix_seconds(0), 25569.0);
  for (double secs : {0.0, 1704457215.0, -2209161600.0 - 64800.0, -2209161600.0 - 86400.0 * 3 + 3600.0}) {
    auto date = com::date_from_unix_seconds(secs);
    ASSERT_TRUE(date);
    EXPECT_NEAR(com::unix_seconds_from_date(*date), secs, 1e-3);
  }
  EXPECT_DOUBLE_EQ(*com::date_from_unix_seconds(-2209161600.0 - 64800.0), -1.25);
}

}  // namespace
