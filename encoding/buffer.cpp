/*
 * Implements two owners of malloc blocks: ByteBuffer, which stores raw bytes with an exact 32-bit
 * length, and NarrowString, which tracks its capacity and finds its length by scanning for the
 * terminator. ByteBuffer appends grow through resize, while NarrowString insertions grow through
 * reserve, which works in doublings. Sizes that do not fit 32 bits and failed allocations in the
 * growing paths throw std::bad_alloc. ByteBuffer::to_string leads from the first type to the
 * second.
 */
#include "encoding/buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

// ---- ByteBuffer -------------------------------------------------------------

ByteBuffer::ByteBuffer(const ByteBuffer& other) { assign(other); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept : data_(other.data_), length_(other.length_) {
  other.data_ = nullptr;
  other.length_ = 0;
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
  if (this != &other) assign(other);
  return *this;
}

// The self check is needed because release would free the very block about to be taken over.
ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    length_ = other.length_;
    other.data_ = nullptr;
    other.length_ = 0;
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { release(); }

void ByteBuffer::release() {
  std::free(data_);
  data_ = nullptr;
  length_ = 0;
}

// Discards the old contents, and the new bytes are uninitialised. The length is set last, so a
// failed allocation leaves an empty buffer.
void ByteBuffer::allocate(std::uint32_t n) {
  release();
  if (n == 0) return;
  data_ = static_cast<std::uint8_t*>(std::malloc(n));
  if (!data_) throw std::bad_alloc();
  length_ = n;
}

void ByteBuffer::resize(std::uint32_t n) {
  if (n == length_) return;
  // Zero is handled apart because realloc with size 0 behaves differently between C libraries.
  if (n == 0) {
    release();
    return;
  }
  // The result goes into a local first: when realloc fails, the old block is still valid and still
  // owned here.
  auto* p = static_cast<std::uint8_t*>(std::realloc(data_, n));
  if (!p) throw std::bad_alloc();
  data_ = p;
  length_ = n;
}

void ByteBuffer::assign(const void* bytes, std::uint32_t n) {
  // The source may lie inside this buffer: copy before releasing.
  std::uint8_t* fresh = nullptr;
  if (n) {
    fresh = static_cast<std::uint8_t*>(std::malloc(n));
    if (!fresh) throw std::bad_alloc();
    // A null source with a nonzero count sets the size only and leaves the bytes unfilled.
    if (bytes) std::memcpy(fresh, bytes, n);
  }
  release();
  data_ = fresh;
  length_ = n;
}

void ByteBuffer::assign(const ByteBuffer& other) { assign(other.data_, other.length_); }

void ByteBuffer::append(const void* bytes, std::uint32_t n) {
  if (n == 0) return;
  // Compared by subtraction because length_ + n could wrap: with length_ 0xFFFFFFF0 at most 15
  // more bytes fit.
  if (n > 0xFFFFFFFFu - length_) throw std::bad_alloc();
  // Remember an offset in case the source is this very buffer.
  const auto* src = static_cast<const std::uint8_t*>(bytes);
  bool self = data_ && src >= data_ && src < data_ + length_;
  std::size_t offset = self ? static_cast<std::size_t>(src - data_) : 0;
  std::uint32_t old = length_;
  resize(old + n);
  // resize may have moved the block, so a source inside it is found again from its offset.
  if (self) src = data_ + offset;
  if (src) std::memmove(data_ + old, src, n);
}

void ByteBuffer::append(const ByteBuffer& other) {
  if (&other == this) {
    ByteBuffer copy(other);
    append(copy.data_, copy.length_);
  } else {
    append(other.data_, other.length_);
  }
}

void ByteBuffer::append_text(const char* text) {
  if (text) append(text, static_cast<std::uint32_t>(std::strlen(text)));
}

NarrowString ByteBuffer::to_string() const {
  if (length_ == 0xFFFFFFFFu) throw std::bad_alloc();  // no room for the terminator
  NarrowString s;
  // The extra byte holds the terminator. Zeros among the bytes are copied too, but length() will
  // stop at the first one.
  s.reserve(length_ + 1);
  if (length_) std::memcpy(s.data(), data_, length_);
  s.data()[length_] = '\0';
  return s;
}

// ---- NarrowString -----------------------------------------------------------

namespace {
char* alloc_chars(std::uint32_t n) {
  auto* p = static_cast<char*>(std::malloc(n ? n : 1));
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

// Frees data_ first, so it must be null or an owned block on entry, in the constructors as well.
void NarrowString::reset_empty() {
  std::free(data_);
  data_ = alloc_chars(1);
  data_[0] = '\0';
  capacity_ = 1;
}

NarrowString::NarrowString() { reset_empty(); }

NarrowString::NarrowString(const char* text, std::uint32_t n) {
  reset_empty();
  assign(text, n);
}

NarrowString::NarrowString(const char* text) {
  reset_empty();
  assign(text);
}

NarrowString::NarrowString(const NarrowString& other) {
  reset_empty();
  assign(other);
}

NarrowString::NarrowString(NarrowString&& other) noexcept : data_(other.data_), capacity_(other.capacity_) {
  // Leave the source a valid empty string; if that cannot be had, leave it null
  // (only destruction is then safe).
  other.data_ = static_cast<char*>(std::malloc(1));
  if (other.data_) other.data_[0] = '\0';
  other.capacity_ = other.data_ ? 1 : 0;
}

NarrowString& NarrowString::operator=(const NarrowString& other) {
  if (this != &other) assign(other);
  return *this;
}

// Swapping hands the old block to the source, whose destructor frees it; nothing is allocated, so
// this cannot throw.
NarrowString& NarrowString::operator=(NarrowString&& other) noexcept {
  if (this != &other) {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
  }
  return *this;
}

NarrowString::~NarrowString() { std::free(data_); }

std::uint32_t NarrowString::length() const {
  return data_ ? static_cast<std::uint32_t>(std::strlen(data_)) : 0;
}

void NarrowString::assign(const char* text, std::uint32_t n) {
  if (!text || n == 0) {
    reset_empty();
    return;
  }
  // Reads at most n characters, so the text needs no terminator. A zero within them cuts it: "ab",
  // a zero and "c" with n 4 stores "ab" with capacity 3.
  std::uint32_t len = static_cast<std::uint32_t>(strnlen(text, n));
  if (len < n) n = len;
  char* fresh = alloc_chars(n + 1);
  std::memcpy(fresh, text, n);
  fresh[n] = '\0';
  std::free(data_);
  data_ = fresh;
  capacity_ = n + 1;
}

void NarrowString::assign(const char* text) {
  if (!text) text = "";
  std::uint32_t n = static_cast<std::uint32_t>(std::strlen(text));
  char* fresh = alloc_chars(n + 1);
  std::memcpy(fresh, text, n + 1);
  std::free(data_);
  data_ = fresh;
  capacity_ = n + 1;
}

// Grows by doubling and shrinks by halving, so the capacity may exceed n. From 6, a request for 7
// gives 12; from 16, a request for 5 gives 8; from 8, a request for 4 changes nothing.
void NarrowString::reserve(std::uint32_t n) {
  if (n == capacity_) return;
  std::uint32_t cap = capacity_;
  if (n > cap) {
    if (cap == 0) cap = 1;
    while (cap < n) {
      // Another doubling would overflow 32 bits.
      if (cap > 0x7FFFFFFFu) throw std::bad_alloc();
      cap <<= 1;
    }
  } else if (n < (cap >> 1)) {
    while ((cap >> 1) > n) cap >>= 1;
  }
  if (cap == capacity_) return;
  auto* p = static_cast<char*>(std::realloc(data_, cap));
  if (!p) throw std::bad_alloc();
  data_ = p;
  capacity_ = cap;
  // A shrink may cut the text: keep it terminated inside the block.
  if (!std::memchr(data_, 0, cap)) data_[cap - 1] = '\0';
}

void NarrowString::insert(std::uint32_t pos, const char* text, std::uint32_t n) {
  if (!text) return;
  std::uint32_t len = length();
  if (pos > len) pos = len;
  // A count with the top bit set, such as -1 converted to unsigned, means the whole terminated
  // text.
  if (n & 0x80000000u) n = static_cast<std::uint32_t>(std::strlen(text));
  // Keeps len + n + 1 within 32 bits.
  if (n > 0xFFFFFFFEu - len) throw std::bad_alloc();
  // The text may lie inside this string: take a copy before moving anything.
  auto at = reinterpret_cast<std::uintptr_t>(text);
  auto base = reinterpret_cast<std::uintptr_t>(data_);
  bool self = n && at >= base && at < base + capacity_;
  char* copy = nullptr;
  if (self) {
    copy = alloc_chars(n);
    std::memcpy(copy, text, n);
    text = copy;
  }
  // The capacity rule applies to every insertion, an empty one included.
  reserve(len + n + 1);
  // Moves the tail with its terminator. Inserting "XY" at 1 in "abc" moves 3 bytes from 1 to 3,
  // giving "aXYbc".
  std::memmove(data_ + pos + n, data_ + pos, len - pos + 1);
  if (n) std::memcpy(data_ + pos, text, n);
  std::free(copy);
}

NarrowString operator+(const NarrowString& left, const char* right) {
  NarrowString s(left);
  s.append(right);
  return s;
}

NarrowString operator+(const char* left, const NarrowString& right) {
  NarrowString s(left);
  s.append(right.data());
  return s;
}
