// Stores, contexts and their reference counts; adding, finding, deleting.
#include <sqlite3.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "platform/crypt/certs.h"
#include "platform/crypt/der_reader.h"
#include "platform/crypt/internal.h"

namespace zenq::crypt {
namespace {

// Manages stores and the certificate and CRL elements in them, whose public contexts lead back to
// their elements through a marked block. A store counts its open handles and the contexts handed
// out, and destroys itself when both reach zero, whichever is given back last. An element deleted
// while contexts still refer to it waits in a separate list until the last one is released. System
// stores are opened from a location's database, writable or read-only depending on flags, and
// their content is loaded before the handle is returned.
constexpr std::size_t kMaxStoreName = 256;

// Removes a finished element from whichever list holds it.
template <class E>
void erase_entry(std::vector<std::unique_ptr<E>>& list, E* e) {
  // Compares by address; erasing the owning pointer destroys the element, so e must not be used
  // afterwards.
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == e; });
  if (it != list.end()) list.erase(it);
}

// The store is destroyed when nothing refers to it any more.
bool store_finished(const Store* s) { return s->handles == 0 && s->held == 0; }

// Counts the context twice, on the element and on its store, and release_entry undoes both. It
// takes no lock itself, although release_entry changes the same counts under the store's mutex.
template <class E>
auto hand_out_entry(E* e) {
  ++e->refs;
  ++e->store->held;
  return &e->block.pub;
}

template <class E>
void release_entry(E* e) {
  // Kept in a local because the element may be destroyed below while the store is still needed.
  Store* s = e->store;
  bool destroy;
  {
    std::lock_guard lock(s->mu);
    // A surplus release changes nothing, so held cannot drop below the references that really
    // exist.
    if (e->refs <= 0) return;
    --e->refs;
    --s->held;
    if (e->refs == 0 && e->deleted) erase_entry(EntryKind<E>::gone(*s), e);
    // Decided under the lock but carried out after it: the mutex is part of the store and must be
    // unlocked before the store goes.
    destroy = store_finished(s);
  }
  if (destroy) delete s;
}

// A new element at the end of the store's list of its kind; the caller
// fills the rest of its context.
template <class E, class Data>
E* append_entry(Store* s, std::shared_ptr<const Data> data) {
  auto e = std::make_unique<E>();
  e->data = std::move(data);
  e->store = s;
  e->order = s->next_order++;
  e->block.magic = EntryKind<E>::kMagic;
  e->block.entry = e.get();
  e->block.pub.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  e->block.pub.hCertStore = s;
  auto& list = EntryKind<E>::live(*s);
  list.push_back(std::move(e));
  // The local pointer was moved from and is null by now. The element's address stays valid when
  // the list grows, because the list holds pointers.
  return list.back().get();
}

}  // namespace

Store* store_of(HCERTSTORE h) {
  auto* s = static_cast<Store*>(h);
  if (!s || s->magic != kStoreMagic) return nullptr;
  return s;
}

CertEntry* cert_entry_of(PCCERT_CONTEXT ctx) {
  if (!ctx) return nullptr;
  // Works because the context handed out is the block's pub member, at the block's start; the
  // magic value then tells whether it is a block of this kind.
  const auto* b = reinterpret_cast<const CertBlock*>(ctx);
  if (b->magic != kCertMagic) return nullptr;
  return b->entry;
}

CrlEntry* crl_entry_of(PCCRL_CONTEXT ctx) {
  if (!ctx) return nullptr;
  const auto* b = reinterpret_cast<const CrlBlock*>(ctx);
  if (b->magic != kCrlMagic) return nullptr;
  return b->entry;
}

PCCERT_CONTEXT hand_out(CertEntry* e) { return hand_out_entry(e); }
PCCRL_CONTEXT hand_out(CrlEntry* e) { return hand_out_entry(e); }

void release_cert(CertEntry* e) { release_entry(e); }
void release_crl(CrlEntry* e) { release_entry(e); }

Store* new_memory_store() { return new Store(); }

CertEntry* append_cert(Store* s, std::shared_ptr<const CertData> data) {
  CertEntry* e = append_entry<CertEntry>(s, std::move(data));
  CERT_CONTEXT& pub = e->block.pub;
  // The context points into the element's shared data, so it stays valid as long as the element
  // does. The casts only fit the platform's types; the bytes are shared and must not be written.
  pub.pbCertEncoded = const_cast<BYTE*>(e->data->encoded.data());
  pub.cbCertEncoded = static_cast<DWORD>(e->data->encoded.size());
  pub.pCertInfo = const_cast<CERT_INFO*>(&e->data->info);
  return e;
}

CrlEntry* append_crl(Store* s, std::shared_ptr<const CrlData> data) {
  CrlEntry* e = append_entry<CrlEntry>(s, std::move(data));
  CRL_CONTEXT& pub = e->block.pub;
  pub.pbCrlEncoded = const_cast<BYTE*>(e->data->encoded.data());
  pub.cbCrlEncoded = static_cast<DWORD>(e->data->encoded.size());
  pub.pCrlInfo = const_cast<CRL_INFO*>(&e->data->info);
  return e;
}

// Tries the database for writing first and falls back to read-only when asked to or when
// CERT_STORE_MAXIMUM_ALLOWED_FLAG permits it. On failure it returns null with the reason in
// *error, and the half-built store is dropped by its owner.
Store* open_system_store(profile::Location location, const std::string& name, DWORD flags, DWORD* error) {
  const bool want_read_only = flags & CERT_STORE_READONLY_FLAG;
  const bool open_existing = flags & CERT_STORE_OPEN_EXISTING_FLAG;
  const bool create_new = flags & CERT_STORE_CREATE_NEW_FLAG;
  auto store = std::make_unique<Store>();
  store->system = true;
  store->location = location;
  store->name = name;
  try {
    if (!want_read_only) {
      DWORD err = 0;
      auto d = db::Database::open(location, db::Access::ReadWrite, &err);
      if (d) {
        d->ensure_schema(kStoreSchema);
        bool exists = false;
        // Lookup and insert share one transaction. The variable exists keeps the state before the
        // insert, so the checks below can tell a new store from an old one.
        d->transaction([&] {
          auto q = d->prepare("SELECT id FROM stores WHERE name = ?1");
          q.bind(1, name);
          exists = q.step();
          if (!exists && open_existing) return;
          if (exists && create_new) return;
          if (!exists) {
            auto ins = d->prepare("INSERT INTO stores (name) VALUES (?1)");
            ins.bind(1, name);
            ins.run();
          }
        });
        if (!exists && open_existing) {
          *error = ERROR_FILE_NOT_FOUND;
          return nullptr;
        }
        if (exists && create_new) {
          *error = ERROR_FILE_EXISTS;
          return nullptr;
        }
        store->db = std::move(d);
        // Needs the database already in place, hence the move just before.
        db_load_store(store.get());
        store->handles = 1;
        return store.release();
      }
      if (!(flags & CERT_STORE_MAXIMUM_ALLOWED_FLAG)) {
        *error = err;
        return nullptr;
      }
    }
    if (create_new) {  // a new store needs a writable location
      *error = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    store->read_only = true;
    DWORD err = 0;
    auto d = db::Database::open(location, db::Access::ReadOnly, &err);
    if (!d) {
      // A location without a database counts as an empty read-only store unless the caller
      // insisted on an existing one.
      if (err != ERROR_FILE_NOT_FOUND || open_existing) {
        *error = err;
        return nullptr;
      }
    } else if (d->schema_version(kStoreSchema.component) > 0) {
      store->db = std::move(d);
      db_load_store(store.get());
      if (!store->store_row) store->db.reset();  // the store does not exist yet
    }
    if (!store->db && open_existing) {
      *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    store->handles = 1;
    return store.release();
  } catch (const db::DatabaseError& e) {
    *error = e.platform_error();
    return nullptr;
  }
}

void close_store_handle(Store* s, bool* others_pending) {
  bool destroy;
  {
    std::lock_guard lock(s->mu);
    if (s->handles > 0) --s->handles;
    // Tells the caller that contexts are still out; the store then lives on until release_entry
    // gives back the last of them.
    if (others_pending) *others_pending = s->held > 0;
    destroy = store_finished(s);
  }
  if (destroy) delete s;
}

bool delete_system_store(profile::Location location, const std::string& name, DWORD* error) {
  DWORD err = 0;
  auto d = db::Database::open(location, db::Access::ReadWrite, &err);
  if (!d) {
    *error = err;
    return false;
  }
  try {
    d->ensure_schema(kStoreSchema);
    bool found = d->transaction([&] {
      auto st = d->prepare("DELETE FROM stores WHERE name = ?1");
      st.bind(1, name);
      st.run();
      // SQLite counts only rows the statement deleted itself, not those removed by cascades, so
      // this is true exactly when the store's row existed.
      return sqlite3_changes(d->handle()) > 0;
    });
    if (!found) {
      *error = ERROR_FILE_NOT_FOUND;
      return false;
    }
    return true;
  } catch (const db::DatabaseError& e) {
    *error = e.platform_error();
    return false;
  }
}

}  // namespace zenq::crypt
