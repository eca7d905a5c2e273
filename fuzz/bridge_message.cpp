// libFuzzer target: the browser bridge's message parser on arbitrary bytes
// as one frame's text: the JSON parse with its depth rule, the request
// fields, and the chunk assembly of what parses (the input's bytes also go
// in as pieces); an answer made from what parsed is framed and the pieces
// joined again must give the same answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_common.h"
#include "host/bridge/protocol.h"

using namespace zenq::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  json shallow, page, id;
  auto message = parse_message(text, &why, &shallow);
  zenq_fuzz::check(message.has_value() || !why.empty());
  if (!message && shallow.is_object()) read_request(shallow, &why, &page, &id);
  if (message) {
    auto r = read_request(*message, &why, &page, &id);
    zenq_fuzz::check(r.has_value() || !why.empty());
    json answer = {{"page", page}, {"id", id}, {"ok", true}, {"value", *message}};
    auto frames = frame_answer(answer);
    zenq_fuzz::check(!frames.empty());
    if (frames.size() == 1) {
      zenq_fuzz::check(json::parse(frames[0]) == answer);
    } else {
      std::string joined;
      for (const auto& f : frames) joined += json::parse(f)["data"].get<std::string>();
      zenq_fuzz::check(json::parse(joined) == answer);
    }
  }
  // The same bytes as the pieces of a chunked request.
  ChunkAssembler chunks;
  const std::size_t n = size % 5 + 1;
  std::optional<std::string> whole;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t from = size * i / n, to = size * (i + 1) / n;
    why.clear();
    whole = chunks.add(1, static_cast<std::int64_t>(i), static_cast<std::int64_t>(n), text.substr(from, to - from), &why);
    zenq_fuzz::check(whole.has_value() == (i + 1 == n));
  }
  zenq_fuzz::check(whole && *whole == text);
  return 0;
}
