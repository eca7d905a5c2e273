// Run-time loading of shared libraries through the dynamic linker.
#include "platform/library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/utf.h"

namespace {

// UTF-16 name to the file system's UTF-8; false for an unpaired surrogate.
bool utf8_from(LPCWSTR name, std::string* out) {
  auto utf8 = zenq::utf::utf16_to_utf8_strict(name);
  if (!utf8) return false;
  *out = std::move(*utf8);
  return true;
}

// "CryptUI.dll" -> "libcryptui.so".
std::string file_name_for(const std::string& name) {
  // Only the last four characters are compared with ".dll", and the length test keeps at least one
  // character of stem: a bare ".dll" stays whole and gives "lib.dll.so". Letters outside A to Z
  // keep their case.
  std::string stem = name;
  if (stem.size() > 4) {
    std::string ext = stem.substr(stem.size() - 4);
    for (char& ch : ext) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    if (ext == ".dll") stem.resize(stem.size() - 4);
  }
  for (char& ch : stem) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return "lib" + stem + ".so";
}

// The folder of the module this code is linked into.
std::string own_folder() {
  Dl_info info{};
  // dladdr finds the module containing the given address, so a function from this source leads to
  // the module it was linked into. An empty result makes LoadLibraryW skip this folder.
  if (!dladdr(reinterpret_cast<void*>(&file_name_for), &info) || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash);
}

HMODULE open_file(const std::string& path) {
  // dlopen returns null both for a missing file and for one it rejects, so existence is tested
  // first to tell the two errors apart.
  if (access(path.c_str(), F_OK) != 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // RTLD_NOW makes a library with unresolved functions fail here rather than at a later call;
  // RTLD_LOCAL keeps its symbols from being used to resolve other libraries.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) SetLastError(ERROR_BAD_EXE_FORMAT);
  return handle;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR name) {
  std::string utf8;
  if (!name || !*name || !utf8_from(name, &utf8)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (utf8.find('/') != std::string::npos) return open_file(utf8);

  const std::string file = file_name_for(utf8);
  std::vector<std::string> folders;
  const char* setting = std::getenv("ZENQ_LIBRARY_PATH");
  // A setting that is present but empty still counts as set: it yields no folders, and the
  // linker's own search below is skipped too.
  if (setting) {
    std::string list = setting;
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      // Empty parts are dropped: "/a::/b" gives "/a" and "/b". After the last part start becomes
      // size + 1, which ends the loop.
      if (end > start) folders.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  } else {
    std::string own = own_folder();
    if (!own.empty()) folders.push_back(own);
  }
  for (const auto& folder : folders) {
    std::string path = folder + "/" + file;
    // The first folder that has the file decides. If that file does not load, later folders are
    // not tried.
    if (access(path.c_str(), F_OK) == 0) return open_file(path);
  }
  if (!setting) {
    if (void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (!module || !name) {
    SetLastError(module ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* symbol = dlsym(module, name);
  if (!symbol) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  if (!module || dlclose(module) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
