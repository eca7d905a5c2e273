// The platform's memory services: local-memory blocks (the default allocator
// of the decoders' allocate mode) and the cryptographic services' own heap.
#pragma once

#include <cstddef>

#include "platform/types.h"

using HLOCAL = void*;
using UINT = unsigned int;

constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// A fixed block of `bytes` (zeroed with LMEM_ZEROINIT); null with
// ERROR_NOT_ENOUGH_MEMORY as the last error when none can be had. Moveable
// blocks are not supported: any flag other than the two above fails with
// ERROR_INVALID_PARAMETER.
HLOCAL LocalAlloc(UINT flags, std::size_t bytes);
// Frees a block from LocalAlloc; returns null on success (null is accepted).
HLOCAL LocalFree(HLOCAL block);

void* CryptMemAlloc(ULONG bytes);
void* CryptMemRealloc(void* block, ULONG bytes);
void CryptMemFree(void* block);
