// libFuzzer target: values crossing the script host, both ways, through a
// page script run against a probe object. The input's bytes, read as UTF-16
// units, become a script string (lone surrogates and zero characters
// included) that goes to the object and back, names a member (plain and as
// "[DISPID=...]"), and, read as 64-bit numbers, becomes numbers and Dates
// that go to the object and back. Strings and numbers must come back as
// they went; a Date comes back to the millisecond or is refused as out of
// the automation range. Any other outcome of the script is a failure.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "host/script_host.h"
#include "platform/com/class_factory.h"
#include "platform/com/dispatch_table.h"
#include "platform/com/registry.h"

namespace {

struct IFuzzProbe : IDispatch {
  static constexpr IID iid = com::make_guid("6A0C2E51-7B3D-4F80-A1C2-3D4E5F607182");
  virtual HRESULT Echo(VARIANT v, VARIANT* out) = 0;
  virtual HRESULT get_Text(BSTR* out) = 0;
  virtual HRESULT put_Text(BSTR v) = 0;
  virtual HRESULT TypeOf(VARIANT v, BSTR* out) = 0;
  virtual HRESULT NextDay(DATE d, DATE* out) = 0;
  virtual HRESULT Twice(LONG n, LONG* out) = 0;
};

constexpr com::MemberInfo kMembers[] = {
    com::method<&IFuzzProbe::Echo>("Echo", 1, u"method Echo", {com::param::in("v", VT_VARIANT)}, VT_VARIANT),
    com::get<&IFuzzProbe::get_Text>("Text", 2, u"property Text", VT_BSTR),
    com::put<&IFuzzProbe::put_Text>("Text", 2, u"property Text", com::param::value(VT_BSTR)),
    com::method<&IFuzzProbe::TypeOf>("TypeOf", 3, u"method TypeOf", {com::param::opt("v", VT_VARIANT)}, VT_BSTR),
    com::method<&IFuzzProbe::NextDay>("NextDay", 4, u"method NextDay", {com::param::in("d", VT_DATE)}, VT_DATE),
    com::method<&IFuzzProbe::Twice>("Twice", 5, u"method Twice", {com::param::in("n", VT_I4)}, VT_I4),
};
constexpr com::InterfaceInfo kInfo{"IFuzzProbe", IFuzzProbe::iid, nullptr, kMembers, u"IFuzzProbe Interface"};

class Probe final : public com::Object<com::Dispatch<IFuzzProbe, kInfo>> {
 public:
  explicit Probe(IUnknown* outer = nullptr) : Object(outer) {}
  HRESULT Echo(VARIANT v, VARIANT* out) override { return VariantCopy(out, &v); }
  HRESULT get_Text(BSTR* out) override {
    *out = text_.is_null() ? nullptr : SysAllocStringLen(text_.get(), text_.length());
    return S_OK;
  }
  HRESULT put_Text(BSTR v) override {
    text_.reset(v ? SysAllocStringLen(v, SysStringLen(v)) : nullptr);
    return S_OK;
  }
  HRESULT TypeOf(VARIANT v, BSTR* out) override {
    *out = SysAllocString(v.vt == VT_BSTR ? u"BSTR" : v.vt == VT_I4 ? u"I4" : v.vt == VT_R8 ? u"R8"
                          : v.vt == VT_DATE ? u"DATE" : u"?");
    return S_OK;
  }
  HRESULT NextDay(DATE d, DATE* out) override {
    *out = d + 1;
    return S_OK;
  }
  HRESULT Twice(LONG n, LONG* out) override {
    *out = static_cast<LONG>(static_cast<std::uint32_t>(n) * 2u);
    return S_OK;
  }

 protected:
  void* find_interface(REFIID iid) override {
    return iid == IID_IDispatch || iid == IFuzzProbe::iid ? static_cast<IFuzzProbe*>(this) : nullptr;
  }

 private:
  PageString text_;
};

constexpr CLSID kClsid = com::make_guid("6A0C2E51-7B3D-4F80-A1C2-3D4E5F607181");

HRESULT class_object(REFCLSID clsid, REFIID iid, void** out) {
  if (clsid != kClsid) return CLASS_E_CLASSNOTAVAILABLE;
  com::Ptr<com::ClassFactory> f = com::make_object<com::ClassFactory>(&com::creator_of<Probe>);
  return f->QueryInterface(iid, out);
}

constexpr char kScript[] = R"js(
function check(ok, what) { if (!ok) throw new Error("check failed: " + what); }
var p = new ActiveXObject("ZenqFuzz.Probe");
var hex = host.args[0], units = [];
for (var i = 0; i + 4 <= hex.length; i += 4) units.push(parseInt(hex.substr(i, 4), 16));
var s = String.fromCharCode.apply(null, units);
check(p.Echo(s) === s, "string through Echo");
p.Text = s;
check(p.Text === s, "string through Text");
check(p.TypeOf(s) === "BSTR", "string type");
try { p[s]; } catch (e) {}
try { p[s] = s; } catch (e) {}
try { p["[DISPID=" + s + "]"]; } catch (e) {}
try { p["[DISPID=" + s + "]"] = s; } catch (e) {}
try { p["[DISPID=" + s + "]"](s); } catch (e) {}
var view = new DataView(new ArrayBuffer(units.length * 2));
for (i = 0; i < units.length; ++i) view.setUint16(i * 2, units[i], true);
for (i = 0; i + 8 <= units.length * 2; i += 8) {
  var n = view.getFloat64(i), back = p.Echo(n);
  check(back === n || (n !== n && back !== back), "number through Echo: " + n + " " + back);
  try { p.Twice(n); } catch (e) {}
  var d = new Date(n);
  try {
    var again = p.Echo(d);
    check(again instanceof Date, "a Date comes back as a Date");
    check(Math.abs(again.getTime() - d.getTime()) <= 1, "Date through Echo: " + d.getTime() + " " + again.getTime());
  } catch (e) {
    if (e.message.indexOf("check failed") == 0) throw e;
    check(e.number == -2147352566, "a Date out of range is refused as such: " + e.message);
  }
  // The day after may leave the range on the way back.
  try { p.NextDay(d); } catch (e) {}
}
)js";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Dates are compared to the millisecond, which local time with daylight
  // saving does not keep for the repeated hour.
  setenv("TZ", "UTC", 1);
  std::shared_ptr<com::ClassRegistry> registry = com::make_memory_class_registry();
  com::ClassEntry entry;
  entry.clsid = kClsid;
  entry.prog_id = u"ZenqFuzz.Probe.1";
  entry.version_independent_prog_id = u"ZenqFuzz.Probe";
  entry.description = u"Probe";
  entry.threading_model = u"Apartment";
  entry.get_class_object = class_object;
  if (registry->register_class(entry) != S_OK) std::abort();
  com::set_class_registry(registry);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const unsigned unit = data[i] | data[i + 1] << 8;
    for (int shift : {12, 8, 4, 0}) hex.push_back(kHex[(unit >> shift) & 15]);
  }
  static std::FILE* out = std::fopen("/dev/null", "w");
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> err(std::tmpfile(), std::fclose);
  zenq::script::RunOptions options;
  options.args = {hex};
  options.out = out;
  options.err = err.get();
  const int status = zenq::script::run_script(kScript, "values.js", options);
  if (status != 0) {
    std::rewind(err.get());
    char buf[4096];
    const std::size_t n = std::fread(buf, 1, sizeof buf, err.get());
    std::fprintf(stderr, "script failed (%d): %.*s\n", status, static_cast<int>(n), buf);
    std::abort();
  }
  return 0;
}
