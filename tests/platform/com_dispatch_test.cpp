// Late binding through a description table: a small widget class declared
// once, called only through GetIDsOfNames and Invoke as a script host would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/dispatch_table.h"
#include "platform/com/error_info.h"

namespace {

// The interface that the tests call only by name or id. Every method returns an HRESULT, and a
// method with a result writes it through its last parameter. The table below binds each method by
// member pointer and lists its inputs in order, so a changed signature needs the matching table
// row changed too.
struct IWidget : IDispatch {
  static constexpr IID iid = com::make_guid("6B1E0A10-2F43-4C55-9A01-0000000000A1");
  virtual HRESULT get_Name(BSTR* out) = 0;
  virtual HRESULT put_Name(BSTR value) = 0;
  virtual HRESULT Sum(LONG a, LONG b, VARIANT_BOOL negate, LONG* out) = 0;
  virtual HRESULT Greet(BSTR who, BSTR greeting, BSTR* out) = 0;
  virtual HRESULT Fail(LONG code, BSTR text) = 0;
  virtual HRESULT get_Item(LONG index, VARIANT* out) = 0;
  virtual HRESULT Echo(VARIANT value, VARIANT* out) = 0;
  virtual HRESULT Describe(LONG number, BSTR text, VARIANT any, BSTR* out) = 0;
  virtual HRESULT When(DATE d, LONG* year) = 0;
  virtual HRESULT Take(IUnknown* object, VARIANT_BOOL* present) = 0;
  virtual HRESULT Five() = 0;
  virtual HRESULT get_Self(IWidget** out) = 0;
};

// Adds an interface id but no methods. Widget's dispatch therefore answers with a type that
// differs from the one its members are declared on, which tests lookup through a base description.
struct IWidgetExt : IWidget {
  static constexpr IID iid = com::make_guid("6B1E0A10-2F43-4C55-9A01-0000000000A2");
};

// Each row ties a name and dispatch id to a method, its help text, its inputs and its result type.
// Name has two rows with the same id 1, so the Invoke flags decide between reading and writing.
// Parameters made with `in` are required, while the `opt` forms supply a value when the caller
// leaves the argument out.
constexpr com::MemberInfo kWidgetMembers[] = {
    com::get<&IWidget::get_Name>("Name", 1, u"property Name", VT_BSTR),
    com::put<&IWidget::put_Name>("Name", 1, u"property Name", com::param::value(VT_BSTR)),
    com::method<&IWidget::Sum>("Sum", 2, u"method Sum",
                               {com::param::in("a", VT_I4), com::param::opt("b", VT_I4, 10),
                                com::param::opt_bool("negate", false)},
                               VT_I4),
    com::method<&IWidget::Greet>("Greet", 3, u"方法Greet",
                                 {com::param::in("who", VT_BSTR), com::param::opt_text("greeting", u"你好")},
                                 VT_BSTR),
    com::method<&IWidget::Fail>("Fail", 4, u"method Fail",
                                {com::param::in("code", VT_I4), com::param::opt("text", VT_BSTR)}),
    com::get<&IWidget::get_Item>("Item", DISPID_VALUE, u"property Item", VT_VARIANT, nullptr,
                                 {com::param::in("index", VT_I4)}),
    com::method<&IWidget::Echo>("Echo", 5, u"method Echo", {com::param::none("value", VT_VARIANT)}, VT_VARIANT),
    com::method<&IWidget::Describe>("Describe", 6, u"method Describe",
                                    {com::param::opt("number", VT_I4, "OPTION"), com::param::opt("text", VT_BSTR),
                                     com::param::opt("any", VT_VARIANT)},
                                    VT_BSTR),
    com::method<&IWidget::When>("When", 7, u"method When", {com::param::in("d", VT_DATE)}, VT_I4),
    com::method<&IWidget::Take>("Take", 8, u"method Take", {com::param::in("object", VT_UNKNOWN)}, VT_BOOL),
    com::method<&IWidget::Five>("Five", 9, u"method Five"),
    com::get<&IWidget::get_Self>("Self", 10, u"property Self", VT_DISPATCH, "IWidget"),
};
constexpr com::InterfaceInfo kWidgetInfo{"IWidget", IWidget::iid, nullptr, kWidgetMembers, u"IWidget Interface"};
// The member list is empty and the base pointer leads to kWidgetInfo, so Sum or Name is found here
// only by following that pointer.
constexpr com::InterfaceInfo kWidgetExtInfo{"IWidgetExt", IWidgetExt::iid, &kWidgetInfo, {}, u"IWidgetExt Interface"};

// Keeps error records for IWidget only (not for the derived IWidgetExt that
// its dispatch answers with), as the control does.
class Widget final : public com::Object<com::Dispatch<IWidgetExt, kWidgetExtInfo>, ISupportErrorInfo> {
 public:
  // Passing false makes find_interface refuse ISupportErrorInfo, so a caller cannot learn that the
  // object keeps error records.
  explicit Widget(bool error_support = true) : error_support_(error_support) {}

  // The result is a newly allocated string that the caller must free, so a later put_Name cannot
  // change it.
  HRESULT get_Name(BSTR* out) override {
    *out = SysAllocStringLen(name_.data(), static_cast<ULONG>(name_.size()));
    return S_OK;
  }
  HRESULT put_Name(BSTR value) override {
    // A null BSTR is a valid empty string. SysStringLen gives 0 for it, and the u"" stands in so
    // that assign never receives a null pointer.
    name_.assign(value ? value : u"", SysStringLen(value));
    return S_OK;
  }
  // Any nonzero negate counts as true, including VARIANT_TRUE, which is -1. For example, a=1, b=10
  // and negate set give -11.
  HRESULT Sum(LONG a, LONG b, VARIANT_BOOL negate, LONG* out) override {
    *out = negate ? -(a + b) : a + b;
    return S_OK;
  }
  HRESULT Greet(BSTR who, BSTR greeting, BSTR* out) override {
    // Lengths come from the BSTR prefix and not from a search for a terminator, so embedded null
    // characters are kept.
    std::u16string s(greeting, SysStringLen(greeting));
    s += u",";
    s.append(who, SysStringLen(who));
    *out = SysAllocStringLen(s.data(), static_cast<ULONG>(s.size()));
    return S_OK;
  }
  HRESULT Fail(LONG code, BSTR text) override {
    // A record is made only when a text is given. The tests use this to produce the same kind of
    // failure with and without a record.
    if (text) {
      com::Ptr<ICreateErrorInfo> create;
      CreateErrorInfo(create.out());
      create->SetDescription(text);
      create->SetSource(u"Test.Widget.1");
      // The record names IWidget, the one interface that InterfaceSupportsErrorInfo accepts.
      create->SetGUID(IWidget::iid);
      // ICreateErrorInfo fills the record and IErrorInfo reads it, so the object is queried for
      // the second interface before it is set. The thread slot holds its own reference, which lets
      // both local pointers go at the end of the block.
      SetErrorInfo(0, create.query<IErrorInfo>().get());
    }
    return code;
  }
  HRESULT get_Item(LONG index, VARIANT* out) override {
    // Indexes start at 1. A lower one fails before out is touched and leaves no error record, so
    // the caller sees the plain E_INVALIDARG.
    if (index < 1) return E_INVALIDARG;
    out->vt = VT_I4;
    out->lVal = index * 100;
    return S_OK;
  }
  // VariantCopy duplicates a string or adds a reference to an object, so the result outlives the
  // argument. It also clears the destination first, so out must already hold a valid variant.
  HRESULT Echo(VARIANT value, VARIANT* out) override { return VariantCopy(out, &value); }
  // Shows what arrived for each argument. A null text and an empty one are told apart by the
  // pointer, and the missing marker is told apart from a real value. With everything omitted the
  // result is "0|null|missing".
  HRESULT Describe(LONG number, BSTR text, VARIANT any, BSTR* out) override {
    std::u16string s = com::number_to_text(number) + u"|" + (text ? u"text" : u"null") + u"|" +
                       (com::is_missing(any) ? u"missing" : u"given");
    *out = SysAllocStringLen(s.data(), static_cast<ULONG>(s.size()));
    return S_OK;
  }
  HRESULT When(DATE d, LONG* year) override {
    SYSTEMTIME st{};
    // The conversion returns zero for a date outside its range, and st would then hold no usable
    // year.
    if (!VariantTimeToSystemTime(d, &st)) return E_INVALIDARG;
    *year = st.wYear;
    return S_OK;
  }
  HRESULT Take(IUnknown* object, VARIANT_BOOL* present) override {
    *present = object ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  // 5 is not negative, so it counts as success although it is not S_OK. Dispatch has to hand it
  // back unchanged.
  HRESULT Five() override { return 5; }
  HRESULT get_Self(IWidget** out) override {
    // The caller receives a reference that it must release, so one is added before the pointer is
    // handed out.
    AddRef();
    *out = this;
    return S_OK;
  }

  // IWidgetExt gets S_FALSE even though the dispatch answers with that type. The record from Fail
  // reaches the caller only if the question is asked about IWidget, the interface that declares
  // the member.
  HRESULT InterfaceSupportsErrorInfo(REFIID iid) override { return iid == IWidget::iid ? S_OK : S_FALSE; }

 protected:
  void* find_interface(REFIID iid) override {
    // All three ids share one pointer because IWidgetExt derives from IWidget, which derives from
    // IDispatch. No reference is added here.
    if (iid == IID_IDispatch || iid == IWidget::iid || iid == IWidgetExt::iid) return static_cast<IWidgetExt*>(this);
    // The cast matters because the result is a void pointer. ISupportErrorInfo is a separate base
    // with its own address, and returning the IWidgetExt pointer for it would call through the
    // wrong method table.
    if (error_support_ && iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
  }

 private:
  bool error_support_;
  std::u16string name_ = u"widget";
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Error records belong to the thread and outlive a test, so the slot is emptied before the
    // object is used.
    SetErrorInfo(0, nullptr);
    widget_ = com::make_object<Widget>();
    disp_ = widget_.query<IDispatch>();
    ASSERT_TRUE(disp_);
  }

  // The expectation does not stop the test. On a failed lookup the caller goes on with whatever id
  // is in d, and the failure message carries the name.
  DISPID id(std::u16string_view name) {
    DISPID d = DISPID_UNKNOWN;
    EXPECT_EQ(com::get_dispid(disp_.get(), name, &d), S_OK) << std::string(name.begin(), name.end());
    return d;
  }

  // Calls a member by name with the arguments in declared order.
  HRESULT call(std::u16string_view name, std::vector<com::Variant> args, com::Variant* result,
               WORD flags = DISPATCH_METHOD | DISPATCH_PROPERTYGET) {
    // These are shallow copies of the variants. The strings and objects still belong to args,
    // which lives until the call has returned, so raw must not be cleared.
    std::vector<VARIANT> raw;
    for (auto& a : args) raw.push_back(*a);
    // Frees the strings left by an earlier call, because the same EXCEPINFO is reused within a
    // test.
    com::clear_excepinfo(&excep_);
    // 99 lies outside the argument positions used here, so a different value afterwards shows that
    // Invoke wrote it.
    arg_err_ = 99;
    return com::call(disp_.get(), id(name), flags, raw, result ? result->out() : nullptr, &excep_, &arg_err_);
  }

  static std::u16string text(const com::Variant& v) {
    EXPECT_EQ(v.vt(), VT_BSTR);
    // The type is tested again because EXPECT_EQ carries on after a mismatch, and bstrVal must not
    // be read from a variant of another type.
    return v.vt() == VT_BSTR ? std::u16string(v->bstrVal, SysStringLen(v->bstrVal)) : std::u16string();
  }

  // The last call of a test may have left strings in excep_, and no later call would free them.
  void TearDown() override { com::clear_excepinfo(&excep_); }

  com::Ptr<Widget> widget_;
  com::Ptr<IDispatch> disp_;
  EXCEPINFO excep_{};
  UINT arg_err_ = 99;
};

TEST_F(DispatchTest, NamesResolveCaseInsensitivelyWithParameters) {
  for (const char16_t* name : {u"Sum", u"sum", u"SUM", u"sUm"}) EXPECT_EQ(id(name), 2);
  EXPECT_EQ(id(u"item"), DISPID_VALUE);

  // The first name is the member and the rest are its parameters. A parameter's id is its
  // zero-based position, so Greeting, the second one, gets 1. One unknown name fails the whole
  // call, yet the other ids are still filled in.
  std::u16string member = u"GREET", p1 = u"Greeting", p2 = u"nobody";
  LPOLESTR names[3] = {member.data(), p1.data(), p2.data()};
  DISPID ids[3] = {};
  EXPECT_EQ(disp_->GetIDsOfNames(IID_NULL, names, 3, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 3);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], DISPID_UNKNOWN);

  // Starts at 0, which is itself a valid id (DISPID_VALUE), so the check below proves that a
  // failed lookup overwrites it.
  DISPID unknown = 0;
  EXPECT_EQ(com::get_dispid(disp_.get(), u"NoSuchMember", &unknown), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(unknown, DISPID_UNKNOWN);
  // The interface id argument is reserved and has to be IID_NULL, even when the names are good.
  EXPECT_EQ(disp_->GetIDsOfNames(IWidget::iid, names, 1, 0, ids), DISP_E_UNKNOWNINTERFACE);
}

TEST_F(DispatchTest, OmittedOptionalArgumentsTakeTheirDefaults) {
  com::Variant r;
  // The vector is filled by push_back inside a lambda because elements of an initializer list can
  // only be copied, not moved out.
  ASSERT_EQ(call(u"Sum", [] { std::vector<com::Variant> v; v.push_back(com::Variant::from_long(1)); return v; }(), &r), S_OK);
  EXPECT_EQ(r.vt(), VT_I4);
  EXPECT_EQ(r->lVal, 11);  // b defaults to 10, negate to false

  // An explicit missing marker counts as omitted, also in the middle.
  std::vector<com::Variant> args;
  args.push_back(com::Variant::from_long(1));
  args.push_back(com::Variant::missing());
  // The marker in the middle keeps negate in third place while b still takes its default: -(1 +
  // 10) = -11.
  args.push_back(com::Variant::from_bool(true));
  ASSERT_EQ(call(u"Sum", std::move(args), &r), S_OK);
  EXPECT_EQ(r->lVal, -11);

  std::vector<com::Variant> greet;
  greet.push_back(com::Variant::from_string(u"张三"));
  ASSERT_EQ(call(u"Greet", std::move(greet), &r), S_OK);
  EXPECT_EQ(text(r), u"你好,张三");

  // Optional parameters without a declared default: the type's zero, and the
  // missing marker for a variant.
  ASSERT_EQ(call(u"Describe", {}, &r), S_OK);
  // The number becomes 0, the text a null pointer and the variant the missing marker.
  EXPECT_EQ(text(r), u"0|null|missing");
  std::vector<com::Variant> all;
  all.push_back(com::Variant::from_long(7));
  // An empty string still arrives as a non-null BSTR, so Describe reports "text". In the same way
  // the 0 passed for the variant counts as given.
  all.push_back(com::Variant::from_string(u""));
  all.push_back(com::Variant::from_long(0));
  ASSERT_EQ(call(u"Describe", std::move(all), &r), S_OK);
  EXPECT_EQ(text(r), u"7|text|given");
}

TEST_F(DispatchTest, ArgumentsAreCoercedToTheDeclaredTypes) {
  struct Case {
    const char* what;
    com::Variant a;
    LONG expected;
  };
  std::vector<Case> cases;
  // Each case passes only a, so the expected value is the converted argument plus the default 10.
  // Here " 42 " becomes 42 with the spaces ignored, giving 52.
  cases.push_back({"text", com::Variant::from_string(u" 42 "), 52});
  // 2.5 lies halfway between 2 and 3 and goes to the even 2, so the sum is 12 and not 13.
  cases.push_back({"double rounds half to even", com::Variant::from_double(2.5), 12});
  // True converts to -1, as VARIANT_TRUE does, so the sum is 9.
  cases.push_back({"boolean true", com::Variant::from_bool(true), 9});
  // An empty variant converts to 0 and is not treated as omitted. An omitted a would fail, because
  // it has no default.
  cases.push_back({"empty", com::Variant(), 10});
  for (auto& c : cases) {
    std::vector<com::Variant> args;
    args.push_back(std::move(c.a));
    com::Variant r;
    ASSERT_EQ(call(u"Sum", std::move(args), &r), S_OK) << c.what;
    EXPECT_EQ(r->lVal, c.expected) << c.what;
  }

  // A by-reference argument is read through.
  LONG ref = 5;
  VARIANT byref;
  VariantInit(&byref);
  byref.vt = VT_I4 | VT_BYREF;
  // The variant borrows the address of ref and owns nothing, so it needs no clearing, but ref must
  // stay in scope during the call.
  byref.plVal = &ref;
  com::Variant r;
  ASSERT_EQ(com::call(disp_.get(), 2, DISPATCH_METHOD, std::span<const VARIANT>(&byref, 1), r.out()), S_OK);
  EXPECT_EQ(r->lVal, 15);

  // Text to a date, and a number to a boolean.
  std::vector<com::Variant> when;
  when.push_back(com::Variant::from_string(u"2024-01-05 10:20:30"));
  ASSERT_EQ(call(u"When", std::move(when), &r), S_OK);
  EXPECT_EQ(r->lVal, 2024);
  std::vector<com::Variant> sum;
  sum.push_back(com::Variant::from_long(1));
  sum.push_back(com::Variant::from_long(1));
  // Any nonzero number converts to true, so the result is -(1 + 1) = -2.
  sum.push_back(com::Variant::from_long(2));
  ASSERT_EQ(call(u"Sum", std::move(sum), &r), S_OK);
  EXPECT_EQ(r->lVal, -2);

  // A null object reaches an object parameter as a null reference.
  std::vector<com::Variant> take;
  take.push_back(com::Variant::null());
  ASSERT_EQ(call(u"Take", std::move(take), &r), S_OK);
  EXPECT_EQ(r->boolVal, VARIANT_FALSE);
  std::vector<com::Variant> take2;
  take2.push_back(com::Variant::from_dispatch(disp_.get()));
  ASSERT_EQ(call(u"Take", std::move(take2), &r), S_OK);
  EXPECT_EQ(r->boolVal, VARIANT_TRUE);
}

// Sum takes one to three arguments, so none and four are both rejected by count. Conversion errors
// come with the position of the argument at fault.
TEST_F(DispatchTest, WrongCountsAndTypesGiveTheDispatchErrors) {
  com::Variant r;
  EXPECT_EQ(call(u"Sum", {}, &r), DISP_E_BADPARAMCOUNT);
  std::vector<com::Variant> four;
  for (int i = 0; i < 4; ++i) four.push_back(com::Variant::from_long(i));
  EXPECT_EQ(call(u"Sum", std::move(four), &r), DISP_E_BADPARAMCOUNT);

  // The bad argument is named by its position in rgvarg (reverse order).
  std::vector<com::Variant> bad;
  bad.push_back(com::Variant::from_long(1));
  bad.push_back(com::Variant::from_string(u"twelve"));
  EXPECT_EQ(call(u"Sum", std::move(bad), &r), DISP_E_TYPEMISMATCH);
  // With two arguments the second declared one is stored first, so "twelve" sits at index 0.
  EXPECT_EQ(arg_err_, 0u);
  std::vector<com::Variant> bad_first;
  // The text is a valid number but far too large for VT_I4, and this too is reported as a type
  // mismatch. As the first of three arguments it sits at index 3 - 1 - 0 = 2.
  bad_first.push_back(com::Variant::from_string(u"1e99"));
  bad_first.push_back(com::Variant::from_long(1));
  bad_first.push_back(com::Variant::from_bool(false));
  EXPECT_EQ(call(u"Sum", std::move(bad_first), &r), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_err_, 2u);
  std::vector<com::Variant> missing_required;
  // One argument satisfies the count, so the failure comes from the marker standing in for a
  // parameter without a default.
  missing_required.push_back(com::Variant::missing());
  EXPECT_EQ(call(u"Sum", std::move(missing_required), &r), DISP_E_PARAMNOTOPTIONAL);
  std::vector<com::Variant> object_for_number;
  object_for_number.push_back(com::Variant::from_unknown(widget_->inner_unknown()));
  EXPECT_EQ(call(u"Sum", std::move(object_for_number), &r), DISP_E_TYPEMISMATCH);

  // Unknown members and kinds the member does not have.
  EXPECT_EQ(com::call(disp_.get(), 4242, DISPATCH_METHOD, {}, r.out()), DISP_E_MEMBERNOTFOUND);
  com::Variant v = com::Variant::from_long(1);
  // Sum exists but has only a method row, so a property write finds nothing under id 2.
  EXPECT_EQ(com::call(disp_.get(), 2, DISPATCH_PROPERTYPUT, std::span<const VARIANT>(v.get(), 1), nullptr),
            DISP_E_MEMBERNOTFOUND);
  // Name has no method row, yet the call gets as far as the argument count. The method flag also
  // reaches a property getter, and this one takes no arguments.
  EXPECT_EQ(com::call(disp_.get(), 1, DISPATCH_METHOD, std::span<const VARIANT>(v.get(), 1), r.out()),
            DISP_E_BADPARAMCOUNT);
  // The parameter pointer is null as well, but the wrong interface id decides the result.
  EXPECT_EQ(disp_->Invoke(2, IWidget::iid, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
}

TEST_F(DispatchTest, PropertiesReadWriteAndTheDefaultMember) {
  com::Variant r;
  ASSERT_EQ(call(u"Name", {}, &r, DISPATCH_PROPERTYGET), S_OK);
  EXPECT_EQ(text(r), u"widget");
  // The write takes its value as the named DISPID_PROPERTYPUT argument and
  // coerces it.
  std::vector<com::Variant> value;
  // The property is declared as VT_BSTR, so the number 123 is stored as the text "123".
  value.push_back(com::Variant::from_long(123));
  ASSERT_EQ(call(u"name", std::move(value), nullptr, DISPATCH_PROPERTYPUT), S_OK);
  ASSERT_EQ(call(u"Name", {}, &r, DISPATCH_PROPERTYGET), S_OK);
  EXPECT_EQ(text(r), u"123");

  // Item is the default member (id 0), callable as a method with its index.
  com::Variant idx = com::Variant::from_string(u"2");
  // The index is converted like any other argument: "2" becomes 2 and get_Item returns 2 * 100 =
  // 200.
  ASSERT_EQ(com::call(disp_.get(), DISPID_VALUE, DISPATCH_METHOD, std::span<const VARIANT>(idx.get(), 1), r.out()),
            S_OK);
  EXPECT_EQ(r.vt(), VT_I4);
  EXPECT_EQ(r->lVal, 200);
  // 0 converts without trouble and is refused by get_Item itself, whose code comes back unchanged
  // because no record was made.
  com::Variant zero = com::Variant::from_long(0);
  EXPECT_EQ(com::call(disp_.get(), DISPID_VALUE, DISPATCH_PROPERTYGET, std::span<const VARIANT>(zero.get(), 1),
                      r.out()),
            E_INVALIDARG);

  // An object result comes back as a dispatch reference to the same object.
  ASSERT_EQ(call(u"Self", {}, &r, DISPATCH_PROPERTYGET), S_OK);
  // Stops the test on another type, since pdispVal would then be read from the wrong member of the
  // union.
  ASSERT_EQ(r.vt(), VT_DISPATCH);
  // Compares object identity and not raw pointers, which may differ between interfaces of one
  // object.
  EXPECT_TRUE(com::same_object(r->pdispVal, disp_.get()));

  // A variant parameter passes the value as given.
  std::vector<com::Variant> echo;
  echo.push_back(com::Variant::from_string(u"abc"));
  ASSERT_EQ(call(u"Echo", std::move(echo), &r), S_OK);
  EXPECT_EQ(text(r), u"abc");
}

TEST_F(DispatchTest, NamedArgumentsFillParametersByPosition) {
  com::Variant args[2] = {com::Variant::from_bool(true), com::Variant::from_long(3)};
  VARIANT raw[2] = {*args[0], *args[1]};  // rgvarg[0] is named "negate", rgvarg[1] the positional a
  // 2 is the zero-based position of negate in Sum. Named arguments come first in rgvarg, the
  // positional a=3 follows, and b falls back to 10, giving -(3 + 10) = -13.
  DISPID named[1] = {2};
  DISPPARAMS params{raw, named, 2, 1};
  com::Variant r;
  ASSERT_EQ(disp_->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &params, r.out(), nullptr, nullptr), S_OK);
  EXPECT_EQ(r->lVal, -13);

  // Sum has positions 0 to 2, so 7 names no parameter. The reported index 0 is where the argument
  // sits in rgvarg.
  DISPID wrong[1] = {7};
  DISPPARAMS bad{raw, wrong, 2, 1};
  UINT err = 99;
  EXPECT_EQ(disp_->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &bad, r.out(), nullptr, &err), DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(err, 0u);
}

TEST_F(DispatchTest, ErrorRecordsReachTheCallerThroughExcepinfo) {
  std::vector<com::Variant> args;
  // The high bit marks the code as a failure. The cast turns the unsigned constant into the signed
  // LONG that Fail takes.
  args.push_back(com::Variant::from_long(static_cast<LONG>(0x80082001u)));
  args.push_back(com::Variant::from_string(u"0714:证书上下文无效:0x80082001(00000000)"));
  com::Variant r;
  ASSERT_EQ(call(u"Fail", std::move(args), &r), DISP_E_EXCEPTION);
  // Invoke itself returns the general DISP_E_EXCEPTION, so the method's own code survives only in
  // scode.
  EXPECT_EQ(excep_.scode, hresult(0x80082001));
  EXPECT_EQ(std::u16string(excep_.bstrDescription), u"0714:证书上下文无效:0x80082001(00000000)");
  EXPECT_EQ(std::u16string(excep_.bstrSource), u"Test.Widget.1");
  // The record was handed over: the thread has none left.
  com::Ptr<IErrorInfo> left;
  EXPECT_EQ(GetErrorInfo(0, left.out()), S_FALSE);
}

TEST_F(DispatchTest, FailuresWithoutAFreshRecordReturnTheirOwnCode) {
  // A failure that made no record returns its code, even when an older
  // record is still current on the thread.
  com::Ptr<ICreateErrorInfo> stale;
  ASSERT_EQ(CreateErrorInfo(stale.out()), S_OK);
  stale->SetDescription(u"stale");
  SetErrorInfo(0, stale.query<IErrorInfo>().get());
  com::Variant r;
  std::vector<com::Variant> args;
  // No text is passed, so Fail makes no record and the stale one is the only one on the thread.
  args.push_back(com::Variant::from_long(static_cast<LONG>(0x80004005u)));
  EXPECT_EQ(call(u"Fail", std::move(args), &r), E_FAIL);
  EXPECT_EQ(excep_.bstrDescription, nullptr);
  com::Ptr<IErrorInfo> still;
  // This read also takes the stale record off the thread, so the record found further down can
  // only come from the second object.
  EXPECT_EQ(GetErrorInfo(0, still.out()), S_OK);

  // An object that does not keep error records: the code itself, the record
  // stays on the thread.
  auto plain = com::make_object<Widget>(false);
  auto plain_disp = plain.query<IDispatch>();
  // The variants are written in rgvarg order, which is reversed: the text comes first and the
  // code, the first declared parameter, last.
  com::Variant a[2] = {com::Variant::from_string(u"desc"), com::Variant::from_long(static_cast<LONG>(0x80082002u))};
  VARIANT raw[2] = {*a[0], *a[1]};
  DISPPARAMS params{raw, nullptr, 2, 0};
  EXCEPINFO e{};
  EXPECT_EQ(plain_disp->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, &e, nullptr), hresult(0x80082002));
  EXPECT_EQ(e.bstrDescription, nullptr);
  com::Ptr<IErrorInfo> kept;
  // The record made by Fail is still in the thread slot, because Invoke did not take it for an
  // object without ISupportErrorInfo.
  ASSERT_EQ(GetErrorInfo(0, kept.out()), S_OK);
  BSTR d = nullptr;
  kept->GetDescription(&d);
  EXPECT_EQ(std::u16string(d), u"desc");
  // GetDescription hands over a string that the caller has to free.
  SysFreeString(d);

  // Positive result codes are success and pass through unchanged.
  EXPECT_EQ(call(u"Five", {}, &r), 5);
}

TEST_F(DispatchTest, TypeInformationDescribesEveryMember) {
  const com::InterfaceInfo* info = com::describe(disp_.get());
  // The description is compared by address, so the object must return this very constant and not
  // an equal copy.
  ASSERT_EQ(info, &kWidgetExtInfo);
  std::vector<std::string> names;
  com::for_each_member(*info, [&](const com::InterfaceInfo& owner, const com::MemberInfo& m) {
    // The derived description adds no members, so each one visited must report the base as its
    // owner.
    EXPECT_EQ(&owner, &kWidgetInfo);
    names.push_back(m.name);
  });
  // Rows are counted, not distinct names, so the getter and setter of Name both appear.
  EXPECT_EQ(names.size(), std::size(kWidgetMembers));
  EXPECT_EQ(names.front(), "Name");

  com::Ptr<ITypeInfo> t;
  ASSERT_EQ(disp_->GetTypeInfo(0, 0, t.out()), S_OK);
  // There is a single type description, at index 0. The temporary pointer lives until the end of
  // the full expression, which is long enough for the call.
  EXPECT_EQ(disp_->GetTypeInfo(1, 0, com::Ptr<ITypeInfo>().out()), DISP_E_BADINDEX);
  BSTR name = nullptr, doc = nullptr;
  ASSERT_EQ(t->GetDocumentation(3, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(std::u16string(name), u"Greet");
  EXPECT_EQ(std::u16string(doc), u"方法Greet");
  SysFreeString(name);
  SysFreeString(doc);
  EXPECT_EQ(t->GetDocumentation(999, nullptr, nullptr, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);

  const com::MemberInfo* sum = com::find_member(*info, u"SUM");
  ASSERT_NE(sum, nullptr);
  // Stops here if the count is wrong, because params[1] is read below.
  ASSERT_EQ(sum->param_count, 3);
  // Only a is required, since b and negate have defaults.
  EXPECT_EQ(sum->required_count(), 1u);
  EXPECT_TRUE(sum->params[1].has_default());
  EXPECT_EQ(sum->params[1].def.number, 10);
}

}  // namespace
