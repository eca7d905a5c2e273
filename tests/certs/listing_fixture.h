// A private profile (current user and local machine) in a temp folder,
// filled with real certificates made by OpenSSL, the control whose store
// properties list them, and the user interface scripted with a log.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "certs/certificate.h"
#include "control/host_check.h"
#include "control/zenq_control.h"
#include "platform/crypt/certs.h"
#include "platform/ui/settings.h"
#include "tests/platform/store_fixture.h"
#include "tests/platform/ui_log_reader.h"

namespace listing_test {

using store_test::Bytes;
using store_test::CertSpec;

// The serial number as the store holds it (least significant octet first),
// written most significant first in lower-case hexadecimal.
inline std::string serial_of(PCCERT_CONTEXT c) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  if (!c) return s;
  const CRYPT_INTEGER_BLOB& b = c->pCertInfo->SerialNumber;
  for (DWORD i = b.cbData; i-- > 0;) {
    s.push_back(kHex[b.pbData[i] >> 4]);
    s.push_back(kHex[b.pbData[i] & 0xF]);
  }
  return s;
}

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zenq-listing-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("ZENQ_HOME", (dir_ + "/home").c_str(), 1);
    ::setenv("ZENQ_MACHINE_HOME", (dir_ + "/machine").c_str(), 1);
    store_read_only = 0;
    safety_options = 0;
    ResetHostUiSettings();
    log_ = dir_ + "/ui.log";
    ASSERT_TRUE(SetUiLogPath(log_));
    SetUiBackend(UiBackendKind::scripted);
    SetHostProgramPath(std::string("/usr/bin/zenq-test-host"));
    control_ = com::make_object<CVelmoZenq>();
    ASSERT_TRUE(control_);
  }
  void TearDown() override {
    control_.reset();
    ResetHostUiSettings();
    store_read_only = 0;
    safety_options = 0;
    std::filesystem::remove_all(dir_);
  }

  // A new certificate (self-signed unless an issuer is given) added to a
  // system store; provider, when given, becomes its key-provider property.
  // Returns its serial number text.
  std::string add(const std::string& cn, Bytes serial, const char* store = "MY", bool machine = false,
                  const char16_t* provider = nullptr, const char* key = "rsa") {
    CertSpec spec;
    spec.subject = {{"C", "CN"}, {"O", "Velmo"}, {"CN", cn}};
    spec.serial = std::move(serial);
    spec.key = store_test::shared_key(key);
    store_test::Cert x = store_test::make_cert(spec);
    return add_der(store_test::der_of(x.get()), store, machine, provider);
  }

  std::string add_der(const Bytes& der, const char* store = "MY", bool machine = false,
                      const char16_t* provider = nullptr) {
    const DWORD location = machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, location, store);
    EXPECT_NE(h, nullptr) << GetLastError();
    if (!h) return {};
    PCCERT_CONTEXT added = nullptr;
    EXPECT_TRUE(CertAddEncodedCertificateToStore(h, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_ALWAYS, &added));
    if (added && provider) {
      CRYPT_KEY_PROV_INFO info{};
      std::u16string container = u"container";
      info.pwszContainerName = container.data();
      info.pwszProvName = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(provider));
      info.dwProvType = 1;
      info.dwKeySpec = 2;
      EXPECT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    }
    std::string serial = serial_of(added);
    if (added) CertFreeCertificateContext(added);
    CertCloseStore(h, 0);
    return serial;
  }

  // The serial numbers held in a system store, in store order.
  static std::vector<std::string> store_serials(const char* store = "MY", bool machine = false) {
    std::vector<std::string> out;
    const DWORD location = machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, location | CERT_STORE_READONLY_FLAG, store);
    if (!h) return out;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(h, c)) != nullptr) out.push_back(serial_of(c));
    CertCloseStore(h, 0);
    return out;
  }

  void write_policy(bool machine, const std::string& text) {
    const std::string home = dir_ + (machine ? "/machine" : "/home");
    std::filesystem::create_directories(home);
    std::ofstream(home + "/policy.conf") << text;
  }

  // A store property's collection (the property by name: "MyCertificates", ...).
  com::Ptr<ICertificates> list(const char* property = "MyCertificates") {
    com::Ptr<ICertificates> out;
    HRESULT hr = E_FAIL;
    const std::string p = property;
    if (p == "MyCertificates") hr = control_->get_MyCertificates(out.out());
    else if (p == "RootCertificates") hr = control_->get_RootCertificates(out.out());
    else if (p == "CACertificates") hr = control_->get_CACertificates(out.out());
    else if (p == "OtherCertificates") hr = control_->get_OtherCertificates(out.out());
    EXPECT_EQ(hr, S_OK) << property;
    return out;
  }

  // The member at a 1-based index as a certificate object.
  static com::Ptr<ICertificate> item(ICertificates* c, LONG index) {
    com::Variant v;
    com::Ptr<ICertificate> cert;
    if (FAILED(c->get_Item(index, v.get())) || v.get()->vt != VT_DISPATCH || !v.get()->pdispVal) return cert;
    v.get()->pdispVal->QueryInterface(IID_ICertificate, cert.out_void());
    return cert;
  }
  static CCertificate* object(ICertificate* c) { return static_cast<CCertificate*>(c); }

  // The serial numbers of a collection's members, in order.
  static std::vector<std::string> serials(ICertificates* c) {
    std::vector<std::string> out;
    LONG n = 0;
    EXPECT_EQ(c->get_Count(&n), S_OK);
    for (LONG i = 1; i <= n; ++i) {
      com::Ptr<ICertificate> cert = item(c, i);
      out.push_back(cert ? serial_of(object(cert.get())->GetContext()) : "?");
    }
    return out;
  }

  CCertFilter* filter() {
    com::Ptr<ICertFilter> f;
    EXPECT_EQ(control_->get_Filter(f.out()), S_OK);
    return static_cast<CCertFilter*>(f.get());
  }

  std::vector<ui_log::Json> log_lines() {
    return ui_log::read_all_objects(log_);
  }

  std::string dir_, log_;
  com::Ptr<CVelmoZenq> control_;
};

}  // namespace listing_test
