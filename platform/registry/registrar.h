// The registrar: applies a registration script to the registry, or removes
// what it wrote.
//
// Script syntax (UTF-8 text):
//
//   HKCR                                   a root: HKCR, HKCU, HKLM or their
//   {                                      long names (HKEY_CLASSES_ROOT, ...)
//     Vendor.Thing.1 = s 'Thing Class'     a key, its default value
//     {
//       CLSID = s '{...}'
//     }
//     NoRemove CLSID                       kept when the script is removed
//     {
//       ForceRemove {...} = s 'Thing'      replaced (deleted first) when registered
//       {
//         InprocServer32 = s '%MODULE%'
//         {
//           val ThreadingModel = s 'Apartment'   a named value
//         }
//         'Programmable'                   a name may be quoted
//       }
//     }
//     Delete Old.Thing                     deleted when registered
//   }
//
// Tokens are separated by blanks; a brace that stands alone opens or closes
// a key's items, one that starts a word is part of the name ({GUID}).
// Values: s 'text' (a string), d 'n' or d n (a 32-bit number, decimal or
// 0x hexadecimal), b 'hex' (bytes). In a quoted text '' stands for one
// quote. Keywords (NoRemove, ForceRemove, Delete, val, s, d, b) are read
// without regard to letter case. %NAME% inside a name or a value is
// replaced by the replacement of that name (%% by %); a replacement never
// changes the script's structure, whatever its text.
//
// Registration creates every key and sets every value; removal deletes every
// key the script names (with everything below it) except NoRemove keys,
// whose named values are deleted and whose subkeys are handled in turn. The
// whole script is read before anything is written: a malformed script
// changes nothing. Each root's changes are one transaction, applied whole or
// not at all.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/types.h"

struct RegistrarReplacement {
  std::u16string_view name;   // e.g. u"MODULE"
  std::u16string_view value;  // e.g. the module's full path
};

// The result for a script that is not well formed (or names an unknown
// replacement, or is too deep or too long).
constexpr HRESULT REGISTRAR_E_SYNTAX = DISP_E_EXCEPTION;

// Checks the script without applying it; error (optional) receives why it
// is refused.
HRESULT RegistrarParse(std::string_view script, std::span<const RegistrarReplacement> replacements,
                       std::string* error = nullptr);

// Applies the script (do_register TRUE) or removes what it writes (FALSE).
// A failing change gives HRESULT_FROM_WIN32 of its error value, and that
// root's changes are rolled back.
HRESULT RegistrarUpdate(std::string_view script, std::span<const RegistrarReplacement> replacements,
                        BOOL do_register);
