/*
 * Turns C stdio calls into operations that either succeed or throw FileException with the path and
 * the system's reason. File owns one stream from its constructor to close() or its destructor, and
 * its methods report errors through fail(), which builds the text. ByteBuffer's load and save sit
 * on top: loading goes through File, saving through FileReplacement, whose commit() must come
 * last.
 */
#include "encoding/file.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/fileio.h"
#include "platform/stacktrace.h"
#include "platform/types.h"

namespace {

// strerror_r comes in two flavours; take the text from either.
[[maybe_unused]] const char* error_text(int rc, const char* buffer) { return rc == 0 ? buffer : "Unknown error"; }
[[maybe_unused]] const char* error_text(const char* text, const char*) { return text; }

NarrowString describe(int error_number) {
  char buffer[256] = "";
  return NarrowString(error_text(strerror_r(error_number, buffer, sizeof buffer), buffer));
}

// The error number arrives by value, so callers' errno is read before the string building here can
// change it.
[[noreturn]] void fail(const char* what, const NarrowString& path, int error_number) {
  NarrowString text(what);
  text += path;
  throw FileException(text.data(), error_number);
}

}  // namespace

// ---- exceptions ---------------------------------------------------------------

Exception::Exception(const char* message) : Exception("Exception", message) {}

Exception::Exception(const char* type_name, const char* message) : type_name_(type_name), message_(message) {
  // The capture keeps errno and the last error itself; skip this constructor
  // and the one that delegated to it.
  return_addresses_ = CaptureCallStack(2);
}

FileException::FileException(const char* text) : FileException(text, errno) {}

// The base starts with an empty message, filled in here as, for example, "Failed to open file
// a.txt. Reason: " plus the system's text.
FileException::FileException(const char* text, int error_number) : Exception("FileException", "") {
  message_.assign(text);
  message_ += ". Reason: ";
  message_ += describe(error_number);
}

// ---- File -----------------------------------------------------------------------

File::File(const char* path, const char* mode) : path_(path) {
  handle_ = OpenAnsiFile(path, mode);
  if (!handle_) fail("Failed to open file ", path_, errno);
}

// A failed fclose goes unnoticed here; after writing, call close() to learn whether buffered bytes
// were lost.
File::~File() {
  if (handle_) std::fclose(handle_);
}

std::uint32_t File::read(void* buffer, std::uint32_t n) {
  if (!handle_) fail("Failed to read file ", path_, EBADF);
  std::size_t got = n ? std::fread(buffer, 1, n, handle_) : 0;
  // A short count alone just means end of file; only the stream's error flag makes it a failure.
  if (std::ferror(handle_)) fail("Failed to read file ", path_, errno);
  return static_cast<std::uint32_t>(got);
}

std::uint32_t File::write(const void* bytes, std::uint32_t n) {
  if (!handle_) fail("Failed to write file ", path_, EBADF);
  std::size_t put = n ? std::fwrite(bytes, 1, n, handle_) : 0;
  if (put < n) fail("Failed to write file ", path_, errno);
  return static_cast<std::uint32_t>(put);
}

ByteBuffer File::read_all() {
  std::uint64_t size = 0;
  if (!QueryFileLength(handle_, size)) fail("Failed to get file length ", path_, errno);
  // Buffer lengths are 32-bit, so a larger size would be truncated by the cast below.
  if (size > 0xFFFFFFFFu) fail("Failed to get file length ", path_, EFBIG);
  ByteBuffer buffer;
  if (size == 0) return buffer;
  try {
    buffer.allocate(static_cast<std::uint32_t>(size));
  } catch (const std::bad_alloc&) {
    fail("Failed to read file ", path_, ENOMEM);
  }
  std::uint32_t got = read(buffer.data(), buffer.length());
  // Fewer bytes than the measured length may arrive; trimming keeps undefined bytes out of the
  // result.
  if (got < buffer.length()) buffer.resize(got);
  return buffer;
}

void File::close() {
  if (!handle_) return;
  std::FILE* f = handle_;
  // Cleared before anything can throw, so the destructor cannot close the stream a second time.
  handle_ = nullptr;
  if (std::fflush(f) != 0) {
    // fclose may overwrite errno, so the flush's error is kept first.
    int e = errno;
    std::fclose(f);
    fail("Failed to write file ", path_, e);
  }
  if (std::fclose(f) != 0) fail("Failed to write file ", path_, errno);
}

// ---- ByteBuffer's file operations -------------------------------------------

void ByteBuffer::load_from_file(const char* path) {
  File file(path, "rb");
  // Read into a local buffer, so a failure leaves this object's old bytes intact.
  ByteBuffer contents = file.read_all();
  file.close();
  *this = std::move(contents);
}

// The bytes go to a temporary file beside the destination, which replaces it
// only once all of them are written: a failed or interrupted save leaves the
// old file as it was.
void ByteBuffer::save_to_file(const char* path) const {
  const NarrowString name(path);
  FileReplacement file(path);
  if (!file.stream()) fail("Failed to open file ", name, errno);
  if (length_ && std::fwrite(data_, 1, length_, file.stream()) < length_) fail("Failed to write file ", name, errno);
  if (!file.commit()) fail("Failed to write file ", name, errno);
}
