// What the zenq command does with the module as a container and an
// installer do: registering it (for the current user or the machine), and
// checking after a page script that it can unload.
#pragma once

#include <string>

#include "platform/types.h"

namespace zenq_cli {

enum class RegistrationScope { current_user, machine };

// The full path of the module this program ships with (the libzenq.so it
// was started with); empty when it cannot be read.
std::u16string shipped_module_path();

// Loads the module at path and runs its DllRegisterServer (register) or
// DllUnregisterServer: for the machine, the classes root as it stands
// (the machine's classes); for the current user, with the classes root
// pointed at HKEY_CURRENT_USER\Software\Classes for the call, as the
// platform's registration tool does for a per-user registration.
HRESULT run_module_registration(const std::u16string& path, RegistrationScope scope, bool do_register);

// Whether either classes root knows the control's programmatic identifier.
bool control_registered();
// The module the control's registration names (its InprocServer32); empty
// when it names none.
std::u16string registered_control_module();

// After a script: every object released, CoFreeUnusedLibraries, and every
// module the script loaded must have unloaded. false (with each module
// that did not named on standard error) when one still holds an object or
// a lock.
bool modules_unloaded();

}  // namespace zenq_cli
