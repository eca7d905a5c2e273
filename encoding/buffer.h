// The two value classes all data travels in: ByteBuffer (owned bytes with an
// exact length, no spare room, no terminator) and NarrowString (owned
// zero-terminated narrow text whose capacity grows by doubling).
#pragma once

#include <cstdint>

class NarrowString;
class StringList;

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer& other);
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(const ByteBuffer& other);
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ~ByteBuffer();

  // A fresh block of n bytes with undefined content; for empty buffers.
  void allocate(std::uint32_t n);
  // Reallocates to exactly n bytes; the leading min(old, n) bytes survive.
  // n = 0 releases the block.
  void resize(std::uint32_t n);
  void assign(const void* bytes, std::uint32_t n);
  void assign(const ByteBuffer& other);
  void append(const void* bytes, std::uint32_t n);
  void append(const ByteBuffer& other);
  ByteBuffer& operator+=(const ByteBuffer& other) { append(other); return *this; }
  // Appends the bytes of a zero-terminated text without its terminator.
  void append_text(const char* text);

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::uint32_t length() const { return length_; }
  bool empty() const { return length_ == 0; }

  // All bytes followed by a zero byte.
  NarrowString to_string() const;

  // Defined with the file layer: load the whole file / write all bytes.
  // Failures are raised as FileException.
  void load_from_file(const char* path);
  void save_to_file(const char* path) const;

 private:
  void release();

  std::uint8_t* data_ = nullptr;
  std::uint32_t length_ = 0;
};

class NarrowString {
 public:
  static constexpr std::uint32_t npos = 0xFFFFFFFFu;  // "the whole text"

  NarrowString();
  NarrowString(const char* text, std::uint32_t n);
  explicit NarrowString(const char* text);
  NarrowString(const NarrowString& other);
  NarrowString(NarrowString&& other) noexcept;
  NarrowString& operator=(const NarrowString& other);
  NarrowString& operator=(NarrowString&& other) noexcept;
  ~NarrowString();

  void assign(const char* text, std::uint32_t n);
  void assign(const char* text);
  void assign(const NarrowString& other) { assign(other.data_); }
  void reserve(std::uint32_t n);
  // n = npos (or any value with the top bit set) inserts the whole text;
  // otherwise exactly n bytes of text are inserted.
  void insert(std::uint32_t pos, const char* text, std::uint32_t n = npos);
  void append(const char* text, std::uint32_t n = npos) { insert(length(), text, n); }
  NarrowString& operator+=(const char* text) { append(text); return *this; }
  NarrowString& operator+=(const NarrowString& text) { append(text.data()); return *this; }

  std::uint32_t length() const;
  const char* data() const { return data_; }
  char* data() { return data_; }
  std::uint32_t capacity() const { return capacity_; }

  // Regular-expression matches; defined with the pattern matcher.
  StringList match(const char* pattern, const char* options) const;

 private:
  void reset_empty();

  char* data_ = nullptr;
  std::uint32_t capacity_ = 0;
};

NarrowString operator+(const NarrowString& left, const char* right);
NarrowString operator+(const char* left, const NarrowString& right);
