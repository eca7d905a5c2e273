// How a location's private keys are protected at rest. Private keys are
// sealed under the location's master key; the master key itself is kept
//   - in the desktop's Secret Service (keys.master.keyring says so): for the
//     user's usual profile (not one ZENQ_HOME names) in a session with a
//     Secret Service, where a new key goes and the file's key moves at the
//     next change of keys, and for any user profile the user moves there;
//   - under the profile's passphrase (keys.master.pw: wrapped under a key
//     derived from the passphrase with scrypt), when the user has set one;
//   - otherwise in the file keys.master beside the keys (mode 0600).
// A process that needs a passphrase-protected master key asks for the
// passphrase once, through the UI layer's passphrase prompt (see
// platform/secret/unlock.h), and keeps the key for the rest of its life; a
// context acquired with CRYPT_SILENT never asks.
#pragma once

#include <cstddef>
#include <string>

#include "platform/profile.h"
#include "platform/types.h"

namespace zenq::csp {

// The platform's value for a wrong password.
constexpr DWORD ERROR_INVALID_PASSWORD = 86;

enum class KeyProtection { None, File, Passphrase, SecretService };

// The protection of the location's master key; None before the first key.
KeyProtection key_protection(profile::Location location);

// Puts the location's master key under new_passphrase. The master key stays
// the same, so every key stays usable: a key in the file or the Secret
// Service moves under the passphrase (and leaves there), a key under a
// passphrase needs the current one (old_passphrase), a location without keys
// gets a fresh master key.
// Returns ERROR_SUCCESS, ERROR_ACCESS_DENIED (read-only location),
// ERROR_INVALID_PASSWORD (the current passphrase is wrong), or another
// platform error value.
DWORD set_key_passphrase(profile::Location location, const std::string* old_passphrase,
                         const std::string& new_passphrase);

// How a master key kept in a file is (keys.master of a location, the
// token's token.key). A location or token whose keys are sealed under a
// master key that has gone gets no new one: every key would stay unopenable
// under it, so making keys there fails (NTE_KEYSET_ENTRY_BAD) until the file
// is back or the keys are deleted.
enum class KeyFileState {
  Absent,
  Usable,
  NotRegular,  // a folder, a device, a symbolic link, ...
  OtherOwner,  // belongs to another user
  OpenMode,    // other users may read or write it
  Damaged,     // of the wrong size or unreadable
};
struct KeyFileStatus {
  KeyFileState state = KeyFileState::Absent;
  std::string path;
  unsigned mode = 0;            // its permission bits, when it exists
  std::size_t sealed_keys = 0;  // the keys sealed in its place
};
// The file of the location's master key (whatever protects it now).
KeyFileStatus master_key_file_status(profile::Location location);
// The token's key file; sealed_keys 0 when the token is not plugged in.
KeyFileStatus token_key_file_status();

// Whether this process's session has a Secret Service.
bool secret_service_available();

// Moves the location's master key into the Secret Service (the same key, so
// every key stays usable; old_passphrase is needed when it is under one).
// Returns ERROR_SUCCESS, ERROR_NOT_SUPPORTED with *why when the Secret
// Service cannot hold it, or an error as set_key_passphrase does.
DWORD move_key_to_secret_service(profile::Location location, const std::string* old_passphrase, std::string* why);

}  // namespace zenq::csp
