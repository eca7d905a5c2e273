// The certificate stores' tables in a location's profile database.
#include <sqlite3.h>

#include "platform/crypt/internal.h"

namespace zenq::crypt {
namespace {

// Keeps stores, certificates, their properties and CRLs in SQLite tables and rebuilds a store's
// in-memory elements from them. Loading finds the store's row, appends the certificates in row
// order and then attaches the properties by row number. Changes run in transactions that write an
// element and its properties together, and create the store's row if it is missing. Properties
// marked transient stay in memory and are kept out of the tables. The key-provider property has a
// table of its own, so each reader and writer treats it apart from the others.
const char* const kStoreSteps[] = {
    // 1: stores, their certificates in store order, certificate properties,
    // the key-provider property in its own columns, CRLs.
    "CREATE TABLE stores ("
    "  id INTEGER PRIMARY KEY,"
    "  name TEXT NOT NULL UNIQUE COLLATE NOCASE);"
    "CREATE TABLE certificates ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  store_id INTEGER NOT NULL REFERENCES stores(id) ON DELETE CASCADE,"
    "  sha1 BLOB NOT NULL,"
    "  encoded BLOB NOT NULL);"
    "CREATE INDEX certificates_by_hash ON certificates(store_id, sha1);"
    "CREATE TABLE certificate_properties ("
    "  cert_id INTEGER NOT NULL REFERENCES certificates(id) ON DELETE CASCADE,"
    "  prop_id INTEGER NOT NULL,"
    "  value BLOB NOT NULL,"
    "  PRIMARY KEY (cert_id, prop_id)) WITHOUT ROWID;"
    "CREATE TABLE key_provider_info ("
    "  cert_id INTEGER PRIMARY KEY REFERENCES certificates(id) ON DELETE CASCADE,"
    "  container TEXT NOT NULL,"
    "  provider TEXT NOT NULL,"
    "  provider_type INTEGER NOT NULL,"
    "  flags INTEGER NOT NULL,"
    "  key_spec INTEGER NOT NULL,"
    "  params BLOB);"
    "CREATE TABLE crls ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  store_id INTEGER NOT NULL REFERENCES stores(id) ON DELETE CASCADE,"
    "  sha1 BLOB NOT NULL,"
    "  encoded BLOB NOT NULL);"
    "CREATE INDEX crls_by_store ON crls(store_id);",
};

// An id is kept out of the tables only if it is listed with true. With transient holding {11:
// true}, 11 is not persisted, while 12, which is not listed, is.
bool persisted(const Properties& props, DWORD id) {
  auto t = props.transient.find(id);
  return t == props.transient.end() || !t->second;
}

void write_key_prov(db::Database& d, std::int64_t row, const KeyProvInfo& k) {
  auto container = utf::utf16_to_utf8_strict(k.container);
  auto provider = utf::utf16_to_utf8_strict(k.provider);
  // Text that is not valid UTF-16 is refused before anything is written, since a replaced
  // character would make the row name a different container.
  if (!container || !provider) throw db::DatabaseError(SQLITE_MISMATCH, "provider names are not valid text");
  // A certificate has at most one such row, so writing it again updates the existing one.
  auto st = d.prepare(
      "INSERT INTO key_provider_info (cert_id, container, provider, provider_type, flags, key_spec, params)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
      " ON CONFLICT (cert_id) DO UPDATE SET container = excluded.container, provider = excluded.provider,"
      " provider_type = excluded.provider_type, flags = excluded.flags, key_spec = excluded.key_spec,"
      " params = excluded.params");
  st.bind(1, row).bind(2, *container).bind(3, *provider).bind(4, std::int64_t{k.prov_type});
  st.bind(5, std::int64_t{k.flags}).bind(6, std::int64_t{k.key_spec});
  // No parameters are stored as NULL, which read_key_prov turns back into an empty list.
  if (k.params.empty()) st.bind_null(7);
  else st.bind_blob(7, encode_prov_params(k.params));
  st.run();
}

// Another connection may have deleted the certificate since this store was loaded. Callers run
// this inside the transaction of their change, so the row cannot vanish between the check and the
// write.
void require_row(db::Database& d, std::int64_t row) {
  auto st = d.prepare("SELECT 1 FROM certificates WHERE id = ?1");
  st.bind(1, row);
  if (!st.step()) throw db::DatabaseError(SQLITE_NOTFOUND, "the certificate is no longer in the store");
}

// Expects a certificate without property rows, either new or just cleared: the plain INSERT fails
// on a property that is already there.
void write_all_properties(db::Database& d, std::int64_t row, const Properties& props) {
  if (props.key_prov && persisted(props, CERT_KEY_PROV_INFO_PROP_ID)) write_key_prov(d, row, *props.key_prov);
  auto st = d.prepare("INSERT INTO certificate_properties (cert_id, prop_id, value) VALUES (?1, ?2, ?3)");
  for (const auto& [id, value] : props.blobs) {
    if (!persisted(props, id)) continue;
    // The statement is prepared once and has to be reset before it can be bound again for the next
    // property.
    st.reset();
    st.bind(1, row).bind(2, std::int64_t{id}).bind_blob(3, value);
    st.run();
  }
}

// The key-provider columns starting at column first.
KeyProvInfo read_key_prov(const db::Statement& st, int first) {
  KeyProvInfo k;
  k.container = utf::utf8_to_utf16(st.column_text(first));
  k.provider = utf::utf8_to_utf16(st.column_text(first + 1));
  k.prov_type = static_cast<DWORD>(st.column_int(first + 2));
  k.flags = static_cast<DWORD>(st.column_int(first + 3));
  k.key_spec = static_cast<DWORD>(st.column_int(first + 4));
  // Parameters that do not decode are dropped, including any part already read, so one damaged
  // value does not stop the store from loading.
  if (!st.is_null(first + 5) && !decode_prov_params(st.column_blob(first + 5), &k.params)) k.params.clear();
  return k;
}

}  // namespace

const db::Schema kStoreSchema{"certificate-stores", kStoreSteps};

// Requires s->db and s->name to be set. The order matters: certificates come first because the
// property passes need their elements.
void db_load_store(Store* s) {
  db::Database& d = *s->db;
  {
    auto st = d.prepare("SELECT id FROM stores WHERE name = ?1");
    st.bind(1, s->name);
    // The row number stays unset, which open_system_store takes as a sign that the store does not
    // exist.
    if (!st.step()) return;  // no such store yet: empty
    s->store_row = st.column_int(0);
  }
  // Maps table rows to the elements made from them. A certificate that was skipped has no entry,
  // so its properties are skipped as well.
  std::map<std::int64_t, CertEntry*> by_row;
  {
    // Row numbers only grow with AUTOINCREMENT, so ordering by id gives back the order of
    // insertion.
    auto st = d.prepare("SELECT id, encoded FROM certificates WHERE store_id = ?1 ORDER BY id");
    st.bind(1, s->store_row);
    while (st.step()) {
      Bytes der = st.column_blob(1);
      DWORD err = 0;
      auto data = decode_certificate(der, &err);
      if (!data) continue;  // a row that no longer decodes is not shown
      CertEntry* e = append_cert(s, std::move(data));
      e->row = st.column_int(0);
      by_row[e->row] = e;
    }
  }
  {
    auto st = d.prepare(
        "SELECT p.cert_id, p.prop_id, p.value FROM certificate_properties p"
        " JOIN certificates c ON c.id = p.cert_id WHERE c.store_id = ?1");
    st.bind(1, s->store_row);
    while (st.step()) {
      auto it = by_row.find(st.column_int(0));
      if (it == by_row.end()) continue;
      it->second->props.blobs[static_cast<DWORD>(st.column_int(1))] = st.column_blob(2);
    }
  }
  {
    auto st = d.prepare(
        "SELECT k.cert_id, k.container, k.provider, k.provider_type, k.flags, k.key_spec, k.params"
        " FROM key_provider_info k JOIN certificates c ON c.id = k.cert_id WHERE c.store_id = ?1");
    st.bind(1, s->store_row);
    while (st.step()) {
      auto it = by_row.find(st.column_int(0));
      if (it == by_row.end()) continue;
      // Column 0 is the certificate's row here, so the provider columns start at 1.
      it->second->props.key_prov = read_key_prov(st, 1);
    }
  }
  {
    auto st = d.prepare("SELECT id, encoded FROM crls WHERE store_id = ?1 ORDER BY id");
    st.bind(1, s->store_row);
    while (st.step()) {
      Bytes der = st.column_blob(1);
      DWORD err = 0;
      auto data = decode_crl(der, &err);
      if (!data) continue;
      CrlEntry* e = append_crl(s, std::move(data));
      e->row = st.column_int(0);
    }
  }
}

namespace {
// The store's row, made on its first change.
std::int64_t store_row(Store* s) {
  if (s->store_row) {
    // The remembered row may be gone, for instance after delete_system_store was called on the
    // same name, so it is checked before use. If it is gone, the store is created again, possibly
    // under another number.
    auto st = s->db->prepare("SELECT 1 FROM stores WHERE id = ?1");
    st.bind(1, s->store_row);
    if (st.step()) return s->store_row;
  }
  // Another connection may have added the name already, and the insert then does nothing. The id
  // is therefore read back by name instead of being taken from the last insert. The name column
  // ignores ASCII case, so "Root" and "ROOT" find the same row.
  auto ins = s->db->prepare("INSERT INTO stores (name) VALUES (?1) ON CONFLICT (name) DO NOTHING");
  ins.bind(1, s->name);
  ins.run();
  auto st = s->db->prepare("SELECT id FROM stores WHERE name = ?1");
  st.bind(1, s->name);
  if (!st.step()) throw db::DatabaseError(SQLITE_INTERNAL, "store row missing");
  s->store_row = st.column_int(0);
  return s->store_row;
}
}  // namespace

std::optional<std::int64_t> db_find_cert(Store* s, const Sha1& sha1) {
  // Creates the store's row if it is missing, so even this lookup can write and needs a writable
  // database.
  std::int64_t sid = store_row(s);
  // The index on the hash is not unique, so equal certificates can occur; the one added first is
  // returned.
  auto st = s->db->prepare("SELECT id FROM certificates WHERE store_id = ?1 AND sha1 = ?2 ORDER BY id LIMIT 1");
  st.bind(1, sid).bind_blob(2, sha1.data(), sha1.size());
  if (st.step()) return st.column_int(0);
  return std::nullopt;
}

// Reads the saved properties afresh instead of using those in memory. Nothing is marked transient
// in the result, and a row that does not exist gives an empty set, not an error.
Properties db_load_properties(Store* s, std::int64_t row) {
  Properties props;
  auto a = s->db->prepare("SELECT prop_id, value FROM certificate_properties WHERE cert_id = ?1");
  a.bind(1, row);
  while (a.step()) props.blobs[static_cast<DWORD>(a.column_int(0))] = a.column_blob(1);
  auto b = s->db->prepare(
      "SELECT container, provider, provider_type, flags, key_spec, params FROM key_provider_info"
      " WHERE cert_id = ?1");
  b.bind(1, row);
  if (b.step()) props.key_prov = read_key_prov(b, 0);
  return props;
}

std::int64_t db_insert_cert(Store* s, const CertData& data, const Properties& props) {
  db::Database& d = *s->db;
  // One transaction covers the store's row, the certificate and its properties, so a failure
  // part-way does not leave a certificate without its properties.
  return d.transaction([&] {
    std::int64_t sid = store_row(s);
    auto st = d.prepare("INSERT INTO certificates (store_id, sha1, encoded) VALUES (?1, ?2, ?3)");
    st.bind(1, sid).bind_blob(2, data.sha1.data(), data.sha1.size()).bind_blob(3, data.encoded);
    st.run();
    // This is the connection's latest insert, so it is read straight after the certificate's own
    // insert and before the properties are written.
    std::int64_t row = sqlite3_last_insert_rowid(d.handle());
    write_all_properties(d, row, props);
    return row;
  });
}

void db_delete_cert(Store* s, std::int64_t row) {
  db::Database& d = *s->db;
  d.transaction([&] {
    // The property tables refer to this row with ON DELETE CASCADE, so no separate deletes are
    // written here. A row that is already gone is no error.
    auto st = d.prepare("DELETE FROM certificates WHERE id = ?1");
    st.bind(1, row);
    st.run();
  });
}

// Clears both property tables for the certificate and writes the new set in the same transaction,
// so other connections see either the old set or the new one.
void db_replace_properties(Store* s, std::int64_t row, const Properties& props) {
  db::Database& d = *s->db;
  d.transaction([&] {
    require_row(d, row);
    auto a = d.prepare("DELETE FROM certificate_properties WHERE cert_id = ?1");
    a.bind(1, row);
    a.run();
    auto b = d.prepare("DELETE FROM key_provider_info WHERE cert_id = ?1");
    b.bind(1, row);
    b.run();
    write_all_properties(d, row, props);
  });
}

// Brings one property's row in line with props, which already holds the state after the change. A
// property that is present and persisted is written; one that is absent or transient has its row
// deleted. Setting a saved property again as transient therefore removes the saved value.
void db_put_property(Store* s, std::int64_t row, DWORD id, const Properties& props) {
  db::Database& d = *s->db;
  d.transaction([&] {
    require_row(d, row);
    if (id == CERT_KEY_PROV_INFO_PROP_ID) {
      if (props.key_prov && persisted(props, id)) {
        write_key_prov(d, row, *props.key_prov);
      } else {
        auto st = d.prepare("DELETE FROM key_provider_info WHERE cert_id = ?1");
        st.bind(1, row);
        st.run();
      }
      // Leaves only the transaction's function; the key-provider property has no row in the
      // general table handled below.
      return;
    }
    auto it = props.blobs.find(id);
    if (it != props.blobs.end() && persisted(props, id)) {
      auto st = d.prepare(
          "INSERT INTO certificate_properties (cert_id, prop_id, value) VALUES (?1, ?2, ?3)"
          " ON CONFLICT (cert_id, prop_id) DO UPDATE SET value = excluded.value");
      st.bind(1, row).bind(2, std::int64_t{id}).bind_blob(3, it->second);
      st.run();
    } else {
      auto st = d.prepare("DELETE FROM certificate_properties WHERE cert_id = ?1 AND prop_id = ?2");
      st.bind(1, row).bind(2, std::int64_t{id});
      st.run();
    }
  });
}

std::int64_t db_insert_crl(Store* s, const CrlData& data) {
  db::Database& d = *s->db;
  return d.transaction([&] {
    std::int64_t sid = store_row(s);
    auto st = d.prepare("INSERT INTO crls (store_id, sha1, encoded) VALUES (?1, ?2, ?3)");
    st.bind(1, sid).bind_blob(2, data.sha1.data(), data.sha1.size()).bind_blob(3, data.encoded);
    st.run();
    // The cast gives the function the exact return type, as SQLite's 64-bit type can be a
    // different one of the same size.
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(d.handle()));
  });
}

void db_delete_crl(Store* s, std::int64_t row) {
  db::Database& d = *s->db;
  d.transaction([&] {
    // Deleting a row that no longer exists changes nothing and is not reported.
    auto st = d.prepare("DELETE FROM crls WHERE id = ?1");
    st.bind(1, row);
    st.run();
  });
}

// Gathers the encoded CRLs of all stores in the location, in row order, without building any
// store. The database is opened read-only, and an empty result can mean either no CRLs or a
// failure.
std::vector<Bytes> db_location_crls(profile::Location location) {
  std::vector<Bytes> out;
  DWORD err = 0;
  auto d = db::Database::open(location, db::Access::ReadOnly, &err);
  if (!d) return out;
  try {
    // Without the tables the query below would fail, so a database in which no store was ever set
    // up is answered here.
    if (d->schema_version(kStoreSchema.component) == 0) return out;
    auto st = d->prepare("SELECT encoded FROM crls ORDER BY id");
    while (st.step()) out.push_back(st.column_blob(0));
  } catch (const db::DatabaseError&) {
    // Rows read before the failure are dropped, so a caller gets the full list or nothing.
    out.clear();
  }
  return out;
}

}  // namespace zenq::crypt
