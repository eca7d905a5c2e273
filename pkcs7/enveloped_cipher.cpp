/*
 * Turns a cipher option or a received algorithm identifier into a row of one constant table, and
 * prepares a cipher context from the result. Both selectors end in make(), which joins the row's
 * sizes with a cipher pointer from a library object shared by the process. A cipher that could not
 * be had travels as a null evp, which init_cipher refuses before it touches the context.
 */
#include "pkcs7/enveloped_cipher.h"

#include <openssl/obj_mac.h>
#include <openssl/provider.h>

#include "sm/sm4.h"

namespace {

// Indexes both kInfo and fetched_, so the order must match kInfo's lines, with kRows last as the
// count.
enum Row { kDes, kDes3, kAes128, kAes192, kAes256, kRc4, kSm4, kRows };

struct RowInfo {
  int nid;
  const char* name;  // the name fetched from the library (none for SM4)
  std::size_t key_len, min_key_len, max_key_len, iv_len;
};

// RC4 keys: this system writes 16 bytes; other producers use 5 to 32.
constexpr RowInfo kInfo[kRows] = {
    {NID_des_cbc, "DES-CBC", 8, 8, 8, 8},
    {NID_des_ede3_cbc, "DES-EDE3-CBC", 24, 24, 24, 8},
    {NID_aes_128_cbc, "AES-128-CBC", 16, 16, 16, 16},
    {NID_aes_192_cbc, "AES-192-CBC", 24, 24, 24, 16},
    {NID_aes_256_cbc, "AES-256-CBC", 32, 32, 32, 16},
    {NID_rc4, "RC4", 16, 5, 32, 0},
    {SM4_NID, nullptr, SM4_KEY_SIZE, SM4_KEY_SIZE, SM4_KEY_SIZE, 0},
};

// The envelope code's library context with the default and legacy
// providers, and the ciphers fetched from it once. Made on first use and
// left unchanged afterwards; freed when the process ends.
class CipherLibrary {
 public:
  CipherLibrary() {
    ctx_ = OSSL_LIB_CTX_new();
    // A null context would mean the process's default one to the calls below, and the legacy
    // provider would be loaded there.
    if (!ctx_) return;
    default_ = OSSL_PROVIDER_load(ctx_, "default");
    legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
    // A failed load or fetch leaves just that row's entry null; the other ciphers stay usable.
    for (int i = 0; i < kRows; ++i)
      if (kInfo[i].name) fetched_[i] = EVP_CIPHER_fetch(ctx_, kInfo[i].name, nullptr);
  }
  // Goes in reverse order of creation: ciphers, then providers, then the context they belong to.
  ~CipherLibrary() {
    for (EVP_CIPHER* c : fetched_) EVP_CIPHER_free(c);
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (default_) OSSL_PROVIDER_unload(default_);
    OSSL_LIB_CTX_free(ctx_);
  }
  CipherLibrary(const CipherLibrary&) = delete;
  CipherLibrary& operator=(const CipherLibrary&) = delete;

  const EVP_CIPHER* cipher(Row row) const { return row == kSm4 ? GetSm4Cipher() : fetched_[row]; }

 private:
  OSSL_LIB_CTX* ctx_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
  EVP_CIPHER* fetched_[kRows] = {};
};

const CipherLibrary& library() {
  static const CipherLibrary lib;
  return lib;
}

// The evp pointer is borrowed from the library object or GetSm4Cipher(), so holders of a
// ContentCipher don't free it.
ContentCipher make(Row row) {
  const RowInfo& r = kInfo[row];
  ContentCipher c;
  c.nid = r.nid;
  c.key_len = r.key_len;
  c.min_key_len = r.min_key_len;
  c.max_key_len = r.max_key_len;
  c.iv_len = r.iv_len;
  c.evp = library().cipher(row);
  return c;
}

}  // namespace

ContentCipher CipherForOption(OPTION opt) {
  switch (opt & ZENQ_CALG_MASK) {
    case ZENQ_CALG_DES: return make(kDes);
    case ZENQ_CALG_AES: return make(kAes128);
    case ZENQ_CALG_RC4: return make(kRc4);
    case ZENQ_CALG_SM4: return make(kSm4);
    default: return make(kDes3);
  }
}

ContentCipher CipherForNid(int nid) {
  switch (nid) {
    case NID_rc4: return make(kRc4);
    case NID_des_cbc: return make(kDes);
    case NID_des_ede3_cbc: return make(kDes3);
    case SM4_NID: return make(kSm4);
    case NID_aes_192_cbc: return make(kAes192);
    case NID_aes_256_cbc: return make(kAes256);
    // The result carries the AES-128 nid, not the one passed in, and decrypt_content then demands
    // a 16-byte key and IV.
    default: return make(kAes128);
  }
}

bool init_cipher(EVP_CIPHER_CTX* ctx, const ContentCipher& cipher, const std::uint8_t* key, std::size_t key_len,
                 const std::uint8_t* iv, int enc) {
  if (!cipher.evp || !key || !cipher.accepts_key(key_len)) return false;
  // Sets the cipher without a key, because the key length must be settled before the key is
  // loaded. A 5-byte RC4 key differs from the default 16, so the length becomes 5 first.
  if (EVP_CipherInit_ex(ctx, cipher.evp, nullptr, nullptr, nullptr, enc) != 1) return false;
  if (static_cast<std::size_t>(EVP_CIPHER_CTX_get_key_length(ctx)) != key_len &&
      EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key_len)) != 1)
    return false;
  // The null cipher keeps the one set above, along with its adjusted key length.
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, enc) == 1;
}
