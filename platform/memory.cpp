/*
 * Serves both the local-memory and the cryptographic block functions from the C heap, recording a
 * failed allocation as the thread's last error.
 */
#include "platform/memory.h"

#include <cstdlib>

HLOCAL LocalAlloc(UINT flags, std::size_t bytes) {
  // LMEM_FIXED is zero, so with the zeroing bit masked out any bit still set is an unsupported
  // flag.
  if ((flags & ~LMEM_ZEROINIT) != LMEM_FIXED) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A zero-byte request still gets a distinct block, as callers free it.
  void* p = (flags & LMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HLOCAL LocalFree(HLOCAL block) {
  std::free(block);
  return nullptr;
}

void* CryptMemAlloc(ULONG bytes) {
  void* p = std::malloc(bytes ? bytes : 1);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

void* CryptMemRealloc(void* block, ULONG bytes) {
  // When this fails the old block stays allocated and still belongs to the caller.
  void* p = std::realloc(block, bytes ? bytes : 1);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

void CryptMemFree(void* block) { std::free(block); }
