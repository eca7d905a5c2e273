#include "control/host_check.h"

#include <string>
#include <string_view>

#include "control/prompts.h"
#include "encoding/buffer.h"
#include "encoding/pattern.h"
#include "platform/codepage.h"
#include "platform/host_path.h"

std::atomic<std::uint32_t> safety_options{0};
std::atomic<std::uint8_t> store_read_only{0};

namespace {

// The browsers' executables. The dots before "exe" are any-character dots
// and nothing anchors the start: any name that ends like theirs counts.
constexpr const char* kBrowserHostPatterns[] = {".+iexplore.exe$", ".+firefox.exe$", ".+chrome.exe$"};

constexpr int kPathUnits = 1024;
constexpr int kNarrowBytes = 1024;

int ansi_size(const WCHAR* text, int units) {
  if (units == 0) return 0;
  return WideCharToMultiByte(CP_ACP, 0, text, units, nullptr, 0, nullptr, nullptr);
}

bool is_high_surrogate(WCHAR u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(WCHAR u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The longest leading run of whole characters whose ANSI form fits in room
// bytes: the narrow buffer cuts the path at its end rather than failing.
int fitting_units(const WCHAR* text, int units, int room) {
  int size = ansi_size(text, units);
  if (size >= 0 && size <= room) return units;
  int lo = 0, hi = units;  // ansi_size(lo) fits, ansi_size(hi) does not
  while (hi - lo > 1) {
    int mid = lo + (hi - lo) / 2;
    int s = ansi_size(text, mid);
    if (s >= 0 && s <= room) lo = mid;
    else hi = mid;
  }
  if (lo > 0 && lo < units && is_high_surrogate(text[lo - 1]) && is_low_surrogate(text[lo])) --lo;
  return lo;
}

// Whether the narrow path, lower-cased, ends like a browser's executable.
bool names_a_browser(const WCHAR* wide, int units) {
  char narrow[kNarrowBytes] = {};
  int n = fitting_units(wide, units, kNarrowBytes - 1);
  if (n > 0) {
    int written = WideCharToMultiByte(CP_ACP, 0, wide, n, narrow, kNarrowBytes - 1, nullptr, nullptr);
    if (written < 0 || written > kNarrowBytes - 1) written = 0;
    narrow[written] = 0;
  }
  for (char& c : narrow)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  NarrowString host(narrow);
  for (const char* pattern : kBrowserHostPatterns)
    if (host.match(pattern, nullptr).count() > 0) return true;
  return false;
}

}  // namespace

bool IsBrowserHost() {
  WCHAR wide[kPathUnits] = {};
  GetModuleFileNameW(nullptr, wide, kPathUnits);
  wide[kPathUnits - 1] = 0;  // a path that filled the buffer is cut at its end
  int units = 0;
  while (units < kPathUnits && wide[units]) ++units;

  // The answer follows from the path and the ANSI code page it is read in
  // alone: the thread's last answer stands while both are the same.
  struct Answer {
    std::u16string path;
    UINT code_page = 0;
    bool known = false;
    bool browser = false;
  };
  thread_local Answer last;
  const std::u16string_view path(wide, static_cast<std::size_t>(units));
  const UINT code_page = GetACP();
  if (!last.known || last.code_page != code_page || last.path != path) {
    last.browser = names_a_browser(wide, units);
    last.path.assign(path);
    last.code_page = code_page;
    last.known = true;
  }
  return last.browser;
}

HWND PromptOwnerWindow() {
  HWND front = GetForegroundWindow();
  if (!front) return nullptr;
  DWORD pid = 0;
  GetWindowThreadProcessId(front, &pid);
  return pid == GetCurrentProcessId() ? front : nullptr;
}

bool PromptConditionHolds() { return safety_options.load(std::memory_order_relaxed) != 0 || IsBrowserHost(); }

void ShowAccessDenied() {
  MessageBoxW(GetForegroundWindow(), kAccessDeniedText, kPromptTitle, kAccessDeniedStyle);
}
