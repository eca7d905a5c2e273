/*
 * Reports the host program's path as UTF-16. An override wins; otherwise the kernel's link to the
 * running executable is read. The result is converted from UTF-8 and copied, cut if the buffer is
 * short.
 */
#include "platform/host_path.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/ui/settings.h"
#include "platform/utf.h"

namespace {

// The real executable's path, as the kernel gives it.
bool read_executable_path(std::string* out) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return false;
    // readlink doesn't report truncation, so a completely full buffer counts as cut and is
    // doubled, from 256 bytes up to 1 MiB before giving up.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      *out = std::move(buf);
      return true;
    }
    if (buf.size() >= (1u << 20)) return false;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  if (module) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::string path;
  if (std::optional<std::string> o = GetHostProgramPathOverride()) {
    path = std::move(*o);
  } else if (!read_executable_path(&path)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::u16string w = zenq::utf::utf8_to_utf16(path);
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Strictly less, leaving room for the terminator: with size 10, 9 units fit, but 10 are cut.
  if (w.size() < size) {
    std::memcpy(buffer, w.data(), w.size() * sizeof(WCHAR));
    buffer[w.size()] = 0;
    return static_cast<DWORD>(w.size());
  }
  // Cut: size - 1 units and the terminator.
  std::memcpy(buffer, w.data(), (size - 1) * sizeof(WCHAR));
  buffer[size - 1] = 0;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}
