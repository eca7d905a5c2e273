// Inner structures of the certificate services: decoded certificates and
// CRLs, the store elements behind the contexts handed out, and the stores.
#pragma once

#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/cert_types.h"
#include "platform/crypt/database.h"
#include "platform/crypt/key_prov.h"
#include "platform/profile.h"
#include "platform/utf.h"

namespace zenq::crypt {

using Bytes = std::vector<std::uint8_t>;
using Sha1 = std::array<std::uint8_t, 20>;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct X509CrlFree {
  void operator()(X509_CRL* x) const { X509_CRL_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509CrlPtr = std::unique_ptr<X509_CRL, X509CrlFree>;

Sha1 sha1_of(std::span<const std::uint8_t> data);

// Owns the texts and byte strings that a decoded view points into.
class Arena {
 public:
  char* text(const std::string& s);
  BYTE* bytes(std::span<const std::uint8_t> b);

 private:
  std::deque<std::string> texts_;
  std::deque<Bytes> bytes_;
};

// One decoded certificate: immutable once made, shared by every context of
// the same encoding.
struct CertData {
  Bytes encoded;
  X509Ptr x509;
  CERT_INFO info{};
  Sha1 sha1{};
  Arena arena;
  std::vector<CERT_EXTENSION> extensions;
  // OpenSSL refuses serial numbers with redundant sign octets (00 05,
  // FF 80 05), which issuers do write. Such a certificate is parsed from a
  // copy with the shortest serial; x509 then stands for a re-encoding, and
  // its signature is checked over the original to-be-signed bytes kept here.
  bool reencoded = false;
  Bytes signed_part;
};
// Decodes a DER certificate (bytes after its element ignored). Null with the
// platform error value in *error when it is no certificate.
std::shared_ptr<const CertData> decode_certificate(std::span<const std::uint8_t> der, DWORD* error);
// Whether the certificate's signature verifies with the key, over the bytes
// its issuer signed: the one issuer check of the certificate services (chain
// building, the issuer lookup's signature flag). SM2 signatures are checked
// with the default identity "1234567812345678" first and then with none, as
// older tools signed.
bool signature_verifies(const CertData& subject, EVP_PKEY* issuer_key);

struct CrlData {
  Bytes encoded;
  X509CrlPtr crl;
  CRL_INFO info{};
  Sha1 sha1{};
  Arena arena;
  std::vector<CERT_EXTENSION> extensions;
  std::vector<CRL_ENTRY> entries;
  std::deque<std::vector<CERT_EXTENSION>> entry_extensions;
};
std::shared_ptr<const CrlData> decode_crl(std::span<const std::uint8_t> der, DWORD* error);

FILETIME filetime_from_unix(std::int64_t seconds);
std::int64_t filetime_to_unix(const FILETIME& ft);
std::int64_t filetime_value(const FILETIME& ft);
FILETIME filetime_now();

struct Properties {
  std::map<DWORD, Bytes> blobs;  // every other property, as bytes
  std::optional<KeyProvInfo> key_prov;
  std::map<DWORD, bool> transient;  // ids set with the inhibit-persist flag
  bool has(DWORD id) const { return id == CERT_KEY_PROV_INFO_PROP_ID ? key_prov.has_value() : blobs.count(id) > 0; }
};

// Serialized provider parameters, as kept in the database.
Bytes encode_prov_params(const std::vector<KeyProvParam>& params);
bool decode_prov_params(std::span<const std::uint8_t> data, std::vector<KeyProvParam>* out);

class Store;
struct CertEntry;
struct CrlEntry;

constexpr std::uint32_t kCertMagic = 0x43455254;   // "CERT"
constexpr std::uint32_t kCrlMagic = 0x43524C20;    // "CRL "
constexpr std::uint32_t kStoreMagic = 0x53544F52;  // "STOR"

// The public context is the first member of a standard-layout block, so a
// context pointer leads back to its element.
struct CertBlock {
  CERT_CONTEXT pub;
  std::uint32_t magic;
  CertEntry* entry;
};
struct CrlBlock {
  CRL_CONTEXT pub;
  std::uint32_t magic;
  CrlEntry* entry;
};

// A certificate as an element of one store.
struct CertEntry {
  CertBlock block{};
  long refs = 0;  // references handed out; guarded by the store's mutex
  std::shared_ptr<const CertData> data;
  Store* store = nullptr;
  std::int64_t order = 0;  // position in store order
  std::int64_t row = 0;    // database row, 0 when not persisted
  bool deleted = false;
  Properties props;  // guarded by the store's mutex
};

struct CrlEntry {
  CrlBlock block{};
  long refs = 0;
  std::shared_ptr<const CrlData> data;
  Store* store = nullptr;
  std::int64_t order = 0;
  std::int64_t row = 0;
  bool deleted = false;
};

// A store: an ordered set of elements, in memory or backed by a location's
// database. It lives while it has open handles or handed-out contexts.
class Store {
 public:
  std::uint32_t magic = kStoreMagic;
  std::mutex mu;
  long handles = 0;  // open handles
  long held = 0;     // context references handed out
  bool system = false;
  profile::Location location = profile::Location::CurrentUser;
  std::string name;
  bool read_only = false;
  std::shared_ptr<db::Database> db;  // system stores that exist in the database
  std::int64_t store_row = 0;
  std::vector<std::unique_ptr<CertEntry>> certs;  // store order
  std::vector<std::unique_ptr<CertEntry>> gone;   // deleted, still referenced
  std::vector<std::unique_ptr<CrlEntry>> crls;
  std::vector<std::unique_ptr<CrlEntry>> crls_gone;
  std::int64_t next_order = 1;

  bool persistent() const { return db != nullptr; }
};

// What tells certificates and CRLs apart where a store handles both alike:
// the store's lists of the kind and its context's block.
template <class E>
struct EntryKind;
template <>
struct EntryKind<CertEntry> {
  static constexpr std::uint32_t kMagic = kCertMagic;
  static std::vector<std::unique_ptr<CertEntry>>& live(Store& s) { return s.certs; }
  static std::vector<std::unique_ptr<CertEntry>>& gone(Store& s) { return s.gone; }
};
template <>
struct EntryKind<CrlEntry> {
  static constexpr std::uint32_t kMagic = kCrlMagic;
  static std::vector<std::unique_ptr<CrlEntry>>& live(Store& s) { return s.crls; }
  static std::vector<std::unique_ptr<CrlEntry>>& gone(Store& s) { return s.crls_gone; }
};

// Handle checks: null when the pointer is not what it claims to be.
Store* store_of(HCERTSTORE h);
CertEntry* cert_entry_of(PCCERT_CONTEXT ctx);
CrlEntry* crl_entry_of(PCCRL_CONTEXT ctx);

// Reference counting (each takes the store's mutex).
PCCERT_CONTEXT hand_out(CertEntry* e);  // +1, caller holds mu
PCCRL_CONTEXT hand_out(CrlEntry* e);    // +1, caller holds mu
void release_cert(CertEntry* e);
void release_crl(CrlEntry* e);
// The same calls by the kind of context, for code that treats both alike.
inline CertEntry* entry_of(PCCERT_CONTEXT ctx) { return cert_entry_of(ctx); }
inline CrlEntry* entry_of(PCCRL_CONTEXT ctx) { return crl_entry_of(ctx); }
inline void release(CertEntry* e) { release_cert(e); }
inline void release(CrlEntry* e) { release_crl(e); }
Store* new_memory_store();  // no handles yet
// A store with one handle; system stores are loaded from their database.
Store* open_system_store(profile::Location location, const std::string& name, DWORD flags, DWORD* error);
void close_store_handle(Store* s, bool* others_pending);
// Deletes a system store and everything in it.
bool delete_system_store(profile::Location location, const std::string& name, DWORD* error);

// Element making, under the store's mutex.
CertEntry* append_cert(Store* s, std::shared_ptr<const CertData> data);
CrlEntry* append_crl(Store* s, std::shared_ptr<const CrlData> data);

// The database side of a persistent store (schema "certificate-stores").
extern const db::Schema kStoreSchema;
void db_load_store(Store* s);
std::int64_t db_insert_cert(Store* s, const CertData& data, const Properties& props);
void db_delete_cert(Store* s, std::int64_t row);
// Writes every persisted property of props for the row, dropping the row's others.
void db_replace_properties(Store* s, std::int64_t row, const Properties& props);
// Writes one property as props holds it (removing it when props lacks it).
void db_put_property(Store* s, std::int64_t row, DWORD id, const Properties& props);
// The first row of the store holding that certificate (the store's row is
// made when missing: call inside a transaction).
std::optional<std::int64_t> db_find_cert(Store* s, const Sha1& sha1);
// The stored properties of one row.
Properties db_load_properties(Store* s, std::int64_t row);
std::int64_t db_insert_crl(Store* s, const CrlData& data);
void db_delete_crl(Store* s, std::int64_t row);
// Every CRL of a location, whatever its store.
std::vector<Bytes> db_location_crls(profile::Location location);

// Bytes an entry point takes as X.509 encoded, decoded by decode; null with
// *error set: E_INVALIDARG for another encoding, CRYPT_E_ASN1_EOD for no
// bytes, else the decoder's error.
template <class Decode>
auto decode_encoded(DWORD encoding, const BYTE* encoded, DWORD size, Decode&& decode, DWORD* error)
    -> decltype(decode(std::span<const std::uint8_t>(), error)) {
  if ((encoding & CERT_ENCODING_TYPE_MASK) != X509_ASN_ENCODING) {
    *error = static_cast<DWORD>(E_INVALIDARG);
    return nullptr;
  }
  if (!encoded || size == 0) {
    *error = CRYPT_E_ASN1_EOD;
    return nullptr;
  }
  return decode(std::span<const std::uint8_t>(encoded, size), error);
}

// Names.
std::u16string name_to_string(std::span<const std::uint8_t> name, DWORD str_type, bool* ok);

}  // namespace zenq::crypt
