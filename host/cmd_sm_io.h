// Small input/output helpers shared by the algorithm commands (zenq sm2, sm3,
// sm4): inputs read whole or in fixed-size chunks, standard input, and output
// that is either written completely or not at all.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/cli_util.h"

namespace zenq_cli {

using Bytes = std::vector<unsigned char>;

// The size of the pieces streamed inputs are read and processed in.
inline constexpr std::size_t kChunk = 64 * 1024;

inline bool is_standard(const char* path) { return path == nullptr || std::string_view(path) == "-"; }

// An input file, or standard input when the path is null or "-", read a
// piece at a time.
class Input {
 public:
  explicit Input(const char* path) : path_(path) {}
  ~Input() {
    if (fd_ > STDIN_FILENO) ::close(fd_);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  bool open(std::string* error) {
    if (is_standard(path_)) {
      fd_ = STDIN_FILENO;
      return true;
    }
    fd_ = ::open(path_, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) *error = std::string("cannot open '") + path_ + "': " + std::strerror(errno);
    return fd_ >= 0;
  }

  // Reads up to cap bytes; *n is 0 at the end of the input.
  bool read(unsigned char* buf, std::size_t cap, std::size_t* n, std::string* error) {
    for (;;) {
      const ssize_t got = ::read(fd_, buf, cap);
      if (got >= 0) {
        *n = std::size_t(got);
        return true;
      }
      if (errno == EINTR) continue;
      *error = (is_standard(path_) ? std::string("cannot read standard input")
                                   : std::string("cannot read '") + path_ + "'") +
               ": " + std::strerror(errno);
      return false;
    }
  }

 private:
  const char* path_;
  int fd_ = -1;
};

// Calls piece(data, n) for every chunk of the input, in order; peak memory
// is one chunk whatever the input's size. False with *error set when the
// input cannot be read or piece returns false (piece sets *error then).
template <typename Piece>
bool for_each_chunk(const char* path, Piece&& piece, std::string* error) {
  Input in(path);
  if (!in.open(error)) return false;
  std::vector<unsigned char> chunk(kChunk);
  for (;;) {
    std::size_t n = 0;
    if (!in.read(chunk.data(), chunk.size(), &n, error)) return false;
    if (n == 0) return true;
    if (!piece(chunk.data(), n)) return false;
  }
}

// Reads a whole file, or standard input when path is null or "-".
inline bool read_input(const char* path, Bytes* out, std::string* error) {
  Bytes data;
  if (!for_each_chunk(path, [&](const unsigned char* p, std::size_t n) {
        data.insert(data.end(), p, p + n);
        return true;
      }, error))
    return false;
  *out = std::move(data);
  return true;
}

// Output to standard output (path null or "-") or to a file. A file is
// written as an unnamed file in the target's folder and given its name only
// by commit(), so a failure or a kill leaves any earlier file as it was and
// no temporary file behind (where the file system cannot make unnamed files,
// a named temporary is used and removed on failure). Standard output keeps
// back up to hold bytes before writing any, so that a short output that
// fails before commit() is not written at all.
class Output {
 public:
  explicit Output(const char* path, std::size_t hold = 0) : path_(path), hold_(hold) {}
  ~Output() {
    if (fd_ > STDERR_FILENO) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  bool open(std::string* error) {
    if (is_standard(path_)) {
      fd_ = STDOUT_FILENO;
      stream_ = true;
      return true;
    }
    // A device, a pipe or a socket (/dev/null, a named pipe) is written as
    // it is, as standard output is: putting a file in its place would
    // replace the device itself.
    struct stat st{};
    if (::stat(path_, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      fd_ = ::open(path_, O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd_ < 0) return fail(std::string("cannot open '") + path_ + "'", error);
      stream_ = true;
      return true;
    }
    std::string folder = path_;
    const auto slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    // An unnamed file is given its name through /proc.
    if (::access("/proc/self/fd", X_OK) == 0)
      fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      std::vector<char> name(path_, path_ + std::strlen(path_));
      for (char c : std::string_view(".XXXXXX")) name.push_back(c);
      name.push_back('\0');
      fd_ = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd_ < 0) return fail(std::string("cannot create '") + path_ + "'", error);
      temp_ = name.data();
      // mkstemp makes the file private; give it the mode a plain create would.
      const mode_t mask = ::umask(0);
      ::umask(mask);
      if (::fchmod(fd_, 0666 & ~mask) != 0) return fail(write_failure(), error);
    }
    return true;
  }

  bool write(const unsigned char* data, std::size_t len, std::string* error) {
    if (held_.size() + len <= hold_) {
      held_.insert(held_.end(), data, data + len);
      return true;
    }
    return flush_held(error) && write_fd(data, len, error);
  }

  // Writes what is held back and gives a file its name.
  bool commit(std::string* error) {
    if (!flush_held(error)) return false;
    if (stream_) return true;
    bool ok = ::fsync(fd_) == 0;
    if (ok && temp_.empty()) {
      // The unnamed file gets the target's name directly when there is no
      // file of that name; linkat does not replace one, so an existing file
      // is replaced through a private name and a rename.
      const std::string self = "/proc/self/fd/" + std::to_string(fd_);
      ok = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_, AT_SYMLINK_FOLLOW) == 0;
      if (ok) {
        ::close(fd_);
        fd_ = -1;
        return true;
      }
      if (errno == EEXIST) {
        const std::string name = std::string(path_) + ".new." + std::to_string(::getpid());
        ::unlink(name.c_str());
        ok = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
        if (ok) temp_ = name;
      }
    }
    const int e = errno;
    ok = ::close(fd_) == 0 && ok;
    fd_ = -1;
    if (!ok) errno = e;
    ok = ok && std::rename(temp_.c_str(), path_) == 0;
    if (!ok) return fail(write_failure(), error);
    temp_.clear();
    return true;
  }

  // Bytes already written where they cannot be taken back (standard
  // output, a device or a pipe).
  std::size_t emitted() const { return stream_ ? written_ : 0; }

 private:
  std::string write_failure() const {
    return is_standard(path_) ? "cannot write standard output" : std::string("cannot write '") + path_ + "'";
  }
  bool fail(const std::string& what, std::string* error) const {
    *error = what + ": " + std::strerror(errno);
    return false;
  }
  bool flush_held(std::string* error) {
    if (held_.empty()) return true;
    Bytes held = std::move(held_);
    held_.clear();
    hold_ = 0;
    const bool ok = write_fd(held.data(), held.size(), error);
    std::fill(held.begin(), held.end(), 0);
    return ok;
  }
  bool write_fd(const unsigned char* data, std::size_t len, std::string* error) {
    for (std::size_t done = 0; done < len;) {
      const ssize_t n = ::write(fd_, data + done, len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;
        return fail(write_failure(), error);
      }
      done += std::size_t(n);
      written_ += std::size_t(n);
    }
    return true;
  }

  const char* path_;
  std::size_t hold_;
  Bytes held_;
  int fd_ = -1;
  bool stream_ = false;  // written as it goes: standard output, a device, a pipe
  std::string temp_;  // the named temporary file, while there is one
  std::size_t written_ = 0;
};

// Writes all bytes to standard output or to the file, all or nothing.
inline bool write_output(const char* path, const unsigned char* data, std::size_t len,
                         std::string* error) {
  Output out(path);
  return out.open(error) && out.write(data, len, error) && out.commit(error);
}

// Parses "--name value" options after the positional words; unknown options
// and missing values are errors.
struct Options {
  std::vector<std::string_view> positional;
  std::vector<std::pair<std::string_view, const char*>> values;

  const char* get(std::string_view name) const {
    for (const auto& [k, v] : values)
      if (k == name) return v;
    return nullptr;
  }
};

inline bool parse_options(int argc, char** argv, int first,
                          std::initializer_list<std::string_view> known, Options* out,
                          std::string* error) {
  for (int i = first; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() > 2 && arg.substr(0, 2) == "--") {
      bool found = false;
      for (auto k : known) found = found || k == arg;
      if (!found) {
        *error = std::string("unknown option '") + std::string(arg) + "'";
        return false;
      }
      if (i + 1 >= argc) {
        *error = std::string("option '") + std::string(arg) + "' needs a value";
        return false;
      }
      for (const auto& [k, v] : out->values) {
        if (k == arg) {
          *error = std::string("option '") + std::string(arg) + "' given twice";
          return false;
        }
      }
      out->values.emplace_back(arg, argv[++i]);
    } else {
      out->positional.push_back(arg);
    }
  }
  return true;
}

}  // namespace zenq_cli
