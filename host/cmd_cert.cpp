// zenq cert: lists, adds and removes the certificates (and CRLs) of a
// profile's system stores.
//
//   zenq cert list [--store NAME] [--machine]
//   zenq cert add FILE [--store NAME] [--machine]
//                 [--provider NAME --container NAME --keyspec 1|2 [--provtype N]]
//   zenq cert remove THUMBPRINT [--store NAME] [--machine]
//
// list prints one line per certificate in store order: the SHA-1 thumbprint
// in lower-case hex, a tab, the subject; with a key-provider property a tab,
// the provider, a tab and the container follow. Control characters in those
// texts are shown as \xNN. Errors are one line on standard error and a
// non-zero status (2 for a wrong command line, 1 for anything else); a
// failed command changes nothing.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/cli_util.h"
#include "host/commands.h"
#include "platform/crypt/certs.h"
#include "platform/hex.h"
#include "platform/utf.h"

namespace {

using Bytes = std::vector<unsigned char>;

using zenq_cli::kFailed;
using zenq_cli::kUsage;
using zenq_cli::shown;

int fail(const std::string& message, int status = kFailed) {
  zenq_cli::fail_line("cert", message);
  return status;
}

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: zenq cert list [--store NAME] [--machine]\n"
               "       zenq cert add FILE [--store NAME] [--machine]\n"
               "                     [--provider NAME --container NAME --keyspec 1|2 [--provtype N]]\n"
               "       zenq cert remove THUMBPRINT [--store NAME] [--machine]\n");
}

// ---------------------------------------------------------------------------
// Command line

struct Args {
  std::vector<std::string_view> positional;
  std::optional<std::string_view> store, provider, container, keyspec, provtype;
  bool machine = false;
};

bool parse(int argc, char** argv, bool provider_options, Args* a, std::string* error) {
  std::vector<zenq_cli::ValueOption> values = {{"--store", &a->store}};
  if (provider_options)
    values.insert(values.end(), {{"--provider", &a->provider},
                                 {"--container", &a->container},
                                 {"--keyspec", &a->keyspec},
                                 {"--provtype", &a->provtype}});
  return zenq_cli::parse_command_line(argc, argv, 2, {{"--machine", &a->machine}}, values, &a->positional, error);
}

struct StoreCloser {
  void operator()(void* s) const { CertCloseStore(s, 0); }
};
using StoreHandle = std::unique_ptr<void, StoreCloser>;

struct CertFree {
  void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
using CertHandle = std::unique_ptr<const CERT_CONTEXT, CertFree>;

struct CrlFree {
  void operator()(const CRL_CONTEXT* c) const { CertFreeCRLContext(c); }
};
using CrlHandle = std::unique_ptr<const CRL_CONTEXT, CrlFree>;

std::string error_text(DWORD e) {
  switch (e) {
    case ERROR_ACCESS_DENIED: return "access denied (the store is read-only)";
    case ERROR_FILE_NOT_FOUND: return "no such store";
    case CRYPT_E_EXISTS: return "already in the store";
    case CRYPT_E_NOT_FOUND: return "not found";
    default: return zenq_cli::error_value_text(e);
  }
}

struct Target {
  std::u16string name;
  std::string shown_name;
  bool machine;
};

std::optional<Target> target_of(const Args& a, std::string* error) {
  std::string_view name = a.store.value_or("MY");
  auto w = zenq::utf::utf8_to_utf16_strict(name);
  if (!w || w->empty() || w->size() > 256 || w->find(u'\0') != std::u16string::npos) {
    *error = "invalid store name '" + std::string(name) + "'";
    return std::nullopt;
  }
  return Target{*w, std::string(name), a.machine};
}

HCERTSTORE open_store(const Target& t, bool writable) {
  DWORD flags = t.machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
  if (!writable) flags |= CERT_STORE_READONLY_FLAG;
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, t.name.c_str());
}

std::string where(const Target& t) {
  return "store " + t.shown_name + (t.machine ? " of the local machine" : "");
}

std::string line_of(PCCERT_CONTEXT c) {
  BYTE sha1[20];
  DWORD n = sizeof sha1;
  std::string line = CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, sha1, &n) ? zenq::hex::encode(sha1, n) : "?";
  DWORD len = CertNameToStrW(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &c->pCertInfo->Subject, CERT_X500_NAME_STR,
                             nullptr, 0);
  std::u16string subject(len, u'\0');
  CertNameToStrW(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &c->pCertInfo->Subject, CERT_X500_NAME_STR,
                 subject.data(), len);
  subject.resize(len ? len - 1 : 0);
  line += "\t" + shown(subject);
  DWORD size = 0;
  if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
    std::vector<std::uint64_t> buf(size / 8 + 1);
    if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size)) {
      auto* k = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
      line += "\t" + shown(k->pwszProvName ? k->pwszProvName : u"") + "\t" +
              shown(k->pwszContainerName ? k->pwszContainerName : u"");
    }
  }
  return line;
}

// ---------------------------------------------------------------------------
// Subcommands

int cmd_list(const Args& a) {
  if (!a.positional.empty()) return fail("unexpected argument '" + std::string(a.positional[0]) + "'", kUsage);
  std::string error;
  auto t = target_of(a, &error);
  if (!t) return fail(error, kUsage);
  StoreHandle s(open_store(*t, false));
  if (!s) return fail("cannot open " + where(*t) + ": " + error_text(GetLastError()));
  std::string out;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(s.get(), c)) != nullptr) out += line_of(c) + "\n";
  if (!zenq_cli::write_stdout(out)) return fail("cannot write the listing");
  return 0;
}

bool read_file(const std::string& path, Bytes* out, std::string* error) {
  std::FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = "cannot open '" + path + "': " + std::strerror(errno);
    return false;
  }
  unsigned char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    out->insert(out->end(), chunk, chunk + n);
    if (out->size() > (64u << 20)) {
      *error = "'" + path + "' is too large for a certificate or CRL";
      if (f != stdin) std::fclose(f);
      return false;
    }
  }
  bool ok = !std::ferror(f);
  if (f != stdin) std::fclose(f);
  if (!ok) *error = "cannot read '" + path + "'";
  return ok;
}

enum class Kind { Certificate, Crl };

// The single certificate or CRL a file holds, as DER.
bool decode_input(const Bytes& data, const std::string& path, Kind* kind, Bytes* der, std::string* error) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (text.find("-----BEGIN ") != std::string_view::npos) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())),
                                                  BIO_free);
    int blocks = 0;
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* body = nullptr;
      long len = 0;
      if (!PEM_read_bio(bio.get(), &name, &header, &body, &len)) break;
      std::string n = name;
      if (++blocks == 1) {
        if (n == "CERTIFICATE" || n == "X509 CERTIFICATE") *kind = Kind::Certificate;
        else if (n == "X509 CRL") *kind = Kind::Crl;
        else {
          *error = "'" + path + "' holds a " + n + ", not a certificate or CRL";
          blocks = -1000;
        }
        der->assign(body, body + len);
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(body);
    }
    if (blocks < 0) return false;
    if (blocks == 0) {
      *error = "'" + path + "' holds no readable PEM block";
      return false;
    }
    if (blocks > 1) {
      *error = "'" + path + "' holds more than one PEM block; add them one at a time";
      return false;
    }
  } else {
    *der = data;
    *kind = Kind::Certificate;
  }
  // The DER must be exactly one certificate or CRL.
  if (*kind == Kind::Certificate) {
    CertHandle c(CertCreateCertificateContext(X509_ASN_ENCODING, der->data(), static_cast<DWORD>(der->size())));
    if (c && c->cbCertEncoded == der->size()) return true;
    if (!c) {
      CrlHandle crl(CertCreateCRLContext(X509_ASN_ENCODING, der->data(), static_cast<DWORD>(der->size())));
      if (crl && crl->cbCrlEncoded == der->size() && text.find("-----BEGIN ") == std::string_view::npos) {
        *kind = Kind::Crl;
        return true;
      }
    }
  } else {
    CrlHandle crl(CertCreateCRLContext(X509_ASN_ENCODING, der->data(), static_cast<DWORD>(der->size())));
    if (crl && crl->cbCrlEncoded == der->size()) return true;
  }
  *error = "'" + path + "' is not a certificate or CRL (DER or PEM)";
  return false;
}

int cmd_add(const Args& a) {
  if (a.positional.empty()) return fail("add needs a FILE", kUsage);
  if (a.positional.size() > 1) return fail("unexpected argument '" + std::string(a.positional[1]) + "'", kUsage);
  std::string error;
  auto t = target_of(a, &error);
  if (!t) return fail(error, kUsage);

  // The key-provider property: all of provider, container and key
  // specification, or none of them.
  const bool any_key = a.provider || a.container || a.keyspec || a.provtype;
  std::optional<CRYPT_KEY_PROV_INFO> key;
  std::u16string provider, container;
  if (any_key) {
    if (!a.provider || !a.container || !a.keyspec)
      return fail("--provider, --container and --keyspec go together", kUsage);
    auto p = zenq::utf::utf8_to_utf16_strict(*a.provider);
    auto c = zenq::utf::utf8_to_utf16_strict(*a.container);
    if (!p || p->empty() || p->find(u'\0') != std::u16string::npos)
      return fail("invalid provider name '" + std::string(*a.provider) + "'", kUsage);
    if (!c || c->empty() || c->find(u'\0') != std::u16string::npos)
      return fail("invalid container name '" + std::string(*a.container) + "'", kUsage);
    provider = *p;
    container = *c;
    if (*a.keyspec != "1" && *a.keyspec != "2")
      return fail("--keyspec must be 1 (exchange) or 2 (signature), not '" + std::string(*a.keyspec) + "'", kUsage);
    DWORD provtype = 1;
    if (a.provtype) {
      std::string v(*a.provtype);
      char* end = nullptr;
      errno = 0;
      unsigned long n = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end || errno || n == 0 || n > 0xFFFFFFFFul || v[0] == '-' || v[0] == '+')
        return fail("--provtype must be a positive number, not '" + v + "'", kUsage);
      provtype = static_cast<DWORD>(n);
    }
    CRYPT_KEY_PROV_INFO k{};
    k.pwszContainerName = container.data();
    k.pwszProvName = provider.data();
    k.dwProvType = provtype;
    k.dwKeySpec = *a.keyspec == "1" ? AT_KEYEXCHANGE : AT_SIGNATURE;
    key = k;
  }

  const std::string path(a.positional[0]);
  Bytes data, der;
  if (!read_file(path, &data, &error)) return fail(error);
  Kind kind;
  if (!decode_input(data, path, &kind, &der, &error)) return fail(error);
  if (kind == Kind::Crl && key) return fail("a CRL has no key: --provider and the like are for certificates", kUsage);

  StoreHandle s(open_store(*t, true));
  if (!s) return fail("cannot open " + where(*t) + " for writing: " + error_text(GetLastError()));

  if (kind == Kind::Crl) {
    PCCRL_CONTEXT added = nullptr;
    if (!CertAddEncodedCRLToStore(s.get(), X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                  CERT_STORE_ADD_NEWER, &added)) {
      DWORD e = GetLastError();
      if (e == CRYPT_E_EXISTS) {
        // The same CRL again is no error; an older one is.
        PCCRL_CONTEXT c = nullptr;
        while ((c = CertEnumCRLsInStore(s.get(), c)) != nullptr) {
          if (c->cbCrlEncoded == der.size() && std::memcmp(c->pbCrlEncoded, der.data(), der.size()) == 0) {
            CertFreeCRLContext(c);
            std::printf("crl already in %s\n", where(*t).c_str());
            return 0;
          }
        }
        return fail(where(*t) + " already holds a newer CRL of that issuer");
      }
      return fail("cannot add the CRL to " + where(*t) + ": " + error_text(e));
    }
    CertFreeCRLContext(added);
    std::printf("crl added to %s\n", where(*t).c_str());
    return 0;
  }

  // The certificate and its property go into the store in one change.
  CertHandle c(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
  if (!c) return fail("'" + path + "' is not a certificate");
  if (key && !CertSetCertificateContextProperty(c.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &*key))
    return fail("cannot set the key-provider property: " + error_text(GetLastError()));
  PCCERT_CONTEXT added = nullptr;
  if (!CertAddCertificateContextToStore(s.get(), c.get(), CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES,
                                        &added))
    return fail("cannot add the certificate to " + where(*t) + ": " + error_text(GetLastError()));
  CertHandle held(added);
  std::printf("%s\n", line_of(added).c_str());
  return 0;
}

int cmd_remove(const Args& a) {
  if (a.positional.empty()) return fail("remove needs a THUMBPRINT", kUsage);
  if (a.positional.size() > 1) return fail("unexpected argument '" + std::string(a.positional[1]) + "'", kUsage);
  std::string error;
  auto t = target_of(a, &error);
  if (!t) return fail(error, kUsage);
  std::string_view text = a.positional[0];
  BYTE sha1[20];
  if (!zenq::hex::decode_exact(text, sha1, sizeof sha1)) return fail("'" + std::string(text) + "' is not a SHA-1 thumbprint (40 hex digits)", kUsage);

  CRYPT_HASH_BLOB hash{20, sha1};
  const std::string missing = "no certificate with thumbprint " + std::string(text) + " in " + where(*t);
  {
    // Look before opening for writing, which would make a missing store.
    StoreHandle r(open_store(*t, false));
    if (!r) return fail("cannot open " + where(*t) + ": " + error_text(GetLastError()));
    CertHandle found(CertFindCertificateInStore(r.get(), X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, nullptr));
    if (!found) return fail(missing);
  }
  StoreHandle s(open_store(*t, true));
  if (!s) return fail("cannot open " + where(*t) + " for writing: " + error_text(GetLastError()));
  int removed = 0;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertFindCertificateInStore(s.get(), X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, nullptr))) {
    std::string line = line_of(c);
    if (!CertDeleteCertificateFromStore(c))
      return fail("cannot remove the certificate from " + where(*t) + ": " + error_text(GetLastError()));
    std::printf("removed %s\n", line.c_str());
    ++removed;
  }
  if (removed == 0) return fail(missing);
  return 0;
}

}  // namespace

ZENQ_COMMAND(cert, "list, add and remove the certificates of a profile's stores") {
  if (argc < 2) {
    usage(stderr);
    return kUsage;
  }
  std::string_view sub = argv[1];
  if (sub == "--help" || sub == "-h" || sub == "help") {
    usage(stdout);
    return 0;
  }
  if (sub != "list" && sub != "add" && sub != "remove")
    return fail("unknown subcommand '" + std::string(sub) + "' (list, add or remove)", kUsage);
  Args a;
  std::string error;
  if (!parse(argc, argv, sub == "add", &a, &error)) return fail(error, kUsage);
  if (sub == "list") return cmd_list(a);
  if (sub == "add") return cmd_add(a);
  return cmd_remove(a);
}
