// The error channel: the description format, the record's source and
// interface identity, the fallbacks, and the whole table of messages as code
// page 936 (and another code page) reads them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "control/error_report.h"
#include "control/error_table.h"
#include "control/guids.h"
#include "platform/codepage.h"
#include "platform/com/registry.h"

namespace {

// Takes ownership of the BSTR: its text is copied out and the string freed, so the caller must not
// touch or free the pointer afterwards. A null pointer and an empty string both come back as empty
// text, so a caller that cares about the difference has to test the pointer first.
std::u16string take(BSTR s) {
  // The length comes from the BSTR's own length prefix, so a null character inside the text would
  // be kept instead of ending the copy.
  std::u16string r = s ? std::u16string(s, SysStringLen(s)) : std::u16string();
  // Freeing has to follow the copy. SysFreeString accepts null, so this needs no test of its own.
  SysFreeString(s);
  return r;
}

// A copy by value of what the thread's error object held. It stays readable after the COM object
// is released and after further reports replace the thread's record.
struct Record {
  std::u16string description;
  std::u16string source;
  // Tells a null source from an empty one, which look the same once take() has turned them into
  // text.
  bool source_null = true;
  GUID guid{};
};

// Takes the thread's current record.
std::optional<Record> take_record() {
  com::Ptr<IErrorInfo> info;
  // GetErrorInfo hands the object over and clears it from the thread, so a second call without a
  // new report in between gives nullopt. With no record it answers S_FALSE, which is a success
  // code; that is why the comparison is with S_OK and not a test for failure.
  if (GetErrorInfo(0, info.out()) != S_OK) return std::nullopt;
  Record r;
  BSTR b = nullptr;
  info->GetDescription(&b);
  r.description = take(b);
  // take() has just freed this string. Without the reset, a getter that wrote nothing would leave
  // the old pointer here and it would be freed twice.
  b = nullptr;
  info->GetSource(&b);
  // Must come before take(), which frees the string and gives the same empty text for null.
  r.source_null = b == nullptr;
  r.source = take(b);
  info->GetGUID(&r.guid);
  return r;
}

// Sets ZENQ_ACP for the life of the object.
class AcpSetting {
 public:
  // A null value removes the variable instead of setting it. Objects may be nested as long as they
  // end in reverse order, since each puts back what it found: the setting a test makes for itself
  // returns to the fixture's state when the test body ends.
  explicit AcpSetting(const char* value) {
    // The old value is copied into a string because the pointer from getenv may no longer be valid
    // once setenv or unsetenv has run.
    if (const char* old = std::getenv("ZENQ_ACP")) saved_ = old;
    if (value) setenv("ZENQ_ACP", value, 1);
    else unsetenv("ZENQ_ACP");
  }
  ~AcpSetting() {
    if (saved_) setenv("ZENQ_ACP", saved_->c_str(), 1);
    else unsetenv("ZENQ_ACP");
  }

 private:
  // Empty when the variable was not set at all, which the destructor restores by unsetting it. A
  // variable set to an empty string is a different case and is kept as such.
  std::optional<std::string> saved_;
};

// The three reporting classes registered under their identifiers, as the
// module registers them, in a registry of the test's own.
class ErrorReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The swap has to come before the registrations, because register_class() writes to whichever
    // registry is current. The former one is kept for TearDown.
    previous_ = com::set_class_registry(std::shared_ptr<com::ClassRegistry>(com::make_memory_class_registry()));
    register_class(CLSID_Certificate, u"MirtZenq.Certificate.1", u"MirtZenq.Certificate");
    register_class(CLSID_Certificates, u"MirtZenq.Certificates.1", u"MirtZenq.Certificates");
    register_class(CLSID_VelmoZenqExt, u"MirtZenq.MirtZenqExt.1", u"MirtZenq.MirtZenqExt");
    // Clears a record an earlier test may have left on this thread, so that a test finds just what
    // its own reports made.
    SetErrorInfo(0, nullptr);
  }
  void TearDown() override {
    SetErrorInfo(0, nullptr);
    // Puts the former registry back, so classes registered or unregistered by a test do not reach
    // the next one.
    com::set_class_registry(previous_);
  }
  // Returns void because the ASSERT macro leaves the function with a plain return. That return
  // ends this helper and not SetUp, but GoogleTest does not run a test's body after a fatal
  // failure in SetUp.
  static void register_class(const CLSID& clsid, const char16_t* prog_id, const char16_t* independent) {
    com::ClassEntry e;
    e.clsid = clsid;
    // This versioned identifier is the one the tests expect as a record's source, for example
    // "MirtZenq.Certificate.1" and not "MirtZenq.Certificate".
    e.prog_id = prog_id;
    e.version_independent_prog_id = independent;
    ASSERT_EQ(com::class_registry()->register_class(e), S_OK);
  }

  // As a member it is in force before SetUp runs and until after TearDown, whatever the
  // environment of the test run holds.
  AcpSetting acp_{nullptr};  // the default: 936
  // Filled by SetUp and handed back by TearDown; holding it here keeps the former registry alive
  // while the test's own one is in use.
  std::shared_ptr<com::ClassRegistry> previous_;
};

// Each case checks the return value and then the record left behind. A description is the site
// padded to four places, the message, the code as eight lower-case hex digits and the extra value
// likewise in brackets: site 272, "x", 0x8008300a and 0xABCDEF12 give
// "0272:x:0x8008300a(abcdef12)".
TEST_F(ErrorReportTest, DescriptionSourceAndInterfaceOfAFormattedReport) {
  struct Case {
    ErrorSource source;
    int site;
    const char* message;
    HRESULT code;
    DWORD extra;
    std::u16string description;
    std::u16string prog_id;
  };
  // The later rows try the edges of the format. Site 5 is padded to 0005, 12345 is wider than four
  // places and is not cut, and -7 becomes -007 because the sign takes one of the four places. An
  // empty message leaves its two colons side by side.
  const Case cases[] = {
      {ErrorSource::certificate, 698, errors::certificate::CreateFromStream_0698.message, hresult(0x80082001), 0,
       u"0698:生成证书上下文失败:0x80082001(00000000)", u"MirtZenq.Certificate.1"},
      {ErrorSource::control, 1706, "testmsg", hresult(0x80082002), 0, u"1706:testmsg:0x80082002(00000000)",
       u"MirtZenq.MirtZenqExt.1"},
      {ErrorSource::certificates, 1546, errors::certificates::EncryptFileEx_1546.message, hresult(0x80082001), 0,
       u"1546:读取文件失败:0x80082001(00000000)", u"MirtZenq.Certificates.1"},
      {ErrorSource::control, 272, "x", hresult(0x8008300a), 0xABCDEF12u, u"0272:x:0x8008300a(abcdef12)",
       u"MirtZenq.MirtZenqExt.1"},
      {ErrorSource::control, 5, "", hresult(0x80004005), 0, u"0005::0x80004005(00000000)", u"MirtZenq.MirtZenqExt.1"},
      {ErrorSource::control, 12345, "m", hresult(0x80082001), 0, u"12345:m:0x80082001(00000000)",
       u"MirtZenq.MirtZenqExt.1"},
      {ErrorSource::control, -7, "m", hresult(0x80082001), 0, u"-007:m:0x80082001(00000000)",
       u"MirtZenq.MirtZenqExt.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReportFailure(c.source, c.code, c.message, c.site, c.extra), c.code);
    // Taking the record also empties the thread's slot, so a report that set nothing would fail
    // the next check instead of passing on the previous case's record.
    auto r = take_record();
    // Has to be fatal, since the lines below dereference the optional.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->description, c.description);
    EXPECT_EQ(r->source, c.prog_id);
    // The interface identifier is the same for the three sources; it is the source text that tells
    // the reporting classes apart.
    EXPECT_EQ(r->guid, IID_IVelmoZenq);
  }
}

TEST_F(ErrorReportTest, FallbacksOfSetErrorRecord) {
  // A zero code still reports, as DISP_E_EXCEPTION.
  EXPECT_EQ(ReportFailure(ErrorSource::control, S_OK, "m", 1), DISP_E_EXCEPTION);
  auto r = take_record();
  ASSERT_TRUE(r);
  // The text shows the code as it was passed, zero, while the return value is the substituted
  // DISP_E_EXCEPTION.
  EXPECT_EQ(r->description, u"0001:m:0x00000000(00000000)");

  // No memory for the converted text: E_OUTOFMEMORY and no record.
  ErrorRecordServices no_memory = PlatformErrorRecordServices();
  // Replaces one service in a local copy and keeps the platform's others, so the failure is
  // confined to calls that are given this object.
  no_memory.allocate_text = [](std::size_t) -> WCHAR* { return nullptr; };
  // Here the caller's 0x80082001 is lost: running out of memory for the text takes its place as
  // the result. The record of the previous report was already taken, so an empty slot on the next
  // line means that this call set none.
  EXPECT_EQ(SetErrorRecord(no_memory, CLSID_Certificate, "d", IID_IVelmoZenq, hresult(0x80082001)), E_OUTOFMEMORY);
  EXPECT_FALSE(take_record());

  // No record can be created: none, and the code comes back.
  ErrorRecordServices no_record = PlatformErrorRecordServices();
  no_record.create_error_info = [](ICreateErrorInfo** out) -> HRESULT {
    *out = nullptr;
    // This result does not reach the caller of SetErrorRecord, which gets its own code back. That
    // differs from the failed text allocation above.
    return E_OUTOFMEMORY;
  };
  EXPECT_EQ(SetErrorRecord(no_record, CLSID_Certificate, "d", IID_IVelmoZenq, hresult(0x80082003)),
            hresult(0x80082003));
  EXPECT_FALSE(take_record());
  // The change from zero to DISP_E_EXCEPTION applies to the return value even when no record can
  // be made.
  EXPECT_EQ(SetErrorRecord(no_record, CLSID_Certificate, "d", IID_IVelmoZenq, S_OK), DISP_E_EXCEPTION);

  // A class without a registered identifier: an empty source.
  com::class_registry()->unregister_class(CLSID_Certificates);
  // This form takes source, code, message and site from a table row, here one of the certificates
  // class that has just lost its entry.
  EXPECT_EQ(ReportFailure(errors::certificates::EncryptFileEx_1590), hresult(0x80082002));
  r = take_record();
  ASSERT_TRUE(r);
  // A missing identifier costs the record its source and nothing else: the record is still set,
  // with its full description.
  EXPECT_TRUE(r->source.empty());
  EXPECT_EQ(r->description, u"1590:写入文件失败:0x80082002(00000000)");

  // The last report wins.
  ReportFailure(errors::control::VerifyStep_1007);
  // The first record is deliberately not taken before this second report, so the check below sees
  // site 1212 and not 1007.
  ReportFailure(errors::control::VerifySignFromFile_1212);
  r = take_record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->description, u"1212:读取文件失败:0x80082001(00000000)");
}

// These two reports use a fixed text with no site or code in it, and their interface identifier is
// GUID_NULL instead of IID_IVelmoZenq.
TEST_F(ErrorReportTest, PlainReports) {
  // The result is the bare Win32 number 5, not a code with the failure bit set such as 0x80070005.
  EXPECT_EQ(ReportAccessDenied(), 5);
  auto r = take_record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->description, u"ERROR_ACCESS_DENIED");
  EXPECT_EQ(r->guid, GUID_NULL);
  EXPECT_EQ(r->source, u"MirtZenq.Certificate.1");

  // ReportSignatureError takes no code; its result follows the thread's last error, which
  // therefore has to be set right before the call.
  SetLastError(0x80090006u);
  EXPECT_EQ(ReportSignatureError(), hresult(0x80090006));
  r = take_record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->description, u"signature error");
  EXPECT_EQ(r->guid, GUID_NULL);
  EXPECT_EQ(r->source, u"MirtZenq.MirtZenqExt.1");

  // A last error of zero is reported as DISP_E_EXCEPTION, the same substitution the formatted
  // reports make for a zero code.
  SetLastError(0);
  EXPECT_EQ(ReportSignatureError(), DISP_E_EXCEPTION);
  // A small Win32 number is returned as it stands, without being turned into an HRESULT.
  SetLastError(2);
  EXPECT_EQ(ReportSignatureError(), 2);
  EXPECT_TRUE(take_record());
}

TEST_F(ErrorReportTest, MessagesAsAnotherCodePageReadsThem) {
  // Must be in place before the report, because the message bytes are converted when the record is
  // made; by the time it is taken the text is already UTF-16. The eight bytes then give eight
  // characters, where code page 936 makes four of them.
  AcpSetting western("1252");
  ReportFailure(errors::certificate::Remove_0898);
  auto r = take_record();
  ASSERT_TRUE(r);
  // The GBK bytes of "用户取消" (d3 c3 bb a7 c8 a1 cf fb) read as code page 1252.
  EXPECT_EQ(r->description, u"0898:ÓÃ»§È¡Ïû:0x80082002(00000000)");
}

// One row written out a second time, independently of the table under test. The message is UTF-16
// here while the table holds bytes, so comparing them checks the encoding as well as the wording.
// The code is unsigned so that literals from 0x80000000 up fit without a narrowing conversion.
struct ExpectedRow {
  // Points at the table's own object, so that the row can be looked up by address among those
  // AllErrorRows() returns.
  const ErrorRow* row;
  ErrorSource source;
  std::uint32_t code;
  int site;
  std::u16string_view message;
};

// A row added to or dropped from the table needs the same change here, because the test compares
// the counts; the order does not matter. Codes and messages repeat (0x80082001 stands at both 698
// and 714), and a site can occur in two classes, as 842 does for certificate and control, so it
// takes source and site together to identify a row.
const ExpectedRow kExpected[] = {
    {&errors::certificate::CreateFromStream_0698, ErrorSource::certificate, 0x80082001, 698, u"生成证书上下文失败"},
    {&errors::certificate::GetEncodedCert_0714, ErrorSource::certificate, 0x80082001, 714, u"证书上下文无效"},
    {&errors::certificate::Verify_0754, ErrorSource::certificate, 0x80082001, 754, u"证书上下文无效"},
    {&errors::certificate::Verify_0787, ErrorSource::certificate, 0x80082002, 787, u"验证有效性失败"},
    {&errors::certificate::View_0797, ErrorSource::certificate, 0x80082001, 797, u"证书上下文无效"},
    {&errors::certificate::View_0816, ErrorSource::certificate, 0x80082002, 816, u"加载运行库失败"},
    {&errors::certificate::View_0823, ErrorSource::certificate, 0x80082003, 823, u"加载运行库失败"},
    {&errors::certificate::Remove_0878, ErrorSource::certificate, 0x80082001, 878, u"证书上下文无效"},
    {&errors::certificate::Remove_0898, ErrorSource::certificate, 0x80082002, 898, u"用户取消"},
    {&errors::certificate::Remove_0903, ErrorSource::certificate, 0x80082003, 903, u"OS return Err"},
    {&errors::certificate::RemoveEx_0924, ErrorSource::certificate, 0x80082001, 924, u"证书上下文无效"},
    {&errors::certificate::RemoveEx_0946, ErrorSource::certificate, 0x80082002, 946, u"用户取消"},
    {&errors::certificate::RemoveEx_0951, ErrorSource::certificate, 0x80082003, 951, u"OS return Err"},
    {&errors::certificate::DeleteStep_0842, ErrorSource::certificate, 0x80082005, 842, u"删除证书失败，打开证书存储失败"},
    {&errors::certificate::DeleteStep_0867, ErrorSource::certificate, 0x80082007, 867, u"删除证书失败"},
    {&errors::certificate::DeleteStep_0872, ErrorSource::certificate, 0x80082008, 872, u"删除证书失败，没有找到证书"},
    {&errors::certificate::ExportPKCS12_1177, ErrorSource::certificate, 0x80082001, 1177, u"证书上下文无效"},
    {&errors::certificate::ExportPKCS12_1208, ErrorSource::certificate, 0x80082002, 1208, u"用户取消"},
    {&errors::certificate::ExportPKCS12_1211, ErrorSource::certificate, 0x80082003, 1211, u"OS ERROR"},
    {&errors::certificate::ExportPKCS12_1219, ErrorSource::certificate, 0x80082004, 1219, u"用户取消"},
    {&errors::certificate::ExportPKCS12_1222, ErrorSource::certificate, 0x80082005, 1222, u"OS ERROR"},
    {&errors::certificate::ExportPKCS12_1236, ErrorSource::certificate, 0x80082006, 1236, u"用户取消"},
    {&errors::certificate::ExportPKCS12_1241, ErrorSource::certificate, 0x80082007, 1241, u"OS ERROR"},
    {&errors::certificate::ExportPKCS12_1269, ErrorSource::certificate, 0x80082008, 1269, u"导出证书失败"},
    {&errors::certificate::ExportPKCS12_1278, ErrorSource::certificate, 0x80082009, 1278, u"写入文件失败"},
    {&errors::certificate::ExportPKCS12_1289, ErrorSource::certificate, 0x8008200a, 1289, u"密码错误， 导入证书失败"},
    {&errors::certificate::ExportPKCS12_1292, ErrorSource::certificate, 0x8008200b, 1292, u"导入证书失败"},
    {&errors::certificate::ExportPKCS12_1337, ErrorSource::certificate, 0x8008200c, 1337, u"删除证书失败"},
    {&errors::certificate::Sm2KeyExportStep_1017, ErrorSource::certificate, 0x80083001, 1017, u"导出密钥失败"},
    {&errors::certificate::Sm2KeyExportStep_1024, ErrorSource::certificate, 0x80083002, 1024, u"导出密钥失败"},
    {&errors::certificate::Sm2KeyExportStep_1033, ErrorSource::certificate, 0x80083003, 1033, u"导出密钥失败"},
    {&errors::certificate::Sm2KeyExportStep_1076, ErrorSource::certificate, 0x80083004, 1076, u"编码X509失败"},
    {&errors::certificate::Sm2KeyExportStep_1118, ErrorSource::certificate, 0x80083004, 1118, u"写入文件失败"},
    {&errors::certificate::Sm2KeyExportStep_1124, ErrorSource::certificate, 0x80083005, 1124, u"写入文件失败"},
    {&errors::certificate::SignMessage_0539, ErrorSource::certificate, 0x80082001, 539, u"证书上下文无效"},
    {&errors::certificate::SignMessage_0568, ErrorSource::certificate, 0x80082002, 568, u"用户取消"},
    {&errors::certificate::SignMessage_0577, ErrorSource::certificate, 0x80082003, 577, u"签名失败"},
    {&errors::certificate::SignLogonData_1412, ErrorSource::certificate, 0x80082001, 1412, u"证书上下文无效"},
    {&errors::certificate::SignLogonData_1425, ErrorSource::certificate, 0x80082002, 1425, u"签名失败"},
    {&errors::certificate::SignFile_1442, ErrorSource::certificate, 0x80082001, 1442, u"证书上下文无效"},
    {&errors::certificate::SignFile_1480, ErrorSource::certificate, 0x80082002, 1480, u"用户取消"},
    {&errors::certificate::SignFile_1485, ErrorSource::certificate, 0x80082003, 1485, u"OS return error"},
    {&errors::certificate::SignFile_1495, ErrorSource::certificate, 0x80082004, 1495, u"读取文件失败"},
    {&errors::certificate::SignFile_1502, ErrorSource::certificate, 0x80082005, 1502, u"签名失败"},
    {&errors::certificate::SignFileEx_1608, ErrorSource::certificate, 0x80082001, 1608, u"证书上下文无效"},
    {&errors::certificate::SignFileEx_1647, ErrorSource::certificate, 0x80082002, 1647, u"用户取消"},
    {&errors::certificate::SignFileEx_1652, ErrorSource::certificate, 0x80082003, 1652, u"OS return error"},
    {&errors::certificate::SignFileEx_1662, ErrorSource::certificate, 0x80082004, 1662, u"读取文件失败"},
    {&errors::certificate::SignFileEx_1669, ErrorSource::certificate, 0x80082005, 1669, u"签名失败"},
    {&errors::certificate::SignFileEx_1687, ErrorSource::certificate, 0x80082006, 1687, u"读取文件失败"},
    {&errors::certificate::SignMessageEx_2006, ErrorSource::certificate, 0x80082001, 2006, u"证书上下文无效"},
    {&errors::certificate::SignMessageEx_2033, ErrorSource::certificate, 0x80082002, 2033, u"用户取消"},
    {&errors::certificate::SignMessageEx_2042, ErrorSource::certificate, 0x80082003, 2042, u"签名数据失败"},
    {&errors::certificate::DecryptStep_2446, ErrorSource::certificate, 0x80083001, 2446, u"解码PKCS7失败"},
    {&errors::certificate::DecryptStep_2450, ErrorSource::certificate, 0x80083002, 2450, u"解码PKCS7失败"},
    {&errors::certificate::DecryptStep_2541, ErrorSource::certificate, 0x80083003, 2541, u"解密失败"},
    {&errors::certificate::DecryptFileEx_2558, ErrorSource::certificate, 0x80082001, 2558, u"读取文件失败"},
    {&errors::certificate::DecryptFileEx_2584, ErrorSource::certificate, 0x80082003, 2584, u"写入文件失败"},
    {&errors::certificate::DecryptMessage_2606, ErrorSource::certificate, 0x80082001, 2606, u"解码数据失败"},
    {&errors::certificates::EncryptFileEx_1546, ErrorSource::certificates, 0x80082001, 1546, u"读取文件失败"},
    {&errors::certificates::EncryptFileEx_1590, ErrorSource::certificates, 0x80082002, 1590, u"写入文件失败"},
    {&errors::certificates::EncryptMessage_1520, ErrorSource::certificates, 0x80082001, 1520, u"加密数据失败"},
    {&errors::certificates::EncryptFileEx_1570, ErrorSource::certificates, 0x80082003, 1570, u"加密文件失败"},
    {&errors::control::DecryptMessage_0272, ErrorSource::control, 0x80082001, 272, u"解码数据失败"},
    {&errors::control::ImportPKCS12_0439, ErrorSource::control, 0x80082000, 439, u"参数错误"},
    {&errors::control::ImportPKCS12_0456, ErrorSource::control, 0x80082001, 456, u"用户取消"},
    {&errors::control::ImportPKCS12_0458, ErrorSource::control, 0x80082002, 458, u"OS return error"},
    {&errors::control::ImportPKCS12_0469, ErrorSource::control, 0x80082003, 469, u"用户取消"},
    {&errors::control::ImportPKCS12_0473, ErrorSource::control, 0x80082004, 473, u"OS return error"},
    {&errors::control::ImportPKCS12_0504, ErrorSource::control, 0x80082005, 504, u"读取文件失败"},
    {&errors::control::ImportPKCS12_0514, ErrorSource::control, 0x80082006, 514, u"密码错误， 导入证书失败"},
    {&errors::control::ImportPKCS12_0516, ErrorSource::control, 0x80082007, 516, u"导入证书失败"},
    {&errors::control::DecryptFileEx_0616, ErrorSource::control, 0x80082001, 616, u"读取文件失败"},
    {&errors::control::DecryptFileEx_0655, ErrorSource::control, 0x80082003, 655, u"写入文件失败"},
    {&errors::control::GetExportPath_0699, ErrorSource::control, 0x80082001, 699, u"用户取消"},
    {&errors::control::GetExportPath_0701, ErrorSource::control, 0x80082002, 701, u"OS Error"},
    {&errors::control::SignerStep_0726, ErrorSource::control, 0x80082001, 726, u"解析p7信息失败!"},
    {&errors::control::SignerStep_0735, ErrorSource::control, 0x80082001, 735, u"解析p7信息失败!"},
    {&errors::control::SignerStep_0747, ErrorSource::control, 0x80082001, 747, u"获取p7内签名信息失败!"},
    {&errors::control::SignerStep_0756, ErrorSource::control, 0x80082001, 756, u"获取p7内签名信息失败!"},
    {&errors::control::SignerStep_0777, ErrorSource::control, 0x80082001, 777, u"查找证书时发生错误!"},
    {&errors::control::VerifyStep_0814, ErrorSource::control, 0x80083001, 814, u"解析p7信息失败!"},
    {&errors::control::VerifyStep_0827, ErrorSource::control, 0x80083002, 827, u"解析p7信息失败!"},
    {&errors::control::VerifyStep_0842, ErrorSource::control, 0x80083003, 842, u"获取p7内签名信息失败!"},
    {&errors::control::VerifyStep_0852, ErrorSource::control, 0x80083004, 852, u"获取p7内签名信息失败!"},
    {&errors::control::VerifyStep_0892, ErrorSource::control, 0x80083005, 892, u"无法找到签名原文!"},
    {&errors::control::VerifyStep_0936, ErrorSource::control, 0x80083006, 936, u"未找到进行签名的证书!"},
    {&errors::control::VerifyStep_0947, ErrorSource::control, 0x80083007, 947, u"从证书中获取SM2公钥失败!"},
    {&errors::control::VerifyStep_0984, ErrorSource::control, 0x80083008, 984, u"验证SM2签名失败!"},
    {&errors::control::VerifyStep_1007, ErrorSource::control, 0x80083009, 1007, u"验证签名失败!"},
    {&errors::control::VerifyStep_1018, ErrorSource::control, 0x8008300a, 1018, u"验证签名失败!"},
    {&errors::control::DecryptStep_1050, ErrorSource::control, 0x80083001, 1050, u"解码PKCS7失败"},
    {&errors::control::DecryptStep_1054, ErrorSource::control, 0x80083002, 1054, u"解码PKCS7失败"},
    {&errors::control::DecryptStep_1119, ErrorSource::control, 0x80083004, 1119, u"查找秘钥失败"},
    {&errors::control::DecryptStep_1127, ErrorSource::control, 0x80083005, 1127, u"解密失败"},
    {&errors::control::VerifySignFromFile_1212, ErrorSource::control, 0x80082001, 1212, u"读取文件失败"},
    {&errors::control::ContentStep_1252, ErrorSource::control, 0x80083001, 1252, u"解析p7信息失败"},
    {&errors::control::ContentStep_1263, ErrorSource::control, 0x80083002, 1263, u"解析p7信息失败"},
    {&errors::control::ContentStep_1276, ErrorSource::control, 0x80083003, 1276, u"获取p7内签名信息失败!"},
    {&errors::control::ContentStep_1287, ErrorSource::control, 0x80083004, 1287, u"获取p7内签名信息失败!"},
    {&errors::control::ContentStep_1296, ErrorSource::control, 0x80083005, 1296, u"无法找到签名原文!"},
    {&errors::control::GetContentFromSignFile_1331, ErrorSource::control, 0x80082001, 1331, u"读取文件失败"},
    {&errors::control::GetCertsFromSignFile_1419, ErrorSource::control, 0x80082001, 1419, u"读取文件失败"},
    {&errors::control::VerifySignatureEx_1532, ErrorSource::control, 0x80082001, 1532, u"从文件读取原文失败"},
    {&errors::control::VerifySignatureEx_1534, ErrorSource::control, 0x80082002, 1534, u"参数2错误"},
    {&errors::control::VerifySignatureEx_1543, ErrorSource::control, 0x80082003, 1543, u"从文件读取签名失败"},
    {&errors::control::GetContentFromSignEx_1604, ErrorSource::control, 0x80082003, 1604, u"从文件读取签名失败"},
    {&errors::control::GetContentFromSignEx_1648, ErrorSource::control, 0x80082003, 1648, u"写入文件失败"},
    {&errors::control::HashData_1706, ErrorSource::control, 0x80082002, 1706, u"testmsg"},
    {&errors::control::Pkcs12ReadStep_1788, ErrorSource::control, 0x80082011, 1788, u"打开证书文件错误"},
    {&errors::control::Pkcs12ReadStep_1794, ErrorSource::control, 0x80082012, 1794, u"解析P12证书失败"},
    {&errors::control::Pkcs12ReadStep_1801, ErrorSource::control, 0x80082013, 1801, u"解析P12证书失败"},
    {&errors::control::Pkcs12ReadStep_1815, ErrorSource::control, 0x80082014, 1815, u"构造X509失败"},
    {&errors::control::Sm2KeyPairImportStep_1940, ErrorSource::control, 0x80082011, 1940, u"打开证书文件错误"},
    {&errors::control::Sm2KeyPairImportStep_1946, ErrorSource::control, 0x80082012, 1946, u"解析p12证书失败"},
    {&errors::control::Sm2KeyPairImportStep_1956, ErrorSource::control, 0x80082013, 1956, u"解析P12证书失败"},
    {&errors::control::Sm2KeyPairImportStep_1961, ErrorSource::control, 0x80082024, 1961, u"安装证书失败"},
    {&errors::control::Sm2KeyPairImportStep_1962, ErrorSource::control, 0x80082015, 1962, u"安装证书失败"},
    {&errors::control::Sm2KeyPairImportStep_1963, ErrorSource::control, 0x80082020, 1963, u"获取私钥失败"},
    {&errors::control::Sm2KeyPairImportStep_1964, ErrorSource::control, 0x80082021, 1964, u"获取私钥失败"},
    {&errors::control::Sm2KeyPairImportStep_1965, ErrorSource::control, 0x80082022, 1965, u"获取私钥失败"},
    {&errors::control::Sm2KeyPairImportStep_1966, ErrorSource::control, 0x80082016, 1966, u"解析私钥失败"},
    {&errors::control::Sm2KeyPairImportStep_1967, ErrorSource::control, 0x80082017, 1967, u"导入私钥失败"},
    {&errors::control::Sm2KeyPairImportStep_1968, ErrorSource::control, 0x80082018, 1968, u"导入私钥失败"},
    {&errors::control::Sm2KeyPairImportStep_1969, ErrorSource::control, 0x80082019, 1969, u"导入私钥失败"},
    {&errors::control::Sm2KeyPairImportStep_1970, ErrorSource::control, 0x80082016, 1970, u"解析私钥失败"},
    {&errors::control::Sm2KeyPairImportStep_1971, ErrorSource::control, 0x80082023, 1971, u"构造私钥失败"},
    {&errors::certificate::ExportPKCS12_1250, ErrorSource::certificate, 0x8008200d, 1250, u"证书没有对应的私钥"},
    {&errors::certificate::ExportPKCS12_1300, ErrorSource::certificate, 0x8008200e, 1300, u"删除原私钥失败"},
    {&errors::certificate::Sm2KeyExportStep_1040, ErrorSource::certificate, 0x80083006, 1040, u"设置私钥不可导出失败"},
    {&errors::certificate::KeyLog_3901, ErrorSource::certificate, 0x80082f01, 3901, u"写入密钥使用记录失败"},
    {&errors::control::KeyLog_3902, ErrorSource::control, 0x80082f01, 3902, u"写入密钥使用记录失败"},
};

// Converts in two calls, one for the size and one for the text. The length of -1 makes both count
// the terminator: the eight bytes of "用户取消" give n = 5, and four characters are left once the
// terminator is dropped. An empty message gives n = 1 and so an empty string.
std::u16string from_gbk(const char* bytes) {
  // The code page is named outright, so the result does not depend on ZENQ_ACP. The table tests
  // need that, as they run without the fixture that sets it.
  int n = MultiByteToWideChar(936, 0, bytes, -1, nullptr, 0);
  std::u16string out(static_cast<std::size_t>(n), u'\0');
  MultiByteToWideChar(936, 0, bytes, -1, out.data(), n);
  // Without this the result would be one null character longer than the expected text and compare
  // unequal. The guard covers a failed conversion, where n is 0 and pop_back on an empty string
  // would be undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

// Compares in both directions: each expected row must be in the table with the same contents, and
// the final count shows that the table has no row the list lacks.
TEST(ErrorTable, EveryMessageReadsAsItsChineseTextInCodePage936) {
  // A set of addresses, so a row that AllErrorRows() gave twice would count once here. The test
  // below notices that case, since the second copy repeats its source and site.
  std::set<const ErrorRow*> listed(AllErrorRows().begin(), AllErrorRows().end());
  for (const auto& e : kExpected) {
    // Adds the site to any failure message from this pass of the loop, as the checks below do not
    // otherwise say which row they were on.
    SCOPED_TRACE(e.site);
    EXPECT_EQ(e.row->source, e.source);
    // HRESULT is signed, so these codes are negative numbers; the cast lets them be compared with
    // the unsigned literals.
    EXPECT_EQ(static_cast<std::uint32_t>(e.row->code), e.code);
    EXPECT_EQ(e.row->site, e.site);
    EXPECT_EQ(from_gbk(e.row->message), e.message);
    EXPECT_TRUE(listed.count(e.row)) << e.row->operation;
    // Codes are failure codes of the operations (0x80082xxx) and the shared
    // cryptographic steps (0x80083xxx).
    EXPECT_TRUE((e.code & 0xFFFFF000u) == 0x80082000u || (e.code & 0xFFFFF000u) == 0x80083000u);
  }
  // Together with the lookups in the loop, equal sizes mean equal contents. This relies on
  // kExpected naming each row once.
  EXPECT_EQ(listed.size(), std::size(kExpected));
}

TEST(ErrorTable, SitesNameOnePlaceEach) {
  // Within one reporting class every site is its own; the sites chosen for
  // the SM2 key-pair import step are distinct from every other site.
  std::map<std::pair<ErrorSource, int>, const ErrorRow*> seen;
  // Ignores the source and keeps repeats, so it can tell how often a number occurs across the
  // classes.
  std::multiset<int> all_sites;
  for (const ErrorRow* row : AllErrorRows()) {
    // emplace does not overwrite; its second value is false when the pair is already taken, and
    // that is what fails the check.
    EXPECT_TRUE(seen.emplace(std::make_pair(row->source, row->site), row).second) << row->site;
    // With the upper bound below, this keeps a site at exactly four digits in a description. A
    // negative site would show a sign, and 12345 would widen the field.
    EXPECT_GE(row->site, 0);
    EXPECT_LE(row->site, 9999);
    all_sites.insert(row->site);
  }
  // A second pass is needed because a count is final only after the first loop has entered every
  // row.
  for (const ErrorRow* row : AllErrorRows()) {
    // The string_view makes this a comparison of text and not of pointers. The limit leaves out
    // sites 1940, 1946 and 1956 of the same step, so the check covers 1961 to 1971.
    if (std::string_view(row->operation) == "Sm2KeyPairImportStep" && row->site > 1956) {
      // The count includes the row itself, so 1 means that no other row in any class uses the
      // number.
      EXPECT_EQ(all_sites.count(row->site), 1u) << row->site;
    }
  }
}

}  // namespace
