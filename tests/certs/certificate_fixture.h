// Fixtures of the certificate-object tests: the certificates that
// certificate_pki.sh makes with the openssl command line (once per test
// program), certificate objects loaded from them, page strings and the error
// record.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "certs/certificate.h"
#include "control/class_table.h"
#include "platform/bstr.h"
#include "platform/com/error_info.h"
#include "platform/com/registry.h"
#include "platform/com/unknown.h"
#include "tests/platform/store_fixture.h"

namespace cert_test {

using store_test::Bytes;

inline std::string read_file(const std::string& path);

// The folder holding the openssl-made certificates. They are made once for
// the build folder and kept (the test programs run as one process per test);
// a lock keeps processes that start together from making them at once, and
// a stamp of the script's text makes them anew when the script changes.
inline const std::string& pki_dir() {
  static const std::string path = [] {
    const std::string base = std::string(ZENQ_BINARY_DIR) + "/certificate-pki";
    const std::string script = std::string(ZENQ_SOURCE_DIR) + "/tests/certs/certificate_pki.sh";
    const std::string stamp = std::to_string(std::hash<std::string>{}(read_file(script)));
    int lock = ::open((base + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) ADD_FAILURE() << "cannot lock " << base << ".lock";
    std::ifstream old(base + "/stamp");
    std::string seen;
    std::getline(old, seen);
    if (seen != stamp) {
      std::error_code ec;
      std::filesystem::remove_all(base, ec);
      std::string cmd = "bash '" + script + "' '" + base + "' >'" + base + ".log' 2>&1";
      if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "certificate_pki.sh failed:\n" << read_file(base + ".log");
      } else {
        std::ofstream(base + "/stamp") << stamp << "\n";
      }
    }
    if (lock >= 0) ::close(lock);
    return base;
  }();
  return path;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string pem_text(const std::string& name) { return read_file(pki_dir() + "/" + name + ".pem"); }

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The certificate as OpenSSL reads it.
inline X509Ptr x509_of(const std::string& name) {
  std::string pem = pem_text(name);
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr x(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  if (!x) ADD_FAILURE() << "openssl cannot read " << name;
  return x;
}

inline Bytes der_of(const std::string& name) {
  X509Ptr x = x509_of(name);
  return x ? store_test::der_of(x.get()) : Bytes{};
}

// OpenSSL's base64 of the bytes, on one line.
inline std::string openssl_base64(const Bytes& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::u16string widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

inline PageString page(const std::u16string& text) {
  return PageString(SysAllocStringLen(text.data(), static_cast<ULONG>(text.size())));
}
inline PageString page(const std::string& ascii) { return page(widen(ascii)); }

inline std::u16string text_of(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : std::u16string(); }

// The UTF-8 file text (PEM made by openssl is ASCII) as a page string.
inline PageString page_of_pem(const std::string& name) { return page(pem_text(name)); }

using CertificatePtr = com::Ptr<CCertificate>;

inline CertificatePtr new_certificate() { return com::make_object<CCertificate>(); }

// A certificate object filled by CreateFromStream from the PEM file.
inline CertificatePtr load(const std::string& name) {
  CertificatePtr c = new_certificate();
  PageString text = page_of_pem(name);
  HRESULT hr = c->CreateFromStream(text.get());
  if (hr != S_OK) ADD_FAILURE() << name << ": CreateFromStream 0x" << std::hex << hr;
  return c;
}

inline std::u16string property(CCertificate* c, HRESULT (CCertificate::*get)(BSTR*)) {
  PageString s;
  HRESULT hr = (c->*get)(s.out());
  if (hr != S_OK) ADD_FAILURE() << "property 0x" << std::hex << hr;
  return text_of(s.get());
}

struct ErrorRecord {
  std::u16string description;
  std::u16string source;
};

// The calling thread's error record, taken (and so cleared).
inline std::optional<ErrorRecord> take_error_record() {
  com::Ptr<IErrorInfo> info;
  if (GetErrorInfo(0, info.out()) != S_OK || !info) return std::nullopt;
  ErrorRecord r;
  PageString d, s;
  info->GetDescription(d.out());
  info->GetSource(s.out());
  r.description = text_of(d.get());
  r.source = text_of(s.get());
  return r;
}

inline void clear_error_record() { (void)take_error_record(); }

// The module's classes registered, as a host registers them, in a registry
// of the test's own, so that error records name their source.
class RegisteredClasses : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = com::set_class_registry(std::shared_ptr<com::ClassRegistry>(com::make_memory_class_registry()));
    ASSERT_EQ(RegisterZenqClasses(*com::class_registry()), S_OK);
    clear_error_record();
  }
  void TearDown() override {
    clear_error_record();
    com::set_class_registry(previous_);
  }

 private:
  std::shared_ptr<com::ClassRegistry> previous_;
};

}  // namespace cert_test
