// zenq profile: how a profile's private keys are protected at rest.
//
//   zenq profile status [--machine]
//   zenq profile passphrase [--machine] [--passin SOURCE] [--passout SOURCE]
//   zenq profile keyring [--passin SOURCE]
//
// status prints the profile's folder and the protection of its keys: "none"
// (no keys yet), "file" (the master key in keys.master beside the keys:
// whoever copies the folder has the keys), "passphrase" (the master key
// wrapped under a key derived from the profile's passphrase with scrypt) or
// "secret-service" (the master key in the desktop's Secret Service), and
// whether the session has a Secret Service. keyring moves the user's master
// key into the Secret Service (the same key: none is lost).
// passphrase sets or changes the passphrase; the master key stays the same,
// so no key is lost. The current passphrase comes from --passin, the new one
// from --passout (sources as openssl spells them: pass:TEXT, env:NAME,
// file:PATH, fd:N, stdin); without them both are asked on the terminal (the
// new one twice). A process that later needs the keys asks for the
// passphrase once, through the UI layer's passphrase prompt
// (platform/ui/password.h): ZENQ_PASSIN (env:, file:, fd: or stdin; never
// the passphrase itself), else a desktop window, the terminal or a scripted
// answer naming a source.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/cli_util.h"
#include "host/commands.h"
#include "platform/csp/protection.h"
#include "platform/profile.h"

namespace {

using zenq::profile::Location;
using zenq_cli::kFailed;
using zenq_cli::kUsage;

int fail(const std::string& message, int status = kFailed) {
  zenq_cli::fail_line("profile", message);
  return status;
}

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: zenq profile status [--machine]\n"
               "       zenq profile passphrase [--machine] [--passin SOURCE] [--passout SOURCE]\n"
               "       zenq profile keyring [--passin SOURCE]\n"
               "\n"
               "  --machine         the local machine's profile instead of the user's\n"
               "  --passin SOURCE   passphrase, keyring: the current passphrase\n"
               "  --passout SOURCE  passphrase: the new passphrase\n"
               "SOURCE is pass:TEXT, env:NAME, file:PATH, fd:N or stdin; without one the\n"
               "passphrase is asked on the terminal.\n"
               "\n"
               "A process that uses the keys of a passphrase-protected profile asks for the\n"
               "passphrase once: from ZENQ_PASSIN (env:NAME, file:PATH, fd:N or stdin), else in\n"
               "a desktop window, on the terminal or from a scripted answer naming a SOURCE.\n");
}

const char* protection_text(zenq::csp::KeyProtection p) {
  switch (p) {
    case zenq::csp::KeyProtection::None: return "none (no keys yet)";
    case zenq::csp::KeyProtection::File: return "file (the master key in keys.master beside the keys)";
    case zenq::csp::KeyProtection::Passphrase: return "passphrase (the master key under a key derived with scrypt)";
    case zenq::csp::KeyProtection::SecretService: return "secret-service (the master key in the desktop's Secret Service)";
  }
  return "?";
}

int cmd_status(Location location) {
  const zenq::profile::Policy policy = zenq::profile::read_policy(location);
  std::string out = "profile: " + zenq::profile::home(location) +
                    (location == Location::LocalMachine ? " (local machine)\n" : " (current user)\n");
  out += std::string("protection: ") + protection_text(zenq::csp::key_protection(location)) + "\n";
  out += std::string("stores: ") + (policy.store_read_only ? "read-only" : "read-write") + "\n";
  out += std::string("secret service: ") + (zenq::csp::secret_service_available() ? "available" : "not available") +
         "\n";
  if (!zenq_cli::write_stdout(out)) return fail("cannot write the status");
  return 0;
}

bool get_passphrase(const std::optional<std::string_view>& source, const std::string& prompt,
                    zenq_cli::Secret* out, std::string* error) {
  if (source) return zenq_cli::read_passphrase_source(*source, out, error);
  if (zenq_cli::ask_passphrase_on_terminal(prompt, out)) return true;
  *error = "no terminal to ask the passphrase on: give it with a SOURCE";
  return false;
}

int cmd_passphrase(Location location, const std::optional<std::string_view>& passin,
                   const std::optional<std::string_view>& passout) {
  const bool has_one = zenq::csp::key_protection(location) == zenq::csp::KeyProtection::Passphrase;
  std::string error;
  zenq_cli::Secret old_pass, new_pass;
  if (has_one && !get_passphrase(passin, "Current passphrase: ", &old_pass, &error))
    return fail("--passin: " + error);
  if (!get_passphrase(passout, "New passphrase: ", &new_pass, &error)) return fail("--passout: " + error);
  if (!passout) {
    zenq_cli::Secret again;
    if (!get_passphrase(std::nullopt, "New passphrase again: ", &again, &error)) return fail(error);
    if (again.text() != new_pass.text()) return fail("the two passphrases differ; nothing changed");
  }
  if (new_pass.text().empty()) return fail("the passphrase is empty; nothing changed", kUsage);
  DWORD e = zenq::csp::set_key_passphrase(location, has_one ? &old_pass.text() : nullptr, new_pass.text());
  if (e == zenq::csp::ERROR_INVALID_PASSWORD) return fail("the current passphrase is wrong; nothing changed");
  if (e == ERROR_ACCESS_DENIED) return fail("access denied (the profile is read-only); nothing changed");
  if (e != ERROR_SUCCESS) return fail("cannot set the passphrase: " + zenq_cli::error_value_text(e));
  std::printf("the keys of %s are now protected by the passphrase\n", zenq::profile::home(location).c_str());
  return 0;
}

// Moves the user's master key into the Secret Service.
int cmd_keyring(const std::optional<std::string_view>& passin) {
  const Location location = Location::CurrentUser;
  if (!zenq::csp::secret_service_available())
    return fail("the session has no Secret Service (GNOME Keyring, KWallet); nothing changed");
  std::string error;
  zenq_cli::Secret old_pass;
  const bool has_one = zenq::csp::key_protection(location) == zenq::csp::KeyProtection::Passphrase;
  if (has_one && !get_passphrase(passin, "Current passphrase: ", &old_pass, &error)) return fail("--passin: " + error);
  std::string why;
  DWORD e = zenq::csp::move_key_to_secret_service(location, has_one ? &old_pass.text() : nullptr, &why);
  if (e == zenq::csp::ERROR_INVALID_PASSWORD) return fail("the current passphrase is wrong; nothing changed");
  if (e == ERROR_ACCESS_DENIED) return fail("access denied (the profile is read-only); nothing changed");
  if (e == ERROR_NOT_SUPPORTED) return fail("the Secret Service cannot hold the key (" + why + "); nothing changed");
  if (e != ERROR_SUCCESS) return fail("cannot move the key: " + zenq_cli::error_value_text(e));
  std::printf("the keys of %s are now protected by the Secret Service\n", zenq::profile::home(location).c_str());
  return 0;
}

}  // namespace

ZENQ_COMMAND(profile, "show and set how a profile's private keys are protected") {
  if (argc < 2) {
    usage(stderr);
    return kUsage;
  }
  std::string_view sub = argv[1];
  if (sub == "--help" || sub == "-h" || sub == "help" || zenq_cli::wants_help(argc, argv, 2)) {
    usage(stdout);
    return 0;
  }
  if (sub != "status" && sub != "passphrase" && sub != "keyring")
    return fail("unknown subcommand '" + std::string(sub) + "' (status, passphrase or keyring)", kUsage);
  bool machine = false;
  std::optional<std::string_view> passin, passout;
  std::vector<std::string_view> positional;
  std::string error;
  std::vector<zenq_cli::ValueOption> values;
  if (sub == "passphrase") values = {{"--passin", &passin}, {"--passout", &passout}};
  if (sub == "keyring") values = {{"--passin", &passin}};
  std::vector<zenq_cli::FlagOption> flags;
  // The Secret Service is the user's session's: the machine's keys stay in
  // the machine's own folder.
  if (sub != "keyring") flags = {{"--machine", &machine}};
  if (!zenq_cli::parse_command_line(argc, argv, 2, flags, values, &positional, &error))
    return fail(error, kUsage);
  if (!positional.empty()) return fail("unexpected argument '" + std::string(positional[0]) + "'", kUsage);
  const Location location = machine ? Location::LocalMachine : Location::CurrentUser;
  if (sub == "status") return cmd_status(location);
  if (sub == "keyring") return cmd_keyring(passin);
  return cmd_passphrase(location, passin, passout);
}
