#include "platform/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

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
// writing and locked while open; -1 with errno set. The permissions are those
// a new file gets (0666 less the process's mask), or the replaced file's
// (`old`). Leftovers of writers of the same destination that were killed
// before they finished go first.
int create_temporary(const std::string& destination, const struct stat* old, std::string& name) {
  std::string folder, file;
  split_name(destination, folder, file);
  // The temporary's name stays within the file system's name length.
  const std::string base = "." + file.substr(0, NAME_MAX > 40 ? NAME_MAX - 40 : 0);
  RemoveStaleTemporaries(folder, [&](std::string_view n) { return TemporaryOwner(n, base); });
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%08x%08x", static_cast<unsigned>(random()), static_cast<unsigned>(random()));
    name = TemporaryNameFor((folder == "/" ? "/" : folder + "/") + base) + suffix;
    const int fd = CreateTemporaryFile(name, 0666);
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

std::string TemporaryNameFor(const std::string& path) { return path + ".new." + std::to_string(::getpid()); }

int CreateTemporaryFile(const std::string& name, mode_t mode) {
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return -1;
  // Nobody else knows the new name yet, so the lock is free.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(name.c_str());
    errno = e;
    return -1;
  }
  return fd;
}

long TemporaryOwner(std::string_view name, std::string_view base) {
  constexpr std::string_view kNew = ".new.";
  if (name.size() <= base.size() + kNew.size() || name.substr(0, base.size()) != base ||
      name.substr(base.size(), kNew.size()) != kNew)
    return -1;
  std::string_view rest = name.substr(base.size() + kNew.size());
  long pid = 0;
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    if (digits == 9) return -1;  // longer than any pid
    pid = pid * 10 + (rest[digits] - '0');
    ++digits;
  }
  if (digits == 0 || pid <= 0 || (digits < rest.size() && rest[digits] != '.')) return -1;
  return pid;
}

bool ProcessIsGone(long pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void RemoveStaleTemporaries(const std::string& folder, const std::function<long(std::string_view)>& owner_of,
                            bool folders) {
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  std::vector<std::string> names;
  if (DIR* d = ::fdopendir(::dup(dfd))) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      const long pid = owner_of(n);
      if (pid == 0 || (pid > 0 && ProcessIsGone(pid))) names.emplace_back(n);
    }
    ::closedir(d);
  }
  for (const auto& n : names) {
    struct stat st;
    if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid()) continue;
    if (S_ISREG(st.st_mode)) {
      const int fd = ::openat(dfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat held;
      // Removed only while its lock shows that no one writes it.
      if (::fstat(fd, &held) == 0 && held.st_ino == st.st_ino && held.st_dev == st.st_dev &&
          ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        ::unlinkat(dfd, n.c_str(), 0);
      ::close(fd);
    } else if (folders && S_ISDIR(st.st_mode)) {
      // Links inside are removed, never followed.
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::path(folder) / n, ec);
    }
  }
  ::close(dfd);
}

LockFile::LockFile(std::string path, int how) : path_(std::move(path)) {
  for (;;) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    int rc;
    while ((rc = ::flock(fd_, how)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      const int e = errno;
      ::close(fd_);
      fd_ = -1;
      errno = e;
      return;
    }
    if (still_named()) return;
    ::close(fd_);
  }
}

LockFile::~LockFile() {
  if (fd_ < 0) return;
  // Removed only by a holder of the exclusive lock: no one else holds it.
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 && still_named()) ::unlink(path_.c_str());
  ::close(fd_);
}

bool LockFile::still_named() const {
  struct stat held, named;
  return ::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
         held.st_dev == named.st_dev;
}
