// libFuzzer target: a certificate object made from a page's text with
// CreateFromStream (PEM, bare base64, or the DER itself carried in the
// string), then every field a page reads from it. The first byte says how
// the rest becomes the page string: one character per byte, or UTF-16 units.
// A certificate that loads comes back out in each of its encodings, and the
// PEM and base64 texts load again to the same DER.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "certs/certificate.h"
#include "platform/bstr.h"
#include "platform/com/automation.h"

namespace {

void check(bool ok, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at %s:%u\n", file, line);
  std::abort();
}

std::string der_of(const CCertificate& c) {
  PCCERT_CONTEXT ctx = c.GetContext();
  check(ctx != nullptr);
  return std::string(reinterpret_cast<const char*>(ctx->pbCertEncoded), ctx->cbCertEncoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 16384) return 0;
  const bool wide = data[0] & 1;
  ++data;
  --size;
  std::u16string units;
  if (wide) {
    units.resize(size / 2);
    if (!units.empty()) std::memcpy(units.data(), data, units.size() * sizeof(char16_t));
  } else {
    units.assign(data, data + size);
  }
  PageString stream(SysAllocStringLen(units.data(), static_cast<ULONG>(units.size())));

  com::Ptr<CCertificate> cert = com::make_object<CCertificate>();
  check(static_cast<bool>(cert));
  if (cert->CreateFromStream(stream.get()) != S_OK) {
    check(cert->GetContext() == nullptr);
    return 0;
  }
  const std::string der = der_of(*cert);
  PageString s;
  cert->get_Subject(s.out());
  cert->get_Issuer(s.out());
  cert->get_CommonName(s.out());
  cert->get_SerialNumber(s.out());
  cert->get_CSP(s.out());
  cert->get_KeyContainer(s.out());
  DATE when = 0;
  cert->get_ValidFrom(&when);
  cert->get_ValidTo(&when);
  KEY_USAGE_TYPE usage{};
  cert->get_KeyUsage(&usage);

  // The DER form carries the bytes as characters of the ANSI code page,
  // which not every byte sequence survives; it is read back without a check.
  for (CERT_ENCODING enc : {CERT_ENCODE_DER, CERT_ENCODE_PEM, CERT_ENCODE_BASE64}) {
    PageString text;
    check(cert->GetEncodedCert(enc, text.out()) == S_OK && text.get() != nullptr);
    com::Ptr<CCertificate> again = com::make_object<CCertificate>();
    const bool loaded = again->CreateFromStream(text.get()) == S_OK;
    if (enc != CERT_ENCODE_DER) check(loaded && der_of(*again) == der);
  }
  return 0;
}
