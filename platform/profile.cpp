/*
 * Works out where a location's folder, database and policy file lie, creates the folder and reads
 * the policy. The paths are all built on home, which looks at the environment on each call and
 * keeps nothing. read_policy loads the file's text within a size bound and passes it to
 * parse_policy. A missing file leaves the defaults, while one that cannot be read or understood
 * ends in refused, which forbids writing to the stores and records why.
 */
#include "platform/profile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace zenq::profile {
namespace {

std::string env(const char* name) {
  // An unset variable and an empty one look the same to the callers, which then move on to their
  // next choice.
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
  // getpwuid_r also returns 0 when the user has no entry, leaving found null, so both are tested.
  // pw_dir points into buf and is copied into the returned string before buf goes.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/";
}

constexpr std::size_t kMaxPolicySize = 64 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The policy of a policy file that cannot be read or understood: read-only.
Policy refused(const std::string& path, const std::string& why) {
  // Starts from the defaults, so settings taken from earlier lines of the same file are dropped:
  // one bad line refuses the whole file.
  Policy policy;
  policy.store_read_only = true;
  policy.problem = path + ": " + why;
  return policy;
}

// Stripping '\r' lets a file with CRLF line ends read the same as one with LF.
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
  // ZENQ_HOME names the folder itself, whereas "/zenq" is added to the data home: "/data" gives
  // "/data/zenq".
  if (!h.empty()) return h;
  // The data-home setting counts only when it is an absolute path.
  std::string xdg = env("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg + "/zenq";
  return user_home_dir() + "/.local/share/zenq";
}

std::string database_path(Location location) { return home(location) + "/profile.db"; }

// Other users may read the machine's folder and files but not write them; the current user's are
// closed to everyone else.
unsigned folder_mode(Location location) { return location == Location::LocalMachine ? 0755 : 0700; }
unsigned file_mode(Location location) { return location == Location::LocalMachine ? 0644 : 0600; }

DWORD ensure_home(Location location) {
  std::string path = home(location);
  const mode_t mode = static_cast<mode_t>(folder_mode(location));
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    // A machine folder made private by an earlier version is opened to
    // readers by its owner.
    if (location == Location::LocalMachine && st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode)
      ::chmod(path.c_str(), mode);
    return ERROR_SUCCESS;
  }
  // Create every missing folder on the way, with the location's mode.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    // Stops at each '/' and at the end: "/var/lib/zenq" gives "/var", "/var/lib" and
    // "/var/lib/zenq". Starting at 1 passes over the leading slash, which would give an empty
    // name.
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    // EEXIST is expected for the parents already there, and for a folder that another process
    // makes at the same moment.
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return errno_to_error(errno);
  }
  // mkdir reports EEXIST for a plain file as well, so the final path is checked to be a folder.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  // The mode whatever the process's umask.
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode) ::chmod(path.c_str(), mode);
  return ERROR_SUCCESS;
}

Policy parse_policy(std::string_view text, const std::string& path) {
  Policy policy;
  auto refuse = [&](const std::string& why) { return refused(path, why); };
  std::size_t line_no = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line need not end in a newline.
    if (end == std::string::npos) end = text.size();
    std::string_view l = text.substr(start, end - start);
    start = end + 1;
    ++line_no;
    // A '#' starts a comment anywhere in a line, so no value can contain one. Lines are counted
    // before blank ones are skipped, which keeps the number in a message equal to the one an
    // editor shows.
    if (auto hash = l.find('#'); hash != std::string_view::npos) l = l.substr(0, hash);
    if (trim(l).empty()) continue;
    const std::string where = "line " + std::to_string(line_no) + ": ";
    auto eq = l.find('=');
    if (eq == std::string_view::npos) return refuse(where + "not of the form key = value");
    // Key and value are both lowered, so "Store-Access = READ-ONLY" is accepted. When a key is
    // repeated, the last line wins.
    const std::string key = lower(trim(l.substr(0, eq)));
    const std::string value = lower(trim(l.substr(eq + 1)));
    if (key == "store-access") {
      if (value == "read-only") policy.store_read_only = true;
      else if (value == "read-write") policy.store_read_only = false;
      else return refuse(where + "store-access must be read-only or read-write, not \"" + value + "\"");
    } else if (key == "key-log-max-entries") {
      // At most ten digits, read only when they are all digits: a longer
      // value never reaches the arithmetic.
      std::int64_t n = 0;
      // Ten digits make at most 9999999999, which fits in 64 bits, so the range test below sees
      // the true number. Leading zeros count towards the ten.
      bool digits = !value.empty() && value.size() <= 10;
      for (std::size_t i = 0; digits && i < value.size(); ++i) {
        const char c = value[i];
        if (c < '0' || c > '9') digits = false;
        else n = n * 10 + (c - '0');
      }
      if (!digits || n < 1 || n > 1000000000)
        return refuse(where + "key-log-max-entries must be a count from 1 to 1000000000, not \"" + value + "\"");
      policy.key_log_max_entries = n;
    } else {
      return refuse(where + "unknown key \"" + key + "\"");
    }
  }
  return policy;
}

std::string policy_path(Location location) { return home(location) + "/policy.conf"; }

Policy read_policy(Location location) {
  Policy policy;
  const std::string path = policy_path(location);
  auto refuse = [&](const std::string& why) { return refused(path, why); };
  std::string text;
  {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
      // No policy file (or no folder for one) is no restriction.
      if (errno == ENOENT || errno == ENOTDIR) return policy;
      return refuse(std::string("cannot be read (") + std::strerror(errno) + ")");
    }
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        // A read interrupted by a signal is repeated, not taken for a failure.
        if (errno == EINTR) continue;
        return refuse(std::string("cannot be read (") + std::strerror(errno) + ")");
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      // Tested after each piece, so a huge file is given up at most one buffer past the bound. A
      // file of exactly 65536 bytes still passes.
      if (text.size() > kMaxPolicySize) return refuse("is too large");
    }
  }
  return parse_policy(text, path);
}

}  // namespace zenq::profile
