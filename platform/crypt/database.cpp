#include "platform/crypt/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "platform/hex.h"

namespace zenq::db {
namespace {

constexpr int kBusyTimeoutMs = 15000;

// One SQLite connection, closed on destruction unless released.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { if (db_) sqlite3_close_v2(db_); }
  sqlite3** out() { return &db_; }
  sqlite3* get() const { return db_; }
  sqlite3* release() { sqlite3* d = db_; db_ = nullptr; return d; }

 private:
  sqlite3* db_ = nullptr;
};

bool access_refused(int rc) {
  int primary = rc & 0xFF;
  return primary == SQLITE_READONLY || primary == SQLITE_PERM || primary == SQLITE_CANTOPEN ||
         primary == SQLITE_AUTH;
}

// file: URI of a path, for the immutable read-only fallback.
std::string file_uri(const std::string& path) {
  const char* hex = zenq::hex::kUpperDigits;
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (c == '?' || c == '#' || c == '%' || c < 0x20 || c >= 0x7F) {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri;
}

// The database file is made private to the user before SQLite sees it; the
// write-ahead log and shared-memory files take the same mode from it.
DWORD create_private_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM || errno == EROFS) return ERROR_ACCESS_DENIED;
    if (errno == ELOOP) return ERROR_ACCESS_DENIED;
    return ERROR_PATH_NOT_FOUND;
  }
  ::close(fd);
  return ERROR_SUCCESS;
}

void configure(sqlite3* db) {
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
}

}  // namespace

DatabaseError::DatabaseError(int sqlite_code, const std::string& what)
    : std::runtime_error(what), code_(sqlite_code) {}

DWORD DatabaseError::platform_error() const {
  switch (code_ & 0xFF) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return kErrorBusy;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CANTOPEN:
      return ERROR_PATH_NOT_FOUND;
    case SQLITE_FULL:
      return ERROR_WRITE_PROTECT;
    default:
      return ERROR_INVALID_DATA;
  }
}

// ---------------------------------------------------------------------------
// Statement

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  if (sql.size() > INT_MAX) throw DatabaseError(SQLITE_TOOBIG, "statement too long");
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &stmt_, nullptr);
  if (rc != SQLITE_OK) throw DatabaseError(rc, sqlite3_errmsg(db));
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) throw DatabaseError(rc, sqlite3_errmsg(db_));
}

Statement& Statement::bind(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
  // A zero-length blob is still a blob, not NULL.
  static const char empty = 0;
  check_bind(sqlite3_bind_blob64(stmt_, index, size ? data : &empty, size, SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_null(int index) {
  check_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string msg = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  throw DatabaseError(rc, msg);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::column_text(int column) const {
  const unsigned char* t = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::uint8_t> Statement::column_blob(int column) const {
  const void* b = sqlite3_column_blob(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  if (!b || n <= 0) return {};
  const auto* p = static_cast<const std::uint8_t*>(b);
  return std::vector<std::uint8_t>(p, p + n);
}

// ---------------------------------------------------------------------------
// Database

Database::Database(profile::Location location, sqlite3* db, bool read_only)
    : location_(location), db_(db), read_only_(read_only) {}

Database::~Database() { sqlite3_close_v2(db_); }

void Database::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw DatabaseError(rc, msg);
  }
}

std::shared_ptr<Database> Database::open(profile::Location location, Access access, DWORD* error) {
  DWORD dummy = 0;
  if (!error) error = &dummy;
  *error = ERROR_SUCCESS;
  const std::string path = profile::database_path(location);

  if (access == Access::ReadWrite || access == Access::ReadWriteSettings) {
    if (access == Access::ReadWrite && profile::read_policy(location).store_read_only) {
      *error = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    if (DWORD e = profile::ensure_home(location); e != ERROR_SUCCESS) {
      *error = e;
      return nullptr;
    }
    if (DWORD e = create_private_file(path); e != ERROR_SUCCESS) {
      *error = e;
      return nullptr;
    }
    Connection c;
    int rc = sqlite3_open_v2(path.c_str(), c.out(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
      *error = access_refused(rc) ? ERROR_ACCESS_DENIED : DatabaseError(rc, "").platform_error();
      return nullptr;
    }
    // SQLite quietly falls back to reading a file it may not write.
    if (sqlite3_db_readonly(c.get(), "main") != 0) {
      *error = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    configure(c.get());
    std::shared_ptr<Database> db(new Database(location, c.release(), false));
    // Another process making the same new database holds it for a moment in
    // ways the busy timeout does not cover (the switch to the log mode):
    // those moments are waited out here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
      try {
        // The log mode needs a writable folder for the log files; a folder
        // that refuses them makes the location read-only.
        std::string mode;
        {
          Statement wal = db->prepare("PRAGMA journal_mode=WAL");
          if (wal.step()) mode = wal.column_text(0);
        }
        if (mode != "wal") {
          *error = ERROR_ACCESS_DENIED;
          return nullptr;
        }
        db->exec("PRAGMA synchronous=FULL");
        // Touch the write lock once so that a location whose files cannot
        // be written fails here rather than at its first change.
        db->transaction([&] {
          db->exec("CREATE TABLE IF NOT EXISTS schema_versions ("
                   " component TEXT PRIMARY KEY,"
                   " version INTEGER NOT NULL)");
        });
        break;
      } catch (const DatabaseError& e) {
        const int primary = e.sqlite_code() & 0xFF;
        if ((primary == SQLITE_BUSY || primary == SQLITE_LOCKED) && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        *error = access_refused(e.sqlite_code()) ? ERROR_ACCESS_DENIED : e.platform_error();
        return nullptr;
      }
    }
    return db;
  }

  // Read-only: never create anything.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    *error = (errno == EACCES) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  Connection c;
  int rc = sqlite3_open_v2(path.c_str(), c.out(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  bool usable = rc == SQLITE_OK;
  if (usable) {
    configure(c.get());
    // A log-mode database whose shared-memory file cannot be made (read-only
    // folder or file system) refuses even readers; see whether it reads.
    // A database another process is making right now is only busy.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
      rc = sqlite3_exec(c.get(), "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
      const int primary = rc & 0xFF;
      if ((primary == SQLITE_BUSY || primary == SQLITE_LOCKED) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      break;
    }
    usable = rc == SQLITE_OK;
    if (!usable && !access_refused(rc)) {
      *error = DatabaseError(rc, "").platform_error();
      return nullptr;
    }
  }
  if (!usable) {
    // Nobody can be writing such a database: read it as immutable.
    Connection fallback;
    rc = sqlite3_open_v2((file_uri(path) + "?mode=ro&immutable=1").c_str(), fallback.out(),
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
      *error = access_refused(rc) ? ERROR_ACCESS_DENIED : DatabaseError(rc, "").platform_error();
      return nullptr;
    }
    configure(fallback.get());
    rc = sqlite3_exec(fallback.get(), "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      *error = access_refused(rc) ? ERROR_ACCESS_DENIED : DatabaseError(rc, "").platform_error();
      return nullptr;
    }
    return std::shared_ptr<Database>(new Database(location, fallback.release(), true));
  }
  return std::shared_ptr<Database>(new Database(location, c.release(), true));
}

int Database::schema_version(const char* component) {
  Statement has = prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'schema_versions'");
  if (!has.step()) return 0;
  Statement q = prepare("SELECT version FROM schema_versions WHERE component = ?1");
  q.bind(1, std::string_view(component));
  return q.step() ? static_cast<int>(q.column_int(0)) : 0;
}

void Database::ensure_schema(const Schema& schema) {
  if (read_only_) throw DatabaseError(SQLITE_READONLY, "database is read-only");
  transaction([&] {
    // Read inside the write transaction: another process may have migrated
    // the database since this connection looked.
    int have = schema_version(schema.component);
    if (have > schema.version())
      throw DatabaseError(SQLITE_MISMATCH, std::string("database holds a newer ") + schema.component + " schema");
    for (int v = have; v < schema.version(); ++v) exec(schema.steps[static_cast<std::size_t>(v)]);
    if (have != schema.version()) {
      Statement up = prepare(
          "INSERT INTO schema_versions (component, version) VALUES (?1, ?2)"
          " ON CONFLICT (component) DO UPDATE SET version = excluded.version");
      up.bind(1, std::string_view(schema.component)).bind(2, schema.version());
      up.run();
    }
  });
}

// ---------------------------------------------------------------------------
// Transaction

Database::Transaction::Transaction(Database& db) : db_(db), outer_(db.depth_ == 0) {
  if (outer_) db_.exec("BEGIN IMMEDIATE");
  ++db_.depth_;
}

void Database::Transaction::commit() {
  if (done_) return;
  if (outer_) db_.exec("COMMIT");
  done_ = true;
  --db_.depth_;
}

Database::Transaction::~Transaction() {
  if (done_) return;
  --db_.depth_;
  if (outer_) sqlite3_exec(db_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace zenq::db
