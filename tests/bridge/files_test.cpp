// The file rules: which members name files, what a chosen file must be, and
// writes that land only when the call succeeds.
#include "host/bridge/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "host/bridge/protocol.h"
#include "platform/utf.h"
#include "tests/bridge/bridge_fixture.h"

namespace {

using namespace zenq::bridge;

// A file that cannot be opened reads as an empty string, so a missing target matches neither "old"
// nor "new" in the commit test.
std::string read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The length comes from the BSTR itself, so embedded nulls survive the conversion. The variant
// must already hold a string: its type is not checked here.
std::string text_of(const com::Variant& v) {
  return zenq::utf::utf16_to_utf8(std::u16string((*v).bstrVal, SysStringLen((*v).bstrVal)));
}

TEST(BridgeFileMembers, EveryFileMemberIsListed) {
  struct Case {
    const char* iface;
    const char* member;
    std::size_t files;
  } cases[] = {
      {"ICertificate", "SignFile", 1},        {"ICertificate", "SignFileEx", 2},
      {"ICertificate", "DecryptFileEx", 2},   {"ICertificate", "ExportPKCS12", 1},
      {"ICertificates", "EncryptFileEx", 2},  {"IVelmoZenq", "ImportPKCS12", 1},
      {"IVelmoZenqExt", "ImportPKCS12", 1},   {"IVelmoZenq", "VerifySignFromFile", 1},
      {"IVelmoZenq", "GetContentFromSignFile", 1}, {"IVelmoZenq", "GetCertsFromSignFile", 1},
      {"IVelmoZenq", "VerifySignatureEx", 2}, {"IVelmoZenq", "GetContentFromSignEx", 2},
      {"ICertificate", "SignMessage", 0},     {"IVelmoZenq", "GetContentFromSignStr", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(file_arguments(c.iface, c.member).size(), c.files) << c.member;
  // The count alone would not show that the second file is an output, nor that it depends on a
  // flag. The flag's position counts from zero, so 3 is the fourth argument.
  auto ex = file_arguments("IVelmoZenq", "GetContentFromSignEx");
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[1].use, FileUse::write);
  EXPECT_EQ(ex[1].flag_index, 3);
}

TEST_F(BridgeTest, ChosenFilesMustBeRegularFilesReachedWithoutLinks) {
  const std::string file = dir_ + "/a.txt", link = dir_ + "/link", fifo = dir_ + "/fifo";
  std::ofstream(file) << "x";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string why;
  EXPECT_TRUE(file_usable(file, FileUse::read, &why)) << why;
  EXPECT_TRUE(file_usable(file, FileUse::write, &why)) << why;
  EXPECT_TRUE(file_usable(dir_ + "/new.txt", FileUse::write, &why)) << why;
  // The link points at the regular file accepted above, so its refusal is about the link itself
  // and not its target. The fifo has no writer: a check that opened it for reading in blocking
  // mode would hang here.
  struct Refused {
    std::string path;
    FileUse use;
    const char* why;
  } refused[] = {
      {link, FileUse::read, "symbolic link"}, {link, FileUse::write, "symbolic link"},
      {fifo, FileUse::read, "not a regular"}, {dir_, FileUse::read, "not a regular"},
      {dir_ + "/missing", FileUse::read, "cannot be read"}, {dir_ + "/no/such.txt", FileUse::write, "folder"},
      {"relative.txt", FileUse::read, "absolute"},
  };
  for (const Refused& r : refused) {
    why.clear();
    EXPECT_FALSE(file_usable(r.path, r.use, &why)) << r.path;
    EXPECT_NE(why.find(r.why), std::string::npos) << r.path << ": " << why;
  }
}

TEST_F(BridgeTest, AWrittenFileLandsOnlyOnCommit) {
  const std::string target = dir_ + "/out.p7s";
  std::ofstream(target) << "old";
  // The uncommitted round has to come first. It expects "old" to survive, and the committed round
  // replaces that content for good.
  for (bool commit : {false, true}) {
    answer({target});
    std::string temporary;
    {
      // The inner scope ends the life of the choices before the target is examined, so the round
      // without a commit shows what destruction alone does with the temporary file.
      FileChoices files;
      std::vector<com::Variant> args(3);
      args[0] = com::Variant::from_string(u"../../home/user/.bashrc");
      std::string why;
      ASSERT_EQ(files.choose("https://a.example", {{1, FileUse::write}}, args, &why), S_OK) << why;
      temporary = text_of(args[1]);
      EXPECT_NE(temporary, target);
      // A find from the end limited to position 0 is a prefix test. The temporary file must sit in
      // the target's own folder, under a name made from the target's with a leading dot.
      EXPECT_EQ(temporary.rfind(dir_ + "/.out.p7s.zenq-", 0), 0u) << temporary;
      EXPECT_EQ(text_of(args[0]), "../../home/user/.bashrc");  // not a file argument: left alone
      std::ofstream(temporary) << "new";
      // The component works on the temporary path, and this maps it back to the path the user
      // chose.
      EXPECT_EQ(zenq::utf::utf16_to_utf8(files.public_path(zenq::utf::utf8_to_utf16(temporary))), target);
      if (commit) {
        EXPECT_TRUE(files.commit(&why)) << why;
      }
    }
    EXPECT_EQ(read(target), commit ? "new" : "old");
    EXPECT_FALSE(std::filesystem::exists(temporary));
  }
}

TEST_F(BridgeTest, FileChoiceOutcomes) {
  const std::string file = dir_ + "/in.txt", link = dir_ + "/in.link";
  std::ofstream(file) << "x";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  struct Case {
    std::vector<std::string> answers;
    LONG flags;
    HRESULT result;
  } cases[] = {
      {{file}, 0, S_OK},
      {{"cancel"}, 0, kNoFileChosen},
      {{link}, 0, kFileRefused},
      {{}, 0, kFileRefused},  // nothing can be shown
  };
  for (const Case& c : cases) {
    answer(c.answers);
    FileChoices files;
    std::vector<com::Variant> args(1);
    // The page's own path must not decide which file is used: on success the argument holds the
    // scripted answer instead.
    args[0] = com::Variant::from_string(u"/etc/passwd");
    std::string why;
    EXPECT_EQ(files.choose("https://a.example", {{0, FileUse::read}}, args, &why), c.result) << why;
    if (c.result == S_OK) {
      EXPECT_EQ(text_of(args[0]), file);
    }
  }
  // A PARAM_FILENAME argument is a file only with the flag.
  answer({});
  FileChoices files;
  std::vector<com::Variant> args(2);
  args[0] = com::Variant::from_string(u"data");
  args[1] = com::Variant::from_long(0x2000);
  std::string why;
  // With no scripted answers any question would end in kFileRefused, as in the last case above.
  // S_OK therefore shows that none was asked, and the argument keeps its text.
  EXPECT_EQ(files.choose("https://a.example", {{0, FileUse::read, 1}}, args, &why), S_OK);
  EXPECT_EQ(text_of(args[0]), "data");
}

}  // namespace
