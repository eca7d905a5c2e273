// The common open and save file dialogs and their extended errors.
//
// The answer to a file dialog is a path (in the file system's encoding),
// "ok" (the proposed name in the file buffer, as pressing the dialog's
// button takes it) or "cancel". A relative path is taken relative to the initial folder, or the
// working directory; the default extension is added to a name without one.
// A path the dialog's flags do not allow (a missing file with
// OFN_FILEMUSTEXIST, a missing folder with OFN_PATHMUSTEXIST, a read-only
// file with OFN_NOREADONLYRETURN, a folder) is refused as the real dialog
// refuses it: the dialog stays up and takes the next answer.
//
// Results: TRUE with the full path in lpstrFile; FALSE with extended error 0
// when the user cancels; FALSE with FNERR_BUFFERTOOSMALL when the path does
// not fit nMaxFile (its size, terminator included, is then stored in the
// buffer's first two bytes); FALSE with CDERR_DIALOGFAILURE when the dialog
// cannot be shown.
#pragma once

#include "platform/ui/windows.h"

struct ModuleResources;

struct OPENFILENAMEA {
  DWORD lStructSize;
  HWND hwndOwner;
  const ModuleResources* hInstance;
  LPCSTR lpstrFilter;  // pairs of zero-terminated texts, an empty text last
  LPSTR lpstrCustomFilter;
  DWORD nMaxCustFilter;
  DWORD nFilterIndex;
  LPSTR lpstrFile;  // initial name in, chosen path out
  DWORD nMaxFile;   // bytes
  LPSTR lpstrFileTitle;
  DWORD nMaxFileTitle;
  LPCSTR lpstrInitialDir;
  LPCSTR lpstrTitle;
  DWORD Flags;
  WORD nFileOffset;
  WORD nFileExtension;
  LPCSTR lpstrDefExt;
};

struct OPENFILENAMEW {
  DWORD lStructSize;
  HWND hwndOwner;
  const ModuleResources* hInstance;
  LPCWSTR lpstrFilter;
  LPWSTR lpstrCustomFilter;
  DWORD nMaxCustFilter;
  DWORD nFilterIndex;
  LPWSTR lpstrFile;
  DWORD nMaxFile;  // units
  LPWSTR lpstrFileTitle;
  DWORD nMaxFileTitle;
  LPCWSTR lpstrInitialDir;
  LPCWSTR lpstrTitle;
  DWORD Flags;
  WORD nFileOffset;
  WORD nFileExtension;
  LPCWSTR lpstrDefExt;
};

constexpr DWORD OFN_READONLY = 0x00000001;
constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
constexpr DWORD OFN_HIDEREADONLY = 0x00000004;
constexpr DWORD OFN_NOCHANGEDIR = 0x00000008;
constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;
constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;
constexpr DWORD OFN_NOREADONLYRETURN = 0x00008000;
constexpr DWORD OFN_EXPLORER = 0x00080000;
constexpr DWORD OFN_ENABLESIZING = 0x00800000;

// Extended errors.
constexpr DWORD CDERR_DIALOGFAILURE = 0xFFFF;
constexpr DWORD CDERR_STRUCTSIZE = 0x0001;
constexpr DWORD CDERR_INITIALIZATION = 0x0002;
constexpr DWORD FNERR_SUBCLASSFAILURE = 0x3001;
constexpr DWORD FNERR_INVALIDFILENAME = 0x3002;
constexpr DWORD FNERR_BUFFERTOOSMALL = 0x3003;

BOOL GetOpenFileNameA(OPENFILENAMEA* ofn);
BOOL GetOpenFileNameW(OPENFILENAMEW* ofn);
BOOL GetSaveFileNameA(OPENFILENAMEA* ofn);
BOOL GetSaveFileNameW(OPENFILENAMEW* ofn);
// The extended error of the calling thread's last file dialog (0 after
// success or a cancel).
DWORD CommDlgExtendedError();
