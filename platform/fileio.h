// File access by narrow name. Inside the system a file name is narrow text in
// the calling thread's ANSI code page; the file system names files in UTF-8,
// so the name is converted here, at the open call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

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

// ---------------------------------------------------------------------------
// Temporary files by host name (UTF-8).
//
// A writer that builds a file under a temporary name and renames it into
// place leaves the temporary behind when it is killed. The system's
// temporaries are named "<base>.new.<pid>" (optionally followed by ".<more>")
// and held locked (flock) by their writer while they are open, so that a
// later process can tell a dead writer's leftovers from a live writer's work.

// This process's temporary name for path: path + ".new." + its pid.
std::string TemporaryNameFor(const std::string& path);

// Makes the temporary file name (it must not exist; never through a
// symbolic link) with the permission bits mode and takes its lock; the
// descriptor, or -1 with errno set.
int CreateTemporaryFile(const std::string& name, mode_t mode);

// The writer's pid of a folder entry named "<base>.new.<pid>[.<more>]": the
// pid, or -1 when the name is not a temporary of base.
long TemporaryOwner(std::string_view name, std::string_view base);

// Whether the process pid no longer exists (false when it exists or cannot
// be told).
bool ProcessIsGone(long pid);

// Removes the leftovers of dead writers from folder: entries for which
// owner_of gives a pid whose process is gone, or 0 (the caller knows that no
// writer of that entry is alive; -1: not ours). Only entries of
// this user are touched and symbolic links never followed; a file is
// removed only when no one holds its lock, a folder (only when folders is
// set: the caller's temporaries are folders) with all it holds.
void RemoveStaleTemporaries(const std::string& folder, const std::function<long(std::string_view)>& owner_of,
                            bool folders = false);

// A lock file (flock) held while this lives. The file goes with its last
// user, so that a folder not in use holds none: a user that finds, once it
// holds the lock, that the file it locked no longer bears the name starts
// again. ok() is false with errno set when the lock cannot be had.
class LockFile {
 public:
  LockFile(std::string path, int how);  // how: LOCK_SH or LOCK_EX
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();
  bool ok() const { return fd_ >= 0; }

 private:
  bool still_named() const;
  std::string path_;
  int fd_ = -1;
};
