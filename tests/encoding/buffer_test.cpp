/*
 * Pins down how NarrowString and ByteBuffer manage their storage: a NarrowString keeps a
 * terminated text whose capacity counts the terminator, while a ByteBuffer keeps counted bytes and
 * has no block when empty. Two kinds of sizing meet here: exact in the constructor and assign, and
 * doubling or halving in reserve, whose rule insert and append follow. The expected capacities are
 * exact numbers, so a change of growth policy fails here even when the texts stay right.
 */
#include "encoding/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(NarrowStringReserve, CapacityRule) {
  // Growth doubles until the capacity is at least the request, so 1 goes to 2, 4, 8 for 5;
  // shrinking halves only while the half still exceeds the request. Hence 16 drops to 8 for 7 but
  // stays at 16 for 8, and a request of 0 ends at 1.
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
  // The count is an upper limit: copying stops at the terminator, so 10 gives length 3 and an
  // exact capacity of 3 + 1 = 4.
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
  // Here s holds xyabcd!, so the source is ab; making room moves or replaces those bytes, and the
  // insertion must still deliver their old values.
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
  // All five bytes and a terminator are copied, although length() counts only up to the first
  // zero.
  EXPECT_EQ(std::memcmp(s.data(), "ab\0cd\0", 6), 0);
}

TEST(NarrowString, InsertAppliesTheCapacityRule) {
  // From an empty string of the given capacity, append one text.
  struct Case {
    std::uint32_t start;
    const char* inserted;
    std::uint32_t expect;
  };
  const Case cases[] = {
      {1, "abcd", 8},      // reserve(5): doubled from 1
      {8, "abc", 8},       // reserve(4): not below half, stays
      {16, "abc", 8},      // reserve(4): halved once
      {32, "ab", 4},       // reserve(3): halved to the smallest that exceeds 3
      {32, "", 2},         // an empty insertion still reserves length + 1
      {4, "abcdefgh", 16}, // reserve(9)
  };
  for (const auto& c : cases) {
    NarrowString s;
    s.reserve(c.start);
    ASSERT_EQ(s.capacity(), c.start);
    s.append(c.inserted);
    EXPECT_EQ(s.capacity(), c.expect) << c.start << " + " << c.inserted;
    EXPECT_STREQ(s.data(), c.inserted);
  }
  // Inserting into the middle keeps both halves and the terminator.
  NarrowString s("held");
  s.insert(2, "--", 2);
  EXPECT_STREQ(s.data(), "he--ld");
  EXPECT_EQ(s.capacity(), 10u);  // capacity 5 doubled once for 7
}

TEST(NarrowString, RepeatedAppendsGrowByDoubling) {
  NarrowString s;
  std::string expect;
  std::uint32_t last = s.capacity();
  for (int i = 0; i < 300; ++i) {
    s += "x";
    expect += "x";
    ASSERT_GE(s.capacity(), s.length() + 1);
    if (s.capacity() != last) {
      // Growth is not undone by the next append: after going from c to 2c the request was c + 1,
      // and half of 2c does not exceed that. The last append asks for 301, which gives 512.
      EXPECT_EQ(s.capacity(), last * 2);
      last = s.capacity();
    }
  }
  EXPECT_EQ(s.capacity(), 512u);
  EXPECT_EQ(std::string(s.data()), expect);
}

TEST(ByteBuffer, CopiesOwnTheirBytes) {
  ByteBuffer a;
  a.assign("abc", 3);
  ByteBuffer b(a);
  b.data()[0] = 'X';
  EXPECT_EQ(std::memcmp(a.data(), "abc", 3), 0);
  ByteBuffer c;
  c = a;
  c.append("d", 1);
  EXPECT_EQ(a.length(), 3u);
  a.assign(a.data() + 1, 2);  // source inside the buffer itself
  EXPECT_EQ(std::memcmp(a.data(), "bc", 2), 0);
  ByteBuffer moved(std::move(c));
  EXPECT_EQ(moved.length(), 4u);
  EXPECT_EQ(c.length(), 0u);
  EXPECT_EQ(c.data(), nullptr);
}
