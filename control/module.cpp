/*
 * Hands out class objects, counts the locks that DllCanUnloadNow reads, and registers or removes
 * the module's scripts and type library. A class request finds its entry in the class table, and
 * that entry's index also picks the slot of the cached factory. Factories receive g_server_lock,
 * which forwards to the same count. The class objects exist only between the load and unload
 * functions.
 */
#include "control/module.h"

#include <atomic>
#include <mutex>
#include <string>

#include "control/catalogue.h"
#include "control/class_table.h"
#include "platform/ansi_text.h"
#include "platform/com/typelib.h"
#include "platform/registry/registrar.h"
#include "platform/version_info.h"

namespace {

// The lock count: constant-initialised, so that it is 0 before anything of
// the module runs.
std::atomic<LONG> g_lock_count{0};

// The class objects, one slot per class table entry, filled under the
// module's lock.
struct ClassObjects {
  std::mutex mutex;
  // Slot i belongs to class table entry i, so the table must not outgrow these 8 slots.
  com::Ptr<IClassFactory> made[8];
};
ClassObjects* g_class_objects = nullptr;

// The load and unload notifications of the shared object.
[[gnu::constructor]] void module_loaded() { g_class_objects = new ClassObjects; }
[[gnu::destructor]] void module_unloaded() {
  // Deleting the slots releases the cached factories; the null pointer then makes a request for a
  // known class return E_UNEXPECTED.
  delete g_class_objects;
  g_class_objects = nullptr;
}

struct ServerLockOfModule final : com::ServerLock {
  void lock() override { ModuleLock(); }
  void unlock() override { ModuleUnlock(); }
};
ServerLockOfModule g_server_lock;

// Registration and removal both build their attributes here, so they name the same library,
// version and locale.
TypeLibAttributes zenq_lib_attributes() {
  const TypeLibraryInfo& lib = ZenqTypeLibrary();
  return {lib.libid, lib.major, lib.minor, lib.locale, kNativeSysKind, lib.description, lib.interfaces};
}

// Runs every class table entry's scripts in order; the first failure stops.
HRESULT run_scripts(BOOL do_register, const std::u16string& path) {
  const RegistrarReplacement replacements[] = {{u"MODULE", path}};
  for (const ZenqClass& c : ZenqClassTable()) {
    for (int resource : c.scripts) {
      std::optional<std::string_view> script = ModuleRegistryScript(resource);
      if (!script) return HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND);
      HRESULT hr = RegistrarUpdate(*script, replacements, do_register);
      // Scripts that already ran stay applied; nothing is rolled back here.
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

}  // namespace

LONG ModuleLockCount() { return g_lock_count.load(); }
void ModuleLock() { g_lock_count.fetch_add(1); }
void ModuleUnlock() { g_lock_count.fetch_sub(1); }
com::ServerLock& ModuleServerLock() { return g_server_lock; }

std::u16string ModulePath() {
  char path[4096];
  // An address inside this module selects its own file rather than the host program's. A path too
  // long for the buffer counts as unreadable.
  if (GetModuleFileNameForAddress(reinterpret_cast<const void*>(&DllGetClassObject), path, sizeof path) == 0 ||
      GetLastError() == ERROR_INSUFFICIENT_BUFFER)
    return {};
  return zenq::ansi::to_utf16(path).value_or(std::u16string());
}

HRESULT GetZenqClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const auto table = ZenqClassTable();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].clsid != clsid) continue;
    if (!g_class_objects) return E_UNEXPECTED;
    com::Ptr<IClassFactory> factory;
    {
      // Held across both the test and the creation, so that simultaneous first requests share one
      // factory. A failed creation leaves the slot empty and the next request tries again.
      std::lock_guard<std::mutex> lock(g_class_objects->mutex);
      com::Ptr<IClassFactory>& slot = g_class_objects->made[i];
      if (!slot) {
        slot = com::make_object<com::ClassFactory>(table[i].create, &g_server_lock);
        if (!slot) return E_OUTOFMEMORY;
      }
      // The local reference lets QueryInterface run after the lock is released.
      factory = slot;
    }
    return factory->QueryInterface(iid, out);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" {

HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) { return GetZenqClassObject(clsid, iid, out); }

HRESULT DllCanUnloadNow() { return ModuleLockCount() == 0 ? S_OK : S_FALSE; }

HRESULT DllRegisterServer() {
  const std::u16string path = ModulePath();
  if (path.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  HRESULT hr = run_scripts(TRUE, path);
  if (FAILED(hr)) return hr;
  // "/opt/a/m.so" gives "/opt/a"; "/m.so" gives an empty string, which is passed as "/".
  const std::u16string dir = path.substr(0, path.rfind(u'/'));
  return RegisterTypeLib(zenq_lib_attributes(), path.c_str(), dir.empty() ? u"/" : dir.c_str());
}

HRESULT DllUnregisterServer() {
  // Scripts go first: if one fails, the type library stays registered.
  HRESULT hr = run_scripts(FALSE, ModulePath());
  if (FAILED(hr)) return hr;
  const TypeLibAttributes lib = zenq_lib_attributes();
  hr = UnRegisterTypeLib(lib.libid, lib.major, lib.minor, lib.lcid, lib.syskind);
  // A library that is no longer registered leaves nothing to remove.
  return hr == TYPE_E_REGISTRYACCESS ? S_OK : hr;
}

}  // extern "C"
