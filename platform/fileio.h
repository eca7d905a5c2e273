// File access by narrow name. Inside the system a file name is narrow text in
// the calling thread's ANSI code page; the file system names files in UTF-8,
// so the name is converted here, at the open call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Opens a buffered stream as fopen does (mode "rb", "wb+", ...). The stream is
// not inherited by child processes, and a directory is not opened as a file
// (EISDIR). On failure returns null with errno set.
std::FILE* OpenAnsiFile(const char* path, const char* mode);

// The size in bytes of the file behind an open stream; false with errno set
// when it cannot be had.
bool QueryFileLength(std::FILE* stream, std::uint64_t& size);

// A file written whole in place of another: the bytes go to a temporary file
// in the destination's folder (the folder of the file a symbolic link names),
// which takes the place of the destination only when it is complete, so the
// destination holds either its old contents or all of the new ones, whatever
// fails or stops the writer. A destination that exists and is no regular
// file (a device, a pipe), or whose folder takes no new file, is written in
// place.
class FileReplacement {
 public:
  // Opens the stream as OpenAnsiFile(path, "wb+") would; stream() is null
  // with errno set when it cannot be had (EISDIR for a folder, ENOENT for a
  // missing one, ...).
  explicit FileReplacement(const char* path);
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  // Closes the stream and removes an uncommitted temporary file.
  ~FileReplacement();

  std::FILE* stream() const { return stream_; }
  // Writes out the stream's buffer, makes the data durable, closes the
  // stream and puts the file in place (with the permissions of the file it
  // replaces); false with errno set when any step fails, the destination
  // then untouched and the temporary file gone.
  bool commit();

 private:
  std::FILE* stream_ = nullptr;
  std::string temporary_;    // host name; empty when written in place
  std::string destination_;  // host name
};
