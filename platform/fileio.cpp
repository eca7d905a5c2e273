#include "platform/fileio.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/codepage.h"

namespace {

// ANSI (thread code page) text to UTF-8, through UTF-16.
bool ansi_to_utf8(const char* text, std::string& out) {
  int wide = MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, nullptr, 0);
  if (wide <= 0) return false;
  std::u16string units(static_cast<std::size_t>(wide), u'\0');
  if (MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, units.data(), wide) != wide) return false;
  int bytes = WideCharToMultiByte(CP_UTF8, 0, units.data(), wide, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return false;
  out.assign(static_cast<std::size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, units.data(), wide, out.data(), bytes, nullptr, nullptr) != bytes) return false;
  out.resize(static_cast<std::size_t>(bytes) - 1);  // the converted terminator
  return true;
}

}  // namespace

std::FILE* OpenAnsiFile(const char* path, const char* mode) {
  if (!path || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  std::string name;
  if (!ansi_to_utf8(path, name)) {
    errno = EINVAL;
    return nullptr;
  }
  std::string m = mode;
  m += 'e';  // close on exec
  std::FILE* f = std::fopen(name.c_str(), m.c_str());
  if (!f) return nullptr;
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(f);
    errno = EISDIR;
    return nullptr;
  }
  return f;
}

bool QueryFileLength(std::FILE* stream, std::uint64_t& size) {
  if (!stream) {
    errno = EBADF;
    return false;
  }
  struct stat st;
  if (fstat(fileno(stream), &st) != 0) return false;
  if (st.st_size < 0) {
    errno = EINVAL;
    return false;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}
