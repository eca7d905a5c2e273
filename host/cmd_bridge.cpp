// zenq bridge: the browser bridge's native messaging host and its
// management.
//
//   zenq bridge chrome-extension://ID/     serve (as the browser starts it)
//   zenq bridge install [--browser chromium|chrome|firefox] [--user|--system]
//                       [--profile-dir DIR]
//   zenq bridge uninstall [the same options]
//   zenq bridge sites                      the decisions stored per origin
//   zenq bridge forget ORIGIN              removes one
//   zenq bridge local-origins on|off       whether http://localhost and
//                                          http://127.0.0.1 can be approved
//   zenq bridge describe                   the interfaces as the page
//                                          library builds its proxies
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "control/catalogue.h"
#include "host/bridge/protocol.h"
#include "host/bridge/server.h"
#include "host/bridge/sites.h"
#include "host/commands.h"
#include "host/module_registration.h"
#include "platform/ui/settings.h"
#include "platform/utf.h"

namespace {

namespace fs = std::filesystem;
using zenq::bridge::json;

// Names the manifest file as well as its "name" entry; browsers look a host up by this name, so
// the two must agree. Changing it also leaves uninstall unable to find manifests written under the
// old name.
constexpr char kHostName[] = "com.zenq.bridge";
// The extension's identifier follows from the public key in its manifest.
constexpr char kExtensionId[] = "fmkppgfmfchmhbbgeikdkidfjhcibeac";
// Firefox manifests list extension identifiers, while the Chromium family lists origins; install
// picks the entry to match the browser.
constexpr char kFirefoxExtensionId[] = "bridge@zenq.invalid";
constexpr int kUsage = 2;

void bridge_usage(std::FILE* out) {
  std::fprintf(out,
               "usage: zenq bridge COMMAND\n"
               "\n"
               "The browser bridge: pages in a browser reach the component through the\n"
               "zenq extension, which starts this program as its native messaging host.\n"
               "\n"
               "commands:\n"
               "  install [--browser chromium|chrome|firefox] [--user|--system] [--profile-dir DIR]\n"
               "                       write the native messaging manifest (default: chromium,\n"
               "                       --user); --profile-dir writes it into that browser\n"
               "                       profile (a browser started with --user-data-dir=DIR)\n"
               "  uninstall [same options]   remove it\n"
               "  sites                the stored decisions: ORIGIN allow|deny DATE\n"
               "  forget ORIGIN        remove the decision for ORIGIN (asked again next time)\n"
               "  local-origins on|off whether http://localhost and http://127.0.0.1 can be\n"
               "                       approved (development; off by default)\n"
               "  describe             the interfaces as JSON, as the page library sees them\n"
               "  chrome-extension://ID/   serve requests on standard input and output (the\n"
               "                       browser starts the host so)\n");
}

// The browser the extension runs in, from what it passed.
bool started_by_firefox(std::string_view arg) { return arg.ends_with(".json"); }

// The component sees the browser as its host program: the browser's folder
// with the browser's executable name, so that the prompt rules of a browser
// apply.
std::string browser_host_path(bool firefox) {
  // The browser is this process's parent, so its /proc link gives the folder; when the link cannot
  // be read, a usual Chromium folder stands in. A parent at /opt/b/chrome yields
  // "/opt/b/chrome.exe".
  std::error_code ec;
  fs::path parent = fs::read_symlink("/proc/" + std::to_string(::getppid()) + "/exe", ec);
  fs::path folder = ec ? fs::path("/usr/lib/chromium") : parent.parent_path();
  return (folder / (firefox ? "firefox.exe" : "chrome.exe")).string();
}

// Prepares the process, then hands it to zenq::bridge::serve until the input ends. The order
// matters: standard output is moved aside before anything can print, and the prompt settings and
// the registration are in place before the first request is read.
int serve(const std::string& extension) {
  // Standard output carries frames alone: anything else printed goes to
  // standard error.
  int out = ::dup(1);
  // The copy in out has to be taken before descriptor 1 is redirected; the other way round, the
  // pipe to the browser would be lost.
  if (out < 0 || ::dup2(2, 1) < 0) return 1;
  HostUiSettings ui;
  ui.host_path = browser_host_path(started_by_firefox(extension));
  // Tests drive the prompts through scripted answers given in the browser's
  // environment (a page cannot set it).
  if (const char* answers = std::getenv("ZENQ_BRIDGE_TEST_ANSWERS")) {
    std::string error;
    // Answers that do not parse end the host with status 1, so a faulty test script does not go on
    // to bring up real prompts.
    if (!ParseUiAnswers(answers, &ui.answers, &error)) {
      std::fprintf(stderr, "zenq bridge: ZENQ_BRIDGE_TEST_ANSWERS: %s\n", error.c_str());
      return 1;
    }
  }
  // What counts is whether the variable is set, not what it holds.
  ui.backend = ChooseUiBackend(std::getenv("ZENQ_BRIDGE_TEST_ANSWERS") != nullptr, ui.terminal_device);
  if (const char* log = std::getenv("ZENQ_BRIDGE_TEST_UI_LOG")) ui.ui_log_path = log;
  std::string error;
  if (!ApplyHostUiSettings(ui, &error)) {
    std::fprintf(stderr, "zenq bridge: %s\n", error.c_str());
    return 1;
  }
  if (!zenq_cli::control_registered()) {
    HRESULT hr = zenq_cli::run_module_registration(zenq_cli::shipped_module_path(),
                                                   zenq_cli::RegistrationScope::current_user, true);
    // Not fatal: the host still serves, and the message goes to standard error, where it cannot
    // mix with the frames.
    if (FAILED(hr))
      std::fprintf(stderr, "zenq bridge: cannot register the component for the current user (0x%08x)\n",
                   static_cast<unsigned>(hr));
  }
  zenq::bridge::ServerOptions options;
  options.in_fd = 0;
  // The kept copy of the original standard output, as descriptor 1 now leads to standard error.
  options.out_fd = out;
  options.extension = extension;
  int status = zenq::bridge::serve(options);
  // Comes after serve has returned, so the settings hold for the whole session.
  ResetHostUiSettings();
  ::close(out);
  return status;
}

// The defaults install for Chromium and the current user. With profile_dir set, system no longer
// matters, but browser still decides which extension entry the manifest gets.
struct InstallOptions {
  std::string browser = "chromium";
  bool system = false;
  std::optional<std::string> profile_dir;
};

// A profile folder wins over browser and scope. Otherwise the per-user folder for Chromium and
// Chrome lies under XDG_CONFIG_HOME when that is set and not empty, else under HOME's .config:
// with HOME=/home/u and no XDG_CONFIG_HOME, Chromium gets
// /home/u/.config/chromium/NativeMessagingHosts. Firefox's is taken from HOME alone. None is
// returned for a browser name parse_install would have refused.
std::optional<fs::path> manifest_folder(const InstallOptions& o) {
  if (o.profile_dir) return fs::path(*o.profile_dir) / "NativeMessagingHosts";
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path config = xdg && *xdg ? fs::path(xdg) : fs::path(home ? home : "") / ".config";
  if (o.browser == "chromium")
    return o.system ? fs::path("/etc/chromium/native-messaging-hosts") : config / "chromium/NativeMessagingHosts";
  if (o.browser == "chrome")
    return o.system ? fs::path("/etc/opt/chrome/native-messaging-hosts")
                    : config / "google-chrome/NativeMessagingHosts";
  if (o.browser == "firefox")
    return o.system ? fs::path("/usr/lib/mozilla/native-messaging-hosts")
                    : fs::path(home ? home : "") / ".mozilla/native-messaging-hosts";
  return std::nullopt;
}

int parse_install(int argc, char** argv, InstallOptions* o) {
  // Starts at 2 because argv[1] is the subcommand. Later words override earlier ones, so "--user
  // --system" means system. An option that needs a value but comes last fails the i + 1 test and
  // is reported as unexpected. emplace() runs for --profile-dir alone, so profile_dir stays empty
  // without it.
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--user") o->system = false;
    else if (a == "--system") o->system = true;
    else if ((a == "--browser" || a == "--profile-dir") && i + 1 < argc) {
      (a == "--browser" ? o->browser : o->profile_dir.emplace()) = argv[++i];
    } else {
      std::fprintf(stderr, "zenq bridge: unexpected argument '%s'\n", argv[i]);
      return kUsage;
    }
  }
  if (o->browser != "chromium" && o->browser != "chrome" && o->browser != "firefox") {
    std::fprintf(stderr, "zenq bridge: --browser takes chromium, chrome or firefox\n");
    return kUsage;
  }
  return 0;
}

// Writes or removes the manifest. Both directions work out the file from the same options, so an
// uninstall must be given the options of the install it undoes.
int install(const InstallOptions& o, bool remove) {
  auto folder = manifest_folder(o);
  if (!folder) return kUsage;
  const fs::path file = *folder / (std::string(kHostName) + ".json");
  std::error_code ec;
  if (remove) {
    // remove returns false without an error when the file does not exist, so uninstalling twice
    // still succeeds.
    if (!fs::remove(file, ec) && ec) {
      std::fprintf(stderr, "zenq bridge: cannot remove %s: %s\n", file.c_str(), ec.message().c_str());
      return 1;
    }
    std::printf("removed %s\n", file.c_str());
    return 0;
  }
  // The manifest needs an absolute path, which this link gives however the program was started.
  // The path is fixed at install time: after moving the program, install again.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "zenq bridge: cannot read this program's path: %s\n", ec.message().c_str());
    return 1;
  }
  json manifest = {{"name", kHostName},
                   {"description", "zenq certificate assistant"},
                   {"path", self.string()},
                   {"type", "stdio"}};
  // The braces make a one-element array. Chromium's entry is a full origin and needs its closing
  // slash.
  if (o.browser == "firefox") manifest["allowed_extensions"] = {kFirefoxExtensionId};
  else manifest["allowed_origins"] = {std::string("chrome-extension://") + kExtensionId + "/"};
  // A failure here is not tested at once: without the folder the stream below does not open, and
  // the check after flush reports it.
  fs::create_directories(*folder, ec);
  // Written beside and renamed into place: a browser never reads half a file.
  const fs::path temporary = file.string() + ".partial";
  {
    // The inner block closes the file before it is renamed. Browsers look for the name ending in
    // .json, so they do not pick up the .partial one.
    std::ofstream f(temporary, std::ios::trunc);
    f << manifest.dump(2) << "\n";
    if (!f.flush()) {
      std::fprintf(stderr, "zenq bridge: cannot write %s\n", temporary.c_str());
      fs::remove(temporary, ec);
      return 1;
    }
  }
  // Readable by everyone whatever the umask, since a system-wide manifest is read by browsers
  // running as other users. Set before the rename, so the final name does not appear with a
  // narrower mode.
  fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read, ec);
  fs::rename(temporary, file, ec);
  if (ec) {
    std::fprintf(stderr, "zenq bridge: cannot write %s: %s\n", file.c_str(), ec.message().c_str());
    fs::remove(temporary, ec);
    return 1;
  }
  std::printf("wrote %s\n", file.c_str());
  return 0;
}

int describe() {
  json out = json::array();
  for (const com::InterfaceInfo* info : ZenqTypeLibrary().interfaces) out.push_back(zenq::bridge::describe_interface(*info));
  std::printf("%s\n", out.dump(2).c_str());
  return 0;
}

}  // namespace

// Picks the action from argv[1]. The management commands without options test argc exactly, so a
// missing or extra word falls through to the usage text and status 2.
ZENQ_COMMAND(bridge, "the browser bridge (native messaging host, install, sites)") {
  if (argc < 2) {
    bridge_usage(stderr);
    return kUsage;
  }
  std::string_view sub = argv[1];
  // Tested first, since this is how a browser starts the host: Chromium passes the extension's
  // origin, Firefox the path of the manifest, hence the .json test. Any further arguments are
  // ignored.
  if (sub.starts_with("chrome-extension://") || sub.starts_with("moz-extension://") || started_by_firefox(sub))
    return serve(argv[1]);
  if (sub == "--help" || sub == "-h" || sub == "help") {
    bridge_usage(stdout);
    return 0;
  }
  if (sub == "install" || sub == "uninstall") {
    InstallOptions o;
    if (int rc = parse_install(argc, argv, &o)) return rc;
    return install(o, sub == "uninstall");
  }
  if (sub == "sites" && argc == 2) {
    for (const auto& s : zenq::bridge::list_sites()) {
      char when[32] = "";
      std::time_t t = static_cast<std::time_t>(s.decided);
      std::tm tm{};
      // The time is printed in UTC; 0 would show as 1970-01-01T00:00:00Z. If it cannot be
      // converted, when stays empty and the line is still printed.
      if (gmtime_r(&t, &tm)) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
      std::printf("%s %s %s\n", s.origin.c_str(), s.decision == zenq::bridge::Decision::allow ? "allow" : "deny", when);
    }
    return 0;
  }
  if (sub == "forget" && argc == 3) {
    // The origin must be spelled just as "sites" lists it, because the whole text is compared; a
    // closing slash is enough to miss it.
    if (!zenq::bridge::forget_site(argv[2])) {
      std::fprintf(stderr, "zenq bridge: no decision stored for %s\n", argv[2]);
      return 1;
    }
    return 0;
  }
  if (sub == "local-origins" && argc == 3 && (std::string_view(argv[2]) == "on" || std::string_view(argv[2]) == "off")) {
    // Changes the setting alone: decisions already stored for local origins stay in their table
    // and are still listed by "sites".
    if (!zenq::bridge::set_local_origins_allowed(std::string_view(argv[2]) == "on")) {
      std::fprintf(stderr, "zenq bridge: cannot write the setting to the profile\n");
      return 1;
    }
    return 0;
  }
  if (sub == "describe" && argc == 2) return describe();
  std::fprintf(stderr, "zenq bridge: unknown command or arguments\n");
  bridge_usage(stderr);
  return kUsage;
}
