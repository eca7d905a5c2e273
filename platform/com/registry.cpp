#include "platform/com/registry.h"

#include <cstring>
#include <map>
#include <mutex>

#include "platform/com/class_factory.h"
#include "platform/com/memory.h"
#include "platform/regexp/regexp.h"

namespace {

std::u16string fold(std::u16string_view s) {
  std::u16string r(s);
  for (char16_t& c : r)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return r;
}

class MemoryClassRegistry final : public com::ClassRegistry {
 public:
  HRESULT register_class(const com::ClassEntry& entry) override {
    std::lock_guard<std::mutex> lock(mutex_);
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
    return it->second;
  }
  std::optional<CLSID> find_prog_id(std::u16string_view prog_id) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = prog_ids_.find(fold(prog_id));
    if (it == prog_ids_.end()) return std::nullopt;
    return it->second;
  }

 private:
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
  regexp::RegisterClass(*r);
  return r;
}

}  // namespace

namespace com {

std::unique_ptr<ClassRegistry> make_memory_class_registry() { return std::make_unique<MemoryClassRegistry>(); }

std::shared_ptr<ClassRegistry> class_registry() {
  CurrentRegistry& c = current();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!c.registry) c.registry = platform_registry();
  return c.registry;
}

std::shared_ptr<ClassRegistry> set_class_registry(std::shared_ptr<ClassRegistry> registry) {
  CurrentRegistry& c = current();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!registry) registry = platform_registry();
  std::swap(c.registry, registry);
  return registry;
}

}  // namespace com

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  std::optional<com::ClassEntry> entry = com::class_registry()->find_class(clsid);
  if (!entry || entry->prog_id.empty()) return REGDB_E_CLASSNOTREG;
  std::size_t n = entry->prog_id.size();
  auto* text = static_cast<OLECHAR*>(CoTaskMemAlloc((n + 1) * sizeof(OLECHAR)));
  if (!text) return E_OUTOFMEMORY;
  std::memcpy(text, entry->prog_id.data(), n * sizeof(OLECHAR));
  text[n] = 0;
  *out = text;
  return S_OK;
}

HRESULT CLSIDFromProgID(LPCOLESTR prog_id, CLSID* out) {
  if (!prog_id || !out) return E_INVALIDARG;
  std::optional<CLSID> clsid = com::class_registry()->find_prog_id(prog_id);
  if (!clsid) return CO_E_CLASSSTRING;
  *out = *clsid;
  return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* reserved, REFIID iid, void** out) {
  (void)reserved;
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  std::optional<com::ClassEntry> entry = com::class_registry()->find_class(clsid);
  if (!entry || !entry->get_class_object) return REGDB_E_CLASSNOTREG;
  return entry->get_class_object(clsid, iid, out);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  com::Ptr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, factory.out_void());
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(outer, iid, out);
}
