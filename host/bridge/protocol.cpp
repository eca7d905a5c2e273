/*
 * Turns raw bytes on a file descriptor into checked requests, and answers back into frames.
 * Incoming data passes through read_frame, parse_message and read_request in that order;
 * read_request expects the JSON object that parse_message has made sure of. A request sent in
 * pieces takes that path once per piece, then ChunkAssembler yields the joined text, which the
 * caller parses again from the start. Outgoing data goes through frame_answer and then write_frame
 * once per piece. Nothing here locks, so threads sharing a descriptor or an assembler must take
 * turns themselves.
 */
#include "host/bridge/protocol.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace zenq::bridge {

namespace {

// Reads exactly size bytes; false at the end of input or on an error.
bool read_all(int fd, void* buffer, std::size_t size, std::size_t* got) {
  auto* p = static_cast<char*>(buffer);
  *got = 0;
  // *got counts what arrived even when the read fails, which is how read_frame tells a clean end
  // from a cut-off one. A pipe may deliver less than asked for, so each turn continues after the
  // bytes already there.
  while (*got < size) {
    ssize_t n = ::read(fd, p + *got, size - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    *got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Frame read_frame(int fd, std::size_t max) {
  Frame f;
  std::uint32_t length = 0;
  std::size_t got = 0;
  if (!read_all(fd, &length, sizeof length, &got)) {
    // No byte at all means the sender stopped between frames; one to three bytes mean it stopped
    // inside the length.
    f.status = got == 0 ? FrameStatus::end : FrameStatus::truncated;
    return f;
  }
  f.length = length;
  bool held = length <= max;
  if (held) {
    // A length within max may still be more than memory allows. Catching that here lets the body
    // be skipped like an oversized one.
    try {
      f.text.resize(length);
    } catch (const std::bad_alloc&) {
      held = false;
    }
  }
  if (!held) {
    // Read past the body so that the next frame starts where it should.
    char sink[64 * 1024];
    // A refused body of 2000000 bytes takes 30 reads of 65536 and a last one of 33920, so nothing
    // of the next frame is consumed.
    std::uint64_t left = length;
    while (left > 0) {
      std::size_t want = left < sizeof sink ? static_cast<std::size_t>(left) : sizeof sink;
      if (!read_all(fd, sink, want, &got)) {
        f.status = FrameStatus::truncated;
        return f;
      }
      left -= want;
    }
    f.status = length > max ? FrameStatus::too_large : FrameStatus::no_memory;
    return f;
  }
  // A length of 0 is a complete frame with empty text; it is parse_message that refuses it.
  if (length > 0 && !read_all(fd, f.text.data(), length, &got)) {
    f.text.clear();
    f.status = FrameStatus::truncated;
    return f;
  }
  f.status = FrameStatus::ok;
  return f;
}

bool write_frame(int fd, std::string_view text) {
  if (text.size() > 0xFFFFFFFFu) return false;
  // Length and text share one buffer, so a partial write is resumed from a single offset even if
  // it stopped inside the length.
  std::string frame(sizeof(std::uint32_t) + text.size(), '\0');
  const std::uint32_t length = static_cast<std::uint32_t>(text.size());
  std::memcpy(frame.data(), &length, sizeof length);
  std::memcpy(frame.data() + sizeof length, text.data(), text.size());
  std::size_t done = 0;
  while (done < frame.size()) {
    ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Part of the frame may already be out, so after a failure no further frame can be told apart
    // on this stream.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<json> parse_message(std::string_view text, std::string* why, json* shallow) {
  // Values nested deeper than kMaxDepth are dropped while parsing (the
  // parser keeps its own stack, so depth costs no recursion); the message
  // is then refused, but what is left still names its page and request.
  bool too_deep = false;
  json::parser_callback_t keep = [&](int depth, json::parse_event_t, json&) {
    // The parser reports the outermost object at depth 0 and its fields at depth 1, so with a
    // limit of 16 the first values dropped are those at depth 17.
    if (depth > kMaxDepth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  json value = json::parse(text.begin(), text.end(), keep, /*allow_exceptions=*/false);
  // With exceptions turned off, a syntax error shows only as a discarded value.
  if (value.is_discarded()) {
    *why = "the message is not valid JSON";
    return std::nullopt;
  }
  if (!value.is_object()) {
    *why = "the message is not a JSON object";
    return std::nullopt;
  }
  if (too_deep) {
    *why = "the message nests too deeply";
    if (shallow) *shallow = std::move(value);
    return std::nullopt;
  }
  return value;
}

std::vector<std::string> frame_answer(const json& answer) {
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw and the answer would be lost.
  std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() <= kMaxFrame) return {std::move(text)};
  // Pieces cut between whole UTF-8 characters.
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  while (at < text.size()) {
    // An ASCII text of 1300000 bytes gives four pieces of 262144 and one of 251424. If a cut would
    // fall on a continuation byte (10xxxxxx), the end moves back to the start of that character,
    // which then opens the next piece.
    std::size_t end = std::min(text.size(), at + kChunkText);
    while (end < text.size() && end > at && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    pieces.emplace_back(text.data() + at, end - at);
    at = end;
  }
  std::vector<std::string> frames;
  frames.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    json piece = {{"page", answer.value("page", json())},
                  {"id", answer.value("id", json())},
                  {"chunk", i},
                  {"chunks", pieces.size()},
                  {"data", std::string(pieces[i])}};
    frames.push_back(piece.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  return frames;
}

std::optional<std::string> ChunkAssembler::add(std::int64_t id, std::int64_t index, std::int64_t count,
                                               std::string_view data, std::string* why) {
  // Request ids are never negative, so resetting id_ to -1 makes the remaining pieces of a dropped
  // request fail the order test until an index 0 starts afresh.
  auto drop = [&](const char* reason) {
    *why = reason;
    id_ = -1;
    next_ = 0;
    count_ = 0;
    text_.clear();
    text_.shrink_to_fit();
    return std::nullopt;
  };
  if (count < 1 || count > static_cast<std::int64_t>(kMaxChunks)) return drop("the chunk count is out of range");
  // Index 0 discards whatever was pending, without a message about the unfinished request.
  if (index == 0) {
    text_.clear();
    id_ = id;
    next_ = 0;
    count_ = count;
  }
  if (id != id_ || index != next_ || count != count_) return drop("a chunk arrived out of order");
  if (text_.size() + data.size() > kMaxAssembled) return drop("the request is larger than the bridge accepts");
  // Appending comes before next_ advances: if it throws, next_ still names the lost piece, and the
  // following one is refused as out of order.
  text_.append(data);
  // None with *why untouched means that more pieces are expected. With a count of 3, pieces 0 and
  // 1 raise next_ to 1 and 2, and piece 2 completes the text.
  if (++next_ < count_) return std::nullopt;
  std::string whole = std::move(text_);
  text_.clear();
  id_ = -1;
  next_ = 0;
  count_ = 0;
  return whole;
}

// The first unfit field ends the reading, so the order of the checks decides which reason is given
// and whether *page and *id are already set by then.
std::optional<Request> read_request(const json& message, std::string* why, json* page, json* id) {
  *page = json();
  *id = json();
  auto fail = [&](const char* reason) {
    *why = reason;
    return std::nullopt;
  };
  auto text = [&](const char* key, std::size_t max, std::string* out) {
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return false;
    const auto& s = it->get_ref<const std::string&>();
    if (s.empty() || s.size() > max) return false;
    *out = s;
    return true;
  };
  auto integer = [&](const char* key, std::int64_t* out) {
    auto it = message.find(key);
    // Unsigned numbers pass this test too. One above the signed range, such as
    // 9223372036854775808, turns negative in the conversion and then fails the id check.
    if (it == message.end() || !(it->is_number_integer())) return false;
    *out = it->get<std::int64_t>();
    return true;
  };
  Request r;
  if (!text("page", 128, &r.page)) return fail("the message names no page");
  *page = r.page;
  if (!integer("id", &r.id) || r.id < 0) return fail("the message has no request number");
  *id = r.id;
  if (!text("origin", 512, &r.origin)) return fail("the message names no origin");
  std::string op;
  if (!text("op", 16, &op)) return fail("the message names no operation");
  static constexpr std::pair<const char*, Op> kOps[] = {
      {"create", Op::create}, {"get", Op::get},         {"put", Op::put},     {"call", Op::call},
      {"items", Op::items},   {"release", Op::release}, {"close", Op::close}, {"chunk", Op::chunk}};
  bool known = false;
  for (const auto& [name, value] : kOps)
    if (op == name) {
      r.op = value;
      known = true;
    }
  if (!known) return fail("unknown operation");
  switch (r.op) {
    case Op::create:
      if (!text("progid", 256, &r.progid)) return fail("create needs a progid");
      break;
    case Op::get:
    case Op::call:
    case Op::put:
      if (!text("object", 64, &r.object)) return fail("the message names no object");
      if (!text("name", 256, &r.name)) return fail("the message names no member");
      if (r.op == Op::put) {
        auto it = message.find("value");
        // Only an absent key is refused; a JSON null is a value that can be put.
        if (it == message.end()) return fail("put needs a value");
        r.value = *it;
      } else if (auto it = message.find("args"); it != message.end()) {
        if (!it->is_array()) return fail("args must be an array");
        if (it->size() > kMaxArgs) return fail("too many arguments");
        r.args = *it;
      }
      break;
    case Op::items:
    case Op::release:
      if (!text("object", 64, &r.object)) return fail("the message names no object");
      break;
    case Op::close: break;
    case Op::chunk: {
      if (!integer("index", &r.index) || !integer("count", &r.count)) return fail("a chunk needs index and count");
      auto it = message.find("data");
      if (it == message.end() || !it->is_string()) return fail("a chunk needs data");
      r.data = it->get<std::string>();
      break;
    }
  }
  return r;
}

json error_answer(const json& page, const json& id, HRESULT code, std::string_view description) {
  // The code goes out as a signed number: kNotApproved, 0x80BD0001, is sent as -2135097343.
  return {{"page", page},
          {"id", id},
          {"ok", false},
          {"number", static_cast<std::int32_t>(code)},
          {"description", std::string(description)}};
}

const char* bridge_code_text(HRESULT code) {
  switch (code) {
    case kNotApproved: return "This site is not allowed to use the certificate assistant";
    case kBadMessage: return "Malformed bridge message";
    case kTooLarge: return "The message is larger than the bridge accepts";
    case kUnknownObject: return "The object does not belong to this page";
    case kFileRefused: return "The chosen file cannot be used";
    case kNoFileChosen: return "No file was chosen";
    case kTooManyPages: return "Too many pages or objects";
    case kHostFailure: return "The call failed inside the bridge host";
    default: return "Bridge error";
  }
}

}  // namespace zenq::bridge
