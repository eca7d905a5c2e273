// Keys at rest under a passphrase: the wrapping itself, the move of an
// existing profile's file key under a passphrase without losing a key, and
// the passphrase asked once per process, from a source and never from the
// setting in the clear.
#include <fstream>

#include "csp_fixture.h"
#include "platform/csp/protection.h"
#include "platform/secret/passphrase.h"
#include "platform/secret/secret_service.h"
#include "platform/secret/unlock.h"
#include "platform/ui/settings.h"
#include "run_command.h"

namespace csp_test {
namespace {

using run_command::Outcome;
using run_command::zenq;
using zenq::secret::Key32;

const std::string kSm2 = "Velmocorp Cryptographic Service Provider v1.0.0";

TEST(PassphraseWrap, RoundTripsAndRefusesWrongPassphraseOrChangedBytes) {
  Key32 master{};
  for (std::size_t i = 0; i < master.size(); ++i) master[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto wrapped = zenq::secret::wrap_with_passphrase(master, "correct horse");
  ASSERT_FALSE(wrapped.empty());
  EXPECT_EQ(zenq::secret::unwrap_with_passphrase(wrapped, "correct horse"), master);
  EXPECT_FALSE(zenq::secret::unwrap_with_passphrase(wrapped, "correct horse "));
  // The master key is not in the wrapped form in the clear.
  EXPECT_FALSE(contains(wrapped, Bytes(master.begin(), master.end())));
  // Every byte is covered: salt, parameters, nonce, body and tag. The
  // scrypt parameters come first; flipping N must not make a huge
  // derivation or a pass.
  for (std::size_t i : {std::size_t{4}, std::size_t{5}, std::size_t{9}, std::size_t{20}, std::size_t{40},
                        std::size_t{60}, wrapped.size() - 1}) {
    auto bad = wrapped;
    bad[i] ^= 0x01;
    EXPECT_FALSE(zenq::secret::unwrap_with_passphrase(bad, "correct horse")) << i;
  }
  EXPECT_FALSE(zenq::secret::unwrap_with_passphrase(std::span(wrapped).first(wrapped.size() - 1), "correct horse"));
  // Two wrappings of the same key differ (fresh salt and nonce).
  EXPECT_NE(zenq::secret::wrap_with_passphrase(master, "correct horse"), wrapped);
}

class KeysAtRest : public CspTest {
 protected:
  void TearDown() override {
    unsetenv("ZENQ_PASSIN");
    unsetenv("ZQ_TEST_PASSPHRASE");
    ResetHostUiSettings();
    CspTest::TearDown();
  }
  // The error of the first step that fails in exporting the container's
  // private key (which needs the master key); 0 when it is exported.
  DWORD export_error(DWORD flags = 0) {
    Prov p;
    KeyH k;
    DWORD len = 0;
    if (!CryptAcquireContextW(p.out(), u"kept", kVelmo, PROV_RSA_FULL, flags) ||
        !CryptGetUserKey(p.get(), AT_SIGNATURE, k.out()) ||
        !CryptExportKey(k.get(), 0, PRIVATEKEYBLOB, 0, nullptr, &len))
      return GetLastError();
    return 0;
  }
  // The error of making a new signature key in the container (which seals
  // it under the master key); 0 when it is made.
  DWORD generate_error(DWORD flags) {
    Prov p;
    KeyH k;
    if (!CryptAcquireContextW(p.out(), u"kept", kVelmo, PROV_RSA_FULL, flags) ||
        !CryptGenKey(p.get(), AT_SIGNATURE, CRYPT_EXPORTABLE, k.out()))
      return GetLastError();
    return 0;
  }
  // The container's private key as the provider exports it (needs the
  // master key; PUBLICKEYBLOB: its public key, which does not); empty when
  // it cannot be had.
  Bytes private_blob(DWORD type = PRIVATEKEYBLOB) {
    Prov p;
    if (!CryptAcquireContextW(p.out(), u"kept", kVelmo, PROV_RSA_FULL, 0)) return {};
    KeyH k;
    if (!CryptGetUserKey(p.get(), AT_SIGNATURE, k.out())) return {};
    DWORD len = 0;
    if (!CryptExportKey(k.get(), 0, type, 0, nullptr, &len)) return {};
    Bytes b(len);
    if (!CryptExportKey(k.get(), 0, type, 0, b.data(), &len)) return {};
    b.resize(len);
    return b;
  }
  std::string status() { return zenq({"profile", "status"}).out; }
  // The container "kept" with an exportable key under the passphrase "right
  // one"; this process asks through scripted answers, logged to log.
  void protected_key_asked_by_script(const std::string& log) {
    Outcome r = zenq({"key", "create", "--provider", kSm2, "--container", "kept", "--keyspec", "2", "--exportable"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(zenq({"profile", "passphrase", "--passout", "pass:right one"}).status, 0);
    ASSERT_TRUE(SetUiLogPath(log));
    SetUiBackend(UiBackendKind::scripted);
  }
};

using PassphraseProfile = KeysAtRest;

TEST_F(PassphraseProfile, FileKeyMovesUnderThePassphraseWithoutLosingAKey) {
  Outcome r = zenq({"key", "create", "--provider", kSm2, "--container", "kept", "--keyspec", "2", "--exportable"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(status().find("protection: file"), std::string::npos) << status();
  const std::string master_path = user_home_ + "/keys.master";
  std::ifstream in(master_path, std::ios::binary);
  const Bytes old_master((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(old_master.size(), 32u);
  const Bytes before = private_blob();
  ASSERT_FALSE(before.empty());

  // Setting a passphrase from a file source.
  std::ofstream(dir_.path() + "/pp.txt") << "tr0ub4dor&3\n";
  r = zenq({"profile", "passphrase", "--passout", "file:" + dir_.path() + "/pp.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(status().find("protection: passphrase"), std::string::npos) << status();
  EXPECT_FALSE(std::filesystem::exists(master_path));
  const Bytes folder = folder_bytes(user_home_);
  EXPECT_FALSE(contains(folder, old_master)) << "the master key left in the clear";
  EXPECT_FALSE(contains(folder, bytes_of("tr0ub4dor&3"))) << "the passphrase stored";

  // Another process: without the passphrase (no terminal, no setting) the
  // key cannot be used; the setting never takes the passphrase itself.
  r = run_command::run({"setsid", "-w", run_command::zenq_path(), "key", "list"});
  EXPECT_EQ(r.status, 0) << "listing needs no private key: " << r.err;
  setenv("ZENQ_PASSIN", "pass:tr0ub4dor&3", 1);
  EXPECT_TRUE(private_blob().empty());
  setenv("ZQ_TEST_PASSPHRASE", "wrong", 1);
  setenv("ZENQ_PASSIN", "env:ZQ_TEST_PASSPHRASE", 1);
  EXPECT_TRUE(private_blob().empty());
  // The right one: the same key as before the move.
  setenv("ZQ_TEST_PASSPHRASE", "tr0ub4dor&3", 1);
  Bytes blob = private_blob();
  EXPECT_EQ(blob, before);
  // Asked once per process: the source is gone, the key stays usable.
  unsetenv("ZENQ_PASSIN");
  EXPECT_EQ(private_blob(), blob);

  // Changing the passphrase needs the current one, keeps the key.
  r = zenq({"profile", "passphrase", "--passin", "pass:nope", "--passout", "pass:new one"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("wrong"), std::string::npos) << r.err;
  r = zenq({"profile", "passphrase", "--passin", "file:" + dir_.path() + "/pp.txt", "--passout", "pass:new one"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Through the command line, in a fresh process, with the new one.
  r = run_command::run({"env", "ZENQ_PASSIN=env:ZQ_TEST_PASSPHRASE", "ZQ_TEST_PASSPHRASE=new one",
                        run_command::zenq_path(), "cert", "list"});
  EXPECT_EQ(r.status, 0);
}

// A process asks through the UI layer's passphrase prompt: each way it can
// fail has an error of its own and leaves the next use free to ask again;
// once the key is had, nothing asks again.
TEST_F(PassphraseProfile, EachFailureHasItsOwnErrorAndTheRightPassphraseIsAskedOnce) {
  const std::string log = dir_.path() + "/ui.log";
  ASSERT_NO_FATAL_FAILURE(protected_key_asked_by_script(log));
  const std::string wrapped = user_home_ + "/keys.master.pw";
  const Bytes intact = read_file(wrapped);

  // A damaged wrapped key is not worth a passphrase: nothing is asked.
  SetUiAnswers({"env:ZQ_TEST_PASSPHRASE"});
  std::ofstream(wrapped, std::ios::binary | std::ios::trunc) << "ZQPW damaged";
  EXPECT_EQ(export_error(), zenq::secret::kWrappedKeyBad);
  EXPECT_EQ(RemainingUiAnswers().size(), 1u);
  std::ofstream(wrapped, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(intact.data()),
                                                                  static_cast<std::streamsize>(intact.size()));

  setenv("ZQ_TEST_PASSPHRASE", "wrong one", 1);
  SetUiAnswers({"cancel", "env:ZQ_TEST_PASSPHRASE"});
  EXPECT_EQ(export_error(), zenq::secret::kPassphraseCancelled);
  EXPECT_EQ(export_error(), zenq::secret::kWrongPassphrase);
  EXPECT_EQ(export_error(), zenq::secret::kPassphraseNotAsked) << "no answer left";
  setenv("ZQ_TEST_PASSPHRASE", "right one", 1);
  SetUiAnswers({"env:ZQ_TEST_PASSPHRASE"});
  EXPECT_EQ(export_error(), 0u);
  EXPECT_EQ(export_error(), 0u);
  EXPECT_EQ(private_blob().empty(), false);
  EXPECT_TRUE(RemainingUiAnswers().empty());
  SetUiLogPath("");
  const Bytes logged = read_file(log);
  std::size_t prompts = 0;
  for (std::size_t at = 0; (at = std::string(logged.begin(), logged.end()).find("\"kind\":\"password\"", at)) !=
                           std::string::npos;
       ++at)
    ++prompts;
  EXPECT_EQ(prompts, 4u) << "cancel, wrong, none left, right: and never again";
  EXPECT_FALSE(contains(logged, bytes_of("right one")));
  EXPECT_FALSE(contains(logged, bytes_of("wrong one")));

  // The command line says which it was, in a process of its own; without
  // a terminal, a desktop or ZENQ_PASSIN nothing can ask.
  struct Case {
    std::vector<std::string> env;
    const char* says;
  } cases[] = {
      {{}, "nothing could ask for it"},
      {{"ZENQ_PASSIN=env:ZQ_P", "ZQ_P=wrong one"}, "the profile's passphrase is wrong"},
      {{"ZENQ_PASSIN=pass:right one"}, "nothing could ask for it"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> cmd = {"env", "-u", "ZENQ_PASSIN", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
    cmd.insert(cmd.end(), c.env.begin(), c.env.end());
    cmd.insert(cmd.end(), {"setsid", "-w", run_command::zenq_path(), "key", "create", "--provider", kSm2,
                           "--container", "second", "--keyspec", "2"});
    Outcome r = run_command::run(cmd);
    EXPECT_EQ(r.status, 1) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// A context acquired with CRYPT_SILENT never brings the prompt up: a key use
// that needs the passphrase fails with NTE_SILENT_CONTEXT, uses up no
// scripted answer and changes no key. ZENQ_PASSIN, which asks nobody, still
// answers, and once the process has the key a silent context uses it.
TEST_F(PassphraseProfile, SilentContextNeverAsksForThePassphrase) {
  const std::string log = dir_.path() + "/ui.log";
  ASSERT_NO_FATAL_FAILURE(protected_key_asked_by_script(log));
  setenv("ZQ_TEST_PASSPHRASE", "right one", 1);
  SetUiAnswers({"env:ZQ_TEST_PASSPHRASE"});
  const Bytes public_key = private_blob(PUBLICKEYBLOB);
  ASSERT_FALSE(public_key.empty());
  EXPECT_EQ(export_error(CRYPT_SILENT), NTE_SILENT_CONTEXT);
  EXPECT_EQ(generate_error(CRYPT_SILENT), NTE_SILENT_CONTEXT);
  EXPECT_EQ(private_blob(PUBLICKEYBLOB), public_key) << "no key replaced";
  EXPECT_EQ(RemainingUiAnswers().size(), 1u) << "nothing asked";
  EXPECT_TRUE(read_file(log).empty()) << "no prompt logged";
  setenv("ZENQ_PASSIN", "env:ZQ_WRONG_PASSPHRASE", 1);
  setenv("ZQ_WRONG_PASSPHRASE", "wrong one", 1);
  EXPECT_EQ(export_error(CRYPT_SILENT), zenq::secret::kWrongPassphrase) << "ZENQ_PASSIN read";
  unsetenv("ZENQ_PASSIN");
  unsetenv("ZQ_WRONG_PASSPHRASE");
  EXPECT_EQ(RemainingUiAnswers().size(), 1u);
  // Asked once without the flag; the key is the process's from then on.
  EXPECT_EQ(export_error(), 0u);
  EXPECT_TRUE(RemainingUiAnswers().empty());
  EXPECT_EQ(export_error(CRYPT_SILENT), 0u);
  EXPECT_EQ(generate_error(CRYPT_SILENT), 0u);
  SetUiLogPath("");
}

TEST_F(PassphraseProfile, NewProfileWithAPassphraseNeverHasAKeyFile) {
  Outcome r = zenq({"profile", "passphrase", "--passout", "pass:first"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(status().find("protection: passphrase"), std::string::npos);
  r = run_command::run({"env", "ZENQ_PASSIN=env:ZQ_P", "ZQ_P=first", run_command::zenq_path(), "key", "create",
                        "--provider", kSm2, "--container", "kept", "--keyspec", "2", "--exportable"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(user_home_ + "/keys.master"));
  setenv("ZQ_TEST_PASSPHRASE", "first", 1);
  setenv("ZENQ_PASSIN", "env:ZQ_TEST_PASSPHRASE", 1);
  EXPECT_FALSE(private_blob().empty());
}

TEST_F(PassphraseProfile, ReadOnlyProfileKeepsItsProtection) {
  ASSERT_EQ(zenq({"key", "create", "--provider", kSm2, "--container", "kept", "--keyspec", "2"}).status, 0);
  std::ofstream(user_home_ + "/policy.conf") << "store-access = read-only\n";
  Outcome r = zenq({"profile", "passphrase", "--passout", "pass:x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("read-only"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::exists(user_home_ + "/keys.master"));
  EXPECT_NE(status().find("stores: read-only"), std::string::npos);
}

// The Secret Service against a real gnome-keyring-daemon: run by
// secret_service_session.sh in a private D-Bus session, skipped elsewhere.
class SecretService : public KeysAtRest {
 protected:
  void SetUp() override {
    const char* on = std::getenv("ZENQ_SECRET_SERVICE_TEST");
    if (!on || std::string(on) != "1") GTEST_SKIP() << "needs the private session of secret_service_session.sh";
    KeysAtRest::SetUp();
    ASSERT_TRUE(zenq::secret::secret_service_available());
  }
};

TEST_F(SecretService, StoresLooksUpAndClearsByProfile) {
  Key32 key{};
  key.fill(0x5A);
  std::string why;
  ASSERT_TRUE(zenq::secret::store_in_secret_service(user_home_, key, &why)) << why;
  EXPECT_EQ(zenq::secret::lookup_in_secret_service(user_home_, &why), key);
  EXPECT_FALSE(zenq::secret::lookup_in_secret_service(user_home_ + "-other", &why));
  EXPECT_TRUE(zenq::secret::clear_from_secret_service(user_home_));
  EXPECT_FALSE(zenq::secret::lookup_in_secret_service(user_home_, &why));
}

TEST_F(SecretService, ProfileMovesToTheKeyringAndBackWithoutLosingAKey) {
  Outcome r = zenq({"key", "create", "--provider", kSm2, "--container", "kept", "--keyspec", "2", "--exportable"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(status().find("secret service: available"), std::string::npos) << status();
  std::ifstream in(user_home_ + "/keys.master", std::ios::binary);
  const Bytes old_master((std::istreambuf_iterator<char>(in)), {});
  const Bytes before = private_blob();
  ASSERT_FALSE(before.empty());

  r = zenq({"profile", "keyring"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(status().find("protection: secret-service"), std::string::npos) << status();
  EXPECT_FALSE(std::filesystem::exists(user_home_ + "/keys.master"));
  EXPECT_FALSE(contains(folder_bytes(user_home_), old_master)) << "the master key left in the folder";
  EXPECT_EQ(private_blob(), before);
  // A new key in another process is sealed under the same master key.
  r = zenq({"key", "create", "--provider", kSm2, "--container", "second", "--keyspec", "2"});
  EXPECT_EQ(r.status, 0) << r.err;

  // Under a passphrase: the keyring's item goes, the key stays.
  r = zenq({"profile", "passphrase", "--passout", "pass:from keyring"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(status().find("protection: passphrase"), std::string::npos) << status();
  std::string why;
  EXPECT_FALSE(zenq::secret::lookup_in_secret_service(user_home_, &why));
  // And back, with the passphrase.
  r = zenq({"profile", "keyring", "--passin", "pass:from keyring"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(user_home_ + "/keys.master.pw"));
  auto held = zenq::secret::lookup_in_secret_service(user_home_, &why);
  ASSERT_TRUE(held) << why;
  EXPECT_EQ(Bytes(held->begin(), held->end()), old_master);
  zenq::secret::clear_from_secret_service(user_home_);
}

// The user's usual profile (no ZENQ_HOME) in a session with a Secret
// Service keeps its master key there: an existing file key moves at the
// next key change, a new profile never has a key file.
TEST_F(SecretService, UsualProfileKeepsItsKeyInTheKeyring) {
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_TRUE(data);
  const std::string usual = std::string(data) + "/zenq";
  std::filesystem::remove_all(usual);
  setenv("ZENQ_HOME", usual.c_str(), 1);  // named: stays in the file
  Outcome r = zenq({"key", "create", "--provider", kSm2, "--container", "kept", "--keyspec", "2", "--exportable"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(status().find("protection: file"), std::string::npos) << status();
  const Bytes before = private_blob();
  ASSERT_FALSE(before.empty());

  unsetenv("ZENQ_HOME");
  r = zenq({"key", "create", "--provider", kSm2, "--container", "second", "--keyspec", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(status().find("protection: secret-service"), std::string::npos) << status();
  EXPECT_FALSE(std::filesystem::exists(usual + "/keys.master"));
  EXPECT_EQ(private_blob(), before) << "the key moved, not a new one";

  // A new usual profile starts in the keyring.
  std::string why;
  EXPECT_TRUE(zenq::secret::clear_from_secret_service(usual));
  std::filesystem::remove_all(usual);
  r = zenq({"key", "create", "--provider", kSm2, "--container", "fresh", "--keyspec", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(usual + "/keys.master.keyring"));
  EXPECT_FALSE(std::filesystem::exists(usual + "/keys.master"));
  EXPECT_TRUE(zenq::secret::lookup_in_secret_service(usual, &why)) << why;
  zenq::secret::clear_from_secret_service(usual);
  std::filesystem::remove_all(usual);
}

}  // namespace
}  // namespace csp_test
