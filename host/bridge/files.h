// The file rules of the bridge: a page never names a file on the user's
// machine itself. Every member argument that the component would read or
// write as a file is replaced by the file the user chooses in the native
// open or save dialog (the page's name only proposed, the origin named in
// the title); links and anything but regular files are refused; a written
// file is first written to a temporary file beside it and renamed into place
// when the call succeeds.
#pragma once

#include <string>
#include <vector>

#include "platform/com/variant.h"

namespace zenq::bridge {

enum class FileUse { read, write };

// One file argument of a member: its position, and the flags argument whose
// PARAM_FILENAME bit makes it a file (-1: always a file).
struct FileArgument {
  int index;
  FileUse use;
  int flag_index = -1;
};

// The file arguments of the interface's member (names as the description
// tables spell them); empty for a member that names no file.
std::vector<FileArgument> file_arguments(const char* interface_name, const char* member_name);

// The files of one call, chosen and checked, with what must happen after it.
class FileChoices {
 public:
  FileChoices() = default;
  FileChoices(const FileChoices&) = delete;
  FileChoices& operator=(const FileChoices&) = delete;
  ~FileChoices();  // removes temporary files not committed

  // Asks the user for each file argument the call has (args in declared
  // order, as the page gave them; a missing one is proposed as no name) and
  // puts the chosen paths into args. Returns 0, kNoFileChosen or kFileRefused
  // (with *why).
  HRESULT choose(const std::string& origin, const std::vector<FileArgument>& files, std::vector<com::Variant>& args,
                 std::string* why);
  // After a successful call: renames every temporary file into place. false
  // (with *why) when one cannot be.
  bool commit(std::string* why);
  // A result text that names a temporary file names the chosen file instead.
  std::u16string public_path(const std::u16string& path) const;

 private:
  struct Pending {
    std::string temporary, target;
  };
  std::vector<Pending> writes_;
};

// The checks alone: a file to read must be a regular file reached without a
// link; a file to write must not be a link or anything but a regular file,
// and its folder must exist. false with *why.
bool file_usable(const std::string& path, FileUse use, std::string* why);

}  // namespace zenq::bridge
