/*
 * Collects return addresses through backtrace(), giving an empty list when max_frames is 0 or at
 * least 4096.
 */
#include "platform/stacktrace.h"

#include <execinfo.h>

#include <cerrno>

#include "platform/types.h"

__attribute__((noinline)) std::vector<std::uintptr_t> CaptureCallStack(unsigned skip, unsigned max_frames) {
  int saved_errno = errno;
  DWORD saved_error = GetLastError();
  std::vector<std::uintptr_t> addresses;
  if (max_frames > 0 && max_frames < 4096) {
    std::vector<void*> frames(static_cast<std::size_t>(max_frames) + skip + 1);
    int n = backtrace(frames.data(), static_cast<int>(frames.size()));
    // Frame 0 is this function, hence the extra one: with skip 2 the copy starts at frame 3.
    for (int i = static_cast<int>(skip) + 1; i < n; ++i) addresses.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
  }
  SetLastError(saved_error);
  errno = saved_errno;
  return addresses;
}
