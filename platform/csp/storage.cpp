// Where key containers live: the software providers' containers in the
// location's profile database, the token's in files of its folder.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "platform/crypt/database.h"
#include "platform/csp/internal.h"
#include "platform/csp/protection.h"
#include "platform/fileio.h"
#include "platform/secret/passphrase.h"
#include "platform/secret/secret_service.h"
#include "platform/secret/unlock.h"
#include "platform/hex.h"
#include "platform/unique_fd.h"

namespace zenq::csp {
namespace {

// ---------------------------------------------------------------------------
// Master keys at rest

std::string master_file(profile::Location location) { return profile::home(location) + "/keys.master"; }
std::string wrapped_file(profile::Location location) { return profile::home(location) + "/keys.master.pw"; }
// Says that the master key is in the Secret Service (the file holds no
// secret, only the protection's name).
std::string keyring_marker(profile::Location location) { return profile::home(location) + "/keys.master.keyring"; }

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// The key as a shared master key, wiped when the last user lets go; the
// given copy is wiped at once. Null for no key.
std::shared_ptr<const MasterKey> take_master(std::optional<secret::Key32> key) {
  if (!key) return nullptr;
  std::shared_ptr<const MasterKey> shared(new MasterKey(*key), [](const MasterKey* p) {
    OPENSSL_cleanse(const_cast<MasterKey*>(p)->data(), p->size());
    delete p;
  });
  OPENSSL_cleanse(key->data(), key->size());
  return shared;
}

// The wrapped master key's bytes; empty when it cannot be read.
Bytes read_wrapped(const std::string& path) {
  Bytes out;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.ok()) return out;
  std::uint8_t buf[256];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
    if (out.size() > 4096) return {};
  }
  return out;
}

// Master keys from a passphrase or the Secret Service, obtained once per
// process and kept (by the protection file's path) for the process's life,
// so that the passphrase is asked for once.
struct UnwrappedKeys {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const MasterKey>> by_path;
};
UnwrappedKeys& unwrapped_keys() {
  static UnwrappedKeys keys;
  return keys;
}

// A master key obtained from its protection, once per process: obtain is
// asked only when the cache has none for path.
template <class Obtain>
std::shared_ptr<const MasterKey> cached_master(const std::string& path, Obtain obtain) {
  UnwrappedKeys& cache = unwrapped_keys();
  std::lock_guard lock(cache.mu);
  if (auto it = cache.by_path.find(path); it != cache.by_path.end()) return it->second;
  auto shared = take_master(obtain());
  if (!shared) fail(NTE_KEYSET_ENTRY_BAD);
  cache.by_path[path] = shared;
  return shared;
}

std::shared_ptr<const MasterKey> passphrase_master(profile::Location location, bool silent) {
  const std::string path = wrapped_file(location);
  return cached_master(path, [&]() -> std::optional<secret::Key32> {
    // A wrong or cancelled passphrase fails with its own error and is not
    // kept: the next use asks again.
    DWORD error = NTE_KEYSET_ENTRY_BAD;
    std::optional<secret::Key32> key = secret::unlock_master_key(profile::home(location), read_wrapped(path), &error, silent);
    if (!key) fail(error);
    return key;
  });
}

std::shared_ptr<const MasterKey> keyring_master(profile::Location location) {
  return cached_master(keyring_marker(location), [&] {
    std::string why;
    return secret::lookup_in_secret_service(profile::home(location), &why);
  });
}

// Writes all of bytes to fd.
bool write_all_bytes(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes bytes to path whole (a private temporary file synced and renamed
// into place, the folder synced after).
bool write_whole(const std::string& path, const Bytes& bytes) {
  remove_stale_temporaries(path);
  const std::string tmp = TemporaryNameFor(path);
  ::unlink(tmp.c_str());
  {
    UniqueFd fd(CreateTemporaryFile(tmp, 0600));
    if (!fd.ok()) return false;
    if (!write_all_bytes(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
      ::unlink(tmp.c_str());
      return false;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  const std::string folder = path.substr(0, path.rfind('/'));
  UniqueFd dir(::open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.ok() && ::fsync(dir.get()) == 0;
}

// Overwrites and removes the master key file.
void remove_master_file(profile::Location location) {
  const std::string file = master_file(location);
  if (!exists(file)) return;
  // Overwritten before it goes, so the key does not linger in the clear in
  // the file's blocks.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.ok()) {
    MasterKey zero{};
    ssize_t ignored = ::write(fd.get(), zero.data(), zero.size());
    (void)ignored;
    ::fsync(fd.get());
  }
  ::unlink(file.c_str());
}

void remember(const std::string& path, std::shared_ptr<const MasterKey> key) {
  UnwrappedKeys& cache = unwrapped_keys();
  std::lock_guard lock(cache.mu);
  cache.by_path[path] = std::move(key);
}

// Whether a profile keeps its master key in the Secret Service without being
// asked: the user's profile in its usual place when the session has a
// Secret Service. A profile that ZENQ_HOME names (one carried between
// sessions or machines, a scratch or test profile) keeps its key with it
// unless the user moves it (move_key_to_secret_service).
bool keyring_by_default(profile::Location location) {
  if (location != profile::Location::CurrentUser) return false;
  const char* named = std::getenv("ZENQ_HOME");
  if (named && *named) return false;
  return secret::secret_service_available();
}

// The location's lock for changes of its key protection, held while it
// lives, so that two processes never make or move two master keys at once.
class ProtectionLock {
 public:
  explicit ProtectionLock(profile::Location location) : lock_(profile::home(location) + "/keys.master.lock", LOCK_EX) {}

 private:
  LockFile lock_;
};

const Bytes kKeyringMarkerText = {'s', 'e', 'c', 'r', 'e', 't', '-', 's', 'e', 'r', 'v', 'i', 'c', 'e', '\n'};

// Puts master into the Secret Service and makes that the location's
// protection: the item is stored and read back, the marker written, then
// the other protections go.
bool put_in_keyring(profile::Location location, const std::shared_ptr<const MasterKey>& master, std::string* why) {
  if (!secret::store_in_secret_service(profile::home(location), *master, why)) return false;
  if (!write_whole(keyring_marker(location), kKeyringMarkerText)) {
    *why = "the profile folder cannot be written";
    return false;
  }
  remember(keyring_marker(location), master);
  ::unlink(wrapped_file(location).c_str());
  remove_master_file(location);
  return true;
}

// The location's master key by its protection: in the Secret Service, under
// the passphrase, else in the file (made when create is set; for the user's
// usual profile in a session with a Secret Service, there). A fresh key is
// made only when fresh_ok: none for keys sealed under one that has gone.
// silent: the passphrase may not be asked for.
std::shared_ptr<const MasterKey> location_master(profile::Location location, bool create, bool fresh_ok,
                                                 bool silent) {
  if (exists(keyring_marker(location))) return keyring_master(location);
  if (exists(wrapped_file(location))) return passphrase_master(location, silent);
  if (create && keyring_by_default(location)) {
    ProtectionLock lock(location);
    // Another process may have moved or made it meanwhile.
    if (exists(keyring_marker(location))) return keyring_master(location);
    if (exists(wrapped_file(location))) return passphrase_master(location, silent);
    // The file's key moves (the same key: nothing sealed under it is lost);
    // a location without one gets a fresh key.
    std::shared_ptr<const MasterKey> master = load_master_key(master_file(location), false);
    if (!master) {
      if (!fresh_ok) return nullptr;
      std::optional<secret::Key32> fresh(std::in_place);
      if (RAND_priv_bytes(fresh->data(), static_cast<int>(fresh->size())) != 1) fail(NTE_FAIL);
      master = take_master(std::move(fresh));
    }
    std::string why;
    if (put_in_keyring(location, master, &why)) return master;
    // The Secret Service could not take it: the file, as without one (a
    // fresh key that went nowhere is dropped; nothing is sealed under it).
  }
  return load_master_key(master_file(location), create && fresh_ok);
}

// The location's current master key for a change of protection: from the
// Secret Service, under old_passphrase, or the file's (made when the
// location has none). Null with *error.
std::shared_ptr<const MasterKey> current_master(profile::Location location, const std::string* old_passphrase,
                                                DWORD* error) {
  if (exists(keyring_marker(location))) {
    std::string why;
    auto shared = take_master(secret::lookup_in_secret_service(profile::home(location), &why));
    if (!shared) *error = static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD);
    return shared;
  }
  if (exists(wrapped_file(location))) {
    auto shared = take_master(
        old_passphrase ? secret::unwrap_with_passphrase(read_wrapped(wrapped_file(location)), *old_passphrase)
                       : std::nullopt);
    if (!shared) *error = ERROR_INVALID_PASSWORD;
    return shared;
  }
  return load_master_key(master_file(location), true);
}


// ---------------------------------------------------------------------------
// Containers made in this process that hold no key yet, by place (a
// location's folder and family, the token's folder) and name, with the
// provider each was made in.

class PendingContainers {
 public:
  // False when the place already has one of that name.
  bool add(const std::string& place, const std::string& name, std::string provider) {
    std::lock_guard lock(mu_);
    return made_[place].emplace(name, std::move(provider)).second;
  }
  bool contains(const std::string& place, const std::string& name) { return find(place, name).has_value(); }
  // The container's provider, or nothing when there is none of that name.
  std::optional<std::string> find(const std::string& place, const std::string& name) { return look(place, name, false); }
  // Removes the container; its provider, or nothing when there was none.
  std::optional<std::string> take(const std::string& place, const std::string& name) { return look(place, name, true); }
  std::vector<std::string> names(const std::string& place) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    if (auto p = made_.find(place); p != made_.end())
      for (const auto& [name, provider] : p->second) out.push_back(name);
    return out;
  }

 private:
  std::optional<std::string> look(const std::string& place, const std::string& name, bool remove) {
    std::lock_guard lock(mu_);
    auto p = made_.find(place);
    if (p == made_.end()) return std::nullopt;
    auto it = p->second.find(name);
    if (it == p->second.end()) return std::nullopt;
    std::string provider = it->second;
    if (remove) p->second.erase(it);
    return provider;
  }

  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> made_;
};

PendingContainers& pending() {
  static PendingContainers containers;
  return containers;
}

// Stores a container's first key: the container leaves the pending ones
// inside the store's change and comes back when the change fails.
template <class Change>
void store_first_key(const std::string& place, const std::string& name, Change change) {
  std::optional<std::string> made_by;
  try {
    change([&]() -> const std::optional<std::string>& { return made_by = pending().take(place, name); });
  } catch (...) {
    if (made_by) pending().add(place, name, *made_by);
    throw;
  }
}

// ---------------------------------------------------------------------------
// Profile database

const char* const kKeySteps[] = {
    // 1: containers per provider family, and their keys (at most one per key
    // spec) with the public key in the clear and the private key
    // sealed.
    "CREATE TABLE key_containers ("
    "  id INTEGER PRIMARY KEY,"
    "  family TEXT NOT NULL,"
    "  name TEXT NOT NULL,"
    "  UNIQUE (family, name));"
    "CREATE TABLE container_keys ("
    "  container_id INTEGER NOT NULL REFERENCES key_containers(id) ON DELETE CASCADE,"
    "  key_spec INTEGER NOT NULL,"
    "  algorithm INTEGER NOT NULL,"
    "  exportable INTEGER NOT NULL,"
    "  public_key BLOB NOT NULL,"
    "  sealed_key BLOB NOT NULL,"
    "  PRIMARY KEY (container_id, key_spec)) WITHOUT ROWID;",
    // 2: the provider each container was made in (null for older ones).
    "ALTER TABLE key_containers ADD COLUMN provider TEXT;",
};
const db::Schema kKeySchema{"key-containers", kKeySteps};

// The location's database for the key containers: for changes (the key
// tables brought up to date, the master key files' leftovers removed), or
// only read. Null with *error when it cannot be had.
std::shared_ptr<db::Database> open_key_database(profile::Location location, bool writable, DWORD* error) {
  auto d = db::Database::open(location, writable ? db::Access::ReadWrite : db::Access::ReadOnly, error);
  if (!d || !writable) return d;
  d->ensure_schema(kKeySchema);
  // What writers of the master key's files that were killed left.
  const std::string home = profile::home(location) + "/";
  const std::string bases[] = {master_file(location).substr(home.size()), wrapped_file(location).substr(home.size()),
                               keyring_marker(location).substr(home.size())};
  RemoveStaleTemporaries(home, [&](std::string_view n) {
    for (const std::string& base : bases)
      if (long pid = TemporaryOwner(n, base); pid > 0) return pid;
    return -1L;
  });
  return d;
}

class ProfileStore : public KeyStore {
 public:
  ProfileStore(profile::Location location, std::string family, std::shared_ptr<db::Database> db,
               bool writable_on_change)
      : location_(location),
        family_(std::move(family)),
        place_(profile::home(location) + "\n" + family_),
        db_(std::move(db)),
        upgradable_(writable_on_change && db_ && db_->read_only()) {}

  bool exists(const std::string& name) override {
    std::lock_guard lock(mu_);
    return pending().contains(place_, name) || id_of(name);
  }

  void create(const std::string& name, const char* provider) override {
    std::lock_guard lock(mu_);
    writable();
    if (id_of(name) || !pending().add(place_, name, provider)) fail(NTE_EXISTS);
  }

  void remove(const std::string& name) override {
    std::lock_guard lock(mu_);
    writable();
    // One this process made is the one meant, even when another process
    // has made one of that name meanwhile.
    if (pending().take(place_, name)) return;
    db_->transaction([&] {
      auto id = id_of(name);
      if (!id) fail(NTE_BAD_KEYSET);
      auto st = db_->prepare("DELETE FROM key_containers WHERE id = ?1");
      st.bind(1, *id);
      st.run();
    });
  }

  std::vector<std::string> list() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    if (has_tables()) {
      auto st = db_->prepare("SELECT name FROM key_containers WHERE family = ?1 ORDER BY id");
      st.bind(1, family_);
      while (st.step()) out.push_back(st.column_text(0));
    }
    for (auto& name : pending().names(place_))
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    return out;
  }

  std::optional<KeyRecord> load(const std::string& name, DWORD spec) override {
    std::lock_guard lock(mu_);
    // One this process made holds no key yet.
    if (pending().contains(place_, name)) return std::nullopt;
    if (!has_tables()) fail(NTE_BAD_KEYSET);
    // The container and its key of that spec in one look: no row, no
    // container; a row without a key, a container without that key.
    auto st = db_->prepare(
        "SELECT k.algorithm, k.exportable, k.public_key, k.sealed_key, k.key_spec IS NULL FROM key_containers c"
        " LEFT JOIN container_keys k ON k.container_id = c.id AND k.key_spec = ?3"
        " WHERE c.family = ?1 AND c.name = ?2");
    st.bind(1, family_).bind(2, name).bind(3, std::int64_t{spec});
    if (!st.step()) fail(NTE_BAD_KEYSET);
    if (st.column_int(4) != 0) return std::nullopt;
    KeyRecord r;
    r.spec = spec;
    r.alg = static_cast<ALG_ID>(st.column_int(0));
    r.exportable = st.column_int(1) != 0;
    r.public_key = st.column_blob(2);
    r.sealed = st.column_blob(3);
    return r;
  }

  void save(const std::string& name, const KeyRecord& rec) override {
    std::lock_guard lock(mu_);
    writable();
    // A container made in this process is written with its first key, in
    // one change.
    store_first_key(place_, name, [&](auto take_pending) {
      db_->transaction([&] {
        auto id = id_of(name);
        if (id && pending().contains(place_, name)) fail(NTE_EXISTS);
        if (!id) {
          const auto& made_by = take_pending();
          if (!made_by) fail(NTE_BAD_KEYSET);
          auto st = db_->prepare("INSERT INTO key_containers (family, name, provider) VALUES (?1, ?2, ?3)");
          st.bind(1, family_).bind(2, name).bind(3, *made_by);
          st.run();
          id = id_of(name);
          if (!id) fail(NTE_FAIL);
        }
        auto st = db_->prepare(
            "INSERT INTO container_keys (container_id, key_spec, algorithm, exportable, public_key, sealed_key)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
            " ON CONFLICT (container_id, key_spec) DO UPDATE SET algorithm = excluded.algorithm,"
            " exportable = excluded.exportable, public_key = excluded.public_key, sealed_key = excluded.sealed_key");
        st.bind(1, *id).bind(2, std::int64_t{rec.spec}).bind(3, std::int64_t{rec.alg});
        st.bind(4, std::int64_t{rec.exportable ? 1 : 0}).bind_blob(5, rec.public_key).bind_blob(6, rec.sealed);
        st.run();
      });
    });
  }

  std::string maker(const std::string& name) override {
    std::lock_guard lock(mu_);
    if (auto p = pending().find(place_, name)) return *p;
    if (!db_ || db_->schema_version(kKeySchema.component) < 2) return {};
    auto st = db_->prepare("SELECT provider FROM key_containers WHERE family = ?1 AND name = ?2");
    st.bind(1, family_).bind(2, name);
    if (!st.step() || st.is_null(0)) return {};
    return st.column_text(0);
  }

  std::shared_ptr<const MasterKey> master(bool create, bool silent) override {
    std::lock_guard lock(mu_);
    if (!master_) {
      // Keys sealed under a master key that has gone would stay unopenable
      // under a new one: none is made for them.
      const bool make = create && can_write();
      master_ = location_master(location_, make, make && !holds_sealed_keys(), silent);
      if (!master_) fail(create && read_only() ? ERROR_ACCESS_DENIED : NTE_KEYSET_ENTRY_BAD);
    }
    return master_;
  }

 private:
  bool read_only() const { return !db_ || db_->read_only(); }
  // Whether the store can make changes: a store opened for reading until
  // its first change is opened for changes now, when the location allows
  // them.
  bool can_write() {
    if (upgradable_) {
      upgradable_ = false;
      DWORD err = 0;
      auto d = open_key_database(location_, true, &err);
      if (d) db_ = std::move(d);
      else if (err != ERROR_ACCESS_DENIED) fail(err);
    }
    return !read_only();
  }
  void writable() {
    if (!can_write()) fail(ERROR_ACCESS_DENIED);
  }
  // Once seen, the tables stay: the handle's connection keeps to its file,
  // and no version of the schema drops them.
  bool has_tables() {
    if (!tables_seen_) tables_seen_ = db_ && db_->schema_version(kKeySchema.component) > 0;
    return tables_seen_;
  }

  bool holds_sealed_keys() {
    if (!has_tables()) return false;
    auto st = db_->prepare("SELECT EXISTS (SELECT 1 FROM container_keys)");
    return st.step() && st.column_int(0) != 0;
  }

  std::optional<std::int64_t> id_of(const std::string& name) {
    if (!has_tables()) return std::nullopt;
    auto st = db_->prepare("SELECT id FROM key_containers WHERE family = ?1 AND name = ?2");
    st.bind(1, family_).bind(2, name);
    if (!st.step()) return std::nullopt;
    return st.column_int(0);
  }

  profile::Location location_;
  std::string family_;
  std::string place_;
  // Guards what follows: the store changes its handle at its first change,
  // and the threads that sign through one context share it.
  std::recursive_mutex mu_;
  std::shared_ptr<db::Database> db_;
  bool upgradable_;  // opened for reading until the first change
  bool tables_seen_ = false;
  std::shared_ptr<const MasterKey> master_;
};

// ---------------------------------------------------------------------------
// Token folder: one file per container, named by the container name in
// hexadecimal, written whole under a temporary name and renamed into place.
// A lock file serialises the token's users.
//
// Container file: "ZQTK", version 1, then per key: key spec,
// algorithm, flags (bit 0 exportable), public-key length, public key,
// sealed-key length, sealed key; all integers 4 bytes little-endian.

constexpr char kMagic[4] = {'Z', 'Q', 'T', 'K'};
constexpr std::size_t kMaxField = 1 << 16;

using Fd = zenq::UniqueFd;

DWORD errno_error(int e) {
  if (e == EACCES || e == EPERM || e == EROFS || e == ELOOP) return ERROR_ACCESS_DENIED;
  if (e == ENOENT || e == ENOTDIR) return SCARD_E_NO_SMARTCARD;
  return NTE_SYS_ERR;
}

std::string hex_name(const std::string& name) { return zenq::hex::encode(name.data(), name.size()); }

std::optional<std::string> unhex_name(std::string_view h) {
  if (h.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < h.size(); i += 2) {
    int a = val(h[i]), b = val(h[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out += static_cast<char>(a * 16 + b);
  }
  return out;
}

void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::map<DWORD, KeyRecord> parse_container(const Bytes& b) {
  std::size_t at = 0;
  auto take32 = [&](std::uint32_t* v) {
    if (b.size() - at < 4) return false;
    *v = static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
    at += 4;
    return true;
  };
  auto take_bytes = [&](Bytes* v) {
    std::uint32_t n = 0;
    if (!take32(&n) || n > kMaxField || b.size() - at < n) return false;
    v->assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return true;
  };
  std::map<DWORD, KeyRecord> keys;
  std::uint32_t version = 0;
  if (b.size() < 4 || !std::equal(kMagic, kMagic + 4, b.begin())) fail(NTE_KEYSET_ENTRY_BAD);
  at = 4;
  if (!take32(&version) || version != 1) fail(NTE_KEYSET_ENTRY_BAD);
  while (at < b.size()) {
    KeyRecord r;
    std::uint32_t flags = 0;
    if (!take32(&r.spec) || !take32(&r.alg) || !take32(&flags) || !take_bytes(&r.public_key) ||
        !take_bytes(&r.sealed))
      fail(NTE_KEYSET_ENTRY_BAD);
    r.exportable = (flags & 1) != 0;
    keys[r.spec] = std::move(r);
  }
  return keys;
}

Bytes format_container(const std::map<DWORD, KeyRecord>& keys) {
  Bytes out(kMagic, kMagic + 4);
  put32(out, 1);
  for (const auto& [spec, r] : keys) {
    put32(out, spec);
    put32(out, r.alg);
    put32(out, r.exportable ? 1 : 0);
    put32(out, static_cast<std::uint32_t>(r.public_key.size()));
    out.insert(out.end(), r.public_key.begin(), r.public_key.end());
    put32(out, static_cast<std::uint32_t>(r.sealed.size()));
    out.insert(out.end(), r.sealed.begin(), r.sealed.end());
  }
  return out;
}

// The token's temporary files: a container file's ("c-....ctr.new", with the
// writer's pid since this version) and the token key's.
long token_temporary_owner(std::string_view n) {
  constexpr std::string_view kCtrNew = ".ctr.new";
  if (n.substr(0, 2) == "c-") {
    const std::size_t at = n.find(kCtrNew);
    // Container files are written under the token's exclusive lock, which
    // the cleaner holds: no writer of one is alive.
    if (at != std::string_view::npos && (at + kCtrNew.size() == n.size() || n[at + kCtrNew.size()] == '.'))
      return 0;
    return -1;
  }
  return TemporaryOwner(n, "token.key");
}

class TokenStore : public KeyStore {
 public:
  explicit TokenStore(std::string folder) : folder_(std::move(folder)) {}

  bool exists(const std::string& name) override {
    Lock l(*this, LOCK_SH);
    return pending().contains(folder_, name) || ::access(path_of(name).c_str(), F_OK) == 0;
  }

  void create(const std::string& name, const char* provider) override {
    Lock l(*this, LOCK_EX);
    if (::access(path_of(name).c_str(), F_OK) == 0 || !pending().add(folder_, name, provider)) fail(NTE_EXISTS);
  }

  void remove(const std::string& name) override {
    Lock l(*this, LOCK_EX);
    if (pending().take(folder_, name)) return;
    if (::unlink(path_of(name).c_str()) != 0) fail(errno == ENOENT ? NTE_BAD_KEYSET : errno_error(errno));
  }

  std::vector<std::string> list() override {
    Lock l(*this, LOCK_SH);
    std::vector<std::string> out = names();
    for (auto& name : pending().names(folder_))
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<KeyRecord> load(const std::string& name, DWORD spec) override {
    Lock l(*this, LOCK_SH);
    if (pending().contains(folder_, name)) return std::nullopt;
    auto keys = read(name);
    auto it = keys.find(spec);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }

  void save(const std::string& name, const KeyRecord& rec) override {
    Lock l(*this, LOCK_EX);
    store_first_key(folder_, name, [&](auto take_pending) {
      const bool on_token = ::access(path_of(name).c_str(), F_OK) == 0;
      if (on_token && pending().contains(folder_, name)) fail(NTE_EXISTS);
      std::map<DWORD, KeyRecord> keys;
      if (on_token) keys = read(name);
      else if (!take_pending()) fail(NTE_BAD_KEYSET);
      keys[rec.spec] = rec;
      write(name, keys);
    });
  }

  // The token records no provider: it has one.
  std::string maker(const std::string&) override { return {}; }

  // The token's key is a file beside its keys: nothing is ever asked.
  std::shared_ptr<const MasterKey> master(bool create, bool /*silent*/) override {
    if (!master_) {
      // Keys sealed under a token key that has gone get no new one.
      const bool make = create && sealed_keys() == 0;
      master_ = load_master_key(folder_ + "/token.key", make);
    }
    if (!master_) fail(NTE_KEYSET_ENTRY_BAD);
    return master_;
  }

  // The keys the token holds.
  std::size_t sealed_keys() {
    Lock l(*this, LOCK_SH);
    std::size_t n = 0;
    for (const auto& name : names()) {
      try {
        n += read(name).size();
      } catch (const CspError&) {
        ++n;  // a damaged container may still hold a key
      }
    }
    return n;
  }

  // Removes what writers killed before they finished left (under the
  // exclusive lock, only when there is any).
  void remove_leftovers() {
    bool any = false;
    if (DIR* d = ::opendir(folder_.c_str())) {
      while (const dirent* e = ::readdir(d))
        if (token_temporary_owner(e->d_name) >= 0) any = true;
      ::closedir(d);
    }
    if (!any) return;
    Lock l(*this, LOCK_EX);
    RemoveStaleTemporaries(folder_, token_temporary_owner);
  }

 private:
  // The token's lock file, which goes with its last user.
  class Lock {
   public:
    Lock(TokenStore& t, int how) : lock_(t.folder_ + "/.lock", how) {
      if (!lock_.ok()) fail(errno_error(errno));
    }

   private:
    LockFile lock_;
  };

  // The token's file names are the container names in hexadecimal, which
  // keeps them within the file system's name length.
  static constexpr std::size_t kMaxName = 120;

  std::string path_of(const std::string& name) const {
    if (name.empty() || name.size() > kMaxName) fail(NTE_BAD_KEYSET_PARAM);
    return folder_ + "/c-" + hex_name(name) + ".ctr";
  }

  // The names of the containers on the token (the lock held).
  std::vector<std::string> names() {
    std::vector<std::string> out;
    DIR* d = ::opendir(folder_.c_str());
    if (!d) fail(errno_error(errno));
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.size() < 6 || n.substr(0, 2) != "c-" || n.substr(n.size() - 4) != ".ctr") continue;
      if (auto name = unhex_name(n.substr(2, n.size() - 6))) out.push_back(*name);
    }
    ::closedir(d);
    return out;
  }

  std::map<DWORD, KeyRecord> read(const std::string& name) {
    Fd fd(::open(path_of(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) fail(errno == ENOENT ? NTE_BAD_KEYSET : errno_error(errno));
    Bytes b;
    std::uint8_t buf[4096];
    for (;;) {
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) fail(NTE_SYS_ERR);
      if (r == 0) break;
      b.insert(b.end(), buf, buf + r);
      if (b.size() > 4 * kMaxField) fail(NTE_KEYSET_ENTRY_BAD);
    }
    return parse_container(b);
  }

  void write(const std::string& name, const std::map<DWORD, KeyRecord>& keys) {
    Bytes b = format_container(keys);
    std::string path = path_of(name);
    const std::string tmp = TemporaryNameFor(path);
    ::unlink(tmp.c_str());
    {
      Fd fd(CreateTemporaryFile(tmp, 0600));
      if (fd.get() < 0) fail(errno_error(errno));
      if (!write_all_bytes(fd.get(), b) || ::fsync(fd.get()) != 0) {
        ::unlink(tmp.c_str());
        fail(NTE_SYS_ERR);
      }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      fail(errno_error(e));
    }
  }

  std::string folder_;
  std::shared_ptr<const MasterKey> master_;
};

}  // namespace

std::unique_ptr<KeyStore> open_profile_store(profile::Location location, const char* family, bool writable,
                                             bool writable_on_change) {
  try {
    DWORD err = 0;
    auto d = open_key_database(location, writable, &err);
    // A location without a database has no containers yet.
    if (!d && (writable || err != ERROR_FILE_NOT_FOUND)) fail(err);
    return std::make_unique<ProfileStore>(location, family, std::move(d), !writable && writable_on_change);
  } catch (const db::DatabaseError& e) {
    fail(e.platform_error());
  }
}

std::string token_folder() {
  const char* v = std::getenv("ZENQ_TOKEN_DIR");
  if (v && *v) return v;
  return profile::home(profile::Location::CurrentUser) + "/token";
}

std::unique_ptr<KeyStore> open_token_store() {
  std::string folder = token_folder();
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail(SCARD_E_NO_SMARTCARD);
  auto store = std::make_unique<TokenStore>(folder);
  store->remove_leftovers();
  return store;
}

KeyProtection key_protection(profile::Location location) {
  if (exists(keyring_marker(location))) return KeyProtection::SecretService;
  if (exists(wrapped_file(location))) return KeyProtection::Passphrase;
  if (exists(master_file(location))) return KeyProtection::File;
  return KeyProtection::None;
}

bool secret_service_available() { return secret::secret_service_available(); }

KeyFileStatus master_key_file_status(profile::Location location) {
  KeyFileStatus status;
  status.path = master_file(location);
  status.state = key_file_state(status.path, &status.mode);
  try {
    DWORD err = 0;
    auto d = db::Database::open(location, db::Access::ReadOnly, &err);
    if (d && d->schema_version(kKeySchema.component) > 0) {
      auto st = d->prepare("SELECT count(*) FROM container_keys");
      if (st.step()) status.sealed_keys = static_cast<std::size_t>(st.column_int(0));
    }
  } catch (const db::DatabaseError&) {
  }
  return status;
}

KeyFileStatus token_key_file_status() {
  KeyFileStatus status;
  const std::string folder = token_folder();
  status.path = folder + "/token.key";
  status.state = key_file_state(status.path, &status.mode);
  try {
    struct stat st{};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) status.sealed_keys = TokenStore(folder).sealed_keys();
  } catch (const CspError&) {
  }
  return status;
}

namespace {

// A change of the location's key protection: the location must be
// writable; under its lock, apply gets the current master key.
template <class Apply>
DWORD change_protection(profile::Location location, const std::string* old_passphrase, Apply apply) {
  try {
    if (profile::read_policy(location).store_read_only) return ERROR_ACCESS_DENIED;
    if (DWORD e = profile::ensure_home(location); e != ERROR_SUCCESS) return e;
    ProtectionLock lock(location);
    DWORD error = 0;
    std::shared_ptr<const MasterKey> master = current_master(location, old_passphrase, &error);
    if (!master) return error;
    return apply(master);
  } catch (const CspError& e) {
    return e.code;
  }
}

}  // namespace

DWORD set_key_passphrase(profile::Location location, const std::string* old_passphrase,
                         const std::string& new_passphrase) {
  return change_protection(location, old_passphrase, [&](const std::shared_ptr<const MasterKey>& master) -> DWORD {
    Bytes wrapped = secret::wrap_with_passphrase(*master, new_passphrase);
    if (wrapped.empty()) return static_cast<DWORD>(NTE_FAIL);
    // The new protection is in place before the old one goes: a crash
    // between leaves both, and neither loses the key.
    if (!write_whole(wrapped_file(location), wrapped)) return ERROR_ACCESS_DENIED;
    remember(wrapped_file(location), master);
    if (exists(keyring_marker(location))) {
      ::unlink(keyring_marker(location).c_str());
      secret::clear_from_secret_service(profile::home(location));
    }
    remove_master_file(location);
    return ERROR_SUCCESS;
  });
}

DWORD move_key_to_secret_service(profile::Location location, const std::string* old_passphrase, std::string* why) {
  if (exists(keyring_marker(location))) return ERROR_SUCCESS;
  return change_protection(location, old_passphrase, [&](const std::shared_ptr<const MasterKey>& master) -> DWORD {
    return put_in_keyring(location, master, why) ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
  });
}

}  // namespace zenq::csp
