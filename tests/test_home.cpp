// Linked into every test executable: the tests never see the profiles of the
// user who runs them. Before any test starts, the user's and the machine's
// profile folders point into the build folder; a test that needs a profile
// of its own still sets its own folder over these.
#include <cstdlib>

namespace {

struct TestProfiles {
  TestProfiles() {
    setenv("ZENQ_HOME", ZENQ_BINARY_DIR "/test-home/user", 1);
    setenv("ZENQ_MACHINE_HOME", ZENQ_BINARY_DIR "/test-home/machine", 1);
  }
};

const TestProfiles test_profiles;

}  // namespace
