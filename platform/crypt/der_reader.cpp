#include "platform/crypt/der_reader.h"

namespace zenq::crypt {

std::optional<DerElement> DerReader::next() {
  if (failed_ || pos_ >= data_.size()) return std::nullopt;
  const std::size_t start = pos_;
  const std::size_t left = data_.size() - pos_;
  if (left < 2) {
    failed_ = true;
    return std::nullopt;
  }
  const std::uint8_t tag = data_[pos_];
  if ((tag & 0x1F) == 0x1F) {  // multi-octet tags do not occur in what we read
    failed_ = true;
    return std::nullopt;
  }
  std::size_t p = pos_ + 1;
  std::size_t length = data_[p++];
  if (length & 0x80) {
    std::size_t n = length & 0x7F;
    if (n == 0 || n > 4 || data_.size() - p < n) {  // indefinite or too long
      failed_ = true;
      return std::nullopt;
    }
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | data_[p++];
  }
  if (data_.size() - p < length) {
    failed_ = true;
    return std::nullopt;
  }
  DerElement e;
  e.tag = tag;
  e.content = data_.subspan(p, length);
  e.whole = data_.subspan(start, p - start + length);
  pos_ = p + length;
  return e;
}

std::vector<std::uint8_t> tlv(std::uint8_t tag, std::span<const std::uint8_t> content) {
  std::vector<std::uint8_t> out = {tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    std::uint8_t len[sizeof(std::size_t)];
    int k = 0;
    for (std::size_t v = n; v; v >>= 8) len[k++] = static_cast<std::uint8_t>(v & 0xFF);
    out.push_back(static_cast<std::uint8_t>(0x80 | k));
    while (k) out.push_back(len[--k]);
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

std::optional<std::string> oid_to_text(std::span<const std::uint8_t> content) {
  if (content.empty()) return std::nullopt;
  std::string text;
  std::uint64_t value = 0;
  bool first = true;
  std::size_t i = 0;
  while (i < content.size()) {
    value = 0;
    std::size_t digits = 0;
    for (;;) {
      if (i >= content.size()) return std::nullopt;  // subidentifier cut short
      std::uint8_t b = content[i++];
      if (++digits > 9) return std::nullopt;  // beyond 63 bits
      value = (value << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    if (first) {
      std::uint64_t a = value < 40 ? 0 : (value < 80 ? 1 : 2);
      text = std::to_string(a) + "." + std::to_string(value - a * 40);
      first = false;
    } else {
      text += "." + std::to_string(value);
    }
  }
  return text;
}

}  // namespace zenq::crypt
