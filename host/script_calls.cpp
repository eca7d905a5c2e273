/*
 * Makes late-bound calls on automation objects and turns what goes wrong into a code, a
 * description and a source. A caller resolves a name to an identifier, may check it against the
 * object's description table, and then invokes it; a failed call comes back through failure(),
 * which falls back on generic_description() when there is no text. Separate helpers ready a
 * freshly created object and convert between local Automation dates and epoch milliseconds, where
 * an empty optional means the value cannot be converted. Nothing is remembered between calls.
 */
#include "host/script_calls.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>


#include "host/script_text.h"
#include "platform/com/date.h"
#include "platform/com/persist.h"
#include "platform/utf.h"

namespace zenq::script {

CallFailure failure(HRESULT code, std::u16string description) {
  if (description.empty()) description = generic_description(code);
  // The source starts empty; invoke_member sets it afterwards from the error record.
  return {code, std::move(description), {}};
}

std::u16string hex_code(HRESULT code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(code));
  return utf8_to_utf16(buf);
}

std::u16string generic_description(HRESULT code) {
  struct Known {
    HRESULT code;
    const char* text;
  };
  static constexpr Known kKnown[] = {
      {E_NOTIMPL, "Not implemented"},
      {E_NOINTERFACE, "No such interface supported"},
      {E_POINTER, "Invalid pointer"},
      {E_ABORT, "Operation aborted"},
      {E_FAIL, "Unspecified error"},
      {E_UNEXPECTED, "Catastrophic failure"},
      {E_ACCESSDENIED, "Access is denied"},
      {E_HANDLE, "Invalid handle"},
      {E_OUTOFMEMORY, "Out of memory"},
      {E_INVALIDARG, "The parameter is incorrect"},
      {DISP_E_UNKNOWNINTERFACE, "Unknown interface"},
      {DISP_E_MEMBERNOTFOUND, "Member not found"},
      {DISP_E_PARAMNOTFOUND, "Parameter not found"},
      {DISP_E_TYPEMISMATCH, "Type mismatch"},
      {DISP_E_UNKNOWNNAME, "Unknown name"},
      {DISP_E_NONAMEDARGS, "No named arguments"},
      {DISP_E_BADVARTYPE, "Bad variable type"},
      {DISP_E_EXCEPTION, "Exception occurred"},
      {DISP_E_OVERFLOW, "Out of present range"},
      {DISP_E_BADINDEX, "Invalid index"},
      {DISP_E_BADPARAMCOUNT, "Invalid number of parameters"},
      {DISP_E_PARAMNOTOPTIONAL, "Parameter not optional"},
      {CLASS_E_NOAGGREGATION, "Class does not support aggregation"},
      {CLASS_E_CLASSNOTAVAILABLE, "Class not available"},
      {REGDB_E_CLASSNOTREG, "Class not registered"},
      {CO_E_CLASSSTRING, "Invalid class string"},
  };
  const char* name = "Error";
  for (const Known& k : kKnown)
    if (k.code == code) name = k.text;
  char buf[96];
  // A code outside the table keeps the name "Error", so 0x80040201 reads "Error (0x80040201)".
  // invoke_member searches for the " (0x" written here, so the two must change together.
  std::snprintf(buf, sizeof buf, "%s (0x%08x)", name, static_cast<unsigned>(code));
  return utf8_to_utf16(buf);
}

// Invoke with the arguments in declared order; a failure carries the error
// record's description or the generic text.
CallResult invoke_member(IDispatch* object, DISPID id, WORD flags, const std::vector<com::Variant>& args) {
  CallResult r;
  std::vector<VARIANT> plain;
  plain.reserve(args.size());
  // These are bitwise copies that share strings and objects with args: args must outlive the call,
  // and plain must not be cleared.
  for (const com::Variant& a : args) plain.push_back(*a);
  EXCEPINFO excep{};
  // Starts at the largest value, so an object that reports no argument fails the bounds test
  // below.
  UINT arg_err = ~0u;
  HRESULT hr = com::call(object, id, flags, plain, r.value.get(), &excep, &arg_err);
  if (hr == DISP_E_EXCEPTION) {
    // A server may postpone filling in its record; the strings are complete only after this
    // callback, so it runs before any field is read.
    if (excep.pfnDeferredFillIn) excep.pfnDeferredFillIn(&excep);
    HRESULT code = excep.scode;
    // A record may carry a small wCode in place of an scode: wCode 5 becomes 0x80040205. With both
    // zero the plain exception code stands.
    if (code == 0) code = excep.wCode ? hresult(0x80040200u + excep.wCode) : DISP_E_EXCEPTION;
    std::u16string text;
    // Taken by stored length, so zero characters inside the text survive.
    if (excep.bstrDescription) text.assign(excep.bstrDescription, SysStringLen(excep.bstrDescription));
    std::u16string source;
    if (excep.bstrSource) source.assign(excep.bstrSource, SysStringLen(excep.bstrSource));
    com::clear_excepinfo(&excep);
    // A success code here would make CallFailure test false and the failed call pass for a good
    // one, so it is replaced.
    r.failed = failure(SUCCEEDED(code) ? DISP_E_EXCEPTION : code, std::move(text));
    r.failed.source = std::move(source);
  } else if (FAILED(hr)) {
    com::clear_excepinfo(&excep);
    std::u16string text = generic_description(hr);
    // With three arguments, arg_err 0 means the last one, and the text becomes "Type mismatch in
    // argument 3 (0x80020005)".
    if ((hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTOPTIONAL) && arg_err < plain.size()) {
      // arg_err counts from the last argument.
      std::string where = " in argument " + std::to_string(plain.size() - arg_err);
      text.insert(text.find(u" (0x"), utf8_to_utf16(where));
    }
    r.failed = failure(hr, std::move(text));
  }
  // Whatever the object wrote before failing is dropped, which keeps value empty after a failure.
  if (r.failed) r.value.clear();
  return r;
}

// "[DISPID=n]" with n decimal (optionally negative) or 0x-hexadecimal (the
// 32-bit pattern, as the type library lists identifiers).
bool parse_dispid_name(const std::u16string& name, DISPID* id) {
  static constexpr std::u16string_view kPrefix = u"[DISPID=";
  // The prefix has eight characters, so a name of nine or fewer, such as "[DISPID=]", has no
  // digits and is refused.
  if (name.size() <= kPrefix.size() + 1 || name.compare(0, kPrefix.size(), kPrefix) != 0 || name.back() != u']')
    return false;
  std::u16string_view digits(name.data() + kPrefix.size(), name.size() - kPrefix.size() - 1);
  long long v = 0;
  if (digits.size() > 2 && digits[0] == u'0' && (digits[1] == u'x' || digits[1] == u'X')) {
    digits.remove_prefix(2);
    // Eight digits fill the 32-bit pattern, and the cast below gives it a sign: 0xfffffffc becomes
    // -4.
    if (digits.size() > 8) return false;
    for (char16_t c : digits) {
      int d = (c >= u'0' && c <= u'9') ? c - u'0' : (c >= u'a' && c <= u'f') ? c - u'a' + 10
            : (c >= u'A' && c <= u'F') ? c - u'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    *id = static_cast<DISPID>(static_cast<std::uint32_t>(v));
    return true;
  }
  bool negative = !digits.empty() && digits.front() == u'-';
  if (negative) digits.remove_prefix(1);
  // Ten digits cannot overflow v, so the range can be tested after the loop. A lone minus sign
  // ends here as empty.
  if (digits.empty() || digits.size() > 10) return false;
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + (c - u'0');
  }
  // The sign goes on before the range test, so -2147483648 passes while 2147483648 does not.
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *id = static_cast<DISPID>(v);
  return true;
}

// Resolves a member name: "[DISPID=n]" names the identifier itself,
// anything else goes through GetIDsOfNames.
bool resolve_member(IDispatch* object, const std::u16string& name, DISPID* id) {
  // The bracket form needs no object and succeeds even when object is null; whether such a member
  // exists is not checked here.
  if (parse_dispid_name(name, id)) return true;
  if (!object) return false;
  // GetIDsOfNames takes pointers to writable text, hence the copy.
  std::u16string text = name;
  LPOLESTR names[1] = {text.data()};
  return SUCCEEDED(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, id));
}

bool has_member(const com::InterfaceInfo* info, DISPID id) {
  if (!info) return true;
  for (auto kind : {com::MemberKind::method, com::MemberKind::get, com::MemberKind::put, com::MemberKind::putref})
    if (com::find_member(*info, id, kind)) return true;
  return false;
}

bool is_plain_property(const com::InterfaceInfo* info, DISPID id) {
  if (!info) return true;  // no description: read as a property, as an engine does for obj.Name
  const com::MemberInfo* get = com::find_member(*info, id, com::MemberKind::get);
  // A getter that takes parameters cannot be read bare, so it falls through to the test below and
  // counts as a function.
  if (get && get->param_count == 0) return true;
  if (com::find_member(*info, id, com::MemberKind::method) || get) return false;
  return true;  // write-only or unknown to the table: the read says what it is
}

HRESULT prepare_object(IUnknown* object, const std::optional<std::uint32_t>& safety,
                       const std::vector<std::pair<std::string, std::string>>& params) {
  // Safety comes before the parameters, so an object that refuses the options never receives them.
  // One without IObjectSafety simply goes on.
  if (safety) {
    com::Ptr<IObjectSafety> safe;
    if (SUCCEEDED(object->QueryInterface(IID_IObjectSafety, safe.out_void())) && safe) {
      // The same bits serve as mask and as values: each option named is switched on and the others
      // are left alone.
      HRESULT hr = safe->SetInterfaceSafetyOptions(IID_IDispatch, *safety, *safety);
      if (FAILED(hr)) return hr;
    }
  }
  com::Ptr<IPersistPropertyBag> persist;
  if (FAILED(object->QueryInterface(IID_IPersistPropertyBag, persist.out_void())) || !persist) return S_OK;
  // An object is initialised by InitNew or by Load, not by both.
  if (params.empty()) return persist->InitNew();
  std::vector<std::pair<std::u16string, std::u16string>> values;
  for (const auto& [name, value] : params)
    values.emplace_back(zenq::utf::utf8_to_utf16(name), zenq::utf::utf8_to_utf16(value));
  com::Ptr<IPropertyBag> bag = com::make_property_bag(values);
  if (!bag) return E_OUTOFMEMORY;
  return persist->Load(bag.get(), nullptr);
}

// Automation dates are local wall-clock times, as the page's script engine
// takes them: a certificate's validity reads in local time.
std::optional<double> epoch_ms_from_local_date(DATE d) {
  if (!com::date_in_range(d)) return std::nullopt;
  const double wall = com::unix_seconds_from_date(d);  // the wall clock, counted as if it were UTC
  // Rounding down keeps the fraction non-negative before 1970 too: -0.25 splits into -1 and 0.75.
  const double whole = std::floor(wall);
  std::time_t t = static_cast<std::time_t>(whole);
  // gmtime_r only splits the wall clock into fields; mktime then reads those as local time. At two
  // hours ahead of UTC, 12:00 becomes the epoch of 10:00 UTC.
  std::tm fields{};
  if (!gmtime_r(&t, &fields)) return std::nullopt;
  fields.tm_isdst = -1;  // whatever daylight saving applies on that day
  errno = 0;
  std::time_t epoch = std::mktime(&fields);
  // -1 is also the valid second before the epoch, so it counts as a failure only when errno,
  // zeroed above, was set.
  if (epoch == static_cast<std::time_t>(-1) && errno) return std::nullopt;
  return std::round((static_cast<double>(epoch) + (wall - whole)) * 1000.0);
}

std::optional<DATE> local_date_from_epoch_ms(double ms) {
  if (!std::isfinite(ms)) return std::nullopt;
  const double seconds = ms / 1000.0;
  const double whole = std::floor(seconds);
  // Tested before the cast, as converting a double that time_t cannot hold is undefined.
  if (whole < -1e13 || whole > 1e13) return std::nullopt;
  std::time_t t = static_cast<std::time_t>(whole);
  std::tm fields{};
  if (!localtime_r(&t, &fields)) return std::nullopt;
  // The reverse of the trick above: timegm counts the local fields as if they were UTC, and the
  // fraction is added back.
  const double wall = static_cast<double>(timegm(&fields)) + (seconds - whole);
  return com::date_from_unix_seconds(wall);
}

}  // namespace zenq::script
