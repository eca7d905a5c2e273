/*
 * Writes and removes the registry keys that describe a type library and its interfaces. Both entry
 * points open the classes root, build key paths with the same text helpers and do their changes
 * inside one RegRunTransaction callback, which returns the first status it treats as an error.
 * Removal finds its keys by rebuilding the paths that registration wrote, so a change to a text
 * helper affects both directions.
 */
#include "platform/com/typelib.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/utf.h"

namespace {

using zenq::registry::Key;

// Both parts are hexadecimal without padding: version 1.10 becomes "1.a". The longest result,
// "ffff.ffff", fits the buffer with its terminator.
std::u16string version_text(WORD major, WORD minor) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x.%x", major, minor);
  return zenq::utf::utf8_to_utf16(buf);
}

// Lowercase hexadecimal without a prefix or leading zeros: 1033 becomes "409" and 0 becomes "0".
std::u16string lcid_text(LCID lcid) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(lcid));
  return zenq::utf::utf8_to_utf16(buf);
}

const char16_t* kind_text(SYSKIND kind) {
  switch (kind) {
    case SYS_WIN16: return u"win16";
    case SYS_MAC: return u"mac";
    case SYS_WIN64: return u"win64";
    // SYS_WIN32 and any unlisted value end up here.
    default: return u"win32";
  }
}

std::u16string ascii(const char* s) { return zenq::utf::utf8_to_utf16(s ? s : ""); }

HRESULT from_status(LSTATUS s) { return HRESULT_FROM_WIN32(static_cast<DWORD>(s)); }

// Creates parent\path and sets its default value (null: leaves it unset).
LSTATUS put_key(HKEY parent, const std::u16string& path, const char16_t* value, Key* out = nullptr) {
  Key local;
  // With out given, the opened key stays with the caller, who can add named values to it;
  // otherwise it closes on return. An existing key is opened rather than refused, so registering
  // again overwrites the default value.
  Key& key = out ? *out : local;
  LSTATUS s = RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
  if (s != ERROR_SUCCESS || !value) return s;
  return zenq::registry::write_string(key.get(), u"", value);
}

// Subkey names of key.
std::vector<std::u16string> subkeys(HKEY key) {
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    char16_t name[kMaxKeyNameLength + 1];
    // Reset on each pass: the call takes the buffer size including the terminator and replaces it
    // with the name's length without it.
    DWORD n = kMaxKeyNameLength + 1;
    if (RegEnumKeyExW(key, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, n);
  }
  return names;
}

}  // namespace

HRESULT RegisterTypeLib(const TypeLibAttributes& lib, LPCOLESTR path, LPCOLESTR help_dir) {
  if (!path || !*path) return E_INVALIDARG;
  Key root;
  // A null subkey yields a handle to the classes root itself, which the transaction and all
  // relative paths below use.
  LSTATUS s = RegCreateKeyExW(HKEY_CLASSES_ROOT, nullptr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, root.out(), nullptr);
  if (s != ERROR_SUCCESS) return from_status(s);
  const std::u16string libid = com::to_u16string(lib.libid);
  const std::u16string version = version_text(lib.major, lib.minor);
  s = RegRunTransaction(root.get(), [&]() -> LSTATUS {
    const std::u16string base = u"TypeLib\\" + libid + u"\\" + version;
    LSTATUS r;
    // A null description is stored as an empty string, since put_key would take null to mean that
    // no value is written.
    if ((r = put_key(root.get(), base, lib.description ? lib.description : u"")) != ERROR_SUCCESS) return r;
    if ((r = put_key(root.get(), base + u"\\FLAGS", u"0")) != ERROR_SUCCESS) return r;
    if (help_dir && (r = put_key(root.get(), base + u"\\HELPDIR", help_dir)) != ERROR_SUCCESS) return r;
    if ((r = put_key(root.get(), base + u"\\" + lcid_text(lib.lcid) + u"\\" + kind_text(lib.syskind), path)) !=
        ERROR_SUCCESS)
      return r;
    const std::u16string marshaller = com::to_u16string(CLSID_PSOAInterface);
    for (const com::InterfaceInfo* info : lib.interfaces) {
      const std::u16string key = u"Interface\\" + com::to_u16string(info->iid);
      if ((r = put_key(root.get(), key, ascii(info->name).c_str())) != ERROR_SUCCESS) return r;
      if ((r = put_key(root.get(), key + u"\\ProxyStubClsid", marshaller.c_str())) != ERROR_SUCCESS) return r;
      if ((r = put_key(root.get(), key + u"\\ProxyStubClsid32", marshaller.c_str())) != ERROR_SUCCESS) return r;
      // This key is kept open because it takes two values: the library identifier as default and
      // the version by name.
      Key typelib;
      if ((r = put_key(root.get(), key + u"\\TypeLib", libid.c_str(), &typelib)) != ERROR_SUCCESS) return r;
      if ((r = zenq::registry::write_string(typelib.get(), u"Version", version)) != ERROR_SUCCESS) return r;
    }
    return ERROR_SUCCESS;
  });
  return s == ERROR_SUCCESS ? S_OK : from_status(s);
}

HRESULT UnRegisterTypeLib(REFGUID libid_guid, WORD major, WORD minor, LCID lcid, SYSKIND syskind) {
  Key root;
  LSTATUS s = RegCreateKeyExW(HKEY_CLASSES_ROOT, nullptr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, root.out(), nullptr);
  if (s != ERROR_SUCCESS) return from_status(s);
  const std::u16string libid = com::to_u16string(libid_guid);
  const std::u16string version = version_text(major, minor);
  const std::u16string lib_key = u"TypeLib\\" + libid;
  const std::u16string version_key = lib_key + u"\\" + version;
  // Set inside the callback and read after it, to tell a completed removal from a library that was
  // not there. Both end the transaction with ERROR_SUCCESS, but the second returns
  // TYPE_E_REGISTRYACCESS.
  bool registered = false;
  s = RegRunTransaction(root.get(), [&]() -> LSTATUS {
    Key entry;
    // The entry for this exact locale and kind decides whether anything is removed; if it is
    // missing, the interface keys are left alone too.
    const std::u16string file_key = version_key + u"\\" + lcid_text(lcid) + u"\\" + kind_text(syskind);
    LSTATUS r = RegOpenKeyExW(root.get(), file_key.c_str(), 0, KEY_ALL_ACCESS, entry.out());
    if (r == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (r != ERROR_SUCCESS) return r;
    registered = true;
    // The interfaces that name this library and version.
    Key interfaces;
    r = RegOpenKeyExW(root.get(), u"Interface", 0, KEY_ALL_ACCESS, interfaces.out());
    if (r == ERROR_SUCCESS) {
      for (const std::u16string& iid : subkeys(interfaces.get())) {
        std::u16string named, named_version;
        if (zenq::registry::read_string(interfaces.get(), iid + u"\\TypeLib", u"", &named) != ERROR_SUCCESS) continue;
        zenq::registry::read_string(interfaces.get(), iid + u"\\TypeLib", u"Version", &named_version);
        GUID named_libid{};
        // Identifiers are compared as parsed GUIDs, so a difference in letter case does not
        // matter. Text that does not parse leaves the interface in place.
        if (FAILED(CLSIDFromString(named.c_str(), &named_libid)) || named_libid != libid_guid) continue;
        // An interface without a Version value is taken to belong to this version; one that names
        // another version is kept.
        if (!named_version.empty() && named_version != version) continue;
        if ((r = RegDeleteTreeW(interfaces.get(), iid.c_str())) != ERROR_SUCCESS) return r;
      }
    } else if (r != ERROR_FILE_NOT_FOUND) {
      return r;
    }
    // The version entry goes with its last locale; the library's key with
    // its last version.
    const std::u16string lcid_key = version_key + u"\\" + lcid_text(lcid);
    if ((r = RegDeleteTreeW(root.get(), (lcid_key + u"\\" + kind_text(syskind)).c_str())) != ERROR_SUCCESS) return r;
    Key rest;
    // The locale key goes only when no other kind is left: removing win32 keeps it while win64
    // remains.
    if (RegOpenKeyExW(root.get(), lcid_key.c_str(), 0, KEY_ALL_ACCESS, rest.out()) == ERROR_SUCCESS &&
        subkeys(rest.get()).empty())
      RegDeleteTreeW(root.get(), lcid_key.c_str());
    Key ver;
    if (RegOpenKeyExW(root.get(), version_key.c_str(), 0, KEY_ALL_ACCESS, ver.out()) == ERROR_SUCCESS) {
      bool other_locale = false;
      for (const std::u16string& name : subkeys(ver.get()))
        if (name != u"FLAGS" && name != u"HELPDIR") other_locale = true;
      if (!other_locale && (r = RegDeleteTreeW(root.get(), version_key.c_str())) != ERROR_SUCCESS) return r;
    }
    Key lib;
    if (RegOpenKeyExW(root.get(), lib_key.c_str(), 0, KEY_ALL_ACCESS, lib.out()) == ERROR_SUCCESS &&
        subkeys(lib.get()).empty())
      RegDeleteTreeW(root.get(), lib_key.c_str());
    return ERROR_SUCCESS;
  });
  if (s != ERROR_SUCCESS) return from_status(s);
  return registered ? S_OK : TYPE_E_REGISTRYACCESS;
}
