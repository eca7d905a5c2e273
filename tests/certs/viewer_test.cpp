// View: the viewer library loaded by name and shown through the UI layer
// (scripted backend, read back from the UI log); a missing library or entry
// point; the platform's library loader and the file-time conversions the
// viewer relies on.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/filetime.h"
#include "platform/library.h"
#include "platform/ui/settings.h"
#include "tests/certs/certificate_fixture.h"
#include "tests/platform/ui_log_reader.h"

namespace {

using namespace cert_test;

// Sets an environment variable for one scope and restores it.
class EnvSetting {
 public:
  // A null value means the variable is unset for the scope, not set to an empty text.
  EnvSetting(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before the change, because setenv and unsetenv may
    // invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
    // The C library takes its zone from TZ only when told to, so a change of TZ counts from here.
    // For other variables the call changes nothing.
    tzset();
  }
  // A copy would restore the variable a second time, perhaps after a later change.
  EnvSetting(const EnvSetting&) = delete;
  EnvSetting& operator=(const EnvSetting&) = delete;
  // Settings of the same name may nest: they are destroyed in reverse order, so each puts back
  // what it found and the outermost leaves the original value.
  ~EnvSetting() {
    if (saved_) setenv(name_.c_str(), saved_->c_str(), 1);
    else unsetenv(name_.c_str());
    tzset();
  }

 private:
  std::string name_;
  // Empty when the variable did not exist, which the destructor must tell apart from a variable
  // set to an empty text.
  std::optional<std::string> saved_;
};

std::string viewer_library() { return std::string(ZENQ_BINARY_DIR) + "/libcryptui.so"; }
std::string no_entry_folder() { return std::string(ZENQ_BINARY_DIR) + "/viewer-no-entry"; }

// The fixture object, and with it search_, is built before SetUp and destroyed after TearDown, so
// a library path in the caller's environment cannot redirect the viewer in these tests.
class CertificateView : public RegisteredClasses {
 protected:
  // The reset comes before the log path and the backend are chosen, so that it cannot undo them. A
  // failed assertion here keeps the test body from running.
  void SetUp() override {
    RegisteredClasses::SetUp();
    ResetHostUiSettings();
    log_ = dir_.path() + "/ui.log";
    ASSERT_TRUE(SetUiLogPath(log_));
    SetUiBackend(UiBackendKind::scripted);
  }
  void TearDown() override {
    ResetHostUiSettings();
    RegisteredClasses::TearDown();
  }
  std::vector<ui_log::Json> log_lines() {
    return ui_log::read_all_objects(log_);
  }

  store_test::TempDir dir_;
  std::string log_;
  EnvSetting search_{"ZENQ_LIBRARY_PATH", nullptr};  // the library next to the module
};

// Lower-case hex, two digits a byte with the high half first: 0x9a gives "9" and then "a". SHA-1
// yields 20 bytes, so the result has 40 characters; n carries that length, as the buffer is sized
// for the longest digest.
std::u16string sha1_hex(const Bytes& der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha1(), nullptr);
  std::u16string out;
  const char* digits = "0123456789abcdef";
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(static_cast<char16_t>(digits[md[i] >> 4]));
    out.push_back(static_cast<char16_t>(digits[md[i] & 15]));
  }
  return out;
}

TEST_F(CertificateView, ShowsTheCertificate) {
  // POSIX zone strings count hours west as positive, so CST-8 lies eight hours east of UTC. The
  // expected 08:00:00 and 20:34:56 therefore stand for 00:00:00 and 12:34:56 UTC.
  EnvSetting tz("TZ", "CST-8");
  // The answer has to be in place before View, which asks for it while it runs.
  SetUiAnswers({"ok"});
  CertificatePtr c = load("leaf");
  ASSERT_EQ(c->View(), S_OK);
  EXPECT_FALSE(take_error_record());
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto& v = lines[0];
  EXPECT_EQ(v["kind"].string, u"viewer");
  EXPECT_EQ(v["title"].string, u"证书信息");
  EXPECT_EQ(v["owner"].string, u"foreground");
  EXPECT_EQ(v["answer"].string, u"ok");
  // The whole text is compared, so the order of the lines, the line ends and the leading zeros of
  // the serial number all count. The thumbprint is computed from the fixture's own certificate and
  // need not be edited when that is made anew.
  EXPECT_EQ(v["text"].string,
            u"Subject: C=CN, O=Org, CN=Alice, OU=Dept\n"
            u"Issuer: C=CN, O=Zenq Test, OU=Issuing, CN=Zenq Test CA\n"
            u"Serial number: 009a01\n"
            u"Valid from: 2025-01-01 08:00:00\n"
            u"Valid to: 2045-06-30 20:34:56\n"
            u"Key usage: digitalSignature, nonRepudiation (c0)\n"
            u"Thumbprint (SHA-1): " +
                sha1_hex(der_of("leaf")));
}

// View returns S_OK in all rows, for "cancel" as well as for "ok"; the answer is visible only in
// the log.
TEST_F(CertificateView, KeyUsageAndOwnerVariants) {
  struct Case {
    const char* file;
    ForegroundMode foreground;
    const char* answer;
    // The hex in brackets shows the bit string's bytes, whose first usage is the top bit:
    // digitalSignature 80 and nonRepudiation 40 give c0. The ninth usage, decipherOnly, opens the
    // second byte, hence 0080 alone and ff80 for all nine.
    std::u16string usage_line;
    std::u16string owner;
  } cases[] = {
      {"ku-none", ForegroundMode::self, "cancel", u"Key usage: none\n", u"foreground"},
      {"ku-511", ForegroundMode::other, "ok",
       u"Key usage: digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment, keyAgreement, keyCertSign, "
       u"cRLSign, encipherOnly, decipherOnly (ff80)\n",
       u"none"},
      {"ku-1", ForegroundMode::none, "ok", u"Key usage: decipherOnly (0080)\n", u"none"},
      {"sm2-leaf", ForegroundMode::self, "ok", u"Key usage: digitalSignature, nonRepudiation (c0)\n", u"foreground"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file);
    // Naming the same path again has to begin an empty log, since each row expects exactly one
    // line.
    ASSERT_TRUE(SetUiLogPath(log_));
    SetForegroundMode(k.foreground);
    SetUiAnswers({k.answer});
    ASSERT_EQ(load(k.file)->View(), S_OK);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    // The expected text starts with the label and ends with the line break, so a further usage on
    // that line would make the search fail.
    EXPECT_NE(lines[0]["text"].string.find(k.usage_line), std::u16string::npos) << store_test::narrow(lines[0]["text"].string);
    EXPECT_EQ(lines[0]["owner"].string, k.owner);
    EXPECT_EQ(lines[0]["answer"].string, widen(k.answer));
  }
}

TEST_F(CertificateView, ResultOfTheViewerIsNotExamined) {
  // Nothing can answer: the viewer is not shown, View still succeeds.
  SetUiAnswers({});
  ASSERT_EQ(load("leaf")->View(), S_OK);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  // A null answer differs from "cancel": the attempt is logged although nobody replied to it.
  EXPECT_TRUE(lines[0]["answer"].is_null());
  EXPECT_FALSE(take_error_record());
}

TEST_F(CertificateView, MissingLibraryOrEntryPoint) {
  store_test::TempDir empty;
  store_test::TempDir copy;
  // The copy puts a complete viewer in a folder of its own, which the rows can place after another
  // folder in the search.
  std::filesystem::copy_file(viewer_library(), copy.path() + "/libcryptui.so");
  struct Case {
    std::string search;
    HRESULT code;
    // The leading number tells the two failures apart as the code does: 0816 when no library is
    // found, 0823 when the library lacks the entry point.
    std::u16string description;
  } cases[] = {
      {empty.path(), hresult(0x80082002), u"0816:加载运行库失败:0x80082002(00000000)"},
      {no_entry_folder(), hresult(0x80082003), u"0823:加载运行库失败:0x80082003(00000000)"},
      // The first folder that has the file is the one taken.
      {no_entry_folder() + ":" + copy.path(), hresult(0x80082003), u"0823:加载运行库失败:0x80082003(00000000)"},
      {empty.path() + ":" + copy.path(), S_OK, u""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.search);
    // This nests inside the fixture's search_ and is undone at the end of each round.
    EnvSetting search("ZENQ_LIBRARY_PATH", k.search.c_str());
    SetUiAnswers({"ok"});
    ASSERT_TRUE(SetUiLogPath(log_));
    EXPECT_EQ(load("leaf")->View(), k.code);
    auto r = take_error_record();
    // A success leaves one viewer line and no error record; a failure leaves a record and no line.
    if (k.code == S_OK) {
      EXPECT_FALSE(r);
      EXPECT_EQ(log_lines().size(), 1u);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->description, k.description);
      EXPECT_EQ(r->source, u"MirtZenq.Certificate.1");
      EXPECT_TRUE(log_lines().empty()) << "no viewer shown";
    }
  }
}

// ---- the platform's library loader ----

TEST(LibraryLoader, NamesAndSearch) {
  EnvSetting search("ZENQ_LIBRARY_PATH", nullptr);
  // The platform's names map to the file next to the module, any letter case.
  for (const char16_t* name : {u"CryptUI.dll", u"cryptui.DLL", u"CRYPTUI"}) {
    HMODULE m = LoadLibraryW(name);
    ASSERT_NE(m, nullptr) << store_test::narrow(name);
    EXPECT_NE(GetProcAddress(m, "CryptUIDlgViewCertificateW"), nullptr);
    // The last error is cleared first, so the value checked below must come from the failing
    // lookup.
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(m, "NoSuchEntry"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(FreeLibrary(m));
  }
  // A name with a folder is the path itself.
  std::string path = viewer_library();
  HMODULE m = LoadLibraryW(widen(path).c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(FreeLibrary(m));

  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(u"NoSuchZenqLibrary.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibraryW(u""), nullptr);
  EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
  EXPECT_EQ(LoadLibraryW(u"/no/such/folder/libx.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // 0xD800 is a high surrogate with no low one after it, so the name is not valid UTF-16 and has
  // no file name to stand for.
  const char16_t bad[] = {u'C', 0xD800, u'x', 0};
  EXPECT_EQ(LoadLibraryW(bad), nullptr);
}

TEST(LibraryLoader, SearchSetting) {
  store_test::TempDir dir;
  // A file of the name that is no library.
  {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // library is looked for.
    std::ofstream(dir.path() + "/libcryptui.so") << "not a library";
  }
  EnvSetting search("ZENQ_LIBRARY_PATH", dir.path().c_str());
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(u"CryptUI.dll"), nullptr);
  // The file is found but cannot be loaded, which is reported differently from a file that is not
  // there.
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);

  // Only the named folders are searched: not the module's folder, nor the
  // dynamic linker's path.
  store_test::TempDir empty;
  EnvSetting only("ZENQ_LIBRARY_PATH", empty.path().c_str());
  EXPECT_EQ(LoadLibraryW(u"CryptUI.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibraryW(u"zenq.dll"), nullptr);  // libzenq.so: loaded already, and on the run path
  EXPECT_FALSE(FreeLibrary(nullptr));
}

// ---- file times ----

FILETIME file_time(std::uint64_t v) { return {static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }

TEST(FileTimes, CalendarFields) {
  struct Case {
    // File times count ticks of 100 ns from 1601, and the second row gives the distance to 1970.
    // One second is 10000000 ticks, so the 789 ms of the third row are 7890000. Weekdays start
    // with Sunday as 0.
    std::uint64_t value;
    SYSTEMTIME fields;  // year, month, weekday, day, hour, minute, second, ms
  } cases[] = {
      {0, {1601, 1, 1, 1, 0, 0, 0, 0}},
      {116444736000000000ull, {1970, 1, 4, 1, 0, 0, 0, 0}},
      // 2024-02-29 12:34:56.789, a Thursday.
      {116444736000000000ull + 1709210096ull * 10000000ull + 7890000ull, {2024, 2, 4, 29, 12, 34, 56, 789}},
      // 2000-03-01 (after a leap day of a century divisible by 400), a Wednesday.
      {116444736000000000ull + 951868800ull * 10000000ull, {2000, 3, 3, 1, 0, 0, 0, 0}},
      {0x7FFFFFFFFFFFFFFFull, {30828, 9, 4, 14, 2, 48, 5, 477}},
  };
  for (const auto& k : cases) {
    FILETIME ft = file_time(k.value);
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << k.value;
    EXPECT_EQ(st.wYear, k.fields.wYear) << k.value;
    EXPECT_EQ(st.wMonth, k.fields.wMonth) << k.value;
    EXPECT_EQ(st.wDayOfWeek, k.fields.wDayOfWeek) << k.value;
    EXPECT_EQ(st.wDay, k.fields.wDay) << k.value;
    EXPECT_EQ(st.wHour, k.fields.wHour) << k.value;
    EXPECT_EQ(st.wMinute, k.fields.wMinute) << k.value;
    EXPECT_EQ(st.wSecond, k.fields.wSecond) << k.value;
    EXPECT_EQ(st.wMilliseconds, k.fields.wMilliseconds) << k.value;
  }
  // One tick past the last row of the table: the top bit is set, and the conversion must refuse
  // it.
  FILETIME top = file_time(0x8000000000000000ull);
  SYSTEMTIME st{};
  SetLastError(0);
  EXPECT_FALSE(FileTimeToSystemTime(&top, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(FileTimes, LocalTimeUsesTodaysOffset) {
  // 3600 seconds of 10000000 ticks.
  constexpr std::uint64_t kHour = 36000000000ull;
  const std::uint64_t base = 116444736000000000ull;
  struct Case {
    const char* tz;
    // The half-hour zone cannot be written in whole hours; its 0 is not used, and the loop checks
    // it separately.
    std::int64_t hours;
  } cases[] = {{"UTC0", 0}, {"CST-8", 8}, {"EST5", -5}, {"IST-5:30", 0}};
  for (const auto& k : cases) {
    // None of these zones has a daylight rule, so the expected offsets hold on whatever day the
    // test runs.
    EnvSetting tz("TZ", k.tz);
    FILETIME utc = file_time(base), local{};
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local)) << k.tz;
    // The high half is widened before the shift, as a 32-bit value cannot be shifted by 32.
    std::uint64_t v = (std::uint64_t{local.dwHighDateTime} << 32) | local.dwLowDateTime;
    if (std::string(k.tz) == "IST-5:30") {
      EXPECT_EQ(v, base + 11 * kHour / 2);
    } else {
      // For EST5 the unsigned difference wraps round; read as signed it is -180000000000, which is
      // -5 hours.
      EXPECT_EQ(static_cast<std::int64_t>(v - base), k.hours * static_cast<std::int64_t>(kHour)) << k.tz;
    }
  }
  // West of Greenwich the earliest file times have no local time.
  EnvSetting tz("TZ", "EST5");
  // Five hours before file time 0 would be a negative count.
  FILETIME zero = file_time(0), local{};
  EXPECT_FALSE(FileTimeToLocalFileTime(&zero, &local));
}

}  // namespace
