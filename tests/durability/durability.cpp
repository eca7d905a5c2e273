// Durability run: several writers drive the real zenq command on one fresh
// profile (certificates added to and removed from two stores, keys made,
// imported and deleted in the profile's providers and on the token), while
// the run kills commands with SIGKILL at random moments. Afterwards the
// profile is opened cleanly once and checked:
//
//   - the database passes PRAGMA integrity_check and foreign_key_check;
//   - every change a command reported done (exit 0) is there: an added
//     certificate or a made or imported key is present, a removed or deleted
//     one absent, unless a later command changed it again; a command that
//     failed changed nothing; an imported key is the key of its file;
//   - nothing is half made: no key container without its key (in the
//     database, on the token, in `zenq key list`), no certificate without the
//     key-provider property it was added with, no certificate twice in a store;
//   - no temporary file is left in the profile folder (names ending ".new",
//     names with ".new." and lock files other than the profile's own).
//
// Each writer owns its objects (so that its own commands, which run one
// after another, say what state each object must be in), while all of them
// write the same database, stores, providers and token at once. Figures go
// to standard output; the exit status is 0 only when every check held.
//
//   zenq_durability --zenq PATH [--seconds N] [--writers N] [--seed N]
//                   [--work DIR] [--keep]
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kRsaProvider = "Microsoft Strong Cryptographic Provider";
constexpr const char* kSm2Provider = "Velmocorp Cryptographic Service Provider v1.0.0";
constexpr const char* kTokenProvider = "CIDC Cryptographic Service Provider v3.0.0";

// ---------------------------------------------------------------------------
// Running zenq

struct Outcome {
  bool killed = false;  // ended by the run's SIGKILL
  bool hung = false;    // still running after the hang limit (then killed)
  int status = -1;      // exit status when it exited
  int signal = 0;       // the signal that ended it otherwise (a crash)
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

int pidfd_of(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits up to ms for the child; true when it has exited (not yet reaped).
bool wait_exit(pid_t pid, int pidfd, int ms) {
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    for (;;) {
      int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }
  // Without pidfd: look every millisecond.
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class Runner {
 public:
  Runner(std::string zenq, const fs::path& home) : zenq_(std::move(zenq)) {
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      if (v.starts_with("ZENQ_") || v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=")) continue;
      env_.emplace_back(v);
    }
    env_.push_back("ZENQ_HOME=" + home.string());
    env_.push_back("ZENQ_UI=none");
  }

  // Runs zenq with args; kill_after_ms >= 0 kills it then unless it has
  // ended. out and err are files of the caller's (overwritten).
  Outcome run(const std::vector<std::string>& args, int kill_after_ms, const fs::path& out, const fs::path& err,
              int hang_ms = 120000) const {
    Outcome r;
    std::vector<char*> argv{const_cast<char*>(zenq_.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env_) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, zenq_.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      r.err = std::string("cannot start zenq: ") + std::strerror(rc);
      return r;
    }
    const int pidfd = pidfd_of(pid);
    bool sent = false;
    if (kill_after_ms >= 0 && !wait_exit(pid, pidfd, kill_after_ms)) {
      ::kill(pid, SIGKILL);
      sent = true;
    }
    if (!sent && !wait_exit(pid, pidfd, hang_ms)) {
      ::kill(pid, SIGKILL);
      r.hung = true;
    }
    if (pidfd >= 0) ::close(pidfd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && (sent || r.hung)) {
      r.killed = sent;
    } else if (WIFEXITED(status)) {
      r.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      r.signal = WTERMSIG(status);
    }
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

 private:
  std::string zenq_;
  std::vector<std::string> env_;
};

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// ---------------------------------------------------------------------------
// Material: certificates and private keys made with OpenSSL

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "durability: %s\n", why.c_str());
  std::exit(2);
}

void write_pem_key(EVP_PKEY* key, const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) die("cannot write " + path.string());
  std::fclose(f);
}

std::string hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// A self-signed P-256 certificate named cn, written as PEM; its SHA-1
// thumbprint (lower-case hex).
std::string make_certificate(const std::string& cn, const fs::path& path) {
  Pkey key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!key || !x) die("cannot make a certificate");
  X509_set_version(x.get(), 2);
  unsigned char serial[8];
  for (auto& b : serial) b = static_cast<unsigned char>(std::rand());
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key.get());
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) die("cannot sign a certificate");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || PEM_write_X509(f, x.get()) != 1) die("cannot write " + path.string());
  std::fclose(f);
  unsigned char* der = nullptr;
  const int len = i2d_X509(x.get(), &der);
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(der, static_cast<std::size_t>(len), md);
  OPENSSL_free(der);
  return hex(md, sizeof md);
}

Pkey read_public_pem(const std::string& text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  return Pkey(b ? PEM_read_bio_PUBKEY(b.get(), nullptr, nullptr, nullptr) : nullptr);
}

// ---------------------------------------------------------------------------
// The objects and what the commands reported about them

// What the commands reported: Present or Absent after a command that said
// so (or after a failed command, which must have changed nothing); Unknown
// after a command that was killed.
enum class State { Absent, Present, Unknown };

struct Cert {
  std::string file, thumbprint, store;
  std::string container;  // the key binding it is added with; empty: none
  State state = State::Absent;
};

struct Container {
  std::string provider, name, keyspec, alg, key_file;
  State state = State::Absent;
  bool imported = false;  // the last reported change was an import of key_file
};

std::string describe(const Container& k) { return "container " + k.name + " of " + k.provider; }

enum Kind { kCertAdd, kCertRemove, kKeyCreate, kKeyImport, kKeyDelete, kKinds };
const char* const kKindNames[kKinds] = {"cert add", "cert remove", "key create", "key import", "key delete"};

struct Tally {
  long ops[kKinds] = {}, done[kKinds] = {}, failed[kKinds] = {}, killed[kKinds] = {};
  long hangs = 0;  // commands that hung or died of a signal of their own
  std::map<std::string, long> failures;  // a failed command's message, by count
  std::vector<std::string> hang_lines;
  std::vector<std::string> half_made;   // seen right after a kill
  std::vector<std::string> unexpected;  // failures with nothing in the way
};

struct Writer {
  int index = 0;
  fs::path home;  // the profile
  fs::path dir;   // its scratch files
  std::vector<Cert> certs;
  std::vector<Container> containers;
  Tally tally;
  double mean_ms[kKinds] = {60, 60, 120, 80, 60};
};

// The command line of an operation.
std::vector<std::string> command_of(Kind k, const Cert* c, const Container* k2) {
  switch (k) {
    case kCertAdd: {
      std::vector<std::string> a{"cert", "add", c->file, "--store", c->store};
      if (!c->container.empty())
        for (const char* s : {"--provider", kRsaProvider, "--container", c->container.c_str(), "--keyspec", "2",
                              "--no-key-check"})
          a.emplace_back(s);
      return a;
    }
    case kCertRemove:
      return {"cert", "remove", c->thumbprint, "--store", c->store};
    case kKeyCreate:
      return {"key", "create", "--provider", k2->provider, "--container", k2->name, "--keyspec", k2->keyspec,
              "--alg", k2->alg};
    case kKeyImport:
      return {"key", "import", "--provider", k2->provider, "--container", k2->name, "--keyspec", k2->keyspec,
              k2->key_file};
    default:
      return {"key", "delete", "--provider", k2->provider, "--container", k2->name};
  }
}

// A failed command's message without what differs from run to run: the
// writer's names in quotes, thumbprints (long runs of hexadecimal digits)
// and numbers.
std::string failure_kind(const std::string& err, int status) {
  const std::string line = first_line(err);
  if (line.empty()) return "exit " + std::to_string(status) + " without a message";
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char ch = line[i];
    std::size_t run = 0;
    while (i + run < line.size() && std::isxdigit(static_cast<unsigned char>(line[i + run]))) ++run;
    if (ch == '\'') {
      quoted = !quoted;
      out += quoted ? "'..." : "'";
    } else if (quoted) {
    } else if (run >= 16) {
      out += "<thumbprint>";
      i += run - 1;
    } else {
      out += std::isdigit(static_cast<unsigned char>(ch)) ? '#' : ch;
    }
  }
  return out;
}

// The profile database's key containers that hold no key.
constexpr const char* kKeylessContainers =
    "SELECT family, name FROM key_containers k WHERE NOT EXISTS"
    " (SELECT 1 FROM container_keys c WHERE c.container_id = k.id)";

// Whether the container exists without a key right after a killed command
// that was to make its key: a row of the profile database without key
// rows, or a token file without key records ("ZQTK", version, records).
// The writer's own commands run one after another, so nothing else touches
// the container meanwhile.
bool left_without_key(const Writer& w, const Container& k) {
  if (k.provider == kTokenProvider) {
    std::string hexname;
    for (unsigned char ch : k.name) hexname += hex(&ch, 1);
    std::error_code ec;
    const auto size = fs::file_size(w.home / "token" / ("c-" + hexname + ".ctr"), ec);
    return !ec && size <= 8;
  }
  sqlite3* db = nullptr;
  bool empty = false;
  const std::string file = (w.home / "profile.db").string();
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string(kKeylessContainers) + " AND k.name = ?1";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, k.name.c_str(), -1, SQLITE_TRANSIENT);
      empty = sqlite3_step(st) == SQLITE_ROW;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return empty;
}

void writer_loop(Writer& w, const Runner& zenq, Clock::time_point until, double kill_share, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  const fs::path out = w.dir / "out", err = w.dir / "err";
  while (Clock::now() < until) {
    Kind kind;
    Cert* c = nullptr;
    Container* k = nullptr;
    const bool on_cert = unit(rng) < 0.5;
    if (on_cert) {
      c = &w.certs[rng() % w.certs.size()];
      kind = c->state == State::Absent || (c->state == State::Unknown && unit(rng) < 0.5) ? kCertAdd : kCertRemove;
    } else {
      k = &w.containers[rng() % w.containers.size()];
      const bool add = k->state == State::Absent || (k->state == State::Unknown && unit(rng) < 0.5);
      kind = !add ? kKeyDelete : unit(rng) < 0.5 ? kKeyCreate : kKeyImport;
    }
    const bool kill = unit(rng) < kill_share;
    const int delay = kill ? static_cast<int>(unit(rng) * 1.3 * w.mean_ms[kind]) : -1;
    const auto started = Clock::now();
    Outcome r = zenq.run(command_of(kind, c, k), delay, out, err);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    Tally& t = w.tally;
    ++t.ops[kind];
    State* state = c ? &c->state : &k->state;
    if (r.hung) {
      ++t.hangs;
      t.hang_lines.push_back("writer " + std::to_string(w.index) + ": zenq " + kKindNames[kind] + " hung");
      *state = State::Unknown;
      continue;
    }
    if (r.signal) {
      ++t.hangs;
      t.hang_lines.push_back("writer " + std::to_string(w.index) + ": zenq " + kKindNames[kind] +
                             " died of signal " + std::to_string(r.signal) + ": " + first_line(r.err));
      *state = State::Unknown;
      continue;
    }
    if (r.killed) {
      ++t.killed[kind];
      *state = State::Unknown;
      if (k) k->imported = false;
      if ((kind == kKeyCreate || kind == kKeyImport) && left_without_key(w, *k))
        t.half_made.push_back("killed zenq " + std::string(kKindNames[kind]) + " left " + describe(*k) +
                              " without its key");
      continue;
    }
    if (r.status == 0) {
      ++t.done[kind];
      w.mean_ms[kind] = 0.9 * w.mean_ms[kind] + 0.1 * ms;
      const bool added = kind == kCertAdd || kind == kKeyCreate || kind == kKeyImport;
      *state = added ? State::Present : State::Absent;
      if (k) k->imported = kind == kKeyImport;
      continue;
    }
    // A failed command must have changed nothing; what it was about is as
    // it was (a killed command's object stays unknown). The writer only
    // adds what it knows absent and removes what it knows present, so a
    // command that fails on an object of known state had nothing in its
    // way: that is a fault of its own.
    ++t.failed[kind];
    ++t.failures[std::string(kKindNames[kind]) + ": " + failure_kind(r.err, r.status)];
    if (*state != State::Unknown)
      t.unexpected.push_back("writer " + std::to_string(w.index) + ": zenq " + kKindNames[kind] + " on " +
                             (c ? "certificate " + c->thumbprint : describe(*k)) + " failed: " + first_line(r.err));
  }
}

// ---------------------------------------------------------------------------
// Checks

struct Findings {
  std::vector<std::string> losses, resurrections, half_made, leftovers, other;
};

// Rows of a query on the profile database (read-only); the first column of
// each as text joined by tabs.
std::vector<std::string> query(sqlite3* db, const std::string& sql, std::string* error) {
  std::vector<std::string> rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) row += '\t';
      const unsigned char* v = sqlite3_column_text(st, i);
      row += v ? reinterpret_cast<const char*>(v) : "NULL";
    }
    rows.push_back(row);
  }
  if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  return rows;
}

bool has_table(sqlite3* db, const std::string& name) {
  std::string error;
  return !query(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '" + name + "'", &error).empty();
}

void check_database(const fs::path& home, const std::vector<Writer>& writers, Findings* f, std::string* integrity) {
  const fs::path file = home / "profile.db";
  *integrity = "no database";
  if (!fs::exists(file)) return;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    *integrity = std::string("cannot open: ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    return;
  }
  std::string error;
  auto rows = query(db, "PRAGMA integrity_check", &error);
  *integrity = !error.empty() ? error : rows.size() == 1 ? rows[0] : std::to_string(rows.size()) + " problems";
  if (*integrity != "ok")
    for (const auto& r : rows) f->other.push_back("integrity: " + r);
  // Rows that must not be: the table a probe needs (none: always asked),
  // its query and what a row of it is.
  struct Probe {
    const char* table;
    std::string sql;
    const char* what;
  };
  const Probe probes[] = {
      {nullptr, "PRAGMA foreign_key_check", "row without its parent (table, row, parent)"},
      {"key_containers", std::string(kKeylessContainers), "key container without a key in the database (family, name)"},
      {"certificates",
       "SELECT s.name, lower(hex(c.sha1)), count(*) FROM certificates c"
       " JOIN stores s ON s.id = c.store_id GROUP BY c.store_id, c.sha1 HAVING count(*) > 1",
       "certificate more than once in its store (store, thumbprint, rows)"},
  };
  for (const Probe& p : probes) {
    if (p.table && !has_table(db, p.table)) continue;
    for (const auto& r : query(db, p.sql, &error)) f->half_made.push_back(std::string(p.what) + ": " + r);
  }
  if (has_table(db, "certificates")) {
    std::set<std::string> bound;
    for (const auto& w : writers)
      for (const auto& c : w.certs)
        if (!c.container.empty()) bound.insert(c.thumbprint);
    for (const auto& r : query(db,
                               "SELECT s.name, lower(hex(c.sha1)) FROM certificates c JOIN stores s ON s.id = c.store_id"
                               " WHERE NOT EXISTS (SELECT 1 FROM key_provider_info k WHERE k.cert_id = c.id)",
                               &error)) {
      if (bound.count(r.substr(r.find('\t') + 1)))
        f->half_made.push_back("certificate without its key-provider property (store, thumbprint): " + r);
    }
  }
  if (!error.empty()) f->other.push_back("database query failed: " + error);
  sqlite3_close(db);
}

// Temporary files a writer leaves when it is killed, anywhere in the
// profile folder. The profile's lock files (the token's, the master key's)
// are its own and stay.
void check_leftovers(const fs::path& home, Findings* f) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string rel = fs::relative(it->path(), home).string();
    const bool temporary = name.ends_with(".new") || name.find(".new.") != std::string::npos ||
                           name.ends_with("-journal") ||
                           (name.ends_with(".lock") && rel != "token/.lock" && rel != "keys.master.lock");
    if (temporary) f->leftovers.push_back(rel);
  }
}

// `zenq key list`: provider -> container -> the line's fields after the name.
std::map<std::string, std::map<std::string, std::vector<std::string>>> parse_key_list(const std::string& text) {
  std::map<std::string, std::map<std::string, std::vector<std::string>>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (fields.size() < 3) continue;
    auto& keys = out[fields[0]][fields[1]];
    keys.insert(keys.end(), fields.begin() + 2, fields.end());
  }
  return out;
}

void check_state(const Runner& zenq, const fs::path& scratch, std::vector<Writer>& writers, Findings* f) {
  const fs::path out = scratch / "final.out", err = scratch / "final.err";
  // The clean open: one listing of every provider, one of each store.
  Outcome keys = zenq.run({"key", "list"}, -1, out, err);
  if (keys.status != 0) {
    f->other.push_back("zenq key list failed: " + first_line(keys.err));
    return;
  }
  auto listed = parse_key_list(keys.out);
  std::map<std::string, std::set<std::string>> in_store;
  for (const char* store : {"MY", "CA"}) {
    Outcome certs = zenq.run({"cert", "list", "--store", store}, -1, out, err);
    if (certs.status != 0) {
      f->other.push_back(std::string("zenq cert list --store ") + store + " failed: " + first_line(certs.err));
      return;
    }
    std::istringstream in(certs.out);
    std::string line;
    while (std::getline(in, line)) in_store[store].insert(line.substr(0, line.find('\t')));
  }
  for (const auto& [provider, containers] : listed)
    for (const auto& [name, fields] : containers)
      if (fields.empty() || fields[0] == "-" || fields[0] == "?")
        f->half_made.push_back("zenq key list: container " + name + " of " + provider + " shows " +
                               (fields.empty() ? "nothing" : fields[0]));

  for (auto& w : writers) {
    for (const auto& c : w.certs) {
      const bool present = in_store[c.store].count(c.thumbprint) != 0;
      const std::string what = "certificate " + c.thumbprint + " in " + c.store;
      if (c.state == State::Present && !present) f->losses.push_back(what + " is missing");
      if (c.state == State::Absent && present) f->resurrections.push_back(what + " is there after its removal");
    }
    for (auto& k : w.containers) {
      auto p = listed.find(k.provider);
      const std::vector<std::string>* fields = nullptr;
      if (p != listed.end()) {
        auto it = p->second.find(k.name);
        if (it != p->second.end()) fields = &it->second;
      }
      // A key line: spec, algorithm, bits, exportability.
      const bool has_key = fields && fields->size() >= 4 && (*fields)[0] == k.keyspec;
      if (k.state == State::Present && !has_key) f->losses.push_back(describe(k) + " has lost its key");
      if (k.state == State::Absent && fields) f->resurrections.push_back(describe(k) + " is there after its deletion");
      if (k.state == State::Present && has_key && k.imported) {
        // The key in the container is the one imported.
        Outcome pub = zenq.run({"key", "export-public", "--provider", k.provider, "--container", k.name, "--keyspec",
                                k.keyspec},
                               -1, out, err);
        std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_file(k.key_file.c_str(), "r"), BIO_free);
        Pkey want(b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr);
        Pkey got = read_public_pem(pub.out);
        if (pub.status != 0 || !want || !got || EVP_PKEY_eq(want.get(), got.get()) != 1)
          f->losses.push_back(describe(k) + " does not hold the key imported into it" +
                              (pub.status != 0 ? ": " + first_line(pub.err) : std::string()));
      }
    }
  }
}

// ---------------------------------------------------------------------------

struct Options {
  std::string zenq;
  double seconds = 20;
  int rounds = 1;
  int writers = 8;
  std::uint64_t seed = 0;
  std::string work;
  bool keep = false;
  double kill_share = 0.45;
};

void usage() {
  std::fprintf(stderr,
               "usage: zenq_durability --zenq PATH [--seconds N] [--rounds N] [--writers N] [--seed N]\n"
               "                       [--kill-share F] [--work DIR] [--keep]\n"
               "Each round runs its writers for N seconds on a fresh profile, then checks it.\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  o.seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000007;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--zenq") o.zenq = value();
    else if (a == "--seconds") o.seconds = std::stod(value());
    else if (a == "--rounds") o.rounds = std::stoi(value());
    else if (a == "--writers") o.writers = std::stoi(value());
    else if (a == "--seed") o.seed = std::stoull(value());
    else if (a == "--kill-share") o.kill_share = std::stod(value());
    else if (a == "--work") o.work = value();
    else if (a == "--keep") o.keep = true;
    else usage();
  }
  if (o.zenq.empty() || o.writers < 1 || o.rounds < 1 || o.seconds <= 0) usage();
  return o;
}

// The writers' objects on a fresh profile: each writer three certificates
// (one bound to its first RSA container), two RSA containers and one SM2
// container in the profile, one on the token.
std::vector<Writer> make_writers(const Options& o, const fs::path& material, const fs::path& round) {
  const fs::path home = round / "home";
  fs::create_directories(home / "token");  // the token is plugged in
  std::vector<Writer> writers(static_cast<std::size_t>(o.writers));
  for (int i = 0; i < o.writers; ++i) {
    Writer& w = writers[static_cast<std::size_t>(i)];
    w.index = i;
    w.home = home;
    w.dir = round / ("writer-" + std::to_string(i));
    fs::create_directories(w.dir);
    const std::string tag = "w" + std::to_string(i);
    for (int j = 0; j < 3; ++j) {
      Cert c;
      c.file = (material / (tag + "-cert" + std::to_string(j) + ".pem")).string();
      if (!fs::exists(c.file + ".sha1")) {
        std::ofstream(c.file + ".sha1") << make_certificate("durability " + tag + "-" + std::to_string(j), c.file);
      }
      c.thumbprint = slurp(c.file + ".sha1");
      c.store = j == 1 ? "CA" : "MY";
      if (j == 0) c.container = tag + "-rsa0";
      w.certs.push_back(c);
    }
    const fs::path rsa_file = material / (tag + "-rsa.pem"), sm2_file = material / (tag + "-sm2.pem");
    if (!fs::exists(rsa_file)) {
      Pkey rsa(EVP_RSA_gen(1024));
      Pkey sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
      if (!rsa || !sm2) die("cannot make the keys to import");
      write_pem_key(rsa.get(), rsa_file);
      write_pem_key(sm2.get(), sm2_file);
    }
    w.containers = {
        {kRsaProvider, tag + "-rsa0", "2", "rsa1024", rsa_file.string()},
        {kRsaProvider, tag + "-rsa1", "1", "rsa1024", rsa_file.string()},
        {kSm2Provider, tag + "-sm2", "2", "sm2", sm2_file.string()},
        {kTokenProvider, tag + "-tok", "2", "sm2", sm2_file.string()},
    };
  }
  return writers;
}

void add(Tally* all, const Tally& t) {
  for (int k = 0; k < kKinds; ++k) {
    all->ops[k] += t.ops[k];
    all->done[k] += t.done[k];
    all->failed[k] += t.failed[k];
    all->killed[k] += t.killed[k];
  }
  all->hangs += t.hangs;
  for (const auto& [m, n] : t.failures) all->failures[m] += n;
  all->hang_lines.insert(all->hang_lines.end(), t.hang_lines.begin(), t.hang_lines.end());
  all->half_made.insert(all->half_made.end(), t.half_made.begin(), t.half_made.end());
  all->unexpected.insert(all->unexpected.end(), t.unexpected.begin(), t.unexpected.end());
}

void append(std::vector<std::string>* to, const std::vector<std::string>& from, const std::string& prefix) {
  for (const auto& s : from) to->push_back(prefix + s);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::srand(static_cast<unsigned>(o.seed));
  fs::path work;
  if (o.work.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "zenq-durability-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("cannot make a work folder");
    work = tmpl;
  } else {
    work = o.work;
    fs::remove_all(work);
    fs::create_directories(work);
  }
  const fs::path material = work / "material";
  fs::create_directories(material);
  std::printf("durability: %d round(s) of %d writers for %.0f s each, fresh profiles under %s (seed %llu)\n",
              o.rounds, o.writers, o.seconds, work.c_str(), static_cast<unsigned long long>(o.seed));
  std::fflush(stdout);

  Tally all;
  Findings f;
  std::string integrity = "ok";
  for (int round = 0; round < o.rounds; ++round) {
    const fs::path dir = work / ("round-" + std::to_string(round));
    std::vector<Writer> writers = make_writers(o, material, dir);
    const fs::path home = dir / "home";
    const Runner zenq(o.zenq, home);
    const auto until = Clock::now() + std::chrono::milliseconds(static_cast<long>(o.seconds * 1000));
    std::vector<std::thread> threads;
    for (auto& w : writers)
      threads.emplace_back(writer_loop, std::ref(w), std::cref(zenq), until, o.kill_share,
                           (o.seed + static_cast<std::uint64_t>(round)) * 1000003 + static_cast<std::uint64_t>(w.index));
    for (auto& t : threads) t.join();
    Tally t;
    for (const auto& w : writers) add(&t, w.tally);
    Findings r;
    check_state(zenq, dir, writers, &r);
    check_leftovers(home, &r);
    std::string round_integrity;
    check_database(home, writers, &r, &round_integrity);
    const std::string prefix = o.rounds > 1 ? "round " + std::to_string(round) + ": " : "";
    if (round_integrity != "ok" && integrity == "ok") integrity = prefix + round_integrity;
    append(&f.losses, r.losses, prefix);
    append(&f.resurrections, r.resurrections, prefix);
    append(&f.half_made, t.half_made, prefix);
    append(&f.half_made, r.half_made, prefix);
    append(&f.leftovers, r.leftovers, prefix);
    append(&f.other, t.hang_lines, prefix);
    append(&f.other, t.unexpected, prefix);
    append(&f.other, r.other, prefix);
    add(&all, t);
    const bool clean = round_integrity == "ok" && r.losses.empty() && r.resurrections.empty() &&
                       r.half_made.empty() && t.half_made.empty() && r.leftovers.empty() && r.other.empty() &&
                       t.hang_lines.empty() && t.unexpected.empty();
    if (clean && !o.keep) fs::remove_all(dir);
  }

  long ops = 0, done = 0, failed = 0, killed = 0;
  for (int k = 0; k < kKinds; ++k) {
    ops += all.ops[k];
    done += all.done[k];
    failed += all.failed[k];
    killed += all.killed[k];
    std::printf("  %-11s %6ld operations: %6ld done, %5ld failed, %5ld killed\n", kKindNames[k], all.ops[k],
                all.done[k], all.failed[k], all.killed[k]);
  }
  for (const auto& [m, n] : all.failures) std::printf("  failed %5ld x %s\n", n, m.c_str());
  // A run in which some kind of change never once succeeded tested nothing
  // of it.
  for (int k = 0; k < kKinds; ++k)
    if (all.done[k] == 0) f.other.push_back(std::string("no ") + kKindNames[k] + " was ever done");
  auto list = [](const char* title, const std::vector<std::string>& v) {
    const std::size_t shown = std::min<std::size_t>(v.size(), 12);
    for (std::size_t i = 0; i < shown; ++i) std::printf("  %s: %s\n", title, v[i].c_str());
    if (v.size() > shown) std::printf("  %s: ... and %zu more\n", title, v.size() - shown);
  };
  list("lost", f.losses);
  list("resurrected", f.resurrections);
  list("half-made", f.half_made);
  list("left over", f.leftovers);
  list("problem", f.other);
  std::printf("operations %ld, done %ld, failed %ld (%zu with nothing in the way), kills %ld, hung or crashed %ld\n",
              ops, done, failed, all.unexpected.size(), killed, all.hangs);
  std::printf("integrity %s, losses %zu, resurrected %zu, half-made %zu, leftovers %zu\n", integrity.c_str(),
              f.losses.size(), f.resurrections.size(), f.half_made.size(), f.leftovers.size());
  const bool ok = integrity == "ok" && f.losses.empty() && f.resurrections.empty() && f.half_made.empty() &&
                  f.leftovers.empty() && f.other.empty();
  std::printf("durability: %s\n", ok ? "passed" : "FAILED");
  if (ok && !o.keep) fs::remove_all(work);
  else std::printf("durability: what the run left is in %s\n", work.c_str());
  return ok ? 0 : 1;
}
