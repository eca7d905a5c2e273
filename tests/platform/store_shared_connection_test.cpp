// The process's one connection per profile database: many open stores and
// several threads share it without running out of files or mixing their
// transactions; every open still checks what its access needs; read-only
// opens see every committed change, also one left in the write-ahead log,
// and refuse a symlinked database.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/crypt/database.h"
#include "run_command.h"
#include "store_fixture.h"

using namespace store_test;

namespace {

using zenq::db::Access;
using zenq::db::Database;
using zenq::profile::Location;

class SharedConnection : public ProfileTest {
 protected:
  Bytes cert(const std::string& cn, std::uint8_t serial) {
    CertSpec s;
    s.subject = {{"CN", cn}};
    s.serial = {serial};
    s.key = shared_key("ec");
    return der_of(make_cert(s).get());
  }
  void add(const Bytes& der) {
    HCERTSTORE s = open_user(u"MY");
    ASSERT_NE(s, nullptr) << GetLastError();
    EXPECT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_NEW, nullptr))
        << std::hex << GetLastError();
    CertCloseStore(s, 0);
  }
  // Adds the certificate in a child process, which then closes the store
  // and ends, or ends at once as a crash would (no close, no checkpoint).
  void add_in_child(const Bytes& der, bool crash) {
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      HCERTSTORE s = open_user(u"MY");
      bool ok = s && CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                      CERT_STORE_ADD_NEW, nullptr);
      if (s && !crash) CertCloseStore(s, 0);
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::size_t count(DWORD flags) {
    HCERTSTORE s = open_user(u"MY", flags);
    if (!s) return static_cast<std::size_t>(-1);
    std::size_t n = store_contents(s).size();
    CertCloseStore(s, 0);
    return n;
  }
};

// The soft limit on open files, lowered for one test.
class FileLimit {
 public:
  explicit FileLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = soft;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  ~FileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(SharedConnection, HundredsOfOpenStoresListUnderALowFileLimit) {
  add(cert("kept", 1));
  std::vector<HCERTSTORE> open;
  {
    FileLimit limit(64);
    for (int i = 0; i < 300; ++i) {
      // Writers and readers alike, as a page's collections and a listing.
      HCERTSTORE s = open_user(u"MY", i % 3 == 2 ? CERT_STORE_READONLY_FLAG : 0);
      ASSERT_NE(s, nullptr) << "store " << i << ": " << GetLastError();
      open.push_back(s);
      ASSERT_EQ(store_contents(s).size(), 1u) << "store " << i;
    }
    // Still writable through any of them.
    Bytes more = cert("more", 2);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(open.front(), X509_ASN_ENCODING, more.data(),
                                                 static_cast<DWORD>(more.size()), CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(count(CERT_STORE_READONLY_FLAG), 2u);
  }
  for (HCERTSTORE s : open) CertCloseStore(s, 0);
}

TEST_F(SharedConnection, ThreadsListAndAddAtOnce) {
  constexpr int kThreads = 8, kEach = 6;
  std::vector<std::vector<Bytes>> certs(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      certs[t].push_back(cert("t" + std::to_string(t) + "-" + std::to_string(i), static_cast<std::uint8_t>(i + 1)));
  // A store kept open by the main thread keeps the connection shared by all.
  HCERTSTORE held = open_user(u"MY");
  ASSERT_NE(held, nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (const Bytes& der : certs[t]) {
        HCERTSTORE w = open_user(u"MY");
        if (!w || !CertAddEncodedCertificateToStore(w, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                    CERT_STORE_ADD_NEW, nullptr))
          ++failures;
        if (w) CertCloseStore(w, 0);
        HCERTSTORE r = open_user(u"MY", CERT_STORE_READONLY_FLAG);
        if (!r) ++failures;
        else CertCloseStore(r, 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count(CERT_STORE_READONLY_FLAG), static_cast<std::size_t>(kThreads * kEach));
  CertCloseStore(held, 0);
}

// A thread's reads never see another thread's transaction before it ends,
// and a rolled-back one not at all.
TEST_F(SharedConnection, AnotherThreadsTransactionIsNotSeen) {
  static const char* const steps[] = {"CREATE TABLE notes (text TEXT NOT NULL)"};
  const zenq::db::Schema schema{"notes", steps};
  DWORD err = 0;
  auto writer = Database::open(Location::CurrentUser, Access::ReadWrite, &err);
  ASSERT_NE(writer, nullptr) << err;
  writer->ensure_schema(schema);
  auto reader = Database::open(Location::CurrentUser, Access::ReadOnly, &err);
  ASSERT_NE(reader, nullptr) << err;
  std::atomic<bool> reading{false};
  std::int64_t seen = -1;
  std::thread other;
  EXPECT_THROW(writer->transaction([&] {
    writer->prepare("INSERT INTO notes (text) VALUES ('never')").run();
    other = std::thread([&] {
      reading = true;
      auto q = reader->prepare("SELECT count(*) FROM notes");
      if (q.step()) seen = q.column_int(0);
    });
    while (!reading) std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    throw zenq::db::DatabaseError(SQLITE_ABORT, "given up");
  }),
               zenq::db::DatabaseError);
  other.join();
  EXPECT_EQ(seen, 0);
}

// A read-only handle on the writers' connection does not write, and a
// writer's open is checked against the policy each time.
TEST_F(SharedConnection, EachOpenKeepsItsOwnAccess) {
  add(cert("one", 1));
  DWORD err = 0;
  // Readers first, then a writer: the writer gets a connection that writes.
  HCERTSTORE early = open_user(u"MY", CERT_STORE_READONLY_FLAG);
  ASSERT_NE(early, nullptr);
  auto reader = Database::open(Location::CurrentUser, Access::ReadOnly, &err);
  ASSERT_NE(reader, nullptr);
  auto writer = Database::open(Location::CurrentUser, Access::ReadWrite, &err);
  ASSERT_NE(writer, nullptr);
  EXPECT_FALSE(writer->read_only());
  add(cert("two", 2));
  EXPECT_EQ(store_contents(early).size(), 1u) << "what it read when opened";
  CertCloseStore(early, 0);
  EXPECT_EQ(count(CERT_STORE_READONLY_FLAG), 2u);
  EXPECT_TRUE(reader->read_only());
  EXPECT_THROW(reader->prepare("DELETE FROM certificates"), zenq::db::DatabaseError);
  EXPECT_THROW(reader->transaction([&] { reader->prepare("DELETE FROM stores").run(); }), zenq::db::DatabaseError);
  EXPECT_EQ(count(CERT_STORE_READONLY_FLAG), 2u);

  std::ofstream(user_home_ + "/policy.conf") << "store-access = read-only\n";
  EXPECT_EQ(Database::open(Location::CurrentUser, Access::ReadWrite, &err), nullptr);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(open_user(u"MY"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The settings are not the stores': they stay writable.
  EXPECT_NE(Database::open(Location::CurrentUser, Access::ReadWriteSettings, &err), nullptr);
  EXPECT_EQ(count(CERT_STORE_READONLY_FLAG), 2u);
}

// A database replaced while a connection to the old file is open is the new
// file: a damaged one fails, for reading too, and is not read through the
// old connection.
TEST_F(SharedConnection, AReplacedDatabaseIsOpenedAgain) {
  add(cert("old", 1));
  HCERTSTORE held = open_user(u"MY");
  ASSERT_NE(held, nullptr);
  const std::string db = user_home_ + "/profile.db";
  std::filesystem::rename(db, user_home_ + "/old.db");
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(db + suffix);
  std::ofstream(db) << std::string(4096, 'x');
  EXPECT_EQ(open_user(u"MY"), nullptr);
  EXPECT_EQ(open_user(u"MY", CERT_STORE_READONLY_FLAG), nullptr);
  EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  CertCloseStore(held, 0);
}

// A child process never uses the connection its parent had open: it makes
// its own, and what it adds is there for the parent.
TEST_F(SharedConnection, AForkedChildUsesAConnectionOfItsOwn) {
  add(cert("parent", 1));
  HCERTSTORE held = open_user(u"MY");
  ASSERT_NE(held, nullptr);
  add_in_child(cert("child", 2), false);
  EXPECT_EQ(count(0), 2u);
  CertCloseStore(held, 0);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2((user_home_ + "/profile.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

// A change committed to the write-ahead log by a process that died before
// any checkpoint is listed from a folder this user cannot write, with the
// log's shared-memory file left behind or gone.
TEST_F(SharedConnection, ReadOnlyFolderListsWhatTheLogHolds) {
  for (bool keep_shm : {true, false}) {
    const std::string home = dir_.path() + (keep_shm ? "/with-shm" : "/without-shm");
    setenv("ZENQ_HOME", home.c_str(), 1);
    add_in_child(cert("logged", 1), true);
    const std::string db = home + "/profile.db";
    ASSERT_GT(std::filesystem::file_size(db + "-wal"), 0u) << "the change is still in the log";
    if (!keep_shm) std::filesystem::remove(db + "-shm");
    as_unprivileged(dir_.path(), [&] {
      ASSERT_EQ(chmod(home.c_str(), 0500), 0);
      EXPECT_EQ(count(CERT_STORE_READONLY_FLAG), 1u) << (keep_shm ? "with" : "without") << " the -shm file";
      auto r = run_command::zenq({"cert", "list"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("CN=logged"), std::string::npos) << r.out << r.err;
    });
  }
}

// A symbolic link in place of the database is refused by readers as by
// writers, whether or not its folder can be written.
TEST_F(SharedConnection, SymlinkedDatabaseIsRefusedForReadingToo) {
  add(cert("elsewhere", 1));
  const std::string real = dir_.path() + "/real";
  std::filesystem::rename(user_home_, real);
  std::filesystem::create_directories(user_home_);
  std::filesystem::create_symlink(real + "/profile.db", user_home_ + "/profile.db");
  auto refused = [&] {
    for (DWORD flags : {DWORD{0}, DWORD{CERT_STORE_READONLY_FLAG}, DWORD{CERT_STORE_MAXIMUM_ALLOWED_FLAG}}) {
      HCERTSTORE s = open_user(u"MY", flags);
      EXPECT_EQ(s, nullptr) << "flags " << flags;
      if (s) CertCloseStore(s, 0);
    }
    auto r = run_command::zenq({"cert", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
  };
  refused();
  as_unprivileged(dir_.path(), [&] {
    ASSERT_EQ(chmod(user_home_.c_str(), 0500), 0);
    refused();
  });
}

}  // namespace
