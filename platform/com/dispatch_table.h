// Interface description tables and the generic late binding made from them.
//
// A dual interface is an abstract class derived (singly) from IDispatch whose
// own slots are pure virtual functions returning HRESULT. Its description is a
// constexpr table: one MemberInfo per slot, naming the member, its dispatch
// identifier, its kind (method, property get/put), its parameters with types,
// optional flags and defaults, its result type and its help string, and
// binding it to the C++ slot. GetIDsOfNames (case-insensitive) and Invoke are
// then generic: the arguments are coerced to the declared types, omitted
// optional ones take their declared defaults, and a failing call hands its
// thread's error record to the caller through EXCEPINFO.
//
//   struct IWidget : IDispatch {
//     static constexpr IID iid = com::make_guid("...");
//     virtual HRESULT get_Name(BSTR* out) = 0;
//     virtual HRESULT put_Name(BSTR value) = 0;
//     virtual HRESULT Resize(LONG width, LONG height, VARIANT_BOOL* ok) = 0;
//   };
//   constexpr com::MemberInfo kWidgetMembers[] = {
//     com::get<&IWidget::get_Name>("Name", 1, u"property Name", VT_BSTR),
//     com::put<&IWidget::put_Name>("Name", 1, u"property Name", com::param::value(VT_BSTR)),
//     com::method<&IWidget::Resize>("Resize", 2, u"method Resize",
//         {com::param::in("width", VT_I4), com::param::opt("height", VT_I4, 10)}, VT_BOOL),
//   };
//   constexpr com::InterfaceInfo kWidgetInfo{"IWidget", IWidget::iid, nullptr, kWidgetMembers, u"IWidget Interface"};
//
//   class Widget final : public com::Object<com::Dispatch<IWidget, kWidgetInfo>> { ... };
//
// A table entry whose parameter list or result type does not match the C++
// slot does not compile (the builders below check it during constant
// evaluation). A host enumerates an object's members through
// IDispatch::GetTypeInfo and ITypeInfo::GetDescription (see describe()).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/com/error_info.h"
#include "platform/com/variant.h"

// Parameter flags, as a type library records them.
constexpr std::uint16_t PARAMFLAG_NONE = 0x00;
constexpr std::uint16_t PARAMFLAG_FIN = 0x01;
constexpr std::uint16_t PARAMFLAG_FOUT = 0x02;
constexpr std::uint16_t PARAMFLAG_FRETVAL = 0x08;
constexpr std::uint16_t PARAMFLAG_FOPT = 0x10;
constexpr std::uint16_t PARAMFLAG_FHASDEFAULT = 0x20;

namespace com {

enum class MemberKind : std::uint8_t { method, get, put, putref };

// A declared default value: a number (VT_I4), a boolean (VT_BOOL) or a text (VT_BSTR).
struct DefaultValue {
  VARTYPE vt = VT_EMPTY;
  LONG number = 0;
  const char16_t* text = nullptr;
};

struct ParamInfo {
  const char* name = nullptr;  // null for the unnamed value of a property write
  VARTYPE vt = VT_EMPTY;       // VT_VARIANT: passed as given
  std::uint16_t flags = PARAMFLAG_NONE;
  DefaultValue def{};
  const char* type_name = nullptr;  // the declared type when it is more than vt (an enumeration, an interface)

  constexpr bool optional() const { return flags & PARAMFLAG_FOPT; }
  constexpr bool has_default() const { return flags & PARAMFLAG_FHASDEFAULT; }
};

inline constexpr std::size_t kMaxParams = 8;

struct MemberInfo;
// Calls the bound slot on self with args already coerced to the declared
// types (in declared order); stores the result in *result (if non-null) as
// the declared result type.
using MemberCall = HRESULT (*)(IDispatch* self, const MemberInfo& member, VARIANT* args, VARIANT* result);

struct MemberInfo {
  const char* name = nullptr;
  DISPID id = 0;
  MemberKind kind = MemberKind::method;
  std::array<ParamInfo, kMaxParams> params{};
  std::uint8_t param_count = 0;
  VARTYPE result_vt = VT_EMPTY;  // VT_EMPTY: no result ([out,retval] absent)
  const char* result_type = nullptr;
  const char16_t* help = nullptr;
  MemberCall call = nullptr;

  constexpr std::span<const ParamInfo> parameters() const { return {params.data(), param_count}; }
  constexpr std::size_t required_count() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < param_count; ++i)
      if (!params[i].optional()) ++n;
    return n;
  }
};

struct InterfaceInfo {
  const char* name = nullptr;
  IID iid{};
  const InterfaceInfo* base = nullptr;  // the interface this one extends (null: IDispatch)
  std::span<const MemberInfo> members{};
  const char16_t* help = nullptr;
};

// Parameter declarations.
namespace param {
// [in]
constexpr ParamInfo in(const char* name, VARTYPE vt, const char* type_name = nullptr) {
  return {name, vt, PARAMFLAG_FIN, {}, type_name};
}
// A parameter declared with no flag at all.
constexpr ParamInfo none(const char* name, VARTYPE vt, const char* type_name = nullptr) {
  return {name, vt, PARAMFLAG_NONE, {}, type_name};
}
// [in,optional] without a declared default: omitted, it is the type's zero
// (0, false, a null page string, a null object) or, for VT_VARIANT, the
// omitted-argument marker.
constexpr ParamInfo opt(const char* name, VARTYPE vt, const char* type_name = nullptr) {
  return {name, vt, PARAMFLAG_FIN | PARAMFLAG_FOPT, {}, type_name};
}
// [in,optional] with a numeric default.
constexpr ParamInfo opt(const char* name, VARTYPE vt, LONG def, const char* type_name = nullptr) {
  return {name, vt, PARAMFLAG_FIN | PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT, {VT_I4, def, nullptr}, type_name};
}
// [in,optional] boolean with a default.
constexpr ParamInfo opt_bool(const char* name, bool def) {
  return {name, VT_BOOL, PARAMFLAG_FIN | PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT,
          {VT_BOOL, def ? LONG{-1} : LONG{0}, nullptr}, nullptr};
}
// [in,optional] page string with a default.
constexpr ParamInfo opt_text(const char* name, const char16_t* def) {
  return {name, VT_BSTR, PARAMFLAG_FIN | PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT, {VT_BSTR, 0, def}, nullptr};
}
// The unnamed [in] value of a property write.
constexpr ParamInfo value(VARTYPE vt, const char* type_name = nullptr) {
  return {nullptr, vt, PARAMFLAG_FIN, {}, type_name};
}
}  // namespace param

namespace detail {

template <class T>
struct slot_traits;
template <class C, class... A>
struct slot_traits<HRESULT (C::*)(A...)> {
  using cls = C;
  using arg_types = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};

template <class A>
constexpr bool value_type_accepts(VARTYPE vt) {
  if constexpr (std::is_same_v<A, LONG>) return vt == VT_I4 || vt == VT_INT;
  else if constexpr (std::is_same_v<A, ULONG>) return vt == VT_UI4 || vt == VT_UINT;
  else if constexpr (std::is_same_v<A, VARIANT_BOOL>) return vt == VT_BOOL || vt == VT_I2;
  else if constexpr (std::is_same_v<A, BSTR>) return vt == VT_BSTR;
  else if constexpr (std::is_same_v<A, double>) return vt == VT_R8 || vt == VT_DATE;
  else if constexpr (std::is_same_v<A, float>) return vt == VT_R4;
  else if constexpr (std::is_same_v<A, VARIANT>) return vt == VT_VARIANT;
  else return false;
}

template <class A>
constexpr bool in_accepts(VARTYPE vt) {
  if constexpr (std::is_same_v<A, IDispatch*>) return vt == VT_DISPATCH;
  else if constexpr (std::is_same_v<A, IUnknown*>) return vt == VT_UNKNOWN;
  else return value_type_accepts<A>(vt);
}

template <class A>
constexpr bool retval_accepts(VARTYPE vt) {
  if constexpr (!std::is_pointer_v<A>) {
    return false;
  } else {
    using P = std::remove_pointer_t<A>;
    if constexpr (std::is_pointer_v<P> && std::is_class_v<std::remove_pointer_t<P>>) {
      using I = std::remove_pointer_t<P>;
      if constexpr (std::is_base_of_v<IDispatch, I>) return vt == VT_DISPATCH;
      else if constexpr (std::is_base_of_v<IUnknown, I>) return vt == VT_UNKNOWN;
      else return false;
    } else {
      return value_type_accepts<P>(vt);
    }
  }
}

// A trailing pointer that is not an input type is the slot's [out,retval].
template <class A>
inline constexpr bool is_retval_v = std::is_pointer_v<A> && !std::is_same_v<A, BSTR> &&
                                    !std::is_base_of_v<IUnknown, std::remove_pointer_t<A>>;

template <class Tuple, std::size_t N = std::tuple_size_v<Tuple>>
struct ends_with_retval : std::bool_constant<is_retval_v<std::tuple_element_t<N - 1, Tuple>>> {};
template <class Tuple>
struct ends_with_retval<Tuple, 0> : std::false_type {};

template <class A>
constexpr bool arg_matches(std::size_t index, const MemberInfo& m) {
  if (index < m.param_count) return in_accepts<A>(m.params[index].vt);
  return m.result_vt != VT_EMPTY && retval_accepts<A>(m.result_vt);
}

template <auto Slot>
constexpr void check_slot(const MemberInfo& m) {
  using T = slot_traits<decltype(Slot)>;
  static_assert(std::is_base_of_v<IDispatch, typename T::cls>, "members belong to a dual interface");
  std::size_t expected = m.param_count + (m.result_vt != VT_EMPTY ? 1 : 0);
  if (T::arity != expected) throw "the slot's parameters do not match the declared parameters and result";
  bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (arg_matches<std::tuple_element_t<I, typename T::arg_types>>(I, m) && ...);
  }(std::make_index_sequence<T::arity>{});
  if (!ok) throw "a parameter or result type does not match the slot";
  if (ends_with_retval<typename T::arg_types>::value != (m.result_vt != VT_EMPTY))
    throw "the slot's result does not match the declared result";
  for (std::size_t i = 0; i < m.param_count; ++i) {
    const ParamInfo& p = m.params[i];
    if (p.has_default() && !p.optional()) throw "a default needs an optional parameter";
    if (p.has_default() && p.vt != VT_VARIANT && p.def.vt == VT_BSTR && p.vt != VT_BSTR)
      throw "a text default needs a page-string parameter";
    if (p.has_default() && p.def.vt == VT_BSTR && !p.def.text) throw "a text default needs its text";
  }
}

template <class A>
A load_arg(const VARIANT& v) {
  if constexpr (std::is_same_v<A, LONG>) return v.lVal;
  else if constexpr (std::is_same_v<A, ULONG>) return v.ulVal;
  else if constexpr (std::is_same_v<A, VARIANT_BOOL>) return v.boolVal;
  else if constexpr (std::is_same_v<A, BSTR>) return v.bstrVal;
  else if constexpr (std::is_same_v<A, double>) return v.vt == VT_DATE ? v.date : v.dblVal;
  else if constexpr (std::is_same_v<A, float>) return v.fltVal;
  else if constexpr (std::is_same_v<A, IDispatch*>) return v.pdispVal;
  else if constexpr (std::is_same_v<A, IUnknown*>) return v.punkVal;
  else if constexpr (std::is_same_v<A, VARIANT>) return v;
}

template <class P>
void init_out(P* out) {
  if constexpr (std::is_same_v<P, VARIANT>) VariantInit(out);
  else *out = P{};
}

// Moves the slot's result into *result as type vt, or frees it.
template <class P>
void store_result(P& out, VARTYPE vt, VARIANT* result, bool keep) {
  if constexpr (std::is_same_v<P, VARIANT>) {
    if (keep && result) *result = out;
    else VariantClear(&out);
  } else if constexpr (std::is_same_v<P, BSTR>) {
    if (keep && result) {
      result->vt = VT_BSTR;
      result->bstrVal = out;
    } else {
      SysFreeString(out);
    }
  } else if constexpr (std::is_pointer_v<P>) {
    if (keep && result) {
      result->vt = vt;
      if (vt == VT_DISPATCH) {
        if constexpr (std::is_base_of_v<IDispatch, std::remove_pointer_t<P>>) result->pdispVal = out;
      } else {
        result->punkVal = out;
      }
    } else if (out) {
      out->Release();
    }
  } else {
    if (!keep || !result) return;
    result->vt = vt;
    if constexpr (std::is_same_v<P, LONG>) result->lVal = out;
    else if constexpr (std::is_same_v<P, ULONG>) result->ulVal = out;
    else if constexpr (std::is_same_v<P, VARIANT_BOOL>) result->boolVal = out;
    else if constexpr (std::is_same_v<P, float>) result->fltVal = out;
    else if constexpr (std::is_same_v<P, double>) {
      if (vt == VT_DATE) result->date = out;
      else result->dblVal = out;
    }
  }
}

template <auto Slot>
HRESULT call_slot(IDispatch* self, const MemberInfo& m, VARIANT* args, VARIANT* result) {
  using T = slot_traits<decltype(Slot)>;
  using Args = typename T::arg_types;
  auto* obj = static_cast<typename T::cls*>(self);
  if constexpr (ends_with_retval<Args>::value) {
    using P = std::remove_pointer_t<std::tuple_element_t<T::arity - 1, Args>>;
    P out;
    init_out(&out);
    HRESULT hr = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (obj->*Slot)(load_arg<std::tuple_element_t<I, Args>>(args[I])..., &out);
    }(std::make_index_sequence<T::arity - 1>{});
    store_result(out, m.result_vt, result, SUCCEEDED(hr));
    return hr;
  } else {
    (void)m;
    (void)result;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (obj->*Slot)(load_arg<std::tuple_element_t<I, Args>>(args[I])...);
    }(std::make_index_sequence<T::arity>{});
  }
}

constexpr MemberInfo make_member(const char* name, DISPID id, MemberKind kind, const char16_t* help,
                                 std::initializer_list<ParamInfo> params, VARTYPE result_vt,
                                 const char* result_type) {
  if (params.size() > kMaxParams) throw "too many parameters";
  MemberInfo m{};
  m.name = name;
  m.id = id;
  m.kind = kind;
  m.help = help;
  std::size_t i = 0;
  for (const ParamInfo& p : params) m.params[i++] = p;
  m.param_count = static_cast<std::uint8_t>(params.size());
  m.result_vt = result_vt;
  m.result_type = result_type;
  return m;
}

}  // namespace detail

// A method: parameters in order, then the result type (VT_EMPTY for none).
template <auto Slot>
constexpr MemberInfo method(const char* name, DISPID id, const char16_t* help,
                            std::initializer_list<ParamInfo> params = {}, VARTYPE result_vt = VT_EMPTY,
                            const char* result_type = nullptr) {
  MemberInfo m = detail::make_member(name, id, MemberKind::method, help, params, result_vt, result_type);
  detail::check_slot<Slot>(m);
  m.call = &detail::call_slot<Slot>;
  return m;
}

// A property read, optionally with parameters (an indexed property).
template <auto Slot>
constexpr MemberInfo get(const char* name, DISPID id, const char16_t* help, VARTYPE result_vt,
                         const char* result_type = nullptr, std::initializer_list<ParamInfo> params = {}) {
  MemberInfo m = detail::make_member(name, id, MemberKind::get, help, params, result_vt, result_type);
  detail::check_slot<Slot>(m);
  m.call = &detail::call_slot<Slot>;
  return m;
}

// A property write; value is its (last) parameter.
template <auto Slot>
constexpr MemberInfo put(const char* name, DISPID id, const char16_t* help, ParamInfo value) {
  MemberInfo m = detail::make_member(name, id, MemberKind::put, help, {value}, VT_EMPTY, nullptr);
  detail::check_slot<Slot>(m);
  m.call = &detail::call_slot<Slot>;
  return m;
}

// Calls f(const InterfaceInfo& owner, const MemberInfo&) for every member,
// those of base interfaces first.
template <class F>
void for_each_member(const InterfaceInfo& info, F&& f) {
  if (info.base) for_each_member(*info.base, f);
  for (const MemberInfo& m : info.members) f(info, m);
}

// The member with the id and kind, searched from the most derived interface
// down; owner (optional) receives the interface that declares it.
const MemberInfo* find_member(const InterfaceInfo& info, DISPID id, MemberKind kind,
                              const InterfaceInfo** owner = nullptr);
// The first member with this name (case-insensitive).
const MemberInfo* find_member(const InterfaceInfo& info, std::u16string_view name);

// The generic IDispatch behaviour over a description table.
HRESULT get_ids_of_names(const InterfaceInfo& info, LPOLESTR* names, UINT count, DISPID* ids);
HRESULT invoke(IDispatch* self, const InterfaceInfo& info, DISPID id, WORD flags, DISPPARAMS* params,
               VARIANT* result, EXCEPINFO* excep, UINT* arg_err);
// Type information for the table (index must be 0).
HRESULT get_type_info(const InterfaceInfo& info, UINT index, ITypeInfo** out);

// The description table behind an object's dispatch interface, or null when
// it offers no type information made from one.
const InterfaceInfo* describe(IDispatch* object);

// IDispatch for the dual interface I, described by Info.
template <class I, const InterfaceInfo& Info>
class Dispatch : public I {
  static_assert(std::is_base_of_v<IDispatch, I>);

 public:
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return E_INVALIDARG;
    *count = 1;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo** out) override { return get_type_info(Info, index, out); }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    return get_ids_of_names(Info, names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                 UINT* arg_err) override {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    return invoke(static_cast<IDispatch*>(this), Info, id, flags, params, result, excep, arg_err);
  }

  static constexpr const InterfaceInfo& interface_info() { return Info; }
};

// Late-bound calls from C++ (tests, hosts): the member's id by name, and an
// Invoke with the arguments in declared order (a property write passes its
// value as the last one, named DISPID_PROPERTYPUT).
HRESULT get_dispid(IDispatch* object, std::u16string_view name, DISPID* id);
HRESULT call(IDispatch* object, DISPID id, WORD flags, std::span<const VARIANT> args, VARIANT* result,
             EXCEPINFO* excep = nullptr, UINT* arg_err = nullptr);

}  // namespace com
