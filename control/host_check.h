// When the component asks the user: the browser check, the owner of the
// prompts, the two process-wide values the prompting operations read, and the
// access-denied box.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/ui/windows.h"

// The object-safety options last set on any certificate object or control
// (bit 0x1 safe for untrusted callers, bit 0x2 safe for untrusted data).
// Written and read without a lock; the last writer wins. Zero at load.
extern std::atomic<std::uint32_t> safety_options;
// 1 when the platform refused to open the user's certificate store for
// writing. Zero at load.
extern std::atomic<std::uint8_t> store_read_only;

// Whether the host program is one of the three known browsers: its path,
// read afresh at every call (1024 units at most), through the system ANSI
// code page, lower-cased (A-Z only), matched against ".+iexplore.exe$",
// ".+firefox.exe$" and ".+chrome.exe$".
bool IsBrowserHost();

// The foreground window when it belongs to this process, else none.
HWND PromptOwnerWindow();

// The prompt condition: the host is a browser or safety_options is non-zero.
bool PromptConditionHolds();

// The access-denied box (owned by the foreground window, whatever process it
// belongs to, OK button and warning icon); its answer is ignored.
void ShowAccessDenied();
