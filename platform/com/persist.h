// The container's questions to a control: object safety (may it be scripted
// by, or initialised from, untrusted pages) and initialisation from the
// page's parameters through a property bag.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/com/unknown.h"

constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_CALLER = 0x1;
constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_DATA = 0x2;

struct IObjectSafety : IUnknown {
  static constexpr IID iid = com::make_guid("CB5BDC81-93C1-11CF-8F20-00805F2CD064");
  // The options the object supports and has enabled for one of its interfaces.
  virtual HRESULT GetInterfaceSafetyOptions(REFIID iid, DWORD* supported, DWORD* enabled) = 0;
  // Sets the options in mask to their values in enabled.
  virtual HRESULT SetInterfaceSafetyOptions(REFIID iid, DWORD mask, DWORD enabled) = 0;
};
inline constexpr IID IID_IObjectSafety = IObjectSafety::iid;

// Where a property bag reports a property it could not read (the control's
// side may pass null).
struct IErrorLog : IUnknown {
  static constexpr IID iid = com::make_guid("3127CA40-446E-11CE-8135-00AA004BB851");
  virtual HRESULT AddError(LPCOLESTR property, EXCEPINFO* excep) = 0;
};

// Named values handed to an object: Read fills *value with the named
// property as the type value->vt asks for (VT_EMPTY: as stored);
// E_INVALIDARG when the bag has no such property.
struct IPropertyBag : IUnknown {
  static constexpr IID iid = com::make_guid("55272A00-42CB-11CE-8135-00AA004BB851");
  virtual HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog* log) = 0;
  virtual HRESULT Write(LPCOLESTR name, VARIANT* value) = 0;
};

struct IPersist : IUnknown {
  static constexpr IID iid = com::make_guid("0000010C-0000-0000-C000-000000000046");
  virtual HRESULT GetClassID(CLSID* out) = 0;
};

struct IPersistPropertyBag : IPersist {
  static constexpr IID iid = com::make_guid("37D84F60-42CB-11CE-8135-00AA004BB851");
  virtual HRESULT InitNew() = 0;
  virtual HRESULT Load(IPropertyBag* bag, IErrorLog* log) = 0;
  virtual HRESULT Save(IPropertyBag* bag, BOOL clear_dirty, BOOL save_all) = 0;
};
inline constexpr IID IID_IPersistPropertyBag = IPersistPropertyBag::iid;

namespace com {

// A property bag holding page strings by name (names compare without
// regard to ASCII letter case; a later Write replaces). Read converts to the
// asked type (DISP_E_TYPEMISMATCH when it cannot).
Ptr<IPropertyBag> make_property_bag(const std::vector<std::pair<std::u16string, std::u16string>>& values = {});

}  // namespace com
