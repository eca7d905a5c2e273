// The local machine's location: every user lists its certificates, only its
// owner (root) changes them, and its key protection is root's alone.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "run_command.h"
#include "store_fixture.h"

using namespace store_test;

namespace {

using run_command::Outcome;
using run_command::zenq;

// A failed stat gives 0, which none of the expected modes equals, so a missing file fails the
// comparison instead of passing unnoticed. The mask 07777 keeps the set-id and sticky bits too, so
// 0755 means exactly that.
unsigned mode_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class MachineLocation : public ProfileTest {
 protected:
  // zenq run as the unprivileged user "nobody".
  Outcome as_nobody(std::vector<std::string> args) {
    // The prefix goes in front, so the caller's args end up as zenq's own arguments. env points
    // ZENQ_HOME at a folder that does not exist, which keeps the run away from the test user's
    // location.
    args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                               "ZENQ_HOME=/nonexistent/zenq-test", run_command::zenq_path()});
    return run_command::run(args);
  }
};

TEST_F(MachineLocation, CertificatesAreForEveryoneKeysForTheOwner) {
  std::string pem = dir_.path() + "/machine.pem";
  Outcome r = run_command::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                "-nodes", "-keyout", dir_.path() + "/machine.key", "-out", pem, "-subj",
                                "/CN=Machine", "-days", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The output of the add is kept, because the other user's listing must later equal it byte for
  // byte.
  r = zenq({"cert", "add", pem, "--machine"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string listing = r.out;
  r = zenq({"key", "create", "--provider", "Velmocorp Cryptographic Service Provider v1.0.0", "--container", "m",
            "--keyspec", "2", "--machine"});
  ASSERT_EQ(r.status, 0) << r.err;

  EXPECT_EQ(mode_of(machine_home_), 0755u);
  EXPECT_EQ(mode_of(machine_home_ + "/profile.db"), 0644u);
  EXPECT_EQ(mode_of(machine_home_ + "/keys.master"), 0600u);
  // The user's location stays private.
  ASSERT_EQ(zenq({"cert", "add", pem}).status, 0);
  EXPECT_EQ(mode_of(user_home_), 0700u);
  EXPECT_EQ(mode_of(user_home_ + "/profile.db"), 0600u);

  // The mode checks above need no privilege and have already run; only the part that switches user
  // is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "the other user's view needs root to run as another user";
  // The other user has to pass through the test's folder to read the certificate file in it.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  r = as_nobody({"cert", "list", "--machine"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, listing);
  // The listing starts with the 40 characters by which cert remove names the certificate.
  r = as_nobody({"cert", "remove", listing.substr(0, 40), "--machine"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("read-only"), std::string::npos) << r.err;
  r = as_nobody({"cert", "add", pem, "--machine", "--store", "CA"});
  EXPECT_EQ(r.status, 1);
  // Another user cannot read the machine's key protection.
  r = run_command::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "cat",
                        machine_home_ + "/keys.master"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  // Listed again as the test's own user: the refused remove and add left the one certificate in
  // place.
  EXPECT_EQ(zenq({"cert", "list", "--machine"}).out, listing) << "nothing changed";
}

}  // namespace
