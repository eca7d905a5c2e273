/*
 * Converts GUIDs to and from their braced text and hashes them for use as keys. The formatting
 * functions all build on the narrow to_string, whose output is plain ASCII and can be widened unit
 * by unit. Parsing narrows the text first and leaves the digits to parse_guid.
 */
#include "platform/com/guid.h"

#include <cstdio>

namespace com {

std::string to_string(const GUID& g) {
  // The text takes 38 characters and a terminator, 39 in all.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
                unsigned{g.Data2}, unsigned{g.Data3}, unsigned{g.Data4[0]}, unsigned{g.Data4[1]}, unsigned{g.Data4[2]},
                unsigned{g.Data4[3]}, unsigned{g.Data4[4]}, unsigned{g.Data4[5]}, unsigned{g.Data4[6]},
                unsigned{g.Data4[7]});
  return buf;
}

std::u16string to_u16string(const GUID& g) {
  std::string narrow = to_string(g);
  return std::u16string(narrow.begin(), narrow.end());
}

std::size_t GuidHash::operator()(const GUID& g) const noexcept {
  std::size_t h = g.Data1;
  h = h * 1000003u ^ g.Data2;
  h = h * 1000003u ^ g.Data3;
  for (std::uint8_t b : g.Data4) h = h * 1000003u ^ b;
  return h;
}

}  // namespace com

int StringFromGUID2(REFGUID guid, LPOLESTR text, int cch) {
  std::string narrow = com::to_string(guid);
  if (!text || cch < static_cast<int>(narrow.size()) + 1) return 0;
  for (std::size_t i = 0; i < narrow.size(); ++i) text[i] = static_cast<OLECHAR>(narrow[i]);
  text[narrow.size()] = 0;
  return static_cast<int>(narrow.size()) + 1;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* out) {
  if (!out) return E_POINTER;
  if (!text) return CO_E_CLASSSTRING;
  char narrow[39];
  std::size_t n = 0;
  for (; text[n] && n < 38; ++n) {
    // Must come before the cast: 0x0130 would otherwise be cut to 0x30 and pass as the digit 0.
    if (text[n] > 0x7F) return CO_E_CLASSSTRING;
    narrow[n] = static_cast<char>(text[n]);
  }
  // Exactly 38 units are required, which also turns away the 36-character form without braces that
  // parse_guid would accept.
  if (n != 38 || text[n] != 0) return CO_E_CLASSSTRING;
  GUID g{};
  if (!com::parse_guid(std::string_view(narrow, n), &g)) return CO_E_CLASSSTRING;
  *out = g;
  return S_OK;
}

HRESULT IIDFromString(LPCOLESTR text, IID* out) { return CLSIDFromString(text, out); }
