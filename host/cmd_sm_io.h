// Small input/output helpers shared by the algorithm commands (zenq sm2, sm3,
// sm4): whole-file reads, standard input, and output that is either written
// completely or not at all.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "host/cli_util.h"

namespace zenq_cli {

using Bytes = std::vector<unsigned char>;

inline bool read_stream(std::FILE* f, Bytes* out) {
  Bytes data;
  unsigned char chunk[65536];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, f);
    data.insert(data.end(), chunk, chunk + n);
    if (n < sizeof chunk) break;
  }
  if (std::ferror(f)) return false;
  *out = std::move(data);
  return true;
}

// Reads a whole file, or standard input when path is null or "-".
inline bool read_input(const char* path, Bytes* out, std::string* error) {
  if (path == nullptr || std::string_view(path) == "-") {
    if (!read_stream(stdin, out)) {
      *error = "cannot read standard input";
      return false;
    }
    return true;
  }
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    *error = std::string("cannot open '") + path + "': " + std::strerror(errno);
    return false;
  }
  const bool ok = read_stream(f, out);
  std::fclose(f);
  if (!ok) *error = std::string("cannot read '") + path + "'";
  return ok;
}

// Writes all bytes to standard output (path null or "-") or to the file,
// through a temporary file in the same folder renamed into place, so a
// failure leaves any earlier file as it was.
inline bool write_output(const char* path, const unsigned char* data, std::size_t len,
                         std::string* error) {
  if (path == nullptr || std::string_view(path) == "-") {
    if ((len != 0 && std::fwrite(data, 1, len, stdout) != len) || std::fflush(stdout) != 0) {
      *error = "cannot write standard output";
      return false;
    }
    return true;
  }
  std::string temp = std::string(path) + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    *error = std::string("cannot create '") + path + "': " + std::strerror(errno);
    return false;
  }
  // mkstemp makes the file private; give it the mode a plain create would.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  bool ok = ::fchmod(fd, 0666 & ~mask) == 0;
  for (std::size_t done = 0; ok && done < len;) {
    const ssize_t n = ::write(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += std::size_t(n);
  }
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(name.data(), path) != 0) ok = false;
  if (!ok) {
    *error = std::string("cannot write '") + path + "': " + std::strerror(errno);
    ::unlink(name.data());
  }
  return ok;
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
