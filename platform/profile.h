// Profile locations: where the current user's and the local machine's
// certificate stores, key containers and settings live.
//
//   current user   ZENQ_HOME, else $XDG_DATA_HOME/zenq, else ~/.local/share/zenq
//   local machine  ZENQ_MACHINE_HOME, else /var/lib/zenq
//
// Each location is one folder holding the location's database and its
// optional policy file policy.conf. The user's folder and files are private
// to the user (0700, 0600); the machine's are readable by every user and
// writable by their owner, root (0755, 0644), so that any user lists the
// machine's certificates, while the machine's key protection stays readable
// by root alone. The settings are read on every call,
// so a process (or a test) that changes them sees the new place at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace zenq::profile {

enum class Location { CurrentUser, LocalMachine };

// How many entries the key-use log keeps unless the policy says otherwise.
inline constexpr std::int64_t kDefaultKeyLogMaxEntries = 10000;

// The location's folder (absolute, not necessarily existing).
std::string home(Location location);

// The location's database file inside its folder.
std::string database_path(Location location);

// The modes of the location's folder and of its database files.
unsigned folder_mode(Location location);
unsigned file_mode(Location location);

// Creates the location's folder (and missing parents) with its mode.
// Returns ERROR_SUCCESS, or ERROR_ACCESS_DENIED when the folder cannot be
// created for lack of rights or on a read-only file system, or another
// platform error value.
DWORD ensure_home(Location location);

// What the location's administrator allows, from policy.conf: lines of the
// form "key = value", keys and values in any case; '#' starts a comment.
//   store-access = read-only | read-write
//   key-log-max-entries = N   entries the key-use log keeps, 1 to 10^9 (the
//                             oldest go first)
// The policy fails closed: a policy file that exists but cannot be read, a
// line that is not "key = value", an unknown key or a value out of its range
// make the stores read-only (the key-use log keeps its default bound), and
// problem says why. No policy file means no restriction.
struct Policy {
  bool store_read_only = false;
  std::int64_t key_log_max_entries = kDefaultKeyLogMaxEntries;
  std::string problem;  // empty unless the file could not be read or parsed
};
Policy read_policy(Location location);

// The policy of a policy file's text (path names it in the problem).
Policy parse_policy(std::string_view text, const std::string& path);

// The location's policy file.
std::string policy_path(Location location);

}  // namespace zenq::profile
