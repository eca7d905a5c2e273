// What LeakSanitizer is told to let pass in processes that load the desktop
// module: the toolkit and the libraries below it keep caches (fonts, types,
// the display connection) for the life of the process.
#pragma once

inline constexpr char kToolkitLeakSuppressions[] =
    "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
    "leak:libfontconfig.so\nleak:libX11.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\n"
    "leak:libgdk_pixbuf\nleak:libatk\nleak:libepoxy\nleak:libxkbcommon\nleak:libdbus\n";

// A test program that loads the module names them as its defaults.
#define ZENQ_TOOLKIT_LEAKS_ARE_EXPECTED \
  extern "C" const char* __lsan_default_suppressions() { return kToolkitLeakSuppressions; }
