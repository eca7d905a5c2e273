// Key containers under kills: a container becomes durable only with its
// first key, the leftovers of killed writers (temporaries, the token's lock)
// go at the next open, and keys sealed under a lost master key get no new
// one.
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "csp_fixture.h"
#include "platform/fileio.h"
#include "platform/unique_fd.h"
#include "run_command.h"

namespace csp_test {
namespace {

using run_command::Outcome;
using run_command::zenq;

const std::string kSm2 = "Velmocorp Cryptographic Service Provider v1.0.0";

// The rows of a query on a real SQLite file, one column's text per row. The
// query runs in a child process: a connection of its own in this process
// would end the locks of the providers' open connections when it closes.
std::vector<std::string> rows(const std::string& db_path, const char* sql) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed"};
  pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) out = std::string("error: ") + sqlite3_errmsg(db) + "\n";
      while (st && sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        out += t ? reinterpret_cast<const char*>(t) : "NULL";
        out += "\n";
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    _exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  waitpid(pid, nullptr, 0);
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A pid that no process has any more.
pid_t dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

// A child that makes the container and ends before giving it a key: killed,
// or leaving at once without a word.
TEST_F(CspTest, ContainerOfAKilledCreateLeavesNothing) {
  struct Case {
    const char16_t* container;
    const char16_t* provider;
    DWORD make;
    bool killed;
  };
  const Case cases[] = {
      {u"killed", kVelmo, CRYPT_NEWKEYSET, true},
      {u"exited", kStrong, CRYPT_NEWKEYSET, false},
      {u"token-killed", kCidc, CIDC_NEW_KEYSET, true},
  };
  // The children run before this process opens anything of the profile.
  for (const auto& c : cases) {
    pid_t pid = fork();
    if (pid == 0) {
      HCRYPTPROV p = 0;
      if (!CryptAcquireContextW(&p, c.container, c.provider, PROV_RSA_FULL, c.make)) _exit(3);
      if (c.killed) ::kill(::getpid(), SIGKILL);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (c.killed) EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    else EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (const auto& c : cases) {
    Prov p;
    DWORD open = c.provider == kCidc ? CIDC_OPEN_KEYSET : 0;
    EXPECT_FALSE(CryptAcquireContextW(p.out(), c.container, c.provider, PROV_RSA_FULL, open));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  }
  EXPECT_EQ(rows(user_home_ + "/profile.db", "SELECT name FROM key_containers"), std::vector<std::string>{});
  EXPECT_EQ(entries(token_dir_), std::vector<std::string>{});
}

// Within the process a container without a key is there as ever; no other
// process sees it until its first key is stored, with the provider it was
// made in.
TEST_F(CspTest, ContainerWithoutAKeyLivesInItsProcess) {
  {
    Prov made;
    ASSERT_TRUE(CryptAcquireContextW(made.out(), u"waiting", kEnhanced, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    {
      Prov again, opened;
      EXPECT_FALSE(CryptAcquireContextW(again.out(), u"waiting", kBase, PROV_RSA_FULL, CRYPT_NEWKEYSET));
      EXPECT_EQ(GetLastError(), NTE_EXISTS);
      ASSERT_TRUE(CryptAcquireContextW(opened.out(), u"waiting", kStrong, PROV_RSA_FULL, 0));
      KeyH none;
      EXPECT_FALSE(CryptGetUserKey(opened.get(), AT_SIGNATURE, none.out()));
      EXPECT_EQ(GetLastError(), NTE_NO_KEY);
      char maker[128];
      DWORD len = sizeof maker;
      ASSERT_TRUE(CryptGetProvParam(opened.get(), PP_MAKER, reinterpret_cast<BYTE*>(maker), &len, 0));
      EXPECT_STREQ(maker, "Microsoft Enhanced Cryptographic Provider v1.0");
      Prov v;
      ASSERT_TRUE(CryptAcquireContextW(v.out(), nullptr, kStrong, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
      len = sizeof maker;
      ASSERT_TRUE(CryptGetProvParam(v.get(), PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(maker), &len, CRYPT_FIRST));
      EXPECT_STREQ(maker, "waiting");
    }
    Outcome r = zenq({"key", "list", "--provider", "Microsoft Strong Cryptographic Provider"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    KeyH k;
    ASSERT_TRUE(CryptGenKey(made.get(), AT_SIGNATURE, 0, k.out()));
    r = zenq({"key", "list", "--provider", "Microsoft Strong Cryptographic Provider"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Microsoft Strong Cryptographic Provider\twaiting\t2\trsa\t2048\tnon-exportable\t"
              "Microsoft Enhanced Cryptographic Provider v1.0\n")
        << r.err;
  }
  {
    // Another process makes one of that name meanwhile: it is that
    // process's, and the key meant for this one does not go into it.
    Prov dup;
    ASSERT_TRUE(CryptAcquireContextW(dup.out(), u"taken", kVelmo, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    Outcome r = zenq({"key", "create", "--provider", kSm2, "--container", "taken", "--keyspec", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    KeyH lost;
    EXPECT_FALSE(CryptGenKey(dup.get(), AT_SIGNATURE, 0, lost.out()));
    EXPECT_EQ(GetLastError(), NTE_EXISTS);
    EXPECT_EQ(rows(user_home_ + "/profile.db", "SELECT count(*) FROM container_keys"),
              std::vector<std::string>{"2"});
  }
  // Deleting one this process made and never filled leaves nothing either.
  Prov brief, deleted, gone;
  ASSERT_TRUE(CryptAcquireContextW(brief.out(), u"short", kVelmo, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  EXPECT_TRUE(CryptAcquireContextW(deleted.out(), u"short", kVelmo, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
  EXPECT_FALSE(CryptAcquireContextW(gone.out(), u"short", kVelmo, PROV_RSA_FULL, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
}

// The token's lock file goes with its last user, also after a failed
// create; temporaries of dead writers go at the next open, a live writer's
// and anything not of that naming stay, and links are never followed.
TEST_F(CspTest, TokenAndMasterKeyLeftoversGoAtTheNextOpen) {
  {
    Prov p;
    ASSERT_TRUE(CryptAcquireContextW(p.out(), u"card", kCidc, PROV_RSA_FULL, CIDC_NEW_KEYSET));
    KeyH k;
    ASSERT_TRUE(CryptGenKey(p.get(), AT_SIGNATURE, 0, k.out()));
    Prov again;
    EXPECT_FALSE(CryptAcquireContextW(again.out(), u"card", kCidc, PROV_RSA_FULL, CIDC_NEW_KEYSET));
    EXPECT_EQ(GetLastError(), NTE_EXISTS);
  }
  const std::vector<std::string> clean = entries(token_dir_);
  EXPECT_EQ(clean, (std::vector<std::string>{"c-63617264.ctr", "token.key"}));

  const std::string dead = std::to_string(dead_pid());
  const std::string live = std::to_string(::getpid());
  const std::string outside = dir_.path() + "/outside";
  std::ofstream(outside) << "not the token's";
  for (const std::string& name :
       {std::string("c-63617264.ctr.new"), "c-63617264.ctr.new." + dead, "token.key.new." + dead})
    std::ofstream(token_dir_ + "/" + name) << "partial";
  ASSERT_EQ(::symlink(outside.c_str(), (token_dir_ + "/token.key.new." + dead + ".link").c_str()), 0);
  std::ofstream(token_dir_ + "/notes.new." + dead) << "someone else's";
  // A live writer's temporary, locked.
  zenq::UniqueFd held(CreateTemporaryFile(token_dir_ + "/token.key.new." + live, 0600));
  ASSERT_TRUE(held.ok());
  {
    Prov p;
    ASSERT_TRUE(CryptAcquireContextW(p.out(), u"card", kCidc, PROV_RSA_FULL, CIDC_OPEN_KEYSET));
  }
  std::vector<std::string> kept = {"c-63617264.ctr", "notes.new." + dead, "token.key",
                                   "token.key.new." + dead + ".link", "token.key.new." + live};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(entries(token_dir_), kept);
  EXPECT_EQ(read_file(outside), bytes_of("not the token's"));

  // The master key's temporaries in the profile folder, at the next change.
  for (const std::string& name : {"keys.master.new." + dead, "keys.master.pw.new." + dead})
    std::ofstream(user_home_ + "/" + name) << "partial";
  Prov p;
  ASSERT_TRUE(CryptAcquireContextW(p.out(), u"soft", kVelmo, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  for (const auto& name : entries(user_home_)) EXPECT_EQ(name.find(".new."), std::string::npos) << name;
}

// A lost or unfit master key: making a key refuses to replace it while keys
// are sealed under it, and says which fault it is.
TEST_F(CspTest, SealedKeysGetNoNewMasterKey) {
  Outcome r = zenq({"key", "create", "--provider", kSm2, "--container", "first", "--keyspec", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string master = user_home_ + "/keys.master";
  const Bytes key = read_file(master);
  ASSERT_EQ(key.size(), 32u);
  auto put_back = [&](const Bytes& bytes, mode_t mode) {
    std::filesystem::remove(master);
    std::ofstream(master, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ::chmod(master.c_str(), mode);
  };
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* says;
  };
  const Case cases[] = {
      {"missing", [&] { std::filesystem::remove(master); },
       "is missing while 1 key is sealed under it; no new one is made"},
      {"open to others", [&] { put_back(key, 0644); }, "is open to other users (mode 0644)"},
      {"damaged", [&] { put_back(Bytes(key.begin(), key.begin() + 16), 0600); }, "is damaged"},
  };
  for (const auto& c : cases) {
    c.damage();
    const Bytes before = read_file(master);
    r = zenq({"key", "create", "--provider", kSm2, "--container", "second", "--keyspec", "2"});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
    if (std::string(c.what) != "damaged") {
      EXPECT_EQ(r.err.find("damaged"), std::string::npos) << c.what << ": " << r.err;
    }
    EXPECT_EQ(read_file(master), before) << c.what;
    EXPECT_EQ(std::filesystem::exists(master), !before.empty()) << c.what;
    EXPECT_EQ(rows(user_home_ + "/profile.db", "SELECT name FROM key_containers"), std::vector<std::string>{"first"})
        << c.what;
  }
  // The key back in place: everything opens and new keys are made again.
  put_back(key, 0600);
  r = zenq({"key", "create", "--provider", kSm2, "--container", "second", "--keyspec", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  Prov p;
  ASSERT_TRUE(CryptAcquireContextW(p.out(), u"first", kVelmo, PROV_RSA_FULL, 0));

  // The token's key alike.
  r = zenq({"key", "create", "--provider", "CIDC Cryptographic Service Provider v3.0.0", "--container", "card",
            "--keyspec", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::filesystem::remove(token_dir_ + "/token.key");
  r = zenq({"key", "create", "--provider", "CIDC Cryptographic Service Provider v3.0.0", "--container", "card2",
            "--keyspec", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("token.key is missing while 1 key is sealed under it"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(token_dir_ + "/token.key"));
}

}  // namespace
}  // namespace csp_test
