// Which origins can be approved, and the decisions kept in the profile.
#include "host/bridge/sites.h"

#include "tests/bridge/bridge_fixture.h"

namespace {

using namespace zenq::bridge;

// Checks which origin strings may be approved at all, and then how decisions and the local-origin
// switch are kept. The origin table runs without the fixture, since it passes the local flag as an
// argument. The BridgeTest cases follow stored state step by step, so the order of their calls
// matters: each expectation depends on what was stored or forgotten before it.
TEST(BridgeOrigins, OnlyHttpsAndLocalDevelopmentOrigins) {
  struct Case {
    const char* origin;
    bool approvable, approvable_local;
  } cases[] = {
      {"https://example.com", true, true},
      {"https://a-b.example.com:8443", true, true},
      {"https://127.0.0.1:3000", true, true},
      {"https://[::1]:443", true, true},
      {"http://localhost", false, true},
      {"http://localhost:8080", false, true},
      {"http://127.0.0.1:5173", false, true},
      {"http://example.com", false, false},
      {"http://localhost.example.com", false, false},
      {"http://127.0.0.2", false, false},
      {"null", false, false},
      {"", false, false},
      {"chrome-extension://abc", false, false},
      {"file://", false, false},
      {"https://", false, false},
      {"https://example.com/", false, false},
      {"https://example.com/path", false, false},
      {"https://user@example.com", false, false},
      {"https://Example.com", false, false},
      {"https://example.com:0", false, false},
      {"https://example.com:65536", false, false},
      {"https://example.com:", false, false},
      {"https://.example.com", false, false},
      {"https://exa mple.com", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(origin_can_be_approved(c.origin, false), c.approvable) << c.origin;
    EXPECT_EQ(origin_can_be_approved(c.origin, true), c.approvable_local) << c.origin;
  }
}

TEST_F(BridgeTest, DecisionsAreStoredListedAndForgotten) {
  // An origin never decided gives an empty result, which is different from a stored deny.
  EXPECT_FALSE(stored_decision("https://a.example"));
  EXPECT_TRUE(list_sites().empty());
  ASSERT_TRUE(store_decision("https://a.example", Decision::allow));
  ASSERT_TRUE(store_decision("https://b.example", Decision::deny));
  EXPECT_EQ(stored_decision("https://a.example"), Decision::allow);
  EXPECT_EQ(stored_decision("https://b.example"), Decision::deny);
  // A new decision replaces the old one.
  ASSERT_TRUE(store_decision("https://b.example", Decision::allow));
  auto sites = list_sites();
  // Three stores over two origins must leave two entries; the assertion also guards the indexing
  // below.
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(sites[0].origin, "https://a.example");
  EXPECT_EQ(sites[1].decision, Decision::allow);
  EXPECT_GT(sites[0].decided, 0);
  EXPECT_TRUE(forget_site("https://a.example"));
  // Forgetting reports whether there was something to remove, so the second call is false.
  EXPECT_FALSE(forget_site("https://a.example"));
  EXPECT_FALSE(stored_decision("https://a.example"));
  // Text that looks like SQL is only text.
  ASSERT_TRUE(store_decision("https://x.example'); DROP TABLE bridge_sites; --", Decision::deny));
  // b.example remains and the odd text adds one entry, hence two.
  EXPECT_EQ(list_sites().size(), 2u);
}

TEST_F(BridgeTest, LocalOriginsAreOffUntilTurnedOn) {
  EXPECT_FALSE(local_origins_allowed());
  ASSERT_TRUE(set_local_origins_allowed(true));
  EXPECT_TRUE(local_origins_allowed());
  ASSERT_TRUE(set_local_origins_allowed(false));
  EXPECT_FALSE(local_origins_allowed());
}

}  // namespace
