// Several processes on one profile database: concurrent writers and readers
// lose nothing; a writer killed in the middle of a change leaves the last
// committed state.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "platform/crypt/database.h"
#include "store_fixture.h"

using namespace store_test;

namespace {

class ProcessTest : public ProfileTest {};

std::vector<Bytes> make_certs(const std::string& prefix, int n) {
  std::vector<Bytes> out;
  for (int i = 0; i < n; ++i) {
    CertSpec s;
    s.subject = {{"CN", prefix + std::to_string(i)}};
    s.serial = {static_cast<std::uint8_t>(i + 1)};
    s.key = shared_key("ec");
    out.push_back(der_of(make_cert(s).get()));
  }
  return out;
}

// Adds one certificate with a key-provider property: one transaction.
bool add_with_key(const Bytes& der, const std::u16string& container) {
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
  if (!s) return false;
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  CRYPT_KEY_PROV_INFO k{};
  k.pwszContainerName = const_cast<LPWSTR>(container.c_str());
  k.pwszProvName = const_cast<LPWSTR>(u"prov");
  k.dwProvType = 1;
  k.dwKeySpec = AT_SIGNATURE;
  bool ok = c && CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &k) &&
            CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_USE_EXISTING, nullptr);
  CertFreeCertificateContext(c);
  CertCloseStore(s, 0);
  return ok;
}

// Every certificate of MY, with its container name ("" when it has none).
std::vector<std::pair<Bytes, std::u16string>> listing(bool* ok) {
  std::vector<std::pair<Bytes, std::u16string>> out;
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG,
                               u"MY");
  *ok = s != nullptr;
  if (!s) return out;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(s, c)) != nullptr) {
    std::u16string container;
    DWORD n = 0;
    if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n)) {
      std::vector<std::uint64_t> buf((n + 7) / 8);
      CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &n);
      container = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data())->pwszContainerName;
    }
    out.emplace_back(Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded), container);
  }
  CertCloseStore(s, 0);
  return out;
}

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

TEST_F(ProcessTest, ConcurrentWritersAndReadersLoseNothing) {
  constexpr int kPerWriter = 25;
  std::vector<Bytes> a = make_certs("writer a ", kPerWriter);
  std::vector<Bytes> b = make_certs("writer b ", kPerWriter);
  // The store exists before the race so that readers see a database.
  HCERTSTORE s = open_user(u"MY");
  ASSERT_NE(s, nullptr);
  CertCloseStore(s, 0);

  auto writer = [](const std::vector<Bytes>& certs, const char16_t* tag) -> pid_t {
    pid_t pid = fork();
    if (pid == 0) {
      for (std::size_t i = 0; i < certs.size(); ++i)
        if (!add_with_key(certs[i], tag)) _exit(1);
      _exit(0);
    }
    return pid;
  };
  pid_t wa = writer(a, u"a");
  pid_t wb = writer(b, u"b");
  pid_t reader = fork();
  if (reader == 0) {
    // Listings only grow, and every certificate listed carries its property:
    // no half-written certificate is ever seen.
    std::size_t last = 0;
    for (int round = 0; round < 200; ++round) {
      bool ok = false;
      auto l = listing(&ok);
      if (!ok) _exit(2);
      if (l.size() < last) _exit(3);
      for (const auto& [der, container] : l)
        if (container.empty()) _exit(4);
      last = l.size();
      if (last == 2 * kPerWriter) break;
    }
    _exit(0);
  }
  EXPECT_EQ(wait_exit(wa), 0);
  EXPECT_EQ(wait_exit(wb), 0);
  EXPECT_EQ(wait_exit(reader), 0);

  bool ok = false;
  auto l = listing(&ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(l.size(), 2u * kPerWriter);
  std::set<Bytes> seen;
  for (const auto& [der, container] : l) seen.insert(der);
  for (const auto& d : a) EXPECT_TRUE(seen.count(d));
  for (const auto& d : b) EXPECT_TRUE(seen.count(d));
  // Each writer's certificates keep that writer's order.
  std::size_t next_a = 0;
  for (const auto& [der, container] : l)
    if (next_a < a.size() && der == a[next_a]) ++next_a;
  EXPECT_EQ(next_a, a.size());
}

TEST_F(ProcessTest, KilledInsideATransactionLeavesTheLastCommit) {
  static const char* const steps[] = {"CREATE TABLE journal (n INTEGER NOT NULL)"};
  const zenq::db::Schema schema{"kill-test", steps};
  {
    DWORD err = 0;
    auto db = zenq::db::Database::open(zenq::profile::Location::CurrentUser, zenq::db::Access::ReadWrite, &err);
    ASSERT_NE(db, nullptr);
    db->ensure_schema(schema);
    db->transaction([&] {
      auto st = db->prepare("INSERT INTO journal (n) VALUES (1)");
      st.run();
    });
  }
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    DWORD err = 0;
    auto db = zenq::db::Database::open(zenq::profile::Location::CurrentUser, zenq::db::Access::ReadWrite, &err);
    if (!db) _exit(1);
    db->transaction([&] {
      auto st = db->prepare("INSERT INTO journal (n) VALUES (?1)");
      for (int i = 2; i < 500; ++i) {
        st.reset();
        st.bind(1, std::int64_t{i});
        st.run();
      }
      char c = 'x';
      if (write(ready[1], &c, 1) != 1) _exit(2);
      for (;;) pause();  // killed here, the transaction still open
    });
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(pid, SIGKILL);
  EXPECT_EQ(wait_exit(pid), 100 + SIGKILL);

  // The next writer gets the lock at once and sees only the committed row.
  DWORD err = 0;
  auto db = zenq::db::Database::open(zenq::profile::Location::CurrentUser, zenq::db::Access::ReadWrite, &err);
  ASSERT_NE(db, nullptr) << err;
  auto check = db->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.step());
  EXPECT_EQ(check.column_text(0), "ok");
  auto count = db->prepare("SELECT count(*), max(n) FROM journal");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.column_int(0), 1);
  EXPECT_EQ(count.column_int(1), 1);
  db->transaction([&] {
    auto st = db->prepare("INSERT INTO journal (n) VALUES (2)");
    st.run();
  });
}

TEST_F(ProcessTest, KilledWhileAddingCertificatesLeavesWholeCertificates) {
  std::vector<Bytes> certs = make_certs("killed ", 200);
  HCERTSTORE s = open_user(u"MY");
  ASSERT_NE(s, nullptr);
  CertCloseStore(s, 0);
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& d : certs) add_with_key(d, u"c");
    _exit(0);
  }
  // Let it commit some, then kill it wherever it is.
  for (int i = 0; i < 2000; ++i) {
    bool ok = false;
    if (listing(&ok).size() >= 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGKILL);
  wait_exit(pid);

  bool ok = false;
  auto l = listing(&ok);
  ASSERT_TRUE(ok);
  EXPECT_GE(l.size(), 10u);
  for (std::size_t i = 0; i < l.size(); ++i) {
    EXPECT_EQ(l[i].first, certs[i]) << i;  // in the order they were added, none skipped
    EXPECT_EQ(l[i].second, u"c") << i;     // each with its property
  }
  // The store takes the rest.
  for (std::size_t i = l.size(); i < certs.size(); i += 50) EXPECT_TRUE(add_with_key(certs[i], u"c"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((user_home_ + "/profile.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST_F(ProcessTest, ANewProfileOpenedByManyAtOnce) {
  // Every process that finds no database makes it, its log mode and its
  // tables; none may take the race for a read-only location.
  std::vector<Bytes> certs = make_certs("racer ", 6);
  std::vector<pid_t> pids;
  for (std::size_t i = 0; i < certs.size(); ++i) {
    pid_t pid = fork();
    if (pid == 0) _exit(add_with_key(certs[i], u"r") ? 0 : 1);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) EXPECT_EQ(wait_exit(pid), 0);
  bool ok = false;
  EXPECT_EQ(listing(&ok).size(), certs.size());
}

}  // namespace
