// Late binding: IDispatch, its argument block (DISPPARAMS), the exception
// information a failing call fills (EXCEPINFO), and the minimal type
// information interface through which a host learns an object's members.
//
// Calling convention of Invoke: the arguments in DISPPARAMS::rgvarg are in
// reverse order (the last argument first); named arguments come first in
// rgvarg and their dispatch identifiers are in rgdispidNamedArgs. A property
// write passes its value as the one named argument DISPID_PROPERTYPUT.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant.h"

using DISPID = LONG;
using MEMBERID = DISPID;
using LCID = DWORD;

constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;       // the default member
constexpr DISPID DISPID_PROPERTYPUT = -3;
constexpr DISPID DISPID_NEWENUM = -4;    // the enumerator member
constexpr MEMBERID MEMBERID_NIL = DISPID_UNKNOWN;

constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

constexpr LCID LOCALE_USER_DEFAULT = 0x400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x800;

struct DISPPARAMS {
  VARIANTARG* rgvarg;
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

namespace com {
struct InterfaceInfo;
}

// Type information of one dual interface, made from its description table.
struct ITypeInfo : IUnknown {
  static constexpr IID iid = com::make_guid("00020401-0000-0000-C000-000000000046");
  // The description table (static storage; valid for the life of the process).
  virtual HRESULT GetDescription(const com::InterfaceInfo** out) = 0;
  // The interface identifier.
  virtual HRESULT GetGuid(GUID* out) = 0;
  // The member's name and help string; MEMBERID_NIL asks for the interface's
  // own. Any out parameter may be null. TYPE_E_ELEMENTNOTFOUND for an unknown id.
  virtual HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* help_context, BSTR* help_file) = 0;
  // Names to identifiers as IDispatch::GetIDsOfNames does.
  virtual HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) = 0;
};
inline constexpr IID IID_ITypeInfo = ITypeInfo::iid;

struct IDispatch : IUnknown {
  static constexpr IID iid = com::make_guid("00020400-0000-0000-C000-000000000046");
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** out) = 0;
  // riid must be IID_NULL. names[0] is the member, names[1..] its parameters.
  // Unknown names get DISPID_UNKNOWN and the result DISP_E_UNKNOWNNAME.
  virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) = 0;
  // result must be initialised (VariantInit) by the caller, or null.
  virtual HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* excep, UINT* arg_err) = 0;
};
inline constexpr IID IID_IDispatch = IDispatch::iid;

namespace com {
// Releases the strings an EXCEPINFO holds and zeroes it.
void clear_excepinfo(EXCEPINFO* e);
}  // namespace com
