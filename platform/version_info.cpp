/*
 * Finds the file of a loaded module and reads a version block from a named section of an ELF file.
 * The size and data calls each open and parse the file afresh through read_version_section, so no
 * state is kept between them. The query call then works purely on the caller's copy of the block.
 * Paths cross the interface in the ANSI code page and are converted to or from UTF-8 for the file
 * system. Failures are reported through the last error.
 */
#include "platform/version_info.h"

#include <dlfcn.h>
#include <link.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ansi_text.h"
#include "platform/codepage.h"
#include "platform/unique_fd.h"

namespace {

// The block is small; anything far larger is not ours.
constexpr std::size_t kMaxBlock = 64 * 1024;
// These limits bound what is allocated from sizes the file itself declares: 65536 section headers
// of 64 bytes come to 4 MiB.
constexpr std::size_t kMaxNames = 1 << 20;
constexpr std::size_t kMaxSections = 1 << 16;

using Fd = zenq::UniqueFd;

DWORD error_from_errno(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    // Any other errno, such as ELOOP, is reported as a file without version data.
    default: return ERROR_RESOURCE_TYPE_NOT_FOUND;
  }
}

bool read_at(int fd, std::uint64_t offset, std::uint64_t size, std::uint64_t file_size, void* out) {
  // Comparing with the remainder avoids a sum that could wrap. With a 100-byte file, offset 90 and
  // size 20 fail because 20 exceeds 10.
  if (offset > file_size || size > file_size - offset) return false;
  auto* p = static_cast<char*>(out);
  std::uint64_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, p + done, static_cast<std::size_t>(size - done), static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early, for instance because it shrank after being measured;
    // retrying would loop forever.
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The narrow ANSI path as the file system's (UTF-8) name.
bool to_fs_path(const char* ansi, std::string* out) {
  const auto wide = zenq::ansi::to_utf16(ansi);
  if (!wide) return false;
  int m = WideCharToMultiByte(CP_UTF8, 0, wide->c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (m <= 0) return false;
  out->assign(static_cast<std::size_t>(m), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, wide->c_str(), -1, out->data(), m, nullptr, nullptr) <= 0) return false;
  // The length of -1 made the conversion count and write the terminator, which a std::string must
  // not hold as content.
  out->pop_back();
  return true;
}

// Reads the version section of an ELF file; false with the error value set.
bool read_version_section(const char* ansi_path, std::vector<unsigned char>* block) {
  std::string path;
  if (!ansi_path || !to_fs_path(ansi_path, &path) || path.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    SetLastError(error_from_errno(errno));
    return false;
  }
  // This moves the file position to the end, which does not matter because read_at passes explicit
  // offsets to pread.
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  // Everything wrong with the file's contents gives this one error; only a bad path or a failed
  // open reports something else.
  auto fail = [] {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
  };
  if (end <= 0) return fail();
  const auto file_size = static_cast<std::uint64_t>(end);

  Elf64_Ehdr eh;
  if (!read_at(fd.get(), 0, sizeof eh, file_size, &eh)) return fail();
  // The entry size must match Elf64_Shdr because the section table is read below straight into an
  // array of that struct.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff == 0)
    return fail();

  // Section count and name-table index, with the extended forms kept in
  // section 0 when they do not fit the header.
  Elf64_Shdr first;
  if (!read_at(fd.get(), eh.e_shoff, sizeof first, file_size, &first)) return fail();
  std::uint64_t count = eh.e_shnum ? eh.e_shnum : first.sh_size;
  std::uint64_t names_index = eh.e_shstrndx == SHN_XINDEX ? first.sh_link : eh.e_shstrndx;
  // This check comes before the allocation and the indexing below, both of which depend on it.
  if (count == 0 || count > kMaxSections || names_index >= count) return fail();

  std::vector<Elf64_Shdr> sections(static_cast<std::size_t>(count));
  if (!read_at(fd.get(), eh.e_shoff, count * sizeof(Elf64_Shdr), file_size, sections.data())) return fail();
  const Elf64_Shdr& names = sections[static_cast<std::size_t>(names_index)];
  // An empty table is refused here because table.back() needs at least one byte.
  if (names.sh_type != SHT_STRTAB || names.sh_size == 0 || names.sh_size > kMaxNames) return fail();
  std::vector<char> table(static_cast<std::size_t>(names.sh_size));
  if (!read_at(fd.get(), names.sh_offset, names.sh_size, file_size, table.data())) return fail();
  table.back() = '\0';  // every name ends inside the table

  for (const Elf64_Shdr& s : sections) {
    // The offset is checked before strcmp uses it, and the final zero set above stops the
    // comparison inside the table.
    if (s.sh_name >= table.size() || std::strcmp(table.data() + s.sh_name, kVersionSection) != 0) continue;
    // A NOBITS section has no bytes in the file. The lower limit ensures that a returned block
    // holds a whole VS_FIXEDFILEINFO. The first section with the name decides: if it is unusable,
    // the search does not go on.
    if (s.sh_type == SHT_NOBITS || s.sh_size < sizeof(VS_FIXEDFILEINFO) || s.sh_size > kMaxBlock) return fail();
    block->resize(static_cast<std::size_t>(s.sh_size));
    if (!read_at(fd.get(), s.sh_offset, s.sh_size, file_size, block->data())) return fail();
    return true;
  }
  return fail();
}

}  // namespace

// Returns the length written without the terminator, or 0 on failure. A null address, or one that
// belongs to no loaded module, also yields the program's own file.
DWORD GetModuleFileNameForAddress(const void* address, char* path, DWORD size) {
  if (!path || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  path[0] = 0;
  // The module holding the address: its link-map name, which is empty for
  // the program itself (then its file comes from /proc/self/exe).
  Dl_info info{};
  link_map* map = nullptr;
  std::string file;
  if (address && ::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) && map && map->l_name &&
      map->l_name[0]) {
    file = map->l_name;
    // A module loaded by a relative name is resolved against the current directory; if that fails,
    // the name is kept as it is.
    if (file[0] != '/') {
      char* full = ::realpath(file.c_str(), nullptr);
      if (full) {
        file = full;
        std::free(full);
      }
    }
  } else {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    // readlink writes no terminator, so the length has to come from its result.
    file.assign(buf, static_cast<std::size_t>(n));
  }
  // File system (UTF-8) name to the ANSI code page.
  int wn = MultiByteToWideChar(CP_UTF8, 0, file.c_str(), -1, nullptr, 0);
  if (wn <= 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::u16string wide(static_cast<std::size_t>(wn), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, file.c_str(), -1, wide.data(), wn);
  int an = WideCharToMultiByte(CP_ACP, 0, wide.data(), -1, nullptr, 0, nullptr, nullptr);
  if (an <= 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::string ansi(static_cast<std::size_t>(an), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), -1, ansi.data(), an, nullptr, nullptr);
  ansi.pop_back();
  // Equality is too long as well, since the terminator needs a place. With size 5, "/a/bc.so" is
  // cut to "/a/b" and 4 is returned with the error set.
  if (ansi.size() >= size) {
    std::memcpy(path, ansi.data(), size - 1);
    path[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size - 1;
  }
  std::memcpy(path, ansi.c_str(), ansi.size() + 1);
  return static_cast<DWORD>(ansi.size());
}

// Reads the whole block just to learn its size, so it fails on the same conditions as the data
// call. The handle is zeroed even when the read fails.
DWORD GetFileVersionInfoSizeA(const char* path, DWORD* handle) {
  if (handle) *handle = 0;
  std::vector<unsigned char> block;
  if (!read_version_section(path, &block)) return 0;
  return static_cast<DWORD>(block.size());
}

BOOL GetFileVersionInfoA(const char* path, DWORD, DWORD size, void* data) {
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<unsigned char> block;
  if (!read_version_section(path, &block)) return FALSE;
  // A short buffer receives only the first size bytes and the call still succeeds; bytes beyond
  // the block are left untouched.
  std::memcpy(data, block.data(), block.size() < size ? block.size() : size);
  return TRUE;
}

// Answers only the root query, a single backslash. The result points into the caller's block
// rather than to a copy, so it lasts only as long as that block.
BOOL VerQueryValueA(const void* block, const char* sub_block, void** out, UINT* length) {
  if (!block || !sub_block || !out || !length) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD signature;
  // The block comes untyped, so copying the bytes avoids relying on its alignment.
  std::memcpy(&signature, block, sizeof signature);
  if (std::strcmp(sub_block, "\\") != 0 || signature != kFixedFileInfoSignature) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  *out = const_cast<void*>(block);
  *length = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}
