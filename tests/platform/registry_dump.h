// A registry tree as a map, for tests that compare what was written.
#pragma once

#include <map>
#include <string>

#include "platform/registry/registry.h"
#include "platform/utf.h"

namespace registry_test {

// Every key and value of a location's tree below path, as "key" and
// "key|name=value" lines (numbers in decimal, bytes in hex).
inline void dump(HKEY key, const std::string& path, std::map<std::string, std::string>* out) {
  (*out)[path] = "";
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    BYTE data[1024];
    DWORD n = 256, size = sizeof data, type = 0;
    if (RegEnumValueW(key, i, name, &n, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    std::string v;
    if (type == REG_SZ) v = zenq::utf::utf16_to_utf8(std::u16string(reinterpret_cast<char16_t*>(data), size / 2 - 1));
    else if (type == REG_DWORD) v = std::to_string(data[0] | data[1] << 8 | data[2] << 16 | static_cast<DWORD>(data[3]) << 24);
    else
      for (DWORD k = 0; k < size; ++k) v += "0123456789abcdef"[data[k] >> 4], v += "0123456789abcdef"[data[k] & 15];
    (*out)[path + "|" + zenq::utf::utf16_to_utf8(std::u16string(name, n))] = v;
  }
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    DWORD n = 256;
    if (RegEnumKeyExW(key, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    zenq::registry::Key sub;
    if (RegOpenKeyExW(key, name, 0, KEY_READ, sub.out()) != ERROR_SUCCESS) continue;
    dump(sub.get(), path + "\\" + zenq::utf::utf16_to_utf8(std::u16string(name, n)), out);
  }
}

}  // namespace registry_test
