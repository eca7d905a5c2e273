// How a location's private keys are protected at rest. Private keys are
// sealed under the location's master key; the master key itself is kept
//   - under the profile's passphrase (keys.master.pw: wrapped under a key
//     derived from the passphrase with scrypt), when the user has set one;
//   - otherwise in the file keys.master beside the keys (mode 0600).
// A process that needs a passphrase-protected master key obtains the
// passphrase once (see platform/secret/passphrase.h) and keeps the key for
// the rest of its life.
#pragma once

#include <string>

#include "platform/profile.h"
#include "platform/types.h"

namespace zenq::csp {

// The platform's value for a wrong password.
constexpr DWORD ERROR_INVALID_PASSWORD = 86;

enum class KeyProtection { None, File, Passphrase };

// The protection of the location's master key; None before the first key.
KeyProtection key_protection(profile::Location location);

// Puts the location's master key under new_passphrase. The master key stays
// the same, so every key stays usable: a key in the file moves under the
// passphrase (and the file goes), a key under a passphrase needs the current
// one (old_passphrase), a location without keys gets a fresh master key.
// Returns ERROR_SUCCESS, ERROR_ACCESS_DENIED (read-only location),
// ERROR_INVALID_PASSWORD (the current passphrase is wrong), or another
// platform error value.
DWORD set_key_passphrase(profile::Location location, const std::string* old_passphrase,
                         const std::string& new_passphrase);

}  // namespace zenq::csp
