/*
 * Seals a 32-byte master key under a passphrase and obtains passphrases from the places a user can
 * name. Wrapping derives a key with scrypt and encrypts the master with AES-256-GCM; the result is
 * one blob of header, nonce, ciphertext and tag, and unwrapping reads the scrypt parameters back
 * from that header. Passphrases come from a source string or a terminal with echo off, and the
 * descriptor-based ways share first_line. They end up in a Passphrase, which overwrites its buffer
 * when destroyed.
 */
#include "platform/secret/passphrase.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/unique_fd.h"

namespace zenq::secret {
namespace {

constexpr char kMagic[4] = {'Z', 'Q', 'P', 'W'};
constexpr std::uint8_t kVersion = 1;
// 2^15 * 8 * 128 bytes: 32 MiB of memory per derivation.
constexpr std::uint8_t kLogN = 15;
constexpr std::uint32_t kR = 8, kP = 1;
constexpr std::size_t kSaltSize = 16, kNonceSize = 12, kTagSize = 16;
// Magic at 0, version at 4, log N at 5, r at 6, p at 10 and salt at 14, 30 bytes in all.
// is_wrapped_key and unwrap_with_passphrase use these offsets as plain numbers, so a change of
// layout must reach them too.
constexpr std::size_t kHeaderSize = 4 + 1 + 1 + 4 + 4 + kSaltSize;
// 30 + 12 + 32 + 16 = 90 bytes, the one size is_wrapped_key accepts.
constexpr std::size_t kWrappedSize = kHeaderSize + kNonceSize + 32 + kTagSize;

// Most significant byte first, as get32 reads it: 8 is stored as 00 00 00 08.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The wrapping key of the passphrase and the header's parameters.
bool derive(std::string_view passphrase, std::span<const std::uint8_t> salt, unsigned log_n, std::uint32_t r,
            std::uint32_t p, Key32* out) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr), EVP_KDF_free);
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) return false;
  std::uint64_t n = std::uint64_t{1} << log_n;
  // scrypt refuses to run above this limit, so it follows the parameters with 16 MiB to spare: N =
  // 2^15, r = 8, p = 1 gives 32 + 16 = 48 MiB.
  std::uint64_t maxmem = 128 * n * r * p + (std::uint64_t{1} << 24);
  // The array holds pointers to n, r, p and maxmem, not their values, so these must stay alive
  // until the derivation is done.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(passphrase.data()),
                                        passphrase.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_END};
  return EVP_KDF_derive(ctx.get(), out->data(), out->size(), params) == 1;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The first line of fd, without its line end; *at_end (when given) says
// that input ended before anything was read.
bool first_line(int fd, Passphrase* out, bool* at_end = nullptr) {
  out->text().clear();
  char c = 0;
  for (;;) {
    // Reading single bytes leaves whatever follows the newline in the descriptor for its next
    // reader.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Set only to true, so the caller must start it at false. An empty line leaves it alone, which
    // tells it apart from the end of input.
    if (n == 0 && at_end && out->text().empty()) *at_end = true;
    if (n == 0 || c == '\n') break;
    out->text().push_back(c);
    // Exactly kMaxPassphrase bytes pass and one more fails; a carriage return before the newline
    // counts too.
    if (out->text().size() > kMaxPassphrase) return false;
  }
  // Drops one carriage return, so a file with "abc\r\n" gives "abc".
  if (!out->text().empty() && out->text().back() == '\r') out->text().pop_back();
  c = 0;
  return true;
}

}  // namespace

Passphrase::~Passphrase() { wipe(); }

void Passphrase::wipe() {
  // Growing to the room it has fills the tail with zeros without moving it;
  // then every byte it ever held is overwritten.
  text_.resize(text_.capacity());
  // clear alone would only reset the length and leave the characters in memory, so the overwriting
  // has to come first.
  OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

// Returns an empty vector on failure. The header is complete before encryption starts, because it
// is authenticated along with the key.
std::vector<std::uint8_t> wrap_with_passphrase(const Key32& master, std::string_view passphrase) {
  std::vector<std::uint8_t> out(kMagic, kMagic + 4);
  out.push_back(kVersion);
  out.push_back(kLogN);
  put32(out, kR);
  put32(out, kP);
  std::uint8_t salt[kSaltSize], nonce[kNonceSize];
  if (RAND_bytes(salt, sizeof salt) != 1 || RAND_bytes(nonce, sizeof nonce) != 1) return {};
  out.insert(out.end(), salt, salt + sizeof salt);
  Key32 kek{};
  if (!derive(passphrase, salt, kLogN, kR, kP, &kek)) return {};
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  std::uint8_t body[32], tag[kTagSize];
  int len = 0, fin = 0;
  // The update with a null output feeds the header in as associated data: changing any of its
  // bytes later makes the tag check fail. GCM adds no padding, so 32 bytes in give 32 bytes out.
  bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, kek.data(), nonce) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &len, out.data(), static_cast<int>(out.size())) == 1 &&
            EVP_EncryptUpdate(c.get(), body, &len, master.data(), static_cast<int>(master.size())) == 1 &&
            len == 32 && EVP_EncryptFinal_ex(c.get(), body + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  // Comes before the test of ok so that success and failure both clear the derived key.
  OPENSSL_cleanse(kek.data(), kek.size());
  if (!ok) return {};
  out.insert(out.end(), nonce, nonce + sizeof nonce);
  out.insert(out.end(), body, body + sizeof body);
  out.insert(out.end(), tag, tag + sizeof tag);
  return out;
}

bool is_wrapped_key(std::span<const std::uint8_t> wrapped) {
  // The size is compared first, which lets the reads at fixed offsets below go ahead without
  // checks of their own.
  if (wrapped.size() != kWrappedSize || std::memcmp(wrapped.data(), kMagic, 4) != 0 || wrapped[4] != kVersion)
    return false;
  const unsigned log_n = wrapped[5];
  // Example with r = 8: log N 18 needs exactly 256 MiB and passes, 19 needs 512 MiB and is
  // refused. The ranges are tested before the product, which therefore stays at or below 2^31 and
  // cannot overflow.
  const std::uint32_t r = get32(wrapped.data() + 6), p = get32(wrapped.data() + 10);
  // Parameters a damaged or hostile file could use to exhaust memory or time
  // are refused: at most 256 MiB and four passes.
  return log_n >= 10 && log_n <= 20 && r != 0 && r <= 16 && p != 0 && p <= 4 &&
         (std::uint64_t{128} * r << log_n) <= (std::uint64_t{256} << 20);
}

// Gives nullopt for a malformed blob, a wrong passphrase and altered data alike; the caller cannot
// tell which it was.
std::optional<Key32> unwrap_with_passphrase(std::span<const std::uint8_t> wrapped, std::string_view passphrase) {
  if (!is_wrapped_key(wrapped)) return std::nullopt;
  // Taken from the blob rather than from kLogN, kR and kP, so raising those constants leaves older
  // blobs readable as long as is_wrapped_key accepts their values.
  const unsigned log_n = wrapped[5];
  const std::uint32_t r = get32(wrapped.data() + 6), p = get32(wrapped.data() + 10);
  const auto salt = wrapped.subspan(14, kSaltSize);
  const std::uint8_t* nonce = wrapped.data() + kHeaderSize;
  const std::uint8_t* body = nonce + kNonceSize;
  const std::uint8_t* tag = body + 32;
  Key32 kek{};
  if (!derive(passphrase, salt, log_n, r, p, &kek)) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  Key32 master{};
  int len = 0, fin = 0;
  // Decryption fills master before anything is verified. The tag must be set before the final
  // call, which compares it; only when that succeeds may master be used.
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, kek.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &len, wrapped.data(), static_cast<int>(kHeaderSize)) == 1 &&
            EVP_DecryptUpdate(c.get(), master.data(), &len, body, 32) == 1 && len == 32 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<std::uint8_t*>(tag)) == 1 &&
            EVP_DecryptFinal_ex(c.get(), master.data() + len, &fin) == 1;
  OPENSSL_cleanse(kek.data(), kek.size());
  if (!ok) {
    OPENSSL_cleanse(master.data(), master.size());
    return std::nullopt;
  }
  return master;
}

// On failure returns false with the reason in why, which must not be null. Without allow_clear a
// "pass:" source matches no branch and reaches the closing message, which then leaves that form
// out.
bool read_passphrase_source(std::string_view source, bool allow_clear, Passphrase* out, std::string* why) {
  auto starts = [&](std::string_view prefix) { return source.substr(0, prefix.size()) == prefix; };
  if (allow_clear && starts("pass:")) {
    out->text().assign(source.substr(5));
    return true;
  }
  if (starts("env:")) {
    const std::string name(source.substr(4));
    // A variable that is set but empty gives an empty passphrase; only an unset one or a missing
    // name is an error.
    const char* v = name.empty() ? nullptr : std::getenv(name.c_str());
    if (!v) {
      *why = "the environment has no " + (name.empty() ? std::string("variable of that name") : name);
      return false;
    }
    if (std::strlen(v) > kMaxPassphrase) {
      *why = "the passphrase in " + name + " is too long";
      return false;
    }
    out->text().assign(v);
    return true;
  }
  if (starts("file:")) {
    const std::string path(source.substr(5));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
      *why = "cannot open '" + path + "': " + std::strerror(errno);
      return false;
    }
    if (!first_line(fd.get(), out)) {
      *why = "cannot read the passphrase from '" + path + "'";
      return false;
    }
    return true;
  }
  if (starts("fd:")) {
    const std::string n(source.substr(3));
    char* end = nullptr;
    errno = 0;
    long fd = std::strtol(n.c_str(), &end, 10);
    // The whole text must be a number: "3x" stops at x and is refused. errno is zeroed beforehand
    // because strtol sets it on overflow but does not reset it.
    if (n.empty() || *end || errno || fd < 0 || fd > 65535) {
      *why = "'" + n + "' is not a file descriptor";
      return false;
    }
    if (!first_line(static_cast<int>(fd), out)) {
      *why = "cannot read the passphrase from descriptor " + n;
      return false;
    }
    return true;
  }
  if (source == "stdin") {
    if (!first_line(0, out)) {
      *why = "cannot read the passphrase from standard input";
      return false;
    }
    return true;
  }
  *why = std::string("a passphrase source is ") + (allow_clear ? "pass:TEXT, " : "") +
         "env:NAME, file:PATH, fd:N or stdin";
  return false;
}

// ended tells an input that closed before any character from an empty line; both return true with
// an empty passphrase.
bool read_without_echo(const std::string& device, const std::string& prompt, Passphrase* out, std::string* why,
                       bool* ended) {
  if (ended) *ended = false;
  UniqueFd tty(::open(device.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
  termios saved{};
  if (!tty.ok() || tcgetattr(tty.get(), &saved) != 0) {
    *why = "the terminal cannot be opened";
    return false;
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Still echoes the newline, so the cursor moves on after Enter although the typing stays hidden.
  quiet.c_lflag |= ECHONL;
  // Typing that came before the prompt is dropped with the echo switched
  // off: it was shown, so it is no secret any more.
  tcsetattr(tty.get(), TCSAFLUSH, &quiet);
  ssize_t ignored = ::write(tty.get(), prompt.data(), prompt.size());
  (void)ignored;
  bool at_end = false;
  const bool ok = first_line(tty.get(), out, &at_end);
  // Runs before ok is looked at, so echo returns after a failed read too. The flush also discards
  // the unread rest of an overlong line, which would otherwise go to the next program reading the
  // terminal.
  tcsetattr(tty.get(), TCSAFLUSH, &saved);
  if (ended) *ended = ok && at_end;
  if (!ok) *why = "the passphrase could not be read from the terminal";
  return ok;
}

bool ask_on_terminal(const std::string& prompt, Passphrase* out, std::string* why) {
  // Only an interactive command asks: a script (standard input not a
  // terminal) gets the error instead of a prompt it cannot answer.
  if (!isatty(0)) {
    *why = "no terminal to ask the passphrase on";
    return false;
  }
  // Uses the terminal device itself, so the prompt still shows when standard output is redirected.
  return read_without_echo("/dev/tty", prompt, out, why);
}

}  // namespace zenq::secret
