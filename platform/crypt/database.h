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
// Failures inside this layer raise DatabaseError; the platform calls built on
// it catch it and turn it into the thread's last error.
#pragma once

#include <cstdint>
#include <memory>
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

// One prepared statement; finalized on destruction.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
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
  void reset();

  // Columns count from 0.
  bool is_null(int column) const;
  std::int64_t column_int(int column) const;
  std::string column_text(int column) const;
  std::vector<std::uint8_t> column_blob(int column) const;

 private:
  void check_bind(int rc);
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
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

class Database {
 public:
  // Opens the location's database.
  //   ReadWrite: creates the folder and the file when missing. Fails with
  //     ERROR_ACCESS_DENIED when the location cannot be written: policy.conf
  //     says store-access = read-only, the folder or file is not writable, or
  //     the file system is read-only.
  //   ReadOnly: never writes; fails with ERROR_FILE_NOT_FOUND when there is
  //     no database yet.
  // On failure returns null and stores the platform error value in *error.
  static std::shared_ptr<Database> open(profile::Location location, Access access, DWORD* error);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  profile::Location location() const { return location_; }
  bool read_only() const { return read_only_; }
  sqlite3* handle() const { return db_; }

  Statement prepare(std::string_view sql) { return Statement(db_, sql); }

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
    Database& db_;
    bool outer_;
    bool done_ = false;
  };

  Database(profile::Location location, sqlite3* db, bool read_only);
  void exec(const char* sql);

  profile::Location location_;
  sqlite3* db_;
  bool read_only_;
  int depth_ = 0;
};

}  // namespace zenq::db
