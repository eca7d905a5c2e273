// The master key of a passphrase-protected profile, for a process that needs
// its keys: the passphrase asked for through the UI layer's passphrase
// prompt (platform/ui/password.h: ZENQ_PASSIN, a scripted answer naming a
// source, the terminal or a desktop window), the wrapped key opened with it
// and the passphrase wiped at once. The caller keeps the key, not the
// passphrase, for the rest of the process, so that it is asked for once.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "platform/secret/passphrase.h"
#include "platform/types.h"

namespace zenq::secret {

// Why the key could not be had, as the platform's error values.
inline constexpr DWORD kWrongPassphrase = 86;                 // ERROR_INVALID_PASSWORD
inline constexpr DWORD kPassphraseCancelled = ERROR_CANCELLED;  // the user cancelled the prompt
// Nothing could ask (no desktop, terminal or scripted answer and no
// ZENQ_PASSIN), or the caller may not ask (silent): the provider's "needs to
// ask the user and cannot".
inline constexpr DWORD kPassphraseNotAsked = 0x80090022;      // NTE_SILENT_CONTEXT
inline constexpr DWORD kWrappedKeyBad = 0x8009001A;           // NTE_KEYSET_ENTRY_BAD: the file is damaged

// The master key wrapped in `wrapped` (keys.master.pw of the profile in
// folder); nullopt with *error one of the values above. silent: nothing is
// asked (a context acquired with CRYPT_SILENT); only ZENQ_PASSIN can give
// the passphrase, else kPassphraseNotAsked.
std::optional<Key32> unlock_master_key(const std::string& folder, std::span<const std::uint8_t> wrapped,
                                       DWORD* error, bool silent = false);

}  // namespace zenq::secret
