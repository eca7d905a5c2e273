// Key material of the providers: DER forms of keys, the master key of a
// place and the sealing of private keys under it.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/csp/internal.h"
#include "platform/fileio.h"
#include "platform/unique_fd.h"

namespace zenq::csp {
namespace {

// Turns keys into DER and back, keeps a master key in a file readable by its owner alone, and
// seals private keys under that key with AES-256-GCM. load_master_key reads the file or creates
// it; seal and unseal then use the key together with associated data that must be identical on
// both sides, and key_binding encodes a key record's identity into bytes. Most errors go through
// fail, which the code relies on not to return, while the two DER readers give null instead.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

using Fd = zenq::UniqueFd;

// ELOOP is what open reports for a symbolic link under O_NOFOLLOW, so a link in place of the key
// file counts as denied access.
DWORD file_error(int e) {
  if (e == EACCES || e == EPERM || e == EROFS || e == ELOOP) return ERROR_ACCESS_DENIED;
  return NTE_SYS_ERR;
}

// write may accept only part of the data: if 20 of 32 bytes are taken, the loop goes on with the
// remaining 12. A signal before anything is written is retried.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The first failed test decides the state, so a folder is NotRegular whatever its owner. Mode 0640
// & 077 leaves 040, which gives OpenMode; 0600 leaves 0 and passes.
KeyFileState state_of(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return KeyFileState::NotRegular;
  if (st.st_uid != ::geteuid()) return KeyFileState::OtherOwner;
  if ((st.st_mode & 077) != 0) return KeyFileState::OpenMode;
  if (st.st_size != static_cast<off_t>(sizeof(MasterKey))) return KeyFileState::Damaged;
  return KeyFileState::Usable;
}

// Reads an existing key file; null when there is none.
std::shared_ptr<const MasterKey> read_master_key(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO that has no writer; state_of then rejects it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    // Only a missing file gives null, because load_master_key takes null as leave to create a new
    // key; any other error must not lead there.
    if (errno == ENOENT) return nullptr;
    fail(file_error(errno));
  }
  // Examines the opened descriptor, not the path, so the file judged is the very one read below
  // even if the name is replaced meanwhile.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) fail(NTE_SYS_ERR);
  // Only a regular file of this user that nobody else may read protects keys.
  if (state_of(st) != KeyFileState::Usable) fail(NTE_KEYSET_ENTRY_BAD);
  // Wiped when the last user lets go of it.
  std::shared_ptr<MasterKey> key(new MasterKey{}, [](MasterKey* k) {
    OPENSSL_cleanse(k->data(), k->size());
    delete k;
  });
  std::size_t got = 0;
  while (got < key->size()) {
    ssize_t r = ::read(fd.get(), key->data() + got, key->size() - got);
    if (r < 0 && errno == EINTR) continue;
    // End of file before the key is full also lands here: the file shrank after its size was
    // checked.
    if (r <= 0) fail(NTE_KEYSET_ENTRY_BAD);
    got += static_cast<std::size_t>(r);
  }
  return key;
}

}  // namespace

SecretBytes::~SecretBytes() {
  if (!b_.empty()) OPENSSL_cleanse(b_.data(), b_.size());
}

SecretBytes private_key_der(const EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  if (!p8) fail(NTE_BAD_KEY);
  // The first call only measures; the second writes. The extra pointer p is needed because i2d
  // moves it past the bytes written.
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
  SecretBytes out(n > 0 ? static_cast<std::size_t>(n) : 0);
  unsigned char* p = out.data();
  if (n <= 0 || i2d_PKCS8_PRIV_KEY_INFO(p8, &p) != n) {
    // Freed before fail, since control does not come back to the release below.
    PKCS8_PRIV_KEY_INFO_free(p8);
    fail(NTE_BAD_KEY);
  }
  PKCS8_PRIV_KEY_INFO_free(p8);
  return out;
}

// Null when the DER does not parse or holds a key that OpenSSL cannot build; the caller has to
// test for it.
PkeyPtr key_from_private_der(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!p8) return nullptr;
  PkeyPtr key(EVP_PKCS82PKEY(p8));
  PKCS8_PRIV_KEY_INFO_free(p8);
  return key;
}

Bytes public_key_der(const EVP_PKEY* key) {
  int n = i2d_PUBKEY(key, nullptr);
  if (n <= 0) fail(NTE_BAD_KEY);
  Bytes out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  if (i2d_PUBKEY(key, &p) != n) fail(NTE_BAD_KEY);
  return out;
}

PkeyPtr key_from_public_der(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  return PkeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

bool is_sm2_key(const EVP_PKEY* key) { return key && EVP_PKEY_is_a(key, "SM2"); }
bool is_rsa_key(const EVP_PKEY* key) { return key && EVP_PKEY_is_a(key, "RSA"); }
// Zero stands for a null key or one whose size OpenSSL cannot tell.
unsigned key_bits(const EVP_PKEY* key) {
  int b = key ? EVP_PKEY_get_bits(key) : 0;
  return b > 0 ? static_cast<unsigned>(b) : 0;
}

KeyFileState key_file_state(const std::string& path, unsigned* mode) {
  struct stat st{};
  // lstat looks at a symbolic link itself, so a link shows as NotRegular, in line with
  // read_master_key refusing to follow it. *mode is left unset when this call fails.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? KeyFileState::Absent : KeyFileState::NotRegular;
  if (mode) *mode = static_cast<unsigned>(st.st_mode & 07777);
  KeyFileState state = state_of(st);
  if (state == KeyFileState::Usable && ::access(path.c_str(), R_OK) != 0) return KeyFileState::Damaged;
  return state;
}

void remove_stale_temporaries(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // Splits the path by hand: "/a/k" gives "/a" and "k", "/k" gives "/" and "k", and a bare "k" is
  // looked for in the current folder.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  RemoveStaleTemporaries(folder, [&](std::string_view n) { return TemporaryOwner(n, base); });
}

std::shared_ptr<const MasterKey> load_master_key(const std::string& path, bool create) {
  if (auto k = read_master_key(path)) return k;
  if (!create) return nullptr;
  // Written in full under a private name, then linked into place: a reader
  // never sees a partial key, and of two processes creating it at once the
  // first link wins and the other reads that one.
  MasterKey fresh{};
  if (RAND_priv_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) fail(NTE_FAIL);
  remove_stale_temporaries(path);
  const std::string tmp = TemporaryNameFor(path);
  ::unlink(tmp.c_str());
  {
    Fd fd(CreateTemporaryFile(tmp, 0600));
    if (fd.get() < 0) {
      OPENSSL_cleanse(fresh.data(), fresh.size());
      fail(file_error(errno));
    }
    // The data is flushed before the link below, so the final name does not appear ahead of the
    // key's contents on disk.
    bool ok = write_all(fd.get(), fresh.data(), fresh.size()) && ::fsync(fd.get()) == 0;
    OPENSSL_cleanse(fresh.data(), fresh.size());
    if (!ok) {
      ::unlink(tmp.c_str());
      fail(NTE_SYS_ERR);
    }
  }
  // Unlike rename, link fails with EEXIST when the name is taken, so an existing key is never
  // replaced.
  int rc = ::link(tmp.c_str(), path.c_str());
  // Saved at once because the unlink that follows may change errno.
  int e = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && e != EEXIST) fail(file_error(e));
  // Reads back what is in place, whichever process won, so all of them use the same key, and the
  // file passes the same checks as any existing one.
  auto k = read_master_key(path);
  if (!k) fail(NTE_SYS_ERR);
  return k;
}

// The result is nonce, ciphertext and tag in that order, 28 bytes longer than the plaintext: 100
// bytes become 128, with the tag at 112. The nonce is drawn anew each time because repeating one
// under the same key breaks GCM.
Bytes seal(const MasterKey& key, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain) {
  Bytes out(kNonceSize + plain.size() + kTagSize);
  if (RAND_bytes(out.data(), static_cast<int>(kNonceSize)) != 1) fail(NTE_FAIL);
  CipherCtxPtr c(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), out.data() + kNonceSize, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), out.data() + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + kNonceSize + plain.size()) != 1)
    fail(NTE_FAIL);
  return out;
}

SecretBytes unseal(const MasterKey& key, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
  // Anything shorter than nonce and tag cannot be a sealed value, and the subtraction below would
  // wrap around.
  if (sealed.size() < kNonceSize + kTagSize) fail(NTE_KEYSET_ENTRY_BAD);
  std::size_t n = sealed.size() - kNonceSize - kTagSize;
  SecretBytes out(n);
  CipherCtxPtr c(EVP_CIPHER_CTX_new());
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + kNonceSize + n, kTagSize);
  int len = 0;
  // The plaintext is written to out before it is authenticated; only the final call compares the
  // tag, so out must not be used until that succeeds. A wrong key, altered bytes or different
  // associated data all end in the same error.
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) != 1 ||
      EVP_DecryptUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(c.get(), out.data(), &len, sealed.data() + kNonceSize, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(c.get(), out.data() + len, &len) != 1)
    fail(NTE_KEYSET_ENTRY_BAD);
  return out;
}

// With the lengths in front, "ab" and "c" differ from "a" and "bc". Field order and widths are
// part of the encoding: changing them changes the bytes for every record.
Bytes key_binding(std::string_view family, std::string_view container, const KeyRecord& rec) {
  // Length-prefixed fields, so that no two bindings share an encoding.
  Bytes out;
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto put_text = [&](std::string_view s) {
    put32(static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  };
  put_text("zenq key container v1");
  put_text(family);
  put_text(container);
  put32(rec.spec);
  put32(rec.alg);
  put32(rec.exportable ? 1 : 0);
  put32(static_cast<std::uint32_t>(rec.public_key.size()));
  out.insert(out.end(), rec.public_key.begin(), rec.public_key.end());
  return out;
}

}  // namespace zenq::csp
