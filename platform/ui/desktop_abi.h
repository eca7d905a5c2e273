// The interface between the UI layer and the desktop module it loads on first
// use (libzenq-gtk.so). Plain C types only: the module links the toolkit and
// nothing of ours, so the component itself never needs the toolkit to load.
//
// Every text is UTF-8 and is shown as plain text, never interpreted as markup;
// the UI layer has already made control and direction-override characters
// visible. Button labels of dialog templates carry '&' mnemonics.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

inline constexpr std::uint32_t kZenqDesktopAbi = 2;
// The module's entry point: the table for that interface version, or null.
inline constexpr char kZenqDesktopEntry[] = "zenq_desktop_ui";

enum ZenqDesktopKind : std::int32_t {
  zenq_desktop_message_box = 0,
  zenq_desktop_dialog = 1,
  zenq_desktop_open_file = 2,
  zenq_desktop_save_file = 3,
  zenq_desktop_viewer = 4,
  zenq_desktop_question = 5,  // a yes/no question inside a file dialog
  zenq_desktop_password = 6,  // a passphrase: the text above a hidden entry, OK and Cancel
};

// Button codes are the platform's results: 1 OK, 2 Cancel, 3 Abort, 4 Retry,
// 5 Ignore, 6 Yes, 7 No.
enum ZenqDesktopIcon : std::int32_t {
  zenq_desktop_icon_none = 0,
  zenq_desktop_icon_error = 1,
  zenq_desktop_icon_question = 2,
  zenq_desktop_icon_warning = 3,
  zenq_desktop_icon_information = 4,
};

// One control of a dialog template, in pixels of the dialog's client area.
struct ZenqDesktopItem {
  std::int32_t kind;  // 0 static text, 1 edit, 2 button
  std::int32_t id;
  const char* text;
  std::int32_t x, y, width, height;
  std::uint32_t style, ex_style;
};

// A line the dialog's procedure painted (client pixels, colour 0x00BBGGRR).
struct ZenqDesktopLine {
  std::int32_t x0, y0, x1, y1;
  std::uint32_t colour;
  std::int32_t width;
};

struct ZenqDesktopRequest {
  std::uint32_t size;  // sizeof(ZenqDesktopRequest)
  std::int32_t kind;   // ZenqDesktopKind
  const char* title;   // the caption as shown (never null)
  // Message boxes, questions and the passphrase prompt: the text; the
  // viewer: its text when it has no fields; file dialogs: the proposed file
  // name.
  const char* text;
  // Message boxes: the buttons in the platform's order, the default one, the
  // icon, and whether Escape and the close box mean Cancel (or OK).
  const std::int32_t* buttons;
  std::size_t button_count;
  std::size_t default_button;
  std::int32_t icon;
  std::int32_t escape_button;  // 0: Escape and the close box do nothing
  // Dialogs: client size, font, controls, what the procedure painted.
  std::int32_t width, height;
  const char* font;
  std::int32_t point_size;
  const ZenqDesktopItem* items;
  std::size_t item_count;
  const ZenqDesktopLine* lines;
  std::size_t line_count;
  // The viewer: its fields as name and value.
  const char* const* field_names;
  const char* const* field_values;
  std::size_t field_count;
  // File dialogs: filter texts in pairs (name, patterns separated by ';'),
  // the selected pair (0-based), the initial folder (may be null), and why
  // the previous choice was refused (null: none).
  const char* const* filter;
  std::size_t filter_count;
  std::size_t filter_index;
  const char* initial_dir;
  const char* notice;
  // The language of the platform's own buttons and texts: 0 English, 1
  // Chinese.
  std::int32_t language;
};

struct ZenqDesktopReply {
  std::int32_t shown;   // 0: could not be shown (error says why)
  std::int32_t button;  // the button pressed (2: cancelled, or the close box)
  char* path;           // file dialogs: the chosen path, malloc'd (the caller frees it)
  char error[256];
  // The passphrase prompt after OK: what was typed, malloc'd; the caller
  // overwrites it before it frees it. The window's own copy is wiped.
  char* secret;
};

// Called on the toolkit's thread once a window has been drawn and is on the
// screen: its window-system identifier (X11 window, 0 elsewhere) and title.
typedef void (*ZenqDesktopShownHook)(void* context, std::uint64_t window, const char* title);

struct ZenqDesktopUi {
  std::uint32_t abi;
  // Connects to the display (once; later calls report the first outcome).
  // 0 with error filled when there is no usable display.
  std::int32_t (*open)(char* error, std::size_t error_size);
  // Shows one element modally and waits for the user; any thread may call.
  void (*show)(const ZenqDesktopRequest* request, ZenqDesktopReply* reply);
  void (*set_shown_hook)(ZenqDesktopShownHook hook, void* context);
};

typedef const ZenqDesktopUi* (*ZenqDesktopEntry)(std::uint32_t abi);

}  // extern "C"
