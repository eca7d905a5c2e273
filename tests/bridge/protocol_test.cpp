// The bridge's wire: frames over a pipe, message parsing and request
// fields, chunked answers and the assembly of chunked requests.
#include "host/bridge/protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace {

using namespace zenq::bridge;

// Owns both ends of a pipe, read end first, and closes whatever is still open on destruction, so a
// test that stops early leaks no descriptor.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void close_write() {
    ::close(fds[1]);
    // Marks the end as closed so the destructor skips it; a second close could hit an unrelated
    // descriptor that has since been given the same number.
    fds[1] = -1;
  }
  void write_raw(const std::string& bytes) { ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
};

// The four bytes are in the machine's own byte order: on a little-endian one, 10 becomes 0A 00 00
// 00.
std::string length_prefix(std::uint32_t n) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &n, 4);
  return s;
}

TEST(BridgeFrames, RoundTripAndEnd) {
  Pipe p;
  ASSERT_TRUE(write_frame(p.fds[1], R"({"a":1})"));
  ASSERT_TRUE(write_frame(p.fds[1], ""));
  // Without this the last read would wait for more bytes instead of seeing the end. The empty
  // frame before it must still come back as ok, since a length of zero is not the end of input.
  p.close_write();
  Frame f = read_frame(p.fds[0]);
  EXPECT_EQ(f.status, FrameStatus::ok);
  EXPECT_EQ(f.text, R"({"a":1})");
  f = read_frame(p.fds[0]);
  EXPECT_EQ(f.status, FrameStatus::ok);
  EXPECT_EQ(f.text, "");
  EXPECT_EQ(read_frame(p.fds[0]).status, FrameStatus::end);
}

TEST(BridgeFrames, OversizedFrameIsSkippedAndTheNextOneRead) {
  Pipe p;
  const std::string body(100, 'x');
  // Writing from a second thread means the test does not rely on the pipe's buffer holding
  // everything before reading starts.
  std::thread writer([&] {
    p.write_raw(length_prefix(100) + body);
    write_frame(p.fds[1], "next");
    p.close_write();
  });
  // The limit of 50 is below the 100 announced bytes. All 100 must still be consumed, or the next
  // read would take leftover x characters for a length prefix.
  Frame f = read_frame(p.fds[0], 50);
  EXPECT_EQ(f.status, FrameStatus::too_large);
  EXPECT_EQ(f.length, 100u);
  f = read_frame(p.fds[0], 50);
  EXPECT_EQ(f.status, FrameStatus::ok);
  EXPECT_EQ(f.text, "next");
  writer.join();
}

TEST(BridgeFrames, TruncatedInput) {
  // The first input stops two bytes into the four-byte prefix, the second after 5 of 10 announced
  // bytes. The explicit size 2 is needed because the literal contains a null byte.
  for (const std::string& bytes : {std::string("\x05\x00", 2), length_prefix(10) + "short"}) {
    Pipe p;
    p.write_raw(bytes);
    p.close_write();
    EXPECT_EQ(read_frame(p.fds[0]).status, FrameStatus::truncated) << bytes.size();
  }
}

TEST(BridgeMessages, ParseRefusals) {
  struct Case {
    std::string text;
    const char* why;
  } cases[] = {
      {"not json", "not valid JSON"},
      {"[1,2]", "not a JSON object"},
      {"\"text\"", "not a JSON object"},
      {"{\"a\":\"\xff\"}", "not valid JSON"},  // invalid UTF-8
      {"{\"a\":1", "not valid JSON"},
      {"{\"a\":1}{", "not valid JSON"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(parse_message(c.text, &why)) << c.text;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
  }
}

TEST(BridgeMessages, DeepNestingIsRefusedButStillNamesItsPage) {
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  std::string text = R"({"page":"p","id":7,"args":)" + deep + "}";
  std::string why;
  // Receives the outer fields even though parsing is refused, so a refusal can still be addressed
  // to the page and request it belongs to.
  json shallow;
  EXPECT_FALSE(parse_message(text, &why, &shallow));
  EXPECT_NE(why.find("nests too deeply"), std::string::npos);
  EXPECT_EQ(shallow.value("page", ""), "p");
  EXPECT_EQ(shallow.value("id", 0), 7);
  // Within the limit it parses.
  std::string fine = R"({"args":)" + std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']') + "}";
  // The outer object counts as one level, so kMaxDepth - 1 nested arrays inside it reach exactly
  // the limit.
  EXPECT_TRUE(parse_message(fine, &why)) << why;
}

TEST(BridgeMessages, RequestFields) {
  struct Case {
    const char* text;
    bool ok;
    const char* why;
  } cases[] = {
      {R"({"page":"p","id":1,"origin":"https://a","op":"create","progid":"MirtZenq.MirtZenq"})", true, ""},
      {R"({"page":"p","id":1,"origin":"https://a","op":"get","object":"h","name":"Count"})", true, ""},
      {R"({"page":"p","id":1,"origin":"https://a","op":"call","object":"h","name":"Item","args":[1]})", true, ""},
      {R"({"page":"p","id":1,"origin":"https://a","op":"put","object":"h","name":"Subject","value":null})", true, ""},
      {R"({"page":"p","id":1,"origin":"https://a","op":"close"})", true, ""},
      {R"({"page":"p","id":1,"origin":"https://a","op":"chunk","index":0,"count":1,"data":"{}"})", true, ""},
      {R"({"id":1,"origin":"https://a","op":"close"})", false, "no page"},
      {R"({"page":"","id":1,"origin":"https://a","op":"close"})", false, "no page"},
      {R"({"page":"p","id":-1,"origin":"https://a","op":"close"})", false, "request number"},
      {R"({"page":"p","id":1.5,"origin":"https://a","op":"close"})", false, "request number"},
      {R"({"page":"p","id":1,"op":"close"})", false, "no origin"},
      {R"({"page":"p","id":1,"origin":"https://a","op":"format"})", false, "unknown operation"},
      {R"({"page":"p","id":1,"origin":"https://a","op":"create","progid":5})", false, "progid"},
      {R"({"page":"p","id":1,"origin":"https://a","op":"get","name":"Count"})", false, "no object"},
      {R"({"page":"p","id":1,"origin":"https://a","op":"call","object":"h","name":"X","args":{}})", false, "array"},
      {R"({"page":"p","id":1,"origin":"https://a","op":"call","object":"h","name":"X","args":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]})", false, "too many"},
      {R"({"page":"p","id":1,"origin":"https://a","op":"put","object":"h","name":"X"})", false, "value"},
      {R"({"page":"p","id":1,"origin":"https://a","op":"chunk","index":0,"count":1})", false, "data"},
  };
  // Each refused row breaks one thing in an otherwise acceptable request, so the fragment in why
  // shows which check fired. An explicit null is a valid value for put, while a missing value is
  // refused.
  for (const Case& c : cases) {
    std::string why;
    json page, id;
    auto message = parse_message(c.text, &why);
    ASSERT_TRUE(message) << c.text;
    auto r = read_request(*message, &why, &page, &id);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << ": " << why;
    if (!c.ok) {
      EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
  }
}

TEST(BridgeAnswers, SmallAnswerIsOneFrame) {
  json answer = {{"page", "p"}, {"id", 3}, {"ok", true}, {"value", "short"}};
  auto frames = frame_answer(answer);
  ASSERT_EQ(frames.size(), 1u);
  // A small answer travels as it is, with no chunk fields around it.
  EXPECT_EQ(json::parse(frames[0]), answer);
}

TEST(BridgeAnswers, LargeAnswerGoesInPiecesCutBetweenCharacters) {
  // Three-byte characters and quotes (escaped in every piece's data).
  std::string value;
  while (value.size() < 3 * kMaxFrame) value += "证书\"签名\\";
  json answer = {{"page", "p"}, {"id", 9}, {"ok", true}, {"value", value}};
  auto frames = frame_answer(answer);
  ASSERT_GT(frames.size(), 1u);
  std::string joined;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The limit covers the whole frame after escaping, not just the text it carries. A quote in
    // the value is already two characters in the serialized answer, and escaping that again inside
    // data makes it four.
    EXPECT_LE(frames[i].size(), kMaxFrame);
    json piece = json::parse(frames[i]);  // throws on a piece cut inside a character
    EXPECT_EQ(piece["page"], "p");
    EXPECT_EQ(piece["id"], 9);
    EXPECT_EQ(piece["chunk"], i);
    EXPECT_EQ(piece["chunks"], frames.size());
    joined += piece["data"].get<std::string>();
  }
  // The pieces join into the serialized answer, not into its value, so the text is parsed only
  // once it is complete.
  EXPECT_EQ(json::parse(joined), answer);
}

TEST(BridgeChunks, AssemblyAndItsRefusals) {
  ChunkAssembler a;
  std::string why;
  // An empty result means either that more pieces are awaited or that the piece was refused. Only
  // why tells them apart: it stays empty while waiting.
  EXPECT_FALSE(a.add(5, 0, 3, "ab", &why));
  EXPECT_TRUE(why.empty());
  EXPECT_FALSE(a.add(5, 1, 3, "cd", &why));
  auto whole = a.add(5, 2, 3, "ef", &why);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "abcdef");

  struct Bad {
    std::int64_t id, index, count;
    const char* why;
  } bad[] = {
      {6, 2, 3, "out of order"},  // skipped pieces
      {6, 0, 0, "count"},
      {6, 0, static_cast<std::int64_t>(kMaxChunks) + 1, "count"},
  };
  for (const Bad& b : bad) {
    // Cleared for each row, since a reason left from the previous one could satisfy the search
    // below.
    why.clear();
    EXPECT_FALSE(a.add(b.id, b.index, b.count, "x", &why));
    EXPECT_NE(why.find(b.why), std::string::npos) << why;
  }
  // Another request's piece, or a changed count, in the middle.
  why.clear();
  // Request 7 is now half gathered. The next piece has the index and count that would complete it
  // but belongs to request 8, so the id alone causes the refusal.
  EXPECT_FALSE(a.add(7, 0, 2, "x", &why));
  EXPECT_FALSE(a.add(8, 1, 2, "y", &why));
  EXPECT_NE(why.find("out of order"), std::string::npos);
  why.clear();
  EXPECT_FALSE(a.add(9, 0, 3, "x", &why));
  EXPECT_FALSE(a.add(9, 1, 4, "y", &why));
  EXPECT_NE(why.find("out of order"), std::string::npos);
  // Over the total limit: what was gathered is dropped.
  why.clear();
  // One piece fits but two exceed the limit: with a limit of 100 each would be 51, making 102. The
  // refusal therefore comes at the second of three pieces, before the request is complete.
  const std::string piece(kMaxAssembled / 2 + 1, 'z');
  EXPECT_FALSE(a.add(10, 0, 3, piece, &why));
  EXPECT_FALSE(a.add(10, 1, 3, piece, &why));
  EXPECT_NE(why.find("larger"), std::string::npos);
  EXPECT_EQ(a.pending_bytes(), 0u);
}

}  // namespace
