// Rendering X.500 names as text (CertNameToStrW).
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/crypt/certs.h"
#include "platform/crypt/der_reader.h"
#include "platform/crypt/internal.h"
#include "platform/hex.h"

using namespace zenq::crypt;

namespace {

// Turns a DER-encoded X.500 name into UTF-16 text. CertNameToStrW wraps name_to_string, which
// parses the whole name into a list of relative names before it renders anything, so a malformed
// name yields no partial text. Each value then goes through decode_value, which picks a character
// decoding by DER tag. Text it can decode may be quoted, and a value it cannot decode is shown as
// hexadecimal.
struct AttributeKey {
  const char* oid;
  const char16_t* key;
};

// The attribute keys of the X.500 string form.
constexpr AttributeKey kKeys[] = {
    {"2.5.4.3", u"CN"},
    {"2.5.4.7", u"L"},
    {"2.5.4.10", u"O"},
    {"2.5.4.11", u"OU"},
    {"1.2.840.113549.1.9.1", u"E"},
    {"2.5.4.6", u"C"},
    {"2.5.4.8", u"S"},
    {"2.5.4.9", u"STREET"},
    {"2.5.4.12", u"T"},
    {"2.5.4.42", u"G"},
    {"2.5.4.43", u"I"},
    {"2.5.4.4", u"SN"},
    {"0.9.2342.19200300.100.1.25", u"DC"},
    {"2.5.4.5", u"SERIALNUMBER"},
    {"2.5.4.13", u"Description"},
    {"2.5.4.17", u"PostalCode"},
    {"2.5.4.18", u"POBox"},
    {"2.5.4.20", u"Phone"},
    {"2.5.4.23", u"FAX"},
    {"2.5.4.24", u"X21Address"},
    {"2.5.4.46", u"dnQualifier"},
    {"2.5.4.44", u"GenerationQualifier"},
    {"0.9.2342.19200300.100.1.1", u"UID"},
    {"1.2.840.113549.1.9.2", u"UnstructuredName"},
    {"1.2.840.113549.1.9.8", u"UnstructuredAddress"},
    {"1.3.6.1.4.1.311.60.2.1.3", u"JurisdictionCountry"},
    {"2.5.4.15", u"BusinessCategory"},
};

// Compared with the whole identifier octet, so only primitive encodings match: a constructed
// UTF8String (0x2C) ends up as hexadecimal.
enum : std::uint8_t {
  kUtf8String = 0x0C,
  kNumericString = 0x12,
  kPrintableString = 0x13,
  kT61String = 0x14,
  kVideotexString = 0x15,
  kIa5String = 0x16,
  kGraphicString = 0x19,
  kVisibleString = 0x1A,
  kGeneralString = 0x1B,
  kUniversalString = 0x1C,
  kBmpString = 0x1E,
};

// Surrogates and values past 0x10FFFF are no characters and become kReplacement. Only
// UniversalString needs this check, because BMPString units are already UTF-16 and are copied
// unchanged.
void append_code_point(std::u16string& out, std::uint32_t c) {
  if (c > 0x10FFFF || zenq::utf::is_surrogate(c)) c = zenq::utf::kReplacement;
  zenq::utf::append_utf16(out, c);
}

// A view, not a copy: it must not outlive the bytes behind it.
std::string_view text_of(std::span<const std::uint8_t> s) {
  return std::string_view(reinterpret_cast<const char*>(s.data()), s.size());
}

// Latin-1 codes equal the first 256 Unicode code points, so widening is the whole conversion: 0xE9
// becomes U+00E9.
void append_latin1(std::u16string& out, std::span<const std::uint8_t> s) {
  for (auto b : s) out += static_cast<char16_t>(b);
}

// The value as text; nothing when its type is not a string type (or its
// content does not fit the type), in which case it is shown as hexadecimal.
std::optional<std::u16string> decode_value(const DerElement& v) {
  std::u16string out;
  switch (v.tag) {
    case kUtf8String:
      out = zenq::utf::utf8_to_utf16(text_of(v.content));
      return out;
    case kNumericString:
    case kPrintableString:
    case kIa5String:
    case kVisibleString:
    case kGraphicString:
    case kGeneralString:
      // The narrower character sets of these types are not enforced; a byte above 0x7F is taken as
      // Latin-1.
      append_latin1(out, v.content);
      return out;
    case kT61String:
    case kVideotexString:
      // Teletex strings are, in practice, either UTF-8 or Latin-1.
      if (zenq::utf::valid_utf8(text_of(v.content)))
        out = zenq::utf::utf8_to_utf16(text_of(v.content));
      else
        append_latin1(out, v.content);
      return out;
    case kBmpString:
      if (v.content.size() % 2) return std::nullopt;
      // Big-endian pairs: 0x20 0xAC gives U+20AC. The even length checked above keeps i + 1 in
      // range.
      for (std::size_t i = 0; i < v.content.size(); i += 2)
        out += static_cast<char16_t>(v.content[i] << 8 | v.content[i + 1]);
      return out;
    case kUniversalString:
      if (v.content.size() % 4) return std::nullopt;
      // Each group is one big-endian code point: 00 01 F6 00 is U+1F600. The casts come before the
      // shifts because a byte of 0x80 or more, promoted to int, would not fit when shifted by 24.
      for (std::size_t i = 0; i < v.content.size(); i += 4)
        append_code_point(out, static_cast<std::uint32_t>(v.content[i]) << 24 |
                                   static_cast<std::uint32_t>(v.content[i + 1]) << 16 |
                                   static_cast<std::uint32_t>(v.content[i + 2]) << 8 | v.content[i + 3]);
      return out;
    default:
      return std::nullopt;
  }
}

// Takes the whole element, tag and length included, so the type stays readable from the text: an
// INTEGER 5 gives #020105.
std::u16string hex_value(std::span<const std::uint8_t> whole) {
  std::string digits = zenq::hex::encode(whole.data(), whole.size(), true);
  return u"#" + std::u16string(digits.begin(), digits.end());
}

// An empty value counts too, and shows as "". Inner spaces need no quotes, only leading or
// trailing ones; '#' is listed because it also introduces the hexadecimal form.
bool needs_quotes(const std::u16string& v) {
  if (v.empty()) return true;
  auto space = [](char16_t c) { return c == u' ' || c == u'\t'; };
  if (space(v.front()) || space(v.back())) return true;
  for (char16_t c : v)
    if (c == u',' || c == u'+' || c == u'=' || c == u'"' || c == u'\r' || c == u'\n' || c == u'<' || c == u'>' ||
        c == u'#' || c == u';')
      return true;
  return false;
}

std::u16string quoted(const std::u16string& v) {
  std::u16string out = u"\"";
  for (char16_t c : v) {
    if (c == u'"') out += u'"';  // an embedded quote is doubled
    out += c;
  }
  out += u'"';
  return out;
}

std::u16string ascii16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The value stays undecoded because rendering needs its tag and content, or the whole element for
// hexadecimal.
struct Attribute {
  std::string oid;
  DerElement value;
};

}  // namespace

namespace zenq::crypt {

// *ok turns true only after the last value is rendered. Callers must test it, not the text: an
// empty SEQUENCE (30 00) is a valid name that also renders as an empty string.
std::u16string name_to_string(std::span<const std::uint8_t> name, DWORD str_type, bool* ok) {
  *ok = false;
  // The low byte selects the form; the bits above it are the flags tested further down.
  const DWORD kind = str_type & 0xFF;
  if (kind != CERT_SIMPLE_NAME_STR && kind != CERT_OID_NAME_STR && kind != CERT_X500_NAME_STR) return {};
  DerReader top(name);
  auto seq = top.next();
  if (!seq || seq->tag != 0x30 || !top.at_end()) return {};

  // Relative names in encoded order, each a set of attributes.
  std::vector<std::vector<Attribute>> rdns;
  DerReader rr(seq->content);
  while (auto set = rr.next()) {
    if (set->tag != 0x31) return {};
    std::vector<Attribute> rdn;
    DerReader ar(set->content);
    while (auto atv = ar.next()) {
      if (atv->tag != 0x30) return {};
      DerReader f(atv->content);
      auto oid = f.next();
      auto value = f.next();
      if (!oid || oid->tag != 0x06 || !value || !f.at_end() || f.failed()) return {};
      auto text = oid_to_text(oid->content);
      if (!text) return {};
      rdn.push_back({*text, *value});
    }
    // next() yields nothing both at the end and on malformed input, so failed() has to tell the
    // two apart. A relative name without attributes is refused.
    if (ar.failed() || rdn.empty()) return {};
    rdns.push_back(std::move(rdn));
  }
  if (rr.failed()) return {};

  std::u16string rdn_sep = u", ";
  // The semicolon wins when both separator flags are set.
  if (str_type & CERT_NAME_STR_SEMICOLON_FLAG) rdn_sep = u"; ";
  else if (str_type & CERT_NAME_STR_CRLF_FLAG) rdn_sep = u"\r\n";
  // Without the plus sign, attributes of one relative name look like separate names: "CN=A + OU=B"
  // becomes "CN=A, OU=B".
  const std::u16string attr_sep = (str_type & CERT_NAME_STR_NO_PLUS_FLAG) ? rdn_sep : std::u16string(u" + ");
  const bool quote = !(str_type & CERT_NAME_STR_NO_QUOTING_FLAG);
  // Only the relative names change places; attributes inside one keep their encoded order.
  if (str_type & CERT_NAME_STR_REVERSE_FLAG) std::reverse(rdns.begin(), rdns.end());

  std::u16string out;
  for (std::size_t i = 0; i < rdns.size(); ++i) {
    if (i) out += rdn_sep;
    for (std::size_t j = 0; j < rdns[i].size(); ++j) {
      if (j) out += attr_sep;
      const Attribute& a = rdns[i][j];
      if (kind != CERT_SIMPLE_NAME_STR) {
        const char16_t* key = nullptr;
        if (kind == CERT_X500_NAME_STR)
          for (const auto& k : kKeys)
            if (a.oid == k.oid) key = k.key;
        // An OID missing from the table is written as "OID.1.2.3" in the X.500 form, while the OID
        // form always shows the bare number.
        out += key ? std::u16string(key) : (kind == CERT_X500_NAME_STR ? u"OID." : u"") + ascii16(a.oid);
        out += u'=';
      }
      auto text = decode_value(a.value);
      // Never quoted, whatever the flags.
      if (!text) out += hex_value(a.value.whole);
      else out += (quote && needs_quotes(*text)) ? quoted(*text) : *text;
    }
  }
  *ok = true;
  return out;
}

}  // namespace zenq::crypt

// Returns a count of characters that includes the terminator. A failure acts like an empty name,
// returning 1, and differs only in the last error it sets.
DWORD CertNameToStrW(DWORD /*dwCertEncodingType*/, const CERT_NAME_BLOB* pName, DWORD dwStrType, LPWSTR psz,
                     DWORD csz) {
  std::u16string text;
  try {
    bool ok = false;
    if (pName && (pName->pbData || pName->cbData == 0))
      text = name_to_string({pName->pbData, pName->pbData ? pName->cbData : 0}, dwStrType, &ok);
    if (!ok) {
      text.clear();
      SetLastError(CRYPT_E_ASN1_BADTAG);
    }
  } catch (const std::bad_alloc&) {
    text.clear();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (!psz || csz == 0) return needed;
  // A short buffer gets truncated text and still a terminator: "CN=A" needs 5, and with csz 3 the
  // result is "CN" and a return of 3. csz is at least 1 here, so the subtraction cannot wrap.
  const DWORD n = std::min<DWORD>(needed - 1, csz - 1);
  if (n) std::memcpy(psz, text.data(), n * sizeof(WCHAR));
  psz[n] = 0;
  return n + 1;
}
