// A profile's master key under a passphrase: the key wrapped (AES-256-GCM)
// under a key derived from the passphrase with scrypt, a memory-hard KDF, so
// that a copy of the profile folder does not give its keys away.
//
// The wrapped form: "ZQPW", version 1, log2 N, r and p (32-bit big-endian),
// a 16-byte salt, a 12-byte nonce, the wrapped key and the 16-byte tag; the
// bytes before the nonce are the associated data, so no parameter can be
// changed unseen.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zenq::secret {

using Key32 = std::array<std::uint8_t, 32>;

// The master key wrapped under the passphrase; empty when the library fails.
std::vector<std::uint8_t> wrap_with_passphrase(const Key32& master, std::string_view passphrase);

// Whether bytes have the wrapped form's size, magic, version and acceptable
// parameters (before anything is asked or derived).
bool is_wrapped_key(std::span<const std::uint8_t> wrapped);

// The master key from its wrapped form; nullopt for a wrong passphrase or
// bytes that are not an intact wrapped key.
std::optional<Key32> unwrap_with_passphrase(std::span<const std::uint8_t> wrapped, std::string_view passphrase);

// The longest passphrase read from a source, a terminal or a window.
inline constexpr std::size_t kMaxPassphrase = 4096;

// A passphrase that is wiped when it goes. Its room is reserved up front, so
// that one read up to kMaxPassphrase never moves it and leaves no copy behind.
class Passphrase {
 public:
  Passphrase() { text_.reserve(kMaxPassphrase + 1); }
  Passphrase(const Passphrase&) = delete;
  Passphrase& operator=(const Passphrase&) = delete;
  ~Passphrase();
  std::string& text() { return text_; }
  const std::string& text() const { return text_; }
  // Overwrites all of its room (not only the current text) and empties it.
  void wipe();

 private:
  std::string text_;
};

// A passphrase from a source spelled as openssl's -passin takes it:
// pass:TEXT (only when allow_clear), env:NAME, file:PATH or fd:N (the first
// line), stdin (its first line). False with *why when it cannot be read.
bool read_passphrase_source(std::string_view source, bool allow_clear, Passphrase* out, std::string* why);

// Writes prompt on the terminal device and reads one line there with echo
// off (the line end still shown), the terminal's settings put back after.
// False with *why when the device is no terminal or cannot be read; *ended
// (when given) tells end of input apart from an error.
bool read_without_echo(const std::string& device, const std::string& prompt, Passphrase* out, std::string* why,
                       bool* ended = nullptr);

// Asks on the controlling terminal without echo. False with *why when
// standard input is no terminal or the terminal cannot be used.
bool ask_on_terminal(const std::string& prompt, Passphrase* out, std::string* why);

}  // namespace zenq::secret
