/*
 * Implements late binding over static description tables: names are resolved to identifiers, and
 * invoke finds the table entry, maps and coerces the arguments, calls the entry's function and
 * turns a failure into exception information. Tables are chained through base and are searched
 * from the derived interface down, so a derived entry hides a base entry with the same key. The
 * last functions are the host's side: describe, get_dispid and call work through IDispatch alone
 * and build the argument layout that invoke takes apart. Errors travel beside the result code in
 * the current error record, whose serial number tells whether a call made a new one.
 */
#include "platform/com/dispatch_table.h"

#include <cstring>
#include <new>
#include <vector>

namespace com {

namespace {

// Folds ASCII letters only, so other characters in a name must match exactly.
char16_t fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// The table's name is widened byte by byte, which suits ASCII names. A null table name matches
// nothing, not even an empty name.
bool name_equals(const char* ascii, std::u16string_view name) {
  if (!ascii) return false;
  std::size_t n = std::strlen(ascii);
  if (n != name.size()) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (fold(static_cast<char16_t>(static_cast<unsigned char>(ascii[i]))) != fold(name[i])) return false;
  return true;
}

std::u16string_view view(LPCOLESTR s) { return s ? std::u16string_view(s) : std::u16string_view(); }

// The declared default (or the type's zero) as a value of the parameter's type.
HRESULT default_value(const ParamInfo& p, Variant* out) {
  // An omitted VARIANT parameter without a default receives the missing marker, so the member can
  // still tell that it was left out; a typed parameter has no such value and gets zero.
  if (!p.has_default()) {
    if (p.vt == VT_VARIANT) {
      *out = Variant::missing();
    } else {
      out->clear();
      out->get()->vt = p.vt;  // the zeroed union: 0, false, null string, null object
    }
    return S_OK;
  }
  Variant d;
  switch (p.def.vt) {
    case VT_BOOL: d = Variant::from_bool(p.def.number != 0); break;
    case VT_BSTR:
      d = Variant::from_string(p.def.text ? std::u16string_view(p.def.text) : std::u16string_view());
      // A failed string allocation shows only in the type of the value, so it is tested here.
      if (d.vt() != VT_BSTR) return E_OUTOFMEMORY;
      break;
    // Defaults of the remaining types are held as a number and start as a long; the coercion below
    // brings them to the parameter's type.
    default: d = Variant::from_long(p.def.number); break;
  }
  if (p.vt == VT_VARIANT) {
    *out = std::move(d);
    return S_OK;
  }
  HRESULT hr = d.change_type(p.vt);
  if (FAILED(hr)) return hr;
  *out = std::move(d);
  return S_OK;
}

// The walk includes owner and stops there, so bases below the declaring interface are not asked.
bool supports_error_records(IDispatch* self, const InterfaceInfo& info, const InterfaceInfo* owner) {
  Ptr<ISupportErrorInfo> support;
  if (FAILED(self->QueryInterface(IID_ISupportErrorInfo, support.out_void())) || !support) return false;
  // Ask for the interface called and each one it extends down to the one that
  // declares the member: a derived interface that adds nothing may leave the
  // answer to its base.
  for (const InterfaceInfo* i = &info; i; i = i->base) {
    if (support->InterfaceSupportsErrorInfo(i->iid) == S_OK) return true;
    if (i == owner) break;
  }
  return false;
}

// Overwrites the structure without releasing strings it may hold, so the caller must pass one that
// owns none. The strings stored here belong to the caller afterwards. Getter results are not
// checked; fields are zeroed first so that one left unset reads as null or 0.
HRESULT fill_excepinfo(IErrorInfo* record, HRESULT code, EXCEPINFO* e) {
  std::memset(e, 0, sizeof *e);
  record->GetSource(&e->bstrSource);
  record->GetDescription(&e->bstrDescription);
  record->GetHelpFile(&e->bstrHelpFile);
  record->GetHelpContext(&e->dwHelpContext);
  e->scode = code;
  return S_OK;
}

// Answers type queries straight from one description table. It holds a bare pointer, so the table
// must outlive the object; the tables are static for that reason.
class TypeInfo final : public Object<ITypeInfo> {
 public:
  explicit TypeInfo(const InterfaceInfo* info) : info_(info) {}

  HRESULT GetDescription(const InterfaceInfo** out) override {
    if (!out) return E_INVALIDARG;
    *out = info_;
    return S_OK;
  }
  HRESULT GetGuid(GUID* out) override {
    if (!out) return E_INVALIDARG;
    *out = info_->iid;
    return S_OK;
  }
  HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* help_context, BSTR* help_file) override {
    const char* n = nullptr;
    const char16_t* h = nullptr;
    if (id == MEMBERID_NIL) {
      n = info_->name;
      h = info_->help;
    } else {
      const MemberInfo* found = nullptr;
      for_each_member(*info_, [&](const InterfaceInfo&, const MemberInfo& m) {
        // Several entries can carry one identifier, such as the read and the write of a property;
        // the first one visited supplies the name and help.
        if (!found && m.id == id) found = &m;
      });
      if (!found) return TYPE_E_ELEMENTNOTFOUND;
      n = found->name;
      h = found->help;
    }
    if (name) {
      std::u16string wide;
      for (const char* p = n; p && *p; ++p) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
      *name = SysAllocStringLen(wide.data(), static_cast<ULONG>(wide.size()));
      if (!*name) return E_OUTOFMEMORY;
    }
    if (doc) {
      *doc = h ? SysAllocString(h) : nullptr;
      if (h && !*doc) {
        // On failure the caller must not be left with a string to free, so the name already handed
        // out is taken back.
        if (name) {
          SysFreeString(*name);
          *name = nullptr;
        }
        return E_OUTOFMEMORY;
      }
    }
    if (help_context) *help_context = 0;
    if (help_file) *help_file = nullptr;
    return S_OK;
  }
  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
    return get_ids_of_names(*info_, names, count, ids);
  }

 protected:
  void* find_interface(REFIID iid) override { return iid == IID_ITypeInfo ? static_cast<ITypeInfo*>(this) : nullptr; }

 private:
  const InterfaceInfo* info_;
};

}  // namespace

// Matches both identifier and kind, since a property's read and write are separate entries. owner
// is written only on a hit, so invoke can try several kinds in turn with the same variable.
const MemberInfo* find_member(const InterfaceInfo& info, DISPID id, MemberKind kind, const InterfaceInfo** owner) {
  for (const InterfaceInfo* i = &info; i; i = i->base) {
    for (const MemberInfo& m : i->members) {
      if (m.id == id && m.kind == kind) {
        if (owner) *owner = i;
        return &m;
      }
    }
  }
  return nullptr;
}

// Ignores the kind: the first entry of that name gives the identifier, and callers then look up
// the kind they need by it.
const MemberInfo* find_member(const InterfaceInfo& info, std::u16string_view name) {
  for (const InterfaceInfo* i = &info; i; i = i->base)
    for (const MemberInfo& m : i->members)
      if (name_equals(m.name, name)) return &m;
  return nullptr;
}

// Fills every slot even when some names are unknown, and reports the failure once at the end. A
// parameter's identifier is its zero-based position in declared order, the number invoke accepts
// for a named argument: for a method M(a, b), the names M and b give M's identifier and 1.
HRESULT get_ids_of_names(const InterfaceInfo& info, LPOLESTR* names, UINT count, DISPID* ids) {
  if (!names || !ids) return E_INVALIDARG;
  if (count == 0) return S_OK;
  HRESULT hr = S_OK;
  const MemberInfo* member = find_member(info, view(names[0]));
  ids[0] = member ? member->id : DISPID_UNKNOWN;
  if (!member) hr = DISP_E_UNKNOWNNAME;
  for (UINT k = 1; k < count; ++k) {
    ids[k] = DISPID_UNKNOWN;
    if (member) {
      // Parameter names: from the member's method or read entry (a write's
      // value is unnamed).
      for (MemberKind kind : {MemberKind::method, MemberKind::get, MemberKind::put, MemberKind::putref}) {
        const MemberInfo* m = find_member(info, member->id, kind);
        if (!m) continue;
        for (std::size_t i = 0; i < m->param_count && ids[k] == DISPID_UNKNOWN; ++i)
          if (name_equals(m->params[i].name, view(names[k]))) ids[k] = static_cast<DISPID>(i);
        if (ids[k] != DISPID_UNKNOWN) break;
      }
    }
    if (ids[k] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

// Works in stages: choose the entry, map arguments to parameters, coerce them, call, then deliver
// the result and error. Any return before the call leaves result and excep untouched.
HRESULT invoke(IDispatch* self, const InterfaceInfo& info, DISPID id, WORD flags, DISPPARAMS* params,
               VARIANT* result, EXCEPINFO* excep, UINT* arg_err) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (!params) params = &none;
  if ((params->cArgs && !params->rgvarg) || params->cNamedArgs > params->cArgs ||
      (params->cNamedArgs && !params->rgdispidNamedArgs))
    return E_INVALIDARG;

  // Pick the member: a write for PUT/PUTREF; otherwise a method, or a read
  // (also when a read is called like a method, as script engines do).
  const InterfaceInfo* owner = nullptr;
  const MemberInfo* m = nullptr;
  const bool write = flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
  if (write) {
    // A reference write prefers a putref entry and falls back to put; a plain write tries them the
    // other way round. A property with only one of the two thus takes both forms of assignment.
    if (flags & DISPATCH_PROPERTYPUTREF) m = find_member(info, id, MemberKind::putref, &owner);
    if (!m) m = find_member(info, id, MemberKind::put, &owner);
    if (!m && (flags & DISPATCH_PROPERTYPUT)) m = find_member(info, id, MemberKind::putref, &owner);
  } else {
    if (flags & DISPATCH_METHOD) m = find_member(info, id, MemberKind::method, &owner);
    if (!m && (flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) m = find_member(info, id, MemberKind::get, &owner);
  }
  if (!m) return DISP_E_MEMBERNOTFOUND;

  const UINT n = m->param_count;
  const UINT named = params->cNamedArgs;
  const UINT positional = params->cArgs - named;
  if (params->cArgs > n || positional > n) return DISP_E_BADPARAMCOUNT;

  // Where each declared parameter comes from: an index into rgvarg, or none.
  constexpr UINT kNone = ~0u;
  // This array, coerced and args all have kMaxParams entries, so a table entry's param_count must
  // not exceed that.
  UINT source[kMaxParams];
  for (UINT i = 0; i < kMaxParams; ++i) source[i] = kNone;
  // Positional arguments lie reversed behind the named ones. With three arguments of which one is
  // named, parameter 0 comes from rgvarg[2] and parameter 1 from rgvarg[1], while rgvarg[0] is the
  // named one.
  for (UINT j = 0; j < positional; ++j) source[j] = params->cArgs - 1 - j;
  for (UINT k = 0; k < named; ++k) {
    DISPID name = params->rgdispidNamedArgs[k];
    UINT target;
    // The value of a write is always the last declared parameter, after any index parameters.
    // Other named arguments are accepted only when not writing.
    if (name == DISPID_PROPERTYPUT && write && n > 0) target = n - 1;
    else if (name >= 0 && static_cast<UINT>(name) < n && name != DISPID_PROPERTYPUT && !write) target = static_cast<UINT>(name);
    else {
      // Named arguments lead rgvarg, so k is also the index of the offending argument there.
      if (arg_err) *arg_err = k;
      return DISP_E_PARAMNOTFOUND;
    }
    // A parameter may be filled only once, whether the first value came by position or by name.
    if (source[target] != kNone) {
      if (arg_err) *arg_err = k;
      return DISP_E_PARAMNOTFOUND;
    }
    source[target] = k;
  }
  // A write needs its value. One passed by position instead of under DISPID_PROPERTYPUT also
  // serves if it reaches the last parameter.
  if (write && (n == 0 || params->cArgs == 0 || source[n - 1] == kNone)) return DISP_E_BADPARAMCOUNT;

  // Coerce every argument to its declared type; omitted optional ones take
  // their defaults.
  Variant coerced[kMaxParams];
  for (UINT i = 0; i < n; ++i) {
    const ParamInfo& p = m->params[i];
    const UINT src = source[i];
    // An argument counts as omitted when it is absent or when the caller passed the missing marker
    // in its place.
    const bool omitted = src == kNone || is_missing(params->rgvarg[src]);
    if (omitted) {
      if (!p.optional()) {
        // With positional arguments only, a gap means too few were given, hence the count error.
        // With named arguments, or an explicit missing marker, the count is not the problem and
        // the parameter itself is reported.
        if (src == kNone && named == 0) return DISP_E_BADPARAMCOUNT;
        if (arg_err && src != kNone) *arg_err = src;
        return DISP_E_PARAMNOTOPTIONAL;
      }
      HRESULT hr = default_value(p, &coerced[i]);
      if (FAILED(hr)) return hr;
      continue;
    }
    const VARIANT& given = params->rgvarg[src];
    HRESULT hr;
    if (p.vt == VT_VARIANT) {
      // Copies through a by-reference argument, so the member receives the value and not a pointer
      // into the caller's variable.
      hr = VariantCopyInd(coerced[i].get(), &given);
    } else {
      VARIANT value = dereference(given);
      // Empty and null are accepted for object parameters and become a null object of the declared
      // type, without going through the general coercion.
      if ((p.vt == VT_DISPATCH || p.vt == VT_UNKNOWN) && (value.vt == VT_EMPTY || value.vt == VT_NULL)) {
        coerced[i].get()->vt = p.vt;  // a script's null object
        hr = S_OK;
      } else {
        hr = VariantChangeType(coerced[i].get(), &value, 0, p.vt);
      }
    }
    if (FAILED(hr)) {
      // Running out of memory is not the argument's fault and is passed on; every other coercion
      // failure is reported as a type mismatch at that argument.
      if (hr == E_OUTOFMEMORY) return hr;
      if (arg_err) *arg_err = src;
      return DISP_E_TYPEMISMATCH;
    }
  }

  VARIANT args[kMaxParams];
  // These are plain copies that share strings and objects with coerced, which stays the owner and
  // releases them on return. The called function must not clear them, and must copy or add a
  // reference to whatever it keeps.
  for (UINT i = 0; i < n; ++i) args[i] = *coerced[i];
  VARIANT out;
  VariantInit(&out);
  // Read before the call so that a record left over from earlier work is not taken for this call's
  // error.
  const std::uint64_t serial = error_info_serial();
  HRESULT hr;
  // No C++ exception may leave through the IDispatch boundary, so each becomes a result code.
  try {
    hr = m->call(self, *m, args, result ? &out : nullptr);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  } catch (...) {
    hr = E_UNEXPECTED;
  }
  // The caller's old value is released and replaced even when the call failed, in which case it
  // receives whatever out holds, empty if the member set nothing. Ownership of the contents passes
  // to the caller.
  if (result) {
    VariantClear(result);
    *result = out;
  }
  if (SUCCEEDED(hr)) return hr;  // success codes other than S_OK pass through

  // A failure: hand over the error record made during this call, when the
  // object says the interface keeps error records.
  if (error_info_serial() != serial && supports_error_records(self, info, owner)) {
    Ptr<IErrorInfo> record;
    // GetErrorInfo removes the record from its current place, which is why the path without excep
    // has to put it back.
    if (GetErrorInfo(0, record.out()) == S_OK && record) {
      if (excep) {
        // The member's own code moves into scode, since the returned code now only says that excep
        // is filled.
        fill_excepinfo(record.get(), hr, excep);
        return DISP_E_EXCEPTION;
      }
      SetErrorInfo(0, record.get());  // leave it current for a caller without EXCEPINFO
    }
  }
  return hr;
}

// There is one type information per interface, so only index 0 exists. Each call makes a new
// object, and detach passes its reference to the caller.
HRESULT get_type_info(const InterfaceInfo& info, UINT index, ITypeInfo** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  Ptr<TypeInfo> t = make_object<TypeInfo>(&info);
  if (!t) return E_OUTOFMEMORY;
  *out = t.detach();
  return S_OK;
}

// Null means the object is null, offers no type information or failed at some step. The table may
// be used after the type information object is released here, because tables are static.
const InterfaceInfo* describe(IDispatch* object) {
  if (!object) return nullptr;
  UINT count = 0;
  if (FAILED(object->GetTypeInfoCount(&count)) || count == 0) return nullptr;
  Ptr<ITypeInfo> t;
  if (FAILED(object->GetTypeInfo(0, LOCALE_USER_DEFAULT, t.out())) || !t) return nullptr;
  const InterfaceInfo* info = nullptr;
  if (FAILED(t->GetDescription(&info))) return nullptr;
  return info;
}

HRESULT get_dispid(IDispatch* object, std::u16string_view name, DISPID* id) {
  if (!object || !id) return E_INVALIDARG;
  // The copy supplies the terminating zero that a view need not have, and the writable buffer that
  // LPOLESTR calls for.
  std::u16string text(name);
  LPOLESTR names[1] = {text.data()};
  return object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, id);
}

// Arguments a, b, c go out as c, b, a. The copies are shallow: the caller keeps ownership of the
// values, and they need to last only until Invoke returns.
HRESULT call(IDispatch* object, DISPID id, WORD flags, std::span<const VARIANT> args, VARIANT* result,
             EXCEPINFO* excep, UINT* arg_err) {
  if (!object) return E_INVALIDARG;
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPID put_name = DISPID_PROPERTYPUT;
  DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  // For a write the last argument given is the value. Reversing has put it at index 0, where named
  // arguments belong, so naming one argument is enough: key, value becomes value (named), key.
  // With no arguments nothing is named, and invoke answers with a parameter count error.
  if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) && !reversed.empty()) {
    params.rgdispidNamedArgs = &put_name;
    params.cNamedArgs = 1;
  }
  return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, excep, arg_err);
}

}  // namespace com
