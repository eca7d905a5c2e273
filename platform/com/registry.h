// The class registry: which class identifier a programmatic identifier names,
// the registered text of each class, and where its class object comes from.
//
// The process has one current registry (an in-memory one holding only the
// platform's own classes, such as "VBScript.RegExp", until the module fills
// it or another implementation replaces it, such as one kept in a database).
// ProgIDFromCLSID, CLSIDFromProgID, CoGetClassObject and CoCreateInstance go
// through it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/com/guid.h"
#include "platform/com/unknown.h"

#include <vector>

// The in-process server entry point that hands out class objects.
using GetClassObjectFn = HRESULT (*)(REFCLSID clsid, REFIID iid, void** out);

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_ALL = 0x17;

namespace com {

struct ClassEntry {
  CLSID clsid{};
  std::u16string prog_id;                      // versioned, e.g. "Vendor.Thing.1"
  std::u16string version_independent_prog_id;  // e.g. "Vendor.Thing" (its current version is prog_id)
  std::u16string description;
  std::u16string threading_model;
  GetClassObjectFn get_class_object = nullptr;  // null: registered but not creatable here
};

class ClassRegistry {
 public:
  virtual ~ClassRegistry() = default;
  // Adds or replaces the class's entry (and its identifiers' entries).
  virtual HRESULT register_class(const ClassEntry& entry) = 0;
  // Removes the class's entry and its identifiers; S_FALSE when it was not there.
  virtual HRESULT unregister_class(REFCLSID clsid) = 0;
  virtual std::optional<ClassEntry> find_class(REFCLSID clsid) const = 0;
  // By versioned or version-independent identifier (case-insensitive, as the
  // platform's registry compares key names).
  virtual std::optional<CLSID> find_prog_id(std::u16string_view prog_id) const = 0;
};

// A registry held in memory.
std::unique_ptr<ClassRegistry> make_memory_class_registry();

// The current registry; never null.
std::shared_ptr<ClassRegistry> class_registry();
// Replaces the current registry (null restores a fresh in-memory one with the
// platform's own classes) and
// returns the previous one.
std::shared_ptr<ClassRegistry> set_class_registry(std::shared_ptr<ClassRegistry> registry);

}  // namespace com

namespace com {
// The in-process servers CoGetClassObject loaded that are still loaded (not
// yet found ready to unload by CoFreeUnusedLibraries), by path.
std::vector<std::u16string> loaded_servers();
}  // namespace com

// Lookups read the current class registry first (the platform's own
// classes, and whatever a host or test entered there), then the registry's
// classes root (HKEY_CLASSES_ROOT, platform/registry/registry.h): a
// programmatic identifier's CLSID subkey (or its CurVer's), a class's
// CLSID\{clsid}\ProgID and InprocServer32, whose module is loaded by its
// full path and asked through its DllGetClassObject export.
//
// The versioned programmatic identifier of a class, allocated with
// CoTaskMemAlloc; REGDB_E_CLASSNOTREG when the class or its identifier is not
// registered.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* out);
// CO_E_CLASSSTRING when the identifier is not registered.
HRESULT CLSIDFromProgID(LPCOLESTR prog_id, CLSID* out);
// REGDB_E_CLASSNOTREG when the class is not registered (or has no server),
// CO_E_DLLNOTFOUND when its module cannot be loaded, CO_E_ERRORINDLL when
// the module has no DllGetClassObject.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* reserved, REFIID iid, void** out);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out);
// Asks every loaded in-process server (its DllCanUnloadNow export) whether it
// can unload, and unloads those that say so.
void CoFreeUnusedLibraries();
