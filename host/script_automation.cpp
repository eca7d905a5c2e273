// Automation objects in the script engine: creation by programmatic
// identifier, late-bound members, values in both directions, failures as
// Error objects, and the Enumerator over a collection's _NewEnum.
//
// A wrapped object is a Proxy whose target holds the record (the object's
// IUnknown and IDispatch references and its description table) and a
// finalizer that releases them. Member names are resolved through
// GetIDsOfNames at every access; the description table says whether a
// member is read as a property (a read without parameters) or handed out as
// a function (a method, or a read with parameters).
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/script_calls.h"
#include "host/script_internal.h"
#include "host/script_text.h"
#include "platform/com/date.h"
#include "platform/com/dispatch_table.h"
#include "platform/com/enum_variant.h"
#include "platform/com/registry.h"

namespace zenq::script::detail {

namespace {

// Hidden symbols cannot be named from script code, so a page can neither read nor replace the
// pointers and ids stored under them.
const char* const kRecordKey = DUK_HIDDEN_SYMBOL("zq_record");
const char* const kTargetKey = DUK_HIDDEN_SYMBOL("zq_target");
const char* const kDispidKey = DUK_HIDDEN_SYMBOL("zq_dispid");
const char* const kProxyKey = DUK_HIDDEN_SYMBOL("zq_proxy");
// In the global stash.
const char* const kHandlerKey = "zq_proxy_handler";
// The constructor and getTime are kept from installation time, so a script that reassigns Date
// does not change how dates are converted.
const char* const kDateKey = "zq_date";
const char* const kGetTimeKey = "zq_date_get_time";

// Owned through HostState's live table once push_wrapped has entered it there; freed by
// finalize_record or, for what is left, by release_records.
struct Wrapped {
  com::Ptr<IUnknown> identity;  // the object's IUnknown: the key of its one wrapper
  com::Ptr<IUnknown> unknown;
  com::Ptr<IDispatch> dispatch;  // null: an object the script can only pass back
  const com::InterfaceInfo* info = nullptr;
};

// Runs one item ahead of the script: current has already been fetched, so atEnd and item answer
// without calling the collection.
struct EnumState {
  com::Ptr<IEnumVARIANT> items;  // null: an enumerator over nothing
  com::Variant current;
  bool at_end = true;
};

// ---------------------------------------------------------------- records

void* hidden_pointer(duk_context* ctx, duk_idx_t idx, const char* key) {
  // Duktape throws when a property of undefined or null is read, so non-objects are turned away
  // first.
  if (!duk_is_object(ctx, idx)) return nullptr;
  // Hidden keys never reach a Proxy's traps: this reads the object's own
  // property, whatever the object is.
  duk_get_prop_string(ctx, idx, key);
  // Gives null when the property is absent or is not a pointer.
  void* p = duk_get_pointer(ctx, -1);
  duk_pop(ctx);
  return p;
}

// The pointer is used only if the live table still lists it under the wanted kind, so a freed
// record or one of the other kind gives null. T has to be the type that belongs to kind, as the
// cast checks nothing.
template <class T>
T* record_at(duk_context* ctx, duk_idx_t idx, RecordKind kind) {
  void* p = hidden_pointer(ctx, idx, kRecordKey);
  if (!p) return nullptr;
  const auto& live = state(ctx)->live;
  auto it = live.find(p);
  if (it == live.end() || it->second != kind) return nullptr;
  return static_cast<T*>(p);
}

// Releases the record of the object at index 0 (a finalizer, also run when
// the heap is destroyed).
template <class T, RecordKind Kind>
duk_ret_t finalize_record(duk_context* ctx) {
  void* p = hidden_pointer(ctx, 0, kRecordKey);
  if (!p) return 0;
  HostState* s = state(ctx);
  auto& live = s->live;
  auto it = live.find(p);
  if (it != live.end() && it->second == Kind) {
    // The record leaves both tables before it is deleted, because releasing its references can run
    // the object's own code, which must not find it there.
    live.erase(it);
    if constexpr (Kind == RecordKind::wrapped) {
      // The identity is read from the record, so this has to come before the delete. The entry
      // goes only if it names this target; a stale one would make push_wrapped push a dead heap
      // pointer.
      auto w = s->wrappers.find(static_cast<T*>(p)->identity.get());
      if (w != s->wrappers.end() && w->second == duk_get_heapptr(ctx, 0)) s->wrappers.erase(w);
    }
    delete static_cast<T*>(p);
  }
  // With the key gone, a second run of the finalizer stops at the null check above.
  duk_del_prop_string(ctx, 0, kRecordKey);
  return 0;
}

// ------------------------------------------------------------ the calls

using Failure = CallFailure;
using zenq::script::failure;
using zenq::script::hex_code;
using zenq::script::invoke_member;

CallResult invoke(IDispatch* object, DISPID id, WORD flags, const std::vector<com::Variant>& args) {
  return invoke_member(object, id, flags, args);
}

bool resolve(IDispatch* object, const std::u16string& name, DISPID* id) { return resolve_member(object, name, id); }

bool has_member(const Wrapped& w, DISPID id) { return zenq::script::has_member(w.info, id); }

bool is_plain_property(const Wrapped& w, DISPID id) { return zenq::script::is_plain_property(w.info, id); }

// ----------------------------------------------------------------- values

using zenq::script::epoch_ms_from_local_date;
using zenq::script::local_date_from_epoch_ms;

// Converts one script value; an empty Failure means success. The value on the stack is left in
// place, and what has no automation counterpart ends in the type mismatch at the bottom.
Failure to_variant(duk_context* ctx, duk_idx_t idx, com::Variant* out) {
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_UNDEFINED:
    case DUK_TYPE_NONE: out->clear(); return {};
    case DUK_TYPE_NULL: *out = com::Variant::null(); return {};
    case DUK_TYPE_BOOLEAN: *out = com::Variant::from_bool(duk_get_boolean(ctx, idx)); return {};
    case DUK_TYPE_NUMBER: {
      double d = duk_get_number(ctx, idx);
      // Whole numbers in the LONG range travel as VT_I4, since script numbers are doubles and
      // members often expect integers: 3.0 becomes the long 3, while 2147483648 and 0.5 stay
      // doubles. NaN fails the first comparison and infinity the range, so both stay doubles too.
      if (std::trunc(d) == d && d >= -2147483648.0 && d <= 2147483647.0)
        *out = com::Variant::from_long(static_cast<LONG>(d));
      else
        *out = com::Variant::from_double(d);
      return {};
    }
    case DUK_TYPE_STRING: {
      // Duktape reports symbols as strings; they take the type mismatch path instead.
      if (duk_is_symbol(ctx, idx)) break;
      *out = com::Variant::from_string(get_utf16(ctx, idx));
      if (out->vt() != VT_BSTR) return failure(E_OUTOFMEMORY);
      return {};
    }
    case DUK_TYPE_OBJECT: {
      // An object that came from automation goes back as itself, not as a script object. IDispatch
      // is preferred, and IUnknown serves objects without one.
      if (auto* w = record_at<Wrapped>(ctx, idx, RecordKind::wrapped)) {
        *out = w->dispatch ? com::Variant::from_dispatch(w->dispatch.get())
                           : com::Variant::from_unknown(w->unknown.get());
        return {};
      }
      // A Date is what Date.prototype.getTime accepts (it looks at the
      // object's internal class; no script code runs).
      idx = duk_normalize_index(ctx, idx);
      // The pushes below would shift a negative index, which is why idx was made absolute first.
      duk_push_global_stash(ctx);
      duk_get_prop_string(ctx, -1, kGetTimeKey);
      duk_remove(ctx, -2);
      duk_dup(ctx, idx);
      // The call consumes the function and its this value and leaves one result, a number or an
      // error, so both outcomes pop exactly once.
      if (duk_pcall_method(ctx, 0) == DUK_EXEC_SUCCESS) {
        double ms = duk_get_number_default(ctx, -1, NAN);
        duk_pop(ctx);
        std::optional<DATE> d = local_date_from_epoch_ms(ms);
        if (!d) return failure(DISP_E_OVERFLOW, u"Date out of the automation range (" + hex_code(DISP_E_OVERFLOW) + u")");
        *out = com::Variant::from_date(*d);
        return {};
      }
      // Drops the error getTime raised; a plain object, an array or a function is then reported as
      // a type mismatch.
      duk_pop(ctx);
      break;
    }
    default: break;
  }
  return failure(DISP_E_TYPEMISMATCH,
                 u"Type mismatch: the value cannot be passed to an automation object (" + hex_code(DISP_E_TYPEMISMATCH) + u")");
}

// Declared ahead because the two depend on each other: push_variant wraps objects with it, and
// calls on a wrapper return their values through push_variant.
void push_wrapped(duk_context* ctx, IUnknown* object);

// Pushes the value; false (nothing pushed) for a type the engine has no
// counterpart for.
bool push_variant(duk_context* ctx, const VARIANT& given) {
  // The switch looks at the value behind a by-reference variant. Types without a case, such as
  // VT_CY, VT_I8 and arrays, reach the default with the stack untouched.
  VARIANT v = com::dereference(given);
  switch (v.vt) {
    case VT_EMPTY: duk_push_undefined(ctx); return true;
    case VT_NULL: duk_push_null(ctx); return true;
    case VT_I1: duk_push_int(ctx, v.cVal); return true;
    case VT_UI1: duk_push_uint(ctx, v.bVal); return true;
    case VT_I2: duk_push_int(ctx, v.iVal); return true;
    case VT_UI2: duk_push_uint(ctx, v.uiVal); return true;
    case VT_I4: duk_push_int(ctx, v.lVal); return true;
    case VT_UI4: duk_push_uint(ctx, v.ulVal); return true;
    case VT_INT: duk_push_int(ctx, v.intVal); return true;
    case VT_UINT: duk_push_uint(ctx, v.uintVal); return true;
    case VT_R4: duk_push_number(ctx, v.fltVal); return true;
    case VT_R8: duk_push_number(ctx, v.dblVal); return true;
    case VT_BOOL: duk_push_boolean(ctx, v.boolVal != 0); return true;
    case VT_ERROR:
      // DISP_E_PARAMNOTFOUND is automation's mark for an omitted argument and reads as undefined.
      // Other codes become signed numbers: E_FAIL, 0x80004005, is -2147467259.
      if (v.scode == DISP_E_PARAMNOTFOUND) duk_push_undefined(ctx);
      else duk_push_int(ctx, v.scode);
      return true;
    // A null BSTR is an empty string. The length comes from SysStringLen, so text with a NUL
    // inside is not cut short.
    case VT_BSTR: push_utf16(ctx, std::u16string_view(v.bstrVal ? v.bstrVal : u"", SysStringLen(v.bstrVal))); return true;
    case VT_DATE: {
      std::optional<double> epoch = epoch_ms_from_local_date(v.date);
      // Leaves before anything is pushed, as the false result promises.
      if (!epoch) return false;
      double ms = *epoch;
      duk_push_global_stash(ctx);
      duk_get_prop_string(ctx, -1, kDateKey);
      duk_remove(ctx, -2);
      duk_push_number(ctx, ms);
      duk_new(ctx, 1);
      return true;
    }
    case VT_DISPATCH:
      if (v.pdispVal) push_wrapped(ctx, v.pdispVal);
      else duk_push_null(ctx);
      return true;
    case VT_UNKNOWN:
      if (v.punkVal) push_wrapped(ctx, v.punkVal);
      else duk_push_null(ctx);
      return true;
    default: return false;
  }
}

// Pushes the call's value or its error; returns 1 or kThrow.
duk_ret_t push_outcome(duk_context* ctx, CallResult& r) {
  // The error is left on top of the stack and kThrow returned, so the throwing is left to whoever
  // receives that value, not done here among live C++ objects.
  if (r.failed) {
    push_error(ctx, r.failed.code, r.failed.description, r.failed.source);
    return kThrow;
  }
  if (!push_variant(ctx, *r.value)) {
    push_error(ctx, DISP_E_BADVARTYPE,
               u"The automation object returned a value of a type scripts cannot hold (" + hex_code(DISP_E_BADVARTYPE) + u")");
    return kThrow;
  }
  return 1;
}

// ------------------------------------------------------------ the wrapper

// Calls the member with the native's arguments (a method, or a read with
// parameters) and pushes its value or error.
duk_ret_t call_with_arguments(duk_context* ctx, Wrapped* w, DISPID id) {
  // The whole stack counts as arguments, so a caller has to pop everything it pushed itself before
  // calling this.
  const duk_idx_t argc = duk_get_top(ctx);
  if (!w || !w->dispatch) {
    push_error(ctx, E_UNEXPECTED, u"The object is no longer available (" + hex_code(E_UNEXPECTED) + u")");
    return kThrow;
  }
  // Every argument is converted before the call is made, so one that does not convert means the
  // member is not run at all.
  std::vector<com::Variant> args(static_cast<std::size_t>(argc));
  for (duk_idx_t i = 0; i < argc; ++i) {
    Failure f = to_variant(ctx, i, &args[i]);
    if (f) {
      push_error(ctx, f.code, f.description, f.source);
      return kThrow;
    }
  }
  com::Ptr<IDispatch> object = w->dispatch;  // the call may run finalizers
  // Method and property-get are both set because a late-bound call such as certs.Item(1) does not
  // tell which of the two the member is. From here on w may be gone, so only object is used.
  CallResult r = invoke(object.get(), id, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args);
  args.clear();
  return push_outcome(ctx, r);
}

// Takes the record from the target stored on the function, not from this, so a member read into a
// variable and called later still reaches its object. The stack grows to function, target, dispid
// and is back to the bare arguments before the call.
duk_ret_t call_member_body(duk_context* ctx) {
  duk_require_stack(ctx, 8);
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, kTargetKey);
  duk_get_prop_string(ctx, -2, kDispidKey);
  const DISPID id = static_cast<DISPID>(duk_get_int(ctx, -1));
  duk_pop(ctx);
  auto* w = record_at<Wrapped>(ctx, -1, RecordKind::wrapped);
  duk_pop_2(ctx);
  return call_with_arguments(ctx, w, id);
}

// A wrapped object called as a function: its default member (DISPID 0),
// as pages write certs(1) for certs.Item(1).
duk_ret_t call_default_body(duk_context* ctx) {
  duk_require_stack(ctx, 8);
  // The handler has no apply trap, so calling the proxy runs its target, and the current function
  // is the target that carries the record.
  duk_push_current_function(ctx);
  auto* w = record_at<Wrapped>(ctx, -1, RecordKind::wrapped);
  duk_pop(ctx);
  return call_with_arguments(ctx, w, DISPID_VALUE);
}

// Makes a new function at each read, so obj.M === obj.M is false. The function refers to the
// target, which keeps the record alive while the script holds just the function.
void push_member_function(duk_context* ctx, duk_idx_t target, DISPID id) {
  target = duk_normalize_index(ctx, target);
  duk_push_c_function(ctx, guarded<call_member_body>, DUK_VARARGS);
  duk_dup(ctx, target);
  duk_put_prop_string(ctx, -2, kTargetKey);
  duk_push_int(ctx, id);
  duk_put_prop_string(ctx, -2, kDispidKey);
}

duk_ret_t to_string_body(duk_context* ctx) {
  duk_push_this(ctx);
  // Here this is normally the proxy, which carries the record key as well. Without a description
  // the text is "[object Object]".
  auto* w = record_at<Wrapped>(ctx, -1, RecordKind::wrapped);
  std::string name = (w && w->info && w->info->name) ? w->info->name : "Object";
  duk_pop(ctx);
  std::string text = "[object " + name + "]";
  duk_push_lstring(ctx, text.data(), text.size());
  return 1;
}

// Proxy traps: (target, key[, value], receiver).
duk_ret_t trap_get_body(duk_context* ctx) {
  duk_require_stack(ctx, 8);
  auto* w = record_at<Wrapped>(ctx, 0, RecordKind::wrapped);
  // Symbol keys such as Symbol.toPrimitive read as undefined, which lets the engine go on with its
  // ordinary conversions.
  if (!w || !duk_is_string(ctx, 1) || duk_is_symbol(ctx, 1)) return 0;
  const std::u16string name = get_utf16(ctx, 1);
  DISPID id;
  if (!resolve(w->dispatch.get(), name, &id)) {
    // Unknown names read as undefined, as on any script object; toString
    // gives the interface's name so that objects print.
    if (name == u"toString") {
      // Reached only when the name did not resolve, so an object's own toString member takes
      // precedence.
      duk_push_c_function(ctx, guarded<to_string_body>, 0);
      return 1;
    }
    return 0;
  }
  if (!w->dispatch) return 0;
  // A method must not run just because it was read: obj.Count is fetched at once, while obj.Item
  // comes back as a function that waits for its arguments.
  if (!is_plain_property(*w, id)) {
    push_member_function(ctx, 0, id);
    return 1;
  }
  // Holds the object through the call, which may run finalizers and free w. The value is not
  // cached, so each read asks the object again.
  com::Ptr<IDispatch> object = w->dispatch;
  CallResult r = invoke(object.get(), id, DISPATCH_PROPERTYGET, {});
  return push_outcome(ctx, r);
}

duk_ret_t trap_set_body(duk_context* ctx) {
  duk_require_stack(ctx, 8);
  auto* w = record_at<Wrapped>(ctx, 0, RecordKind::wrapped);
  if (!w || !duk_is_string(ctx, 1) || duk_is_symbol(ctx, 1)) {
    // False tells the engine the write was refused: strict code gets a TypeError, other code
    // carries on.
    duk_push_false(ctx);
    return 1;
  }
  const std::u16string name = get_utf16(ctx, 1);
  DISPID id;
  if (!w->dispatch || !resolve(w->dispatch.get(), name, &id)) {
    // Unlike a read, a write to an unknown name throws, so a misspelt property does not vanish
    // silently and no script-side property is added.
    push_error(ctx, DISP_E_UNKNOWNNAME,
               u"The object has no property '" + name + u"' (" + hex_code(DISP_E_UNKNOWNNAME) + u")");
    return kThrow;
  }
  std::vector<com::Variant> args(1);
  Failure f = to_variant(ctx, 2, &args[0]);
  if (f) {
    push_error(ctx, f.code, f.description, f.source);
    return kThrow;
  }
  com::Ptr<IDispatch> object = w->dispatch;
  // Objects are assigned with a plain property put as well; DISPATCH_PROPERTYPUTREF is not tried.
  CallResult r = invoke(object.get(), id, DISPATCH_PROPERTYPUT, args);
  args.clear();
  if (r.failed) {
    push_error(ctx, r.failed.code, r.failed.description, r.failed.source);
    return kThrow;
  }
  duk_push_true(ctx);
  return 1;
}

duk_ret_t trap_has_body(duk_context* ctx) {
  auto* w = record_at<Wrapped>(ctx, 0, RecordKind::wrapped);
  bool found = false;
  if (w && w->dispatch && duk_is_string(ctx, 1) && !duk_is_symbol(ctx, 1)) {
    DISPID id;
    // Resolving the name is not enough for the in operator; the description has to list the member
    // too.
    found = resolve(w->dispatch.get(), get_utf16(ctx, 1), &id) && has_member(*w, id);
  }
  duk_push_boolean(ctx, found);
  return 1;
}

duk_ret_t trap_delete(duk_context* ctx) {
  // Members belong to the automation object, so a delete is refused.
  duk_push_false(ctx);
  return 1;
}

void push_wrapped(duk_context* ctx, IUnknown* object) {
  HostState* st = state(ctx);
  com::Ptr<IUnknown> identity;
  // COM gives one IUnknown pointer per object whichever interface is asked, so an object reached
  // twice gets the same proxy and === holds in scripts.
  object->QueryInterface(IID_IUnknown, identity.out_void());
  if (!identity) identity = com::Ptr<IUnknown>(object);
  // The object's wrapper while the script holds it.
  if (auto found = st->wrappers.find(identity.get()); found != st->wrappers.end()) {
    // The map holds a bare heap pointer to the target, which keeps nothing alive; finalize_record
    // removes the entry when the target goes. What the script receives is the proxy stored on the
    // target.
    duk_push_heapptr(ctx, found->second);
    duk_get_prop_string(ctx, -1, kProxyKey);
    duk_remove(ctx, -2);
    return;
  }
  auto record = std::make_unique<Wrapped>();
  record->identity = identity;
  record->unknown = com::Ptr<IUnknown>(object);
  object->QueryInterface(IID_IDispatch, record->dispatch.out_void());
  if (record->dispatch) record->info = com::describe(record->dispatch.get());
  // An object with a default member can be called; others are plain
  // objects (typeof "object").
  bool callable = record->dispatch && (!record->info || has_member(*record, DISPID_VALUE));
  Wrapped* w = record.get();
  // Entered in the table while the unique_ptr still owns the record, so a failing insert frees it.
  // After release the table is the owner, and release_records frees the record even if the steps
  // below do not finish.
  st->live.emplace(w, RecordKind::wrapped);
  record.release();

  // The target owns the record and holds the proxy, so that the two live
  // and die together.
  if (callable) duk_push_c_function(ctx, guarded<call_default_body>, DUK_VARARGS);
  else duk_push_object(ctx);
  duk_push_pointer(ctx, w);
  duk_put_prop_string(ctx, -2, kRecordKey);
  // The finalizer sits on the target, whose heap pointer is also what wrappers stores;
  // finalize_record compares the two.
  duk_push_c_function(ctx, finalize_record<Wrapped, RecordKind::wrapped>, 2);
  duk_set_finalizer(ctx, -2);
  void* target = duk_get_heapptr(ctx, -1);
  // duk_push_proxy consumes a target and a handler, so the target is doubled first: target,
  // target, handler becomes target, proxy.
  duk_dup(ctx, -1);
  duk_push_global_stash(ctx);
  duk_get_prop_string(ctx, -1, kHandlerKey);
  duk_remove(ctx, -2);
  duk_push_proxy(ctx, 0);  // [target proxy]
  duk_push_pointer(ctx, w);  // the proxy names the record too, for values passed back
  duk_put_prop_string(ctx, -2, kRecordKey);
  // Target and proxy now refer to each other. Reference counting cannot free such a cycle, so the
  // automation object is released at a mark-and-sweep pass, not as soon as the script drops it.
  duk_dup(ctx, -1);
  duk_put_prop_string(ctx, -3, kProxyKey);
  // Removes the target from under the proxy, leaving the proxy as the one value pushed.
  duk_remove(ctx, -2);
  st->wrappers[w->identity.get()] = target;
}

// -------------------------------------------------------- ActiveXObject

duk_ret_t active_x_object_body(duk_context* ctx) {
  duk_require_stack(ctx, 8);
  if (duk_get_top(ctx) < 1 || !duk_is_string(ctx, 0) || duk_is_symbol(ctx, 0)) {
    push_error(ctx, E_INVALIDARG, u"ActiveXObject needs a programmatic identifier (" + hex_code(E_INVALIDARG) + u")");
    return kThrow;
  }
  const std::u16string prog_id = get_utf16(ctx, 0);
  // Whatever the cause, the page sees what its script engine reports.
  auto cannot_create = [&](HRESULT) {
    push_error(ctx, kCannotCreateObject, kCannotCreateObjectText);
    return kThrow;
  };
  // The lookup takes a terminated string, so "A.B\0C" would otherwise create "A.B".
  if (prog_id.find(u'\0') != std::u16string::npos) return cannot_create(CO_E_CLASSSTRING);
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(prog_id.c_str(), &clsid);
  if (FAILED(hr)) return cannot_create(hr);
  com::Ptr<IUnknown> object;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.out_void());
  if (FAILED(hr) || !object) return cannot_create(FAILED(hr) ? hr : E_UNEXPECTED);
  // The hook sees the object before any script does. If it fails, the object is released on return
  // and the page gets the same error as for an unknown identifier.
  if (const auto& on_create = state(ctx)->options->on_create) {
    hr = on_create(object.get());
    if (FAILED(hr)) return cannot_create(hr);
  }
  push_wrapped(ctx, object.get());
  return 1;
}

// ------------------------------------------------------------ Enumerator

EnumState* this_enumerator(duk_context* ctx) {
  // Gives null when this is not an Enumerator, or its record is gone; the methods then act as on
  // an empty collection.
  duk_push_this(ctx);
  auto* e = record_at<EnumState>(ctx, -1, RecordKind::enumerator);
  duk_pop(ctx);
  return e;
}

// Fetches the next item into e->current.
Failure fetch(EnumState* e) {
  // Reset before the call, so a failing Next leaves the enumerator at its end and not on the
  // previous item.
  e->current.clear();
  e->at_end = true;
  if (!e->items) return {};
  ULONG fetched = 0;
  HRESULT hr = e->items->Next(1, e->current.out(), &fetched);
  if (FAILED(hr)) {
    e->current.clear();
    return failure(hr);
  }
  // S_FALSE is a success code and passes the FAILED test, so the end of the collection shows in
  // the comparison with S_OK.
  e->at_end = hr != S_OK || fetched != 1;
  if (e->at_end) e->current.clear();
  return {};
}

duk_ret_t enumerator_construct_body(duk_context* ctx) {
  duk_require_stack(ctx, 8);
  // Called without new there is no fresh object to attach the record to.
  if (!duk_is_constructor_call(ctx)) return DUK_RET_TYPE_ERROR;
  auto state_owner = std::make_unique<EnumState>();
  EnumState* e = state_owner.get();
  // Without an argument, or with null, items stays null and at_end true: an enumerator over
  // nothing, not an error.
  if (duk_get_top(ctx) >= 1 && !duk_is_null_or_undefined(ctx, 0)) {
    auto* w = record_at<Wrapped>(ctx, 0, RecordKind::wrapped);
    if (!w) {
      push_error(ctx, DISP_E_TYPEMISMATCH, u"Enumerator needs a collection (" + hex_code(DISP_E_TYPEMISMATCH) + u")");
      return kThrow;
    }
    // An object that is itself an enumerator is used directly; others are asked for their _NewEnum
    // member.
    w->unknown->QueryInterface(IID_IEnumVARIANT, e->items.out_void());
    if (!e->items) {
      if (!w->dispatch) {
        push_error(ctx, DISP_E_TYPEMISMATCH, u"Enumerator needs a collection (" + hex_code(DISP_E_TYPEMISMATCH) + u")");
        return kThrow;
      }
      com::Ptr<IDispatch> object = w->dispatch;
      CallResult r = invoke(object.get(), DISPID_NEWENUM, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {});
      if (r.failed) {
        push_error(ctx, r.failed.code, r.failed.description, r.failed.source);
        return kThrow;
      }
      VARIANT v = com::dereference(*r.value);
      // Reading punkVal for VT_DISPATCH works because IDispatch derives from IUnknown and the
      // pointers share the union. The pointer is borrowed from r, which lives until QueryInterface
      // has taken its own reference.
      IUnknown* source = (v.vt == VT_UNKNOWN || v.vt == VT_DISPATCH) ? v.punkVal : nullptr;
      if (source) source->QueryInterface(IID_IEnumVARIANT, e->items.out_void());
      if (!e->items) {
        push_error(ctx, E_NOINTERFACE,
                   u"The collection's _NewEnum gave no enumerator (" + hex_code(E_NOINTERFACE) + u")");
        return kThrow;
      }
    }
    // The first item is fetched here, so atEnd and item are valid before any moveNext. On failure
    // state_owner frees the state and new throws.
    Failure f = fetch(e);
    if (f) {
      push_error(ctx, f.code, f.description, f.source);
      return kThrow;
    }
  }
  state(ctx)->live.emplace(e, RecordKind::enumerator);
  state_owner.release();
  duk_push_this(ctx);
  duk_push_pointer(ctx, e);
  duk_put_prop_string(ctx, -2, kRecordKey);
  duk_push_c_function(ctx, finalize_record<EnumState, RecordKind::enumerator>, 2);
  duk_set_finalizer(ctx, -2);
  duk_pop(ctx);
  // Returning nothing from a constructor makes the new this object the result.
  return 0;
}

duk_ret_t enumerator_at_end_body(duk_context* ctx) {
  EnumState* e = this_enumerator(ctx);
  // A missing record counts as the end, so a loop that runs until atEnd stops.
  duk_push_boolean(ctx, !e || e->at_end);
  return 1;
}

duk_ret_t enumerator_item_body(duk_context* ctx) {
  EnumState* e = this_enumerator(ctx);
  // Past the end item gives undefined and does not throw. It does not advance either, so repeated
  // calls return the same item.
  if (!e || e->at_end) return 0;
  if (!push_variant(ctx, *e->current)) {
    push_error(ctx, DISP_E_BADVARTYPE,
               u"The collection holds a value of a type scripts cannot hold (" + hex_code(DISP_E_BADVARTYPE) + u")");
    return kThrow;
  }
  return 1;
}

duk_ret_t enumerator_move_next_body(duk_context* ctx) {
  EnumState* e = this_enumerator(ctx);
  // At the end Next is not called again; only moveFirst starts the enumeration anew.
  if (!e || e->at_end) return 0;
  Failure f = fetch(e);
  if (f) {
    push_error(ctx, f.code, f.description, f.source);
    return kThrow;
  }
  return 0;
}

duk_ret_t enumerator_move_first_body(duk_context* ctx) {
  EnumState* e = this_enumerator(ctx);
  if (!e || !e->items) return 0;
  HRESULT hr = e->items->Reset();
  // If Reset fails, the current item stays as it was; otherwise fetch loads the first item again,
  // also after the end was reached.
  Failure f = FAILED(hr) ? failure(hr) : fetch(e);
  if (f) {
    push_error(ctx, f.code, f.description, f.source);
    return kThrow;
  }
  return 0;
}

void put_method(duk_context* ctx, const char* name, duk_c_function fn, duk_idx_t nargs) {
  duk_push_c_function(ctx, fn, nargs);
  duk_put_prop_string(ctx, -2, name);
}

}  // namespace

// Frees the records that finalizers have not. A finalizer that runs afterwards finds no entry in
// live and deletes nothing. Whatever is not wrapped is deleted as an EnumState, so a further
// record kind needs its own branch here.
void release_records(HostState& s) {
  for (auto& [p, kind] : s.live) {
    if (kind == RecordKind::wrapped) delete static_cast<Wrapped*>(const_cast<void*>(p));
    else delete static_cast<EnumState*>(const_cast<void*>(p));
  }
  s.live.clear();
  s.wrappers.clear();
}

// Has to run before any page script, since it captures Date as it stands and push_wrapped needs
// the handler in the stash.
void install_automation(duk_context* ctx) {
  duk_push_global_stash(ctx);
  duk_push_object(ctx);
  // The counts match what the engine passes to a trap: get receives target, key and receiver, set
  // the value as well. Operations without a trap go to the target itself, which is how
  // default-member calls work.
  put_method(ctx, "get", guarded<trap_get_body>, 3);
  put_method(ctx, "set", guarded<trap_set_body>, 4);
  put_method(ctx, "has", guarded<trap_has_body>, 2);
  put_method(ctx, "deleteProperty", trap_delete, 2);
  duk_put_prop_string(ctx, -2, kHandlerKey);
  duk_get_global_string(ctx, "Date");
  duk_get_prop_string(ctx, -1, "prototype");
  duk_get_prop_string(ctx, -1, "getTime");
  // The stack is stash, Date, prototype, getTime here, so -4 is the stash.
  duk_put_prop_string(ctx, -4, kGetTimeKey);
  duk_pop(ctx);
  duk_put_prop_string(ctx, -2, kDateKey);  // the constructor, as the script found it at the start
  duk_pop(ctx);

  duk_push_c_function(ctx, guarded<active_x_object_body>, DUK_VARARGS);
  duk_put_global_string(ctx, "ActiveXObject");

  duk_push_c_function(ctx, guarded<enumerator_construct_body>, DUK_VARARGS);
  duk_push_object(ctx);
  put_method(ctx, "atEnd", guarded<enumerator_at_end_body>, 0);
  put_method(ctx, "item", guarded<enumerator_item_body>, 0);
  put_method(ctx, "moveNext", guarded<enumerator_move_next_body>, 0);
  put_method(ctx, "moveFirst", guarded<enumerator_move_first_body>, 0);
  // Instances inherit these methods from the shared prototype; what differs between them is the
  // record under the hidden key.
  duk_put_prop_string(ctx, -2, "prototype");
  duk_put_global_string(ctx, "Enumerator");
}

}  // namespace zenq::script::detail
