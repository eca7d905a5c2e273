// The automation runtime in one include, and how a host drives it.
//
// Creating an object by programmatic identifier:
//   CLSID clsid;                                       // registry.h
//   CLSIDFromProgID(u"Vendor.Thing", &clsid);
//   com::Ptr<IDispatch> obj;
//   CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, obj.out_void());
//
// Calling a member late-bound (dispatch.h, dispatch_table.h):
//   DISPID id;
//   com::get_dispid(obj.get(), u"SignMessage", &id);   // case-insensitive
//   com::Variant msg = com::Variant::from_string(u"text"), result;
//   EXCEPINFO excep{};
//   HRESULT hr = com::call(obj.get(), id, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
//                          std::span<const VARIANT>(msg.get(), 1), result.out(), &excep);
//   // hr < 0 is a failure; DISP_E_EXCEPTION means excep holds the error
//   // record (scode = the member's result code, bstrDescription, bstrSource).
//   // Release its strings with com::clear_excepinfo. hr > 0 is success.
//   Arguments go in declared order to com::call (it reverses them into
//   DISPPARAMS); omitted trailing optional ones take their declared
//   defaults, and com::Variant::missing() omits one in the middle.
//   A property write: com::call(obj, id, DISPATCH_PROPERTYPUT, {value}, nullptr).
//   Objects arrive as VT_DISPATCH (or VT_UNKNOWN for _NewEnum, DISPID_NEWENUM):
//   QueryInterface(IID_IEnumVARIANT) on the latter and walk it with Next.
//
// Listing an object's members (for accessors and functions of a script
// wrapper): com::describe(obj.get()) gives the InterfaceInfo table, and
// com::for_each_member visits every MemberInfo (name, id, kind get/put/
// method, parameters with types, optional flags and defaults, help).
//
// Values: VT_BSTR page strings (null reads as empty), VT_I4, VT_BOOL
// (VARIANT_TRUE is -1), VT_DATE (date.h converts to and from Unix time),
// VT_DISPATCH/VT_UNKNOWN (possibly null), VT_EMPTY; VariantChangeType
// coerces between them (variant.h).
#pragma once

#include "platform/com/class_factory.h"
#include "platform/com/date.h"
#include "platform/com/dispatch.h"
#include "platform/com/dispatch_table.h"
#include "platform/com/enum_variant.h"
#include "platform/com/error_info.h"
#include "platform/com/guid.h"
#include "platform/com/memory.h"
#include "platform/com/registry.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
