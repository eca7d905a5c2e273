// The desktop backend: boxes, dialogs, file dialogs and the viewer as windows
// of the user's desktop session. The toolkit lives in a module of its own
// (libzenq-gtk.so, found as the libraries of platform/library.h are), loaded
// the first time an element is to be shown, so that the component runs where
// no toolkit is installed. A module that cannot be loaded or a display that
// cannot be opened leaves every element not shown; the UI log says why
// ("unavailable").
#pragma once

#include <cstdint>
#include <string>

// Loads the module and opens the display (once per process); false with
// *why set when the desktop cannot show anything.
bool DesktopUiAvailable(std::string* why = nullptr);

// Called on the toolkit's thread each time a window is on the screen and
// drawn: its window-system identifier (the X11 window; 0 elsewhere) and its
// title. For tests that look at and answer the real windows; null clears it.
using DesktopShownHook = void (*)(void* context, std::uint64_t window, const char* title);
void SetDesktopShownHook(DesktopShownHook hook, void* context);
