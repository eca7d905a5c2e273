// The task allocator: memory handed across an interface boundary (for example
// the identifier text of ProgIDFromCLSID) is allocated here and freed by the
// receiver with CoTaskMemFree.
#pragma once

#include <cstddef>

void* CoTaskMemAlloc(std::size_t size);
void* CoTaskMemRealloc(void* block, std::size_t size);
void CoTaskMemFree(void* block);  // null is allowed
