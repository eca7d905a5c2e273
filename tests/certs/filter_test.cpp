// The filter's criteria applied by the store listing to real certificates:
// exact names, regular expressions with and without "/c", serial numbers in
// either letter case, provider names, Clear, and what happens without the
// regular-expression object.
#include "tests/certs/listing_fixture.h"

#include "platform/com/registry.h"

namespace listing_test {
namespace {

const char16_t kRsaProvider[] = u"Microsoft Enhanced Cryptographic Provider v1.0";
const char16_t kSm2Provider[] = u"Velmocorp Cryptographic Service Provider v1.0.0";

// The three certificates differ in the fields the criteria read: letter case of the common name,
// issuer, serial number and provider. Each criterion can therefore pick out one certificate while
// leaving the others.
class FilterTest : public ListingTest {
 protected:
  // The base set-up must come first, because it creates the temp profile and the control that
  // add() and filter() work on.
  void SetUp() override {
    ListingTest::SetUp();
    // A failed ASSERT in the base set-up returns only from that function, so without this check
    // the code below would go on with no profile or control.
    if (HasFatalFailure()) return;
    // Three certificates: two self-signed ones of one organisation with
    // providers, one issued by a root that is not in the store.
    a_ = add("Test User", {0x0a, 0xbc}, "MY", false, kRsaProvider);
    // The octet 0xff has its top bit set, so DER needs the leading 0x00 to keep the number
    // positive. That is why the serial number text is "00ff01" and not "ff01".
    b_ = add("test admin", {0x00, 0xff, 0x01}, "MY", false, kSm2Provider, "sm2");
    CertSpec root;
    root.subject = {{"CN", "Velmo Root"}};
    root.key = store_test::shared_key("rsa", 1);
    root.ca = true;
    // CertSpec takes the issuer as a raw pointer, so r has to stay alive until make_cert(other)
    // has run.
    store_test::Cert r = store_test::make_cert(root);
    CertSpec other;
    other.subject = {{"C", "US"}, {"O", "Other"}, {"CN", "Another"}};
    other.serial = {0x7d};
    other.key = store_test::shared_key("rsa");
    other.issuer = r.get();
    other.issuer_key = root.key;
    store_test::Cert o = store_test::make_cert(other);
    // No provider is passed here, so this certificate gets no key-provider property and no
    // provider name criterion can select it.
    c_ = add_der(store_test::der_of(o.get()));
    // The criteria tables spell these serial numbers out as literals. Checking them here stops a
    // failed add, which can return an empty text, from confusing every later comparison.
    ASSERT_EQ(a_, "0abc");
    ASSERT_EQ(b_, "00ff01");
    ASSERT_EQ(c_, "7d");
    // filter() drops its own reference before it returns, so f_ is borrowed: it stays valid only
    // while the control holds the filter object.
    f_ = filter();
  }

  // Passes a null value on as a null BSTR, which is distinct from an empty text. The string
  // belongs to v and goes out of scope on return, before any listing applies the criterion.
  static HRESULT set(HRESULT (CCertFilter::*put)(BSTR), CCertFilter* f, const char16_t* value) {
    PageString v(value ? SysAllocString(value) : nullptr);
    return (f->*put)(v.get());
  }

  // Reads the store property anew on each call, since criteria take effect when a listing is made
  // and not on collections already handed out.
  std::vector<std::string> listed() { return serials(list().get()); }

  std::string a_, b_, c_;
  CCertFilter* f_ = nullptr;
};

TEST_F(FilterTest, TheSubjectIsTheX500Form) {
  com::Ptr<ICertificate> a = item(list().get(), 1);
  PageString subject;
  ASSERT_EQ(a->get_Subject(subject.out()), S_OK);
  ASSERT_EQ(std::u16string(subject.get(), subject.length()), u"C=CN, O=Velmo, CN=Test User")
      << "the criteria below are written against this form";
}

struct Criteria {
  const char16_t* subject;
  const char16_t* issuer;
  const char16_t* serial;
  const char16_t* csp;
  // Letters stand in for serial numbers because the table is written without access to the values
  // set up at run time.
  std::vector<const char*> expected;  // "a", "b", "c" in store order
  const char* what;
};

TEST_F(FilterTest, EachCriterionAndTheirCombinations) {
  // For example, "/cn=test/c" finds "CN=Test User" and "CN=test admin" but not "CN=Another",
  // giving a and b. Without the final "c" the same pattern finds neither.
  const Criteria kCases[] = {
      {nullptr, nullptr, nullptr, nullptr, {"a", "b", "c"}, "no criterion"},
      {u"", u"", u"", u"", {"a", "b", "c"}, "empty texts are no criteria"},
      {u"C=CN, O=Velmo, CN=Test User", nullptr, nullptr, nullptr, {"a"}, "exact subject"},
      {u"c=cn, o=velmo, cn=test user", nullptr, nullptr, nullptr, {}, "exact subject in another letter case"},
      {u"CN=Test User", nullptr, nullptr, nullptr, {}, "an exact text is the whole subject"},
      {u"/CN=Test/", nullptr, nullptr, nullptr, {"a"}, "a pattern, letter case counts"},
      {u"/cn=test/c", nullptr, nullptr, nullptr, {"a", "b"}, "a pattern, letter case ignored"},
      {u"/cn=test/", nullptr, nullptr, nullptr, {}, "lower case without /c"},
      {u"/CN=Test", nullptr, nullptr, nullptr, {}, "no closing slash: an exact text"},
      {u"/^C=US, /", nullptr, nullptr, nullptr, {"c"}, "anchored pattern"},
      {u"/O=(Velmo|Other)/", nullptr, nullptr, nullptr, {"a", "b", "c"}, "alternation"},
      {u"//", nullptr, nullptr, nullptr, {"a", "b", "c"}, "the empty pattern"},
      {u"/", nullptr, nullptr, nullptr, {}, "a lone slash is an exact text"},
      {u"/c", nullptr, nullptr, nullptr, {}, "\"/c\" is an exact text"},
      {u"/(/", nullptr, nullptr, nullptr, {}, "a pattern that does not compile matches nothing"},
      {nullptr, u"CN=Velmo Root", nullptr, nullptr, {"c"}, "exact issuer"},
      {nullptr, u"/velmo/c", nullptr, nullptr, {"a", "b", "c"}, "issuer pattern"},
      {nullptr, u"/Root$/", nullptr, nullptr, {"c"}, "issuer pattern at the end"},
      {nullptr, nullptr, u"0abc", nullptr, {"a"}, "serial number"},
      {nullptr, nullptr, u"0ABC", nullptr, {"a"}, "serial number in upper case"},
      {nullptr, nullptr, u"00Ff01", nullptr, {"b"}, "serial number in mixed case, leading zero kept"},
      {nullptr, nullptr, u"ff01", nullptr, {}, "a serial number is a whole text"},
      {nullptr, nullptr, u"/0abc/", nullptr, {}, "serial numbers take no patterns"},
      {nullptr, nullptr, nullptr, kRsaProvider, {"a"}, "provider name"},
      {nullptr, nullptr, nullptr, kSm2Provider, {"b"}, "the other provider"},
      {nullptr, nullptr, nullptr, u"microsoft enhanced cryptographic provider v1.0", {}, "provider letter case"},
      {nullptr, nullptr, nullptr, u"Microsoft", {}, "a provider name is a whole text"},
      {u"/Velmo/", nullptr, nullptr, kSm2Provider, {"b"}, "subject and provider"},
      {u"/Velmo/", nullptr, u"7d", nullptr, {}, "every criterion must hold"},
      {u"/Velmo/", u"/Velmo/", u"0ABC", kRsaProvider, {"a"}, "all four"},
  };
  for (const Criteria& c : kCases) {
    // One filter serves all rows, so each row sets all four criteria, nulls included. Skipping the
    // nulls would leave the previous row's values in force.
    ASSERT_EQ(set(&CCertFilter::put_Subject, f_, c.subject), S_OK);
    ASSERT_EQ(set(&CCertFilter::put_Issuer, f_, c.issuer), S_OK);
    ASSERT_EQ(set(&CCertFilter::put_SerialNumber, f_, c.serial), S_OK);
    ASSERT_EQ(set(&CCertFilter::put_CSP, f_, c.csp), S_OK);
    std::vector<std::string> expected;
    for (const char* e : c.expected) expected.push_back(e[0] == 'a' ? a_ : e[0] == 'b' ? b_ : c_);
    // A failed expectation does not end the loop, so the remaining rows still run and the text
    // names the row at fault.
    EXPECT_EQ(listed(), expected) << c.what;
  }
}

TEST_F(FilterTest, CriteriaPersistUntilClearedAndApplyToEveryProperty) {
  set(&CCertFilter::put_Subject, f_, u"/cn=TEST/c");
  EXPECT_EQ(listed(), (std::vector<std::string>{a_, b_}));
  EXPECT_EQ(serials(list("OtherCertificates").get()), (std::vector<std::string>{a_, b_}));
  // The same object through a second read of Filter.
  EXPECT_EQ(filter(), f_);
  set(&CCertFilter::put_CSP, f_, kRsaProvider);
  // The subject pattern still holds and admits a and b; the provider name added to it leaves only
  // a.
  EXPECT_EQ(serials(list("RootCertificates").get()), (std::vector<std::string>{a_}));
  EXPECT_EQ(f_->Clear(), S_OK);
  EXPECT_EQ(listed(), (std::vector<std::string>{a_, b_, c_}));
  PageString s;
  EXPECT_EQ(f_->get_Subject(s.out()), S_OK);
  // After Clear the getter yields a null string, not an empty one.
  EXPECT_TRUE(s.is_null());
}

TEST_F(FilterTest, CriterionEndsAtItsFirstNul) {
  // The explicit count carries the NUL into the string: 27 characters of subject, the NUL and 4 of
  // "tail" make 32. SysAllocString would stop at the NUL.
  PageString v(SysAllocStringLen(u"C=CN, O=Velmo, CN=Test User\0tail", 32));
  ASSERT_EQ(f_->put_Subject(v.get()), S_OK);
  EXPECT_EQ(listed(), (std::vector<std::string>{a_}));
  // Nine characters of pattern, the NUL and the "c" make 11.
  PageString p(SysAllocStringLen(u"/Another/\0c", 11));
  ASSERT_EQ(f_->put_Subject(p.get()), S_OK);
  EXPECT_EQ(listed(), (std::vector<std::string>{c_})) << "the pattern ends at the NUL: case-sensitive";
}

TEST_F(FilterTest, WithoutTheRegularExpressionObject) {
  // The object is made on the first pattern and kept: a registry that loses
  // the class afterwards changes nothing for this filter.
  set(&CCertFilter::put_Subject, f_, u"/Another/");
  EXPECT_EQ(listed(), (std::vector<std::string>{c_}));
  // The previous registry is kept so that it can be put back further down.
  auto previous = com::set_class_registry(std::shared_ptr<com::ClassRegistry>(com::make_memory_class_registry()));
  EXPECT_EQ(listed(), (std::vector<std::string>{c_}));
  // A filter that never had one: patterns match nothing, exact texts still work.
  com::Ptr<CCertFilter> fresh = com::make_object<CCertFilter>();
  // The control's filter still holds "/Another/", so member 1 of this listing is c and not a.
  com::Ptr<ICertificate> other = item(list().get(), 1);
  ASSERT_TRUE(other);
  set(&CCertFilter::put_Subject, fresh.get(), u"/Another/");
  // Match is called directly because the control's listings use the control's own filter, never
  // this separate one.
  EXPECT_FALSE(fresh->Match(other.get()));
  set(&CCertFilter::put_Subject, fresh.get(), u"C=US, O=Other, CN=Another");
  EXPECT_TRUE(fresh->Match(other.get()));
  com::set_class_registry(previous);
  set(&CCertFilter::put_Subject, fresh.get(), u"/Another/");
  // The earlier failure to get the object is not remembered: the same filter tries again once the
  // registry is back.
  EXPECT_TRUE(fresh->Match(other.get())) << "found once the class is registered";
}

TEST_F(FilterTest, CertificateWithoutACertificateFailsEveryCriterion) {
  com::Ptr<CCertificate> empty = com::make_object<CCertificate>();
  EXPECT_TRUE(f_->Match(empty.get())) << "no criterion: accepted";
  set(&CCertFilter::put_Subject, f_, u"//");
  // Even the empty pattern, which accepts every real certificate in the table above, needs a
  // certificate to read the subject from.
  EXPECT_FALSE(f_->Match(empty.get()));
  // Without this the subject pattern would remain and could cause the refusal by itself, hiding
  // what the serial number does.
  f_->Clear();
  set(&CCertFilter::put_SerialNumber, f_, u"00");
  EXPECT_FALSE(f_->Match(empty.get()));
  EXPECT_FALSE(f_->Match(nullptr));
}

}  // namespace
}  // namespace listing_test
