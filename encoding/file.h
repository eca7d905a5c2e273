// The file layer: byte streams over buffered files, and the exceptions by
// which it reports failure. File failures travel inside the system as
// FileException; every operation catches them around its file step and
// reports its own result code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#include "encoding/buffer.h"

// A readable and writable byte stream. Streams are used through the concrete
// class that owns them, never deleted through this base.
class Stream {
 public:
  // Up to n bytes into buffer; returns how many were read.
  virtual std::uint32_t read(void* buffer, std::uint32_t n) = 0;
  // Writes n bytes; returns how many were written.
  virtual std::uint32_t write(const void* bytes, std::uint32_t n) = 0;

 protected:
  Stream() = default;
  Stream(const Stream&) = default;
  Stream& operator=(const Stream&) = default;
  ~Stream() = default;
};

// The base of the system's exceptions: a message, the name of the exception's
// type, and the call stack where it was made (recorded, never shown).
// Constructing one leaves errno and the thread's last error as they were.
class Exception : public std::exception {
 public:
  explicit Exception(const char* message);

  const char* what() const noexcept override { return message_.data(); }
  const NarrowString& type_name() const { return type_name_; }
  const NarrowString& message() const { return message_; }
  const std::vector<std::uintptr_t>& return_addresses() const { return return_addresses_; }

 protected:
  Exception(const char* type_name, const char* message);

  std::vector<std::uintptr_t> return_addresses_;
  NarrowString type_name_;
  NarrowString message_;
};

// A failure of the file layer. The message is the text followed by
// ". Reason: " and the standard library's description of the error number
// (errno at the point of construction, unless given).
class FileException : public Exception {
 public:
  explicit FileException(const char* text);
  FileException(const char* text, int error_number);
};

// A buffered file stream, opened on construction and closed when the object
// goes out of scope. The path is narrow text in the ANSI code page.
class File final : public Stream {
 public:
  // mode as for fopen: "rb", "wb+", ... Throws FileException
  // "Failed to open file <path>".
  File(const char* path, const char* mode);
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Throws "Failed to read file <path>" when the stream reports an error; a
  // short count at the end of the file is no failure.
  std::uint32_t read(void* buffer, std::uint32_t n) override;
  // Throws "Failed to write file <path>" when fewer than n bytes are taken.
  std::uint32_t write(const void* bytes, std::uint32_t n) override;
  // The whole file, by the size of the open file. Throws
  // "Failed to get file length <path>" when the size cannot be had or does not
  // fit 32 bits. If fewer bytes can be read than the size said (the file
  // shrank), the buffer holds the bytes actually read.
  ByteBuffer read_all();
  // Writes out what is buffered and closes the stream; throws
  // "Failed to write file <path>" when buffered data cannot be written.
  void close();

  const NarrowString& path() const { return path_; }

 private:
  std::FILE* handle_ = nullptr;
  NarrowString path_;
};
