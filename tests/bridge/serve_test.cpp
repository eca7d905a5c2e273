// The host's serving loop over pipes: approval, refusals, malformed and
// oversized messages, chunked requests, handles of other pages. Creating the
// component's objects needs its registration and is covered in the browser
// (.ci/stages/40-bridge).
#include <unistd.h>

#include <cstring>
#include <thread>

#include "host/bridge/protocol.h"
#include "host/bridge/server.h"
#include "host/bridge/sites.h"
#include "tests/bridge/bridge_fixture.h"

namespace {

using namespace zenq::bridge;

class ServeTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    ASSERT_EQ(::pipe(in_), 0);
    ASSERT_EQ(::pipe(out_), 0);
  }
  void TearDown() override {
    finish();
    ::close(out_[0]);
    BridgeTest::TearDown();
  }
  void start() {
    server_ = std::thread([this] {
      ServerOptions o;
      o.in_fd = in_[0];
      o.out_fd = out_[1];
      status_ = serve(o);
      ::close(out_[1]);
    });
  }
  void finish() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
    if (server_.joinable()) server_.join();
    if (in_[0] >= 0) ::close(in_[0]);
    in_[0] = -1;
  }
  void send(const json& message) { ASSERT_TRUE(write_frame(in_[1], message.dump())); }
  void send_raw(const std::string& text) { ASSERT_TRUE(write_frame(in_[1], text)); }
  json receive() {
    Frame f = read_frame(out_[0]);
    EXPECT_EQ(f.status, FrameStatus::ok);
    return f.status == FrameStatus::ok ? json::parse(f.text) : json();
  }
  static json request(const char* page, const char* origin, int id, const char* op, json fields = json::object()) {
    json r = {{"page", page}, {"origin", origin}, {"id", id}, {"op", op}};
    r.update(fields);
    return r;
  }

  int in_[2] = {-1, -1}, out_[2] = {-1, -1};
  std::thread server_;
  int status_ = -1;
};

TEST_F(ServeTest, MalformedAndOversizedMessagesAreAnsweredAndServingGoesOn) {
  start();
  send_raw("{not json");
  json a = receive();
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["number"], static_cast<std::int32_t>(kBadMessage));
  EXPECT_TRUE(a["page"].is_null());

  std::string big(kMaxFrame + 1, ' ');
  send_raw(big);
  a = receive();
  EXPECT_EQ(a["number"], static_cast<std::int32_t>(kTooLarge));

  send(request("p", "https://a.example", 4, "explode"));
  a = receive();
  EXPECT_EQ(a["page"], "p");
  EXPECT_EQ(a["id"], 4);
  EXPECT_EQ(a["number"], static_cast<std::int32_t>(kBadMessage));

  // Still served: a plain-http page is refused with the bridge's code and
  // nothing is asked (no backend can show anything here); the page keeps
  // the origin it started with.
  send(request("p", "http://a.example", 5, "create", {{"progid", "MirtZenq.MirtZenq"}}));
  a = receive();
  EXPECT_EQ(a["id"], 5);
  EXPECT_EQ(a["number"], static_cast<std::int32_t>(kNotApproved));
  send(request("p", "https://a.example", 6, "create", {{"progid", "MirtZenq.MirtZenq"}}));
  a = receive();
  EXPECT_EQ(a["number"], static_cast<std::int32_t>(kBadMessage));
  EXPECT_NE(a["description"].get<std::string>().find("origin changed"), std::string::npos);
  finish();
  EXPECT_EQ(status_, 0);
}

TEST_F(ServeTest, ApprovalQuestionAndStoredDecisions) {
  answer({"cancel", "no"});
  start();
  // Denied: stored, and the next page of the origin is refused unasked.
  send(request("p1", "https://deny.example", 1, "create", {{"progid", "MirtZenq.MirtZenq"}}));
  EXPECT_EQ(receive()["number"], static_cast<std::int32_t>(kNotApproved));
  send(request("p2", "https://deny.example", 1, "create", {{"progid", "MirtZenq.MirtZenq"}}));
  EXPECT_EQ(receive()["number"], static_cast<std::int32_t>(kNotApproved));
  // Allowed once: the page may call (only the component's classes), nothing
  // is stored.
  send(request("p3", "https://once.example", 1, "create", {{"progid", "Shell.Application"}}));
  json a = receive();
  EXPECT_EQ(a["number"], static_cast<std::int32_t>(0x800A01AD)) << a.dump();
  send(request("p3", "https://once.example", 2, "get", {{"object", "0123456789abcdef"}, {"name", "Count"}}));
  EXPECT_EQ(receive()["number"], static_cast<std::int32_t>(kUnknownObject));
  finish();
  EXPECT_TRUE(RemainingUiAnswers().empty());
  EXPECT_EQ(stored_decision("https://deny.example"), Decision::deny);
  EXPECT_FALSE(stored_decision("https://once.example"));
}

TEST_F(ServeTest, ChunkedRequestIsServedWhole) {
  ASSERT_TRUE(store_decision("https://a.example", Decision::allow));
  start();
  json inner = request("p", "https://a.example", 12, "create", {{"progid", "MirtZenq.Nothing" + std::string(300, 'x')}});
  const std::string text = inner.dump();
  const std::size_t n = 4, piece = (text.size() + n - 1) / n;
  for (std::size_t i = 0; i < n; ++i)
    send(request("p", "https://a.example", 12, "chunk",
                 {{"index", i}, {"count", n}, {"data", text.substr(i * piece, piece)}}));
  json a = receive();
  EXPECT_EQ(a["id"], 12);
  EXPECT_EQ(a["number"], static_cast<std::int32_t>(kBadMessage)) << "a progid over 256 characters: " << a.dump();
  // Pieces that make another page's request are refused.
  json other = request("q", "https://a.example", 13, "close");
  send(request("p", "https://a.example", 13, "chunk", {{"index", 0}, {"count", 1}, {"data", other.dump()}}));
  a = receive();
  EXPECT_EQ(a["page"], "p");
  EXPECT_EQ(a["number"], static_cast<std::int32_t>(kBadMessage));
}

}  // namespace
