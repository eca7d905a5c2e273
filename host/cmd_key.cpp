// zenq key: makes, imports, lists and deletes the key containers of the
// profile's service providers.
//
//   zenq key create --provider NAME --container NAME --keyspec 1|2
//                   [--alg rsa1024|rsa2048|rsa3072|rsa4096|sm2] [--exportable] [--machine]
//   zenq key import --provider NAME --container NAME --keyspec 1|2
//                   [--passin SOURCE] [--exportable] [--machine] KEYFILE
//   zenq key list [--provider NAME] [--machine]
//   zenq key delete --provider NAME --container NAME [--machine]
//   zenq key export-public --provider NAME --container NAME --keyspec 1|2 [--machine]
//
// create makes a key pair in the container (made when missing); import puts
// the private key of a PEM or DER file there (PKCS#1, SEC1 or PKCS#8; an
// encrypted one with the passphrase of --passin, spelled as openssl spells
// its sources, or asked on the terminal). The plaintext key is held in
// memory only and overwritten after use. Neither replaces a key the container
// already holds for that specification. Keys are not exportable unless
// --exportable is given. list prints one line per key: provider, container,
// key specification, algorithm, bits, "exportable" or "non-exportable" and
// the provider the container was made in ("-" when an older version made
// it), tab-separated; the four RSA providers share their containers, which
// are listed under the type's default provider. A container without keys
// (left by a create that was stopped) is removed and said on standard
// error, or listed with "-" for the rest where the location is read-only.
// A token that is not plugged in is said on standard error. export-public prints the key's public key as PEM, for
// making a certificate of a key that lives in a container.
//
// The SM2 providers are reached through the system's provider objects, so
// the token receives its own flag words. Errors are one line on standard
// error and a non-zero status (2 for a wrong command line, 1 for anything
// else); a failed command leaves no container or key behind.
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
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
#include "host/provider_keys.h"
#include "platform/ansi_text.h"
#include "platform/csp/csp.h"
#include "platform/csp/key_blobs.h"
#include "platform/csp/protection.h"
#include "platform/utf.h"
#include "sm/provider.h"
#include "sm/sm2.h"

namespace {

using Bytes = std::vector<unsigned char>;

using zenq_cli::KeyHandle;
using zenq_cli::kFailed;
using zenq_cli::kUsage;
using zenq_cli::Pkey;
using zenq_cli::Provider;
using zenq_cli::ProviderContext;
using zenq_cli::flags_for;
using zenq_cli::is_token;
using zenq_cli::provider_of;

std::string error_text(DWORD e) { return zenq_cli::provider_error_text(e); }
// A failure to open a container (or a provider's list) of a location, with
// what is wrong with its profile when that is the cause.
std::string open_error_text(DWORD e, bool machine, bool for_writing) {
  return zenq_cli::profile_error_text(e, machine, for_writing, error_text(e));
}
using zenq_cli::shown;


int fail(const std::string& message, int status = kFailed) {
  zenq_cli::fail_line("key", message);
  return status;
}

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: zenq key create --provider NAME --container NAME --keyspec 1|2\n"
               "                       [--alg rsa1024|rsa2048|rsa3072|rsa4096|sm2] [--exportable] [--machine]\n"
               "       zenq key import --provider NAME --container NAME --keyspec 1|2\n"
               "                       [--passin SOURCE] [--exportable] [--machine] KEYFILE\n"
               "       zenq key list [--provider NAME] [--machine]\n"
               "       zenq key delete --provider NAME --container NAME [--machine]\n"
               "       zenq key export-public --provider NAME --container NAME --keyspec 1|2 [--machine]\n"
               "\n"
               "  --provider NAME   the provider (an RSA one, or an SM2 one by its name)\n"
               "  --container NAME  the key container\n"
               "  --keyspec 1|2     the key's specification (1 exchange, 2 signature)\n"
               "  --alg ALG         create: the key's algorithm (default rsa2048, sm2 for SM2 providers)\n"
               "  --exportable      create, import: the key may be exported later\n"
               "  --passin SOURCE   import: an encrypted key's passphrase, from pass:TEXT, env:NAME,\n"
               "                    file:PATH, fd:N or stdin (else it is asked on the terminal)\n"
               "  --machine         the local machine's containers instead of the user's\n"
               "KEYFILE is PEM or DER: PKCS#1, SEC1 or PKCS#8, encrypted or not.\n");
}

// ---------------------------------------------------------------------------
// Text

// A narrow name of the ANSI code page (as the providers give container
// names) for the terminal.
std::string shown_narrow(const char* s) {
  auto w = zenq::ansi::to_utf16(s);
  return w ? shown(*w) : "?";
}

// ---------------------------------------------------------------------------
// Command line

struct Args {
  std::vector<std::string_view> positional;
  std::optional<std::string_view> provider, container, keyspec, alg, passin;
  bool exportable = false;
  bool machine = false;
};

bool parse(int argc, char** argv, Args* a, std::string* error) {
  return zenq_cli::parse_command_line(argc, argv, 2, {{"--machine", &a->machine}, {"--exportable", &a->exportable}},
                                      {{"--provider", &a->provider},
                                       {"--container", &a->container},
                                       {"--keyspec", &a->keyspec},
                                       {"--alg", &a->alg},
                                       {"--passin", &a->passin}},
                                      &a->positional, error);
}

// Bytes that held a private key are overwritten before they go.
struct Wiped {
  Bytes b;
  ~Wiped() { if (!b.empty()) OPENSSL_cleanse(b.data(), b.size()); }
};

// What every command that names one container needs.
struct Target {
  Provider provider;
  std::u16string container;
  std::string shown_container;
  DWORD keyspec = 0;
  bool machine = false;
};

std::optional<Target> target_of(const Args& a, bool need_keyspec, std::string* error) {
  if (!a.provider || !a.container) {
    *error = "--provider and --container are needed";
    return std::nullopt;
  }
  Target t;
  auto p = provider_of(*a.provider, error);
  if (!p) return std::nullopt;
  t.provider = std::move(*p);
  auto c = zenq::utf::utf8_to_utf16_strict(*a.container);
  if (!c || c->empty() || c->size() > 260) {
    *error = "invalid container name '" + shown(*a.container) + "'";
    return std::nullopt;
  }
  t.container = *c;
  t.shown_container = shown(*c);
  if (need_keyspec) {
    if (!a.keyspec || (*a.keyspec != "1" && *a.keyspec != "2")) {
      *error = "--keyspec 1 (exchange) or 2 (signature) is needed";
      return std::nullopt;
    }
    t.keyspec = *a.keyspec == "1" ? AT_KEYEXCHANGE : AT_SIGNATURE;
  } else if (a.keyspec) {
    *error = "--keyspec does not apply here";
    return std::nullopt;
  }
  t.machine = a.machine;
  if (t.machine && is_token(t.provider)) {
    *error = "the token has no containers of the local machine";
    return std::nullopt;
  }
  return t;
}

std::string where(const Target& t) {
  return "container '" + t.shown_container + "' of " + t.provider.name + (t.machine ? " (local machine)" : "");
}

BOOL acquire(const Target& t, DWORD flags, ProviderContext* ctx) {
  if (t.machine) flags |= CRYPT_MACHINE_KEYSET;
  return CryptAcquireContextW(ctx->out(), t.container.c_str(), t.provider.wide.c_str(), t.provider.type,
                              flags_for(t.provider, flags));
}

// Opens the container, making it when missing (*made tells). A container
// that already holds a key of that key spec is refused.
int open_for_new_key(const Target& t, ProviderContext* ctx, bool* made) {
  *made = false;
  if (!acquire(t, 0, ctx)) {
    DWORD e = GetLastError();
    if (e != NTE_BAD_KEYSET) return fail("cannot open " + where(t) + ": " + open_error_text(e, t.machine, true));
    if (!acquire(t, CRYPT_NEWKEYSET, ctx))
      return fail("cannot create " + where(t) + ": " + open_error_text(GetLastError(), t.machine, true));
    *made = true;
    return 0;
  }
  KeyHandle existing;
  if (CryptGetUserKey(ctx->get(), t.keyspec, existing.out()))
    return fail(where(t) + " already holds a key of specification " + std::to_string(t.keyspec));
  if (GetLastError() != NTE_NO_KEY) return fail("cannot read " + where(t) + ": " + error_text(GetLastError()));
  return 0;
}

// Takes back a container this command made and could not fill.
void drop_made(const Target& t) {
  ProviderContext gone;
  acquire(t, CRYPT_DELETEKEYSET, &gone);
}

// Why the master key of the target's place cannot seal a key, when it is
// kept in a file that is missing or unfit; empty otherwise.
std::string master_key_fault(const Target& t) {
  using zenq::csp::KeyFileState;
  const auto location = t.machine ? zenq::profile::Location::LocalMachine : zenq::profile::Location::CurrentUser;
  if (!is_token(t.provider)) {
    const auto protection = zenq::csp::key_protection(location);
    if (protection != zenq::csp::KeyProtection::None && protection != zenq::csp::KeyProtection::File) return {};
  }
  const zenq::csp::KeyFileStatus f =
      is_token(t.provider) ? zenq::csp::token_key_file_status() : zenq::csp::master_key_file_status(location);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", f.mode);
  switch (f.state) {
    case KeyFileState::Absent:
      if (f.sealed_keys == 0) return {};
      return "the master key " + f.path + " is missing while " + std::to_string(f.sealed_keys) +
             (f.sealed_keys == 1 ? " key is" : " keys are") +
             " sealed under it; no new one is made, as those keys could never be opened again: restore the file"
             " from a backup, or delete their containers";
    case KeyFileState::OpenMode:
      return "the master key " + f.path + " is open to other users (mode " + mode +
             ") and is not used until only its owner may read it (chmod 600 " + f.path + ")";
    case KeyFileState::OtherOwner:
      return "the master key " + f.path + " belongs to another user and is not used";
    case KeyFileState::NotRegular:
      return "the master key " + f.path + " is not a regular file and is not used";
    case KeyFileState::Damaged:
      return "the master key " + f.path + " is damaged (not a readable 32-byte key)";
    case KeyFileState::Usable:
      return {};
  }
  return {};
}

// The words for a failure to store a key in the target.
std::string storing_error(const Target& t, DWORD e) {
  if (e == NTE_KEYSET_ENTRY_BAD)
    if (std::string fault = master_key_fault(t); !fault.empty()) return fault;
  return error_text(e);
}

// The provider the open container was made in; "-" when it was not
// recorded (containers made by older versions).
std::string maker_of(HCRYPTPROV ctx) {
  char name[256];
  DWORD len = sizeof name;
  if (!CryptGetProvParam(ctx, PP_MAKER, reinterpret_cast<BYTE*>(name), &len, 0) || len == 0) return "-";
  name[std::min<std::size_t>(len, sizeof name) - 1] = '\0';
  return shown_narrow(name);
}

// The listing lines of the container's keys (of one specification when
// only is not 0); empty when it holds none.
std::string key_line(const std::string& provider, const std::string& container, HCRYPTPROV ctx, DWORD only = 0) {
  const std::string maker = maker_of(ctx);
  std::string lines;
  for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
    if (only && spec != only) continue;
    KeyHandle k;
    if (!CryptGetUserKey(ctx, spec, k.out())) continue;
    DWORD alg = 0, bits = 0, perm = 0, len = 4;
    CryptGetKeyParam(k.get(), KP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0);
    len = 4;
    CryptGetKeyParam(k.get(), KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &len, 0);
    len = 4;
    CryptGetKeyParam(k.get(), KP_PERMISSIONS, reinterpret_cast<BYTE*>(&perm), &len, 0);
    bool rsa = alg == CALG_RSA_KEYX || alg == CALG_RSA_SIGN;
    lines += provider + "\t" + container + "\t" + std::to_string(spec) + "\t" + (rsa ? "rsa" : "sm2") + "\t" +
             std::to_string(bits) + "\t" + ((perm & CRYPT_EXPORT) ? "exportable" : "non-exportable") + "\t" + maker +
             "\n";
  }
  return lines;
}

int print(const std::string& out) {
  if (!zenq_cli::write_stdout(out)) return fail("cannot write the output");
  return 0;
}

// ---------------------------------------------------------------------------
// Subcommands

int cmd_create(const Args& a) {
  if (!a.positional.empty()) return fail("unexpected argument '" + std::string(a.positional[0]) + "'", kUsage);
  std::string error;
  auto t = target_of(a, true, &error);
  if (!t) return fail(error, kUsage);
  if (a.passin) return fail("--passin is for import", kUsage);
  std::string_view alg = a.alg.value_or(t->provider.sm2 ? "sm2" : "rsa2048");
  DWORD rsa_bits = 0;
  for (DWORD bits : {1024u, 2048u, 3072u, 4096u})
    if (alg == "rsa" + std::to_string(bits)) rsa_bits = bits;
  if (!rsa_bits && alg != "sm2") return fail("--alg is rsa1024, rsa2048, rsa3072, rsa4096 or sm2", kUsage);
  if ((alg == "sm2") != t->provider.sm2)
    return fail(t->provider.name + " does not make " + std::string(alg) + " keys", kUsage);
  if (is_token(t->provider) && a.exportable) return fail("keys made on the token never leave it", kUsage);

  ProviderContext ctx;
  bool made = false;
  if (int r = open_for_new_key(*t, &ctx, &made)) return r;
  DWORD flags = a.exportable ? CRYPT_EXPORTABLE : 0;
  if (!t->provider.sm2) flags |= rsa_bits << 16;
  ALG_ID id = t->provider.object ? t->provider.object->GetKeyAlgId(t->keyspec) : t->keyspec;
  KeyHandle k;
  if (!CryptGenKey(ctx.get(), id, flags, k.out())) {
    DWORD e = GetLastError();
    if (made) drop_made(*t);
    return fail("cannot make the key in " + where(*t) + ": " + storing_error(*t, e));
  }
  return zenq_cli::report_change("key", "created " + t->shown_container + " in " + t->provider.name,
                                 key_line(t->provider.name, t->shown_container, ctx.get(), t->keyspec));
}

bool read_file(const std::string& path, Wiped* out, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = "cannot open '" + path + "': " + std::strerror(errno);
    return false;
  }
  unsigned char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    out->b.insert(out->b.end(), chunk, chunk + n);
    if (out->b.size() > (1u << 20)) {
      std::fclose(f);
      OPENSSL_cleanse(chunk, sizeof chunk);
      *error = "'" + path + "' is too large for a private key";
      return false;
    }
  }
  OPENSSL_cleanse(chunk, sizeof chunk);
  bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) *error = "cannot read '" + path + "'";
  return ok;
}

// Where an encrypted key's passphrase comes from: --passin, else the
// terminal. It is fetched once, when the decoder meets encryption, and held
// only in memory.
struct PassphraseSource {
  std::optional<std::string_view> passin;
  std::string path;
  zenq_cli::Secret secret;
  bool fetched = false;
  bool asked = false;
  std::string error;
};

int passphrase_callback(char* buf, int size, int /*rwflag*/, void* u) {
  auto* p = static_cast<PassphraseSource*>(u);
  p->asked = true;
  if (!p->fetched) {
    bool ok = p->passin ? zenq_cli::read_passphrase_source(*p->passin, &p->secret, &p->error)
                        : zenq_cli::ask_passphrase_on_terminal("Enter pass phrase for " + p->path + ":", &p->secret);
    if (!ok && p->passin) p->error = "--passin: " + p->error;
    if (!ok) {
      if (!p->passin) p->error = "'" + p->path + "' holds an encrypted key: give its passphrase with --passin";
      return -1;
    }
    p->fetched = true;
  }
  const std::string& t = p->secret.text();
  if (t.size() > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buf, t.data(), t.size());
  return static_cast<int>(t.size());
}

// The private key of a PEM or DER file: PKCS#1, SEC1 or PKCS#8, encrypted
// or not.
Pkey decode_private_key(const Wiped& file, PassphraseSource* pass, std::string* error) {
  EVP_PKEY* made = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> dctx(
      OSSL_DECODER_CTX_new_for_pkey(&made, nullptr, nullptr, nullptr, EVP_PKEY_KEYPAIR, nullptr, nullptr),
      OSSL_DECODER_CTX_free);
  if (!dctx || OSSL_DECODER_CTX_set_pem_password_cb(dctx.get(), passphrase_callback, pass) != 1) {
    *error = "cannot set up the key decoder";
    return nullptr;
  }
  const unsigned char* data = file.b.data();
  std::size_t len = file.b.size();
  const int ok = OSSL_DECODER_from_data(dctx.get(), &data, &len);
  ERR_clear_error();
  Pkey key(made);
  if (ok == 1 && key) return key;
  if (!pass->error.empty()) *error = pass->error;
  else if (pass->asked) *error = "cannot decrypt the key in '" + pass->path + "': wrong passphrase or damaged file";
  else *error = "'" + pass->path + "' holds no private key (PEM or DER, PKCS#1, SEC1 or PKCS#8)";
  return nullptr;
}

bool is_sm2(const EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "SM2")) return true;
  if (!EVP_PKEY_is_a(key, "EC")) return false;
  char group[64];
  std::size_t len = 0;
  return EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
         std::string_view(group, len) == "SM2";
}

// The blob each provider imports.
bool blob_for(const Target& t, EVP_PKEY* key, Wiped* blob, std::string* error) {
  if (!t.provider.sm2) {
    if (!EVP_PKEY_is_a(key, "RSA")) {
      *error = t.provider.name + " takes RSA keys";
      return false;
    }
    blob->b = zenq::csp::rsa_private_blob(key, t.keyspec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX);
  } else {
    if (!is_sm2(key)) {
      *error = t.provider.name + " takes SM2 keys";
      return false;
    }
    if (is_token(t.provider)) {
      blob->b = zenq::csp::cidc_private_blob(key, t.keyspec == AT_SIGNATURE ? CIDC_CALG_SM2_SIGN : CIDC_CALG_SM2_KEYX);
    } else {
      // The maker's blob, filled as the PKCS#12 import fills it.
      Sm2PrivateKeyBlob b{};
      if (sm2_blob_from_key(key, static_cast<int>(t.keyspec), &b)) {
        b.type = 7;
        b.version = 2;
        b.reserved = 0;
        b.header_alg_id = b.private_alg_id;
        b.public_bits = 256;
        blob->b.assign(reinterpret_cast<const unsigned char*>(&b), reinterpret_cast<const unsigned char*>(&b) + sizeof b);
      }
      sm2_blob_wipe(&b);
    }
  }
  if (blob->b.empty()) {
    *error = "the key does not fit " + t.provider.name;
    return false;
  }
  return true;
}

int cmd_import(const Args& a) {
  if (a.positional.empty()) return fail("import needs a KEYFILE", kUsage);
  if (a.positional.size() > 1) return fail("unexpected argument '" + std::string(a.positional[1]) + "'", kUsage);
  std::string error;
  auto t = target_of(a, true, &error);
  if (!t) return fail(error, kUsage);
  if (a.alg) return fail("--alg does not apply to import", kUsage);
  if (is_token(t->provider) && a.exportable) return fail("keys on the token never leave it", kUsage);

  std::string path(a.positional[0]);
  Wiped file;
  if (!read_file(path, &file, &error)) return fail(error);
  PassphraseSource pass;
  pass.passin = a.passin;
  pass.path = path;
  Pkey key = decode_private_key(file, &pass, &error);
  if (!key) return fail(error);
  Wiped blob;
  if (!blob_for(*t, key.get(), &blob, &error)) return fail(error);

  ProviderContext ctx;
  bool made = false;
  if (int r = open_for_new_key(*t, &ctx, &made)) return r;
  KeyHandle k;
  if (!CryptImportKey(ctx.get(), blob.b.data(), static_cast<DWORD>(blob.b.size()), 0,
                      a.exportable ? CRYPT_EXPORTABLE : 0, k.out())) {
    DWORD e = GetLastError();
    if (made) drop_made(*t);
    return fail("cannot import the key into " + where(*t) + ": " + storing_error(*t, e));
  }
  return print(key_line(t->provider.name, t->shown_container, ctx.get(), t->keyspec));
}

int cmd_delete(const Args& a) {
  if (!a.positional.empty()) return fail("unexpected argument '" + std::string(a.positional[0]) + "'", kUsage);
  std::string error;
  auto t = target_of(a, false, &error);
  if (!t) return fail(error, kUsage);
  ProviderContext ctx;
  if (!acquire(*t, CRYPT_DELETEKEYSET, &ctx))
    return fail("cannot delete " + where(*t) + ": " + open_error_text(GetLastError(), t->machine, true));
  return zenq_cli::report_change("key", "deleted " + t->shown_container + " from " + t->provider.name,
                                 "deleted " + t->provider.name + "\t" + t->shown_container + "\n");
}

// Whether the container holds no key at all (not one that cannot be read).
bool holds_no_key(HCRYPTPROV ctx) {
  for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
    KeyHandle k;
    if (CryptGetUserKey(ctx, spec, k.out()) || GetLastError() != NTE_NO_KEY) return false;
  }
  return true;
}

// A container without keys: left by a create that was stopped before its
// key was stored (containers become durable only with their first key since
// this version). It is removed where the location allows and listed
// otherwise; either is said on standard error.
std::string empty_container(const Provider& p, const std::u16string& name, const std::string& shown_name,
                            bool machine) {
  const std::string what = "container '" + shown_name + "' of " + p.name + " holds no key (left by a create that"
                           " was stopped)";
  ProviderContext gone;
  DWORD flags = CRYPT_DELETEKEYSET | (machine ? CRYPT_MACHINE_KEYSET : 0);
  if (CryptAcquireContextW(gone.out(), name.c_str(), p.wide.c_str(), p.type, flags_for(p, flags))) {
    zenq_cli::fail_line("key", what + ": removed");
    return {};
  }
  zenq_cli::fail_line("key", what + "; zenq key delete removes it");
  return p.name + "\t" + shown_name + "\t-\n";
}

int cmd_list(const Args& a) {
  if (!a.positional.empty()) return fail("unexpected argument '" + std::string(a.positional[0]) + "'", kUsage);
  if (a.container || a.keyspec || a.alg || a.exportable || a.passin)
    return fail("list takes --provider and --machine only", kUsage);
  std::vector<std::string> names;
  if (a.provider) names.emplace_back(*a.provider);
  else names = {zenq_cli::kRsaDefaultProvider, VELMOCORP_PROVIDER_NAME, HDZB_PROVIDER_NAME};
  std::string out;
  for (const auto& n : names) {
    std::string error;
    auto p = provider_of(n, &error);
    if (!p) return fail(error, kUsage);
    if (a.machine && is_token(*p)) {
      if (a.provider) return fail("the token has no containers of the local machine", kUsage);
      continue;
    }
    ProviderContext v;
    DWORD flags = CRYPT_VERIFYCONTEXT | (a.machine ? CRYPT_MACHINE_KEYSET : 0);
    if (!CryptAcquireContextW(v.out(), nullptr, p->wide.c_str(), p->type, flags_for(*p, flags))) {
      DWORD e = GetLastError();
      // Listing everything passes over a token that is not plugged in, and
      // says so.
      if (!a.provider && e == SCARD_E_NO_SMARTCARD) {
        zenq_cli::fail_line("key", p->name + ": the token is not plugged in; its keys are not listed");
        continue;
      }
      return fail("cannot open " + p->name + ": " + open_error_text(e, a.machine, false));
    }
    std::vector<std::string> containers;
    DWORD enum_flags = CRYPT_FIRST;
    for (;;) {
      DWORD len = 0;
      if (!CryptGetProvParam(v.get(), PP_ENUMCONTAINERS, nullptr, &len, enum_flags)) break;
      std::string name(len, '\0');
      if (!CryptGetProvParam(v.get(), PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name.data()), &len, enum_flags))
        break;
      name.resize(std::strlen(name.c_str()));
      containers.push_back(name);
      enum_flags = 0;
    }
    if (GetLastError() != ERROR_NO_MORE_ITEMS) return fail("cannot list " + p->name + ": " + error_text(GetLastError()));
    for (const auto& c : containers) {
      // Open each by its wide name, back from the narrow one.
      const std::u16string w = zenq::ansi::to_utf16(c.c_str()).value_or(std::u16string());
      ProviderContext ctx;
      DWORD open = a.machine ? CRYPT_MACHINE_KEYSET : 0;
      if (!CryptAcquireContextW(ctx.out(), w.c_str(), p->wide.c_str(), p->type, flags_for(*p, open))) {
        out += p->name + "\t" + shown_narrow(c.c_str()) + "\t?\n";
        continue;
      }
      std::string lines = key_line(p->name, shown_narrow(c.c_str()), ctx.get());
      if (lines.empty())
        lines = holds_no_key(ctx.get()) ? empty_container(*p, w, shown_narrow(c.c_str()), a.machine)
                                        : p->name + "\t" + shown_narrow(c.c_str()) + "\t?\n";
      out += lines;
    }
  }
  return print(out);
}

int cmd_export_public(const Args& a) {
  if (!a.positional.empty()) return fail("unexpected argument '" + std::string(a.positional[0]) + "'", kUsage);
  std::string error;
  auto t = target_of(a, true, &error);
  if (!t) return fail(error, kUsage);
  ProviderContext ctx;
  if (!acquire(*t, 0, &ctx))
    return fail("cannot open " + where(*t) + ": " + open_error_text(GetLastError(), t->machine, false));
  KeyHandle k;
  if (!CryptGetUserKey(ctx.get(), t->keyspec, k.out()))
    return fail("cannot read " + where(*t) + ": " + error_text(GetLastError()));
  DWORD export_error = 0;
  Pkey key = zenq_cli::public_key_of(k.get(), t->provider.object.get(), &export_error);
  if (export_error) return fail("cannot export the public key: " + error_text(export_error));
  if (!key) return fail("the provider gave a public key of an unknown form");
  std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new(BIO_s_mem()), BIO_free);
  if (!mem || PEM_write_bio_PUBKEY(mem.get(), key.get()) != 1) return fail("cannot write the public key");
  char* data = nullptr;
  long n = BIO_get_mem_data(mem.get(), &data);
  return print(std::string(data, static_cast<std::size_t>(n)));
}

}  // namespace

ZENQ_COMMAND(key, "create, import, list and delete the key containers of a profile's providers") {
  if (argc < 2) return fail("a subcommand is needed: create, import, list, delete or export-public (see --help)", kUsage);
  std::string_view sub = argv[1];
  if (sub == "--help" || sub == "-h" || sub == "help") {
    usage(stdout);
    return 0;
  }
  if (zenq_cli::wants_help(argc, argv, 2)) {
    usage(stdout);
    return 0;
  }
  Args a;
  std::string error;
  if (sub != "create" && sub != "import" && sub != "list" && sub != "delete" && sub != "export-public")
    return fail("unknown subcommand '" + std::string(sub) + "' (create, import, list, delete or export-public)",
                kUsage);
  if (!parse(argc, argv, &a, &error)) return fail(error, kUsage);
  if (sub == "create") return cmd_create(a);
  if (sub == "import") return cmd_import(a);
  if (sub == "list") return cmd_list(a);
  if (sub == "delete") return cmd_delete(a);
  return cmd_export_public(a);
}
