// The host's serving loop over pipes: approval, refusals, malformed and
// oversized messages, chunked requests, handles of other pages. Creating the
// component's objects needs its registration and is covered in the browser
// (.ci/stages/40-bridge).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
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
    ASSERT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out_, O_CLOEXEC), 0);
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

// The sanitizer build reserves far more address space than any limit here.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressLimitsWork = false;
#else
constexpr bool kAddressLimitsWork = true;
#endif

// The answers of one run of the zenq command as a native messaging host,
// its address space limited to limit_mib, given three requests of a page:
// creating the control, a call with a 12 MB argument sent in chunks, and a
// small call. status is the host's exit status (-1 when it died).
struct HostRun {
  std::vector<json> answers;
  int status = -1;
};

HostRun run_limited_host(int limit_mib) {
  HostRun run;
  int in[2], out[2];
  // Close-on-exec: only the host started here gets these ends (dup2 below).
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return run;
  const std::string zenq = std::string(ZENQ_BINARY_DIR) + "/zenq";
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit l{};
    l.rlim_cur = l.rlim_max = static_cast<rlim_t>(limit_mib) << 20;
    ::setrlimit(RLIMIT_AS, &l);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::execl(zenq.c_str(), zenq.c_str(), "chrome-extension://fmkppgfmfchmhbbgeikdkidfjhcibeac/", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::thread reader([&] {
    for (;;) {
      Frame f = read_frame(out[0]);
      if (f.status != FrameStatus::ok) break;
      run.answers.push_back(json::parse(f.text, nullptr, false));
    }
  });
  const char* origin = "https://memory.example";
  auto send = [&](const json& m) { return write_frame(in[1], m.dump()); };
  send({{"page", "p"}, {"origin", origin}, {"id", 1}, {"op", "create"}, {"progid", "MirtZenq.MirtZenq"}});
  // The object's handle comes in the first answer; without one the calls
  // name no object of the page and are answered so.
  std::string object(32, '0');
  for (int i = 0; i < 2000 && run.answers.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!run.answers.empty() && run.answers[0].contains("value") && run.answers[0]["value"].contains("$object"))
    object = run.answers[0]["value"]["$object"];
  const json big = {{"page", "p"}, {"origin", origin}, {"id", 2}, {"op", "call"}, {"object", object},
                    {"name", "HashData"}, {"args", {std::string(12u << 20, 'x'), 0, "", 0, 32772}}};
  const std::string text = big.dump();
  const std::size_t piece = 600 * 1024, count = (text.size() + piece - 1) / piece;
  for (std::size_t i = 0; i < count; ++i)
    send({{"page", "p"}, {"origin", origin}, {"id", 2}, {"op", "chunk"}, {"index", i}, {"count", count},
          {"data", text.substr(i * piece, piece)}});
  send({{"page", "p"}, {"origin", origin}, {"id", 3}, {"op", "call"}, {"object", object}, {"name", "HashData"},
        {"args", {"abc", 0, "", 0, 32772}}});
  ::close(in[1]);
  reader.join();
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST_F(ServeTest, AnAllocationThatFailsFailsItsCallNotTheHost) {
  if (!kAddressLimitsWork) GTEST_SKIP() << "address-space limits do not apply under the sanitizers";
  ASSERT_TRUE(store_decision("https://memory.example", Decision::allow));
  // From a limit the host barely starts in to one it has room in: an
  // allocation fails somewhere (reading a frame, putting the chunks
  // together, parsing, converting the argument, in the call), and each time
  // the host answers every call to its page and ends normally.
  bool out_of_memory = false;
  for (int mib = 40; mib <= 160; mib += 20) {
    const HostRun run = run_limited_host(mib);
    if (run.status == 127 && run.answers.empty()) continue;  // too little to start at all
    EXPECT_EQ(run.status, 0) << mib << " MiB";
    std::map<int, int> answered;
    for (const json& a : run.answers) {
      // A frame the host has no room to hold or parse cannot be read, so whose it
      // was is unknown: its failure goes to no page. Every other answer is
      // the page's, and each call still hears (below).
      if (a.value("page", json()).is_null() && a.value("id", json()).is_null() &&
          a.value("number", 0) == static_cast<std::int32_t>(E_OUTOFMEMORY))
        continue;
      EXPECT_EQ(a.value("page", json()), "p") << mib << " MiB: " << a.dump().substr(0, 300);
      if (a.contains("id") && a["id"].is_number_integer()) ++answered[a["id"].get<int>()];
      if (a.value("number", 0) == static_cast<std::int32_t>(E_OUTOFMEMORY)) out_of_memory = true;
    }
    // A request whose chunks were dropped may hear so for each later chunk.
    for (int id : {1, 2, 3}) EXPECT_GE(answered[id], 1) << mib << " MiB: request " << id << " not answered";
    EXPECT_EQ(answered.size(), 3u) << mib << " MiB";
  }
  EXPECT_TRUE(out_of_memory) << "no limit made an allocation fail";
}

}  // namespace
