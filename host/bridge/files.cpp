/*
 * Puts the user's own choice in place of the file names a page passes to certain methods. A table
 * tells which arguments of a member are files; choose() shows a dialog for each, checks the answer
 * and rewrites the argument. For a write, the member gets a temporary file beside the target, and
 * commit() later renames it over the target. The list of pending writes links these steps:
 * public_path() reads it, commit() empties it and the destructor deletes what is still on it.
 */
#include "host/bridge/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/bridge/protocol.h"
#include "platform/ui/file_dialogs.h"
#include "platform/utf.h"

namespace zenq::bridge {

namespace {

// Bit in a flags argument saying that the argument paired with it is a file name; without it
// choose() leaves that argument alone.
constexpr LONG kParamFilename = 0x1000;

struct MemberFiles {
  const char* interface_name;
  const char* member;
  std::vector<FileArgument> files;
};

// Each entry is the argument's index, its use and, where present, the index of the flags argument
// that decides whether it is a file name at all.
const std::vector<MemberFiles>& table() {
  static const std::vector<MemberFiles> kTable = {
      {"ICertificate", "SignFile", {{0, FileUse::read}}},
      {"ICertificate", "SignFileEx", {{0, FileUse::read}, {1, FileUse::write}}},
      {"ICertificate", "DecryptFileEx", {{0, FileUse::read}, {1, FileUse::write}}},
      {"ICertificate", "ExportPKCS12", {{2, FileUse::write}}},
      {"ICertificates", "EncryptFileEx", {{0, FileUse::read}, {1, FileUse::write}}},
      {"IVelmoZenq", "ImportPKCS12", {{0, FileUse::read}}},
      {"IVelmoZenq", "DecryptFileEx", {{0, FileUse::read}, {1, FileUse::write}}},
      {"IVelmoZenq", "VerifySignFromFile", {{0, FileUse::read}}},
      {"IVelmoZenq", "GetContentFromSignFile", {{0, FileUse::read}}},
      {"IVelmoZenq", "GetCertsFromSignFile", {{0, FileUse::read}}},
      {"IVelmoZenq", "VerifySignatureEx", {{0, FileUse::read, 1}, {2, FileUse::read, 3}}},
      {"IVelmoZenq", "GetContentFromSignEx", {{0, FileUse::read, 1}, {2, FileUse::write, 3}}},
  };
  return kTable;
}

bool same_name(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// The last part of a page's name: the page may only propose a file name.
std::u16string proposed_name(const com::Variant& arg) {
  // Anything but a non-null string proposes nothing, so the dialog opens with an empty name.
  VARIANT v = com::dereference(*arg);
  if (v.vt != VT_BSTR || !v.bstrVal) return {};
  std::u16string name(v.bstrVal, SysStringLen(v.bstrVal));
  // Both separators count: "..\docs/a.p7s" becomes "a.p7s", and a name ending in a separator
  // becomes empty.
  if (auto cut = name.find_last_of(u"/\\"); cut != std::u16string::npos) name.erase(0, cut + 1);
  if (name == u"." || name == u"..") name.clear();
  if (name.size() > 200) name.resize(200);
  // The string is read by its stored length, so it may hold NULs; one left in would end the name
  // early in the dialog's buffer.
  for (char16_t& c : name)
    if (c < 0x20) c = u'_';
  return name;
}

// A missing argument or one of another type counts as no flags. A number may also come as a
// double: 4096.0 gives 0x1000.
LONG flags_of(const std::vector<com::Variant>& args, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= args.size()) return 0;
  VARIANT v = com::dereference(*args[index]);
  if (v.vt == VT_I4) return v.lVal;
  if (v.vt == VT_R8) return static_cast<LONG>(static_cast<long long>(v.dblVal));
  return 0;
}

}  // namespace

std::vector<FileArgument> file_arguments(const char* interface_name, const char* member_name) {
  std::string_view iface = interface_name ? interface_name : "";
  if (iface == "IVelmoZenqExt") iface = "IVelmoZenq";
  for (const auto& row : table())
    if (iface == row.interface_name && same_name(row.member, member_name)) return row.files;
  return {};
}

// Sets *why only when it returns false. A file that doesn't exist yet is accepted for writing
// alone, and then only if its folder exists.
bool file_usable(const std::string& path, FileUse use, std::string* why) {
  struct stat st {};
  if (path.empty() || path.front() != '/') {
    *why = "the chosen path is not absolute";
    return false;
  }
  // lstat looks at the link itself, so the symbolic link test below can work; stat would follow
  // it.
  if (::lstat(path.c_str(), &st) != 0) {
    if (use == FileUse::write && errno == ENOENT) {
      std::string folder = path.substr(0, path.find_last_of('/'));
      // For "/out.bin" the part before the last slash is empty, which means the root folder.
      if (folder.empty()) folder = "/";
      struct stat dir {};
      if (::stat(folder.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode)) return true;
      *why = "the chosen file's folder does not exist";
      return false;
    }
    *why = std::string("the chosen file cannot be read: ") + std::strerror(errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    *why = "the chosen file is a symbolic link";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "the chosen file is not a regular file";
    return false;
  }
  return true;
}

// Without a commit the targets stay untouched and only the temporaries go.
FileChoices::~FileChoices() {
  for (const auto& w : writes_) ::unlink(w.temporary.c_str());
}

// Stops at the first refusal or cancelled dialog. Arguments handled before that stay rewritten,
// and their temporaries stay listed for the destructor.
HRESULT FileChoices::choose(const std::string& origin, const std::vector<FileArgument>& files,
                            std::vector<com::Variant>& args, std::string* why) {
  for (const FileArgument& f : files) {
    if (f.flag_index >= 0 && !(flags_of(args, f.flag_index) & kParamFilename)) continue;
    if (args.size() <= static_cast<std::size_t>(f.index)) args.resize(f.index + 1);
    std::u16string buffer = proposed_name(args[f.index]);
    // The buffer carries the proposed name in and the chosen path out; the zero padding ends the
    // name.
    buffer.resize(4096, u'\0');
    const std::u16string title = (f.use == FileUse::read ? u"证书助手 - 选择要读取的文件 (" : u"证书助手 - 选择要写入的文件 (") +
                                 utf::utf8_to_utf16(origin) + u")";
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.lpstrFile = buffer.data();
    ofn.nMaxFile = static_cast<DWORD>(buffer.size());
    ofn.lpstrTitle = title.c_str();
    ofn.Flags = OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY |
                (f.use == FileUse::read ? OFN_FILEMUSTEXIST : OFN_OVERWRITEPROMPT | OFN_NOREADONLYRETURN);
    BOOL chosen = f.use == FileUse::read ? GetOpenFileNameW(&ofn) : GetSaveFileNameW(&ofn);
    if (!chosen) {
      // Zero after a failed dialog means the user cancelled, which gets its own result code.
      DWORD error = CommDlgExtendedError();
      *why = error == 0 ? "no file was chosen" : "the file dialog could not be shown";
      return error == 0 ? kNoFileChosen : kFileRefused;
    }
    buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
    std::string path = utf::utf16_to_utf8(buffer);
    if (!file_usable(path, f.use, why)) return kFileRefused;
    std::string given = path;
    if (f.use == FileUse::write) {
      const std::size_t cut = path.find_last_of('/');
      // "/home/u/a.p7s" gives "/home/u/.a.p7s.zenq-XXXXXX". Being in the same folder keeps the
      // later rename within one file system.
      std::string pattern = path.substr(0, cut + 1) + "." + path.substr(cut + 1) + ".zenq-XXXXXX";
      int fd = ::mkstemp(pattern.data());
      if (fd < 0) {
        *why = std::string("no temporary file can be made beside the chosen file: ") + std::strerror(errno);
        return kFileRefused;
      }
      ::close(fd);
      writes_.push_back({pattern, path});
      given = pattern;
    }
    args[f.index] = com::Variant::from_string(utf::utf8_to_utf16(given));
  }
  return S_OK;
}

// One failed rename doesn't stop the others, and those already done stand; *why keeps the last
// failure.
bool FileChoices::commit(std::string* why) {
  bool ok = true;
  for (const auto& w : writes_) {
    if (::rename(w.temporary.c_str(), w.target.c_str()) != 0) {
      *why = std::string("the written file cannot be put in place: ") + std::strerror(errno);
      ::unlink(w.temporary.c_str());
      ok = false;
    }
  }
  // Keeps the destructor from unlinking these names. From here on public_path() can't map them
  // either, so translate paths before committing.
  writes_.clear();
  return ok;
}

// Turns a temporary's path back into the one the user chose; any other path comes back unchanged.
std::u16string FileChoices::public_path(const std::u16string& path) const {
  for (const auto& w : writes_)
    if (path == utf::utf8_to_utf16(w.temporary)) return utf::utf8_to_utf16(w.target);
  return path;
}

}  // namespace zenq::bridge
