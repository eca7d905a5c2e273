// File access by narrow name. Inside the system a file name is narrow text in
// the calling thread's ANSI code page; the file system names files in UTF-8,
// so the name is converted here, at the open call.
#pragma once

#include <cstdint>
#include <cstdio>

// Opens a buffered stream as fopen does (mode "rb", "wb+", ...). The stream is
// not inherited by child processes, and a directory is not opened as a file
// (EISDIR). On failure returns null with errno set.
std::FILE* OpenAnsiFile(const char* path, const char* mode);

// The size in bytes of the file behind an open stream; false with errno set
// when it cannot be had.
bool QueryFileLength(std::FILE* stream, std::uint64_t& size);
