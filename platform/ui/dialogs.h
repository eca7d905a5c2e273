// Modal dialog boxes built from templates held by a module, with the dialog
// procedure protocol: WM_INITDIALOG, WM_PAINT, WM_COMMAND for the buttons,
// EndDialog. The dialog's title, its first static label and the text of its
// first edit control are what the backend shows and the UI log records; the
// answers "ok" and "cancel" press the buttons with identifiers IDOK and
// IDCANCEL. The UI log calls a dialog box "sign_dialog", the system's one
// dialog.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ui/windows.h"

// Dialog units; a dialog unit is two pixels here in both directions.
struct DialogItemTemplate {
  enum class Kind { static_text, edit, button };
  Kind kind;
  int id;            // IDC_STATIC for labels that are never addressed
  const WCHAR* text;  // initial text; may be null
  short x, y, cx, cy;
  DWORD style;
  DWORD ex_style;
};

struct DialogTemplate {
  WORD id;           // resource identifier
  WORD language;     // resource language (2052 Chinese, 1024 neutral/English, ...)
  const WCHAR* title;
  const WCHAR* font;
  WORD point_size;
  short x, y, cx, cy;
  DWORD style;
  DWORD ex_style;
  const DialogItemTemplate* items;
  std::size_t item_count;
};

// A module's resources. A module handle addresses its resource table.
struct ModuleResources {
  const DialogTemplate* const* dialogs;
  std::size_t dialog_count;
};
using HINSTANCE = const ModuleResources*;

constexpr int IDC_STATIC = -1;

// Window and dialog styles used by templates.
constexpr DWORD WS_POPUP = 0x80000000u;
constexpr DWORD WS_CHILD = 0x40000000u;
constexpr DWORD WS_VISIBLE = 0x10000000u;
constexpr DWORD WS_CAPTION = 0x00C00000u;
constexpr DWORD WS_VSCROLL = 0x00200000u;
constexpr DWORD WS_SYSMENU = 0x00080000u;
constexpr DWORD WS_TABSTOP = 0x00010000u;
constexpr DWORD WS_EX_STATICEDGE = 0x00020000u;
constexpr DWORD DS_MODALFRAME = 0x0080u;
constexpr DWORD DS_SETFONT = 0x0040u;
constexpr DWORD DS_CENTER = 0x0800u;
constexpr DWORD ES_MULTILINE = 0x0004u;
constexpr DWORD ES_AUTOVSCROLL = 0x0040u;
constexpr DWORD ES_READONLY = 0x0800u;
constexpr DWORD SS_LEFTNOWORDWRAP = 0x000Cu;
constexpr DWORD SS_CENTERIMAGE = 0x0200u;
constexpr DWORD BS_PUSHBUTTON = 0x0000u;
constexpr DWORD BS_DEFPUSHBUTTON = 0x0001u;

// Messages.
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr WORD BN_CLICKED = 0;

constexpr WPARAM MAKEWPARAM(WORD low, WORD high) {
  return static_cast<WPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}
constexpr WORD LOWORD(std::uintptr_t v) { return static_cast<WORD>(v & 0xFFFFu); }
constexpr WORD HIWORD(std::uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFFu); }

// An integer resource identifier in place of a resource name.
inline LPCSTR MAKEINTRESOURCEA(WORD id) { return reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(id)); }
inline bool IS_INTRESOURCE(const void* name) { return (reinterpret_cast<std::uintptr_t>(name) >> 16) == 0; }

constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

using DLGPROC = INT_PTR (*)(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

// Runs the dialog modally and returns the value given to EndDialog; -1 when
// the dialog cannot be created or shown (template missing, no backend, no
// answer left, an answer that is neither "ok" nor "cancel"), 0 when the owner
// is not a valid window. The template is found by integer identifier in the
// module's resources.
INT_PTR DialogBoxParamA(HINSTANCE module, LPCSTR template_name, HWND owner, DLGPROC procedure, LPARAM param);
BOOL EndDialog(HWND dialog, INT_PTR result);
HWND GetDlgItem(HWND dialog, int id);
BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
// Copies at most size - 1 units and a terminator; returns the units copied.
UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int size);

// Geometry and drawing, for dialog procedures that paint.
struct RECT {
  LONG left, top, right, bottom;
};
struct POINT {
  LONG x, y;
};
struct PlatformDrawObject;  // opaque
using HDC = PlatformDrawObject*;
using HGDIOBJ = PlatformDrawObject*;
using HPEN = PlatformDrawObject*;
using COLORREF = DWORD;
constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}
struct PAINTSTRUCT {
  HDC hdc;
  BOOL fErase;
  RECT rcPaint;
};
constexpr int PS_SOLID = 0;

BOOL GetWindowRect(HWND window, RECT* rect);     // screen coordinates
BOOL ScreenToClient(HWND window, POINT* point);  // to the window's client area
// Converts count points from the client area of from to that of to (null:
// the screen); a RECT passes as two points. Returns the horizontal offset in
// the low word and the vertical in the high word, 0 on failure.
int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count);
HDC BeginPaint(HWND window, PAINTSTRUCT* paint);
BOOL EndPaint(HWND window, const PAINTSTRUCT* paint);
HPEN CreatePen(int style, int width, COLORREF colour);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
BOOL DeleteObject(HGDIOBJ object);
BOOL MoveToEx(HDC dc, int x, int y, POINT* previous);
BOOL LineTo(HDC dc, int x, int y);

// What a dialog's painting drew (client coordinates, with the pen in use), for
// checks while the dialog is up.
struct DrawnLine {
  POINT from, to;
  COLORREF colour;
  int width;
};
// Copies up to max lines drawn on the dialog so far into lines; returns how
// many were drawn in all.
std::size_t GetDrawnLines(HWND dialog, DrawnLine* lines, std::size_t max);
