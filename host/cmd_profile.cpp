// zenq profile: how a profile's private keys are protected at rest.
//
//   zenq profile status [--machine]
//   zenq profile passphrase [--machine] [--passin SOURCE] [--passout SOURCE]
//
// status prints the profile's folder and the protection of its keys: "none"
// (no keys yet), "file" (the master key in keys.master beside the keys:
// whoever copies the folder has the keys) or "passphrase" (the master key
// wrapped under a key derived from the profile's passphrase with scrypt).
// passphrase sets or changes the passphrase; the master key stays the same,
// so no key is lost. The current passphrase comes from --passin, the new one
// from --passout (sources as openssl spells them: pass:TEXT, env:NAME,
// file:PATH, fd:N, stdin); without them both are asked on the terminal (the
// new one twice). A process that later needs the keys takes the passphrase
// from ZENQ_PASSIN (env:, file:, fd: or stdin; never the passphrase itself)
// or asks for it on the terminal, once.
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
               "\n"
               "  --machine         the local machine's profile instead of the user's\n"
               "  --passin SOURCE   passphrase: the current passphrase\n"
               "  --passout SOURCE  passphrase: the new passphrase\n"
               "SOURCE is pass:TEXT, env:NAME, file:PATH, fd:N or stdin; without one the\n"
               "passphrase is asked on the terminal.\n");
}

const char* protection_text(zenq::csp::KeyProtection p) {
  switch (p) {
    case zenq::csp::KeyProtection::None: return "none (no keys yet)";
    case zenq::csp::KeyProtection::File: return "file (the master key in keys.master beside the keys)";
    case zenq::csp::KeyProtection::Passphrase: return "passphrase (the master key under a key derived with scrypt)";
  }
  return "?";
}

int cmd_status(Location location) {
  const zenq::profile::Policy policy = zenq::profile::read_policy(location);
  std::string out = "profile: " + zenq::profile::home(location) +
                    (location == Location::LocalMachine ? " (local machine)\n" : " (current user)\n");
  out += std::string("protection: ") + protection_text(zenq::csp::key_protection(location)) + "\n";
  out += std::string("stores: ") + (policy.store_read_only ? "read-only" : "read-write") + "\n";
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
  if (sub != "status" && sub != "passphrase")
    return fail("unknown subcommand '" + std::string(sub) + "' (status or passphrase)", kUsage);
  bool machine = false;
  std::optional<std::string_view> passin, passout;
  std::vector<std::string_view> positional;
  std::string error;
  std::vector<zenq_cli::ValueOption> values;
  if (sub == "passphrase") values = {{"--passin", &passin}, {"--passout", &passout}};
  if (!zenq_cli::parse_command_line(argc, argv, 2, {{"--machine", &machine}}, values, &positional, &error))
    return fail(error, kUsage);
  if (!positional.empty()) return fail("unexpected argument '" + std::string(positional[0]) + "'", kUsage);
  const Location location = machine ? Location::LocalMachine : Location::CurrentUser;
  if (sub == "status") return cmd_status(location);
  return cmd_passphrase(location, passin, passout);
}
