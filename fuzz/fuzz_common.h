// Shared by the certificate and name fuzz targets: a check that stops the
// run, reading every byte a view points to (so that the sanitizers see any
// pointer that leaves its block), and rendering a name in every form through
// the size protocol.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/crypt/certs.h"

namespace zenq_fuzz {

inline void check(bool ok, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at %s:%u\n", file, line);
  std::abort();
}

inline unsigned touch(const CRYPT_DATA_BLOB& blob) {
  check(blob.cbData == 0 || blob.pbData != nullptr);
  unsigned sum = 0;
  for (DWORD i = 0; i < blob.cbData; ++i) sum += blob.pbData[i];
  return sum;
}

inline unsigned touch(const char* text) {
  check(text != nullptr);
  return static_cast<unsigned>(std::strlen(text));
}

// One rendering: the size query, a buffer of exactly that size, and a
// buffer cut short, which receives a terminated prefix. Returns the size.
inline DWORD render_name(const CERT_NAME_BLOB& name, DWORD type) {
  const DWORD needed = CertNameToStrW(X509_ASN_ENCODING, &name, type, nullptr, 0);
  check(needed >= 1);
  WCHAR probe[1] = {0x5A5A};
  check(CertNameToStrW(X509_ASN_ENCODING, &name, type, probe, 0) == needed && probe[0] == 0x5A5A);
  std::vector<WCHAR> full(needed + 1, 0x5A5A);
  check(CertNameToStrW(X509_ASN_ENCODING, &name, type, full.data(), needed) == needed);
  check(full[needed - 1] == 0 && full[needed] == 0x5A5A);
  const DWORD half = needed / 2 + 1;
  if (half < needed) {
    std::vector<WCHAR> cut(half + 1, 0x5A5A);
    check(CertNameToStrW(X509_ASN_ENCODING, &name, type, cut.data(), half) == half);
    check(cut[half - 1] == 0 && cut[half] == 0x5A5A);
    check(std::memcmp(cut.data(), full.data(), (half - 1) * sizeof(WCHAR)) == 0);
  }
  return needed;
}

// Every form, with the separator, quoting and order flags.
inline void render_name(const CERT_NAME_BLOB& name) {
  DWORD plain[3];
  for (DWORD kind : {CERT_SIMPLE_NAME_STR, CERT_OID_NAME_STR, CERT_X500_NAME_STR}) {
    plain[kind - 1] = render_name(name, kind);
    for (DWORD flags : {CERT_NAME_STR_SEMICOLON_FLAG, CERT_NAME_STR_CRLF_FLAG | CERT_NAME_STR_NO_PLUS_FLAG,
                        CERT_NAME_STR_NO_QUOTING_FLAG | CERT_NAME_STR_REVERSE_FLAG, CERT_NAME_STR_COMMA_FLAG})
      render_name(name, kind | flags);
  }
  // A name renders in every form or in none (an empty name renders empty).
  check((plain[0] == 1) == (plain[1] == 1) && (plain[1] == 1) == (plain[2] == 1));
  // Types the function does not know render nothing.
  check(render_name(name, 0) == 1 && render_name(name, 4) == 1);
}

}  // namespace zenq_fuzz
