// zenq cert: lists, shows, exports, adds and removes the certificates (and
// CRLs) of a profile's system stores.
//
//   zenq cert list [--store NAME] [--machine] [--long | --json] [--crls]
//   zenq cert show THUMBPRINT [--store NAME] [--machine]
//   zenq cert export THUMBPRINT [--der | --pem] [--store NAME] [--machine]
//   zenq cert add FILE [--store NAME] [--machine] [--create-store]
//                 [--provider NAME --container NAME --keyspec 1|2 [--provtype N] [--no-key-check]]
//   zenq cert remove THUMBPRINT [--store NAME] [--machine]
//
// list prints one line per certificate in store order: the SHA-1 thumbprint
// in lower-case hex, a tab, the subject; with a key-provider property a tab,
// the provider, a tab and the container follow. --long prints a block of
// fields per certificate, --json one JSON array; --crls lists the CRLs
// instead. Control characters in those texts are shown as \xNN.
// Thumbprints are taken in any case, with or without colons (as
// `openssl x509 -fingerprint -sha1` prints them); remove takes a CRL's too.
// add takes DER or PEM certificates and CRLs, PEM files with several of
// them, and PKCS#7 certificate bundles (.p7b, DER or PEM). A key binding is
// checked before anything is written: the provider exists, the container
// holds a key of that specification and it is the certificate's key (unless
// --no-key-check says the key is not at hand). Stores
// other than the system's usual ones are made only with --create-store.
// Errors are one line on standard error and a non-zero status (2 for a wrong
// command line, 1 for anything else); a failed command changes nothing.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/cli_util.h"
#include "host/commands.h"
#include "host/provider_keys.h"
#include "platform/crypt/certs.h"
#include "platform/hex.h"
#include "platform/utf.h"

namespace {

using Bytes = std::vector<unsigned char>;

using zenq_cli::kFailed;
using zenq_cli::kUsage;
using zenq_cli::shown;

// Hands the status back so that a caller can write `return fail(...)` in one step. Wrong command
// lines pass kUsage; the default suits failures while the command is at work.
int fail(const std::string& message, int status = kFailed) {
  zenq_cli::fail_line("cert", message);
  return status;
}

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: zenq cert list [--store NAME] [--machine] [--long | --json] [--crls]\n"
               "       zenq cert show THUMBPRINT [--store NAME] [--machine]\n"
               "       zenq cert export THUMBPRINT [--der | --pem] [--store NAME] [--machine]\n"
               "       zenq cert add FILE [--store NAME] [--machine] [--create-store]\n"
               "                     [--provider NAME --container NAME --keyspec 1|2 [--provtype N] [--no-key-check]]\n"
               "       zenq cert remove THUMBPRINT [--store NAME] [--machine]\n"
               "\n"
               "  --store NAME      the system store (default MY)\n"
               "  --machine         the local machine's stores instead of the user's\n"
               "  --long            list: a block of fields per certificate\n"
               "  --json            list: one JSON array\n"
               "  --crls            list: the store's CRLs instead of its certificates\n"
               "  --der, --pem      export: the encoding (default PEM)\n"
               "  --create-store    add: make a store that is not one of the usual ones\n"
               "  --provider NAME   add: the provider holding the certificate's key\n"
               "  --container NAME  add: the key's container\n"
               "  --keyspec 1|2     add: the key's specification (1 exchange, 2 signature)\n"
               "  --provtype N      add: the provider type recorded (default 1)\n"
               "  --no-key-check    add: record the key binding without checking the key (a token not at hand)\n"
               "THUMBPRINT is the SHA-1 thumbprint of a certificate (remove: or of a CRL), in any\n"
               "case, colons allowed.\n"
               "FILE is DER or PEM (several certificates and CRLs, PKCS#7 bundles); - reads standard input.\n");
}

// ---------------------------------------------------------------------------
// Command line

struct Args {
  // These are views, not copies, so the text they point into has to outlive the Args. Code that
  // needs a terminated string makes a std::string first.
  std::vector<std::string_view> positional;
  // An option that was not given is nullopt, which differs from one given with an empty value:
  // `--store ""` does not fall back to MY but is refused by target_of.
  std::optional<std::string_view> store, provider, container, keyspec, provtype;
  bool machine = false, long_form = false, json = false, crls = false, der = false, pem = false,
       create_store = false, no_key_check = false;
};

// Offers the parser just the options that the subcommand takes, so `--der` is not among the known
// ones for list. The tables hold pointers into *a, which the parser fills directly; 2 is the index
// of the first argument after the subcommand.
bool parse(std::string_view sub, int argc, char** argv, Args* a, std::string* error) {
  std::vector<zenq_cli::FlagOption> flags = {{"--machine", &a->machine}};
  std::vector<zenq_cli::ValueOption> values = {{"--store", &a->store}};
  if (sub == "list")
    flags.insert(flags.end(), {{"--long", &a->long_form}, {"--json", &a->json}, {"--crls", &a->crls}});
  if (sub == "export") flags.insert(flags.end(), {{"--der", &a->der}, {"--pem", &a->pem}});
  if (sub == "add") {
    flags.insert(flags.end(), {{"--create-store", &a->create_store}, {"--no-key-check", &a->no_key_check}});
    values.insert(values.end(), {{"--provider", &a->provider},
                                 {"--container", &a->container},
                                 {"--keyspec", &a->keyspec},
                                 {"--provtype", &a->provtype}});
  }
  if (!zenq_cli::parse_command_line(argc, argv, 2, flags, values, &a->positional, error)) return false;
  // The two exclusions need no look at the subcommand: a flag that was not registered for it above
  // stays false, so this one can only fire for list and the next only for export.
  if (a->long_form && a->json) {
    *error = "--long and --json do not go together";
    return false;
  }
  if (a->der && a->pem) {
    *error = "--der and --pem do not go together";
    return false;
  }
  return true;
}

// The flags value 0 closes the handle without forcing, so a certificate or CRL context still held
// keeps the store's memory alive until it is freed too.
struct StoreCloser {
  void operator()(void* s) const { CertCloseStore(s, 0); }
};
using StoreHandle = std::unique_ptr<void, StoreCloser>;

// A context owned by this handle must not also be passed as the previous one to an enumerating
// call or to a deleting call, since those free it themselves. The loops below use raw pointers for
// that reason.
struct CertFree {
  void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
using CertHandle = std::unique_ptr<const CERT_CONTEXT, CertFree>;

struct CrlFree {
  void operator()(const CRL_CONTEXT* c) const { CertFreeCRLContext(c); }
};
using CrlHandle = std::unique_ptr<const CRL_CONTEXT, CrlFree>;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct X509CrlFree {
  void operator()(X509_CRL* x) const { X509_CRL_free(x); }
};
using X509CrlPtr = std::unique_ptr<X509_CRL, X509CrlFree>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Takes the code as an argument rather than reading GetLastError itself, so a caller can save the
// code before further calls overwrite it.
std::string error_text(DWORD e) {
  switch (e) {
    case ERROR_ACCESS_DENIED: return "access denied (the store is read-only)";
    case ERROR_FILE_NOT_FOUND: return "no such store";
    case ERROR_PATH_NOT_FOUND: return "the profile folder cannot be used";
    case ERROR_INVALID_DATA: return "the profile database is damaged or not a database";
    case CRYPT_E_EXISTS: return "already in the store";
    case CRYPT_E_NOT_FOUND: return "not found";
    default: return zenq_cli::error_value_text(e);
  }
}

// name is what the system call gets; shown_name is the printable form for messages, and also what
// is_usual_store is asked about.
struct Target {
  std::u16string name;
  std::string shown_name;
  bool machine;
};

// Failure here is a matter of the command line, so the callers report it with kUsage. No store is
// touched yet.
std::optional<Target> target_of(const Args& a, std::string* error) {
  std::string_view name = a.store.value_or("MY");
  auto w = zenq::utf::utf8_to_utf16_strict(name);
  // A NUL has to be refused because open_store passes c_str(), which would end the name there and
  // open a different store. The limit of 256 counts UTF-16 units, not bytes or characters.
  if (!w || w->empty() || w->size() > 256 || w->find(u'\0') != std::u16string::npos) {
    *error = "invalid store name '" + shown(name) + "'";
    return std::nullopt;
  }
  // machine is carried along so that opening, messages and the chain engine all refer to the same
  // location.
  return Target{*w, shown(name), a.machine};
}

// Why a store of the target's location cannot be opened.
std::string open_error_text(const Target& t, DWORD e, bool for_writing) {
  return zenq_cli::profile_error_text(e, t.machine, for_writing, error_text(e));
}

// The caller owns the handle; null means failure, with the reason in GetLastError. With extra as 0
// the store is opened for writing and made if it is missing, so callers that must not create one
// pass CERT_STORE_OPEN_EXISTING_FLAG.
HCERTSTORE open_store(const Target& t, DWORD extra) {
  DWORD flags = t.machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, flags | extra, t.name.c_str());
}

std::string where(const Target& t) {
  return "store " + t.shown_name + (t.machine ? " of the local machine" : "");
}

// The system's usual stores, which every profile has (empty until filled).
bool is_usual_store(std::string_view name) {
  // Case does not matter here: `--store root` counts as ROOT and needs no --create-store.
  for (const char* usual : {"MY", "ROOT", "CA", "TRUST", "AddressBook", "TrustedPeople", "TrustedPublisher",
                            "Disallowed", "AuthRoot", "REQUEST"})
    if (zenq_cli::same_ignoring_case(name, usual)) return true;
  return false;
}

// The store opened for reading. A store that does not exist is empty when it
// is one of the usual ones, an error otherwise (a mistyped name lists
// nothing without a word otherwise).
StoreHandle open_for_reading(const Target& t, std::string* error) {
  // The first try insists on an existing store, so that a missing one can be told from an empty
  // one. Only for a usual name is the try repeated without that demand.
  StoreHandle s(open_store(t, CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG));
  if (s) return s;
  // The code is saved at once, since later calls may change the last error. If the second try
  // fails as well, its code replaces this one and is the one reported.
  DWORD e = GetLastError();
  if (e == ERROR_FILE_NOT_FOUND && is_usual_store(t.shown_name)) {
    s.reset(open_store(t, CERT_STORE_READONLY_FLAG));
    if (s) return s;
    e = GetLastError();
  }
  *error = "cannot open " + where(t) + ": " + open_error_text(t, e, false);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Text of certificates and CRLs

std::string name_text(const CERT_NAME_BLOB* name) {
  // The first call only measures. The length counts the terminating NUL: "CN=a" gives 5, and the
  // text is cut back to 4 below.
  DWORD len = CertNameToStrW(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, name, CERT_X500_NAME_STR, nullptr, 0);
  std::u16string text(len, u'\0');
  CertNameToStrW(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, name, CERT_X500_NAME_STR, text.data(), len);
  // The test for 0 keeps len - 1 from wrapping round to a huge size when the conversion yields
  // nothing.
  text.resize(len ? len - 1 : 0);
  return shown(text);
}

// Gives "?" instead of failing, so one certificate whose hash cannot be had does not stop a
// listing. n goes in as the room in sha1 and comes back as the bytes written.
std::string thumbprint_of(PCCERT_CONTEXT c) {
  BYTE sha1[20];
  DWORD n = sizeof sha1;
  return CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, sha1, &n) ? zenq::hex::encode(sha1, n) : "?";
}

// The result is either exactly 20 bytes or empty when the digest fails. Callers test the size
// before comparing or copying.
Bytes sha1_of(const BYTE* data, DWORD size) {
  Bytes out(20);
  unsigned int n = 0;
  if (!EVP_Digest(data, size, out.data(), &n, EVP_sha1(), nullptr) || n != 20) out.clear();
  return out;
}

// Hashes the whole encoded CRL, exactly as find_crl does, so a thumbprint printed by `list --crls`
// can be given to remove.
std::string crl_thumbprint(PCCRL_CONTEXT c) {
  Bytes h = sha1_of(c->pbCrlEncoded, c->cbCrlEncoded);
  return h.empty() ? "?" : zenq::hex::encode(h.data(), h.size());
}

// The names are kept in printable form, for output. They are not meant to be passed back to a
// provider.
struct KeyBinding {
  std::string provider, container;
  DWORD keyspec = 0, provtype = 0;
};

// nullopt means there is no key-provider property to read, which is normal for a certificate
// without a key. The first call asks for the size, the second fetches the data.
std::optional<KeyBinding> binding_of(PCCERT_CONTEXT c) {
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return std::nullopt;
  // The property begins with a structure that holds pointers, so the buffer is made of 64-bit
  // words to be aligned for it. size / 8 + 1 always has room enough: 20 bytes give 3 words, that
  // is 24 bytes.
  std::vector<std::uint64_t> buf(size / 8 + 1);
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size)) return std::nullopt;
  auto* k = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
  // The name pointers lead into buf, so the texts have to be copied out before it goes away.
  // Either pointer may be null and then becomes an empty text.
  return KeyBinding{shown(k->pwszProvName ? k->pwszProvName : u""),
                    shown(k->pwszContainerName ? k->pwszContainerName : u""), k->dwKeySpec, k->dwProvType};
}

// Thumbprints as one text: "A, B".
std::string joined(const std::vector<std::string>& thumbprints) {
  std::string text;
  for (const std::string& t : thumbprints) text += (text.empty() ? "" : ", ") + t;
  return text;
}

// list, add and remove share this form, so what add and remove print can be matched against a
// plain listing. The two key columns are left out, not left empty, when there is no binding.
std::string line_of(PCCERT_CONTEXT c) {
  std::string line = thumbprint_of(c) + "\t" + name_text(&c->pCertInfo->Subject);
  if (auto k = binding_of(c)) line += "\t" + k->provider + "\t" + k->container;
  return line;
}

std::string time_text(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test matters: ASN1_TIME_to_tm takes a null time to mean now, which would print
  // today's date for a missing field.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char buf[32];
  // The broken-down time is in UTC, hence the fixed Z. A text such as 2030-01-31T08:00:00Z takes
  // 20 characters, well within buf.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

struct Fields {
  std::string thumbprint, subject, issuer, serial, not_before, not_after;
  std::vector<std::string> key_usage;
  std::optional<KeyBinding> key;
};

// Names, thumbprint and binding come from the store's context, and the rest from decoding the same
// bytes with OpenSSL. If that decoding fails, the fields gathered so far are returned and the
// others stay empty.
Fields fields_of(PCCERT_CONTEXT c) {
  Fields f;
  f.thumbprint = thumbprint_of(c);
  f.subject = name_text(&c->pCertInfo->Subject);
  f.issuer = name_text(&c->pCertInfo->Issuer);
  f.key = binding_of(c);
  // d2i_X509 moves the pointer it is given past what it read, so it gets a copy and the context's
  // own pointer stays as it is.
  const unsigned char* p = c->pbCertEncoded;
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(c->cbCertEncoded)));
  if (!x) return f;
  // Going through a BIGNUM handles serials longer than a machine integer. Both bn and the hex text
  // belong to this function and are freed below.
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr)) {
    char* hex = BN_bn2hex(bn);
    if (hex) {
      f.serial = hex;
      // BN_bn2hex writes upper-case digits; they are lowered to match the thumbprints. A serial of
      // 10 comes as 0A and is shown as 0a.
      for (char& ch : f.serial)
        if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
    }
    // OPENSSL_free accepts null, so this also covers the case where the conversion failed.
    OPENSSL_free(hex);
    BN_free(bn);
  }
  f.not_before = time_text(X509_get0_notBefore(x.get()));
  f.not_after = time_text(X509_get0_notAfter(x.get()));
  // Without the extension X509_get_key_usage returns a value with all bits set, which would list
  // each usage by name. The flag test leaves the list empty instead, and long_block then prints
  // "any".
  if (X509_get_extension_flags(x.get()) & EXFLAG_KUSAGE) {
    const std::uint32_t ku = X509_get_key_usage(x.get());
    const struct {
      std::uint32_t bit;
      const char* name;
    } names[] = {{KU_DIGITAL_SIGNATURE, "digitalSignature"}, {KU_NON_REPUDIATION, "nonRepudiation"},
                 {KU_KEY_ENCIPHERMENT, "keyEncipherment"},   {KU_DATA_ENCIPHERMENT, "dataEncipherment"},
                 {KU_KEY_AGREEMENT, "keyAgreement"},         {KU_KEY_CERT_SIGN, "keyCertSign"},
                 {KU_CRL_SIGN, "cRLSign"},                   {KU_ENCIPHER_ONLY, "encipherOnly"},
                 {KU_DECIPHER_ONLY, "decipherOnly"}};
    // The names come out in the table's order, whatever the certificate. Digital signature plus
    // key encipherment gives "digitalSignature", "keyEncipherment".
    for (const auto& n : names)
      if (ku & n.bit) f.key_usage.push_back(n.name);
  }
  return f;
}

std::string joined(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

std::string binding_text(const std::optional<KeyBinding>& k) {
  if (!k) return "none";
  return k->provider + ", container " + k->container + ", key specification " + std::to_string(k->keyspec);
}

// Ends with a newline and no blank line: cmd_list puts the blank line between blocks itself, and
// cmd_show appends its chain line directly.
std::string long_block(const Fields& f) {
  return "thumbprint: " + f.thumbprint + "\nsubject: " + f.subject + "\nissuer: " + f.issuer +
         "\nserial: " + f.serial + "\nnot before: " + f.not_before + "\nnot after: " + f.not_after +
         "\nkey usage: " + (f.key_usage.empty() ? std::string("any") : joined(f.key_usage, ", ")) +
         "\nkey: " + binding_text(f.key) + "\n";
}

// Adds the quotes as well as the escapes. Texts that went through shown() have their control
// characters spelled out already, so a \x0a in one arrives as four ordinary characters and leaves
// as \\x0a.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  char esc[8];
  // The unsigned type matters: as plain char, the bytes of a non-ASCII UTF-8 character could be
  // negative and would pass the test for values below 0x20. They are copied unchanged.
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20) {
      std::snprintf(esc, sizeof esc, "\\u%04x", ch);
      out += esc;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

// Each text goes through json_string, while keyspec and provtype are written as bare numbers. A
// certificate without a binding gets `"key":null`, so the member is present either way.
std::string json_of(const Fields& f) {
  std::string usage;
  for (const auto& u : f.key_usage) usage += (usage.empty() ? "" : ",") + json_string(u);
  std::string key = "null";
  if (f.key)
    key = "{\"provider\":" + json_string(f.key->provider) + ",\"container\":" + json_string(f.key->container) +
          ",\"keyspec\":" + std::to_string(f.key->keyspec) + ",\"provtype\":" + std::to_string(f.key->provtype) + "}";
  return "{\"thumbprint\":" + json_string(f.thumbprint) + ",\"subject\":" + json_string(f.subject) +
         ",\"issuer\":" + json_string(f.issuer) + ",\"serial\":" + json_string(f.serial) +
         ",\"not_before\":" + json_string(f.not_before) + ",\"not_after\":" + json_string(f.not_after) +
         ",\"key_usage\":[" + usage + "],\"key\":" + key + "}";
}

struct CrlFields {
  std::string thumbprint, issuer, this_update, next_update;
  std::size_t revoked = 0;
};

// As with certificates, the thumbprint and issuer survive a failed decoding; the dates then stay
// empty and revoked stays 0.
CrlFields crl_fields_of(PCCRL_CONTEXT c) {
  CrlFields f;
  f.thumbprint = crl_thumbprint(c);
  f.issuer = name_text(&c->pCrlInfo->Issuer);
  const unsigned char* p = c->pbCrlEncoded;
  X509CrlPtr x(d2i_X509_CRL(nullptr, &p, static_cast<long>(c->cbCrlEncoded)));
  if (x) {
    f.this_update = time_text(X509_CRL_get0_lastUpdate(x.get()));
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(x.get());
    // A CRL need not name a next update, so its absence is shown as "-". A "?" stands for a time
    // that is there but cannot be read.
    f.next_update = next ? time_text(next) : "-";
    STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(x.get());
    // The list of revoked entries may be missing altogether, in which case the pointer is null and
    // the count is 0.
    f.revoked = revoked ? static_cast<std::size_t>(sk_X509_REVOKED_num(revoked)) : 0;
  }
  return f;
}

// A thumbprint as typed: 40 hex digits in any case, colons (or blanks)
// between them allowed.
bool parse_thumbprint(std::string_view text, BYTE (&sha1)[20]) {
  // The separators are dropped wherever they stand; only the digits left over count. The openssl
  // form has 20 pairs and 19 colons, 59 characters, which leaves the 40 digits that fill sha1.
  std::string digits;
  for (char ch : text)
    if (ch != ':' && ch != ' ') digits += ch;
  return zenq::hex::decode_exact(digits, sha1, sizeof sha1);
}

// Compares hashes one CRL at a time. The caller must free the returned context or pass it to a
// deleting call. A context given as after is freed by the enumeration, so the caller must not use
// it again; null starts at the beginning.
PCCRL_CONTEXT find_crl(HCERTSTORE s, const BYTE (&sha1)[20], PCCRL_CONTEXT after = nullptr) {
  PCCRL_CONTEXT c = after;
  while ((c = CertEnumCRLsInStore(s, c)) != nullptr) {
    Bytes h = sha1_of(c->pbCrlEncoded, c->cbCrlEncoded);
    if (h.size() == 20 && std::memcmp(h.data(), sha1, 20) == 0) return c;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Reading what a file holds

bool read_file(const std::string& path, Bytes* out, std::string* error) {
  // Standard input is not opened here and so is not closed here, hence the f != stdin tests
  // further down.
  std::FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = "cannot open '" + path + "': " + std::strerror(errno);
    return false;
  }
  unsigned char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    out->insert(out->end(), chunk, chunk + n);
    // The limit is 64 MiB, 67108864 bytes, tested after each chunk. It also keeps the size within
    // the int, long and DWORD that the decoders below cast it to.
    if (out->size() > (64u << 20)) {
      *error = "'" + path + "' is too large for a certificate or CRL";
      if (f != stdin) std::fclose(f);
      return false;
    }
  }
  // fread returns 0 at the end of the file and on an error alike, so ferror has to tell them
  // apart, and it must be asked before the stream is closed.
  bool ok = !std::ferror(f);
  if (f != stdin) std::fclose(f);
  if (!ok) *error = "cannot read '" + path + "'";
  return ok;
}

enum class Kind { Certificate, Crl };

// der holds one complete object and nothing else, so its hash is the thumbprint and its size can
// be compared with a context's.
struct Item {
  Kind kind;
  Bytes der;
};

// A certificate or CRL that is exactly these DER bytes.
std::optional<Kind> kind_of_der(const Bytes& der) {
  CertHandle c(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
  // Comparing the sizes refuses input with further bytes after the object; otherwise they would be
  // dropped without a word. A certificate is tried first, then a CRL.
  if (c && c->cbCertEncoded == der.size()) return Kind::Certificate;
  CrlHandle crl(CertCreateCRLContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
  if (crl && crl->cbCrlEncoded == der.size()) return Kind::Crl;
  return std::nullopt;
}

// The certificates and CRLs of a PKCS#7 bundle; false when der is none.
bool pkcs7_items(const Bytes& der, std::vector<Item>* items) {
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())),
                                                   PKCS7_free);
  // d2i_PKCS7 leaves p behind the last byte it read, so p has to have reached the end of der. Only
  // the signed form carries the lists of certificates and CRLs read below.
  if (!p7 || p != der.data() + der.size() || !PKCS7_type_is_signed(p7.get()) || !p7->d.sign) return false;
  // Encodes one object back to DER and appends it. With out null the encoder allocates the buffer,
  // which is why it is freed here after the copy.
  auto take = [&](Kind kind, auto* object, auto encode) {
    unsigned char* out = nullptr;
    int n = encode(object, &out);
    if (n > 0) items->push_back({kind, Bytes(out, out + n)});
    OPENSSL_free(out);
  };
  // Both lists are optional in a bundle and may be null. A bundle with neither still returns true
  // and adds nothing; decode_input decides what that means. Certificates come before CRLs.
  for (int i = 0; p7->d.sign->cert && i < sk_X509_num(p7->d.sign->cert); ++i)
    take(Kind::Certificate, sk_X509_value(p7->d.sign->cert, i), i2d_X509);
  for (int i = 0; p7->d.sign->crl && i < sk_X509_CRL_num(p7->d.sign->crl); ++i)
    take(Kind::Crl, sk_X509_CRL_value(p7->d.sign->crl, i), i2d_X509_CRL);
  return true;
}

// Everything a file holds, in its order: DER or PEM certificates and CRLs,
// PEM files with several, PKCS#7 bundles.
bool decode_input(const Bytes& data, const std::string& path, std::vector<Item>* items, std::string* error) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // The choice between the DER and PEM paths rests on this marker alone, not on the file's name.
  if (text.find("-----BEGIN ") == std::string_view::npos) {
    if (auto kind = kind_of_der(data)) {
      items->push_back({*kind, data});
      return true;
    }
    // Tried after kind_of_der, so a lone certificate or CRL is taken as such. An empty bundle gets
    // its own message because the file was understood but gives nothing to add.
    if (pkcs7_items(data, items)) {
      if (items->empty()) {
        *error = "'" + path + "' is a PKCS#7 bundle without certificates or CRLs";
        return false;
      }
      return true;
    }
    *error = "'" + path + "' is not a certificate, CRL or PKCS#7 bundle (DER or PEM)";
    return false;
  }
  // The BIO reads straight from data without copying it, so data must stay unchanged while the
  // loop runs.
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* body = nullptr;
    long len = 0;
    if (!bio || !PEM_read_bio(bio.get(), &name, &header, &body, &len)) break;
    // The label is copied because name is freed before the label is used. name, header and body
    // are all allocated by PEM_read_bio and are the caller's to free.
    const std::string n = name;
    Bytes der(body, body + len);
    OPENSSL_cleanse(body, static_cast<std::size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(body);
    if (n == "CERTIFICATE" || n == "X509 CERTIFICATE" || n == "X509 CRL") {
      auto kind = kind_of_der(der);
      // The label and the content have to agree: a CRL inside a CERTIFICATE block is refused as
      // firmly as bytes that do not decode.
      if (!kind || (*kind == Kind::Crl) != (n == "X509 CRL")) {
        *error = "'" + path + "' holds a " + n + " block that does not decode";
        return false;
      }
      items->push_back({*kind, std::move(der)});
    } else if (n == "PKCS7" || n == "CERTIFICATE CHAIN") {
      // A bundle may stand among other blocks, and its items join the same list. An empty one is
      // no error here, as the test after the loop looks at the file as a whole.
      if (!pkcs7_items(der, items)) {
        *error = "'" + path + "' holds a " + n + " block that is no PKCS#7 bundle";
        return false;
      }
    } else {
      *error = "'" + path + "' holds a " + n + ", not a certificate or CRL";
      // One block of another kind, such as a private key, refuses the whole file even if
      // certificates were read before it. Callers must not use items after a false return.
      return false;
    }
  }
  // The loop ends with a failed PEM_read_bio, which leaves an entry in OpenSSL's error queue even
  // at the plain end of the input. It is cleared so that later code does not take it for its own.
  ERR_clear_error();
  if (items->empty()) {
    *error = "'" + path + "' holds no certificate or CRL";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Key bindings

std::optional<CRYPT_KEY_PROV_INFO> key_option(const Args& a, std::u16string* provider, std::u16string* container,
                                              std::string* error) {
  // nullopt has two meanings: with error untouched no binding was asked for, with error set the
  // options are wrong. The caller must therefore pass an empty error and look at it afterwards.
  if (!a.provider && !a.container && !a.keyspec && !a.provtype) return std::nullopt;
  // --provtype alone also ends here, since a type says nothing without the key it belongs to.
  if (!a.provider || !a.container || !a.keyspec) {
    *error = "--provider, --container and --keyspec go together";
    return std::nullopt;
  }
  auto p = zenq::utf::utf8_to_utf16_strict(*a.provider);
  auto c = zenq::utf::utf8_to_utf16_strict(*a.container);
  // The names are later passed on as NUL-terminated strings, so one with a NUL inside would be
  // recorded cut short.
  if (!p || p->empty() || p->find(u'\0') != std::u16string::npos) {
    *error = "invalid provider name '" + std::string(*a.provider) + "'";
    return std::nullopt;
  }
  if (!c || c->empty() || c->find(u'\0') != std::u16string::npos) {
    *error = "invalid container name '" + std::string(*a.container) + "'";
    return std::nullopt;
  }
  *provider = *p;
  *container = *c;
  if (*a.keyspec != "1" && *a.keyspec != "2") {
    *error = "--keyspec must be 1 (exchange) or 2 (signature), not '" + std::string(*a.keyspec) + "'";
    return std::nullopt;
  }
  DWORD provtype = 1;
  if (a.provtype) {
    std::string v(*a.provtype);
    char* end = nullptr;
    // strtoul sets errno on overflow but does not reset it on success, so an old value would look
    // like a failure.
    errno = 0;
    unsigned long n = std::strtoul(v.c_str(), &end, 10);
    // strtoul accepts a leading sign and would turn -1 into a huge number, so the sign is tested
    // for separately. The upper limit matters where unsigned long is wider than a DWORD:
    // 4294967296 is refused, not cut to 0. *end catches trailing text such as 1x.
    if (v.empty() || *end || errno || n == 0 || n > 0xFFFFFFFFul || v[0] == '-' || v[0] == '+') {
      *error = "--provtype must be a positive number, not '" + v + "'";
      return std::nullopt;
    }
    provtype = static_cast<DWORD>(n);
  }
  CRYPT_KEY_PROV_INFO k{};
  // The structure only points at the caller's strings, so they must outlive it and must not be
  // changed after this. The pointers are taken after the assignments above, which may move the
  // text.
  k.pwszContainerName = container->data();
  k.pwszProvName = provider->data();
  k.dwProvType = provtype;
  k.dwKeySpec = *a.keyspec == "1" ? AT_KEYEXCHANGE : AT_SIGNATURE;
  return k;
}

bool same_public_key(EVP_PKEY* a, EVP_PKEY* b) {
  unsigned char* da = nullptr;
  unsigned char* db = nullptr;
  int na = i2d_PUBKEY(a, &da);
  int nb = i2d_PUBKEY(b, &db);
  // na > 0 is needed because two failed encodings would return equal values and leave both buffers
  // null for memcmp.
  bool same = na > 0 && na == nb && std::memcmp(da, db, static_cast<std::size_t>(na)) == 0;
  OPENSSL_free(da);
  OPENSSL_free(db);
  // Equal encodings settle it; otherwise OpenSSL compares the keys themselves, as one key can be
  // encoded in more than one way. EVP_PKEY_eq returns negative values for keys it cannot compare,
  // hence the test for exactly 1.
  return same || EVP_PKEY_eq(a, b) == 1;
}

// The provider exists, the container holds a key of the key specification,
// and that key is the certificate's.
bool check_binding(const Args& a, const Bytes& cert_der, std::string* error) {
  // The provider, container and keyspec options are dereferenced without a test, so this may only
  // run after key_option has returned a value.
  auto p = zenq_cli::provider_of(*a.provider, error);
  if (!p) return false;
  const std::u16string container = zenq::utf::utf8_to_utf16(*a.container);
  const std::string where_key = "container '" + std::string(*a.container) + "' of " + p->name;
  zenq_cli::ProviderContext ctx;
  // The context is opened with the provider's own type. The --provtype value plays no part in the
  // check; it only goes into the recorded property.
  if (!CryptAcquireContextW(ctx.out(), container.c_str(), p->wide.c_str(), p->type,
                            zenq_cli::flags_for(*p, a.machine ? CRYPT_MACHINE_KEYSET : 0))) {
    *error = "cannot open " + where_key + ": " + zenq_cli::provider_error_text(GetLastError());
    return false;
  }
  // Declared after ctx and so destroyed before it, as a key handle has to be released while its
  // provider context is still open.
  zenq_cli::KeyHandle key;
  const DWORD spec = *a.keyspec == "1" ? AT_KEYEXCHANGE : AT_SIGNATURE;
  if (!CryptGetUserKey(ctx.get(), spec, key.out())) {
    *error = where_key + " holds no key of specification " + std::to_string(spec);
    return false;
  }
  DWORD export_error = 0;
  zenq_cli::Pkey pub = zenq_cli::public_key_of(key.get(), p->object.get(), &export_error);
  if (!pub) {
    *error = "cannot read the public key of " + where_key + ": " + zenq_cli::provider_error_text(export_error);
    return false;
  }
  const unsigned char* q = cert_der.data();
  X509Ptr x(d2i_X509(nullptr, &q, static_cast<long>(cert_der.size())));
  // The returned key belongs to x and is not freed here; x has to live until the comparison is
  // done.
  EVP_PKEY* cert_key = x ? X509_get0_pubkey(x.get()) : nullptr;
  if (!cert_key || !same_public_key(cert_key, pub.get())) {
    *error = "the key in " + where_key + " is not the certificate's key";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Subcommands

int cmd_list(const Args& a) {
  if (!a.positional.empty()) return fail("unexpected argument '" + std::string(a.positional[0]) + "'", kUsage);
  std::string error;
  auto t = target_of(a, &error);
  if (!t) return fail(error, kUsage);
  StoreHandle s = open_for_reading(*t, &error);
  if (!s) return fail(error);
  // The listing is gathered in full and written once at the end, so a failure to open the store
  // leaves nothing on standard output.
  std::string out;
  bool first = true;
  // Takes one entry in all three forms and keeps the one asked for. Separators go in front of an
  // entry, so none trails after the last: two JSON entries give "[a,\n b" and the closing bracket
  // follows after the loop.
  auto add = [&](const std::string& plain, const std::string& block, const std::string& json) {
    if (a.json) out += (first ? "[" : ",\n ") + json;
    else if (a.long_form) out += (first ? "" : "\n") + block;
    else out += plain + "\n";
    first = false;
  };
  if (a.crls) {
    PCCRL_CONTEXT c = nullptr;
    // Each call frees the context passed in, and the last one returns null, so nothing is left to
    // free. Leaving the loop early would need a CertFreeCRLContext for c.
    while ((c = CertEnumCRLsInStore(s.get(), c)) != nullptr) {
      CrlFields f = crl_fields_of(c);
      add(f.thumbprint + "\t" + f.issuer + "\t" + f.this_update + "\t" + f.next_update,
          "thumbprint: " + f.thumbprint + "\nissuer: " + f.issuer + "\nthis update: " + f.this_update +
              "\nnext update: " + f.next_update + "\nrevoked: " + std::to_string(f.revoked) + "\n",
          "{\"thumbprint\":" + json_string(f.thumbprint) + ",\"issuer\":" + json_string(f.issuer) +
              ",\"this_update\":" + json_string(f.this_update) + ",\"next_update\":" +
              json_string(f.next_update) + ",\"revoked\":" + std::to_string(f.revoked) + "}");
    }
  } else {
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(s.get(), c)) != nullptr) {
      // The plain form skips fields_of, which would decode each certificate with OpenSSL for
      // fields that a line does not show. This is why add gets an empty plain text below.
      if (!a.json && !a.long_form) {
        out += line_of(c) + "\n";
        continue;
      }
      Fields f = fields_of(c);
      add("", long_block(f), json_of(f));
    }
  }
  // first is still true when the store had no entries; the opening bracket was then not written
  // and has to be supplied here.
  if (a.json) out += first ? "[]\n" : "]\n";
  if (!zenq_cli::write_stdout(out)) return fail("cannot write the listing");
  return 0;
}

// The certificate of that thumbprint in the store, for show and export.
struct Found {
  Target target;
  StoreHandle store;
  // Declared after store, so the certificate is freed before the store is closed.
  CertHandle cert;
  std::string error;
  int status = kUsage;  // of the failure

  explicit Found(const Args& a) {
    if (a.positional.size() != 1) {
      error = a.positional.empty() ? "a THUMBPRINT is needed"
                                   : "unexpected argument '" + std::string(a.positional[1]) + "'";
      return;
    }
    auto t = target_of(a, &error);
    if (!t) return;
    target = *t;
    BYTE sha1[20];
    if (!parse_thumbprint(a.positional[0], sha1)) {
      error = "'" + std::string(a.positional[0]) + "' is not a SHA-1 thumbprint (40 hex digits)";
      return;
    }
    // Up to here failures are about the command line and count as kUsage; from here on they
    // concern the store or its contents. The switch has to come before the store is opened.
    status = kFailed;
    store = open_for_reading(target, &error);
    if (!store) return;
    // hash only points at the local sha1, so it is good for the search below and must not be kept.
    CRYPT_HASH_BLOB hash{20, sha1};
    cert.reset(CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, nullptr));
    if (!cert) error = "no certificate with thumbprint " + std::string(a.positional[0]) + " in " + where(target);
  }
};

std::string chain_verdict(PCCERT_CONTEXT c, bool machine) {
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The null time means the chain is judged as of now. Revocation is checked along the chain
  // except for the root. The engine follows --machine, so trust is judged by the stores of that
  // location.
  if (!CertGetCertificateChain(machine ? HCCE_LOCAL_MACHINE : HCCE_CURRENT_USER, c, nullptr, nullptr, &para,
                               CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, nullptr, &chain))
    return "cannot be built (" + error_text(GetLastError()) + ")";
  // Copied out first because the next line frees the chain that holds it.
  const DWORD status = chain->TrustStatus.dwErrorStatus;
  CertFreeCertificateChain(chain);
  if (status == CERT_TRUST_NO_ERROR) return "valid";
  std::vector<std::string> why;
  const struct {
    DWORD bit;
    const char* text;
  } bits[] = {{CERT_TRUST_IS_NOT_TIME_VALID, "expired or not yet valid"},
              {CERT_TRUST_IS_REVOKED, "revoked"},
              {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "a signature does not verify"},
              {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "not valid for the usage"},
              {CERT_TRUST_IS_UNTRUSTED_ROOT, "the root is not trusted"},
              {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, "revocation status unknown"},
              {CERT_TRUST_IS_CYCLIC, "cyclic"},
              {CERT_TRUST_IS_PARTIAL_CHAIN, "no path to a root"}};
  // Starts with all the status bits and loses each one that has a text. With 0x101, the bit 0x1
  // becomes "expired or not yet valid" and the rest is shown as "status 0x00000100", so no problem
  // goes unmentioned.
  DWORD rest = status;
  for (const auto& b : bits)
    if (status & b.bit) {
      why.push_back(b.text);
      rest &= ~b.bit;
    }
  if (rest) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "status 0x%08x", static_cast<unsigned>(rest));
    why.push_back(buf);
  }
  return "not valid: " + joined(why, ", ");
}

int cmd_show(const Args& a) {
  Found f(a);
  if (!f.cert) return fail(f.error, f.status);
  // The chain's verdict is information only: a certificate whose chain is not valid is still shown
  // with status 0.
  std::string out =
      long_block(fields_of(f.cert.get())) + "chain: " + chain_verdict(f.cert.get(), f.target.machine) + "\n";
  if (!zenq_cli::write_stdout(out)) return fail("cannot write the output");
  return 0;
}

int cmd_export(const Args& a) {
  Found f(a);
  if (!f.cert) return fail(f.error, f.status);
  const CERT_CONTEXT* c = f.cert.get();
  std::string out;
  if (a.der) {
    // The length is passed explicitly because DER may contain zero bytes, at which a plain C
    // string would end.
    out.assign(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  } else {
    BioPtr mem(BIO_new(BIO_s_mem()), BIO_free);
    if (!mem || PEM_write_bio(mem.get(), "CERTIFICATE", "", c->pbCertEncoded, static_cast<long>(c->cbCertEncoded)) <= 0)
      return fail("cannot write the certificate as PEM");
    char* data = nullptr;
    // data points into the memory BIO and is not terminated, so it is copied by its length while
    // mem is still alive.
    long n = BIO_get_mem_data(mem.get(), &data);
    out.assign(data, static_cast<std::size_t>(n));
  }
  if (!zenq_cli::write_stdout(out)) return fail("cannot write the certificate");
  return 0;
}

// Adds one CRL; *line says what happened.
bool add_crl(HCERTSTORE s, const Target& t, const Bytes& der, std::string* line, std::string* error) {
  PCCRL_CONTEXT added = nullptr;
  // CERT_STORE_ADD_NEWER refuses a CRL that is not newer than the issuer's CRL already in the
  // store and reports CRYPT_E_EXISTS, which is sorted out below.
  if (CertAddEncodedCRLToStore(s, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                               CERT_STORE_ADD_NEWER, &added)) {
    CertFreeCRLContext(added);
    *line = "crl added to " + where(t);
    return true;
  }
  // Saved before the enumeration below, whose own calls set the last error too.
  DWORD e = GetLastError();
  if (e == CRYPT_E_EXISTS) {
    // The same CRL again is no error; an older one is.
    PCCRL_CONTEXT c = nullptr;
    while ((c = CertEnumCRLsInStore(s, c)) != nullptr) {
      // Only the very same bytes count as the same CRL. c is freed by hand here because leaving
      // the loop skips the enumeration call that would have done it.
      if (c->cbCrlEncoded == der.size() && std::memcmp(c->pbCrlEncoded, der.data(), der.size()) == 0) {
        CertFreeCRLContext(c);
        *line = "crl already in " + where(t);
        return true;
      }
    }
    *error = where(t) + " already holds a newer CRL of that issuer";
    return false;
  }
  *error = "cannot add the CRL to " + where(t) + ": " + error_text(e);
  return false;
}

int cmd_add(const Args& a) {
  if (a.positional.empty()) return fail("add needs a FILE", kUsage);
  if (a.positional.size() > 1) return fail("unexpected argument '" + std::string(a.positional[1]) + "'", kUsage);
  std::string error;
  auto t = target_of(a, &error);
  if (!t) return fail(error, kUsage);
  // Declared before key, which points into both, so they outlive it through the whole function.
  std::u16string provider, container;
  std::optional<CRYPT_KEY_PROV_INFO> key = key_option(a, &provider, &container, &error);
  // An empty error together with no key means that no binding was asked for, which is fine.
  if (!key && !error.empty()) return fail(error, kUsage);
  if (a.no_key_check && !key) return fail("--no-key-check goes with --provider", kUsage);

  const std::string path(a.positional[0]);
  Bytes data;
  // The input is read, decoded and checked against the key before the store is opened for writing,
  // so a bad file or a wrong key leaves the store alone.
  if (!read_file(path, &data, &error)) return fail(error);
  std::vector<Item> items;
  if (!decode_input(data, path, &items, &error)) return fail(error);
  if (key) {
    // A binding names the key of a single certificate, so a file with a chain or with an extra CRL
    // is refused rather than guessing which item is meant.
    if (items.size() != 1) return fail("--provider and the like name the key of one certificate; '" + path +
                                       "' holds " + std::to_string(items.size()) + " items", kUsage);
    if (items[0].kind == Kind::Crl) return fail("a CRL has no key: --provider and the like are for certificates", kUsage);
    if (!a.no_key_check && !check_binding(a, items[0].der, &error)) return fail(error);
  }

  // A store that does not exist yet is made only when it is one of the
  // usual ones or --create-store says so.
  if (!a.create_store && !is_usual_store(t->shown_name)) {
    // This handle only answers whether the store exists and is closed at the end of the block. The
    // open for writing further down would otherwise create a store from a mistyped name.
    StoreHandle existing(open_store(*t, CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG));
    if (!existing) {
      DWORD e = GetLastError();
      if (e == ERROR_FILE_NOT_FOUND)
        return fail("no " + where(*t) + " (give --create-store to make it)");
      return fail("cannot open " + where(*t) + ": " + open_error_text(*t, e, false));
    }
  }
  StoreHandle s(open_store(*t, 0));
  if (!s) return fail("cannot open " + where(*t) + " for writing: " + open_error_text(*t, GetLastError(), true));

  // What this command added is taken back when a later item fails, so that
  // a file goes in whole or not at all.
  std::vector<std::array<BYTE, 20>> new_certs, new_crls;
  // The message is built from GetLastError before this runs, so the searches and deletions in here
  // cannot spoil it. It returns the status of fail(), to be used as `return undo(...)`, and needs
  // s to be still open.
  auto undo = [&](const std::string& message) {
    for (auto& h : new_certs) {
      CRYPT_HASH_BLOB hash{20, h.data()};
      // The raw pointer is right here: CertDeleteCertificateFromStore frees the context, whether
      // or not the deletion succeeds. The same holds for the CRL below.
      if (PCCERT_CONTEXT c = CertFindCertificateInStore(s.get(), X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash,
                                                        nullptr))
        CertDeleteCertificateFromStore(c);
    }
    for (auto& h : new_crls) {
      BYTE sha1[20];
      // find_crl takes a reference to a plain array of 20 bytes, which a std::array does not
      // convert to, hence the copy.
      std::memcpy(sha1, h.data(), sizeof sha1);
      if (PCCRL_CONTEXT c = find_crl(s.get(), sha1)) CertDeleteCRLFromStore(c);
    }
    return fail(message);
  };
  std::string out;
  std::vector<std::string> thumbprints;
  for (const Item& item : items) {
    std::array<BYTE, 20> sha1{};
    Bytes h = sha1_of(item.der.data(), static_cast<DWORD>(item.der.size()));
    if (h.size() == sha1.size()) std::memcpy(sha1.data(), h.data(), sha1.size());
    std::string line;
    if (item.kind == Kind::Crl) {
      BYTE id[20];
      std::memcpy(id, sha1.data(), sizeof id);
      // Looked up before adding, as afterwards it would be found either way. After the free below,
      // before serves only as a yes or no and must not be dereferenced.
      PCCRL_CONTEXT before = find_crl(s.get(), id);
      if (before) CertFreeCRLContext(before);
      if (!add_crl(s.get(), *t, item.der, &line, &error)) return undo(error);
      if (!before) new_crls.push_back(sha1);
      thumbprints.push_back(zenq::hex::encode(sha1.data(), sha1.size()));
      out += line + "\n";
      continue;
    }
    CRYPT_HASH_BLOB hash{20, sha1.data()};
    // Tells a new certificate from one that was there already, so undo does not delete the latter.
    // If a file holds the same certificate twice, the second pass finds the first, and it is
    // recorded once.
    CertHandle before(CertFindCertificateInStore(s.get(), X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, nullptr));
    // The certificate and its property go into the store in one change.
    CertHandle c(CertCreateCertificateContext(X509_ASN_ENCODING, item.der.data(), static_cast<DWORD>(item.der.size())));
    if (!c) return undo("'" + path + "' holds a certificate that does not decode");
    // Set on a free-standing context, before the store has seen the certificate. A failure here
    // therefore leaves this item out of the store, and undo deals with the earlier ones.
    if (key && !CertSetCertificateContextProperty(c.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &*key))
      return undo("cannot set the key-provider property: " + error_text(GetLastError()));
    PCCERT_CONTEXT added = nullptr;
    // An existing copy is replaced but passes on its properties, so adding a certificate again
    // without --provider keeps the key binding it had.
    if (!CertAddCertificateContextToStore(s.get(), c.get(), CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES,
                                          &added))
      return undo("cannot add the certificate to " + where(*t) + ": " + error_text(GetLastError()));
    CertHandle held(added);
    if (!before) new_certs.push_back(sha1);
    // Printed from the store's own context rather than from c, so the line also shows a binding
    // taken over from an earlier copy.
    thumbprints.push_back(thumbprint_of(added));
    out += line_of(added) + "\n";
  }
  return zenq_cli::report_change("cert", "added " + joined(thumbprints) + " to " + where(*t), out);
}

int cmd_remove(const Args& a) {
  if (a.positional.empty()) return fail("remove needs a THUMBPRINT", kUsage);
  if (a.positional.size() > 1) return fail("unexpected argument '" + std::string(a.positional[1]) + "'", kUsage);
  std::string error;
  auto t = target_of(a, &error);
  if (!t) return fail(error, kUsage);
  std::string_view text = a.positional[0];
  BYTE sha1[20];
  if (!parse_thumbprint(text, sha1))
    return fail("'" + std::string(text) + "' is not a SHA-1 thumbprint (40 hex digits)", kUsage);

  CRYPT_HASH_BLOB hash{20, sha1};
  const std::string missing = "no certificate or CRL with thumbprint " + std::string(text) + " in " + where(*t);
  {
    // Look before opening for writing, which would make a missing store.
    StoreHandle r = open_for_reading(*t, &error);
    if (!r) return fail(error);
    CertHandle found(CertFindCertificateInStore(r.get(), X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, nullptr));
    // A CRL is only searched for when no certificate matched; one hit is enough to go on. The
    // block then ends and closes the reading handle before the store is opened for writing.
    PCCRL_CONTEXT crl = found ? nullptr : find_crl(r.get(), sha1);
    if (crl) CertFreeCRLContext(crl);
    if (!found && !crl) return fail(missing);
  }
  StoreHandle s(open_store(*t, 0));
  if (!s) return fail("cannot open " + where(*t) + " for writing: " + open_error_text(*t, GetLastError(), true));
  std::string out;
  std::vector<std::string> thumbprints;
  PCCERT_CONTEXT c = nullptr;
  // Searches from the start each time, because the deletion frees c and it cannot serve as the
  // previous context. Each pass deletes a match or returns, so the loop comes to an end.
  while ((c = CertFindCertificateInStore(s.get(), X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, nullptr))) {
    // The texts have to be made before the deletion, after which c is no longer valid.
    std::string line = line_of(c);
    std::string thumbprint = thumbprint_of(c);
    if (!CertDeleteCertificateFromStore(c))
      return fail("cannot remove the certificate from " + where(*t) + ": " + error_text(GetLastError()));
    out += "removed " + line + "\n";
    thumbprints.push_back(std::move(thumbprint));
  }
  PCCRL_CONTEXT crl = nullptr;
  // Works like the loop above: crl is freed by the deletion, so the search starts afresh and the
  // fields are copied out beforehand.
  while ((crl = find_crl(s.get(), sha1)) != nullptr) {
    CrlFields f = crl_fields_of(crl);
    if (!CertDeleteCRLFromStore(crl))
      return fail("cannot remove the CRL from " + where(*t) + ": " + error_text(GetLastError()));
    out += "removed crl " + f.thumbprint + "\t" + f.issuer + "\n";
    thumbprints.push_back(f.thumbprint);
  }
  // The item was there when the store was read, but it may have gone before the store was opened
  // for writing. That is reported as not found rather than as a success.
  if (thumbprints.empty()) return fail(missing);
  return zenq_cli::report_change("cert", "removed " + joined(thumbprints) + " from " + where(*t), out);
}

}  // namespace

ZENQ_COMMAND(cert, "list, show, export, add and remove the certificates and CRLs of a profile's stores") {
  // argv[1] is the subcommand. Without one the usage goes to standard error with kUsage, while
  // asking for help prints the same text on standard output with status 0.
  if (argc < 2) {
    usage(stderr);
    return kUsage;
  }
  std::string_view sub = argv[1];
  if (sub == "--help" || sub == "-h" || sub == "help") {
    usage(stdout);
    return 0;
  }
  // Comes before the subcommand's name and options are checked, so a request for help is answered
  // even when the rest of the line is wrong.
  if (zenq_cli::wants_help(argc, argv, 2)) {
    usage(stdout);
    return 0;
  }
  // Has to come before parse, which would take an unknown name as a subcommand with just the
  // common options. The last return also relies on it: whatever is left there can only be remove.
  if (sub != "list" && sub != "add" && sub != "remove" && sub != "show" && sub != "export")
    return fail("unknown subcommand '" + std::string(sub) + "' (list, show, export, add or remove)", kUsage);
  Args a;
  std::string error;
  if (!parse(sub, argc, argv, &a, &error)) return fail(error, kUsage);
  if (sub == "list") return cmd_list(a);
  if (sub == "show") return cmd_show(a);
  if (sub == "export") return cmd_export(a);
  if (sub == "add") return cmd_add(a);
  return cmd_remove(a);
}
