// libFuzzer target: the hexadecimal and base64 codecs and the input and
// output rules. The input is read three ways: as narrow text for the
// decoders, as bytes for the encoders, and as UTF-16 units of a page string
// for decode_input with flags taken from its first four bytes.
//
// Checks: base64_decode agrees with a plain one-character-at-a-time decoder
// of the documented rules (the fast paths must not change the result);
// hex_decode agrees with the documented formula; both decoders invert their
// encoders; encode_output followed by decode_input gives the bytes back for
// both text forms; decode_input follows the rule its flags select.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encoding/codec.h"
#include "encoding/text.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool ok, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at %s:%u\n", file, line);
  std::abort();
}

Bytes bytes_of(const ByteBuffer& b) { return Bytes(b.data(), b.data() + b.length()); }

int alphabet_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 64;
  return -1;
}

// The lenient decoder one character at a time: skipped characters, '=' as
// 0 that ends the data after a group whose third or fourth place it holds,
// nothing for a text shorter than four characters, and a trailing group of
// two or three characters giving the bytes its characters determine.
Bytes reference_base64(const std::string& text) {
  Bytes out;
  if (text.size() / 4 * 3 < 3) return out;
  unsigned v[4] = {};
  bool pad[4] = {};
  unsigned k = 0;
  for (unsigned char c : text) {
    const int x = alphabet_value(c);
    if (x < 0) continue;
    pad[k] = x == 64;
    v[k] = pad[k] ? 0 : static_cast<unsigned>(x);
    if (++k < 4) continue;
    k = 0;
    const unsigned got = pad[2] ? 1 : pad[3] ? 2 : 3;
    out.push_back(static_cast<std::uint8_t>(v[0] << 2 | v[1] >> 4));
    if (got > 1) out.push_back(static_cast<std::uint8_t>(v[1] << 4 | v[2] >> 2));
    if (got > 2) out.push_back(static_cast<std::uint8_t>(v[2] << 6 | v[3]));
    if (got < 3) return out;
  }
  if (k >= 2) {
    out.push_back(static_cast<std::uint8_t>(v[0] << 2 | v[1] >> 4));
    if (k == 3 && !pad[2]) out.push_back(static_cast<std::uint8_t>(v[1] << 4 | v[2] >> 2));
  }
  return out;
}

Bytes reference_hex(const std::string& text) {
  auto value = [](unsigned char c) { return (c & 0x30) == 0x30 ? (c & 0x0F) : (c & 0x07) + 9; };
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(16 * value(text[i]) + value(text[i + 1])));
  return out;
}

std::uint32_t read32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void decoders(const std::uint8_t* data, std::size_t size) {
  // The text up to its first zero byte, as the decoders see it.
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  check(bytes_of(base64_decode(text.c_str())) == reference_base64(text));
  check(bytes_of(hex_decode(text.c_str())) == reference_hex(text));
  check(base64_decode(nullptr).empty() && hex_decode(nullptr).empty());
}

void encoders(const std::uint8_t* data, std::size_t size) {
  const auto n = static_cast<std::uint32_t>(size);
  const Bytes in(data, data + size);
  NarrowString b64 = base64_encode(data, n);
  check(b64.length() == (size + 2) / 3 * 4);
  check(bytes_of(base64_decode(b64.data())) == in);
  NarrowString hex = hex_encode(data, n);
  check(hex.length() == 2 * size);
  for (std::uint32_t i = 0; i < hex.length(); ++i)
    check((hex.data()[i] >= '0' && hex.data()[i] <= '9') || (hex.data()[i] >= 'a' && hex.data()[i] <= 'f'));
  check(bytes_of(hex_decode(hex.data())) == in);

  // Out through a page string and back in.
  for (OPTION out_flag : {OUTPUT_BASE64, OUTPUT_HEX}) {
    PageString page(encode_output(data, n, out_flag));
    check(size == 0 || page.get() != nullptr);
    const OPTION in_flag = out_flag == OUTPUT_BASE64 ? INPUT_BASE64 : INPUT_HEX;
    check(bytes_of(decode_input(page.get(), in_flag)) == in);
    // The message bits of a verification read the same text.
    check(bytes_of(decode_input(page.get(), out_flag, MSG_BASE64, MSG_HEX)) == in);
  }
  // Raw bytes come back as a page string of the ANSI code page, or none when
  // there are none.
  PageString raw(encode_output(data, n, 0));
  check(size != 0 || raw.get() == nullptr);
}

void page_rules(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return;
  const OPTION flags = static_cast<OPTION>(read32(data));
  data += 4;
  size -= 4;
  std::vector<WCHAR> units(size / 2);
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * sizeof(WCHAR));
  PageString page(SysAllocStringLen(units.data(), static_cast<ULONG>(units.size())));
  for (bool utf8 : {false, true}) {
    const Bytes got = bytes_of(decode_input(page.get(), flags, INPUT_BASE64, INPUT_HEX, utf8));
    const NarrowString narrow = to_ansi_string(page.get());
    Bytes expected;
    if (flags & INPUT_BASE64) {
      expected = bytes_of(base64_decode(narrow.data()));
    } else if (flags & INPUT_HEX) {
      expected = bytes_of(hex_decode(narrow.data()));
    } else {
      ByteBuffer b;
      if (utf8 && (flags & PLAINTEXT_UTF8)) to_utf8_bytes(page.get(), b);
      else to_ansi_bytes(page.get(), b);
      expected = bytes_of(b);
    }
    check(got == expected);
  }
  // The narrow text is the ANSI bytes up to their first zero.
  ByteBuffer ansi;
  to_ansi_bytes(page.get(), ansi);
  const Bytes all = bytes_of(ansi);
  const NarrowString narrow = to_ansi_string(page.get());
  check(narrow.length() <= all.size() && Bytes(narrow.data(), narrow.data() + narrow.length()) ==
                                            Bytes(all.begin(), all.begin() + narrow.length()));
  check(narrow.length() == all.size() || all[narrow.length()] == 0);
  // And back through the thread's code page (bytes it cannot map may give
  // no string; it must not crash or read past them).
  PageString back(to_page_string(all.data(), static_cast<std::uint32_t>(all.size())));
  check(all.empty() ? back.get() == nullptr : true);
  check(decode_input(nullptr, flags).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 16)) return 0;
  decoders(data, size);
  encoders(data, size);
  page_rules(data, size);
  return 0;
}
