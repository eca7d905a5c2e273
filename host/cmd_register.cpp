// zenq register [--machine] and zenq unregister [--machine]: the module's
// registration, as the platform's registration tool runs it.
#include <cstdio>
#include <string>
#include <vector>

#include "control/module.h"
#include "host/cli_util.h"
#include "host/commands.h"
#include "host/module_registration.h"
#include "platform/com/registry.h"
#include "platform/library.h"
#include "platform/registry/registry.h"
#include "platform/utf.h"

namespace zenq_cli {

// Loads a module and calls its own registration entry point, then answers related questions about
// which module serves the control. Both commands go through registration_command, which parses the
// flags, picks a scope and turns a failing HRESULT into one error line and an exit status. The
// helpers in zenq_cli share no variables; what links them is the registry's classes root, which
// run_module_registration redirects for the whole process while the entry point runs.
std::u16string shipped_module_path() { return ModulePath(); }

// Errors from every stage come back as one HRESULT: an empty path, a failed load, a missing
// export, a registry failure or the entry point's own result.
HRESULT run_module_registration(const std::u16string& path, RegistrationScope scope, bool do_register) {
  if (path.empty()) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) return HRESULT_FROM_WIN32(GetLastError());
  using EntryFn = HRESULT (*)();
  auto entry = reinterpret_cast<EntryFn>(GetProcAddress(module, do_register ? "DllRegisterServer" : "DllUnregisterServer"));
  HRESULT hr = entry ? S_OK : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  if (entry) {
    zenq::registry::Key user_classes;
    if (scope == RegistrationScope::current_user) {
      LSTATUS s = RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  user_classes.out(), nullptr);
      // The entry point takes no scope argument, so the scope is imposed from outside: while this
      // override holds, what the module writes under HKEY_CLASSES_ROOT lands in the user's
      // Software\Classes.
      if (s == ERROR_SUCCESS) s = RegOverridePredefKey(HKEY_CLASSES_ROOT, user_classes.get());
      // ERROR_SUCCESS becomes S_OK, so the entry point runs; access denied (5) becomes 0x80070005
      // and it is skipped.
      hr = HRESULT_FROM_WIN32(static_cast<DWORD>(s));
    }
    if (SUCCEEDED(hr)) hr = entry();
    // A null key restores the normal mapping. This runs even when the entry point failed, since
    // later lookups in this process would otherwise see only the user's classes.
    if (scope == RegistrationScope::current_user) RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
  }
  FreeLibrary(module);
  return hr;
}

// Resolves the ProgID only; the module is neither loaded nor checked to exist.
bool control_registered() {
  CLSID clsid;
  return SUCCEEDED(CLSIDFromProgID(u"MirtZenq.MirtZenq", &clsid));
}

// The result is empty when the ProgID does not resolve.
std::u16string registered_control_module() {
  CLSID clsid;
  std::u16string path;
  if (SUCCEEDED(CLSIDFromProgID(u"MirtZenq.MirtZenq", &clsid)))
    zenq::registry::read_string(HKEY_CLASSES_ROOT, u"CLSID\\" + com::to_u16string(clsid) + u"\\InprocServer32", u"",
                                &path);
  return path;
}

bool modules_unloaded() {
  // Servers that no longer have objects must be dropped first, or they would be listed below as
  // still loaded.
  CoFreeUnusedLibraries();
  const std::vector<std::u16string> left = com::loaded_servers();
  for (const std::u16string& path : left)
    std::fprintf(stderr, "error: the module %s cannot unload: an object or a lock of it is still alive\n",
                 zenq::utf::utf16_to_utf8(path).c_str());
  return left.empty();
}

}  // namespace zenq_cli

namespace {

int registration_command(const char* name, bool do_register, int argc, char** argv) {
  bool machine = false, help = false;
  std::vector<std::string_view> positional;
  std::string error;
  if (!zenq_cli::parse_command_line(argc, argv, 1, {{"--machine", &machine}, {"--help", &help}}, {}, &positional,
                                    &error) ||
      !positional.empty()) {
    zenq_cli::fail_line(name, error.empty() ? "unexpected argument" : error);
    std::fprintf(stderr, "usage: zenq %s [--machine]\n", name);
    return zenq_cli::kUsage;
  }
  // Looked at only after parsing succeeded, so --help together with a stray argument is still a
  // usage error.
  if (help) {
    std::printf("usage: zenq %s [--machine]\n\n%s the module's classes and type library %s the current user's\n"
                "classes root, or with --machine %s the machine's.\n",
                name, do_register ? "Registers" : "Unregisters", do_register ? "in" : "from",
                do_register ? "in" : "from");
    return 0;
  }
  const std::u16string path = zenq_cli::shipped_module_path();
  HRESULT hr = zenq_cli::run_module_registration(
      path, machine ? zenq_cli::RegistrationScope::machine : zenq_cli::RegistrationScope::current_user, do_register);
  if (FAILED(hr)) {
    // "0x", eight digits and the terminator take 11 bytes.
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(hr));
    zenq_cli::fail_line(name, std::string(do_register ? "registration" : "unregistration") + " of " +
                                  zenq::utf::utf16_to_utf8(path) + " failed (" + code + ")");
    return zenq_cli::kFailed;
  }
  return 0;
}

}  // namespace

ZENQ_COMMAND(register, "register the module for the current user (--machine: for all users)") {
  return registration_command("register", true, argc, argv);
}

ZENQ_COMMAND(unregister, "unregister the module (--machine: the machine's registration)") {
  return registration_command("unregister", false, argc, argv);
}
