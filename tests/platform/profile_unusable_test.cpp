// A profile folder that cannot be used is a failure, not an empty store: the
// stores fail to open, for reading too, and zenq says so.
#include <fstream>

#include "platform/crypt/database.h"
#include "run_command.h"
#include "store_fixture.h"

using namespace store_test;

namespace {

class UnusableProfile : public ProfileTest {};

// Each way of spoiling the user's folder, applied to a fresh one.
struct Spoiler {
  const char* what;
  // Gets a path that does not exist yet, so each spoiler creates whatever it needs, parents
  // included.
  void (*apply)(const std::string& home);
};

const Spoiler kSpoilers[] = {
    {"the folder is a file", [](const std::string& home) { std::ofstream(home) << "x"; }},
    {"a parent is a file",
     [](const std::string& home) {
       // The parent must exist before the stream can create the file; a failed ofstream would stay
       // silent and leave the folder merely missing, which is a valid empty profile.
       std::filesystem::create_directories(std::filesystem::path(home).parent_path());
       std::ofstream(home) << "x";
       // Replaces the value the test has just set, so zenq and the stores look for a folder inside
       // a plain file.
       setenv("ZENQ_HOME", (home + "/inner").c_str(), 1);
     }},
    {"the database is a folder",
     [](const std::string& home) { std::filesystem::create_directories(home + "/profile.db"); }},
    {"the database is no database",
     [](const std::string& home) {
       std::filesystem::create_directories(home);
       std::ofstream(home + "/profile.db") << std::string(4096, 'x');
     }},
};

TEST_F(UnusableProfile, StoresFailToOpenEvenReadOnly) {
  for (const auto& s : kSpoilers) {
    std::string home = dir_.path() + "/" + std::to_string(&s - kSpoilers);
    setenv("ZENQ_HOME", home.c_str(), 1);
    s.apply(home);
    // Read-only and maximum-allowed opens are the ones that could be tempted to settle for less
    // access and return an empty store; they must fail just like a plain open.
    for (DWORD flags : {DWORD{0}, DWORD{CERT_STORE_READONLY_FLAG}, DWORD{CERT_STORE_MAXIMUM_ALLOWED_FLAG}}) {
      // Cleared first, so that the checks below see an error set by this open and not one left
      // over from the round before.
      SetLastError(0);
      HCERTSTORE st = open_user(u"MY", flags);
      EXPECT_EQ(st, nullptr) << s.what << " flags " << flags;
      if (st) CertCloseStore(st, 0);
      EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << s.what;
      // "Not found" would tell the caller that the store does not exist yet, which is a different
      // answer from a profile that is there but cannot be used.
      EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << s.what;
    }
    // This call takes no flags and opens the current user's store, so it covers the simpler way in
    // to the same failure.
    HCERTSTORE by_name = CertOpenSystemStoreW(0, u"MY");
    EXPECT_EQ(by_name, nullptr) << s.what;
    if (by_name) CertCloseStore(by_name, 0);

    auto r = run_command::zenq({"cert", "list"});
    EXPECT_EQ(r.status, 1) << s.what;
    EXPECT_EQ(r.out, "") << s.what;
    EXPECT_NE(r.err.find("zenq cert: cannot open store MY"), std::string::npos) << s.what << ": " << r.err;
  }
}

TEST_F(UnusableProfile, AMissingFolderIsANewEmptyProfile) {
  // The counterpart of the cases above: nothing exists at the user's path, so the open succeeds
  // and the enumeration ends at once.
  HCERTSTORE st = open_user(u"MY", CERT_STORE_READONLY_FLAG);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(CertEnumCertificatesInStore(st, nullptr), nullptr);
  CertCloseStore(st, 0);
  EXPECT_FALSE(std::filesystem::exists(user_home_)) << "reading made nothing";
  // The command agrees with the API: an absent profile is success with no output, where an
  // unusable one gives status 1.
  auto r = run_command::zenq({"cert", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// The machine location stays usable when the user's is not.
TEST_F(UnusableProfile, OtherLocationIsUnaffected) {
  // A plain file at the user's path makes that location unusable, as in the first spoiler.
  std::ofstream(user_home_) << "x";
  HCERTSTORE m = open_machine(u"MY");
  EXPECT_NE(m, nullptr);
  if (m) CertCloseStore(m, 0);
}

}  // namespace
