#include "encoding/buffer.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(NarrowStringReserve, CapacityRule) {
  struct Case { std::uint32_t start, request, expect; } cases[] = {
      {1, 5, 8}, {16, 3, 4}, {16, 7, 8}, {16, 8, 16}, {1, 0, 1}, {1, 1, 1}, {8, 9, 16}, {16, 0, 1},
  };
  for (const auto& c : cases) {
    NarrowString s;
    s.reserve(c.start);
    ASSERT_EQ(s.capacity(), c.start);
    s.reserve(c.request);
    EXPECT_EQ(s.capacity(), c.expect) << c.start << " -> " << c.request;
    EXPECT_EQ(s.length(), 0u);
  }
}

TEST(NarrowString, NewStringIsEmptyWithCapacityOne) {
  NarrowString s;
  EXPECT_EQ(s.capacity(), 1u);
  EXPECT_STREQ(s.data(), "");
}

TEST(NarrowString, AssignRules) {
  NarrowString s("xyz");
  s.assign("abc", 10);
  EXPECT_STREQ(s.data(), "abc");
  EXPECT_EQ(s.capacity(), 4u);
  s.assign("abc", 0);
  EXPECT_STREQ(s.data(), "");
  EXPECT_EQ(s.capacity(), 1u);
  s.assign(nullptr, 3);
  EXPECT_STREQ(s.data(), "");
  s.assign("hello", NarrowString::npos);
  EXPECT_STREQ(s.data(), "hello");
  s.assign(static_cast<const char*>(nullptr));
  EXPECT_STREQ(s.data(), "");
  s.assign("abcdef", 2);
  EXPECT_STREQ(s.data(), "ab");
}

TEST(NarrowString, InsertAndAppend) {
  NarrowString s("ac");
  s.insert(1, "b");
  EXPECT_STREQ(s.data(), "abc");
  s.insert(100, "d");  // past the end appends
  EXPECT_STREQ(s.data(), "abcd");
  s.insert(0, nullptr);
  EXPECT_STREQ(s.data(), "abcd");
  s.insert(0, "xyz", 2);  // exactly n bytes
  EXPECT_STREQ(s.data(), "xyabcd");
  s += "!";
  EXPECT_STREQ(s.data(), "xyabcd!");
  EXPECT_STREQ((s + "?").data(), "xyabcd!?");
  EXPECT_STREQ(("<" + s).data(), "<xyabcd!");
  s.insert(0, s.data() + 2, 2);  // source inside the string itself
  EXPECT_STREQ(s.data(), "abxyabcd!");
}

TEST(ByteBuffer, LengthAndBlockFollowEveryChange) {
  ByteBuffer b;
  EXPECT_EQ(b.data(), nullptr);
  b.assign("abc", 3);
  b.append("de", 2);
  ASSERT_EQ(b.length(), 5u);
  EXPECT_EQ(std::memcmp(b.data(), "abcde", 5), 0);
  b.append(b);
  EXPECT_EQ(std::memcmp(b.data(), "abcdeabcde", 10), 0);
  b.resize(2);
  EXPECT_EQ(b.length(), 2u);
  b.resize(0);
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(b.length(), 0u);
  b.append_text("xy");
  ByteBuffer c(b);
  c += b;
  EXPECT_EQ(c.length(), 4u);
}

TEST(ByteBuffer, ToStringStopsAtEmbeddedZero) {
  ByteBuffer b;
  b.assign("ab\0cd", 5);
  NarrowString s = b.to_string();
  EXPECT_EQ(s.length(), 2u);
  EXPECT_EQ(s.capacity(), 8u);  // reserve(6) from an empty string
  EXPECT_EQ(std::memcmp(s.data(), "ab\0cd\0", 6), 0);
}
