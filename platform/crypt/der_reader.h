// A small bounds-checked DER reader for the certificate services' own
// parsing (names, key-usage bits): every read is checked against the end of
// its input, definite lengths only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zenq::crypt {

struct DerElement {
  std::uint8_t tag = 0;                  // the single identifier octet
  std::span<const std::uint8_t> content;  // the content octets
  std::span<const std::uint8_t> whole;    // identifier, length and content
};

class DerReader {
 public:
  explicit DerReader(std::span<const std::uint8_t> data) : data_(data) {}
  bool at_end() const { return pos_ >= data_.size(); }
  // The next element, or nothing when the input is exhausted or malformed
  // (multi-octet tags, indefinite or overlong lengths, truncation).
  std::optional<DerElement> next();
  bool failed() const { return failed_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// One element with a single identifier octet around content, its length in
// the shortest definite form.
std::vector<std::uint8_t> tlv(std::uint8_t tag, std::span<const std::uint8_t> content);

// Dotted text of an OBJECT IDENTIFIER's content, or nothing when malformed.
std::optional<std::string> oid_to_text(std::span<const std::uint8_t> content);

}  // namespace zenq::crypt
