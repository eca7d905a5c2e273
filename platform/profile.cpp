#include "platform/profile.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

namespace zenq::profile {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string user_home_dir() {
  std::string h = env("HOME");
  if (!h.empty()) return h;
  // No HOME: the password database's entry for this user.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/";
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

DWORD errno_to_error(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_PATH_NOT_FOUND;
  }
}

}  // namespace

std::string home(Location location) {
  if (location == Location::LocalMachine) {
    std::string h = env("ZENQ_MACHINE_HOME");
    return h.empty() ? std::string("/var/lib/zenq") : h;
  }
  std::string h = env("ZENQ_HOME");
  if (!h.empty()) return h;
  // The data-home setting counts only when it is an absolute path.
  std::string xdg = env("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg + "/zenq";
  return user_home_dir() + "/.local/share/zenq";
}

std::string database_path(Location location) { return home(location) + "/profile.db"; }

DWORD ensure_home(Location location) {
  std::string path = home(location);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
  // Create every missing folder on the way, each private to the user.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno_to_error(errno);
  }
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  return ERROR_SUCCESS;
}

Policy read_policy(Location location) {
  Policy policy;
  std::ifstream in(home(location) + "/policy.conf");
  std::string line;
  while (in && std::getline(in, line)) {
    std::string_view l = line;
    if (auto hash = l.find('#'); hash != std::string_view::npos) l = l.substr(0, hash);
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(l.substr(0, eq));
    std::string_view value = trim(l.substr(eq + 1));
    if (key == "store-access") {
      if (value == "read-only") policy.store_read_only = true;
      else if (value == "read-write") policy.store_read_only = false;
    } else if (key == "key-log-max-entries") {
      std::int64_t n = 0;
      bool digits = !value.empty() && value.size() <= 10;
      for (char c : value) {
        if (c < '0' || c > '9') digits = false;
        else n = n * 10 + (c - '0');
      }
      if (digits && n >= 1 && n <= 1000000000) policy.key_log_max_entries = n;
    }
  }
  return policy;
}

}  // namespace zenq::profile
