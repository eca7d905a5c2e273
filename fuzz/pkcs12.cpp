// libFuzzer target: hostile PKCS#12 files through the import path. The first
// byte picks the password (and the OPTION); the rest is the file. Each input
// goes through the platform's PFX import (in memory) and the control's
// ImportPKCS12 (from a file, into a private profile): neither may crash, a
// failed import must leave the personal store and the providers' containers
// as they were, and a certificate that did get in is removed again so that
// the profile stays small.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "certs/certificate.h"
#include "control/zenq_control.h"
#include "fuzz_common.h"
#include "platform/bstr.h"
#include "platform/com/variant.h"
#include "platform/crypt/certs.h"
#include "platform/crypt/pfx.h"
#include "platform/csp/csp.h"

namespace {

using zenq_fuzz::check;

const char16_t* const kPasswords[] = {u"pw", u"", u"secret", u"\u53e3\u4ee4"};
const char16_t* const kProviders[] = {u"Microsoft Enhanced Cryptographic Provider v1.0",
                                      u"Velmocorp Cryptographic Service Provider v1.0.0"};

// A private profile for the whole run, and the file the inputs go to.
const std::string& work() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/zenq-fuzz-pkcs12-XXXXXX";
    check(mkdtemp(tmpl) != nullptr);
    std::string d = tmpl;
    setenv("ZENQ_HOME", (d + "/home").c_str(), 1);
    setenv("ZENQ_MACHINE_HOME", (d + "/machine").c_str(), 1);
    return d;
  }();
  return dir;
}

std::size_t personal_count() {
  HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"MY");
  std::size_t n = 0;
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(my, c)) != nullptr;) ++n;
  CertCloseStore(my, 0);
  return n;
}

std::size_t container_count(const char16_t* provider) {
  HCRYPTPROV p = 0;
  if (!CryptAcquireContextW(&p, nullptr, provider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return 0;
  std::size_t n = 0;
  char name[512];
  DWORD len = sizeof name;
  for (DWORD flag = CRYPT_FIRST; CryptGetProvParam(p, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, flag);
       flag = 0, len = sizeof name)
    ++n;
  CryptReleaseContext(p, 0);
  return n;
}

// Removes a certificate that got in, and its container.
void take_out(PCCERT_CONTEXT cert) {
  std::optional<zenq::pfx::KeyProvInfo> info = zenq::pfx::key_prov_info(cert);
  if (info) {
    HCRYPTPROV gone = 0;
    CryptAcquireContextW(&gone, info->container.c_str(), info->provider.c_str(), info->prov_type,
                         CRYPT_DELETEKEYSET);
  }
  HCERTSTORE my = CertOpenSystemStoreW(0, u"MY");
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(my, c)) != nullptr;) {
    CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c));
  }
  CertCloseStore(my, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 16384) return 0;
  const std::string& dir = work();
  const char16_t* password = kPasswords[data[0] % 4];
  const LONG option = (data[0] >> 2) & 3;
  ++data;
  --size;

  // The platform's import, in memory.
  std::vector<BYTE> bytes(data, data + size);
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), bytes.data()};
  HCERTSTORE store = PFXImportCertStore(&blob, password, option & 1);
  if (store) {
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
      zenq_fuzz::touch(CRYPT_DATA_BLOB{c->cbCertEncoded, c->pbCertEncoded});
      std::optional<zenq::pfx::KeyProvInfo> info = zenq::pfx::key_prov_info(c);
      if (info) {
        HCRYPTPROV gone = 0;
        CryptAcquireContextW(&gone, info->container.c_str(), info->provider.c_str(), info->prov_type,
                             CRYPT_DELETEKEYSET);
      }
    }
    CertCloseStore(store, 0);
  }

  // The control's import, from a file.
  const std::string file = dir + "/input.pfx";
  FILE* f = std::fopen(file.c_str(), "wb");
  check(f != nullptr);
  check(std::fwrite(data, 1, size, f) == size || size == 0);
  std::fclose(f);
  const std::size_t before = personal_count();
  const std::size_t containers_before[2] = {container_count(kProviders[0]), container_count(kProviders[1])};
  com::Ptr<CVelmoZenq> control = com::make_object<CVelmoZenq>();
  VARIANT name{}, pass{}, opt{};
  std::u16string wide(file.begin(), file.end());
  name.vt = VT_BSTR;
  name.bstrVal = SysAllocString(wide.c_str());
  pass.vt = VT_BSTR;
  pass.bstrVal = SysAllocString(password);
  opt.vt = VT_I4;
  opt.lVal = option;
  ICertificate* cert = nullptr;
  const HRESULT hr = control->ImportPKCS12(name, pass, opt, &cert);
  SysFreeString(name.bstrVal);
  SysFreeString(pass.bstrVal);
  if (hr == S_OK && cert) {
    auto* object = static_cast<CCertificate*>(cert);
    check(object->GetContext() != nullptr);
    take_out(object->GetContext());
    cert->Release();
  } else {
    check(cert == nullptr);
  }
  if (hr != S_OK) {
    check(personal_count() == before);
    check(container_count(kProviders[0]) == containers_before[0]);
    check(container_count(kProviders[1]) == containers_before[1]);
  }
  return 0;
}
