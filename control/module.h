// The module: the in-process server that the platform loads and asks for
// objects. Its state lives from the load notification to the unload
// notification: the lock count (one lock per live object of the module and
// per LockServer), and the class objects, made on the first request for each
// class and kept until unload.
//
// Exports (C linkage, the platform's in-process server entry points):
//   DllGetClassObject    the class table's cached class object for a class
//   DllCanUnloadNow      S_OK when the lock count is 0, else S_FALSE
//   DllRegisterServer    every class table entry's registration scripts in
//                        order (stopping at the first failure), then the
//                        type library ZenqLib
//   DllUnregisterServer  the same scripts in removal mode, then the type
//                        library's entries
#pragma once

#include <optional>
#include <string_view>

#include "platform/com/class_factory.h"
#include "platform/types.h"

extern "C" {
[[gnu::visibility("default")]] HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out);
[[gnu::visibility("default")]] HRESULT DllCanUnloadNow();
[[gnu::visibility("default")]] HRESULT DllRegisterServer();
[[gnu::visibility("default")]] HRESULT DllUnregisterServer();
}

// The module's lock count and its changes (interlocked).
LONG ModuleLockCount();
void ModuleLock();
void ModuleUnlock();
// The lock behind the class objects' LockServer.
com::ServerLock& ModuleServerLock();

// One lock on the module for as long as the object holding it lives: a
// member of every class of the module.
struct ModuleObjectLock {
  ModuleObjectLock() { ModuleLock(); }
  ModuleObjectLock(const ModuleObjectLock&) : ModuleObjectLock() {}
  ModuleObjectLock& operator=(const ModuleObjectLock&) = default;
  ~ModuleObjectLock() { ModuleUnlock(); }
};

// The registration scripts the module carries (type REGISTRY, language
// 2052), by resource number: 101 control, 109 extended control, 103
// certificate, 104 collection, 107 filter, and 106 and 203, which no class
// runs. Nothing for another number.
inline constexpr WORD kRegistryLanguage = 2052;
std::optional<std::string_view> ModuleRegistryScript(int resource);

// The module's full path (the MODULE replacement of its scripts); empty
// when it cannot be read.
std::u16string ModulePath();
