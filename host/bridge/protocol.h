// The browser bridge's wire: native messaging frames (a 4-byte length in the
// machine's byte order, then that many bytes of UTF-8 JSON) on the host's
// standard input and output, the bridge's own result codes, the size limits,
// and the chunks that carry what is larger than one frame may be.
//
// Requests (from the extension's service worker, one object per frame):
//   {"page": P, "origin": O, "id": N, "op": OP, ...}
// P names the page (the service worker's id for one page's connection), O is
// the origin the browser reports for that page, N the page's request number.
//   create   "progid"                      a new object
//   get      "object", "name", ["args"]    a property read (with parameters)
//   put      "object", "name", "value"     a property write
//   call     "object", "name", ["args"]    a method
//   items    "object"                      every item of a collection
//   release  "object"                      the page is done with the object
//   close                                  the page went away
//   chunk    "index", "count", "data"      a piece of a larger request's
//                                          text; the last piece makes it
// Answers: {"page": P, "id": N, "ok": true, "value": V} or
//   {"page": P, "id": N, "ok": false, "number": CODE, "description": TEXT};
// an answer too large for one frame goes as pieces
//   {"page": P, "id": N, "chunk": I, "chunks": K, "data": TEXT}
// whose texts joined are the answer's JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/types.h"

namespace zenq::bridge {

using json = nlohmann::json;

// The bridge's own failures (facility 0xBD), none of which the component
// itself ever reports.
inline constexpr HRESULT kNotApproved = hresult(0x80BD0001);     // origin not approved (or refused)
inline constexpr HRESULT kBadMessage = hresult(0x80BD0002);      // malformed request
inline constexpr HRESULT kTooLarge = hresult(0x80BD0003);        // over the size limits
inline constexpr HRESULT kUnknownObject = hresult(0x80BD0004);   // a handle this page does not hold
inline constexpr HRESULT kFileRefused = hresult(0x80BD0005);     // link, not a regular file, not written
inline constexpr HRESULT kNoFileChosen = hresult(0x80BD0006);    // the user cancelled the file choice
inline constexpr HRESULT kTooManyPages = hresult(0x80BD0007);    // page or object limit reached
inline constexpr HRESULT kHostFailure = hresult(0x80BD0008);     // the call failed inside the host

// The browser accepts at most 1 MB in one message from the host; requests
// are held to the same size per frame.
inline constexpr std::size_t kMaxFrame = 1024 * 1024;
// A piece of a chunked answer carries at most this many bytes of text (its
// escaping at most doubles it).
inline constexpr std::size_t kChunkText = 256 * 1024;
// A request rebuilt from chunks, and the chunks a page may have pending.
inline constexpr std::size_t kMaxAssembled = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxChunks = 512;
// Nesting of arrays and objects in one request.
inline constexpr int kMaxDepth = 16;
inline constexpr std::size_t kMaxPages = 64;
inline constexpr std::size_t kMaxObjectsPerPage = 100000;

// Reading a frame.
// no_memory: the body could not be held (its body is skipped).
enum class FrameStatus { ok, end, too_large, truncated, no_memory };
struct Frame {
  FrameStatus status = FrameStatus::end;
  std::string text;         // ok: the frame's bytes
  std::uint64_t length = 0;  // too_large, no_memory: the declared length
};
// Reads one frame from fd; a frame over max, or one there is no memory
// for, is read past and dropped.
Frame read_frame(int fd, std::size_t max = kMaxFrame);
// Writes one frame (length, bytes) whole; false when the output is gone.
bool write_frame(int fd, std::string_view text);

// Parses a request's text: an object, nesting within kMaxDepth, valid
// UTF-8. none (with *why) for anything else; a message refused for its
// nesting leaves in *shallow (when given) what is left of it without the
// deep parts, which still names its page and request.
std::optional<json> parse_message(std::string_view text, std::string* why, json* shallow = nullptr);

// A request whose fields have the types its operation needs.
enum class Op { create, get, put, call, items, release, close, chunk };
struct Request {
  std::string page;
  std::string origin;
  std::int64_t id = 0;
  Op op = Op::close;
  std::string progid;      // create
  std::string object;      // get, put, call, items, release
  std::string name;        // get, put, call
  json args = json::array();  // get, call (at most kMaxArgs)
  json value;              // put
  std::int64_t index = 0, count = 0;  // chunk
  std::string data;        // chunk
};
inline constexpr std::size_t kMaxArgs = 16;
// The request, or none with *why. *page and *id receive the message's page
// and id when it has usable ones, so that even a refused request is answered
// to the page that sent it.
std::optional<Request> read_request(const json& message, std::string* why, json* page, json* id);

// The answer's JSON text, as one frame's text when it fits kMaxFrame, else
// as pieces (each a frame's text) that the extension joins.
std::vector<std::string> frame_answer(const json& answer);

// Puts chunks of one request back together.
class ChunkAssembler {
 public:
  // Adds a piece; returns the whole text after the last piece. A piece out
  // of order, a count that changes, a count over kMaxChunks or a total over
  // kMaxAssembled drops what was gathered and sets *why.
  std::optional<std::string> add(std::int64_t id, std::int64_t index, std::int64_t count, std::string_view data,
                                 std::string* why);
  std::size_t pending_bytes() const { return text_.size(); }

 private:
  std::int64_t id_ = -1;
  std::int64_t next_ = 0;
  std::int64_t count_ = 0;
  std::string text_;
};

// An error answer.
json error_answer(const json& page, const json& id, HRESULT code, std::string_view description);
// The description texts of the bridge's own codes.
const char* bridge_code_text(HRESULT code);

}  // namespace zenq::bridge
