/*
 * Translates between programmatic and class identifiers and obtains class objects. Lookups ask the
 * current in-process class registry first and fall back to keys under the classes root.
 * CoCreateInstance goes through CoGetClassObject, which either calls a registered function or has
 * server_entry load a module. Loaded modules stay in one shared list, from which
 * CoFreeUnusedLibraries removes them. The current registry pointer, the module list and each
 * in-memory registry have their own mutex.
 */
#include "platform/com/registry.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/ascii_case.h"
#include "platform/com/class_factory.h"
#include "platform/com/memory.h"
#include "platform/library.h"
#include "platform/registry/registry.h"
#include "platform/regexp/regexp.h"

namespace {

std::u16string fold(std::u16string_view s) { return zenq::ascii::folded(s); }

class MemoryClassRegistry final : public com::ClassRegistry {
 public:
  HRESULT register_class(const com::ClassEntry& entry) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Dropping the old entry first also drops its identifiers; otherwise a class registered again
    // under a new name would still answer to the old one.
    erase_locked(entry.clsid);
    classes_[entry.clsid] = entry;
    if (!entry.prog_id.empty()) prog_ids_[fold(entry.prog_id)] = entry.clsid;
    if (!entry.version_independent_prog_id.empty()) prog_ids_[fold(entry.version_independent_prog_id)] = entry.clsid;
    return S_OK;
  }
  HRESULT unregister_class(REFCLSID clsid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return erase_locked(clsid) ? S_OK : S_FALSE;
  }
  std::optional<com::ClassEntry> find_class(REFCLSID clsid) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = classes_.find(clsid);
    if (it == classes_.end()) return std::nullopt;
    // The entry is returned as a copy, so it stays valid after the lock is released even if
    // another thread replaces or removes the class.
    return it->second;
  }
  std::optional<CLSID> find_prog_id(std::u16string_view prog_id) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = prog_ids_.find(fold(prog_id));
    if (it == prog_ids_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // The caller must already hold mutex_, which is not recursive. Only identifiers that still point
  // to this class are removed: if A and then B register "X.1", the name belongs to B, and removing
  // A leaves it in place.
  bool erase_locked(REFCLSID clsid) {
    auto it = classes_.find(clsid);
    if (it == classes_.end()) return false;
    for (auto p = prog_ids_.begin(); p != prog_ids_.end();) {
      if (p->second == clsid) p = prog_ids_.erase(p);
      else ++p;
    }
    classes_.erase(it);
    return true;
  }

  mutable std::mutex mutex_;
  std::map<CLSID, com::ClassEntry> classes_;
  // Keys are folded identifiers, so both inserts and lookups must pass through fold. Two keys may
  // name the same class.
  std::map<std::u16string, CLSID> prog_ids_;
};

// The process's current registry, as the platform's registry is one per machine.
struct CurrentRegistry {
  std::mutex mutex;
  std::shared_ptr<com::ClassRegistry> registry;
};
CurrentRegistry& current() {
  static CurrentRegistry c;
  return c;
}

// A fresh machine's registry: the platform's own classes and nothing else.
std::shared_ptr<com::ClassRegistry> platform_registry() {
  std::shared_ptr<com::ClassRegistry> r = com::make_memory_class_registry();
  // This runs while the current-registry mutex is held, so the registry is passed in directly;
  // calling class_registry() from here would lock that mutex a second time.
  regexp::RegisterClass(*r);
  return r;
}

}  // namespace

namespace com {

std::unique_ptr<ClassRegistry> make_memory_class_registry() { return std::make_unique<MemoryClassRegistry>(); }

std::shared_ptr<ClassRegistry> class_registry() {
  CurrentRegistry& c = current();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Created on first use, under the lock, so that concurrent first callers get the same registry.
  if (!c.registry) c.registry = platform_registry();
  return c.registry;
}

std::shared_ptr<ClassRegistry> set_class_registry(std::shared_ptr<ClassRegistry> registry) {
  CurrentRegistry& c = current();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!registry) registry = platform_registry();
  // After the swap the parameter holds the previous registry, which is null if none had been
  // created yet. Callers that already hold the old pointer keep it alive.
  std::swap(c.registry, registry);
  return registry;
}

}  // namespace com

namespace {

// The identifier's text as a registry key name: CO_E_CLASSSTRING for what
// could name another key.
bool usable_prog_id(std::u16string_view id) {
  // The identifier becomes part of a key path: a backslash would add a level, so "A\B" would reach
  // key B below A, and an embedded null would end the path early where it is passed as a C string.
  return !id.empty() && id.size() <= 255 && id.find(u'\\') == std::u16string_view::npos &&
         id.find(u'\0') == std::u16string_view::npos;
}

// The class identifier a key of the classes root names in its CLSID subkey.
bool registered_clsid(std::u16string_view prog_id, CLSID* out) {
  std::u16string text;
  if (zenq::registry::read_string(HKEY_CLASSES_ROOT, std::u16string(prog_id) + u"\\CLSID", u"", &text) !=
      ERROR_SUCCESS)
    return false;
  // The key's text must also parse as a class identifier; a malformed value counts as not
  // registered.
  return SUCCEEDED(CLSIDFromString(text.c_str(), out));
}

// In-process servers loaded for CoGetClassObject, until
// CoFreeUnusedLibraries finds them ready to unload.
using CanUnloadFn = HRESULT (*)();
struct LoadedServer {
  std::u16string path;
  HMODULE module = nullptr;
  GetClassObjectFn get_class_object = nullptr;
  CanUnloadFn can_unload = nullptr;
};
struct Servers {
  std::mutex mutex;
  std::vector<LoadedServer> loaded;
};
Servers& servers() {
  static Servers s;
  return s;
}

// The server's entry point, loading it when it is not loaded yet.
HRESULT server_entry(const std::u16string& path, GetClassObjectFn* out) {
  Servers& s = servers();
  // The lock is held from the search through the insertion, so two threads asking for the same
  // path cannot both load it and add two entries.
  std::lock_guard<std::mutex> lock(s.mutex);
  for (const LoadedServer& l : s.loaded)
    if (l.path == path) {
      *out = l.get_class_object;
      return S_OK;
    }
  // Only a full path is loaded: a bare name would go through a search.
  if (path.empty() || path.front() != u'/') return REGDB_E_CLASSNOTREG;
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) return CO_E_DLLNOTFOUND;
  LoadedServer l;
  l.path = path;
  l.module = module;
  l.get_class_object = reinterpret_cast<GetClassObjectFn>(GetProcAddress(module, "DllGetClassObject"));
  l.can_unload = reinterpret_cast<CanUnloadFn>(GetProcAddress(module, "DllCanUnloadNow"));
  if (!l.get_class_object) {
    // The module has not been added to the list yet, so its load reference must be given back
    // here. A missing DllCanUnloadNow, by contrast, is accepted and leaves can_unload null.
    FreeLibrary(module);
    return CO_E_ERRORINDLL;
  }
  *out = l.get_class_object;
  s.loaded.push_back(std::move(l));
  return S_OK;
}

}  // namespace

namespace com {

std::vector<std::u16string> loaded_servers() {
  Servers& s = servers();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<std::u16string> paths;
  for (const LoadedServer& l : s.loaded) paths.push_back(l.path);
  return paths;
}

}  // namespace com

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  std::u16string prog_id;
  std::optional<com::ClassEntry> entry = com::class_registry()->find_class(clsid);
  // An entry without a programmatic identifier does not end the search; the class's ProgID key is
  // tried next.
  if (entry && !entry->prog_id.empty()) {
    prog_id = entry->prog_id;
  } else if (zenq::registry::read_string(HKEY_CLASSES_ROOT, u"CLSID\\" + com::to_u16string(clsid) + u"\\ProgID",
                                         u"", &prog_id) != ERROR_SUCCESS ||
             prog_id.empty()) {
    return REGDB_E_CLASSNOTREG;
  }
  std::size_t n = prog_id.size();
  // One extra unit holds the terminator: "Vendor.Thing.1" has 14 units, so 15 are allocated. The
  // caller owns the block.
  auto* text = static_cast<OLECHAR*>(CoTaskMemAlloc((n + 1) * sizeof(OLECHAR)));
  if (!text) return E_OUTOFMEMORY;
  std::memcpy(text, prog_id.data(), n * sizeof(OLECHAR));
  text[n] = 0;
  *out = text;
  return S_OK;
}

HRESULT CLSIDFromProgID(LPCOLESTR prog_id, CLSID* out) {
  if (!prog_id || !out) return E_INVALIDARG;
  if (std::optional<CLSID> clsid = com::class_registry()->find_prog_id(prog_id)) {
    *out = *clsid;
    return S_OK;
  }
  const std::u16string_view id(prog_id);
  if (!usable_prog_id(id)) return CO_E_CLASSSTRING;
  if (registered_clsid(id, out)) return S_OK;
  // A version-independent identifier without a class of its own names its
  // current version.
  std::u16string current;
  // Only one CurVer step is followed. If "Vendor.Thing" has no usable CLSID subkey but its CurVer
  // is "Vendor.Thing.1", the CLSID subkey of "Vendor.Thing.1" decides. The stored name is checked
  // like the caller's, since it too becomes part of a key path.
  if (zenq::registry::read_string(HKEY_CLASSES_ROOT, std::u16string(id) + u"\\CurVer", u"", &current) ==
          ERROR_SUCCESS &&
      usable_prog_id(current) && registered_clsid(current, out))
    return S_OK;
  return CO_E_CLASSSTRING;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* reserved, REFIID iid, void** out) {
  (void)reserved;
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  // CLSCTX_ALL (0x17) contains bit 0x1 and passes; a context of 0x4 alone is refused before any
  // lookup.
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  std::optional<com::ClassEntry> entry = com::class_registry()->find_class(clsid);
  // An entry whose function is null falls through to the InprocServer32 key, so a class can be
  // described in memory and still be served by a module.
  if (entry && entry->get_class_object) return entry->get_class_object(clsid, iid, out);
  std::u16string path;
  if (zenq::registry::read_string(HKEY_CLASSES_ROOT, u"CLSID\\" + com::to_u16string(clsid) + u"\\InprocServer32",
                                  u"", &path) != ERROR_SUCCESS ||
      path.empty())
    return REGDB_E_CLASSNOTREG;
  GetClassObjectFn get = nullptr;
  HRESULT hr = server_entry(path, &get);
  if (FAILED(hr)) return hr;
  return get(clsid, iid, out);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The factory reference is needed only for this call and is released on return; the new object
  // keeps its own references. Aggregation is left to the factory, which receives outer unchanged.
  com::Ptr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, factory.out_void());
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(outer, iid, out);
}

void CoFreeUnusedLibraries() {
  std::vector<HMODULE> unload;
  {
    Servers& s = servers();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto it = s.loaded.begin(); it != s.loaded.end();) {
      // A server without DllCanUnloadNow is never unloaded. Erasing the entry makes the next
      // request for that path load the module again.
      if (it->can_unload && it->can_unload() == S_OK) {
        unload.push_back(it->module);
        it = s.loaded.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Modules are freed after the lock is released, so code that runs during unloading can call back
  // into these functions without blocking on the mutex.
  for (HMODULE m : unload) FreeLibrary(m);
}
