// Shared libraries loaded by name at run time, as the platform loads its
// optional components.
//
// A name without a folder ("CryptUI.dll") stands for the file "lib" + the
// name in lower case without its ".dll" extension + ".so" ("libcryptui.so").
// It is looked for in the folders of the setting ZENQ_LIBRARY_PATH (colon
// separated) when that is set, and only there; otherwise in the folder of the
// module that holds this code (the shared module, or the program that links
// the system statically), then by the dynamic linker's own search. A name
// with a folder is loaded from that path as it stands.
#pragma once

#include "platform/host_path.h"  // HMODULE
#include "platform/types.h"

using FARPROC = void (*)();

constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;

// The loaded library, or null with ERROR_MOD_NOT_FOUND (no such file) or
// ERROR_BAD_EXE_FORMAT (a file that cannot be loaded). Each successful call
// takes one reference, released by FreeLibrary.
HMODULE LoadLibraryW(LPCWSTR name);
// The exported function of that name, or null with ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);
