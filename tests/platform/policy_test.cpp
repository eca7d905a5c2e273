// The location's policy file: keys and values in any case, and a file that
// cannot be read or understood makes the stores read-only (fail closed) with
// a reason that zenq prints.
#include <sys/stat.h>

#include <fstream>

#include "platform/profile.h"
#include "run_command.h"
#include "store_fixture.h"

using namespace store_test;

namespace {

using zenq::profile::Location;
using zenq::profile::read_policy;

class PolicyTest : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    std::filesystem::create_directories(user_home_);
  }
  void write_policy(const std::string& text) { std::ofstream(user_home_ + "/policy.conf") << text; }
  // Whether the user's MY opens for writing, and the error when it does not.
  bool writable(DWORD* error) {
    HCERTSTORE s = open_user(u"MY");
    *error = s ? 0 : GetLastError();
    if (s) CertCloseStore(s, 0);
    return s != nullptr;
  }
};

TEST_F(PolicyTest, SpellingsAndFailuresDecideTheAccess) {
  const struct {
    const char* text;
    bool read_only;
    bool problem;
  } cases[] = {
      {"", false, false},
      {"# only a comment\n\n   \n", false, false},
      {"store-access = read-write\n", false, false},
      {"store-access = read-only\n", true, false},
      {"STORE-ACCESS = READ-ONLY\n", true, false},
      {"Store-Access=Read-Only  # the administrator\r\n", true, false},
      {"store-access = read-only\nstore-access = read-write\n", false, false},  // the last line holds
      {"store-access = readonly\n", true, true},                                  // another spelling
      {"store-access = \n", true, true},
      {"store_access = read-write\n", true, true},  // an unknown key
      {"read-only\n", true, true},                  // not key = value
      {"store-access = read-write\nwrite = yes\n", true, true},
      {"KEY-LOG-MAX-ENTRIES = 5\n", false, false},
      {"key-log-max-entries = 0\n", true, true},  // out of range: not understood
      {"key-log-max-entries = 1000000000\n", false, false},
      {"key-log-max-entries = 1000000001\n", true, true},
      // A long value is refused before any arithmetic on it (no overflow).
      {"key-log-max-entries = 99999999999999999999999999999\n", true, true},
      {"key-log-max-entries = 9x99999999999999999999999999\n", true, true},
  };
  for (const auto& c : cases) {
    write_policy(c.text);
    auto policy = read_policy(Location::CurrentUser);
    EXPECT_EQ(policy.store_read_only, c.read_only) << c.text;
    EXPECT_EQ(!policy.problem.empty(), c.problem) << c.text << policy.problem;
    DWORD error = 0;
    EXPECT_EQ(writable(&error), !c.read_only) << c.text;
    if (c.read_only) {
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << c.text;
      // Reading is still allowed.
      HCERTSTORE r = open_user(u"MY", CERT_STORE_READONLY_FLAG);
      EXPECT_NE(r, nullptr) << c.text;
      if (r) CertCloseStore(r, 0);
    }
  }
}

TEST_F(PolicyTest, NoPolicyFileIsNoRestriction) {
  auto policy = read_policy(Location::CurrentUser);
  EXPECT_FALSE(policy.store_read_only);
  EXPECT_TRUE(policy.problem.empty());
  DWORD error = 0;
  EXPECT_TRUE(writable(&error));
}

TEST_F(PolicyTest, UnreadablePolicyFileMakesTheStoresReadOnly) {
  // A policy file that is a folder cannot be read, whoever runs the test.
  std::filesystem::create_directories(user_home_ + "/policy.conf");
  auto policy = read_policy(Location::CurrentUser);
  EXPECT_TRUE(policy.store_read_only);
  EXPECT_NE(policy.problem.find("cannot be read"), std::string::npos) << policy.problem;
  DWORD error = 0;
  EXPECT_FALSE(writable(&error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The machine's location has its own policy.
  HCERTSTORE m = open_machine(u"MY");
  EXPECT_NE(m, nullptr);
  if (m) CertCloseStore(m, 0);
}

TEST_F(PolicyTest, ZenqSaysWhyTheStoresAreReadOnly) {
  write_policy("store-access = sometimes\n");
  std::string pem = dir_.path() + "/c.pem";
  CertSpec spec;
  spec.key = shared_key("ec");
  Cert x = make_cert(spec);
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_file(pem.c_str(), "w"), BIO_free);
    ASSERT_TRUE(b && PEM_write_bio_X509(b.get(), x.get()));
  }
  auto r = run_command::zenq({"cert", "add", pem});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(user_home_ + "/policy.conf: line 1: store-access must be read-only or read-write"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("read-only"), std::string::npos) << r.err;
  // A listing still works, and still says why.
  r = run_command::zenq({"cert", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("policy.conf"), std::string::npos) << r.err;
  // A sound policy file says nothing.
  write_policy("store-access = read-write\n");
  r = run_command::zenq({"cert", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
