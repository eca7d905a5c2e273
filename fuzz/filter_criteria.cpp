// libFuzzer target: the certificate filter's criteria as a page sets them
// (Subject, Issuer, SerialNumber, CSP: exact texts, /pattern/ and /pattern/c
// regular expressions, serial numbers in any letter case) matched against a
// certificate. The first byte says which criteria the input sets and whether
// its texts are one character per byte or UTF-16 units; the rest is split at
// 0xFF bytes into the texts. Each criterion reads back as it was set (up to
// a zero character), Match
// never fails on any criterion, and after Clear, or with the certificate's
// own subject as the only criterion, the certificate matches.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "certs/cert_filter.h"
#include "certs/certificate.h"
#include "fuzz/fuzz_common.h"
#include "platform/bstr.h"

namespace {

using zenq_fuzz::check;

// C=CN, O=Velmo, CN=Fuzz and two Chinese characters; serial 0ABC.
constexpr char kCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBqjCCAU+gAwIBAgICCrwwCgYIKoZIzj0EAwIwMzELMAkGA1UEBhMCQ04xDjAM\n"
    "BgNVBAoMBVZlbG1vMRQwEgYDVQQDDAtGdXp6IOeUqOaItzAeFw0yNjEyMjQyMjM2\n"
    "MjFaFw0zNjEyMjEyMjM2MjFaMDMxCzAJBgNVBAYTAkNOMQ4wDAYDVQQKDAVWZWxt\n"
    "bzEUMBIGA1UEAwwLRnV6eiDnlKjmiLcwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNC\n"
    "AAQdKmT9DQLMt8fxQcAJIvkKrRFWnZjAmPKpHVPD0edvb7KHdhYvASYa5kQdsBC6\n"
    "1EHc8M4oMeapc/GaXAcI+Yf7o1MwUTAdBgNVHQ4EFgQUTTcNTtJXhcJ7jAKr2apP\n"
    "0g1XIk8wHwYDVR0jBBgwFoAUTTcNTtJXhcJ7jAKr2apP0g1XIk8wDwYDVR0TAQH/\n"
    "BAUwAwEB/zAKBggqhkjOPQQDAgNJADBGAiEAjOk55drNWCPt/cUPWcypsuQrKNMA\n"
    "UZ8CitelVzWHErUCIQD0yNqt6TlhX32lv4bumZEdIzT7+r0X4xx9KNb+yQReCg==\n"
    "-----END CERTIFICATE-----\n"
    ;

CCertificate* certificate() {
  static CCertificate* cert = [] {
    com::Ptr<CCertificate> c = com::make_object<CCertificate>();
    const std::u16string text(kCertificate, kCertificate + std::strlen(kCertificate));
    PageString stream(SysAllocStringLen(text.data(), static_cast<ULONG>(text.size())));
    check(c && c->CreateFromStream(stream.get()) == S_OK);
    return c.detach();
  }();
  return cert;
}

std::u16string text_of(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

using Put = HRESULT (CCertFilter::*)(BSTR);
using Get = HRESULT (CCertFilter::*)(BSTR*);
constexpr Put kPuts[] = {&CCertFilter::put_Subject, &CCertFilter::put_Issuer, &CCertFilter::put_SerialNumber,
                         &CCertFilter::put_CSP};
constexpr Get kGets[] = {&CCertFilter::get_Subject, &CCertFilter::get_Issuer, &CCertFilter::get_SerialNumber,
                         &CCertFilter::get_CSP};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  const std::uint8_t flags = data[0];
  const bool wide = flags & 0x10;
  std::vector<std::u16string> texts(1);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0xFF) {
      texts.emplace_back();
    } else if (wide && i + 1 < size && data[i + 1] != 0xFF) {
      texts.back().push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
      ++i;
    } else {
      texts.back().push_back(data[i]);
    }
  }
  CCertificate* cert = certificate();
  com::Ptr<CCertFilter> filter = com::make_object<CCertFilter>();
  check(static_cast<bool>(filter));
  for (std::size_t k = 0; k < 4; ++k) {
    if (!(flags & (1u << k))) continue;
    const std::u16string& t = texts[k % texts.size()];
    PageString value(SysAllocStringLen(t.data(), static_cast<ULONG>(t.size())));
    check(((*filter).*kPuts[k])(value.get()) == S_OK);
    PageString back;
    check(((*filter).*kGets[k])(back.out()) == S_OK);
    // A criterion is kept up to its first U+0000.
    check(text_of(back.get()) == t.substr(0, t.find(u'\0')));
  }
  filter->Match(cert);
  filter->Match(cert);  // the regular-expression object, once made, is reused

  check(filter->Clear() == S_OK);
  check(filter->Match(cert));
  PageString subject;
  check(cert->get_Subject(subject.out()) == S_OK);
  check(filter->put_Subject(subject.get()) == S_OK);
  check(filter->Match(cert));
  return 0;
}
