/*
 * Checks the form of an origin as plain text and keeps the user's decisions and the local-origins
 * setting in the current user's profile database. The functions that use the database get it
 * through open_profile and run one statement; nothing is cached here, so a lookup reads the table
 * again. A profile that does not open and a db::DatabaseError both end as an empty or false
 * result, so callers see neither as an exception.
 */
#include "host/bridge/sites.h"

#include <ctime>

#include <sqlite3.h>

#include "platform/crypt/database.h"

namespace zenq::bridge {

namespace {

// The adjacent literals join into one string, so a single step makes both tables. The CHECK limits
// decision to two words, which is why the readers below take whatever is not 'allow' as deny.
constexpr const char* kSteps[] = {
    "CREATE TABLE bridge_sites(origin TEXT PRIMARY KEY, decision TEXT NOT NULL "
    "CHECK (decision IN ('allow', 'deny')), decided INTEGER NOT NULL);"
    "CREATE TABLE bridge_settings(name TEXT PRIMARY KEY, value TEXT NOT NULL);",
};
constexpr db::Schema kSchema{"bridge", kSteps};

// Null when the database cannot be opened. Call it inside a try block, as the functions below do:
// database errors arrive as exceptions.
std::shared_ptr<db::Database> open_profile() {
  DWORD error = 0;
  auto database = db::Database::open(profile::Location::CurrentUser, db::Access::ReadWriteSettings, &error);
  if (database) database->ensure_schema(kSchema);
  return database;
}

// The length limit comes first, so value stays at or below 99999 and cannot overflow: "65535"
// passes, "65536" and "0" fail the range check.
bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value > 0 && value <= 65535;
}

// host [":" port]: a lower-case name or IPv4 address, or [IPv6].
bool valid_host_port(std::string_view rest) {
  std::string_view host = rest;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    // In "[::1]:8443" close is 4, host becomes "::1" and after is ":8443"; an empty "[]" has close
    // 1 and is refused.
    if (close == std::string_view::npos || close < 2) return false;
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !valid_port(after.substr(1)))) return false;
    return host.find_first_not_of("0123456789abcdef:.") == std::string_view::npos;
  }
  // The last colon splits off the port, so an extra one stays in host and fails the character
  // test: "a:1:80" leaves "a:1". That test also refuses paths, user parts and upper case.
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    if (!valid_port(rest.substr(colon + 1))) return false;
  }
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return true;
}

}  // namespace

bool origin_can_be_approved(std::string_view origin, bool allow_local) {
  constexpr std::string_view kHttps = "https://", kHttp = "http://";
  if (origin.size() > 300) return false;
  if (origin.starts_with(kHttps)) return valid_host_port(origin.substr(kHttps.size()));
  if (allow_local && origin.starts_with(kHttp)) {
    std::string_view rest = origin.substr(kHttp.size());
    // The whole host is compared, so "localhost.example" does not pass as localhost;
    // valid_host_port then checks the port.
    std::string_view host = rest.substr(0, rest.find(':'));
    return (host == "localhost" || host == "127.0.0.1") && valid_host_port(rest);
  }
  return false;
}

std::optional<Decision> stored_decision(const std::string& origin) {
  try {
    auto database = open_profile();
    if (!database) return std::nullopt;
    auto st = database->prepare("SELECT decision FROM bridge_sites WHERE origin = ?1");
    st.bind(1, origin);
    if (!st.step()) return std::nullopt;
    return st.column_text(0) == "allow" ? Decision::allow : Decision::deny;
  } catch (const db::DatabaseError&) {
    return std::nullopt;
  }
}

bool store_decision(const std::string& origin, Decision decision) {
  try {
    auto database = open_profile();
    if (!database) return false;
    database->transaction([&] {
      // A second answer for an origin updates its row; excluded is the row that was to be
      // inserted, so the time is renewed with the decision.
      auto st = database->prepare(
          "INSERT INTO bridge_sites(origin, decision, decided) VALUES (?1, ?2, ?3) "
          "ON CONFLICT(origin) DO UPDATE SET decision = excluded.decision, decided = excluded.decided");
      st.bind(1, origin).bind(2, decision == Decision::allow ? "allow" : "deny");
      st.bind(3, static_cast<std::int64_t>(std::time(nullptr)));
      st.run();
    });
    return true;
  } catch (const db::DatabaseError&) {
    return false;
  }
}

std::vector<Site> list_sites() {
  std::vector<Site> sites;
  try {
    auto database = open_profile();
    if (!database) return sites;
    auto st = database->prepare("SELECT origin, decision, decided FROM bridge_sites ORDER BY origin");
    while (st.step())
      sites.push_back({st.column_text(0), st.column_text(1) == "allow" ? Decision::allow : Decision::deny,
                       st.column_int(2)});
  } catch (const db::DatabaseError&) {
  }
  return sites;
}

bool forget_site(const std::string& origin) {
  try {
    auto database = open_profile();
    if (!database) return false;
    return database->transaction([&] {
      auto st = database->prepare("DELETE FROM bridge_sites WHERE origin = ?1");
      st.bind(1, origin).run();
      // Counts the rows of the DELETE just run on this connection, so read it before any other
      // change; the primary key makes it 0 or 1.
      return sqlite3_changes(database->handle()) > 0;
    });
  } catch (const db::DatabaseError&) {
    return false;
  }
}

bool local_origins_allowed() {
  try {
    auto database = open_profile();
    if (!database) return false;
    auto st = database->prepare("SELECT value FROM bridge_settings WHERE name = 'local-origins'");
    // No row, or a value other than "on", gives false: this is what makes the setting off by
    // default.
    return st.step() && st.column_text(0) == "on";
  } catch (const db::DatabaseError&) {
    return false;
  }
}

bool set_local_origins_allowed(bool allowed) {
  try {
    auto database = open_profile();
    if (!database) return false;
    database->transaction([&] {
      auto st = database->prepare(
          "INSERT INTO bridge_settings(name, value) VALUES ('local-origins', ?1) "
          "ON CONFLICT(name) DO UPDATE SET value = excluded.value");
      st.bind(1, allowed ? "on" : "off").run();
    });
    return true;
  } catch (const db::DatabaseError&) {
    return false;
  }
}

}  // namespace zenq::bridge
