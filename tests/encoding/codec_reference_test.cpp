// The optimised base64 decoder against a plain one-character-at-a-time
// decoder written from the rules, on random texts rich in the characters
// that break up groups: skipped bytes, padding, bytes of 0x80 and above.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "encoding/codec.h"

namespace {

std::string reference_decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t capacity = text.size() / 4 * 3;
  std::string out;
  if (capacity < 3) return out;
  unsigned vals[4] = {0, 0, 0, 0};
  bool pad[4] = {false, false, false, false};
  unsigned k = 0;
  for (char ch : text) {
    std::size_t v = alphabet.find(ch);
    if (ch != '=' && v == std::string::npos) continue;
    pad[k] = ch == '=';
    vals[k] = pad[k] ? 0 : static_cast<unsigned>(v);
    if (++k < 4) continue;
    k = 0;
    unsigned count = pad[2] ? 1 : pad[3] ? 2 : 3;
    const char bytes[3] = {static_cast<char>(vals[0] << 2 | vals[1] >> 4), static_cast<char>(vals[1] << 4 | vals[2] >> 2),
                           static_cast<char>(vals[2] << 6 | vals[3])};
    out.append(bytes, count);
    if (count < 3) return out;
  }
  if (k >= 2) {
    out += static_cast<char>(vals[0] << 2 | vals[1] >> 4);
    if (k == 3 && !pad[2]) out += static_cast<char>(vals[1] << 4 | vals[2] >> 2);
  }
  return out;
}

TEST(Base64Reference, RandomTextsDecodeAsTheRulesSay) {
  std::mt19937 gen(2024);
  const std::string plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int round = 0; round < 4000; ++round) {
    std::size_t length = gen() % 200;
    // Mostly alphabet, so that long clean runs reach the wide loop.
    unsigned noise = gen() % 4;  // 0: none, up to frequent
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
      unsigned r = gen() % 100;
      if (noise && r < noise * 3) text += " \r\n\t-*"[gen() % 6];
      else if (noise && r < noise * 3 + 2) text += static_cast<char>(0x80 + gen() % 0x80);
      else if (noise && r < noise * 3 + 3) text += '=';
      else text += plain[gen() % 64];
    }
    auto got = base64_decode(text.c_str());
    std::string mine(reinterpret_cast<const char*>(got.data()), got.length());
    ASSERT_EQ(mine, reference_decode(text)) << '"' << text << '"';
  }
}

}  // namespace
