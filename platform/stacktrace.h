// Call-stack capture for diagnostics. The addresses are recorded for whoever
// examines a failure in a debugger or core file; they are never shown.
#pragma once

#include <cstdint>
#include <vector>

// The return addresses of the calling thread's stack, innermost first,
// leaving out this routine itself and the `skip` frames above it. Neither
// errno nor the thread's last error is disturbed.
std::vector<std::uintptr_t> CaptureCallStack(unsigned skip, unsigned max_frames = 62);
