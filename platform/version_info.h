// A module's version block and the platform calls that find and read it.
//
// A module (the shared library, or a program linking the system statically)
// carries its version as one fixed-information record in an ELF section of
// its own file, named kVersionSection; ZENQ_DEFINE_VERSION_BLOCK puts one
// there. The calls follow the platform's pattern: a narrow (ANSI code page)
// path, a size query, a copy of the whole block, and a query of the root
// record "\\" inside it. Failures set the thread's last error.
#pragma once

#include <cstddef>

#include "platform/types.h"

using UINT = unsigned int;  // the same alias as platform/codepage.h

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;      // kFixedFileInfoSignature
  DWORD dwStrucVersion;   // 0x00010000
  DWORD dwFileVersionMS;  // major << 16 | minor
  DWORD dwFileVersionLS;  // build << 16 | revision
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};

constexpr DWORD kFixedFileInfoSignature = 0xFEEF04BD;
inline constexpr char kVersionSection[] = ".version_info";

constexpr VS_FIXEDFILEINFO make_fixed_file_info(WORD major, WORD minor, WORD build, WORD revision) {
  const DWORD ms = (DWORD{major} << 16) | minor;
  const DWORD ls = (DWORD{build} << 16) | revision;
  return {kFixedFileInfoSignature, 0x00010000, ms, ls, ms, ls, 0x3F, 0, 0x40004 /* 32-bit */, 2 /* library */, 0, 0, 0};
}

// Defines the module's version block; use once per module.
#define ZENQ_DEFINE_VERSION_BLOCK(name, major, minor, build, revision) \
  extern const VS_FIXEDFILEINFO name;                                   \
  [[gnu::section(".version_info"), gnu::used, gnu::retain]] const VS_FIXEDFILEINFO name = \
      make_fixed_file_info(major, minor, build, revision)

// The full path of the module (shared library or program) whose code holds
// address, in the system ANSI code page; the units written without the
// terminator, 0 on failure. A path longer than size - 1 is cut and gives
// ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameForAddress(const void* address, char* path, DWORD size);

// The size of the file's version block, 0 when it has none (ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_RESOURCE_TYPE_NOT_FOUND).
// handle is set to 0.
DWORD GetFileVersionInfoSizeA(const char* path, DWORD* handle);
// Copies the block (at most size bytes) into data; FALSE on failure.
BOOL GetFileVersionInfoA(const char* path, DWORD handle, DWORD size, void* data);
// "\\" gives the root fixed-information record inside block; FALSE
// (ERROR_RESOURCE_TYPE_NOT_FOUND) for another sub-block or a malformed block.
BOOL VerQueryValueA(const void* block, const char* sub_block, void** out, UINT* length);
