// Type library registration: the registry entries through which the platform
// finds a library and the interfaces it describes.
//
// RegisterTypeLib writes, under the classes root (HKEY_CLASSES_ROOT, so into
// the machine's classes unless the process has pointed the classes root at
// the user's):
//   TypeLib\{libid}\M.m                = the library's description
//   TypeLib\{libid}\M.m\FLAGS          = "0"
//   TypeLib\{libid}\M.m\HELPDIR        = the help folder
//   TypeLib\{libid}\M.m\<lcid>\<kind>  = the file holding the library
//   Interface\{iid}                    = the interface's name, for each
//                                        interface, with the subkeys
//                                        ProxyStubClsid, ProxyStubClsid32
//                                        (the automation marshaller) and
//                                        TypeLib = {libid} (named value
//                                        Version = "M.m")
// (lcid in hexadecimal, kind "win32" or "win64"). UnRegisterTypeLib removes
// them again: the library's version entry and every Interface key whose
// TypeLib names that library and version.
#pragma once

#include <span>

#include "platform/com/dispatch_table.h"
#include "platform/com/guid.h"

enum SYSKIND { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };

// The kind of this build's libraries.
constexpr SYSKIND kNativeSysKind = sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;

// The automation marshaller every dual interface names.
inline constexpr CLSID CLSID_PSOAInterface = com::make_guid("00020424-0000-0000-C000-000000000046");

// What a type library declares of itself and the interfaces it describes.
struct TypeLibAttributes {
  GUID libid;
  WORD major, minor;
  LCID lcid;
  SYSKIND syskind;
  const char16_t* description;
  std::span<const com::InterfaceInfo* const> interfaces;
};

// path: the file holding the library; help_dir may be null (no HELPDIR).
// Fails with HRESULT_FROM_WIN32 of the registry's error; the library's
// entries are written as one transaction.
HRESULT RegisterTypeLib(const TypeLibAttributes& library, LPCOLESTR path, LPCOLESTR help_dir);
// TYPE_E_REGISTRYACCESS when the library is not registered.
HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind);

constexpr HRESULT TYPE_E_REGISTRYACCESS = hresult(0x8002801C);
