/*
 * Implements the registry calls on SQLite tables, with one database for the current user and one
 * for the machine. A handle is the address of a RegistryKey in a process-wide table; calls copy
 * that entry under a lock, resolve() maps predefined keys to a location, and the SQL runs on the
 * copy. Names are compared in ASCII-folded form, with their spelling stored alongside. Reads
 * through HKEY_CLASSES_ROOT lay the user's classes over the machine's and changes go to the
 * machine's, unless an override is set. guarded() turns database exceptions into error values.
 */
#include "platform/registry/registry.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "platform/ascii_case.h"
#include "platform/crypt/database.h"
#include "platform/utf.h"

namespace db = zenq::db;
using zenq::profile::Location;

// A key handle: one key of one location's tree, or of the merged classes
// view. Paths are UTF-8, parts separated by backslashes, "" for the root.
struct RegistryKey {
  // user and machine are keys of one location and use db. merged is HKEY_CLASSES_ROOT opened for
  // reading: it uses user_db and machine_db, and its path is relative to Software\Classes.
  enum class View { user, machine, merged };
  View view = View::user;
  std::string path;
  // Checked by resolve_writable before a change, and copied along when a subkey is opened or
  // created from this key.
  bool writable = false;
  // The location's database (user and machine views); null when the
  // location has no database yet (a read-only handle on an empty tree).
  std::shared_ptr<db::Database> db;
  // The merged view's two sides, each possibly null.
  std::shared_ptr<db::Database> user_db, machine_db;
};

namespace {

// The registry's tables in the profile database. The root key ("") is a row
// of its own so that every value names an existing key.
constexpr const char* kSteps[] = {
    "CREATE TABLE registry_keys ("
    " folded TEXT PRIMARY KEY,"   // the path in ASCII lower case
    " path TEXT NOT NULL,"        // the path as created
    " parent TEXT NOT NULL"       // the parent's folded path ("" for the root and top-level keys)
    ") WITHOUT ROWID;"
    "CREATE INDEX registry_keys_parent ON registry_keys (parent, folded);"
    "CREATE TABLE registry_values ("
    " key TEXT NOT NULL REFERENCES registry_keys (folded) ON DELETE CASCADE,"
    " folded TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data,"                      // TEXT for strings, INTEGER for numbers, BLOB otherwise
    " PRIMARY KEY (key, folded)"
    ") WITHOUT ROWID;"
    "INSERT INTO registry_keys (folded, path, parent) VALUES ('', '', '');",
};
// The component name also lets open_location tell a database without registry tables from one that
// has them.
constexpr db::Schema kSchema{"registry", kSteps};

constexpr std::string_view kClassesPath = "Software\\Classes";

// Only ASCII letters are folded, so names that differ in the case of an accented letter are
// different names.
std::string fold(std::string_view s) { return zenq::ascii::folded(s); }

// An empty side adds no backslash: the root "" joined with "Software" is "Software", and a key
// joined with an empty subkey is the key itself.
std::string join(std::string_view parent, std::string_view child) {
  if (parent.empty()) return std::string(child);
  if (child.empty()) return std::string(parent);
  std::string r(parent);
  r += '\\';
  r += child;
  return r;
}

// "A\B" gives "A"; a top-level "A" gives "", the root.
std::string parent_of(std::string_view path) {
  auto slash = path.rfind('\\');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// A subkey argument as a relative path: parts of 1-255 units, no empty part
// (a trailing backslash is allowed); false for anything else.
bool relative_path(LPCWSTR subkey, std::string* out) {
  out->clear();
  // Null and empty both mean the key itself, passed on as an empty path.
  if (!subkey || !*subkey) return true;
  std::u16string_view s(subkey);
  // Just one trailing backslash is dropped. A lone "\" or a doubled one at the end still leaves an
  // empty part, which the loop refuses.
  if (s.back() == u'\\') s.remove_suffix(1);
  std::size_t start = 0;
  // The bound includes s.size() so that an empty last part is seen too. For "A\B" start goes 0, 2,
  // 4 and the loop ends.
  while (start <= s.size()) {
    std::size_t end = s.find(u'\\', start);
    if (end == std::u16string_view::npos) end = s.size();
    if (end == start || end - start > kMaxKeyNameLength) return false;
    start = end + 1;
  }
  auto utf8 = zenq::utf::utf16_to_utf8_strict(s);
  if (!utf8) return false;
  *out = std::move(*utf8);
  return true;
}

// A null or empty name is the key's default value, stored under the name "". A name is not a path,
// so backslashes in it are ordinary characters.
bool value_name(LPCWSTR name, std::string* out) {
  out->clear();
  if (!name || !*name) return true;
  std::u16string_view s(name);
  if (s.size() > 16383) return false;
  auto utf8 = zenq::utf::utf16_to_utf8_strict(s);
  if (!utf8) return false;
  *out = std::move(*utf8);
  return true;
}

bool is_predefined(HKEY key) {
  return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE;
}

// Handles handed out and not yet closed; a handle is used only when it is
// found here.
struct Handles {
  std::mutex mutex;
  std::map<HKEY, std::unique_ptr<RegistryKey>> open;
  // What HKEY_CLASSES_ROOT stands for while an override is in force, otherwise null. The mutex
  // guards it as well.
  std::unique_ptr<RegistryKey> classes_override;
};
Handles& handles() {
  // Built on first use, so a call made while other static objects are being initialised finds it
  // ready.
  static Handles h;
  return h;
}

// A copy of the key a handle names; false for an unknown handle.
bool lookup(HKEY key, RegistryKey* out) {
  // The copy shares the database pointers, so a call can finish its work even if another thread
  // closes the handle meanwhile.
  Handles& h = handles();
  std::lock_guard<std::mutex> lock(h.mutex);
  auto it = h.open.find(key);
  if (it == h.open.end()) return false;
  *out = *it->second;
  return true;
}

HKEY hand_out(RegistryKey key) {
  auto owned = std::make_unique<RegistryKey>(std::move(key));
  // Moving the unique_ptr into the map does not move the key, so this address stays valid as the
  // handle until RegCloseKey.
  HKEY h = owned.get();
  Handles& all = handles();
  std::lock_guard<std::mutex> lock(all.mutex);
  all.open.emplace(h, std::move(owned));
  return h;
}

// Opens a location's database: writable (with the registry's tables), or
// for reading (null with ERROR_SUCCESS when the location has none yet).
LSTATUS open_location(Location location, bool writable, std::shared_ptr<db::Database>* out) {
  DWORD error = ERROR_SUCCESS;
  auto d = db::Database::open(location, writable ? db::Access::ReadWriteSettings : db::Access::ReadOnly, &error);
  if (!d) {
    if (!writable && error == ERROR_FILE_NOT_FOUND) {
      out->reset();
      return ERROR_SUCCESS;
    }
    // A failure that brings no error code must not come back as ERROR_SUCCESS with nothing opened.
    return static_cast<LSTATUS>(error ? error : ERROR_ACCESS_DENIED);
  }
  try {
    // Tables are created on the writing path alone. A reader that finds none gets a null pointer,
    // the same as for a missing database.
    if (writable) d->ensure_schema(kSchema);
    else if (d->schema_version(kSchema.component) == 0) d.reset();  // no registry in it yet
  } catch (const db::DatabaseError& e) {
    return static_cast<LSTATUS>(e.platform_error());
  }
  *out = std::move(d);
  return ERROR_SUCCESS;
}

// Makes the key and its missing parents; created says whether the key
// itself was new.
void create_path(db::Database* d, const std::string& path, bool* created) {
  *created = false;
  // For "A\B" the loop inserts "A" and then "A\B", parents first. A row that exists keeps its
  // first spelling. created is overwritten in each round, so in the end it speaks of the last part
  // only.
  db::Statement ins =
      d->prepare("INSERT INTO registry_keys (folded, path, parent) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING");
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('\\', pos);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(0, end);
    ins.reset();
    ins.bind(1, fold(part)).bind(2, part).bind(3, fold(parent_of(part))).run();
    *created = sqlite3_changes(d->handle()) > 0;
    pos = end + 1;
  }
}

// The key a handle argument stands for, predefined keys resolved (opening
// their databases as asked).
LSTATUS resolve(HKEY key, bool writable, RegistryKey* out) {
  if (!key) return ERROR_INVALID_HANDLE;
  // An ordinary handle comes back as it was opened, whatever writable asks for, so a caller that
  // wants to change something must still test out->writable.
  if (!is_predefined(key)) {
    if (!lookup(key, out)) return ERROR_INVALID_HANDLE;
    return ERROR_SUCCESS;
  }
  *out = RegistryKey{};
  if (key == HKEY_CLASSES_ROOT) {
    {
      Handles& h = handles();
      std::lock_guard<std::mutex> lock(h.mutex);
      // An override replaces both the merged view and the redirection to the machine's classes
      // below. One that was opened for reading refuses changes.
      if (h.classes_override) {
        *out = *h.classes_override;
        if (writable && !out->writable) return ERROR_ACCESS_DENIED;
        return ERROR_SUCCESS;
      }
    }
    if (writable) {
      // A change through the classes root is a change for all users.
      out->view = RegistryKey::View::machine;
      out->path = kClassesPath;
      out->writable = true;
      LSTATUS r = open_location(Location::LocalMachine, true, &out->db);
      if (r != ERROR_SUCCESS) return r;
      // The classes key itself exists from then on.
      try {
        bool created = false;
        out->db->transaction([&] { create_path(out->db.get(), out->path, &created); });
      } catch (const db::DatabaseError& e) {
        return static_cast<LSTATUS>(e.platform_error());
      }
      return ERROR_SUCCESS;
    }
    // writable stays false here, so a change through a handle on the merged view is refused later.
    out->view = RegistryKey::View::merged;
    // A side that cannot be read counts as empty.
    if (open_location(Location::CurrentUser, false, &out->user_db) != ERROR_SUCCESS) out->user_db.reset();
    if (open_location(Location::LocalMachine, false, &out->machine_db) != ERROR_SUCCESS) out->machine_db.reset();
    return ERROR_SUCCESS;
  }
  out->view = key == HKEY_CURRENT_USER ? RegistryKey::View::user : RegistryKey::View::machine;
  out->writable = writable;
  // When reading, out->db may be null although the result is ERROR_SUCCESS; sides() then gives an
  // empty list.
  return open_location(key == HKEY_CURRENT_USER ? Location::CurrentUser : Location::LocalMachine, writable, &out->db);
}

// ---- storage of one location

struct Side {
  // Borrowed from the RegistryKey that sides() was given, so a Side must not outlive that key.
  db::Database* d;
  std::string path;  // the key's path in that location
};

// Finds the key by its folded path and returns the stored spelling. A null database counts as one
// without the key.
std::optional<std::string> stored_path(db::Database* d, const std::string& path) {
  if (!d) return std::nullopt;
  db::Statement q = d->prepare("SELECT path FROM registry_keys WHERE folded = ?1");
  q.bind(1, fold(path));
  if (!q.step()) return std::nullopt;
  return q.column_text(0);
}

// The sides of a key in read order (the user's first in the merged view).
std::vector<Side> sides(const RegistryKey& k) {
  std::vector<Side> r;
  if (k.view == RegistryKey::View::merged) {
    // The path "CLSID" becomes "Software\Classes\CLSID" on both sides. The order matters:
    // find_value and the enumerations let the first side win.
    if (k.user_db) r.push_back({k.user_db.get(), join(kClassesPath, k.path)});
    if (k.machine_db) r.push_back({k.machine_db.get(), join(kClassesPath, k.path)});
  } else if (k.db) {
    r.push_back({k.db.get(), k.path});
  }
  return r;
}

bool key_exists(const RegistryKey& k) {
  // A location's root exists even without a database behind it. The merged root exists only when
  // at least one side stores Software\Classes.
  if (k.path.empty() && k.view != RegistryKey::View::merged) return true;
  for (const Side& s : sides(k))
    if (stored_path(s.d, s.path)) return true;
  return false;
}



// Runs a storage step, turning database failures into error values.
template <class F>
LSTATUS guarded(F&& step) {
  // An error value returned by step passes through unchanged. Exceptions other than these two
  // kinds go on to the caller.
  try {
    return step();
  } catch (const db::DatabaseError& e) {
    return static_cast<LSTATUS>(e.platform_error());
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// The key for a change: ERROR_ACCESS_DENIED for a handle opened for reading.
LSTATUS resolve_writable(HKEY key, RegistryKey* out) {
  LSTATUS r = resolve(key, true, out);
  if (r != ERROR_SUCCESS) return r;
  // Success also promises a non-null db, so the callers use it without a test.
  return out->writable && out->db ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// The requested rights shrink to one flag: any of these opens the location for writing, anything
// else for reading.
bool writes_in(REGSAM access) { return (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | 0x00010000 /* DELETE */)) != 0; }

struct StoredValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;  // as the W calls hand it out
  std::string name;
};

StoredValue read_row(const db::Statement& q, int type_col, int data_col) {
  StoredValue v;
  v.type = static_cast<DWORD>(q.column_int(type_col));
  if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) {
    std::u16string text = zenq::utf::utf8_to_utf16(q.column_text(data_col));
    // RegSetValueExW strips final zeros before storing, and one is put back here. An empty string
    // is therefore handed out as two bytes.
    text.push_back(u'\0');
    v.bytes.resize(text.size() * sizeof(char16_t));
    std::memcpy(v.bytes.data(), text.data(), v.bytes.size());
  } else if (v.type == REG_DWORD) {
    const std::uint32_t n = static_cast<std::uint32_t>(q.column_int(data_col));
    // Low byte first on any host: 0x12345678 becomes 78 56 34 12.
    v.bytes = {static_cast<BYTE>(n), static_cast<BYTE>(n >> 8), static_cast<BYTE>(n >> 16), static_cast<BYTE>(n >> 24)};
  } else {
    v.bytes = q.column_blob(data_col);
  }
  return v;
}

// The value of the first side that has it.
std::optional<StoredValue> find_value(const RegistryKey& k, const std::string& name) {
  // A value in the user's classes hides the machine's value of the same name, type and data
  // together.
  for (const Side& s : sides(k)) {
    db::Statement q = s.d->prepare("SELECT type, data, name FROM registry_values WHERE key = ?1 AND folded = ?2");
    q.bind(1, fold(s.path)).bind(2, fold(name));
    if (q.step()) {
      StoredValue v = read_row(q, 0, 1);
      v.name = q.column_text(2);
      return v;
    }
  }
  return std::nullopt;
}

LSTATUS copy_out(const std::vector<BYTE>& bytes, BYTE* data, DWORD* size) {
  // size is the buffer's capacity on entry and the value's length on return. With 10 bytes to
  // deliver and room for 4, size becomes 10, data stays untouched and the result is
  // ERROR_MORE_DATA.
  const DWORD need = static_cast<DWORD>(bytes.size());
  if (!size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  if (!data) {
    *size = need;
    return ERROR_SUCCESS;
  }
  if (*size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  if (need) std::memcpy(data, bytes.data(), need);
  *size = need;
  return ERROR_SUCCESS;
}

LSTATUS copy_name(const std::string& utf8, LPWSTR name, DWORD* name_size) {
  if (!name || !name_size) return ERROR_INVALID_PARAMETER;
  std::u16string wide = zenq::utf::utf8_to_utf16(utf8);
  // The count includes the final zero on entry but not on return: "CLSID" needs room for 6 and
  // reports 5. When the buffer is too small the count is left as it was.
  if (*name_size < wide.size() + 1) return ERROR_MORE_DATA;
  std::memcpy(name, wide.data(), wide.size() * sizeof(char16_t));
  name[wide.size()] = 0;
  *name_size = static_cast<DWORD>(wide.size());
  return ERROR_SUCCESS;
}

void delete_tree_rows(db::Database* d, const std::string& path, bool keep_key) {
  const std::string f = fold(path);
  // The root's row has to stay because its values refer to it, so keep_key plays no part and its
  // values are deleted separately.
  if (f.empty()) {
    d->prepare("DELETE FROM registry_keys WHERE folded <> ''").run();
    d->prepare("DELETE FROM registry_values WHERE key = ''").run();
    return;
  }
  // Below the key: every path that starts with "key\" ('\' + 1 is ']').
  db::Statement below = d->prepare("DELETE FROM registry_keys WHERE folded > ?1 AND folded < ?2");
  // For "a" the range lies between "a\" and "a]": "a\b" and "a\b\c" are inside, "a" and "ab" are
  // not. The values of these keys are left to the table's ON DELETE CASCADE, which SQLite applies
  // while foreign keys are enabled on the connection.
  below.bind(1, f + "\\").bind(2, f + "]").run();
  if (!keep_key) {
    db::Statement self = d->prepare("DELETE FROM registry_keys WHERE folded = ?1");
    self.bind(1, f).run();
  } else {
    // The key's row stays, so no cascade is triggered and its own values need a statement of their
    // own.
    db::Statement values = d->prepare("DELETE FROM registry_values WHERE key = ?1");
    values.bind(1, f).run();
  }
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subkey, DWORD, REGSAM access, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::string rel;
  if (!relative_path(subkey, &rel)) return ERROR_INVALID_PARAMETER;
  return guarded([&]() -> LSTATUS {
    RegistryKey k;
    // For HKEY_CLASSES_ROOT without an override the rights pick the view: a writing right gives
    // the machine's classes, reading alone gives the merged view.
    LSTATUS r = resolve(key, writes_in(access), &k);
    if (r != ERROR_SUCCESS) return r;
    // resolve() lets a read-only ordinary handle pass, so it is stopped here.
    if (writes_in(access) && !k.writable) return ERROR_ACCESS_DENIED;
    k.path = join(k.path, rel);
    if (!key_exists(k)) return ERROR_FILE_NOT_FOUND;
    *result = hand_out(std::move(k));
    return ERROR_SUCCESS;
  });
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subkey, DWORD, LPWSTR, DWORD, REGSAM, void*, PHKEY result,
                        DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::string rel;
  if (!relative_path(subkey, &rel)) return ERROR_INVALID_PARAMETER;
  return guarded([&]() -> LSTATUS {
    RegistryKey k;
    // The requested rights are not looked at: this call needs a writable parent even when the key
    // already exists.
    if (LSTATUS r = resolve_writable(key, &k); r != ERROR_SUCCESS) return r;
    k.path = join(k.path, rel);
    bool created = false;
    // An empty path is a location's root, whose row comes with the schema, so it is reported as an
    // existing key.
    if (!k.path.empty()) k.db->transaction([&] { create_path(k.db.get(), k.path, &created); });
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = hand_out(std::move(k));
    return ERROR_SUCCESS;
  });
}

LSTATUS RegCloseKey(HKEY key) {
  if (is_predefined(key)) return ERROR_SUCCESS;
  Handles& h = handles();
  // Declared before the lock and so destroyed after it is released: if this was the last reference
  // to a database, the database is let go outside the mutex.
  std::unique_ptr<RegistryKey> owned;
  std::lock_guard<std::mutex> lock(h.mutex);
  auto it = h.open.find(key);
  if (it == h.open.end()) return ERROR_INVALID_HANDLE;
  owned = std::move(it->second);
  h.open.erase(it);
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  std::string n;
  if (!value_name(name, &n)) return ERROR_INVALID_PARAMETER;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  return guarded([&]() -> LSTATUS {
    RegistryKey k;
    LSTATUS r = resolve(key, false, &k);
    if (r != ERROR_SUCCESS) return r;
    std::optional<StoredValue> v = find_value(k, n);
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (type) *type = v->type;
    return copy_out(v->bytes, data, size);
  });
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  std::string n;
  if (!value_name(name, &n)) return ERROR_INVALID_PARAMETER;
  if (size && !data) return ERROR_INVALID_PARAMETER;
  return guarded([&]() -> LSTATUS {
    RegistryKey k;
    if (LSTATUS r = resolve_writable(key, &k); r != ERROR_SUCCESS) return r;
    db::Statement put = k.db->prepare(
        "INSERT INTO registry_values (key, folded, name, type, data) VALUES (?1, ?2, ?3, ?4, ?5)"
        " ON CONFLICT (key, folded) DO UPDATE SET name = excluded.name, type = excluded.type, data = excluded.data");
    // The folded key and name identify the row. The name is stored as given, and overwriting a
    // value also takes over the new spelling.
    put.bind(1, fold(k.path)).bind(2, fold(n)).bind(3, n).bind(4, static_cast<std::int64_t>(type));
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      if (size % 2) return ERROR_INVALID_PARAMETER;
      std::u16string text(size / 2, u'\0');
      // Copied bytewise because data need not be aligned for 16-bit units.
      if (size) std::memcpy(text.data(), data, size);
      while (!text.empty() && text.back() == u'\0') text.pop_back();
      // Final zeros are gone by now, so a zero found here lies inside the text, and a reader that
      // stops at the first zero would see the string cut short.
      if (text.find(u'\0') != std::u16string::npos) return ERROR_INVALID_PARAMETER;
      auto utf8 = zenq::utf::utf16_to_utf8_strict(text);
      if (!utf8) return ERROR_INVALID_PARAMETER;
      put.bind(5, std::string_view(*utf8));
    } else if (type == REG_DWORD) {
      if (size != 4) return ERROR_INVALID_PARAMETER;
      // Reverses the byte order read_row writes. Widening to 64 bits keeps 0xFFFFFFFF positive in
      // the table.
      std::uint32_t v = std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16 |
                        std::uint32_t{data[3]} << 24;
      put.bind(5, static_cast<std::int64_t>(v));
    } else if (type == REG_BINARY || type == REG_NONE) {
      put.bind_blob(5, data, size);
    } else {
      // Types other than the five handled above are refused before anything is written.
      return ERROR_INVALID_PARAMETER;
    }
    LSTATUS result = ERROR_SUCCESS;
    k.db->transaction([&] {
      // Check and insert share one transaction, so the key cannot disappear between them and leave
      // the value without its key.
      if (!stored_path(k.db.get(), k.path)) {
        result = ERROR_FILE_NOT_FOUND;  // the key was deleted under the handle
        return;
      }
      put.run();
    });
    return result;
  });
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name) {
  std::string n;
  if (!value_name(name, &n)) return ERROR_INVALID_PARAMETER;
  return guarded([&]() -> LSTATUS {
    RegistryKey k;
    if (LSTATUS r = resolve_writable(key, &k); r != ERROR_SUCCESS) return r;
    db::Statement del = k.db->prepare("DELETE FROM registry_values WHERE key = ?1 AND folded = ?2");
    del.bind(1, fold(k.path)).bind(2, fold(n));
    bool gone = false;
    k.db->transaction([&] {
      del.run();
      // sqlite3_changes speaks of the connection's latest change, so it has to be read right after
      // run() and inside the transaction.
      gone = sqlite3_changes(k.db->handle()) > 0;
    });
    return gone ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

namespace {

// Serves RegDeleteKeyW, which takes a single key without subkeys, and RegDeleteTreeW, which takes
// whatever lies below as well. Results are set inside the transaction and returned after it.
LSTATUS delete_key(HKEY key, LPCWSTR subkey, bool tree) {
  std::string rel;
  if (!relative_path(subkey, &rel)) return ERROR_INVALID_PARAMETER;
  return guarded([&]() -> LSTATUS {
    RegistryKey k;
    if (LSTATUS r = resolve_writable(key, &k); r != ERROR_SUCCESS) return r;
    const std::string path = join(k.path, rel);
    // RegDeleteKeyW needs a subkey: the key itself (or the root) stays.
    if (!tree && (rel.empty() || path.empty())) return ERROR_INVALID_PARAMETER;
    LSTATUS result = ERROR_SUCCESS;
    k.db->transaction([&] {
      if (!path.empty() && !stored_path(k.db.get(), path)) {
        result = ERROR_FILE_NOT_FOUND;
        return;
      }
      if (!tree) {
        // One row is enough to know. A key that still has subkeys is refused and nothing is
        // changed.
        db::Statement children = k.db->prepare("SELECT 1 FROM registry_keys WHERE parent = ?1 AND folded <> ''");
        children.bind(1, fold(path));
        if (children.step()) {
          result = ERROR_ACCESS_DENIED;
          return;
        }
      }
      // A tree deleted through a subkey goes with its key; without one,
      // only what is below the key goes.
      delete_tree_rows(k.db.get(), path, tree && rel.empty());
    });
    return result;
  });
}

}  // namespace

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subkey) {
  if (!subkey || !*subkey) return ERROR_INVALID_PARAMETER;
  return delete_key(key, subkey, false);
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subkey) { return delete_key(key, subkey, true); }

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* name_size, DWORD*, LPWSTR, DWORD*, void*) {
  if (!name || !name_size) return ERROR_INVALID_PARAMETER;
  return guarded([&]() -> LSTATUS {
    RegistryKey k;
    LSTATUS r = resolve(key, false, &k);
    if (r != ERROR_SUCCESS) return r;
    // The union of the sides' subkeys, in folded-name order, the first
    // side's spelling kept.
    std::map<std::string, std::string> names;
    // The list is built anew for each call, so an index holds only while the keys stay the same.
    // After deleting entry 0, the former entry 1 is at index 0.
    for (const Side& s : sides(k)) {
      // The root's row has "" as its parent too; without the second condition the root would be
      // listed among its own subkeys.
      db::Statement q = s.d->prepare("SELECT folded, path FROM registry_keys WHERE parent = ?1 AND folded <> ''");
      q.bind(1, fold(s.path));
      while (q.step()) {
        std::string path = q.column_text(1);
        auto slash = path.rfind('\\');
        std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
        // emplace leaves an existing entry alone, so a key present on both sides is listed once.
        names.emplace(fold(leaf), leaf);
      }
    }
    if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
    auto it = names.begin();
    std::advance(it, index);
    return copy_name(it->second, name, name_size);
  });
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* name_size, DWORD*, DWORD* type, BYTE* data,
                      DWORD* size) {
  if (!name || !name_size) return ERROR_INVALID_PARAMETER;
  return guarded([&]() -> LSTATUS {
    RegistryKey k;
    LSTATUS r = resolve(key, false, &k);
    if (r != ERROR_SUCCESS) return r;
    // Sorted by folded name, which puts the default value, if it is set, first under its empty
    // name.
    std::map<std::string, StoredValue> values;
    for (const Side& s : sides(k)) {
      db::Statement q = s.d->prepare("SELECT folded, name, type, data FROM registry_values WHERE key = ?1");
      q.bind(1, fold(s.path));
      while (q.step()) {
        StoredValue v = read_row(q, 2, 3);
        v.name = q.column_text(1);
        // The first side's entry stays, which matches the choice find_value makes for the same
        // name.
        values.emplace(q.column_text(0), std::move(v));
      }
    }
    if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
    auto it = values.begin();
    std::advance(it, index);
    // The name goes out before the data, so with a data buffer that is too small the name and type
    // are already filled in when ERROR_MORE_DATA is returned.
    LSTATUS n = copy_name(it->second.name, name, name_size);
    if (n != ERROR_SUCCESS) return n;
    if (type) *type = it->second.type;
    return copy_out(it->second.bytes, data, size);
  });
}

LSTATUS RegOverridePredefKey(HKEY key, HKEY new_key) {
  if (key != HKEY_CLASSES_ROOT) return ERROR_INVALID_HANDLE;
  std::unique_ptr<RegistryKey> copy;
  if (new_key) {
    RegistryKey k;
    // Done before the lock is taken: for HKEY_CLASSES_ROOT resolve() locks the same mutex, which
    // is not recursive, and would hang.
    LSTATUS r = guarded([&] { return resolve(new_key, false, &k); });
    if (r != ERROR_SUCCESS) return r;
    // An override has to be a key of a single location, so the two-sided view is refused.
    if (k.view == RegistryKey::View::merged) return ERROR_INVALID_HANDLE;
    copy = std::make_unique<RegistryKey>(std::move(k));
  }
  Handles& h = handles();
  std::lock_guard<std::mutex> lock(h.mutex);
  // A null new_key leaves no override and brings the usual behaviour back. The former override
  // ends up in copy, which is destroyed after the lock is released.
  std::swap(h.classes_override, copy);
  return ERROR_SUCCESS;
}

LSTATUS RegRunTransaction(HKEY key, const std::function<LSTATUS()>& body) {
  struct Abort {
    LSTATUS status;
  };
  // A predefined key would give the body's handles connections of their own.
  if (is_predefined(key)) return ERROR_INVALID_HANDLE;
  return guarded([&]() -> LSTATUS {
    // Handles the body opens from key copy this database pointer, so their changes run on the same
    // connection and belong to the transaction.
    RegistryKey k;
    if (LSTATUS r = resolve_writable(key, &k); r != ERROR_SUCCESS) return r;
    try {
      k.db->transaction([&] {
        LSTATUS s = body();
        // Throwing carries the body's error out through transaction(), so the block does not end
        // normally and the changes are not kept. The catch below turns it back into a status.
        if (s != ERROR_SUCCESS) throw Abort{s};
      });
    } catch (const Abort& a) {
      return a.status;
    }
    return ERROR_SUCCESS;
  });
}

namespace zenq::registry {

LSTATUS read_string(HKEY key, std::u16string_view subkey, std::u16string_view name, std::u16string* out) {
  out->clear();
  Key sub;
  // A string view need not end in a zero, which the calls below expect, so owned copies are made.
  const std::u16string sub_text(subkey), name_text(name);
  HKEY where = key;
  if (!subkey.empty()) {
    LSTATUS s = RegOpenKeyExW(key, sub_text.c_str(), 0, KEY_READ, sub.out());
    if (s != ERROR_SUCCESS) return s;
    where = sub.get();
  }
  DWORD type = 0, size = 0;
  // The first call asks for type and size, the second fetches the data. If the value grows in
  // between, the second returns ERROR_MORE_DATA and that is passed on.
  LSTATUS s = RegQueryValueExW(where, name_text.c_str(), nullptr, &type, nullptr, &size);
  if (s != ERROR_SUCCESS) return s;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  std::u16string text(size / 2, u'\0');
  s = RegQueryValueExW(where, name_text.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
  if (s != ERROR_SUCCESS) return s;
  // size now holds what was really delivered, which can be less than the first call announced.
  text.resize(size / 2);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  *out = std::move(text);
  return ERROR_SUCCESS;
}

LSTATUS write_string(HKEY key, std::u16string_view name, std::u16string_view value) {
  const std::u16string name_text(name), value_text(value);
  // The size counts the final zero that c_str() supplies: "ab" is passed as 6 bytes.
  return RegSetValueExW(key, name_text.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value_text.c_str()),
                        static_cast<DWORD>((value_text.size() + 1) * sizeof(char16_t)));
}

}  // namespace zenq::registry
