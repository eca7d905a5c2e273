// zenq demo [--profile DIR] [--script FILE]: the main job on a profile of its
// own. The first run makes a self-contained demo profile in DIR:
//
//   ROOT  Zenq Demo Root CA          RSA, self-signed
//   CA    Zenq Demo Intermediate CA  RSA, issued by the root
//   MY    Demo RSA User              key made in "Microsoft Enhanced
//                                    Cryptographic Provider v1.0"
//         Demo SM2 User              key made in "Velmocorp Cryptographic
//                                    Service Provider v1.0.0"
//
// The user keys are made inside their providers (not exportable) and the
// certificates for them by OpenSSL, issued by the intermediate; the two CA
// keys live only while the profile is made. Later runs reuse the profile.
// Then examples/demo.js runs on it through the script host, with DIR as the
// current user's profile and DIR/machine as the local machine's.
//
// DIR defaults to zenq-demo in the user's data folder ($XDG_DATA_HOME, else
// ~/.local/share); the profile that ZENQ_HOME names is never used unless
// --profile names it. A new profile is made in a sibling folder
// (DIR.new.<pid>) and moved into place when complete; such folders of runs
// that were killed are removed by the next run.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "host/cli_util.h"
#include "host/commands.h"
#include "host/module_registration.h"
#include "host/provider_keys.h"
#include "host/script_host.h"
#include "platform/com/registry.h"
#include "platform/crypt/certs.h"
#include "platform/csp/csp.h"
#include "platform/fileio.h"
#include "platform/ui/settings.h"
#include "sm/provider.h"

namespace {

namespace fs = std::filesystem;

using zenq_cli::KeyHandle;
using zenq_cli::kFailed;
using zenq_cli::kUsage;
using zenq_cli::Pkey;
using zenq_cli::ProviderContext;

constexpr char16_t kRsaProvider[] = u"Microsoft Enhanced Cryptographic Provider v1.0";
constexpr char16_t kSm2Provider[] = u"Velmocorp Cryptographic Service Provider v1.0.0";
constexpr char kMarker[] = "zenq-demo-profile";

void demo_usage(std::FILE* out) {
  std::fprintf(out,
               "usage: zenq demo [--profile DIR] [--script FILE]\n"
               "\n"
               "Makes (on the first run) a demo profile with a test root, an intermediate and an\n"
               "RSA and an SM2 user certificate whose keys live in their providers, then runs\n"
               "examples/demo.js on it.\n"
               "\n"
               "  --profile DIR   the demo profile (default: zenq-demo in $XDG_DATA_HOME,\n"
               "                  else in ~/.local/share)\n"
               "  --script FILE   the page script to run (default: examples/demo.js)\n");
}

int fail(const std::string& message, int status = kFailed) {
  zenq_cli::fail_line("demo", message);
  return status;
}

// ------------------------------------------------------------ resources

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

class Store {
 public:
  explicit Store(HCERTSTORE h) : h_(h) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() {
    if (h_) CertCloseStore(h_, 0);
  }
  HCERTSTORE get() const { return h_; }

 private:
  HCERTSTORE h_;
};

// ------------------------------------------------------------ keys

struct UserKey {
  const char16_t* provider;
  const char16_t* container;
  bool sm2;
};

// Makes the key pair inside the provider (replacing one of the same
// specification a container of that name already holds) and returns its
// public key for the certificate.
Pkey make_provider_key(const UserKey& k, std::string* error) {
  ProviderContext prov;
  if (!CryptAcquireContextW(prov.out(), reinterpret_cast<LPCWSTR>(k.container),
                            reinterpret_cast<LPCWSTR>(k.provider), PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
    const DWORD e = GetLastError();
    if (e != NTE_EXISTS || !CryptAcquireContextW(prov.out(), reinterpret_cast<LPCWSTR>(k.container),
                                                 reinterpret_cast<LPCWSTR>(k.provider), PROV_RSA_FULL, 0)) {
      *error = "cannot make the key container: " + zenq_cli::error_value_text(e);
      return nullptr;
    }
  }
  std::unique_ptr<CProvider> object;
  ALG_ID alg = AT_KEYEXCHANGE;
  DWORD flags = 0;
  if (k.sm2) {
    object.reset(CreateProvider(VELMOCORP_PROVIDER_NAME));
    alg = object->GetKeyAlgId(AT_KEYEXCHANGE);
  } else {
    flags = 2048u << 16;
  }
  KeyHandle key;
  if (!CryptGenKey(prov.get(), alg, flags, key.out())) {
    *error = "cannot make the key: " + zenq_cli::error_value_text(GetLastError());
    return nullptr;
  }
  DWORD export_error = 0;
  Pkey pub = zenq_cli::public_key_of(key.get(), object.get(), &export_error);
  if (export_error) *error = "cannot read the public key: " + zenq_cli::error_value_text(export_error);
  else if (!pub) *error = "the provider gave a public key of an unknown form";
  return pub;
}

// ------------------------------------------------------------ certificates

struct CertRequest {
  const char* common_name;
  long serial;
  bool ca;
  const char* key_usage;
  long days;
};

bool add_extension(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!e) return false;
  const bool ok = X509_add_ext(x, e, -1) == 1;
  X509_EXTENSION_free(e);
  return ok;
}

// A certificate for subject_key, signed by issuer_key (issuer null:
// self-signed) with SHA-256.
Cert make_certificate(const CertRequest& r, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key) {
  Cert x(X509_new());
  if (!x) return nullptr;
  X509_NAME* name = X509_NAME_new();
  bool ok = name != nullptr;
  auto add = [&](const char* field, const char* value) {
    ok = ok && X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value),
                                          -1, -1, 0) == 1;
  };
  add("C", "CN");
  add("O", "Zenq Demo");
  add("CN", r.common_name);
  ok = ok && X509_set_version(x.get(), 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x.get()), r.serial) == 1 &&
       X509_set_subject_name(x.get(), name) == 1 &&
       X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(x.get()), -86400) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(x.get()), r.days * 86400) != nullptr &&
       X509_set_pubkey(x.get(), subject_key) == 1;
  X509_NAME_free(name);
  X509* signer = issuer ? issuer : x.get();
  if (ok && r.ca) ok = add_extension(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
  ok = ok && add_extension(x.get(), signer, NID_subject_key_identifier, "hash");
  if (ok && issuer) ok = add_extension(x.get(), signer, NID_authority_key_identifier, "keyid:always");
  ok = ok && add_extension(x.get(), signer, NID_key_usage, r.key_usage);
  ok = ok && X509_sign(x.get(), issuer_key, EVP_sha256()) > 0;
  if (!ok) return nullptr;
  return x;
}

std::vector<BYTE> der_of(X509* x) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(x, &out);
  std::vector<BYTE> der;
  if (n > 0) der.assign(out, out + n);
  OPENSSL_free(out);
  return der;
}

// Adds the certificate to the current user's system store; key, when given,
// becomes its key-provider property.
bool add_to_store(const char* store_name, X509* x, const UserKey* key, std::string* error) {
  Store store(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store_name));
  if (!store.get()) {
    *error = std::string("cannot open the ") + store_name + " store: " + zenq_cli::error_value_text(GetLastError());
    return false;
  }
  std::vector<BYTE> der = der_of(x);
  PCCERT_CONTEXT added = nullptr;
  if (der.empty() ||
      !CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                        CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
    *error = std::string("cannot add to the ") + store_name + " store: " + zenq_cli::error_value_text(GetLastError());
    return false;
  }
  bool ok = true;
  if (key) {
    std::u16string container(key->container), provider(key->provider);
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = reinterpret_cast<LPWSTR>(container.data());
    info.pwszProvName = reinterpret_cast<LPWSTR>(provider.data());
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_KEYEXCHANGE;
    ok = CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
    if (!ok) *error = "cannot record the key's provider: " + zenq_cli::error_value_text(GetLastError());
  }
  CertFreeCertificateContext(added);
  return ok;
}

// Fills the current user's location (ZENQ_HOME already names it).
bool fill_profile(std::string* error) {
  Pkey root_key(EVP_RSA_gen(2048)), ca_key(EVP_RSA_gen(2048));
  if (!root_key || !ca_key) {
    *error = "cannot make the CA keys";
    return false;
  }
  const CertRequest root_req{"Zenq Demo Root CA", 1, true, "critical,keyCertSign,cRLSign", 3650};
  const CertRequest ca_req{"Zenq Demo Intermediate CA", 2, true, "critical,keyCertSign,cRLSign", 3650};
  Cert root = make_certificate(root_req, root_key.get(), nullptr, root_key.get());
  Cert ca = root ? make_certificate(ca_req, ca_key.get(), root.get(), root_key.get()) : nullptr;
  if (!root || !ca) {
    *error = "cannot make the CA certificates";
    return false;
  }
  if (!add_to_store("ROOT", root.get(), nullptr, error) || !add_to_store("CA", ca.get(), nullptr, error)) return false;

  static const UserKey kUsers[] = {{kRsaProvider, u"zenq-demo-rsa", false}, {kSm2Provider, u"zenq-demo-sm2", true}};
  static const CertRequest kUserReqs[] = {
      {"Demo RSA User", 0x1001, false, "digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment", 730},
      {"Demo SM2 User", 0x1002, false, "digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment", 730},
  };
  for (int i = 0; i < 2; ++i) {
    Pkey pub = make_provider_key(kUsers[i], error);
    if (!pub) return false;
    Cert user = make_certificate(kUserReqs[i], pub.get(), ca.get(), ca_key.get());
    if (!user) {
      *error = std::string("cannot make the certificate of ") + kUserReqs[i].common_name;
      return false;
    }
    if (!add_to_store("MY", user.get(), &kUsers[i], error)) return false;
  }
  return true;
}

void point_profile_at(const fs::path& dir) {
  ::setenv("ZENQ_HOME", dir.c_str(), 1);
  ::setenv("ZENQ_MACHINE_HOME", (dir / "machine").c_str(), 1);
}

// The file that marks a complete profile: the user's alone, as every file
// of the profile.
bool write_marker(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  static constexpr char kText[] = "a demo profile made by zenq demo\n";
  const std::size_t n = sizeof kText - 1;
  bool ok = ::write(fd, kText, n) == static_cast<ssize_t>(n);
  ok = ::close(fd) == 0 && ok;
  return ok;
}

// The pid of the run whose work folder beside DIR (named base) the entry
// name is: DIR.new.<pid>, or DIR.partial-<pid> of older versions; -1 for
// another entry.
long work_folder_owner(std::string_view name, const std::string& base) {
  if (long pid = TemporaryOwner(name, base); pid > 0) return pid;
  const std::string older = base + ".partial-";
  if (name.substr(0, older.size()) != older) return -1;
  return TemporaryOwner(base + ".new." + std::string(name.substr(older.size())), base);
}

// Makes the profile unless DIR already holds one. A new folder is built
// beside DIR and moved into place when complete.
bool ensure_profile(const fs::path& dir, bool* made, std::string* error) {
  std::error_code ec;
  *made = false;
  const std::string base = dir.filename().string();
  // What runs that were killed while making it left.
  RemoveStaleTemporaries(dir.has_parent_path() ? dir.parent_path().string() : ".",
                         [&](std::string_view n) { return work_folder_owner(n, base); }, true);
  if (fs::exists(dir / kMarker, ec)) return true;
  const bool fresh = !fs::exists(dir, ec);
  fs::path work = dir;
  if (fresh) {
    work = TemporaryNameFor(dir.string());
    fs::remove_all(work, ec);
    fs::create_directories(work, ec);
    // The folder holds key containers: the user's alone, as every profile.
    if (!ec) fs::permissions(work, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) {
      *error = "cannot create " + work.string() + ": " + ec.message();
      return false;
    }
  }
  point_profile_at(work);
  bool ok = fill_profile(error);
  if (ok) {
    ok = write_marker(work / kMarker);
    if (!ok) *error = "cannot write " + (work / kMarker).string();
  }
  if (ok && fresh) {
    fs::rename(work, dir, ec);
    if (ec) {
      std::error_code ignored;
      if (fs::exists(dir / kMarker, ignored)) {
        // Another run made the profile meanwhile: use that one.
        fs::remove_all(work, ignored);
        return true;
      }
      ok = false;
      *error = "cannot move the profile into " + dir.string() + ": " + ec.message();
    }
  }
  if (!ok && fresh) fs::remove_all(work, ec);
  *made = ok;
  return ok;
}

std::optional<fs::path> default_profile() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return fs::path(xdg) / "zenq-demo";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home) / ".local" / "share" / "zenq-demo";
  return std::nullopt;
}

// examples/demo.js beside the program's build folder, the installed
// share/zenq/examples/demo.js, else below the current folder.
std::optional<fs::path> default_script() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  std::vector<fs::path> candidates;
  if (!ec) {
    candidates.push_back(exe.parent_path().parent_path() / "examples" / "demo.js");
    candidates.push_back(exe.parent_path() / "examples" / "demo.js");
    candidates.push_back(exe.parent_path().parent_path() / "share" / "zenq" / "examples" / "demo.js");
  }
  candidates.push_back(fs::path("examples") / "demo.js");
  for (const fs::path& p : candidates)
    if (fs::is_regular_file(p, ec)) return p;
  return std::nullopt;
}

}  // namespace

ZENQ_COMMAND(demo, "make a demo profile (once) and run examples/demo.js on it") {
  bool help = false;
  std::optional<std::string_view> profile_arg, script_arg;
  std::vector<std::string_view> positional;
  std::string error;
  const bool parsed =
      zenq_cli::parse_command_line(argc, argv, 1, {{"--help", &help}, {"-h", &help}},
                                   {{"--profile", &profile_arg}, {"--script", &script_arg}}, &positional, &error);
  if (parsed && help) {
    demo_usage(stdout);
    return 0;
  }
  if (parsed) {
    // The folders must be named: an empty word names none.
    if (!positional.empty()) error = "unexpected argument '" + std::string(positional[0]) + "'";
    else if (profile_arg && profile_arg->empty()) error = "option '--profile' needs a value";
    else if (script_arg && script_arg->empty()) error = "option '--script' needs a value";
  }
  if (!error.empty()) {
    fail(error);
    demo_usage(stderr);
    return kUsage;
  }
  std::optional<fs::path> profile, script;
  if (profile_arg) profile = fs::path(*profile_arg);
  if (script_arg) script = fs::path(*script_arg);
  if (!profile) profile = default_profile();
  if (!profile) return fail("no data folder: set XDG_DATA_HOME or HOME, or give --profile");
  if (!script) script = default_script();
  if (!script) return fail("examples/demo.js not found: give --script");
  std::error_code ec;
  fs::path dir = fs::absolute(*profile, ec);
  if (ec) return fail("cannot use " + profile->string() + ": " + ec.message());
  dir = dir.lexically_normal();
  if (dir.filename().empty()) dir = dir.parent_path();

  bool made = false;
  if (!ensure_profile(dir, &made, &error)) return fail(error);
  point_profile_at(dir);
  std::printf("demo profile: %s%s\n", dir.c_str(), made ? " (made now)" : "");
  std::fflush(stdout);

  HostUiSettings ui;
  ui.backend = ChooseUiBackend(false, ui.terminal_device);
  if (!ApplyHostUiSettings(ui, &error)) return fail(error);
  // The module registered in the demo profile, for its user, and the
  // script's objects made through it.
  HRESULT hr = zenq_cli::run_module_registration(zenq_cli::shipped_module_path(),
                                                 zenq_cli::RegistrationScope::current_user, true);
  if (FAILED(hr)) return fail("cannot register the component (" + zenq_cli::error_value_text(static_cast<DWORD>(hr)) + ")");
  zenq::script::RunOptions options;
  int status = zenq::script::run_script_file(script->string(), options);
  if (!zenq_cli::modules_unloaded() && status == 0) status = zenq::script::kExitUncaught;
  ResetHostUiSettings();
  return status;
}
