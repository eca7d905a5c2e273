// The profile database of a location: one SQLite file (mode 0600) in the
// location's folder that holds the certificate stores and, through their own
// schemas, the other services' data (key containers, ...).
//
// Discipline: write-ahead log, a busy timeout, one transaction per change
// (Database::transaction), statements prepared once and fed by bound
// parameters only. A service declares its tables as a Schema (a component
// name and an ordered list of migration steps); ensure_schema brings a
// writable database up to date inside one transaction, so two processes
// opening a new database at once both end with the same tables.
//
// Connections: a process keeps one SQLite connection per location's database
// file and hands every user of that location (stores, key containers,
// settings, the key-use log) a Database handle on it. Hundreds of open
// certificate collections then cost one connection's files, not hundreds.
// The handles of several threads share the connection; each use of it is
// serialized by the connection's lock, which a running statement holds from
// its first step until it is done or reset, and a transaction for its whole
// life. Serializing on one connection rather than giving each thread a
// connection of its own keeps one transaction per connection (the depth
// counter of nested transactions belongs to the thread holding the lock, so
// two threads' transactions never mix), lets a store opened on one thread be
// used on another, and keeps the file count flat however many threads a
// bridge runs; the cost is that two threads of one process do not write the
// database at the same moment, which SQLite's single writer forbids anyway.
//
// Failures inside this layer raise DatabaseError; the platform calls built on
// it catch it and turn it into the thread's last error.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/profile.h"
#include "platform/types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zenq::db {

// The platform error value for a database that another process keeps busy
// beyond the timeout.
constexpr DWORD kErrorBusy = 170;

class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(int sqlite_code, const std::string& what);
  int sqlite_code() const { return code_; }
  // The platform error value that stands for this failure.
  DWORD platform_error() const;

 private:
  int code_;
};

class Connection;

// One prepared statement; finalized on destruction. From its first step until
// it has run to its end, failed or been reset, it holds its connection's lock
// (other threads wait): a statement kept half-read blocks them, so keep none.
class Statement {
 public:
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& o) noexcept;
  ~Statement();

  // Parameters count from 1.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);  // UTF-8
  Statement& bind_blob(int index, const void* data, std::size_t size);
  Statement& bind_blob(int index, std::span<const std::uint8_t> data) {
    return bind_blob(index, data.data(), data.size());
  }
  Statement& bind_null(int index);

  // Runs to the next row: true with a row, false when done.
  bool step();
  // Runs a statement that returns no rows.
  void run() { while (step()) {} }
  // Back to before the first step, without bindings; releases the lock.
  void reset();

  // Columns count from 0.
  bool is_null(int column) const;
  std::int64_t column_int(int column) const;
  std::string column_text(int column) const;
  std::vector<std::uint8_t> column_blob(int column) const;

 private:
  friend class Database;
  // refuse_writes: a statement that would change the database is refused
  // (a read-only handle on a connection that can write).
  Statement(std::shared_ptr<Connection> connection, std::string_view sql, bool refuse_writes);
  void check_bind(int rc);
  // Ends a run: resets the statement and releases the lock.
  void finish();
  std::shared_ptr<Connection> connection_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool running_ = false;
};

// Migration steps of one component: step i takes the component's tables from
// version i to version i + 1. Steps are fixed SQL text, never built from
// input.
struct Schema {
  const char* component;
  std::span<const char* const> steps;
  int version() const { return static_cast<int>(steps.size()); }
};

// ReadWriteSettings is ReadWrite for the location's settings (the
// registry), which the certificate stores' access policy does not govern.
enum class Access { ReadWrite, ReadOnly, ReadWriteSettings };

// A handle on a location's database: its access and the shared connection.
class Database {
 public:
  // Opens the location's database: a new handle on the process's connection
  // to it, which is made on first use (and made again when the file has
  // been replaced, after a fork, or when a writer needs it and the one at
  // hand can only read). Every open checks what this access needs (the
  // policy, the folder and file) whether or not the connection exists.
  //   ReadWrite: creates the folder and the file when missing. Fails with
  //     ERROR_ACCESS_DENIED when the location cannot be written: policy.conf
  //     says store-access = read-only, the folder or file is not writable, or
  //     the file system is read-only.
  //   ReadOnly: never writes; fails with ERROR_FILE_NOT_FOUND when there is
  //     no database yet, and with another error when the location cannot
  //     hold one (its folder is a file, the database is not a regular file)
  //     or the database cannot be read. A database that is a symbolic link
  //     is refused. Every committed change is seen, also one still in the
  //     write-ahead log of a folder that cannot be written.
  // A ReadOnly handle refuses changes even when the connection it shares
  // could make them.
  // On failure returns null and stores the platform error value in *error.
  static std::shared_ptr<Database> open(profile::Location location, Access access, DWORD* error);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  profile::Location location() const { return location_; }
  bool read_only() const { return read_only_; }
  // The raw connection, for what SQLite reports about the last statement
  // (changes, last row id): use it inside a transaction of this thread.
  sqlite3* handle() const;

  Statement prepare(std::string_view sql) { return Statement(connection_, sql, read_only_); }

  // This handle's transactions reach the disk at the write-ahead log's
  // checkpoints instead of at each commit: they survive a crash of the
  // process, not always one of the machine. For records cheap to lose and
  // written often (the key-use log); every other handle commits durably.
  void sync_at_checkpoints() { durable_commits_ = false; }

  // Runs body inside one transaction (BEGIN IMMEDIATE: the write lock is
  // taken at once, waiting up to the busy timeout). A body that throws rolls
  // the transaction back and the exception travels on. Nested calls join the
  // outer transaction.
  template <class F>
  auto transaction(F&& body) -> decltype(body()) {
    Transaction t(*this);
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      t.commit();
    } else {
      auto result = body();
      t.commit();
      return result;
    }
  }

  // Brings the component's tables to the schema's version (writable
  // databases only). A database written by a newer version of the component
  // is left alone and raises DatabaseError.
  void ensure_schema(const Schema& schema);
  // The component's version in this database; 0 when it has none.
  int schema_version(const char* component);

 private:
  class Transaction {
   public:
    explicit Transaction(Database& db);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();
    void commit();

   private:
    Connection& connection_;
    std::unique_lock<std::recursive_mutex> lock_;
    bool outer_;
    bool done_ = false;
  };

  Database(profile::Location location, std::shared_ptr<Connection> connection, bool read_only);
  void exec(const char* sql);

  profile::Location location_;
  std::shared_ptr<Connection> connection_;
  bool read_only_;
  bool durable_commits_ = true;
};

// What keeps the location's database from being opened with that access,
// for a person: what is wrong and the path it concerns ("the profile folder
// /x is a file, not a folder", "the profile database /x/profile.db is
// damaged: ..."). Empty when nothing is found. It looks afresh (an error
// path's cost: it may read the whole database to find damage).
std::string describe_problem(profile::Location location, Access access);

}  // namespace zenq::db
