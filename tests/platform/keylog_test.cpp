// The key-use log in a real profile database: entries written and read back
// in order, completed later, bounded by the profile's policy, kept when the
// writing process dies, cleared; its time forms.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/crypt/database.h"
#include "platform/keylog/keylog.h"
#include "tests/platform/store_fixture.h"

namespace {

using zenq::keylog::Entry;
using store_test::ProfileTest;

class KeyLogTest : public ProfileTest {
 protected:
  // The time is left empty here; an entry read back has one all the same. A result of std::nullopt
  // makes an entry whose operation has not finished.
  static Entry entry(const std::string& method, std::optional<std::uint32_t> result = 0) {
    Entry e;
    e.requester = "https://shop.example";
    e.operation = "sign";
    e.method = method;
    e.thumbprint = "00112233445566778899AABBCCDDEEFF00112233";
    e.subject = "C=CN, CN=Alice";
    e.answer = "ok";
    e.result = result;
    return e;
  }
  // An empty since selects the whole log.
  std::vector<Entry> all(const std::string& since = "") {
    std::vector<Entry> out;
    EXPECT_EQ(zenq::keylog::List(since, &out), ERROR_SUCCESS);
    return out;
  }
  std::vector<std::string> methods(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.method);
    return out;
  }
  // The folder may not exist before the first write to the profile, so it is made here. Each call
  // replaces the whole policy file.
  void policy(const std::string& text) {
    std::filesystem::create_directories(user_home_);
    std::ofstream(user_home_ + "/policy.conf") << text;
  }
};

TEST_F(KeyLogTest, EntriesComeBackOldestFirstWithEveryField) {
  // Reading must not create anything: the list is empty, and the next line checks that no database
  // has appeared.
  EXPECT_TRUE(all().empty());  // no profile yet: no log, no database made
  EXPECT_FALSE(std::filesystem::exists(user_home_ + "/profile.db"));
  Entry first = entry("SignMessage");
  ASSERT_EQ(zenq::keylog::Append(first), ERROR_SUCCESS);
  Entry refused = entry("Remove", 0x80082002u);
  refused.operation = "remove";
  refused.answer = "no";
  ASSERT_EQ(zenq::keylog::Append(refused), ERROR_SUCCESS);
  Entry silent = entry("SignLogonData");
  // No answer at all, which must come back as absent and not as an empty text.
  silent.answer.reset();
  silent.requester = "/tmp/页面.js";
  ASSERT_EQ(zenq::keylog::Append(silent), ERROR_SUCCESS);
  // Append stores the new id in the entry it was given, and ids grow in the order of writing.
  EXPECT_LT(first.id, refused.id);
  EXPECT_LT(refused.id, silent.id);

  auto got = all();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(methods(got), (std::vector<std::string>{"SignMessage", "Remove", "SignLogonData"}));
  EXPECT_EQ(got[0].requester, "https://shop.example");
  EXPECT_EQ(got[0].thumbprint, "00112233445566778899AABBCCDDEEFF00112233");
  EXPECT_EQ(got[0].subject, "C=CN, CN=Alice");
  EXPECT_EQ(got[0].answer, "ok");
  EXPECT_EQ(got[0].result, 0u);
  EXPECT_EQ(got[1].operation, "remove");
  EXPECT_EQ(got[1].result, 0x80082002u);
  EXPECT_FALSE(got[2].answer.has_value());
  EXPECT_EQ(got[2].requester, "/tmp/页面.js");
  std::string parsed;
  EXPECT_TRUE(zenq::keylog::ParseTime(got[0].time, &parsed));
  // The stored time is already in the form ParseTime produces, so parsing leaves it unchanged.
  EXPECT_EQ(parsed, got[0].time);
}

TEST_F(KeyLogTest, AnEntryWrittenBeforeTheKeyIsUsedIsCompletedLater) {
  // Without a result, as when the entry is written before the key is used.
  Entry e = entry("SignFile", std::nullopt);
  e.answer = "yes";
  ASSERT_EQ(zenq::keylog::Append(e), ERROR_SUCCESS);
  EXPECT_FALSE(all()[0].result.has_value());
  // The certificate may be known only now (a decryption through the store).
  e.thumbprint = "FFEEDDCCBBAA99887766554433221100FFEEDDCC";
  e.subject = "CN=Bob";
  e.result = 0x80082005u;
  // Complete finds the entry by the id Append left in e. It updates that row, so the log still
  // holds one entry, with the answer given earlier.
  ASSERT_EQ(zenq::keylog::Complete(e), ERROR_SUCCESS);
  auto got = all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].result, 0x80082005u);
  EXPECT_EQ(got[0].answer, "yes");
  EXPECT_EQ(got[0].thumbprint, "FFEEDDCCBBAA99887766554433221100FFEEDDCC");
  EXPECT_EQ(got[0].subject, "CN=Bob");
}

TEST_F(KeyLogTest, AnEntryOutlivesTheProcessThatWroteIt) {
  // The child writes one entry, starts another and dies without any
  // cleanup: both are there, the second without a result.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Entry done = entry("SignMessage");
    Entry open = entry("DecryptMessage", std::nullopt);
    bool ok = zenq::keylog::Append(done) == ERROR_SUCCESS && zenq::keylog::Append(open) == ERROR_SUCCESS;
    // abort ends the child by a signal, so no destructors or exit handlers run. If a write failed,
    // the child exits normally with 3 and the signal check in the parent reports it.
    if (ok) ::abort();
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child could not write";
  auto got = all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].result, 0u);
  // The unfinished entry stays readable and keeps its missing result, which tells it from one that
  // ended with 0.
  EXPECT_FALSE(got[1].result.has_value());
}

TEST_F(KeyLogTest, TheProfileBoundsTheLogAndTheOldestGoFirst) {
  policy("# keep a few\nkey-log-max-entries = 3\n");
  for (const char* m : {"a", "b", "c", "d", "e"}) {
    Entry e = entry(m);
    ASSERT_EQ(zenq::keylog::Append(e), ERROR_SUCCESS);
  }
  // Five entries against a bound of 3: a and b are dropped.
  EXPECT_EQ(methods(all()), (std::vector<std::string>{"c", "d", "e"}));
  // A smaller bound takes effect with the next entry.
  policy("key-log-max-entries = 1\n");
  Entry f = entry("f");
  ASSERT_EQ(zenq::keylog::Append(f), ERROR_SUCCESS);
  EXPECT_EQ(methods(all()), (std::vector<std::string>{"f"}));
  // Values that are no count leave the default (10,000) in force.
  for (const char* bad : {"key-log-max-entries = 0\n", "key-log-max-entries = -4\n", "key-log-max-entries = 1e3\n",
                          "key-log-max-entries =\n"}) {
    policy(bad);
    // Zero, a negative number, 1e3 and an empty value each fall back to the default instead of
    // emptying or unbounding the log.
    EXPECT_EQ(zenq::profile::read_policy(zenq::profile::Location::CurrentUser).key_log_max_entries,
              zenq::profile::kDefaultKeyLogMaxEntries)
        << bad;
  }
}

TEST_F(KeyLogTest, TheStoresReadOnlyPolicyDoesNotStopTheLog) {
  policy("store-access = read-only\n");
  // The read-only setting is for the certificate stores; the log must still record while it is in
  // force.
  Entry e = entry("Remove", 5);
  EXPECT_EQ(zenq::keylog::Append(e), ERROR_SUCCESS);
  EXPECT_EQ(all().size(), 1u);
}

TEST_F(KeyLogTest, AProfileThatCannotBeWrittenFailsTheWrite) {
  // The profile's folder is a plain file.
  std::filesystem::create_directories(dir_.path());
  // With a plain file in the folder's place, no database can be created beneath it.
  std::ofstream(user_home_) << "not a folder";
  Entry e = entry("SignMessage");
  EXPECT_NE(zenq::keylog::Append(e), ERROR_SUCCESS);
  // Append failed, so an id is set by hand to give Complete an entry to look for.
  e.id = 1;
  EXPECT_NE(zenq::keylog::Complete(e), ERROR_SUCCESS);
}

TEST_F(KeyLogTest, SinceSelectsByTimeAndClearEmptiesWithoutReusingIds) {
  Entry old = entry("old");
  // A time set beforehand is kept by Append, which lets the test place entries at chosen moments.
  old.time = "2020-01-02T03:04:05.000Z";
  Entry recent = entry("recent");
  recent.time = "2026-06-01T00:00:00.000Z";
  ASSERT_EQ(zenq::keylog::Append(old), ERROR_SUCCESS);
  ASSERT_EQ(zenq::keylog::Append(recent), ERROR_SUCCESS);
  std::string since;
  ASSERT_TRUE(zenq::keylog::ParseTime("2026-06-01", &since));
  // The bound is inclusive: the entry's time equals since exactly and is still listed. One second
  // later, below, it is not.
  EXPECT_EQ(methods(all(since)), (std::vector<std::string>{"recent"}));
  ASSERT_TRUE(zenq::keylog::ParseTime("2026-06-01T00:00:01", &since));
  EXPECT_TRUE(all(since).empty());

  std::int64_t count = 0, removed = 0;
  ASSERT_EQ(zenq::keylog::Count(&count), ERROR_SUCCESS);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(zenq::keylog::Clear(&removed), ERROR_SUCCESS);
  EXPECT_EQ(removed, 2);
  EXPECT_TRUE(all().empty());
  Entry next = entry("next");
  ASSERT_EQ(zenq::keylog::Append(next), ERROR_SUCCESS);
  // Ids continue after the log is emptied, so an id held from before cannot come to mean a newer
  // entry.
  EXPECT_GT(next.id, recent.id);
}

TEST(KeyLogTime, DatesAndTimesReadAsUtc) {
  // A missing time of day means midnight, and missing seconds mean zero. A fraction needs seconds
  // before it and takes up to three digits, so .5 becomes .500. February 29 passes in 2024 but not
  // in 2026.
  struct Case {
    const char* text;
    const char* time;  // null: refused
  } cases[] = {
      {"2026-12-24", "2026-12-24T00:00:00.000Z"},
      {"2026-12-24T23:05", "2026-12-24T23:05:00.000Z"},
      {"2026-12-24 23:05:09", "2026-12-24T23:05:09.000Z"},
      {"2026-12-24T23:05:09Z", "2026-12-24T23:05:09.000Z"},
      {"2024-02-29", "2024-02-29T00:00:00.000Z"},
      {"2026-02-29", nullptr},
      {"2026-13-01", nullptr},
      {"2026-12-24T24:00", nullptr},
      {"2026-12-24T23:60", nullptr},
      {"2026-12-24T23", nullptr},
      {"2026-12-24T23:05:09.5", "2026-12-24T23:05:09.500Z"},
      {"2026-12-24T23:05:09.123Z", "2026-12-24T23:05:09.123Z"},
      {"2026-12-24T23:05:09.1234", nullptr},
      {"2026-12-24T23:05:09.", nullptr},
      {"2026-12-24T23:05.5", nullptr},
      {"26-12-24", nullptr},
      {"2026/12/24", nullptr},
      {"yesterday", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::string time;
    EXPECT_EQ(zenq::keylog::ParseTime(c.text, &time), c.time != nullptr) << c.text;
    if (c.time) {
      EXPECT_EQ(time, c.time) << c.text;
    }
  }
  // The log's own times read back as themselves.
  std::string now = zenq::keylog::Now(), again;
  // 24 characters is the full form with milliseconds and Z, such as 2026-12-24T23:05:09.123Z.
  ASSERT_EQ(now.size(), 24u);
  EXPECT_TRUE(zenq::keylog::ParseTime(now, &again));
  EXPECT_EQ(again, now);
}

}  // namespace
