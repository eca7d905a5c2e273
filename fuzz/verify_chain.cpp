// libFuzzer target: chain building and the certificate object's Verify on a
// certificate a page made. The input is a flags byte, then certificates,
// each as a two-byte length (little-endian) and its bytes: the first becomes
// the page's certificate object (its DER carried in the page string, one
// character per byte), the others the further certificates a chain may be
// built from. A fixed root (below) is trusted in the current user's ROOT
// store, so inputs issued under it reach the trusted paths. Verify must
// succeed with a known result, and every chain's elements must be readable.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "certs/certificate.h"
#include "fuzz/fuzz_common.h"
#include "platform/bstr.h"
#include "platform/crypt/certs.h"

namespace {

using zenq_fuzz::check;

// C=CN, O=Velmo, CN=Fuzz Root (P-256, self-signed).
constexpr char kRoot[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBtTCCAVqgAwIBAgIBATAKBggqhkjOPQQDAjAxMQswCQYDVQQGEwJDTjEOMAwG\n"
    "A1UECgwFVmVsbW8xEjAQBgNVBAMMCUZ1enogUm9vdDAeFw0yNjEyMjQyMjM2NTJa\n"
    "Fw00NjEyMTkyMjM2NTJaMDExCzAJBgNVBAYTAkNOMQ4wDAYDVQQKDAVWZWxtbzES\n"
    "MBAGA1UEAwwJRnV6eiBSb290MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEtxF+\n"
    "f/lLuDME0Zz1Hdnq/OzDk7Q1sGlo/SCFr+yQP+p5a+V7J2YGkhkOy3T6BGKq1Nmv\n"
    "F7tBtdUGC8zYsiSMP6NjMGEwHQYDVR0OBBYEFDAPfYTuLNfxKABYV98Fe8mdAMDK\n"
    "MB8GA1UdIwQYMBaAFDAPfYTuLNfxKABYV98Fe8mdAMDKMA8GA1UdEwEB/wQFMAMB\n"
    "Af8wDgYDVR0PAQH/BAQDAgEGMAoGCCqGSM49BAMCA0kAMEYCIQC2KS4YO7ch/taW\n"
    "2ToUcSJGZHhnd5xC8JYPy2zIzLtayQIhALJ4nEsF+ydaz4TFQQQ+xUWhOkTIsHX5\n"
    "VTk4wckioWof\n"
    "-----END CERTIFICATE-----\n"
    ;

unsigned touch(const BYTE* p, DWORD n) {
  unsigned sum = 0;
  for (DWORD i = 0; i < n; ++i) sum += p[i];
  return sum;
}

void walk(PCCERT_CHAIN_CONTEXT chain) {
  check(chain != nullptr && (chain->cChain == 0 || chain->rgpChain != nullptr));
  DWORD combined = 0;
  for (DWORD i = 0; i < chain->cChain; ++i) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[i];
    check(simple != nullptr && simple->cElement >= 1 && simple->rgpElement != nullptr);
    for (DWORD k = 0; k < simple->cElement; ++k) {
      const CERT_CHAIN_ELEMENT* e = simple->rgpElement[k];
      check(e != nullptr && e->pCertContext != nullptr && e->pCertContext->pbCertEncoded != nullptr);
      touch(e->pCertContext->pbCertEncoded, e->pCertContext->cbCertEncoded);
      combined |= e->TrustStatus.dwErrorStatus;
    }
  }
  // The chain's status holds every element's errors.
  check((chain->TrustStatus.dwErrorStatus & combined) == combined);
}

// The run's private profile folder, removed when the run ends.
char g_home[] = "/tmp/zenq-fuzz-chain.XXXXXX";

void remove_home() {
  std::error_code ec;
  std::filesystem::remove_all(g_home, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char* home = g_home;
  check(mkdtemp(home) != nullptr);
  std::atexit(remove_home);
  const std::string machine = std::string(home) + "/machine";
  setenv("ZENQ_HOME", (std::string(home) + "/home").c_str(), 1);
  setenv("ZENQ_MACHINE_HOME", machine.c_str(), 1);
  // The root, from its PEM text, into the current user's ROOT store.
  com::Ptr<CCertificate> root = com::make_object<CCertificate>();
  const std::u16string text(kRoot, kRoot + std::strlen(kRoot));
  PageString stream(SysAllocStringLen(text.data(), static_cast<ULONG>(text.size())));
  check(root && root->CreateFromStream(stream.get()) == S_OK);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"ROOT");
  check(store != nullptr);
  check(CertAddCertificateContextToStore(store, root->GetContext(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  CertCloseStore(store, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3 || size > 16384) return 0;
  const std::uint8_t flags = data[0];
  std::vector<std::string> certs;
  for (std::size_t i = 1; i + 2 <= size && certs.size() < 8;) {
    const std::size_t n = std::min<std::size_t>(data[i] | data[i + 1] << 8, size - i - 2);
    certs.emplace_back(reinterpret_cast<const char*>(data + i + 2), n);
    i += 2 + n;
  }
  if (certs.empty()) return 0;

  // One character per byte, as the page carries DER in a string.
  std::u16string page;
  for (unsigned char c : certs[0]) page.push_back(c);
  PageString stream(SysAllocStringLen(page.data(), static_cast<ULONG>(page.size())));
  com::Ptr<CCertificate> cert = com::make_object<CCertificate>();
  check(static_cast<bool>(cert));
  if (cert->CreateFromStream(stream.get()) == S_OK) {
    for (LONG crl : {0, 1}) {
      LONG result = -1;
      check(cert->Verify(crl, &result) == S_OK);
      check(result == 0 || result == LONG(CERT_E_REVOKED) || result == LONG(CERT_E_EXPIRED) ||
            result == LONG(CERT_E_REVOCATION_FAILURE) || result == LONG(CERT_E_CHAINING));
    }
  }

  PCCERT_CONTEXT leaf = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(certs[0].data()), static_cast<DWORD>(certs[0].size()));
  if (!leaf) return 0;
  HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  check(extra != nullptr);
  for (std::size_t k = 1; k < certs.size(); ++k)
    CertAddEncodedCertificateToStore(extra, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(certs[k].data()),
                                     static_cast<DWORD>(certs[k].size()), CERT_STORE_ADD_ALWAYS, nullptr);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  const DWORD kRevocation[] = {0, CERT_CHAIN_REVOCATION_CHECK_END_CERT, CERT_CHAIN_REVOCATION_CHECK_CHAIN,
                               CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT};
  // A time from the flags: now, or a day in 1990, 2030 or 2100.
  const std::uint64_t kTimes[] = {0, 0x1b41e2a18d64000ull, 0x1e0f6c0a005c000ull, 0x22f716377640000ull};
  FILETIME when{static_cast<DWORD>(kTimes[(flags >> 2) & 3]), static_cast<DWORD>(kTimes[(flags >> 2) & 3] >> 32)};
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (CertGetCertificateChain((flags & 0x10) ? HCCE_LOCAL_MACHINE : HCCE_CURRENT_USER, leaf,
                              ((flags >> 2) & 3) ? &when : nullptr, (flags & 0x20) ? nullptr : extra, &para,
                              kRevocation[flags & 3], nullptr, &chain)) {
    walk(chain);
    PCCERT_CHAIN_CONTEXT copy = CertDuplicateCertificateChain(chain);
    check(copy == chain);
    CertFreeCertificateChain(copy);
    CertFreeCertificateChain(chain);
  }
  CertCloseStore(extra, 0);
  CertFreeCertificateContext(leaf);
  return 0;
}
