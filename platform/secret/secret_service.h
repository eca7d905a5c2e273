// A profile's master key in the desktop's Secret Service (GNOME Keyring,
// KWallet), through libsecret: one item per profile folder, found by the
// folder's path. Without libsecret at build time, or without a session bus
// at run time, the Secret Service is not available and every call says so.
#pragma once

#include <optional>
#include <string>

#include "platform/secret/passphrase.h"

namespace zenq::secret {

// Whether this process's session has a Secret Service to hold keys.
bool secret_service_available();

// Stores the profile's master key and reads it back; false with *why when it
// could not be stored or did not come back the same.
bool store_in_secret_service(const std::string& profile, const Key32& key, std::string* why);

// The profile's master key; nullopt with *why when the service or the item
// is not there.
std::optional<Key32> lookup_in_secret_service(const std::string& profile, std::string* why);

// Removes the profile's item (true when none is left).
bool clear_from_secret_service(const std::string& profile);

}  // namespace zenq::secret
