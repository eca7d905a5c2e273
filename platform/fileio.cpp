#include "platform/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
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

namespace {

// The folder part of a host name ("." for a bare name) and the file part.
void split_name(const std::string& name, std::string& folder, std::string& file) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) {
    folder = ".";
    file = name;
  } else {
    folder = slash == 0 ? "/" : name.substr(0, slash);
    file = name.substr(slash + 1);
  }
}

// A new file of a fresh name next to the destination, opened for reading and
// writing; -1 with errno set. The permissions are those a new file gets
// (0666 less the process's mask), or the replaced file's (`old`).
int create_temporary(const std::string& destination, const struct stat* old, std::string& name) {
  std::string folder, file;
  split_name(destination, folder, file);
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", static_cast<unsigned>(random()), static_cast<unsigned>(random()));
    // The temporary's name stays within the file system's name length.
    const std::string base = "." + file.substr(0, NAME_MAX > 40 ? NAME_MAX - 40 : 0);
    name = (folder == "/" ? "/" : folder + "/") + base + suffix;
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (old) {
        // Keep the replaced file's permissions and, where allowed, owner.
        if (::fchown(fd, old->st_uid, old->st_gid) != 0) {
        }
        ::fchmod(fd, old->st_mode & 07777);
      }
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

FileReplacement::FileReplacement(const char* path) {
  if (!path || !ansi_to_utf8(path, destination_)) {
    errno = EINVAL;
    return;
  }
  struct stat st;
  const bool exists = ::stat(destination_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    stream_ = OpenAnsiFile(path, "wb+");
    return;
  }
  if (exists) {
    // A file the caller may not write is not replaced either.
    if (::access(destination_.c_str(), W_OK) != 0) return;
    // Through a symbolic link: the file it names is replaced, the link stays.
    char* real = ::realpath(destination_.c_str(), nullptr);
    if (!real) return;
    destination_ = real;
    std::free(real);
  }
  const int fd = create_temporary(destination_, exists ? &st : nullptr, temporary_);
  if (fd < 0) {
    temporary_.clear();
    // A folder that takes no new file still lets its writable files be
    // written, in place.
    if (exists) stream_ = OpenAnsiFile(path, "wb+");
    return;
  }
  stream_ = ::fdopen(fd, "wb+");
  if (!stream_) {
    const int e = errno;
    ::close(fd);
    ::unlink(temporary_.c_str());
    temporary_.clear();
    errno = e;
  }
}

FileReplacement::~FileReplacement() {
  if (stream_) std::fclose(stream_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

bool FileReplacement::commit() {
  if (!stream_) {
    errno = EBADF;
    return false;
  }
  std::FILE* f = stream_;
  stream_ = nullptr;
  int e = 0;
  if (std::fflush(f) != 0) e = errno;
  if (!e && !temporary_.empty() && ::fsync(fileno(f)) != 0) e = errno;
  if (std::fclose(f) != 0 && !e) e = errno;
  if (!e && !temporary_.empty() && ::rename(temporary_.c_str(), destination_.c_str()) != 0) e = errno;
  if (e) {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
    errno = e;
    return false;
  }
  temporary_.clear();
  return true;
}
