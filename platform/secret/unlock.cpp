#include "platform/secret/unlock.h"

#include "platform/ui/password.h"
#include "platform/utf.h"

namespace zenq::secret {

std::optional<Key32> unlock_master_key(const std::string& folder, std::span<const std::uint8_t> wrapped,
                                       DWORD* error, bool silent) {
  // A damaged file is told apart from a wrong passphrase, and nobody is
  // asked for a passphrase that could not open it.
  if (!is_wrapped_key(wrapped)) {
    *error = kWrappedKeyBad;
    return std::nullopt;
  }
  Passphrase pass;
  std::string why;
  const std::u16string text = u"The keys of the zenq profile " + utf::utf8_to_utf16(folder) +
                              u" are protected by a passphrase. Enter it to use them.";
  switch (AskPassword(u"zenq", text, &pass, &why, silent)) {
    case PasswordOutcome::given: break;
    case PasswordOutcome::cancelled: *error = kPassphraseCancelled; return std::nullopt;
    case PasswordOutcome::not_shown: *error = kPassphraseNotAsked; return std::nullopt;
  }
  std::optional<Key32> key = unwrap_with_passphrase(wrapped, pass.text());
  if (!key) *error = kWrongPassphrase;
  return key;
}

}  // namespace zenq::secret
