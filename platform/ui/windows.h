// Windows and message boxes: the foreground window and the process that owns
// it, and MessageBoxW/MessageBoxA. What a box shows goes to the backend the
// host chose (platform/ui/settings.h) and to the UI log.
#pragma once

#include <cstdint>

#include "platform/types.h"

using UINT = unsigned int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using INT_PTR = std::intptr_t;

struct PlatformWindow;  // opaque
using HWND = PlatformWindow*;

constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

// The window the user is working in, or none (ForegroundMode decides).
HWND GetForegroundWindow();
// The thread that created the window; *process_id receives its process. An
// invalid window gives 0 (last error ERROR_INVALID_WINDOW_HANDLE) and leaves
// *process_id alone.
DWORD GetWindowThreadProcessId(HWND window, DWORD* process_id);
DWORD GetCurrentProcessId();
BOOL IsWindow(HWND window);

// Message box styles: the button set in the low four bits, the icon above.
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_RETRYCANCEL = 0x5;
constexpr UINT MB_ICONHAND = 0x10;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONEXCLAMATION = 0x30;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;
constexpr UINT MB_TYPEMASK = 0xF;
constexpr UINT MB_ICONMASK = 0xF0;
// The default button: the first unless one of these says otherwise.
constexpr UINT MB_DEFBUTTON1 = 0x000;
constexpr UINT MB_DEFBUTTON2 = 0x100;
constexpr UINT MB_DEFBUTTON3 = 0x200;
constexpr UINT MB_DEFMASK = 0xF00;

// Message box results (and the command identifiers of dialog buttons).
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Shows a modal box and returns the button pressed, or 0 when the box cannot
// be shown (no backend, no answer left, an answer that is not one of its
// buttons, an invalid owner, an unknown button set). A null caption shows the
// platform's default caption.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
// The same with text and caption in the system ANSI code page.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
