// Inner pieces of the service providers: the provider table, key material
// and its sealing, and the two places containers live (a location's profile
// database, the token's folder).
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/csp/csp.h"
#include "platform/csp/protection.h"
#include "platform/profile.h"

namespace zenq::csp {

using Bytes = std::vector<std::uint8_t>;

// A failure inside the providers, carried to the API boundary where it
// becomes the thread's last error.
struct CspError {
  DWORD code;
};
[[noreturn]] inline void fail(DWORD code) { throw CspError{code}; }

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Bytes that held secrets are overwritten before they are freed.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : b_(n) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) {}
  ~SecretBytes();
  Bytes& get() { return b_; }
  const Bytes& get() const { return b_; }
  std::uint8_t* data() { return b_.data(); }
  const std::uint8_t* data() const { return b_.data(); }
  std::size_t size() const { return b_.size(); }

 private:
  Bytes b_;
};

// ---------------------------------------------------------------------------
// Providers

enum class KeyKind { Rsa, Sm2 };
enum class Dialect { Platform, Token };

struct ProviderInfo {
  const char* name;      // also the narrow name
  DWORD type;
  const char* family;    // providers of one family share their containers
  KeyKind kind;
  Dialect dialect;
  bool sha2;             // offers SHA-256/384/512
};

// The provider of that name (letter case ignored), or null.
const ProviderInfo* find_provider(std::u16string_view name);
// The default provider of a type, or null.
const ProviderInfo* default_provider(DWORD type);

// The key algorithm identifier of a key of the provider and key spec.
ALG_ID key_alg_id(const ProviderInfo& p, DWORD spec);
// The key spec of a key algorithm identifier (or of AT_* itself) the
// provider accepts; 0 when it accepts none such.
DWORD spec_of_alg(const ProviderInfo& p, ALG_ID alg);

// ---------------------------------------------------------------------------
// Key material

// The DER PrivateKeyInfo of a key, wiped when dropped.
SecretBytes private_key_der(const EVP_PKEY* key);
PkeyPtr key_from_private_der(std::span<const std::uint8_t> der);
Bytes public_key_der(const EVP_PKEY* key);  // SubjectPublicKeyInfo
PkeyPtr key_from_public_der(std::span<const std::uint8_t> der);
bool is_sm2_key(const EVP_PKEY* key);
bool is_rsa_key(const EVP_PKEY* key);
unsigned key_bits(const EVP_PKEY* key);

// The per-place key that private keys are sealed under.
using MasterKey = std::array<std::uint8_t, 32>;

// The state of the key file at path (never through a symbolic link); *mode
// gets its permission bits when it exists.
KeyFileState key_file_state(const std::string& path, unsigned* mode);

// Removes what writers of path that were killed left: path's temporaries
// ("<path>.new.<pid>") whose writer is gone.
void remove_stale_temporaries(const std::string& path);

// Reads the master key file at path, creating it with fresh random bytes
// (mode 0600) when create is set and it does not exist. A file that is not a
// regular file private to its owner, or of the wrong size, is refused.
std::shared_ptr<const MasterKey> load_master_key(const std::string& path, bool create);

// AES-256-GCM with a random 96-bit nonce; the result is nonce || ciphertext
// || tag. Opening fails (NTE_KEYSET_ENTRY_BAD) when the bytes or the
// associated data were changed.
Bytes seal(const MasterKey& key, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain);
SecretBytes unseal(const MasterKey& key, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed);

// ---------------------------------------------------------------------------
// Containers

struct KeyRecord {
  DWORD spec = 0;
  ALG_ID alg = 0;
  bool exportable = false;
  Bytes public_key;  // SubjectPublicKeyInfo, in the clear
  Bytes sealed;      // the sealed PrivateKeyInfo
};

// The associated data that binds a sealed key to where it belongs.
Bytes key_binding(std::string_view family, std::string_view container, const KeyRecord& rec);

// The containers of one provider family in one place. Names are UTF-8.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // A container made here holds no key at first; it is kept in this process
  // (seen by its every context, by no other process) and becomes durable
  // together with its first key, so that a process that ends before then
  // leaves nothing behind.
  virtual bool exists(const std::string& name) = 0;
  // Makes a container for provider (the name recorded with it); NTE_EXISTS.
  virtual void create(const std::string& name, const char* provider) = 0;
  virtual void remove(const std::string& name) = 0;  // NTE_BAD_KEYSET
  virtual std::vector<std::string> list() = 0;
  virtual std::optional<KeyRecord> load(const std::string& name, DWORD spec) = 0;
  // Stores the key, replacing the key of the same key spec; the
  // container must exist (NTE_BAD_KEYSET). A container this process made
  // that another process made meanwhile under the same name is that
  // process's (NTE_EXISTS).
  virtual void save(const std::string& name, const KeyRecord& rec) = 0;
  // The provider the container was made in; empty when it was not recorded
  // (containers of older versions, the token's).
  virtual std::string maker(const std::string& name) = 0;
  // The master key; created on first use when create is set. silent: it may
  // not be asked for (a passphrase-protected key then fails with
  // NTE_SILENT_CONTEXT unless ZENQ_PASSIN gives it or it has been had).
  virtual std::shared_ptr<const MasterKey> master(bool create, bool silent) = 0;
};

// The family's containers in a location's profile database. writable opens
// the database for changes (ERROR_ACCESS_DENIED when the location refuses);
// otherwise it is read and never created, and with writable_on_change it is
// opened for changes at the store's first change (which then fails with
// ERROR_ACCESS_DENIED when the location refuses them).
std::unique_ptr<KeyStore> open_profile_store(profile::Location location, const char* family, bool writable,
                                             bool writable_on_change = false);
// The token's folder: ZENQ_TOKEN_DIR, else "token" in the current user's
// profile folder.
std::string token_folder();
// The token's containers; SCARD_E_NO_SMARTCARD when its folder is absent.
std::unique_ptr<KeyStore> open_token_store();

}  // namespace zenq::csp
