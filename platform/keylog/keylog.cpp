#include "platform/keylog/keylog.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "platform/civil_date.h"
#include "platform/crypt/database.h"
#include "platform/profile.h"

namespace zenq::keylog {
namespace {

namespace db = zenq::db;
using zenq::profile::Location;

constexpr const char* kSteps[] = {
    "CREATE TABLE key_log ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time TEXT NOT NULL,"
    " requester TEXT NOT NULL,"
    " operation TEXT NOT NULL,"
    " method TEXT NOT NULL,"
    " thumbprint TEXT NOT NULL,"
    " subject TEXT NOT NULL,"
    " answer TEXT,"    // NULL: the user was not asked
    " result INTEGER"  // NULL: the call had not ended
    ");"
    "CREATE INDEX key_log_time ON key_log (time);",
};
constexpr db::Schema kSchema{"key-log", kSteps};

// The connection a thread writes the log through, kept between calls (an
// entry then costs its transaction, not a new connection's set-up) as long
// as it still reaches the profile's database file: the same path, the same
// file (device and inode), in the same process.
struct CachedLog {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  pid_t process = 0;
  std::shared_ptr<db::Database> db;
  // Its statements, prepared once (finalized before the connection closes).
  std::optional<db::Statement> insert, trim, complete;
};
thread_local CachedLog t_writer;

void drop_writer() {
  t_writer.insert.reset();
  t_writer.trim.reset();
  t_writer.complete.reset();
  t_writer.db.reset();
  t_writer.path.clear();
}

bool same_file(const CachedLog& c, const std::string& path) {
  struct stat st{};
  return c.db && c.path == path && c.process == ::getpid() && ::stat(path.c_str(), &st) == 0 &&
         st.st_dev == c.device && st.st_ino == c.inode;
}

// The user's database with the log's table; null with *error set when it
// cannot be had. For reading, a profile without a log gives null and
// ERROR_SUCCESS.
std::shared_ptr<db::Database> open_log(bool writable, DWORD* error) {
  *error = ERROR_SUCCESS;
  const std::string path = profile::database_path(Location::CurrentUser);
  if (writable && same_file(t_writer, path)) return t_writer.db;
  if (t_writer.db && t_writer.process != ::getpid()) {
    // A connection inherited over fork must not be used, nor closed here:
    // it is left alone for good.
    for (auto* slot : {&t_writer.insert, &t_writer.trim, &t_writer.complete})
      if (*slot) new db::Statement(std::move(**slot));
    new std::shared_ptr<db::Database>(std::move(t_writer.db));
  }
  drop_writer();
  auto d = db::Database::open(Location::CurrentUser, writable ? db::Access::ReadWriteSettings : db::Access::ReadOnly,
                              error);
  if (!d) {
    if (!writable && *error == ERROR_FILE_NOT_FOUND) *error = ERROR_SUCCESS;
    return nullptr;
  }
  if (!writable) return d->schema_version(kSchema.component) == 0 ? nullptr : d;
  d->ensure_schema(kSchema);
  // Each entry's transaction is in the write-ahead log when it ends, which
  // is what lets it outlive a crash of the process; the log reaches the disk
  // at its checkpoints rather than at every commit, which would cost two
  // syncs per signature.
  d->sync_at_checkpoints();
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    t_writer.path = path;
    t_writer.device = st.st_dev;
    t_writer.inode = st.st_ino;
    t_writer.process = ::getpid();
    t_writer.db = d;
  }
  return d;
}

// A statement of the thread's writing connection, prepared on first use.
db::Statement& cached(db::Database& d, std::optional<db::Statement>& slot, const char* sql) {
  if (t_writer.db.get() != &d) throw db::DatabaseError(0, "not the cached connection");
  if (!slot) slot.emplace(d.prepare(sql));
  slot->reset();
  return *slot;
}

// Runs body against the log, turning database failures into error values.
template <class F>
DWORD with_log(bool writable, F&& body) {
  try {
    DWORD error = ERROR_SUCCESS;
    auto d = open_log(writable, &error);
    if (!d) return error;
    body(*d);
    return ERROR_SUCCESS;
  } catch (const db::DatabaseError& e) {
    return e.platform_error();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

std::string format_time(std::int64_t ms) {
  std::int64_t days = ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000;
  std::int64_t in_day = ms - days * 86400000;
  std::int64_t y;
  unsigned m, d;
  civil::civil_from_days(days, &y, &m, &d);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(in_day / 3600000), static_cast<long long>(in_day / 60000 % 60),
                static_cast<long long>(in_day / 1000 % 60), static_cast<long long>(in_day % 1000));
  return buf;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned* value) {
  if (at + n > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  *value = v;
  return true;
}

}  // namespace

std::string Now() {
  using namespace std::chrono;
  return format_time(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

bool ParseTime(std::string_view text, std::string* time) {
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) text.remove_suffix(1);
  // A fraction of a second: up to three digits after the seconds.
  unsigned ms = 0;
  if (auto dot = text.find('.'); dot != std::string_view::npos && dot == 19) {
    std::string_view fraction = text.substr(20);
    if (fraction.empty() || fraction.size() > 3) return false;
    unsigned f = 0;
    if (!digits(fraction, 0, fraction.size(), &f)) return false;
    for (std::size_t i = fraction.size(); i < 3; ++i) f *= 10;
    ms = f;
    text = text.substr(0, 19);
  }
  unsigned y, mo, d, h = 0, mi = 0, s = 0;
  if (!digits(text, 0, 4, &y) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, &mo) || text[7] != '-' ||
      !digits(text, 8, 2, &d))
    return false;
  if (text.size() > 10) {
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return false;
    if (!digits(text, 11, 2, &h) || text.size() < 16 || text[13] != ':' || !digits(text, 14, 2, &mi)) return false;
    if (text.size() > 16 && (text.size() != 19 || text[16] != ':' || !digits(text, 17, 2, &s))) return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return false;
  const std::int64_t days = civil::days_from_civil(y, mo, d);
  std::int64_t ry;
  unsigned rm, rd;
  civil::civil_from_days(days, &ry, &rm, &rd);
  if (rm != mo || rd != d) return false;  // 2026-02-30 and the like
  *time = format_time(((days * 24 + h) * 60 + mi) * 60000 + s * 1000 + ms);
  return true;
}

DWORD Append(Entry& entry) {
  if (entry.time.empty()) entry.time = Now();
  const std::int64_t keep = profile::read_policy(Location::CurrentUser).key_log_max_entries;
  return with_log(true, [&](db::Database& d) {
    d.transaction([&] {
      db::Statement& ins = cached(
          d, t_writer.insert,
          "INSERT INTO key_log (time, requester, operation, method, thumbprint, subject, answer, result)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      ins.bind(1, entry.time).bind(2, entry.requester).bind(3, entry.operation).bind(4, entry.method);
      ins.bind(5, entry.thumbprint).bind(6, entry.subject);
      if (entry.answer) ins.bind(7, *entry.answer);
      else ins.bind_null(7);
      if (entry.result) ins.bind(8, static_cast<std::int64_t>(*entry.result));
      else ins.bind_null(8);
      ins.run();
      entry.id = sqlite3_last_insert_rowid(d.handle());
      cached(d, t_writer.trim, "DELETE FROM key_log WHERE id <= ?1").bind(1, entry.id - keep).run();
    });
  });
}

DWORD Complete(const Entry& entry) {
  return with_log(true, [&](db::Database& d) {
    d.transaction([&] {
      db::Statement& up = cached(
          d, t_writer.complete, "UPDATE key_log SET thumbprint = ?2, subject = ?3, answer = ?4, result = ?5 WHERE id = ?1");
      up.bind(1, entry.id).bind(2, entry.thumbprint).bind(3, entry.subject);
      if (entry.answer) up.bind(4, *entry.answer);
      else up.bind_null(4);
      if (entry.result) up.bind(5, static_cast<std::int64_t>(*entry.result));
      else up.bind_null(5);
      up.run();
    });
  });
}

DWORD List(const std::string& since, std::vector<Entry>* entries) {
  entries->clear();
  return with_log(false, [&](db::Database& d) {
    db::Statement q = d.prepare(
        "SELECT id, time, requester, operation, method, thumbprint, subject, answer, result FROM key_log"
        " WHERE time >= ?1 ORDER BY id");
    q.bind(1, since);
    while (q.step()) {
      Entry e;
      e.id = q.column_int(0);
      e.time = q.column_text(1);
      e.requester = q.column_text(2);
      e.operation = q.column_text(3);
      e.method = q.column_text(4);
      e.thumbprint = q.column_text(5);
      e.subject = q.column_text(6);
      if (!q.is_null(7)) e.answer = q.column_text(7);
      if (!q.is_null(8)) e.result = static_cast<std::uint32_t>(q.column_int(8));
      entries->push_back(std::move(e));
    }
  });
}

DWORD Count(std::int64_t* count) {
  *count = 0;
  return with_log(false, [&](db::Database& d) {
    db::Statement q = d.prepare("SELECT count(*) FROM key_log");
    if (q.step()) *count = q.column_int(0);
  });
}

DWORD Clear(std::int64_t* removed) {
  *removed = 0;
  return with_log(true, [&](db::Database& d) {
    d.transaction([&] {
      d.prepare("DELETE FROM key_log").run();
      *removed = sqlite3_changes(d.handle());
    });
  });
}

}  // namespace zenq::keylog
