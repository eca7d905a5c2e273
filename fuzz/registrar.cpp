// libFuzzer target: the registrar's script parser on arbitrary text, with a
// replacement whose value holds the script syntax's own characters; a
// script that parses is then applied and removed again in a private
// profile, so that the parsed tree drives the registry calls.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

#include "fuzz/fuzz_common.h"
#include "platform/registry/registrar.h"
#include "platform/registry/registry.h"

namespace {

std::string& profile_dir() {
  static std::string dir;
  return dir;
}

// A private profile for the whole run (removed at exit), with the classes
// root pointed at the user's classes.
bool setup() {
  char dir[] = "/tmp/zenq-fuzz-registrar-XXXXXX";
  if (!mkdtemp(dir)) return false;
  profile_dir() = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(profile_dir(), ec);
  });
  setenv("ZENQ_HOME", (std::string(dir) + "/user").c_str(), 1);
  setenv("ZENQ_MACHINE_HOME", (std::string(dir) + "/machine").c_str(), 1);
  HKEY classes = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &classes,
                      nullptr) != ERROR_SUCCESS)
    return false;
  const bool ok = RegOverridePredefKey(HKEY_CLASSES_ROOT, classes) == ERROR_SUCCESS;
  RegCloseKey(classes);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = setup();
  zenq_fuzz::check(ready);
  if (size > (1u << 16)) return 0;
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  static constexpr RegistrarReplacement kReplacements[] = {{u"MODULE", u"/x/'{ } = %y%'/lib.so"}, {u"EMPTY", u""}};
  std::string why;
  const HRESULT hr = RegistrarParse(script, kReplacements, &why);
  zenq_fuzz::check(hr == S_OK || (hr == REGISTRAR_E_SYNTAX && !why.empty()));
  if (hr != S_OK || size > 4096) return 0;
  // Applying a well-formed script may still fail in the registry (a HKLM
  // root the profile cannot hold, say), but it never crashes.
  RegistrarUpdate(script, kReplacements, TRUE);
  RegistrarUpdate(script, kReplacements, FALSE);
  return 0;
}
