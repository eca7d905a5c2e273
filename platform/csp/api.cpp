// The service providers' calls: contexts, keys, hashes, signing and
// decryption.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "platform/codepage.h"
#include "platform/crypt/database.h"
#include "platform/csp/internal.h"
#include "platform/csp/key_blobs.h"
#include "platform/csp/sm2_key_pair.h"
#include "platform/utf.h"

using namespace zenq::csp;

namespace {

// Each handle struct starts with its own magic, and prov_of, key_of and hash_of compare it before
// using the handle, so a hash handle passed where a provider handle is expected fails with an
// error code instead of being read as the wrong type.
constexpr std::uint32_t kProvMagic = 0x5A515056;  // "ZQPV"
constexpr std::uint32_t kKeyMagic = 0x5A514B59;   // "ZQKY"
constexpr std::uint32_t kHashMagic = 0x5A514853;  // "ZQHS"
constexpr std::size_t kMaxContainerName = 260;
constexpr unsigned kDefaultRsaBits = 2048;

// A key of the context's container as the context first read it, its
// public key decoded and its private key unsealed on first use and, for
// SM2, a signing context over it: repeated signatures and decryptions
// neither read the container nor unseal again. The unsealed key lives no
// longer than the context handle: CryptReleaseContext drops it
// (EVP_PKEY_free clears the private number), and so does a new key made or
// imported through the context.
struct KeySlot {
  std::optional<KeyRecord> rec;
  PkeyPtr pub;
  PkeyPtr key;
  PkeyCtxPtr sign;
  void clear() {
    // The signing context holds its own reference to the key, so the private number is freed only
    // once both sign and key are reset. Dropping key alone would leave it alive inside the
    // context.
    sign.reset();
    key.reset();
    pub.reset();
    rec.reset();
  }
};

// The state behind one acquired context. Provider, key and hash handles share it through
// shared_ptr, so it lives until the last of them is destroyed, which can be after
// CryptReleaseContext. keys_mutex guards released, keys and generation.
struct Context {
  const ProviderInfo* prov = nullptr;
  std::unique_ptr<KeyStore> store;  // null for a token session without a container
  std::string container;            // empty: no container (verification context)
  bool silent = false;              // CRYPT_SILENT: nothing may be asked of the user
  std::vector<std::string> enum_names;
  std::size_t enum_pos = 0;
  bool enum_started = false;
  // The kept keys, by key spec (AT_KEYEXCHANGE, AT_SIGNATURE); the hash
  // handles of one context may sign on several threads.
  std::mutex keys_mutex;
  bool released = false;  // the context handle is gone: nothing more is kept
  // Indexed by spec - 1: AT_KEYEXCHANGE (1) uses slot 0 and AT_SIGNATURE (2) uses slot 1. Check
  // the spec before indexing, because another value would run past the array.
  KeySlot keys[2];
  // Keys made or imported through the context so far, by spec: a key
  // handle of an older count holds a record the container no longer has.
  std::uint64_t generation[2] = {0, 0};
};

struct ProvHandle {
  std::uint32_t magic = kProvMagic;
  std::shared_ptr<Context> ctx;
};

// A key as the caller sees it: a copy of the record and its decoded public key. The private key is
// not held here; signing and decryption get it through the context's slots, and export unseals it
// again.
struct KeyHandle {
  std::uint32_t magic = kKeyMagic;
  std::shared_ptr<Context> ctx;
  bool in_container = false;  // false: a public key imported on its own
  std::uint64_t generation = 0;  // the context's count for this key spec when the record was read
  KeyRecord rec;
  PkeyPtr pub;
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A running digest, then a finished one. While done is false, state takes data and value means
// nothing; once done is true, value is the digest and state is no longer used. alg keeps the
// identifier the caller asked for, md the matching library digest.
struct HashHandle {
  std::uint32_t magic = kHashMagic;
  std::shared_ptr<Context> ctx;
  ALG_ID alg = 0;
  const EVP_MD* md = nullptr;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> state;
  bool done = false;
  Bytes value;
};

// The library's error queue as the caller left it: the providers report
// through the last error only.
class ErrorQueueMark {
 public:
  ErrorQueueMark() { ERR_set_mark(); }
  ErrorQueueMark(const ErrorQueueMark&) = delete;
  ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;
  ~ErrorQueueMark() { ERR_pop_to_mark(); }
};

// Runs the body of an exported call and turns exceptions into FALSE plus a last error, so none
// crosses the C interface. A plain return inside the body therefore means success, and fail() is
// the way to report an error. The last error is not touched here on success.
template <class F>
BOOL guarded(F&& body) {
  ErrorQueueMark mark;
  try {
    body();
    return TRUE;
  } catch (const CspError& e) {
    SetLastError(e.code);
  } catch (const zenq::db::DatabaseError& e) {
    SetLastError(e.platform_error());
  } catch (const std::bad_alloc&) {
    SetLastError(NTE_NO_MEMORY);
  } catch (...) {
    SetLastError(NTE_FAIL);
  }
  return FALSE;
}

// Turns the opaque handle back into its object. A null handle or a wrong magic raises the error of
// that handle kind; key_of and hash_of work the same way with their own codes.
ProvHandle* prov_of(HCRYPTPROV h) {
  auto* p = reinterpret_cast<ProvHandle*>(h);
  if (!p || p->magic != kProvMagic) fail(NTE_BAD_UID);
  return p;
}
KeyHandle* key_of(HCRYPTKEY h) {
  auto* k = reinterpret_cast<KeyHandle*>(h);
  if (!k || k->magic != kKeyMagic) fail(NTE_BAD_KEY);
  return k;
}
HashHandle* hash_of(HCRYPTHASH h) {
  auto* k = reinterpret_cast<HashHandle*>(h);
  if (!k || k->magic != kHashMagic) fail(NTE_BAD_HASH);
  return k;
}

// The size protocol for one output value.
void give(const std::uint8_t* v, std::size_t n, BYTE* out, DWORD* out_len) {
  // The needed size is written before the buffer is checked, so the caller learns it from a size
  // query (null out) and from a failure alike. For a 32-byte value and *out_len of 20, *out_len
  // becomes 32 and the call fails with ERROR_MORE_DATA, with nothing copied.
  if (!out_len) fail(ERROR_INVALID_PARAMETER);
  DWORD have = *out_len;
  *out_len = static_cast<DWORD>(n);
  if (!out) return;
  if (have < n) fail(ERROR_MORE_DATA);
  if (n) std::memcpy(out, v, n);
}
void give(const Bytes& v, BYTE* out, DWORD* out_len) { give(v.data(), v.size(), out, out_len); }
void give_dword(DWORD v, BYTE* out, DWORD* out_len) {
  // The four bytes go out in the machine's own order, and the size rules of give apply: a caller's
  // buffer of fewer than 4 bytes gets ERROR_MORE_DATA.
  std::uint8_t b[4];
  std::memcpy(b, &v, 4);
  give(b, 4, out, out_len);
}

std::u16string_view wide_view(LPCWSTR s) {
  // A null pointer gives an empty view, so callers treat a null name and an empty name alike. The
  // view borrows the caller's text and must not outlive the call.
  if (!s) return {};
  std::size_t n = 0;
  while (s[n]) ++n;
  return {s, n};
}

std::string default_container_name() {
  // Tries the USER variable first, then the account entry of the effective user, and last the
  // fixed name. The container found by default thus follows the environment: another USER value
  // selects another container.
  const char* u = std::getenv("USER");
  if (u && *u) return u;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // pw_name points into buf, so the name has to be copied into the returned string before buf goes
  // away.
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
    return found->pw_name;
  return "default";
}

std::string container_name(std::u16string_view w) {
  // The limit counts UTF-16 units, not characters or bytes: a character outside the basic plane
  // counts as two, and the UTF-8 result can be longer than 260 bytes. Control characters and text
  // the strict conversion refuses fail with the same code. An empty name passes, so callers decide
  // what that means.
  if (w.size() > kMaxContainerName) fail(NTE_BAD_KEYSET_PARAM);
  for (char16_t c : w)
    if (c < 0x20 || c == 0x7F) fail(NTE_BAD_KEYSET_PARAM);
  auto u = zenq::utf::utf16_to_utf8_strict(w);
  if (!u) fail(NTE_BAD_KEYSET_PARAM);
  return *u;
}

// A UTF-8 container name as the narrow text of the ANSI code page, with its
// terminator.
Bytes narrow_name(const std::string& utf8) {
  auto w = zenq::utf::utf8_to_utf16_strict(utf8);
  if (!w) fail(NTE_KEYSET_ENTRY_BAD);
  // The terminator is made part of the text, so the converted length counts it too: "ab" gives 3
  // bytes, and the size reported to the caller already has room for the zero.
  w->push_back(0);
  int n = WideCharToMultiByte(CP_ACP, 0, w->data(), static_cast<int>(w->size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) fail(NTE_FAIL);
  Bytes out(static_cast<std::size_t>(n));
  if (WideCharToMultiByte(CP_ACP, 0, w->data(), static_cast<int>(w->size()), reinterpret_cast<char*>(out.data()),
                          n, nullptr, nullptr) != n)
    fail(NTE_FAIL);
  return out;
}

// False for a verification context, which may have a store but has no container name. Operations
// on stored keys test this first.
bool holds_container(const Context& c) { return c.store && !c.container.empty(); }

KeyStore& container_store(const Context& c) {
  if (!holds_container(c)) fail(NTE_PERM);
  return *c.store;
}

// Seals a key for the context's container and stores it.
KeyRecord store_key(Context& c, const EVP_PKEY* key, DWORD spec, bool exportable) {
  // Raises NTE_PERM for a context without a container, before anything is sealed.
  KeyStore& s = container_store(c);
  KeyRecord rec;
  rec.spec = spec;
  rec.alg = key_alg_id(*c.prov, spec);
  rec.exportable = exportable;
  // The spec, algorithm, export flag and public key are set before key_binding is given the
  // record. unseal_key calls it with the stored record, so a field changed between sealing and
  // saving could make the two bindings differ.
  rec.public_key = public_key_der(key);
  SecretBytes der = private_key_der(key);
  auto master = s.master(true, c.silent);
  rec.sealed = seal(*master, key_binding(c.prov->family, c.container, rec), der.get());
  s.save(c.container, rec);
  // The slot is dropped after the save has succeeded. If sealing or saving throws, the kept key
  // and the count still match what the container holds. Raising the count also keeps older key
  // handles from refilling the emptied slot.
  std::lock_guard lock(c.keys_mutex);
  if (spec == AT_KEYEXCHANGE || spec == AT_SIGNATURE) {
    c.keys[spec - 1].clear();
    ++c.generation[spec - 1];
  }
  return rec;
}

bool kind_matches(const ProviderInfo& p, const EVP_PKEY* key) {
  return p.kind == KeyKind::Rsa ? is_rsa_key(key) : is_sm2_key(key);
}

// The private key of a record of the context's container, unsealed. SM2
// keys are built from their private number and stored point; anything else
// (and an SM2 record not of the usual form) goes through the general decoder.
PkeyPtr unseal_key(const Context& c, const KeyRecord& rec) {
  auto master = container_store(c).master(false, c.silent);
  SecretBytes der = unseal(*master, key_binding(c.prov->family, c.container, rec), rec.sealed);
  PkeyPtr key;
  // A null result here is not yet an error: the general decoder gets the same bytes next, and the
  // record is refused only if that fails too or yields a key of the wrong kind for the provider.
  if (c.prov->kind == KeyKind::Sm2) key = sm2_key_pair_from_der(der.get(), rec.public_key);
  if (!key) key = key_from_private_der(der.get());
  if (!key || !kind_matches(*c.prov, key.get())) fail(NTE_KEYSET_ENTRY_BAD);
  return key;
}

// Unseals a separate copy for the caller, outside the context's slots, so keys_mutex is not needed
// and the key is dropped with the returned pointer. Public keys imported on their own have nothing
// to unseal and give NTE_BAD_KEY.
PkeyPtr private_key(const KeyHandle& k) {
  if (!k.in_container) fail(NTE_BAD_KEY);
  return unseal_key(*k.ctx, k.rec);
}

// Builds a handle around a record. The public key is decoded right away, so a damaged one is
// reported when the handle is made rather than at its first use. The unique_ptr owns the handle
// until release, so a failure on the way leaks nothing.
KeyHandle* new_key_handle(const std::shared_ptr<Context>& ctx, KeyRecord rec, bool in_container) {
  auto k = std::make_unique<KeyHandle>();
  k->ctx = ctx;
  k->pub = key_from_public_der(rec.public_key);
  if (!k->pub) fail(NTE_KEYSET_ENTRY_BAD);
  // The count is noted before the record is moved into the handle, because rec.spec is still
  // needed as the index. Keys outside the container keep 0, which handle_key does not look at for
  // them.
  if (in_container && (rec.spec == AT_KEYEXCHANGE || rec.spec == AT_SIGNATURE)) {
    std::lock_guard lock(ctx->keys_mutex);
    k->generation = ctx->generation[rec.spec - 1];
  }
  k->rec = std::move(rec);
  k->in_container = in_container;
  return k.release();
}

KeyRecord load_key(const Context& c, DWORD spec) {
  // A context without a container, a spec other than the two known ones and a container without
  // such a key all report NTE_NO_KEY, so callers cannot tell these cases apart.
  if (!holds_container(c) || (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE)) fail(NTE_NO_KEY);
  auto rec = c.store->load(c.container, spec);
  if (!rec) fail(NTE_NO_KEY);
  return std::move(*rec);
}

// The unsealed private key of a slot's record, unsealed on first use; the
// caller holds keys_mutex.
EVP_PKEY* slot_key(const Context& c, KeySlot& slot) {
  // slot.rec must be set before this call, since it is dereferenced unchecked. The returned
  // pointer is borrowed from the slot and is good while the slot is not cleared, which is why
  // callers keep the lock until they are done with it.
  if (!slot.key) slot.key = unseal_key(c, *slot.rec);
  return slot.key.get();
}

// The private key of a key handle, from the context's slot for its spec
// when that holds the handle's record, or takes it (a handle as new as the
// context's last key of that spec, to an empty slot); otherwise, and for a
// released context, unsealed into the caller's scratch slot. The caller
// holds keys_mutex.
EVP_PKEY* handle_key(const KeyHandle& k, KeySlot& scratch) {
  if (!k.in_container || (k.rec.spec != AT_KEYEXCHANGE && k.rec.spec != AT_SIGNATURE)) fail(NTE_BAD_KEY);
  Context& c = *k.ctx;
  KeySlot& kept = c.keys[k.rec.spec - 1];
  // Records are compared by their sealed bytes. Example: a handle is made at count 1, then
  // CryptGenKey replaces the key, clears the slot and raises the count to 2. The old handle finds
  // the slot empty but 1 != 2, so it does not take it and unseals its own record into scratch. A
  // handle made at count 2 fills the slot, and from then on the old one fails the comparison as
  // well.
  const bool same = kept.rec && kept.rec->sealed == k.rec.sealed;
  const bool take = !kept.rec && k.generation == c.generation[k.rec.spec - 1];
  if (c.released || !(same || take)) {
    scratch.rec = k.rec;
    return slot_key(c, scratch);
  }
  if (take) kept.rec = k.rec;
  return slot_key(c, kept);
}

// The context's key of that spec for signing, read from the container on
// first use; the caller holds keys_mutex. A released context keeps nothing:
// the slot given is then the caller's own scratch.
KeySlot& signing_slot(Context& c, DWORD spec, KeySlot& scratch) {
  if (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE) fail(NTE_NO_KEY);
  // After release the record is read into the caller's scratch slot, so a hash handle that
  // outlives its provider handle can still sign, at the price of reading and unsealing on each
  // call.
  KeySlot& slot = c.released ? scratch : c.keys[spec - 1];
  if (!slot.rec) slot.rec = load_key(c, spec);
  return slot;
}

// Maps an algorithm identifier to the library's digest, or null if the provider does not offer it.
// SM2 providers take SM3 alone, under a different identifier in the Token dialect; RSA providers
// take SHA-1 and MD5, and the SHA-2 family when their sha2 flag is set.
const EVP_MD* hash_md(const ProviderInfo& p, ALG_ID alg) {
  if (p.kind == KeyKind::Sm2) {
    ALG_ID sm3 = p.dialect == Dialect::Token ? CIDC_CALG_SM3 : CALG_SM3;
    return alg == sm3 ? EVP_sm3() : nullptr;
  }
  switch (alg) {
    case CALG_SHA1: return EVP_sha1();
    case CALG_MD5: return EVP_md5();
    case CALG_SHA_256: return p.sha2 ? EVP_sha256() : nullptr;
    case CALG_SHA_384: return p.sha2 ? EVP_sha384() : nullptr;
    case CALG_SHA_512: return p.sha2 ? EVP_sha512() : nullptr;
    default: return nullptr;
  }
}

// Finishes the digest on first use and returns the kept value afterwards, so a hash can be read,
// signed and verified repeatedly. Finishing is one-way: CryptHashData refuses more data from then
// on.
const Bytes& hash_value(HashHandle& h) {
  if (!h.done) {
    h.value.resize(static_cast<std::size_t>(EVP_MD_get_size(h.md)));
    unsigned n = 0;
    if (EVP_DigestFinal_ex(h.state.get(), h.value.data(), &n) != 1) fail(NTE_FAIL);
    h.value.resize(n);
    h.done = true;
  }
  return h.value;
}

// The size of a signature in the provider's own form: 64 bytes for SM2 (two 32-byte numbers) and
// the modulus length for RSA, so 256 for a 2048-bit key.
std::size_t signature_size(const ProviderInfo& p, const EVP_PKEY* pub) {
  if (p.kind == KeyKind::Sm2) return 64;
  int n = EVP_PKEY_get_size(pub);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// r || s, 32 bytes each, from a DER ECDSA-Sig-Value.
Bytes raw_from_der_sig(const std::uint8_t* der, std::size_t len) {
  const unsigned char* p = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  if (!sig) fail(NTE_FAIL);
  Bytes out(64);
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  // BN_bn2binpad fills up with leading zeros to 32 bytes, which keeps s at offset 32 even when r
  // is short. It returns -1 for a number that does not fit, and the signature is then refused.
  bool ok = BN_bn2binpad(r, out.data(), 32) == 32 && BN_bn2binpad(s, out.data() + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!ok) fail(NTE_FAIL);
  return out;
}

// The reverse of raw_from_der_sig. It reads exactly 64 bytes at raw, so the caller checks the
// length first.
Bytes der_sig_from_raw(const std::uint8_t* raw) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(raw, 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s when it succeeds. On this failure path they are
  // still ours and are freed one by one; the free functions accept null, so it does not matter
  // which allocation failed.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    fail(NTE_NO_MEMORY);
  }
  int n = i2d_ECDSA_SIG(sig, nullptr);
  Bytes out(n > 0 ? static_cast<std::size_t>(n) : 0);
  unsigned char* p = out.data();
  bool ok = n > 0 && i2d_ECDSA_SIG(sig, &p) == n;
  ECDSA_SIG_free(sig);
  if (!ok) fail(NTE_FAIL);
  return out;
}

void set_rsa_padding(EVP_PKEY_CTX* c, int padding) {
  if (EVP_PKEY_CTX_set_rsa_padding(c, padding) != 1) fail(NTE_FAIL);
  if (padding == RSA_PKCS1_PADDING) {
    // A block that does not unpad is an error, never a substitute plaintext:
    // callers try their candidate keys one after the other.
    unsigned int off = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("rsa_pkcs1_implicit_rejection", &off), OSSL_PARAM_END};
    EVP_PKEY_CTX_set_params(c, params);
  }
}

// DER of a minimal positive INTEGER or an OCTET STRING.
void der_append(Bytes& out, std::uint8_t tag, const std::uint8_t* v, std::size_t n) {
  bool pad = false;
  // An INTEGER loses its leading zeros, down to one byte at least, and gains a zero byte when its
  // top bit is set, as it would otherwise read as negative. A 32-byte number starting with 0x80
  // becomes 02 21 00 80 and so on; 32 zero bytes become 02 01 00.
  if (tag == 0x02) {
    while (n > 1 && v[0] == 0) ++v, --n;
    pad = n == 0 || (v[0] & 0x80);
  }
  std::size_t len = n + (pad ? 1 : 0);
  out.push_back(tag);
  if (len < 0x80) {
    out.push_back(static_cast<std::uint8_t>(len));
  } else {
    std::uint8_t b[8];
    int k = 0;
    // The long length form needs the bytes most significant first, but they are collected from the
    // low end and then written backwards. A length of 300 (0x12C) gives b = {2C, 01} and k = 2,
    // written as 82 01 2C.
    for (std::size_t l = len; l; l >>= 8) b[k++] = static_cast<std::uint8_t>(l & 0xFF);
    out.push_back(static_cast<std::uint8_t>(0x80 | k));
    while (k) out.push_back(b[--k]);
  }
  if (pad) out.push_back(0);
  std::size_t at = out.size();
  out.resize(at + n);
  if (n) std::memcpy(out.data() + at, v, n);
}

// The library's SM2 ciphertext (SEQUENCE of x, y, C3, C2) from a provider's
// byte layout.
Bytes sm2_der_ciphertext(const ProviderInfo& p, const BYTE* data, std::size_t len) {
  // The input is x and y (64 bytes), the 32-byte C3 and at least one byte of C2, so 97 is the
  // shortest length accepted. The check also keeps len - 96 from wrapping around.
  if (len < 97) fail(NTE_BAD_DATA);
  std::size_t c2_len = len - 96;
  // The Token dialect puts C2 before C3, the other one C3 before C2. For 112 bytes, c2_len is 16:
  // Token has C2 at 64 to 79 and C3 at 80 to 111, the other has C3 at 64 to 95 and C2 at 96 to
  // 111.
  const BYTE* c3 = p.dialect == Dialect::Token ? data + 64 + c2_len : data + 64;
  const BYTE* c2 = p.dialect == Dialect::Token ? data + 64 : data + 96;
  Bytes body;
  der_append(body, 0x02, data, 32);
  der_append(body, 0x02, data + 32, 32);
  der_append(body, 0x04, c3, 32);
  der_append(body, 0x04, c2, c2_len);
  Bytes out;
  der_append(out, 0x30, body.data(), body.size());
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Contexts

BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR pszContainer, LPCWSTR pszProvider, DWORD dwProvType,
                          DWORD dwFlags) {
  return guarded([&] {
    if (!phProv) fail(ERROR_INVALID_PARAMETER);
    *phProv = 0;
    // A provider name takes precedence, and the type then has to agree with it below. Without a
    // name the type alone picks the default provider.
    const ProviderInfo* prov = pszProvider ? find_provider(wide_view(pszProvider)) : default_provider(dwProvType);
    if (!prov) fail(pszProvider ? NTE_KEYSET_NOT_DEF : NTE_PROV_TYPE_NOT_DEF);
    if (prov->type != dwProvType) fail(NTE_PROV_TYPE_NO_MATCH);

    std::u16string_view wname = wide_view(pszContainer);
    auto ctx = std::make_shared<Context>();
    ctx->prov = prov;
    enum class Op { Open, Create, Delete, Verify } op;

    if (prov->dialect == Dialect::Token) {
      // The token knows only its own flag words.
      switch (dwFlags) {
        case CIDC_NEW_KEYSET: op = Op::Create; break;
        case CIDC_DELETE_KEYSET: op = Op::Delete; break;
        // In this dialect an open without a name means a context without a container. Creating or
        // deleting needs a name, as there is no default container here.
        case CIDC_OPEN_KEYSET: op = wname.empty() ? Op::Verify : Op::Open; break;
        default: fail(NTE_BAD_FLAGS);
      }
      if (op != Op::Verify && wname.empty()) fail(NTE_BAD_KEYSET_PARAM);
      if (op != Op::Verify) ctx->container = container_name(wname);
      ctx->store = open_token_store();
    } else {
      constexpr DWORD kKnown = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET |
                               CRYPT_SILENT;
      if (dwFlags & ~kKnown) fail(NTE_BAD_FLAGS);
      // CRYPT_VERIFYCONTEXT is made of several bits, so a single test for nonzero would accept a
      // part of it. The bits must be all set or all clear.
      DWORD top = dwFlags & CRYPT_VERIFYCONTEXT;
      if (top != 0 && top != CRYPT_VERIFYCONTEXT) fail(NTE_BAD_FLAGS);
      bool make = dwFlags & CRYPT_NEWKEYSET, drop = dwFlags & CRYPT_DELETEKEYSET;
      if (make && drop) fail(NTE_BAD_FLAGS);
      if (top) {
        // A verification context has no container, so naming one or asking to create or delete one
        // contradicts the flag and is refused.
        if (make || drop || !wname.empty()) fail(NTE_BAD_FLAGS);
        op = Op::Verify;
      } else {
        op = make ? Op::Create : drop ? Op::Delete : Op::Open;
      }
      // A null or empty name is the user's default container.
      if (op != Op::Verify) ctx->container = wname.empty() ? default_container_name() : container_name(wname);
      ctx->silent = dwFlags & CRYPT_SILENT;
      auto location = (dwFlags & CRYPT_MACHINE_KEYSET) ? zenq::profile::Location::LocalMachine
                                                       : zenq::profile::Location::CurrentUser;
      // An opened container is read, and opened for changes at its first
      // change when the location allows them: a context that only signs
      // neither writes nor waits for the database's write lock.
      ctx->store = open_profile_store(location, prov->family, op == Op::Create || op == Op::Delete, op == Op::Open);
    }

    switch (op) {
      case Op::Create:
        ctx->store->create(ctx->container, prov->name);
        break;
      case Op::Delete:
        ctx->store->remove(ctx->container);
        return;  // no context remains
      case Op::Open:
        if (!ctx->store->exists(ctx->container)) fail(NTE_BAD_KEYSET);
        break;
      case Op::Verify:
        ctx->container.clear();
        break;
    }
    auto h = std::make_unique<ProvHandle>();
    h->ctx = std::move(ctx);
    *phProv = reinterpret_cast<HCRYPTPROV>(h.release());
  });
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  return guarded([&] {
    ProvHandle* p = prov_of(hProv);
    if (dwFlags != 0) fail(NTE_BAD_FLAGS);
    {
      // Key and hash handles of the context may outlive it; the keys it
      // unsealed do not.
      std::lock_guard lock(p->ctx->keys_mutex);
      p->ctx->released = true;
      for (KeySlot& slot : p->ctx->keys) slot.clear();
    }
    p->magic = 0;
    delete p;
  });
}

BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  return guarded([&] {
    Context& c = *prov_of(hProv)->ctx;
    if (!pdwDataLen) fail(ERROR_INVALID_PARAMETER);
    if (dwParam == PP_ENUMCONTAINERS) {
      if (dwFlags & ~CRYPT_FIRST) fail(NTE_BAD_FLAGS);
      // The list is read once and then walked, so containers added or removed during the walk do
      // not shift the position. CRYPT_FIRST reads it afresh and starts over; a first call without
      // the flag does the same.
      if ((dwFlags & CRYPT_FIRST) || !c.enum_started) {
        c.enum_names = c.store ? c.store->list() : std::vector<std::string>{};
        c.enum_pos = 0;
        c.enum_started = true;
      }
      if (c.enum_pos >= c.enum_names.size()) fail(ERROR_NO_MORE_ITEMS);
      Bytes name = narrow_name(c.enum_names[c.enum_pos]);
      give(name, pbData, pdwDataLen);
      // The position moves on only after a name was really delivered. A size query leaves it
      // alone, and a buffer that is too small makes give throw before this line, so the next call
      // returns the same name.
      if (pbData) ++c.enum_pos;
      return;
    }
    if (dwFlags != 0) fail(NTE_BAD_FLAGS);
    switch (dwParam) {
      case PP_NAME: {
        const char* n = c.prov->name;
        give(reinterpret_cast<const std::uint8_t*>(n), std::strlen(n) + 1, pbData, pdwDataLen);
        return;
      }
      case PP_CONTAINER:
        if (c.container.empty()) fail(NTE_BAD_KEYSET);
        give(narrow_name(c.container), pbData, pdwDataLen);
        return;
      case PP_PROVTYPE:
        give_dword(c.prov->type, pbData, pdwDataLen);
        return;
      case PP_MAKER: {
        // The maker is recorded per container when it is created, so a context without one has
        // nothing to report. A container with an empty maker gives NTE_NOT_FOUND.
        if (!holds_container(c)) fail(NTE_BAD_KEYSET);
        // The token has one provider.
        std::string maker = c.prov->dialect == Dialect::Token ? c.prov->name : c.store->maker(c.container);
        if (maker.empty()) fail(NTE_NOT_FOUND);
        give(reinterpret_cast<const std::uint8_t*>(maker.c_str()), maker.size() + 1, pbData, pdwDataLen);
        return;
      }
      default:
        fail(NTE_BAD_TYPE);
    }
  });
}

// ---------------------------------------------------------------------------
// Keys

BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  return guarded([&] {
    auto& ctx = prov_of(hProv)->ctx;
    if (!phUserKey) fail(ERROR_INVALID_PARAMETER);
    *phUserKey = 0;
    KeyRecord rec = load_key(*ctx, dwKeySpec);
    *phUserKey = reinterpret_cast<HCRYPTKEY>(new_key_handle(ctx, std::move(rec), true));
  });
}

BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  return guarded([&] {
    auto& ctx = prov_of(hProv)->ctx;
    if (!phKey) fail(ERROR_INVALID_PARAMETER);
    *phKey = 0;
    const ProviderInfo& p = *ctx->prov;
    DWORD spec = spec_of_alg(p, Algid);
    if (!spec) fail(NTE_BAD_ALGID);
    // The high word carries the key length and the low word the flags: 0x08000001 asks for 2048
    // bits with CRYPT_EXPORTABLE. A high word of 0 leaves the length to the provider's default.
    DWORD bits = dwFlags >> 16, flags = dwFlags & 0xFFFF;
    if (flags & ~(CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED)) fail(NTE_BAD_FLAGS);
    // Keys made on the token never leave it.
    if (p.dialect == Dialect::Token && (flags & CRYPT_EXPORTABLE)) fail(NTE_BAD_FLAGS);
    // Called for its check alone: a context without a container fails here, before time is spent
    // on generating a key that could not be stored.
    container_store(*ctx);
    PkeyPtr key;
    if (p.kind == KeyKind::Rsa) {
      if (bits == 0) bits = kDefaultRsaBits;
      if (bits < 1024 || bits > 16384 || bits % 16 != 0) fail(NTE_BAD_FLAGS);
      // The length travels through a variable argument list, where nothing converts it, so the
      // cast to size_t is required: the library reads an argument of that width.
      key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    } else {
      if (bits != 0 && bits != 256) fail(NTE_BAD_FLAGS);
      key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    }
    if (!key) fail(NTE_FAIL);
    KeyRecord rec = store_key(*ctx, key.get(), spec, (flags & CRYPT_EXPORTABLE) != 0);
    *phKey = reinterpret_cast<HCRYPTKEY>(new_key_handle(ctx, std::move(rec), true));
  });
}

BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                    HCRYPTKEY* phKey) {
  return guarded([&] {
    auto& ctx = prov_of(hProv)->ctx;
    if (!phKey || !pbData) fail(ERROR_INVALID_PARAMETER);
    *phKey = 0;
    if (hPubKey != 0) fail(NTE_BAD_KEY);
    if (dwFlags & ~(CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED)) fail(NTE_BAD_FLAGS);
    const ProviderInfo& p = *ctx->prov;
    if (p.dialect == Dialect::Token && (dwFlags & CRYPT_EXPORTABLE)) fail(NTE_BAD_FLAGS);
    DWORD error = NTE_BAD_DATA;
    ALG_ID alg = 0;
    PkeyPtr key;
    bool is_private;
    if (p.dialect == Dialect::Token) {
      // Token blobs are private keys without exception here, so the blob type byte is not looked
      // at. The other dialect tells private from public by its first byte, hence the length check
      // before reading it.
      is_private = true;
      key.reset(cidc_key_from_private_blob(pbData, dwDataLen, &alg, &error));
    } else {
      if (dwDataLen < 1) fail(NTE_BAD_DATA);
      if (pbData[0] != PRIVATEKEYBLOB && pbData[0] != PUBLICKEYBLOB) fail(NTE_BAD_TYPE);
      is_private = pbData[0] == PRIVATEKEYBLOB;
      key.reset(p.kind == KeyKind::Rsa ? rsa_key_from_blob(pbData, dwDataLen, is_private, &alg, &error)
                                       : sm2_key_from_blob(pbData, dwDataLen, is_private, &alg, &error));
    }
    if (!key) fail(error);
    // The spec follows from the algorithm named in the blob: the signing identifiers select
    // AT_SIGNATURE, anything else the decoder accepted goes to AT_KEYEXCHANGE.
    DWORD spec = (alg == CALG_RSA_SIGN || alg == CALG_SM2_SIGN || alg == CIDC_CALG_SM2_SIGN) ? AT_SIGNATURE
                                                                                              : AT_KEYEXCHANGE;
    // A public key lives in its handle alone and is not stored, so this works in a verification
    // context. A private key goes through store_key, which needs a container and replaces the key
    // of that spec.
    if (!is_private) {
      KeyRecord rec;
      rec.spec = spec;
      rec.alg = key_alg_id(p, spec);
      rec.public_key = public_key_der(key.get());
      *phKey = reinterpret_cast<HCRYPTKEY>(new_key_handle(ctx, std::move(rec), false));
      return;
    }
    KeyRecord rec = store_key(*ctx, key.get(), spec, (dwFlags & CRYPT_EXPORTABLE) != 0);
    *phKey = reinterpret_cast<HCRYPTKEY>(new_key_handle(ctx, std::move(rec), true));
  });
}

BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                    DWORD* pdwDataLen) {
  return guarded([&] {
    KeyHandle& k = *key_of(hKey);
    if (!pdwDataLen) fail(ERROR_INVALID_PARAMETER);
    if (hExpKey != 0) fail(NTE_BAD_KEY);
    if (dwFlags != 0) fail(NTE_BAD_FLAGS);
    const ProviderInfo& p = *k.ctx->prov;
    std::vector<BYTE> blob;
    if (dwBlobType == PUBLICKEYBLOB) {
      blob = p.kind == KeyKind::Rsa            ? rsa_public_blob(k.pub.get(), k.rec.alg)
             : p.dialect == Dialect::Token ? cidc_public_blob(k.pub.get(), k.rec.alg)
                                               : sm2_public_blob(k.pub.get(), k.rec.alg);
      if (blob.empty()) fail(NTE_BAD_KEY);
      give(blob, pbData, pdwDataLen);
      return;
    }
    if (dwBlobType != PRIVATEKEYBLOB) fail(NTE_BAD_TYPE);
    if (!k.in_container) fail(NTE_BAD_KEY);
    // Token keys are refused whatever their record says, and other keys need the exportable mark
    // they were given when generated or imported.
    if (!k.rec.exportable || p.dialect == Dialect::Token) fail(NTE_BAD_KEY_STATE);
    PkeyPtr key = private_key(k);
    blob = p.kind == KeyKind::Rsa ? rsa_private_blob(key.get(), k.rec.alg)
                                  : sm2_private_blob(key.get(), k.rec.alg, k.rec.alg);
    if (blob.empty()) fail(NTE_BAD_KEY);
    // Clears the plain private blob on the way out, including when give throws because the buffer
    // is too small. It refers to blob, so it must be declared after it to be destroyed first.
    struct Wipe {
      std::vector<BYTE>& b;
      ~Wipe() { OPENSSL_cleanse(b.data(), b.size()); }
    } wipe{blob};
    give(blob, pbData, pdwDataLen);
  });
}

BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  return guarded([&] {
    KeyHandle& k = *key_of(hKey);
    if (dwFlags != 0) fail(NTE_BAD_FLAGS);
    switch (dwParam) {
      case KP_ALGID:
        give_dword(k.rec.alg, pbData, pdwDataLen);
        return;
      case KP_KEYLEN:
        give_dword(key_bits(k.pub.get()), pbData, pdwDataLen);
        return;
      case KP_PERMISSIONS: {
        // Derived from the handle rather than stored: the public operations are always granted,
        // decryption needs the private key in the container, and export also needs the exportable
        // mark.
        DWORD perm = CRYPT_ENCRYPT | CRYPT_READ;
        if (k.in_container) perm |= CRYPT_DECRYPT;
        if (k.in_container && k.rec.exportable) perm |= CRYPT_EXPORT;
        give_dword(perm, pbData, pdwDataLen);
        return;
      }
      default:
        fail(NTE_BAD_TYPE);
    }
  });
}

BOOL CryptDestroyKey(HCRYPTKEY hKey) {
  return guarded([&] {
    KeyHandle* k = key_of(hKey);
    k->magic = 0;
    delete k;
  });
}

BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen) {
  return guarded([&] {
    KeyHandle& k = *key_of(hKey);
    if (!pdwDataLen || !pbData) fail(ERROR_INVALID_PARAMETER);
    if (hHash != 0) fail(NTE_BAD_HASH);
    // Decryption is done in one call on a complete ciphertext, so a request that is not the final
    // one is refused.
    if (!Final) fail(NTE_BAD_DATA);
    const ProviderInfo& p = *k.ctx->prov;
    std::size_t len = *pdwDataLen;
    // Held until the end of the call, because key may point into a slot that another thread could
    // clear by releasing the context or storing a new key. scratch is declared before the library
    // context so that it outlives its use.
    std::lock_guard lock(k.ctx->keys_mutex);
    KeySlot scratch;
    EVP_PKEY* key = handle_key(k, scratch);
    PkeyCtxPtr c(EVP_PKEY_CTX_new(key, nullptr));
    if (!c || EVP_PKEY_decrypt_init(c.get()) != 1) fail(NTE_FAIL);
    Bytes input;
    if (p.kind == KeyKind::Rsa) {
      if (dwFlags != 0 && dwFlags != CRYPT_OAEP) fail(NTE_BAD_FLAGS);
      // The ciphertext must be exactly one modulus long, 256 bytes for a 2048-bit key; shorter
      // blocks are not padded out.
      if (len != static_cast<std::size_t>(EVP_PKEY_get_size(key))) fail(NTE_BAD_LEN);
      // The block arrives least significant byte first.
      input.assign(pbData, pbData + len);
      std::reverse(input.begin(), input.end());
      set_rsa_padding(c.get(), dwFlags == CRYPT_OAEP ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING);
    } else {
      if (dwFlags != 0) fail(NTE_BAD_FLAGS);
      input = sm2_der_ciphertext(p, pbData, len);
    }
    std::size_t out_len = 0;
    // The first call yields an upper bound for the buffer and the second the true length, so the
    // byte count to copy comes from the second. Plaintext passes through a SecretBytes buffer, and
    // pbData keeps its ciphertext if decryption fails.
    if (EVP_PKEY_decrypt(c.get(), nullptr, &out_len, input.data(), input.size()) != 1) fail(NTE_BAD_DATA);
    SecretBytes plain(out_len);
    if (EVP_PKEY_decrypt(c.get(), plain.data(), &out_len, input.data(), input.size()) != 1) fail(NTE_BAD_DATA);
    // The plaintext overwrites the ciphertext in place, and len is the only size known for the
    // caller's buffer, so a longer result may not be written.
    if (out_len > len) fail(NTE_BAD_DATA);
    if (out_len) std::memcpy(pbData, plain.data(), out_len);
    *pdwDataLen = static_cast<DWORD>(out_len);
  });
}

// ---------------------------------------------------------------------------
// Hashes and signatures

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
  return guarded([&] {
    auto& ctx = prov_of(hProv)->ctx;
    if (!phHash) fail(ERROR_INVALID_PARAMETER);
    *phHash = 0;
    if (hKey != 0) fail(NTE_BAD_KEY);
    if (dwFlags != 0) fail(NTE_BAD_FLAGS);
    const EVP_MD* md = hash_md(*ctx->prov, Algid);
    if (!md) fail(NTE_BAD_ALGID);
    auto h = std::make_unique<HashHandle>();
    h->ctx = ctx;
    h->alg = Algid;
    h->md = md;
    h->state.reset(EVP_MD_CTX_new());
    if (!h->state || EVP_DigestInit_ex(h->state.get(), md, nullptr) != 1) fail(NTE_FAIL);
    *phHash = reinterpret_cast<HCRYPTHASH>(h.release());
  });
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
  return guarded([&] {
    HashHandle& h = *hash_of(hHash);
    if (dwFlags != 0) fail(NTE_BAD_FLAGS);
    if (!pbData && dwDataLen) fail(ERROR_INVALID_PARAMETER);
    // Data cannot be added once the value was read, signed, verified or set from outside, as the
    // digest has been finished by then.
    if (h.done) fail(NTE_BAD_HASH_STATE);
    if (dwDataLen && EVP_DigestUpdate(h.state.get(), pbData, dwDataLen) != 1) fail(NTE_FAIL);
  });
}

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  return guarded([&] {
    HashHandle& h = *hash_of(hHash);
    if (dwFlags != 0) fail(NTE_BAD_FLAGS);
    switch (dwParam) {
      case HP_ALGID:
        give_dword(h.alg, pbData, pdwDataLen);
        return;
      case HP_HASHSIZE:
        give_dword(static_cast<DWORD>(EVP_MD_get_size(h.md)), pbData, pdwDataLen);
        return;
      case HP_HASHVAL:
        if (!pdwDataLen) fail(ERROR_INVALID_PARAMETER);
        // The size query is answered from the digest type without calling hash_value, so asking
        // for the size leaves the hash open for more data. Asking with a buffer finishes it, even
        // when the buffer turns out too small; a retry then gets the kept value.
        if (!pbData) {
          *pdwDataLen = static_cast<DWORD>(EVP_MD_get_size(h.md));
          return;
        }
        give(hash_value(h), pbData, pdwDataLen);
        return;
      default:
        fail(NTE_BAD_TYPE);
    }
  });
}

BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  return guarded([&] {
    HashHandle& h = *hash_of(hHash);
    if (dwFlags != 0) fail(NTE_BAD_FLAGS);
    if (dwParam != HP_HASHVAL) fail(NTE_BAD_TYPE);
    if (!pbData) fail(ERROR_INVALID_PARAMETER);
    // No length is passed, so the caller must supply as many bytes as the digest has, 32 for
    // SHA-256. The given value replaces whatever was hashed before and closes the handle to
    // further data.
    h.value.assign(pbData, pbData + EVP_MD_get_size(h.md));
    h.done = true;
  });
}

BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR sDescription, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen) {
  return guarded([&] {
    HashHandle& h = *hash_of(hHash);
    if (!pdwSigLen || sDescription) fail(ERROR_INVALID_PARAMETER);
    if (dwFlags != 0) fail(NTE_BAD_FLAGS);
    Context& c = *h.ctx;
    const ProviderInfo& p = *c.prov;
    std::lock_guard lock(c.keys_mutex);
    KeySlot scratch;
    KeySlot& slot = signing_slot(c, dwKeySpec, scratch);
    std::size_t size = 64;
    if (p.kind == KeyKind::Rsa) {
      // The RSA size comes from the public key, so a size query neither unseals the private key
      // nor finishes the hash. For SM2 the size is fixed and no key has to be decoded.
      if (!slot.pub) slot.pub = key_from_public_der(slot.rec->public_key);
      if (!slot.pub) fail(NTE_KEYSET_ENTRY_BAD);
      size = signature_size(p, slot.pub.get());
    }
    DWORD have = *pdwSigLen;
    *pdwSigLen = static_cast<DWORD>(size);
    if (!pbSignature) return;
    if (have < size) fail(ERROR_MORE_DATA);

    EVP_PKEY* key = slot_key(c, slot);
    const Bytes& e = hash_value(h);
    PkeyCtxPtr rsa_ctx;
    EVP_PKEY_CTX* sc = nullptr;
    if (p.kind == KeyKind::Rsa) {
      // The padding and digest go with each hash: a fresh context per call.
      rsa_ctx.reset(EVP_PKEY_CTX_new(key, nullptr));
      if (!rsa_ctx || EVP_PKEY_sign_init(rsa_ctx.get()) != 1) fail(NTE_FAIL);
      set_rsa_padding(rsa_ctx.get(), RSA_PKCS1_PADDING);
      // With the digest set, the library wraps the hash value in the DigestInfo structure of
      // PKCS#1 v1.5 before padding. CryptVerifySignatureW sets the same digest, and the two must
      // agree.
      if (EVP_PKEY_CTX_set_signature_md(rsa_ctx.get(), h.md) != 1) fail(NTE_BAD_ALGID);
      sc = rsa_ctx.get();
    } else {
      if (e.size() != 32) fail(NTE_BAD_ALGID);
      // Built on the first signature and kept in the slot for the next ones, with keys_mutex
      // keeping two threads from using it at once. It is moved into the slot only after its
      // initialization succeeded, so a failed attempt is not reused.
      if (!slot.sign) {
        PkeyCtxPtr made(EVP_PKEY_CTX_new(key, nullptr));
        if (!made || EVP_PKEY_sign_init(made.get()) != 1) fail(NTE_FAIL);
        slot.sign = std::move(made);
      }
      sc = slot.sign.get();
    }
    std::size_t n = 0;
    if (EVP_PKEY_sign(sc, nullptr, &n, e.data(), e.size()) != 1) fail(NTE_FAIL);
    Bytes sig(n);
    if (EVP_PKEY_sign(sc, sig.data(), &n, e.data(), e.size()) != 1) fail(NTE_FAIL);
    // The size query gives a maximum, and the DER form of an SM2 signature varies with its two
    // numbers. Without the cut, unused bytes would be passed on to raw_from_der_sig.
    sig.resize(n);
    if (p.kind == KeyKind::Rsa) {
      // The caller's buffer was checked against size, so a signature of another length must not
      // reach the copy below. For SM2, raw_from_der_sig returns exactly the 64 bytes that were
      // checked.
      if (sig.size() != size) fail(NTE_FAIL);
      // Handed out least significant byte first.
      std::reverse(sig.begin(), sig.end());
    } else {
      sig = raw_from_der_sig(sig.data(), sig.size());
    }
    std::memcpy(pbSignature, sig.data(), sig.size());
    *pdwSigLen = static_cast<DWORD>(sig.size());
  });
}

BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                           LPCWSTR sDescription, DWORD dwFlags) {
  return guarded([&] {
    HashHandle& h = *hash_of(hHash);
    KeyHandle& k = *key_of(hPubKey);
    if (!pbSignature || sDescription) fail(ERROR_INVALID_PARAMETER);
    if (dwFlags != 0) fail(NTE_BAD_FLAGS);
    const ProviderInfo& p = *h.ctx->prov;
    // The hash and the key may come from different contexts and providers, for example a public
    // key imported elsewhere, as long as both are RSA or both are SM2.
    if (k.ctx->prov->kind != p.kind) fail(NTE_BAD_KEY);
    const Bytes& e = hash_value(h);
    PkeyCtxPtr vc(EVP_PKEY_CTX_new(k.pub.get(), nullptr));
    if (!vc || EVP_PKEY_verify_init(vc.get()) != 1) fail(NTE_FAIL);
    Bytes sig;
    if (p.kind == KeyKind::Rsa) {
      if (dwSigLen != signature_size(p, k.pub.get())) fail(NTE_BAD_SIGNATURE);
      // Signatures arrive least significant byte first, as CryptSignHashW hands them out. The
      // caller's buffer is const, so a copy is turned round.
      sig.assign(pbSignature, pbSignature + dwSigLen);
      std::reverse(sig.begin(), sig.end());
      set_rsa_padding(vc.get(), RSA_PKCS1_PADDING);
      if (EVP_PKEY_CTX_set_signature_md(vc.get(), h.md) != 1) fail(NTE_BAD_ALGID);
    } else {
      // Must come before the conversion, which reads 64 bytes without knowing the length.
      if (dwSigLen != 64) fail(NTE_BAD_SIGNATURE);
      sig = der_sig_from_raw(pbSignature);
    }
    // A mismatch and an error inside the library both report NTE_BAD_SIGNATURE, since anything but
    // 1 counts as not verified.
    if (EVP_PKEY_verify(vc.get(), sig.data(), sig.size(), e.data(), e.size()) != 1) fail(NTE_BAD_SIGNATURE);
  });
}

BOOL CryptDestroyHash(HCRYPTHASH hHash) {
  return guarded([&] {
    // Destroying the hash also drops its share of the context; if the provider handle and the
    // other handles are already gone, the context and its store go with it.
    HashHandle* h = hash_of(hHash);
    h->magic = 0;
    delete h;
  });
}
