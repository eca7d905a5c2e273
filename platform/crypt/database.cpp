#include "platform/crypt/database.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <climits>
#include <thread>

#include "platform/hex.h"

namespace zenq::db {

// The process's connection to one database file, shared by every handle on
// it.
class Connection {
 public:
  Connection(sqlite3* db, bool read_only, const struct stat& file)
      : db(db), read_only(read_only), device(file.st_dev), inode(file.st_ino), process(::getpid()) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // A connection inherited over fork belongs to the parent: closing it here
  // would release its locks under the parent and may checkpoint behind it.
  ~Connection() {
    if (ours()) sqlite3_close_v2(db);
  }
  bool ours() const { return process == ::getpid(); }

  sqlite3* const db;
  const bool read_only;  // opened for reading only
  const dev_t device;
  const ino_t inode;
  const pid_t process;
  // Held by a running statement and by a transaction for their whole run.
  std::recursive_mutex mu;
  // Guarded by mu: nested transactions of the thread holding it, and
  // whether commits now wait for the disk (synchronous=FULL).
  int depth = 0;
  bool durable = true;
};

namespace {

constexpr int kBusyTimeoutMs = 15000;

// A SQLite connection being opened, closed on destruction unless released.
class Opening {
 public:
  Opening() = default;
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;
  ~Opening() { if (db_) sqlite3_close_v2(db_); }
  sqlite3** out() { return &db_; }
  sqlite3* get() const { return db_; }
  sqlite3* release() { sqlite3* d = db_; db_ = nullptr; return d; }

 private:
  sqlite3* db_ = nullptr;
};

// The connections of this process, by database path. Only weak references:
// a connection closes with its last handle. Never destroyed, since handles
// kept in objects of static or thread storage may close after it would be.
struct Connections {
  std::mutex mu;
  struct Slot {
    std::string path;
    std::weak_ptr<Connection> connection;
  };
  std::vector<Slot> slots;
};

Connections& connections() {
  static Connections* all = [] {
    auto* c = new Connections;
    // A fork while another thread looks a connection up leaves the child a
    // lock nobody will release: the fork waits for the look-up instead.
    pthread_atfork([] { connections().mu.lock(); }, [] { connections().mu.unlock(); },
                   [] { connections().mu.unlock(); });
    return c;
  }();
  return *all;
}

// The file at path (not following a symbolic link) is the connection's.
bool same_file(const Connection& c, const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == c.device && st.st_ino == c.inode;
}

// Whether c serves a user that needs to write (or only to read) path.
bool serves(const Connection& c, bool writer) { return c.ours() && (!writer || !c.read_only); }

// The process's connection to path when there is one that serves.
std::shared_ptr<Connection> find_shared(const std::string& path, bool writer) {
  Connections& all = connections();
  std::lock_guard lock(all.mu);
  for (auto& slot : all.slots) {
    if (slot.path != path) continue;
    std::shared_ptr<Connection> c = slot.connection.lock();
    if (c && serves(*c, writer) && same_file(*c, path)) return c;
    return nullptr;
  }
  return nullptr;
}

// Makes a new connection the process's connection to path, unless another
// thread has meanwhile made one that serves as well, which is returned
// instead (the new one then closes). A connection that can write replaces
// one that can only read: later readers share the writer's.
std::shared_ptr<Connection> share(const std::string& path, std::shared_ptr<Connection> made) {
  Connections& all = connections();
  std::lock_guard lock(all.mu);
  for (auto it = all.slots.begin(); it != all.slots.end();) {
    if (it->path != path) {
      it = it->connection.expired() ? all.slots.erase(it) : it + 1;
      continue;
    }
    std::shared_ptr<Connection> c = it->connection.lock();
    if (c && serves(*c, !made->read_only) && c->device == made->device && c->inode == made->inode) return c;
    it->connection = made;
    return made;
  }
  all.slots.push_back({path, made});
  return made;
}

std::shared_ptr<Connection> connection_of(sqlite3* db, bool read_only, const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) st = {};
  return std::make_shared<Connection>(db, read_only, st);
}

// A row callback of sqlite3_exec keeping the first column's text in a
// std::string.
int first_column(void* out, int n, char** values, char**) {
  if (n > 0 && values[0]) *static_cast<std::string*>(out) = values[0];
  return 0;
}

// Runs SQL text, handing each row to row (when given) with arg.
void run_sql(sqlite3* db, const char* sql, int (*row)(void*, int, char**, char**) = nullptr, void* arg = nullptr) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, row, arg, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw DatabaseError(rc, msg);
  }
}

DWORD errno_error(int e) {
  return e == ENOENT ? ERROR_FILE_NOT_FOUND : (e == EACCES || e == EPERM || e == EROFS) ? ERROR_ACCESS_DENIED
                                                                                         : ERROR_PATH_NOT_FOUND;
}

// A shared connection serves a new writer only while the location can still
// be written: the file and its folder, as a new connection would need them.
DWORD still_writable(const std::string& path, profile::Location location) {
  for (const std::string& p : {path, profile::home(location)})
    if (::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) != 0) return errno_error(errno);
  return ERROR_SUCCESS;
}

bool access_refused(int rc) {
  int primary = rc & 0xFF;
  return primary == SQLITE_READONLY || primary == SQLITE_PERM || primary == SQLITE_CANTOPEN ||
         primary == SQLITE_AUTH;
}

// file: URI of a path, for the read-only fallback.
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

// The database file gets the location's mode before SQLite sees it (private
// to the user, or readable by everyone for the machine); the write-ahead log
// and shared-memory files take the same mode from it.
DWORD create_database_file(const std::string& path, profile::Location location) {
  const mode_t mode = static_cast<mode_t>(profile::file_mode(location));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM || errno == EROFS) return ERROR_ACCESS_DENIED;
    if (errno == ELOOP) return ERROR_ACCESS_DENIED;
    return ERROR_PATH_NOT_FOUND;
  }
  struct stat st{};
  if (location == profile::Location::LocalMachine && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
      (st.st_mode & 07777) != mode) {
    // Whatever the umask, or an earlier version's private mode.
    ::fchmod(fd, mode);
    for (const char* suffix : {"-wal", "-shm"}) ::chmod((path + suffix).c_str(), mode);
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

Statement::Statement(std::shared_ptr<Connection> connection, std::string_view sql, bool refuse_writes)
    : connection_(std::move(connection)), db_(connection_->db) {
  if (sql.size() > INT_MAX) throw DatabaseError(SQLITE_TOOBIG, "statement too long");
  std::lock_guard lock(connection_->mu);
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt_, nullptr);
  if (rc != SQLITE_OK) throw DatabaseError(rc, sqlite3_errmsg(db_));
  if (refuse_writes && stmt_ && !sqlite3_stmt_readonly(stmt_)) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw DatabaseError(SQLITE_READONLY, "the database is open for reading only");
  }
}

Statement::Statement(Statement&& o) noexcept
    : connection_(std::move(o.connection_)), db_(o.db_), stmt_(o.stmt_), running_(o.running_) {
  o.stmt_ = nullptr;
  o.running_ = false;
}

Statement::~Statement() {
  if (!connection_ || !connection_->ours()) return;  // moved from, or the parent's
  std::lock_guard lock(connection_->mu);
  sqlite3_finalize(stmt_);
  if (running_) connection_->mu.unlock();
}

void Statement::finish() {
  sqlite3_reset(stmt_);
  if (running_) {
    running_ = false;
    connection_->mu.unlock();
  }
}

void Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) throw DatabaseError(rc, sqlite3_errmsg(db_));
}

Statement& Statement::bind(int index, std::int64_t value) {
  std::lock_guard lock(connection_->mu);
  check_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  std::lock_guard lock(connection_->mu);
  check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
  // A zero-length blob is still a blob, not NULL.
  static const char empty = 0;
  std::lock_guard lock(connection_->mu);
  check_bind(sqlite3_bind_blob64(stmt_, index, size ? data : &empty, size, SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_null(int index) {
  std::lock_guard lock(connection_->mu);
  check_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

bool Statement::step() {
  if (!running_) {
    connection_->mu.lock();
    running_ = true;
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    finish();
    return false;
  }
  std::string msg = sqlite3_errmsg(db_);
  finish();
  throw DatabaseError(rc, msg);
}

void Statement::reset() {
  std::lock_guard lock(connection_->mu);
  sqlite3_clear_bindings(stmt_);
  finish();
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

Database::Database(profile::Location location, std::shared_ptr<Connection> connection, bool read_only)
    : location_(location), connection_(std::move(connection)), read_only_(read_only || connection_->read_only) {}

Database::~Database() = default;

sqlite3* Database::handle() const { return connection_->db; }

void Database::exec(const char* sql) {
  std::lock_guard lock(connection_->mu);
  run_sql(connection_->db, sql);
}

namespace {

// A new connection that writes: the file made with the location's mode, the
// write-ahead log switched on, the write lock touched once.
std::shared_ptr<Connection> open_writer(profile::Location location, const std::string& path, DWORD* error) {
  if (DWORD e = create_database_file(path, location); e != ERROR_SUCCESS) {
    *error = e;
    return nullptr;
  }
  Opening c;
  int rc = sqlite3_open_v2(path.c_str(), c.out(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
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
  sqlite3* db = c.get();
  auto made = connection_of(c.release(), false, path);
  // Another process making the same new database holds it for a moment in
  // ways the busy timeout does not cover (the switch to the log mode):
  // those moments are waited out here.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    try {
      // The log mode needs a writable folder for the log files; a folder
      // that refuses them makes the location read-only.
      std::string mode;
      run_sql(db, "PRAGMA journal_mode=WAL", first_column, &mode);
      if (mode != "wal") {
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
      }
      run_sql(db, "PRAGMA synchronous=FULL");
      // Touch the write lock once so that a location whose files cannot
      // be written fails here rather than at its first change.
      run_sql(db, "BEGIN IMMEDIATE");
      try {
        run_sql(db, "CREATE TABLE IF NOT EXISTS schema_versions ("
                    " component TEXT PRIMARY KEY,"
                    " version INTEGER NOT NULL)");
        run_sql(db, "COMMIT");
      } catch (const DatabaseError&) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
      }
      return made;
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
}

// Reads the schema once: SQLITE_OK when the connection can read.
int probe(sqlite3* db) {
  // A database another process is making right now is only busy.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    int rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
    const int primary = rc & 0xFF;
    if ((primary == SQLITE_BUSY || primary == SQLITE_LOCKED) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    return rc;
  }
}

// A new connection that only reads; the database exists and is a regular
// file.
std::shared_ptr<Connection> open_reader(const std::string& path, DWORD* error) {
  constexpr int kFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
  Opening c;
  int rc = sqlite3_open_v2(path.c_str(), c.out(), kFlags, nullptr);
  if (rc == SQLITE_OK) {
    configure(c.get());
    rc = probe(c.get());
    if (rc == SQLITE_OK) return connection_of(c.release(), true, path);
  }
  if (!access_refused(rc)) {
    *error = DatabaseError(rc, "").platform_error();
    return nullptr;
  }
  // A log-mode database whose shared-memory file can neither be opened nor
  // made (a folder or file system this user cannot write, the file gone)
  // refuses even readers. Such a file exists whenever a connection has the
  // database open, so nobody is writing it now. With a log left behind (a
  // writer that crashed), the database is read without locks and with the
  // log's index in this connection's memory (exclusive locking mode), which
  // reads every change committed to the log; an immutable open would ignore
  // them. Without a log, everything is in the file itself, which is then
  // read as immutable (SQLite would want to make a log to read it).
  struct stat wal{};
  const bool has_log = ::lstat((path + "-wal").c_str(), &wal) == 0;
  Opening fallback;
  rc = sqlite3_open_v2((file_uri(path) + (has_log ? "?mode=ro&vfs=unix-none" : "?mode=ro&immutable=1")).c_str(),
                       fallback.out(), kFlags | SQLITE_OPEN_URI, nullptr);
  if (rc == SQLITE_OK) {
    configure(fallback.get());
    if (has_log) rc = sqlite3_exec(fallback.get(), "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = probe(fallback.get());
  }
  if (rc != SQLITE_OK) {
    *error = access_refused(rc) ? ERROR_ACCESS_DENIED : DatabaseError(rc, "").platform_error();
    return nullptr;
  }
  return connection_of(fallback.release(), true, path);
}

}  // namespace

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
    std::shared_ptr<Connection> c = find_shared(path, true);
    if (c) {
      if (DWORD e = still_writable(path, location); e != ERROR_SUCCESS) {
        *error = e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e;
        return nullptr;
      }
    } else {
      c = open_writer(location, path, error);
      if (!c) return nullptr;
      c = share(path, std::move(c));
    }
    return std::shared_ptr<Database>(new Database(location, std::move(c), false));
  }

  // Read-only: never create anything.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a location without a database yet is an empty one; a location
    // that cannot hold one (its folder is a file) or cannot be looked into
    // is a failure.
    *error = errno_error(errno);
    return nullptr;
  }
  if (S_ISLNK(st.st_mode)) {  // refused as the writers refuse it
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = ERROR_PATH_NOT_FOUND;
    return nullptr;
  }
  std::shared_ptr<Connection> c = find_shared(path, false);
  if (!c) {
    c = open_reader(path, error);
    if (!c) return nullptr;
    c = share(path, std::move(c));
  }
  return std::shared_ptr<Database>(new Database(location, std::move(c), true));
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

std::string describe_problem(profile::Location location, Access access) {
  const std::string home = profile::home(location);
  const std::string path = profile::database_path(location);
  const bool writer = access != Access::ReadOnly;
  auto because = [](const std::string& what, int e) { return what + ": " + std::strerror(e); };
  struct stat st{};
  if (::stat(home.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT && !writer) return "";  // no profile yet: an empty one
    if (e == ENOTDIR) return "the profile folder " + home + " cannot be used: a part of its path is a file, not a folder";
    if (e == ENOENT) {
      // A writer makes the folder: whatever stopped that.
      errno = 0;
      profile::ensure_home(location);
      return because("the profile folder " + home + " cannot be made", errno ? errno : e);
    }
    return because("the profile folder " + home + " cannot be reached", e);
  }
  if (!S_ISDIR(st.st_mode)) return "the profile folder " + home + " is a file, not a folder";
  if (::faccessat(AT_FDCWD, home.c_str(), R_OK | X_OK, AT_EACCESS) != 0)
    return because("the profile folder " + home + " cannot be read", errno);
  if (::lstat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e != ENOENT) return because("the profile database " + path + " cannot be reached", e);
    if (writer && ::faccessat(AT_FDCWD, home.c_str(), W_OK, AT_EACCESS) != 0)
      return because("the profile folder " + home + " cannot be written", errno);
    return "";
  }
  if (S_ISLNK(st.st_mode)) return "the profile database " + path + " is a symbolic link, which is refused";
  if (!S_ISREG(st.st_mode)) return "the profile database " + path + " is not a file";
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0)
    return because("the profile database " + path + " cannot be read", errno);
  {
    Opening c;
    if (sqlite3_open_v2(path.c_str(), c.out(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK) {
      configure(c.get());
      std::string check;
      int rc = sqlite3_exec(c.get(), "PRAGMA quick_check(1)", first_column, &check, nullptr);
      const int primary = rc & 0xFF;
      if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT)
        return "the profile database " + path + " is damaged: " + sqlite3_errmsg(c.get());
      if (rc == SQLITE_OK && check != "ok") return "the profile database " + path + " is damaged: " + check;
    }
  }
  if (writer) {
    if (access == Access::ReadWrite) {
      const profile::Policy policy = profile::read_policy(location);
      if (policy.store_read_only)
        return policy.problem.empty() ? "the policy " + profile::policy_path(location) + " makes the stores read-only"
                                      : "the stores are read-only: " + policy.problem;
    }
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
      return because("the profile database " + path + " cannot be written", errno);
    if (::faccessat(AT_FDCWD, home.c_str(), W_OK, AT_EACCESS) != 0)
      return because("the profile folder " + home + " cannot be written", errno);
  }
  return "";
}

// ---------------------------------------------------------------------------
// Transaction

Database::Transaction::Transaction(Database& db)
    : connection_(*db.connection_), lock_(connection_.mu), outer_(connection_.depth == 0) {
  if (outer_) {
    if (!db.read_only_ && connection_.durable != db.durable_commits_) {
      run_sql(connection_.db, db.durable_commits_ ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
      connection_.durable = db.durable_commits_;
    }
    // A read-only handle's transaction only reads: it takes no write lock.
    run_sql(connection_.db, db.read_only_ ? "BEGIN" : "BEGIN IMMEDIATE");
  }
  ++connection_.depth;
}

void Database::Transaction::commit() {
  if (done_) return;
  if (outer_) run_sql(connection_.db, "COMMIT");
  done_ = true;
  --connection_.depth;
}

Database::Transaction::~Transaction() {
  if (done_) return;
  --connection_.depth;
  if (outer_) sqlite3_exec(connection_.db, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace zenq::db
