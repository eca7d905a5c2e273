// The registry: a tree of keys per location, each key with a default value
// and named values (strings and 32-bit numbers), kept in the location's
// profile database (profile.db).
//
//   HKEY_CURRENT_USER   the current user's tree
//   HKEY_LOCAL_MACHINE  the local machine's tree
//   HKEY_CLASSES_ROOT   the merged view of HKEY_CURRENT_USER\Software\Classes
//                       and HKEY_LOCAL_MACHINE\Software\Classes: reads prefer
//                       the user's keys and values; writes go to the
//                       machine's classes (as a registration for all users
//                       does), unless RegOverridePredefKey has pointed the
//                       classes root at another key for this process.
//
// The calls follow the platform's: they return a platform error value
// (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND for a missing key or value,
// ERROR_ACCESS_DENIED for a location that cannot be written or a handle
// opened for reading, ERROR_MORE_DATA with the needed size, ERROR_NO_MORE_ITEMS
// at the end of an enumeration, ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER).
// Key and value names compare without regard to ASCII letter case and keep
// the case they were created with; a key name has at most 255 units and no
// backslash, a path's parts are separated by backslashes.
//
// Every change is one transaction of its own, unless it runs inside
// RegRunTransaction, which makes a group of changes one transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/types.h"

struct RegistryKey;
using HKEY = RegistryKey*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

// The predefined keys (never closed).
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(std::uintptr_t{0x80000000u});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(std::uintptr_t{0x80000001u});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002u});

// Access rights.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

// RegCreateKeyExW's disposition.
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr DWORD kMaxKeyNameLength = 255;

// Opens an existing key (subkey null or empty: the key itself, as a new
// handle). Write rights in access make the handle writable.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subkey, DWORD options, REGSAM access, PHKEY result);
// Opens the key, creating it and its missing parents first; the handle is
// writable. disposition (optional) says whether it was made.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subkey, DWORD reserved, LPWSTR class_name, DWORD options, REGSAM access,
                        void* security, PHKEY result, DWORD* disposition);
LSTATUS RegCloseKey(HKEY key);

// Reads a value (name null or empty: the default value). Strings come back
// as UTF-16 with their terminator. data null asks for the size; a buffer too
// small gives ERROR_MORE_DATA. size holds the buffer's size in bytes and
// receives the value's.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
// Writes a value: REG_SZ/REG_EXPAND_SZ data are UTF-16 units (a terminator
// may be included), REG_DWORD exactly 4 bytes, REG_BINARY/REG_NONE any bytes.
LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED when it has some).
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subkey);
// Deletes a key with everything below it (subkey null: everything below key,
// key itself kept).
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subkey);

// The index-th subkey's name (in name order), name_size units of room
// including the terminator; receives the units written without it.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* name_size, DWORD* reserved, LPWSTR class_name,
                      DWORD* class_size, void* last_write);
// The index-th value (the default value, when set, has the empty name).
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* name_size, DWORD* reserved, DWORD* type,
                      BYTE* data, DWORD* size);

// Points a predefined key at another open key for the rest of the process
// (the key is duplicated); new_key null restores the predefined meaning.
// Only HKEY_CLASSES_ROOT can be pointed elsewhere.
LSTATUS RegOverridePredefKey(HKEY key, HKEY new_key);

// Runs body with every change made through key and the handles opened from
// it inside one transaction of key's location: committed when body returns
// ERROR_SUCCESS, rolled back (and body's result returned) otherwise. key
// must be a writable handle (not a predefined key) of one location, and
// the body must make its changes through key and handles opened from it.
LSTATUS RegRunTransaction(HKEY key, const std::function<LSTATUS()>& body);

namespace zenq::registry {

// A string value (REG_SZ or REG_EXPAND_SZ) of key\subkey without its
// terminator (subkey empty: key itself; name empty: the default value).
// ERROR_FILE_NOT_FOUND for a missing key or value, ERROR_INVALID_DATA for a
// value of another type.
LSTATUS read_string(HKEY key, std::u16string_view subkey, std::u16string_view name, std::u16string* out);
// Sets a REG_SZ value of key (name empty: the default value).
LSTATUS write_string(HKEY key, std::u16string_view name, std::u16string_view value);

// Owns an open key handle.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  HKEY get() const { return h_; }
  HKEY* out() {
    if (h_) RegCloseKey(h_);
    h_ = nullptr;
    return &h_;
  }

 private:
  HKEY h_ = nullptr;
};

}  // namespace zenq::registry
