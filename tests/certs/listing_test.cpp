// The control's store properties over a real profile: store order, the four
// properties, the store location, the read-only fallback, the box when no
// store opens, and listings that outlive the next one.
#include "tests/certs/listing_fixture.h"

#include "certs/cert_store.h"
#include "control/prompts.h"

namespace listing_test {
namespace {

const char* const kProperties[] = {"MyCertificates", "RootCertificates", "CACertificates", "OtherCertificates"};

TEST_F(ListingTest, EveryPropertyListsThePersonalStoreInStoreOrder) {
  // Serials added out of numeric order: the listing follows the store.
  std::vector<std::string> added = {add("Carol", {0x30}), add("Alice", {0x10}), add("Bob", {0x20})};
  add("Root", {0x77}, "ROOT");
  add("Intermediate", {0x78}, "CA");
  add("Other", {0x79}, "ADDRESSBOOK");
  ASSERT_EQ(store_serials(), added);
  for (const char* p : kProperties) {
    com::Ptr<ICertificates> c = list(p);
    ASSERT_TRUE(c) << p;
    EXPECT_EQ(serials(c.get()), added) << p << " lists \"MY\" whatever its name says";
  }
  // The same with a filter object that sets no criterion.
  ASSERT_NE(filter(), nullptr);
  for (const char* p : kProperties) EXPECT_EQ(serials(list(p).get()), added) << p;
  EXPECT_TRUE(log_lines().empty()) << "a listing shows nothing";
  EXPECT_EQ(store_read_only.load(), 0);
}

TEST_F(ListingTest, EmptyOrMissingProfileGivesAnEmptyCollection) {
  com::Ptr<ICertificates> c = list();
  ASSERT_TRUE(c);
  LONG n = -1;
  EXPECT_EQ(c->get_Count(&n), S_OK);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(control_->get_MyCertificates(nullptr), E_POINTER);
}

TEST_F(ListingTest, CollectionIndicesAndResultCodes) {
  add("Alice", {0x01});
  add("Bob", {0x02});
  com::Ptr<ICertificates> c = list();
  com::Variant v;
  EXPECT_EQ(c->get_Item(0, v.get()), E_INVALIDARG);
  EXPECT_EQ(c->get_Item(3, v.get()), E_FAIL);
  EXPECT_EQ(c->get_Item(1, nullptr), E_POINTER);
  EXPECT_EQ(c->get_Count(nullptr), E_POINTER);
  EXPECT_EQ(c->get__NewEnum(nullptr), E_POINTER);
  // Item counts from 1, Remove from 0: both name the first member.
  EXPECT_EQ(serial_of(object(item(c.get(), 1).get())->GetContext()), "01");
  EXPECT_EQ(c->Remove(2), E_INVALIDARG);
  EXPECT_EQ(c->Remove(-1), E_INVALIDARG);
  EXPECT_EQ(c->Remove(0), S_OK);
  EXPECT_EQ(serials(c.get()), (std::vector<std::string>{"02"}));
  // Removing from the page's collection changes neither the store nor the
  // next listing.
  EXPECT_EQ(serials(list().get()), (std::vector<std::string>{"01", "02"}));
}

TEST_F(ListingTest, EarlierListingsStayUsable) {
  add("Alice", {0x01});
  add("Bob", {0x02});
  com::Ptr<ICertificates> first = list();
  com::Ptr<ICertificate> alice = item(first.get(), 1);
  com::Ptr<ICertificates> second = list();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(com::same_object(first.get(), second.get())) << "every read makes a new collection";
  EXPECT_FALSE(com::same_object(alice.get(), item(second.get(), 1).get())) << "and new certificate objects";
  // The first listing's store object is gone; its members hold their own
  // certificates.
  EXPECT_EQ(serials(first.get()), (std::vector<std::string>{"01", "02"}));
  // Even after the control is gone.
  control_.reset();
  EXPECT_EQ(serials(first.get()), (std::vector<std::string>{"01", "02"}));
  ASSERT_TRUE(alice);
  EXPECT_EQ(serial_of(object(alice.get())->GetContext()), "01");
  PCCERT_CONTEXT held = object(alice.get())->GetContext();
  ASSERT_NE(held, nullptr);
  EXPECT_GT(held->cbCertEncoded, 0u);
}

TEST_F(ListingTest, CertificateObjectsCarryLanguageAndLocation) {
  add("Alice", {0x01});
  add("Machine", {0x09}, "MY", true);
  com::Ptr<ICertificate> chinese = item(list().get(), 1);
  PageString en(SysAllocString(u"en"));
  ASSERT_EQ(control_->put_LangCode(en.get()), S_OK);
  com::Ptr<ICertificate> english = item(list().get(), 1);
  EXPECT_EQ(object(chinese.get())->language(), 0);
  EXPECT_EQ(object(english.get())->language(), 1);
  EXPECT_EQ(object(english.get())->machine(), 0);

  filter()->put_UseLocalMachineCertStore(1);
  com::Ptr<ICertificate> machine = item(list().get(), 1);
  ASSERT_TRUE(machine);
  EXPECT_EQ(serial_of(object(machine.get())->GetContext()), "09");
  EXPECT_EQ(object(machine.get())->machine(), 1);
  EXPECT_EQ(object(chinese.get())->language(), 0) << "an earlier listing keeps its language";
}

TEST_F(ListingTest, UseLocalMachineCertStoreSelectsTheMachineLocation) {
  add("User", {0x01});
  add("Machine one", {0x0a}, "MY", true);
  add("Machine two", {0x0b}, "MY", true);
  CCertFilter* f = filter();
  for (LONG value : {1L, -1L, 42L}) {
    f->put_UseLocalMachineCertStore(value);
    for (const char* p : kProperties)
      EXPECT_EQ(serials(list(p).get()), (std::vector<std::string>{"0a", "0b"})) << p << " " << value;
  }
  f->put_UseLocalMachineCertStore(0);
  EXPECT_EQ(serials(list().get()), (std::vector<std::string>{"01"}));
  // Clear leaves the location as it was.
  f->put_UseLocalMachineCertStore(1);
  f->Clear();
  EXPECT_EQ(serials(list().get()), (std::vector<std::string>{"0a", "0b"}));
  // A filter object made by the page on its own influences nothing.
  com::Ptr<CCertFilter> stray = com::make_object<CCertFilter>();
  stray->put_UseLocalMachineCertStore(0);
  EXPECT_EQ(serials(list().get()), (std::vector<std::string>{"0a", "0b"}));
}

TEST_F(ListingTest, ReadOnlyStoreIsListedAndRemembered) {
  add("Alice", {0x01});
  add("Bob", {0x02});
  write_policy(false, "# the administrator's choice\nstore-access = read-only\n");
  EXPECT_EQ(store_read_only.load(), 0);
  EXPECT_EQ(serials(list().get()), (std::vector<std::string>{"01", "02"}));
  EXPECT_EQ(store_read_only.load(), 1);
  EXPECT_TRUE(log_lines().empty());
  // The flag stays even when a later listing may write.
  std::filesystem::remove(dir_ + "/home/policy.conf");
  EXPECT_EQ(serials(list().get()), (std::vector<std::string>{"01", "02"}));
  EXPECT_EQ(store_read_only.load(), 1);
}

TEST_F(ListingTest, ReadOnlyMachineLocationSetsTheFlagToo) {
  add("Machine", {0x0a}, "MY", true);
  write_policy(true, "store-access = read-only\n");
  filter()->put_UseLocalMachineCertStore(1);
  EXPECT_EQ(serials(list().get()), (std::vector<std::string>{"0a"}));
  EXPECT_EQ(store_read_only.load(), 1);
}

TEST_F(ListingTest, StoreThatDoesNotOpenShowsTheBox) {
  // A profile database that is no database: neither open succeeds.
  std::filesystem::create_directories(dir_ + "/home");
  std::ofstream(dir_ + "/home/profile.db") << std::string(4096, 'x');
  com::Ptr<ICertificates> c = list();
  ASSERT_TRUE(c);
  LONG n = -1;
  EXPECT_EQ(c->get_Count(&n), S_OK);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(store_read_only.load(), 1) << "the writable open was refused first";
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"].string, u"message_box");
  EXPECT_EQ(lines[0]["text"].string, u"打开证书库失败");
  EXPECT_TRUE(lines[0]["title"].is_null()) << "no title of its own";
  EXPECT_EQ(lines[0]["style"].number, kStoreOpenFailedStyle);
  EXPECT_EQ(lines[0]["owner"].string, u"none");
  // Each property shows the box again.
  list("CACertificates");
  EXPECT_EQ(log_lines().size(), 2u);
}

TEST(CertStoreObject, MemoryAndWrappedStores) {
  std::unique_ptr<CertStore> memory = CertStore::NewMemory();
  ASSERT_TRUE(memory);
  ASSERT_NE(memory->handle(), nullptr);
  EXPECT_EQ(memory->collection()->size(), 0u);
  EXPECT_EQ(memory->machine(), 0);
  EXPECT_EQ(memory->language(), 0);

  CertSpec spec;
  spec.key = store_test::shared_key("rsa");
  spec.serial = {0x05};
  store_test::Cert x = store_test::make_cert(spec);
  Bytes der = store_test::der_of(x.get());
  ASSERT_TRUE(CertAddEncodedCertificateToStore(memory->handle(), X509_ASN_ENCODING, der.data(),
                                               static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, nullptr));
  ASSERT_EQ(memory->enumerate(), S_OK);
  ASSERT_EQ(memory->collection()->size(), 1u);
  ASSERT_EQ(memory->enumerate(), S_OK);
  EXPECT_EQ(memory->collection()->size(), 1u) << "enumerate rebuilds rather than appends";

  std::unique_ptr<CertStore> wrapped = CertStore::Wrap(memory->handle());
  ASSERT_TRUE(wrapped);
  ASSERT_EQ(wrapped->collection()->size(), 1u);
  com::Ptr<ICertificate> cert;
  ASSERT_EQ(wrapped->collection()->member(0)->QueryInterface(IID_ICertificate, cert.out_void()), S_OK);
  memory.reset();
  wrapped.reset();
  // The certificate object outlives both store objects.
  EXPECT_EQ(serial_of(static_cast<CCertificate*>(cert.get())->GetContext()), "05");
}

}  // namespace
}  // namespace listing_test
