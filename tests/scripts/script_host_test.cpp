// The script host's binding of automation objects, against a probe class
// that shows what the script passed and returns what the test asks for:
// values both ways, defaults of omitted arguments, failures with and without
// error records, positive result codes, enumeration and the release of every
// object the script held.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "host/script_host.h"
#include "host/script_text.h"
#include "platform/com/class_factory.h"
#include "platform/com/dispatch_table.h"
#include "platform/com/enum_variant.h"
#include "platform/com/error_info.h"
#include "platform/com/registry.h"

namespace {

int g_live_probes = 0;  // probes alive, to see that the host releases them

// Each method covers one way a value can cross between script and object. The script reaches them
// through dispatch, by way of kProbeMembers, so a method added here needs an entry there too.
struct IProbe : IDispatch {
  static constexpr IID iid = com::make_guid("5C1D1A6E-2B1F-4C55-9E64-0A7E6C1B9D01");
  virtual HRESULT get_Text(BSTR* out) = 0;
  virtual HRESULT put_Text(BSTR v) = 0;
  virtual HRESULT get_Number(LONG* out) = 0;
  virtual HRESULT put_Number(LONG v) = 0;
  virtual HRESULT Echo(VARIANT v, VARIANT* out) = 0;
  virtual HRESULT TypeOf(VARIANT v, BSTR* out) = 0;
  virtual HRESULT Sum(LONG a, LONG b, LONG* out) = 0;
  virtual HRESULT Fail(LONG code, BSTR description) = 0;
  virtual HRESULT get_Child(IProbe** out) = 0;
  virtual HRESULT get_NullChild(IProbe** out) = 0;
  virtual HRESULT NextDay(DATE d, DATE* out) = 0;
  virtual HRESULT get_Items(IUnknown** out) = 0;
  virtual HRESULT get_Opaque(IUnknown** out) = 0;
  virtual HRESULT IsProbe(IUnknown* object, VARIANT_BOOL* out) = 0;
  virtual HRESULT get_Cell(LONG index, LONG* out) = 0;
  virtual HRESULT get_Nothing(VARIANT* out) = 0;
  virtual HRESULT DateText(DATE d, BSTR* out) = 0;
};

// Each entry ties a name and a dispatch identifier to a method and its types. A property's get and
// put share one identifier, as Text does with 1. The tests use these numbers directly in
// '[DISPID=n]' names and rely on the default of 10 for b, so changing either changes expected
// output.
constexpr com::MemberInfo kProbeMembers[] = {
    com::get<&IProbe::get_Text>("Text", 1, u"property Text", VT_BSTR),
    com::put<&IProbe::put_Text>("Text", 1, u"property Text", com::param::value(VT_BSTR)),
    com::get<&IProbe::get_Number>("Number", 2, u"property Number", VT_I4),
    com::put<&IProbe::put_Number>("Number", 2, u"property Number", com::param::value(VT_I4)),
    com::method<&IProbe::Echo>("Echo", 3, u"method Echo", {com::param::in("v", VT_VARIANT)}, VT_VARIANT),
    com::method<&IProbe::TypeOf>("TypeOf", 4, u"method TypeOf", {com::param::opt("v", VT_VARIANT)}, VT_BSTR),
    com::method<&IProbe::Sum>("Sum", 5, u"method Sum", {com::param::in("a", VT_I4), com::param::opt("b", VT_I4, 10)},
                              VT_I4),
    com::method<&IProbe::Fail>("Fail", 6, u"method Fail",
                               {com::param::in("code", VT_I4), com::param::opt_text("description", u"")}),
    com::get<&IProbe::get_Child>("Child", 7, u"property Child", VT_DISPATCH),
    com::get<&IProbe::get_NullChild>("NullChild", 8, u"property NullChild", VT_DISPATCH),
    com::method<&IProbe::NextDay>("NextDay", 9, u"method NextDay", {com::param::in("d", VT_DATE)}, VT_DATE),
    com::get<&IProbe::get_Items>("_NewEnum", DISPID_NEWENUM, u"property _NewEnum", VT_UNKNOWN),
    com::get<&IProbe::get_Opaque>("Opaque", 10, u"property Opaque", VT_UNKNOWN),
    com::method<&IProbe::IsProbe>("IsProbe", 11, u"method IsProbe", {com::param::in("object", VT_UNKNOWN)}, VT_BOOL),
    com::get<&IProbe::get_Cell>("Cell", 12, u"property Cell", VT_I4, nullptr, {com::param::in("index", VT_I4)}),
    com::get<&IProbe::get_Nothing>("Nothing", 13, u"property Nothing", VT_VARIANT),
    com::method<&IProbe::DateText>("DateText", 14, u"method DateText", {com::param::in("d", VT_DATE)}, VT_BSTR),
};
constexpr com::InterfaceInfo kProbeInfo{"IProbe", IProbe::iid, nullptr, kProbeMembers, u"IProbe Interface"};

// An object without dispatch: the script can only hold it and pass it back.
struct IOpaque : IUnknown {
  static constexpr IID iid = com::make_guid("5C1D1A6E-2B1F-4C55-9E64-0A7E6C1B9D02");
};
class Opaque final : public com::Object<IOpaque> {
 protected:
  // IDispatch is not answered here, so the object reaches TypeOf as VT_UNKNOWN and its members
  // read as undefined in the script.
  void* find_interface(REFIID iid) override { return iid == IOpaque::iid ? static_cast<IOpaque*>(this) : nullptr; }
};

// Besides its dispatch interface the probe vouches for its error records through ISupportErrorInfo
// and feeds its own enumerator as a VariantSource. The constructor and destructor keep
// g_live_probes in step, so one reference left unreleased shows up as a count above zero in
// TearDown.
class Probe final : public com::Object<com::Dispatch<IProbe, kProbeInfo>, ISupportErrorInfo>, com::VariantSource {
 public:
  explicit Probe(IUnknown* outer = nullptr) : Object(outer) { ++g_live_probes; }
  ~Probe() override { --g_live_probes; }

  // A text never set, or set from a null string, goes out as a null BSTR with S_OK. Otherwise the
  // caller gets a fresh copy that it must free.
  HRESULT get_Text(BSTR* out) override {
    *out = text_.is_null() ? nullptr : SysAllocStringLen(text_.get(), text_.length());
    return S_OK;
  }
  HRESULT put_Text(BSTR v) override {
    text_.reset(v ? SysAllocStringLen(v, SysStringLen(v)) : nullptr);
    return S_OK;
  }
  HRESULT get_Number(LONG* out) override {
    *out = number_;
    return S_OK;
  }
  HRESULT put_Number(LONG v) override {
    number_ = v;
    return S_OK;
  }
  // VariantCopy duplicates a string and adds a reference to an object, so the result is
  // independent of the argument. It clears the destination first, which means out has to hold a
  // valid variant on entry.
  HRESULT Echo(VARIANT v, VARIANT* out) override { return VariantCopy(out, &v); }
  HRESULT TypeOf(VARIANT v, BSTR* out) override {
    // The name stays "?" for any type without a case below, which is how the marker for an omitted
    // argument shows up in p.TypeOf().
    const char16_t* name = u"?";
    switch (v.vt) {
      case VT_EMPTY: name = u"EMPTY"; break;
      case VT_NULL: name = u"NULL"; break;
      case VT_I4: name = u"I4"; break;
      case VT_R8: name = u"R8"; break;
      // VARIANT_TRUE is -1, so a host that passed a plain 1 for true would be caught as "BOOL:?".
      case VT_BOOL: name = v.boolVal == VARIANT_TRUE ? u"BOOL:true" : v.boolVal ? u"BOOL:?" : u"BOOL:false"; break;
      case VT_BSTR: name = u"BSTR"; break;
      case VT_DATE: name = u"DATE"; break;
      case VT_DISPATCH: name = u"DISPATCH"; break;
      case VT_UNKNOWN: name = u"UNKNOWN"; break;
      default: break;
    }
    *out = SysAllocString(name);
    return S_OK;
  }
  HRESULT Sum(LONG a, LONG b, LONG* out) override {
    *out = a + b;
    return S_OK;
  }
  HRESULT Fail(LONG code, BSTR description) override {
    // SysStringLen is 0 for a null string too, so an omitted or empty description leaves no error
    // record and the host has to make up its own text from the code.
    if (SysStringLen(description) > 0) {
      com::Ptr<ICreateErrorInfo> create;
      CreateErrorInfo(create.out());
      create->SetDescription(description);
      create->SetSource(u"Probe");
      com::Ptr<IErrorInfo> info = create.query<IErrorInfo>();
      // The record belongs to the calling thread and is set before returning, for the host to pick
      // up after the call. SetErrorInfo takes its own reference, so the local pointers may go.
      SetErrorInfo(0, info.get());
    }
    // The code is returned untouched, even a positive one, and even when a record was set. That
    // lets a test pair a success code with a description the host must ignore.
    return code;
  }
  HRESULT get_Child(IProbe** out) override {
    // Every read makes a new probe and hands its only reference to the caller. If the host fails
    // to release a child, g_live_probes never returns to zero.
    com::Ptr<Probe> child = com::make_object<Probe>();
    *out = child.detach();
    return S_OK;
  }
  HRESULT get_NullChild(IProbe** out) override {
    *out = nullptr;
    return S_OK;
  }
  // A DATE counts days, so adding 1 moves to the same wall-clock time on the next day, even where
  // daylight saving makes that day 23 hours long.
  HRESULT NextDay(DATE d, DATE* out) override {
    *out = d + 1;
    return S_OK;
  }
  HRESULT get_Items(IUnknown** out) override {
    *out = com::make_variant_enumerator(static_cast<IProbe*>(this), this).detach();
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT get_Opaque(IUnknown** out) override {
    *out = com::make_object<Opaque>().detach();
    return S_OK;
  }
  HRESULT IsProbe(IUnknown* object, VARIANT_BOOL* out) override {
    // The pointer only receives the queried interface and releases that reference on return. A
    // null object is answered with false before any query.
    com::Ptr<IProbe> p;
    *out = object && SUCCEEDED(object->QueryInterface(IProbe::iid, p.out_void())) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT get_Cell(LONG index, LONG* out) override {
    *out = index * 100;
    return S_OK;
  }
  HRESULT get_Nothing(VARIANT* out) override {
    // VariantInit leaves VT_EMPTY, which the script must read as undefined, unlike the null it
    // gets from NullChild.
    VariantInit(out);
    return S_OK;
  }
  HRESULT DateText(DATE d, BSTR* out) override {
    std::string text = com::format_date(d);
    // Widening byte by byte is enough because the formatted date is plain ASCII, such as
    // "2024-01-01 08:30:05".
    std::u16string wide(text.begin(), text.end());
    *out = SysAllocStringLen(wide.data(), static_cast<ULONG>(wide.size()));
    return S_OK;
  }

  // S_OK vouches for error records only on IProbe, the interface whose methods set them; for
  // others the answer is S_FALSE.
  HRESULT InterfaceSupportsErrorInfo(REFIID iid) override { return iid == IProbe::iid ? S_OK : S_FALSE; }

  // The enumeration: 1, "two", a child probe.
  ULONG variant_count() const override { return 3; }
  // Each call fills out with something the receiver owns: a new string for index 1, a new probe's
  // reference for the last. An index past 1 takes the child branch, so variant_count must stay at
  // 3 to match the values listed here.
  HRESULT copy_variant(ULONG index, VARIANT* out) const override {
    if (index == 0) {
      out->vt = VT_I4;
      out->lVal = 1;
    } else if (index == 1) {
      out->vt = VT_BSTR;
      out->bstrVal = SysAllocString(u"two");
    } else {
      com::Ptr<Probe> child = com::make_object<Probe>();
      out->vt = VT_DISPATCH;
      // detach gives up the local reference without releasing it, so the variant now carries the
      // one that keeps the child alive.
      out->pdispVal = static_cast<IProbe*>(child.detach());
    }
    return S_OK;
  }

 protected:
  void* find_interface(REFIID iid) override {
    // Both identifiers get the same pointer, since IProbe derives from IDispatch and its vtable
    // begins with the dispatch methods.
    if (iid == IID_IDispatch || iid == IProbe::iid) return static_cast<IProbe*>(this);
    if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
  }

 private:
  PageString text_;
  LONG number_ = 0;
};

constexpr CLSID kProbeClsid = com::make_guid("5C1D1A6E-2B1F-4C55-9E64-0A7E6C1B9D00");

// The registry entry made in SetUp points here. QueryInterface gives the caller its own reference
// to the factory, so the local one can be dropped on return; if the interface is not supported,
// the factory simply goes away with it.
HRESULT probe_class_object(REFCLSID clsid, REFIID iid, void** out) {
  if (clsid != kProbeClsid) return CLASS_E_CLASSNOTAVAILABLE;
  com::Ptr<com::ClassFactory> f = com::make_object<com::ClassFactory>(&com::creator_of<Probe>);
  return f->QueryInterface(iid, out);
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

std::string slurp(std::FILE* f) {
  std::string s;
  // The stream was last written to, and C requires a repositioning call before it may be read.
  // Rewinding also flushes what was still buffered.
  std::rewind(f);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Each test gets a registry of its own holding just the probe class, so no class installed on the
// machine is involved. The run helpers execute one script and capture what it wrote, and TearDown
// checks for leaked probes after the last run of the test.
class ScriptHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::shared_ptr<com::ClassRegistry> registry = com::make_memory_class_registry();
    com::ClassEntry entry;
    entry.clsid = kProbeClsid;
    entry.prog_id = u"ZenqTest.Probe.1";
    entry.version_independent_prog_id = u"ZenqTest.Probe";
    entry.description = u"Probe";
    entry.threading_model = u"Apartment";
    entry.get_class_object = probe_class_object;
    ASSERT_EQ(registry->register_class(entry), S_OK);
    // The registry is global to the process, so the earlier one is kept and put back in TearDown;
    // otherwise later tests would inherit this one.
    previous_ = com::set_class_registry(registry);
  }
  void TearDown() override {
    com::set_class_registry(previous_);
    EXPECT_EQ(g_live_probes, 0) << "the script host kept a reference";
  }

  Outcome run(const std::string& source, std::vector<std::string> args = {}) {
    // Temporary files stand in for the two output streams, because the options take FILE pointers.
    // The smart pointers close them when run returns, by which time slurp has copied the text.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), std::fclose), err(std::tmpfile(), std::fclose);
    zenq::script::RunOptions options;
    options.args = std::move(args);
    options.out = out.get();
    options.err = err.get();
    // The count rises once per object made with new ActiveXObject. Objects a method returns, such
    // as p.Child, do not come through here, as the total of 51 in the collection test shows.
    options.on_create = [this](IUnknown*) {
      ++created_;
      return S_OK;
    };
    // The second argument is the name that appears in error positions, as in "(probe.js:3)".
    int status = zenq::script::run_script(source, "probe.js", options);
    return {status, slurp(out.get()), slurp(err.get())};
  }

  // Runs a script that starts with `var p = new ActiveXObject(...)`.
  Outcome run_probe(const std::string& body) {
    return run("var p = new ActiveXObject('ZenqTest.Probe');\n" + body);
  }

  int created_ = 0;
  std::shared_ptr<com::ClassRegistry> previous_;
};

struct Case {
  const char* script;
  const char* out;
};

TEST_F(ScriptHostTest, ValuesCrossInBothDirections) {
  // Whole numbers in the range of a LONG arrive as I4 and the rest as R8, so 2147483647 and
  // 2147483648 fall on either side. A fraction written to a LONG property is rounded, not cut: 3.5
  // reads back as 4.
  const Case cases[] = {
      // Script values as the object receives them.
      {"print(p.TypeOf(5), p.TypeOf(-2147483648), p.TypeOf(2147483647), p.TypeOf(-0))", "I4 I4 I4 I4"},
      {"print(p.TypeOf(2147483648), p.TypeOf(1.5), p.TypeOf(NaN), p.TypeOf(-2147483649))", "R8 R8 R8 R8"},
      {"print(p.TypeOf(true), p.TypeOf(false), p.TypeOf('x'), p.TypeOf(''))", "BOOL:true BOOL:false BSTR BSTR"},
      {"print(p.TypeOf(undefined), p.TypeOf(null), p.TypeOf(new Date(0)), p.TypeOf(p))",
       "EMPTY NULL DATE DISPATCH"},
      {"print(p.TypeOf())", "?"},  // omitted VARIANT: the omitted-argument marker
      // And back.
      {"print(typeof p.Echo(7), p.Echo(7), p.Echo(2.25), p.Echo(true), p.Echo('a b'))", "number 7 2.25 true a b"},
      {"print(p.Echo(undefined) === undefined, p.Echo(null) === null, p.Nothing === undefined)", "true true true"},
      {"print(p.Echo(2147483648), p.Echo(-1e300), p.Echo(4294967295))", "2147483648 -1e+300 4294967295"},
      // Page strings: a null one reads as "", characters outside the basic
      // plane and lone surrogates survive the round trip unit for unit.
      {"print(typeof p.Text, p.Text.length)", "string 0"},
      {"p.Text = '\\u4e2d\\u6587 \\ud83d\\ude00'; print(p.Text, p.Text.length, p.Text.charCodeAt(3))",
       "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 5 55357"},
      {"p.Text = 'a\\ud800b'; print(p.Text.length, p.Text.charCodeAt(1))", "3 55296"},
      {"p.Text = 'nul\\u0000in'; print(p.Text.length, p.Text.charCodeAt(3))", "6 0"},
      {"p.Text = '\\u{10437}'; print(p.Text === '\\ud801\\udc37', p.Text.length)", "true 2"},
      // Property writes coerce to the declared type.
      {"p.Number = '42'; print(p.Number + 1); p.Number = 3.5; print(p.Number)", "43\n4"},
      // Objects: wrapped, null stays null, and they pass back as themselves.
      {"var c = p.Child; print(typeof c, c.Sum(1, 2), p.NullChild === null, p.IsProbe(c))", "object 3 true true"},
      {"var o = p.Opaque; print(typeof o, o.Anything, p.IsProbe(o), p.TypeOf(o))", "object undefined false UNKNOWN"},
      {"print(String(p), 'Text' in p, 'Nope' in p, p.Nope)", "[object IProbe] true false undefined"},
  };
  for (const Case& c : cases) {
    // Every case has a run and a probe of its own, so a property set in one script cannot show in
    // the next.
    Outcome r = run_probe(c.script);
    EXPECT_EQ(r.status, 0) << c.script << "\n" << r.err;
    EXPECT_EQ(r.out, std::string(c.out) + "\n") << c.script;
  }
}

// Automation dates are local wall-clock times, as the page's engine reads
// them; the zones are POSIX rules, which need no time-zone database.
TEST_F(ScriptHostTest, DatesAreLocalTime) {
  struct ZoneCase {
    const char* tz;
    const char* script;
    const char* out;
  };
  // In POSIX rules the sign is what must be added to reach UTC, so CST-8 lies eight hours ahead
  // and 00:30 UTC reads as 08:30. The two oldest dates test the zero day, 30 December 1899, and a
  // day before it, where the whole part is negative but the fraction still counts forward from
  // midnight: -1.25 is 06:00 on the 29th.
  const ZoneCase cases[] = {
      {"CST-8", "print(p.DateText(new Date(2024, 0, 1, 8, 30, 5)), p.DateText(new Date(Date.UTC(2024, 0, 1, 0, 30))))",
       "2024-01-01 08:30:05 2024-01-01 08:30:00"},
      // To the millisecond, and back a day later on the wall clock.
      {"CST-8",
       "var d = p.NextDay(new Date(2024, 1, 28, 12, 30, 15, 250));"
       "print(d instanceof Date, d.getDate(), d.getHours(), d.getMinutes(), d.getMilliseconds(), d.toISOString())",
       "true 29 12 30 250 2024-02-29T04:30:15.250Z"},
      // Daylight saving: the offset of the day itself applies, both ways.
      {"EST5EDT,M3.2.0,M11.1.0",
       "var w = p.Echo(new Date(2024, 0, 15, 12)), s = p.Echo(new Date(2024, 6, 15, 12));"
       "print(w.getHours(), w.getTimezoneOffset(), s.getHours(), s.getTimezoneOffset(), p.DateText(s))",
       "12 300 12 240 2024-07-15 12:00:00"},
      // A day across the spring change is 23 hours long.
      {"EST5EDT,M3.2.0,M11.1.0", "var a = new Date(2024, 2, 9, 12); print((p.NextDay(a) - a) / 3600000)", "23"},
      {"UTC0", "print(p.Echo(new Date(Date.UTC(1899, 11, 30))).getTime() === Date.UTC(1899, 11, 30))", "true"},
      {"UTC0", "print(p.DateText(new Date(Date.UTC(1800, 6, 4, 6))))", "1800-07-04 06:00:00"},
  };
  const char* old = std::getenv("TZ");
  // The value is copied because the setenv calls below may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  for (const ZoneCase& c : cases) {
    setenv("TZ", c.tz, 1);
    // The C library keeps its own idea of the zone; tzset makes it reread TZ before the script
    // runs.
    tzset();
    Outcome r = run_probe(c.script);
    EXPECT_EQ(r.status, 0) << c.tz << ": " << c.script << "\n" << r.err;
    EXPECT_EQ(r.out, std::string(c.out) + "\n") << c.tz << ": " << c.script;
  }
  // A variable that was absent is removed again rather than set to "", which is not the same
  // setting.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST_F(ScriptHostTest, MembersByNameByIdentifierAndWithDefaults) {
  // Sum(1) gives 11 through the default of 10. An identifier is accepted in decimal, negative or
  // hexadecimal form, so 0x0c finds Cell, number 12. No digits at all, or a number too large for
  // 32 bits, means the name is simply not a member.
  const Case cases[] = {
      {"print(p.Sum(1, 2), p.Sum(1))", "3 11"},                   // the declared default of b
      {"print(p.sum(4), p.SUM(4, 4))", "14 8"},                   // names resolve as the object says
      {"print(p['[DISPID=5]'](1, 1), p['[DISPID=2]'])", "2 0"},  // by dispatch identifier
      {"p['[DISPID=1]'] = 'set'; print(p.Text)", "set"},
      {"print(p['[DISPID=0x5]'](2, 2), p['[DISPID=-4]'] !== undefined, '[DISPID=99]' in p, '[DISPID=0x0c]' in p)",
       "4 true false true"},
      {"print('[DISPID=]' in p, '[DISPID=0x]' in p, '[DISPID=0x123456789]' in p, '[DISPID=99999999999]' in p)",
       "false false false false"},
      {"print(p.Cell(3), typeof p.Cell)", "300 function"},  // a read with a parameter is a function
      {"var f = p.Sum; p = null; print(f(20, 22))", "42"},  // a member function keeps its object
  };
  for (const Case& c : cases) {
    Outcome r = run_probe(c.script);
    EXPECT_EQ(r.status, 0) << c.script << "\n" << r.err;
    EXPECT_EQ(r.out, std::string(c.out) + "\n") << c.script;
  }
  // Shows that the on_create hook was really called, since the scripts would print the same
  // without it.
  EXPECT_GT(created_, 0);
}

TEST_F(ScriptHostTest, FailuresBecomeErrors) {
  // The codes are written with | 0 because 0x80082002 is above the LONG range as a script number;
  // the operator folds it to -2146951166, the signed form that e.number also reports. Fail(5,
  // 'ignored') sets a record yet succeeds, so the host must judge by the code and not by the
  // record.
  const Case cases[] = {
      // With an error record: its description.
      {"try { p.Fail(0x80082002 | 0, 'record text') } catch (e) {"
       " print(e instanceof Error, e.number, e.description, e.message, e.source) }",
       "true -2146951166 record text record text Probe"},
      // Without one: a generic text that names the code.
      {"try { p.Fail(0x80004001 | 0) } catch (e) { print(e.number, e.description, e.source) }",
       "-2147467263 Not implemented (0x80004001) undefined"},
      {"try { p.Fail(0x8abc0001 | 0) } catch (e) { print(e.message) }", "Error (0x8abc0001)"},
      // Positive codes are success.
      {"print(p.Fail(5, 'ignored'), p.Fail(1))", "undefined undefined"},
      // Dispatch failures.
      {"try { p.Sum() } catch (e) { print(e.number === (0x8002000E | 0)) }", "true"},
      {"try { p.Sum('x') } catch (e) { print(e.description) }", "Type mismatch in argument 1 (0x80020005)"},
      {"try { p.Sum(1, {}) } catch (e) { print(e.number === (0x80020005 | 0)) }", "true"},
      {"try { p.Nope = 1 } catch (e) { print(e.number === (0x80020006 | 0)) }", "true"},
      {"try { p['[DISPID=99]'] } catch (e) { print(e.number === (0x80020003 | 0)) }", "true"},
      {"try { p.NextDay(new Date(NaN)) } catch (e) { print(e.number === (0x8002000A | 0)) }", "true"},
      {"try { p.TypeOf(Object.create(Date.prototype)) } catch (e) { print(e.number === (0x80020005 | 0)) }", "true"},
      // Creation.
      {"try { new ActiveXObject('No.Such') } catch (e) { print(e.number === (0x800A01AD | 0), e.message) }",
       "true Automation server can't create object"},
  };
  for (const Case& c : cases) {
    Outcome r = run_probe(c.script);
    EXPECT_EQ(r.status, 0) << c.script << "\n" << r.err;
    EXPECT_EQ(r.out, std::string(c.out) + "\n") << c.script;
  }
}

TEST_F(ScriptHostTest, EnumeratorWalksNewEnum) {
  // The third item is a child probe, printed through Sum(1, 1) as 2. Past the end, item() is
  // undefined and another moveNext stays there, while moveFirst starts over at 1. The number 5 and
  // the Opaque object have no dispatch interface to ask for _NewEnum, so both are a type mismatch.
  Outcome r = run_probe(
      "var e = new Enumerator(p), seen = [];\n"
      "for (; !e.atEnd(); e.moveNext()) { var v = e.item(); seen.push(typeof v == 'object' ? v.Sum(1, 1) : v); }\n"
      "print(seen.join(','), e.atEnd(), e.item());\n"
      "e.moveNext(); print(e.atEnd());\n"
      "e.moveFirst(); print(e.atEnd(), e.item());\n"
      "var none = new Enumerator(); print(none.atEnd(), none.item());\n"
      "try { new Enumerator(5) } catch (x) { print(x.number === (0x80020005 | 0)) }\n"
      "try { new Enumerator(p.Opaque) } catch (x) { print(x.number === (0x80020005 | 0)) }\n"
      "try { new Enumerator(p.Child.Child) ; print('child ok') } catch (x) { print('no') }\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1,two,2 true undefined\ntrue\nfalse 1\ntrue undefined\ntrue\ntrue\nchild ok\n");
}

TEST_F(ScriptHostTest, ExitStatusAndReports) {
  struct StatusCase {
    const char* script;
    int status;
    const char* out;
    const char* err;
  };
  // A run ends with 0, with the script's own exit code, with 1 for an uncaught error or with 2
  // when the source does not parse. The report uses the error's number if it has one and
  // 0x80004005 otherwise; a thrown string carries no position, so none is printed. A null err
  // skips the exact comparison for messages worded by the engine.
  const StatusCase cases[] = {
      {"print('a')", 0, "a\n", ""},
      {"print('a'); host.exit(3); print('b')", 3, "a\n", ""},
      {"host.exit()", 0, "", ""},
      {"host.exit(255)", 255, "", ""},
      {"host.exit(256)", 255, "", ""},  // never wraps round to success
      {"host.exit(-1)", 255, "", ""},
      // An exit cannot be swallowed: every later call of the host unwinds again.
      {"try { host.exit(4) } catch (e) { print('caught') } print('after')", 4, "", ""},
      {"try { host.exit(5) } finally { }", 5, "", ""},
      {"var p = new ActiveXObject('ZenqTest.Probe'); p.Fail(0x80082002 | 0, '0568:\\u7528\\u6237\\u53d6\\u6d88')", 1, "",
       "error: 0x80082002: 0568:\xe7\x94\xa8\xe6\x88\xb7\xe5\x8f\x96\xe6\xb6\x88 (probe.js:1)\n"},
      // A component's failure names the line of the call that failed.
      {"var p = new ActiveXObject('ZenqTest.Probe');\n\n  p.Fail(0x80004001 | 0, 'x')", 1, "", "error: 0x80004001: x (probe.js:3)\n"},
      {"var e = new Error('own'); e.number = 0x80070002 | 0; throw e;", 1, "", "error: 0x80070002: own (probe.js:1)\n"},
      {"throw 'plain'", 1, "", "error: 0x80004005: plain\n"},
      {"null.x", 1, "", nullptr},  // a script error: E_FAIL and where it was raised
      {"var x = ;", 2, "", nullptr},
  };
  for (const StatusCase& c : cases) {
    // No probe line is put in front, so the line numbers in the expected reports are those of the
    // script as written here.
    Outcome r = run(c.script);
    EXPECT_EQ(r.status, c.status) << c.script << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.script;
    if (c.err) {
      EXPECT_EQ(r.err, c.err) << c.script;
    }
  }
  Outcome r = run("null.x");
  // rfind with position 0 matches only at the start, so this checks a prefix and leaves the
  // engine's own wording open.
  EXPECT_EQ(r.err.rfind("error: 0x80004005: TypeError: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("(probe.js:1)"), std::string::npos) << r.err;
  r = run("var x = ;");
  EXPECT_EQ(r.err.rfind("error: probe.js: SyntaxError", 0), 0u) << r.err;
}

TEST_F(ScriptHostTest, PrintAndHostFunctions) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir_template[] = "/tmp/zenq-script-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  // The text counts eight units: one for the Chinese character, two for the surrogate pair, one
  // for the newline and four for "line". A path with an embedded zero must fail with 0x80070057
  // instead of being cut at the zero, and a missing file gives 0x80070002.
  Outcome r = run(
      "print(1, 'two', true, null, undefined, [3, 4], {});\n"
      "print();\n"
      "print(host.args.length, host.args[0], host.args[1]);\n"
      "var path = host.args[0] + '/t.txt';\n"
      "host.writeText(path, '\\u4e2d\\ud83d\\ude00\\nline');\n"
      "var back = host.readText(path);\n"
      "print(back.length, back === '\\u4e2d\\ud83d\\ude00\\nline');\n"
      "try { host.readText(host.args[0] + '/missing') } catch (e) { print(e.number === (0x80070002 | 0)) }\n"
      "try { host.writeText(host.args[0] + '/no/such/dir/f', 'x') } catch (e) { print(e.number < 0) }\n"
      "try { host.readText('a\\u0000b') } catch (e) { print(e.number === (0x80070057 | 0)) }\n",
      {dir, "\xe4\xb8\xad"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1 two true null undefined 3,4 [object Object]\n\n2 " + dir +
                       " \xe4\xb8\xad\n8 true\ntrue\ntrue\ntrue\n");
  // The file is read back without the host, since a matching error in writeText and readText would
  // cancel out. On disk the surrogate pair must be one four-byte sequence, not two of three bytes.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen((dir + "/t.txt").c_str(), "rb"), std::fclose);
  ASSERT_TRUE(f);
  EXPECT_EQ(slurp(f.get()), "\xe4\xb8\xad\xf0\x9f\x98\x80\nline");
  // rmdir only removes an empty directory, so the file goes first.
  std::remove((dir + "/t.txt").c_str());
  rmdir(dir.c_str());
}

TEST_F(ScriptHostTest, ObjectsAreReleasedWhenCollected) {
  // Finalizers release during the run, not only at the end.
  Outcome r = run(
      "var kept = new ActiveXObject('ZenqTest.Probe');\n"
      "for (var i = 0; i < 50; ++i) { var t = new ActiveXObject('ZenqTest.Probe'); t.Child.Sum(1); }\n"
      "t = null; Duktape.gc(); print(kept.Sum(1, 1));\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "2\n");
  // One kept object and 50 from the loop; the 50 children read through t.Child are not counted.
  EXPECT_EQ(created_, 51);
}

TEST_F(ScriptHostTest, RecordsAreFreedEvenWithoutTheirFinalizer) {
  // A script may take the finalizer off an enumerator; the host still frees
  // what it held when the run ends (TearDown checks that no probe is left).
  Outcome r = run_probe("var e = new Enumerator(p); Duktape.fin(e, function () {}); print(e.item());");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  // Calling a finalizer by hand leaves an enumerator over nothing.
  r = run_probe("var e = new Enumerator(p); Duktape.fin(e)(e); print(e.atEnd(), e.item()); e.moveNext();");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "true undefined\n");
}

TEST(ScriptText, ConversionsKeepUnits) {
  using namespace zenq::script;
  EXPECT_EQ(utf8_to_utf16("a\xe4\xb8\xad\xf0\x9f\x98\x80"), u"a\u4e2d\U0001F600");
  // Malformed UTF-8: each bad byte becomes U+FFFD; overlong forms and
  // encoded surrogates are refused.
  EXPECT_EQ(utf8_to_utf16("\xff" "a\xc0\xaf" "b\xed\xa0\x80"), u"\uFFFDa\uFFFD\uFFFDb\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(utf8_to_utf16("\xe4\xb8"), u"\uFFFD\uFFFD");
  EXPECT_EQ(utf16_to_utf8(u"\U0001F600"), "\xf0\x9f\x98\x80");
  std::u16string lone = u"x";
  // A lone surrogate cannot be written as an escape in a literal, so it is appended as a unit.
  lone.push_back(0xDC00);
  EXPECT_EQ(utf16_to_utf8(lone), "x\xef\xbf\xbd");
  // The engine's form: every unit on its own, and back unit for unit.
  std::u16string units = u"\U0001F600";
  // The units are now D83D DE00 D800, a pair followed by a lone half. The engine form spends three
  // bytes on each, nine in all, so the pair and the stray unit can both be restored exactly.
  units.push_back(0xD800);
  EXPECT_EQ(utf16_to_engine(units), "\xed\xa0\xbd\xed\xb8\x80\xed\xa0\x80");
  EXPECT_EQ(engine_to_utf16(utf16_to_engine(units)), units);
  EXPECT_EQ(engine_to_utf16("\xf0\x9f\x98\x80"), u"\U0001F600");  // four-byte form read as a pair
}

}  // namespace
