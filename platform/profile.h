// Profile locations: where the current user's and the local machine's
// certificate stores, key containers and settings live.
//
//   current user   ZENQ_HOME, else $XDG_DATA_HOME/zenq, else ~/.local/share/zenq
//   local machine  ZENQ_MACHINE_HOME, else /var/lib/zenq
//
// Each location is one folder (mode 0700) holding the location's database and
// its optional policy file policy.conf. The settings are read on every call,
// so a process (or a test) that changes them sees the new place at once.
#pragma once

#include <cstdint>
#include <string>

#include "platform/types.h"

namespace zenq::profile {

enum class Location { CurrentUser, LocalMachine };

// How many entries the key-use log keeps unless the policy says otherwise.
inline constexpr std::int64_t kDefaultKeyLogMaxEntries = 10000;

// The location's folder (absolute, not necessarily existing).
std::string home(Location location);

// The location's database file inside its folder.
std::string database_path(Location location);

// Creates the location's folder (and missing parents) with mode 0700.
// Returns ERROR_SUCCESS, or ERROR_ACCESS_DENIED when the folder cannot be
// created for lack of rights or on a read-only file system, or another
// platform error value.
DWORD ensure_home(Location location);

// What the location's administrator allows, from policy.conf: lines of the
// form "key = value"; '#' starts a comment; unknown keys are ignored.
//   store-access = read-only | read-write
//   key-log-max-entries = N   entries the key-use log keeps, 1 to 10^9 (the
//                             oldest go first; other values are ignored)
struct Policy {
  bool store_read_only = false;
  std::int64_t key_log_max_entries = kDefaultKeyLogMaxEntries;
};
Policy read_policy(Location location);

}  // namespace zenq::profile
