// Removal of listed certificates from the personal store: when the user is
// asked and what each answer does, the access-denied rule, and the deletion
// step's failures, checked against what the store holds afterwards.
#include "tests/certs/listing_fixture.h"

#include "control/error_table.h"
#include "encoding/codec.h"
#include "platform/com/error_info.h"

namespace listing_test {
namespace {

// The description of the calling thread's error record (empty when none).
std::u16string take_description() {
  com::Ptr<IErrorInfo> info;
  if (GetErrorInfo(0, info.out()) != S_OK || !info) return {};
  PageString d;
  info->GetDescription(d.out());
  return d.is_null() ? std::u16string() : std::u16string(d.get(), d.length());
}

class RemoveTest : public ListingTest {
 protected:
  void SetUp() override {
    ListingTest::SetUp();
    if (HasFatalFailure()) return;
    alice_ = add("Alice", {0x01});
    bob_ = add("Bob", {0x02});
  }
  void as_browser() { SetHostProgramPath(std::string("/opt/browser/iexplore.exe")); }
  com::Ptr<ICertificate> listed(LONG index) { return item(list().get(), index); }
  static HRESULT remove(ICertificate* c, bool ex, LONG opt) { return ex ? c->RemoveEx(opt) : c->Remove(); }

  std::string alice_, bob_;
};

TEST_F(RemoveTest, OutsideABrowserItDeletesAtOnce) {
  com::Ptr<ICertificates> all = list();
  com::Ptr<ICertificate> alice = item(all.get(), 1);
  ASSERT_EQ(alice->Remove(), S_OK);
  EXPECT_TRUE(log_lines().empty()) << "no box";
  EXPECT_EQ(store_serials(), (std::vector<std::string>{bob_}));
  // The object is empty now; the collection keeps it as an empty member.
  EXPECT_EQ(object(alice.get())->GetContext(), nullptr);
  LONG n = 0;
  all->get_Count(&n);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(object(item(all.get(), 1).get())->GetContext(), nullptr);
  PageString subject;
  EXPECT_EQ(alice->get_Subject(subject.out()), E_POINTER);
  // Removing again: no certificate.
  EXPECT_EQ(alice->Remove(), hresult(0x80082001));
  EXPECT_EQ(take_description(), u"0878:证书上下文无效:0x80082001(00000000)");
  EXPECT_EQ(alice->RemoveEx(1), hresult(0x80082001));
  EXPECT_EQ(take_description(), u"0924:证书上下文无效:0x80082001(00000000)");
  // RemoveEx(0) outside a browser does not ask either.
  ASSERT_EQ(listed(1)->RemoveEx(0), S_OK);
  EXPECT_TRUE(store_serials().empty());
  EXPECT_TRUE(log_lines().empty());
}

struct AskCase {
  bool browser;
  std::uint32_t safety;
  bool ex;
  LONG opt;
  std::vector<std::string> answers;
  HRESULT expected;
  const char16_t* description;  // null: success
  bool asked;
  const char* what;
};

TEST_F(RemoveTest, PromptsAndAnswers) {
  const AskCase kCases[] = {
      {true, 0, false, 0, {"yes"}, S_OK, nullptr, true, "Remove in a browser, Yes"},
      {true, 0, false, 0, {"no"}, hresult(0x80082002), u"0898:用户取消:0x80082002(00000000)", true, "Remove, No"},
      {true, 0, false, 0, {}, hresult(0x80082003), u"0903:OS return Err:0x80082003(00000000)", true,
       "Remove, the box cannot be shown"},
      {true, 0, false, 0, {"ok"}, hresult(0x80082003), u"0903:OS return Err:0x80082003(00000000)", true,
       "Remove, an answer that is no button of the box"},
      {false, 1, false, 0, {"no"}, hresult(0x80082002), u"0898:用户取消:0x80082002(00000000)", true,
       "Remove under safety options, No"},
      {false, 2, false, 0, {"yes"}, S_OK, nullptr, true, "Remove under safety options, Yes"},
      {true, 0, true, 0, {"no"}, hresult(0x80082002), u"0946:用户取消:0x80082002(00000000)", true, "RemoveEx(0), No"},
      {true, 0, true, 0, {}, hresult(0x80082003), u"0951:OS return Err:0x80082003(00000000)", true,
       "RemoveEx(0), the box cannot be shown"},
      {false, 3, true, 0, {"yes"}, S_OK, nullptr, true, "RemoveEx(0) under safety options, Yes"},
      {true, 3, true, 1, {}, S_OK, nullptr, false, "RemoveEx(1) never asks"},
      {true, 0, true, static_cast<LONG>(FUNCOPT_NOALERT), {}, S_OK, nullptr, false, "RemoveEx(FUNCOPT_NOALERT)"},
      {true, 0, true, -7, {}, S_OK, nullptr, false, "RemoveEx with any other non-zero value"},
  };
  for (const AskCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fresh profile for every case.
    ASSERT_EQ(store_serials().size(), 2u) << "left over from the last case";
    SetHostProgramPath(std::string(c.browser ? "/opt/browser/iexplore.exe" : "/usr/bin/zenq-test-host"));
    safety_options = c.safety;
    SetUiAnswers(c.answers);
    const std::size_t boxes_before = log_lines().size();
    com::Ptr<ICertificate> alice = listed(1);
    ASSERT_TRUE(alice);
    EXPECT_EQ(remove(alice.get(), c.ex, c.opt), c.expected);
    EXPECT_EQ(take_description(), c.description ? std::u16string(c.description) : std::u16string());
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), boxes_before + (c.asked ? 1 : 0));
    if (c.asked) {
      const ui_log::Json& box = lines.back();
      EXPECT_EQ(box["kind"].string, u"message_box");
      EXPECT_EQ(box["text"].string, u"当前网站正在试图删除主题为“C=CN, O=Velmo, CN=Alice”的证书。是否继续？");
      EXPECT_EQ(box["title"].string, u"证书助手");
      EXPECT_EQ(box["style"].number, 4);
      EXPECT_EQ(box["owner"].string, u"foreground");
    }
    if (c.expected == S_OK) {
      EXPECT_EQ(store_serials(), (std::vector<std::string>{bob_}));
      EXPECT_EQ(object(alice.get())->GetContext(), nullptr);
      alice_ = add("Alice", {0x01});  // back for the next case, after Bob now
      // Keep Alice first in store order for the next case's listing.
      com::Ptr<ICertificate> bob = listed(1);
      safety_options = 0;
      SetHostProgramPath(std::string("/usr/bin/zenq-test-host"));
      ASSERT_EQ(bob->RemoveEx(1), S_OK);
      bob_ = add("Bob", {0x02});
    } else {
      EXPECT_EQ(store_serials(), (std::vector<std::string>{alice_, bob_})) << "nothing deleted";
      EXPECT_NE(object(alice.get())->GetContext(), nullptr) << "the object keeps its certificate";
    }
  }
}

TEST_F(RemoveTest, ReadOnlyStoreRefusesWithTheAccessDeniedBox) {
  write_policy(false, "store-access = read-only\n");
  com::Ptr<ICertificate> alice = listed(1);
  ASSERT_EQ(store_read_only.load(), 1);
  std::filesystem::remove(dir_ + "/home/policy.conf");  // the flag alone decides
  SetForegroundMode(ForegroundMode::other);
  struct {
    bool ex;
    LONG opt;
  } calls[] = {{false, 0}, {true, 0}, {true, 1}, {true, static_cast<LONG>(FUNCOPT_NOALERT)}};
  for (auto call : calls) {
    as_browser();
    SetUiAnswers({"yes"});
    EXPECT_EQ(remove(alice.get(), call.ex, call.opt), kAccessDeniedResult);
    EXPECT_EQ(take_description(), u"ERROR_ACCESS_DENIED");
    EXPECT_EQ(store_serials(), (std::vector<std::string>{alice_, bob_}));
    EXPECT_NE(object(alice.get())->GetContext(), nullptr);
  }
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 4u) << "one access-denied box per call, no confirmation";
  for (const auto& box : lines) {
    EXPECT_EQ(box["text"].string,
              u"当前IE安全设置拒绝访问您的计算机上的证书,\n请将当前网站加入IE浏览器的可信站点,然后重新尝试.");
    EXPECT_EQ(box["title"].string, u"证书助手");
    EXPECT_EQ(box["style"].number, 0x30);
    EXPECT_EQ(box["owner"].string, u"foreground") << "owned by the foreground window of another program";
  }
  // An empty object reports the missing certificate first.
  com::Ptr<CCertificate> empty = com::make_object<CCertificate>();
  EXPECT_EQ(empty->Remove(), hresult(0x80082001));
}

TEST_F(RemoveTest, CertificateNotInThePersonalStore) {
  // A certificate that no store holds.
  CertSpec spec;
  spec.subject = {{"CN", "Stranger"}};
  spec.serial = {0x01};  // the same serial as Alice, another issuer
  spec.key = store_test::shared_key("rsa");
  store_test::Cert x = store_test::make_cert(spec);
  Bytes der = store_test::der_of(x.get());
  PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(ctx, nullptr);
  com::Ptr<CCertificate> stranger = com::make_object<CCertificate>();
  stranger->SetContext(ctx);
  CertFreeCertificateContext(ctx);
  EXPECT_EQ(stranger->Remove(), hresult(0x80082008));
  EXPECT_EQ(take_description(), u"0872:删除证书失败，没有找到证书:0x80082008(00000000)");
  EXPECT_NE(stranger->GetContext(), nullptr);
  // Asked first where the rule says so.
  as_browser();
  SetUiAnswers({"yes"});
  EXPECT_EQ(stranger->RemoveEx(0), hresult(0x80082008));
  EXPECT_EQ(log_lines().size(), 1u);
  EXPECT_EQ(store_serials(), (std::vector<std::string>{alice_, bob_}));
}

TEST_F(RemoveTest, MachineCertificatesAreLookedUpInTheUsersStore) {
  add("Machine only", {0x0a}, "MY", true);
  // The same certificate in both locations.
  CertSpec spec;
  spec.subject = {{"CN", "Both"}};
  spec.serial = {0x0b};
  spec.key = store_test::shared_key("rsa");
  store_test::Cert x = store_test::make_cert(spec);
  Bytes der = store_test::der_of(x.get());
  add_der(der, "MY", true);
  add_der(der, "MY", false);
  filter()->put_UseLocalMachineCertStore(1);
  com::Ptr<ICertificates> machine = list();
  ASSERT_EQ(serials(machine.get()), (std::vector<std::string>{"0a", "0b"}));
  EXPECT_EQ(item(machine.get(), 1)->Remove(), hresult(0x80082008));
  EXPECT_EQ(item(machine.get(), 2)->Remove(), S_OK);
  EXPECT_EQ(store_serials("MY", true), (std::vector<std::string>{"0a", "0b"})) << "the machine's store is untouched";
  EXPECT_EQ(store_serials(), (std::vector<std::string>{alice_, bob_}));
}

TEST_F(RemoveTest, OnlyTheFirstOfTwoWithTheSameIssuerAndSerialGoes) {
  // Two self-signed certificates with the same name and serial number but
  // different keys: the same certificate as far as the deletion can tell.
  CertSpec spec;
  spec.subject = {{"CN", "Twin"}};
  spec.serial = {0x33};
  spec.key = store_test::shared_key("rsa");
  Bytes first = store_test::der_of(store_test::make_cert(spec).get());
  spec.key = store_test::shared_key("rsa", 1);
  Bytes second = store_test::der_of(store_test::make_cert(spec).get());
  add_der(first);
  add_der(second);
  com::Ptr<ICertificates> all = list();
  ASSERT_EQ(serials(all.get()), (std::vector<std::string>{alice_, bob_, "33", "33"}));
  // Removing the second object deletes the first match in store order.
  ASSERT_EQ(item(all.get(), 4)->Remove(), S_OK);
  com::Ptr<ICertificates> after = list();
  ASSERT_EQ(serials(after.get()), (std::vector<std::string>{alice_, bob_, "33"}));
  PCCERT_CONTEXT left = object(item(after.get(), 3).get())->GetContext();
  EXPECT_EQ(Bytes(left->pbCertEncoded, left->pbCertEncoded + left->cbCertEncoded), second);
}

TEST_F(RemoveTest, StoreFailuresKeepTheCertificate) {
  com::Ptr<ICertificate> alice = listed(1);
  ASSERT_EQ(store_read_only.load(), 0);
  // The store became read-only after the listing: found, but the platform
  // refuses the deletion.
  write_policy(false, "store-access = read-only\n");
  EXPECT_EQ(alice->Remove(), hresult(0x80082007));
  EXPECT_EQ(take_description(), u"0867:删除证书失败:0x80082007(00000000)");
  EXPECT_NE(object(alice.get())->GetContext(), nullptr);
  std::filesystem::remove(dir_ + "/home/policy.conf");
  EXPECT_EQ(store_serials(), (std::vector<std::string>{alice_, bob_}));
  // The profile database is damaged: the key-use log, kept in it, cannot
  // record the removal, so the store is not even tried.
  std::filesystem::remove_all(dir_ + "/home");
  std::filesystem::create_directories(dir_ + "/home");
  std::ofstream(dir_ + "/home/profile.db") << std::string(4096, 'x');
  EXPECT_EQ(alice->RemoveEx(1), hresult(0x80082F01));
  EXPECT_EQ(take_description(), u"3901:写入密钥使用记录失败:0x80082f01(00000000)");
  EXPECT_NE(object(alice.get())->GetContext(), nullptr);
}

}  // namespace
}  // namespace listing_test
