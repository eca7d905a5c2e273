// The control surface as a page sees it: every member of every interface
// reachable by name and by dispatch identifier, declared defaults reaching
// the slots, the help strings, and the type library's classes.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "control/catalogue.h"
#include "control/class_table.h"

namespace {

// One row is one member of one kind: LangCode has two rows with the same identifier 0x9, a get
// without parameters and a put with one. The parameter count leaves out the result pointer, so
// SignMessage counts 2 although its slot also takes a BSTR* for the signature text.
struct Expected {
  const com::InterfaceInfo* info;
  const char16_t* name;
  DISPID id;
  com::MemberKind kind;
  std::size_t params;
};

using K = com::MemberKind;
// The published surface: names, identifiers, kinds and parameter counts.
const Expected kSurface[] = {
    {&kIVelmoZenqInfo, u"Filter", 0x1, K::get, 0},
    {&kIVelmoZenqInfo, u"MyCertificates", 0x2, K::get, 0},
    {&kIVelmoZenqInfo, u"RootCertificates", 0x3, K::get, 0},
    {&kIVelmoZenqInfo, u"CACertificates", 0x4, K::get, 0},
    {&kIVelmoZenqInfo, u"OtherCertificates", 0x5, K::get, 0},
    {&kIVelmoZenqInfo, u"ImportPKCS12", 0x6, K::method, 3},
    {&kIVelmoZenqInfo, u"Version", 0x7, K::get, 0},
    {&kIVelmoZenqInfo, u"DecryptFileEx", 0x8, K::method, 3},
    {&kIVelmoZenqInfo, u"DecryptMessage", 0x60020008, K::method, 2},
    {&kIVelmoZenqInfo, u"VerifySignature", 0x60020009, K::method, 3},
    {&kIVelmoZenqInfo, u"LangCode", 0x9, K::get, 0},
    {&kIVelmoZenqInfo, u"LangCode", 0x9, K::put, 1},
    {&kIVelmoZenqInfo, u"GetExportPath", 0xb, K::method, 1},
    {&kIVelmoZenqInfo, u"VerifySignFromFile", 0x6002000a, K::method, 2},
    {&kIVelmoZenqInfo, u"GetContentFromSignFile", 0x6002000b, K::method, 2},
    {&kIVelmoZenqInfo, u"GetContentFromSignStr", 0x6002000c, K::method, 2},
    {&kIVelmoZenqInfo, u"GetCertsFromSignFile", 0x6002000d, K::method, 2},
    {&kIVelmoZenqInfo, u"GetCertsFromSignStr", 0x6002000e, K::method, 2},
    {&kIVelmoZenqInfo, u"VerifySignatureEx", 0x6002000f, K::method, 5},
    {&kIVelmoZenqInfo, u"GetContentFromSignEx", 0x60020010, K::method, 4},
    {&kIVelmoZenqInfo, u"GetEmptyCertificates", 0x60020011, K::method, 0},
    {&kIVelmoZenqInfo, u"HashData", 0x60020012, K::method, 5},
    {&kICertificateInfo, u"CommonName", 0x60020000, K::get, 0},
    {&kICertificateInfo, u"Subject", 0x60020001, K::get, 0},
    {&kICertificateInfo, u"Issuer", 0x60020002, K::get, 0},
    {&kICertificateInfo, u"CSP", 0x60020003, K::get, 0},
    {&kICertificateInfo, u"KeyContainer", 0x60020004, K::get, 0},
    {&kICertificateInfo, u"SerialNumber", 0x60020005, K::get, 0},
    {&kICertificateInfo, u"ValidFrom", 0x60020006, K::get, 0},
    {&kICertificateInfo, u"ValidTo", 0x60020007, K::get, 0},
    {&kICertificateInfo, u"KeyUsage", 0x60020008, K::get, 0},
    {&kICertificateInfo, u"SignMessage", 0x60020009, K::method, 2},
    {&kICertificateInfo, u"CreateFromStream", 0x6002000a, K::method, 1},
    {&kICertificateInfo, u"GetEncodedCert", 0x6002000b, K::method, 1},
    {&kICertificateInfo, u"Verify", 0x6002000c, K::method, 1},
    {&kICertificateInfo, u"View", 0x1, K::method, 0},
    {&kICertificateInfo, u"Remove", 0x2, K::method, 0},
    {&kICertificateInfo, u"ExportPKCS12", 0x3, K::method, 3},
    {&kICertificateInfo, u"SignLogonData", 0x4, K::method, 2},
    {&kICertificateInfo, u"SignFile", 0x5, K::method, 2},
    {&kICertificateInfo, u"SignFileEx", 0x6, K::method, 3},
    {&kICertificateInfo, u"SignMessageEx", 0x7, K::method, 3},
    {&kICertificateInfo, u"RemoveEx", 0x8, K::method, 1},
    {&kICertificateInfo, u"DecryptFileEx", 0x9, K::method, 3},
    {&kICertificateInfo, u"DecryptMessage", 0xa, K::method, 2},
    {&kICertificatesInfo, u"Item", 0x0, K::get, 1},
    {&kICertificatesInfo, u"_NewEnum", -4, K::get, 0},
    {&kICertificatesInfo, u"Count", 0x60020002, K::get, 0},
    {&kICertificatesInfo, u"Add", 0x60030000, K::method, 1},
    {&kICertificatesInfo, u"Remove", 0x60030001, K::method, 1},
    {&kICertificatesInfo, u"EncryptMessage", 0x60030002, K::method, 2},
    {&kICertificatesInfo, u"EncryptFileEx", 0x1, K::method, 3},
    {&kICertFilterInfo, u"Clear", 0x60020000, K::method, 0},
    {&kICertFilterInfo, u"Subject", 0x1, K::get, 0},
    {&kICertFilterInfo, u"Subject", 0x1, K::put, 1},
    {&kICertFilterInfo, u"Issuer", 0x2, K::get, 0},
    {&kICertFilterInfo, u"Issuer", 0x2, K::put, 1},
    {&kICertFilterInfo, u"SerialNumber", 0x3, K::get, 0},
    {&kICertFilterInfo, u"SerialNumber", 0x3, K::put, 1},
    {&kICertFilterInfo, u"CSP", 0x4, K::get, 0},
    {&kICertFilterInfo, u"CSP", 0x4, K::put, 1},
    {&kICertFilterInfo, u"UseLocalMachineCertStore", 0x5, K::get, 0},
    {&kICertFilterInfo, u"UseLocalMachineCertStore", 0x5, K::put, 1},
};

// The check is an EXPECT because the fatal ASSERT macros return without a value and cannot be used
// in a function that returns one. The pointer is handed back even after a failed creation.
com::Ptr<IDispatch> create(const char16_t* prog_id) {
  com::Ptr<IDispatch> d;
  EXPECT_EQ(CreateZenqObject(prog_id, nullptr, IID_IDispatch, d.out_void()), S_OK) << std::u16string(prog_id).size();
  return d;
}

// Works in two directions: the count shows that the objects have no more members than the table,
// and the loop then looks up each row of the table by name and by identifier and calls it once
// through dispatch.
TEST(Catalogue, EveryMemberIsReachableByNameAndIdentifier) {
  // Pairs a live object with the interface description that the rows of kSurface point to; the
  // address of the description is the key.
  struct Host {
    const com::InterfaceInfo* info;
    com::Ptr<IDispatch> object;
  };
  const Host hosts[] = {
      {&kIVelmoZenqInfo, create(u"MirtZenq.MirtZenqExt")},
      {&kICertificateInfo, create(u"MirtZenq.Certificate")},
      {&kICertificatesInfo, create(u"MirtZenq.Certificates")},
      {&kICertFilterInfo, create(u"MirtZenq.CertFilter")},
  };
  std::size_t members = 0;
  // The count is taken from the description each object gives of itself, not from the info
  // pointers beside it, so a member added to an interface fails here until kSurface gets a row for
  // it.
  for (const auto& h : hosts) com::for_each_member(*com::describe(h.object.get()), [&](auto&, auto&) { ++members; });
  EXPECT_EQ(members, std::size(kSurface)) << "the surface has no member beyond the published ones";

  for (const Expected& e : kSurface) {
    // Copying character by character is enough, as the member names are plain ASCII. The narrow
    // form serves the trace and the comparison with MemberInfo, which holds narrow names.
    const std::string name(e.name, e.name + std::char_traits<char16_t>::length(e.name));
    SCOPED_TRACE(name);
    const Host* host = nullptr;
    for (const auto& h : hosts)
      if (h.info == e.info) host = &h;
    ASSERT_NE(host, nullptr);
    // A start value that no row uses, so the comparison below passes only if the lookup has
    // written the identifier.
    DISPID id = 12345;
    // The name is looked up in capitals to show that letter case does not matter. Only a to z are
    // changed, so _NewEnum becomes _NEWENUM with its underscore kept.
    std::u16string upper(e.name);
    for (auto& c : upper)
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    ASSERT_EQ(com::get_dispid(host->object.get(), upper, &id), S_OK);
    EXPECT_EQ(id, e.id);
    const com::InterfaceInfo* owner = nullptr;
    // The kind has to be given with the identifier, because a property's get and put share one:
    // 0x9 alone would fit both entries of LangCode.
    const com::MemberInfo* m = com::find_member(*com::describe(host->object.get()), e.id, e.kind, &owner);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(name, m->name);
    EXPECT_EQ(m->param_count, e.params);
    ASSERT_NE(m->help, nullptr);
    // By identifier, with every argument omitted: the member is found (no
    // dispatch error about the member itself).
    WORD flags = e.kind == K::put ? DISPATCH_PROPERTYPUT
                 : e.kind == K::get ? DISPATCH_PROPERTYGET
                                    : DISPATCH_METHOD;
    // Every parameter is passed, each marked as omitted, so the argument count is right and a
    // complaint about it would be a real mismatch between the table and the interface.
    std::vector<com::Variant> args(e.params);
    for (auto& a : args) a = com::Variant::missing();
    // These are plain copies of the structures for the call; args still owns the contents and has
    // to outlive it.
    std::vector<VARIANT> raw;
    for (auto& a : args) raw.push_back(*a);
    com::Variant result;
    HRESULT hr = com::call(host->object.get(), e.id, flags, raw, result.out());
    // The result is not required to be S_OK, since a member may well refuse to work without its
    // arguments. Only the codes by which dispatch itself turns a call away are ruled out.
    EXPECT_NE(hr, DISP_E_MEMBERNOTFOUND);
    EXPECT_NE(hr, DISP_E_BADPARAMCOUNT);
    EXPECT_NE(hr, DISP_E_TYPEMISMATCH);
  }
}

// On the control 0xa is a gap between LangCode (0x9) and GetExportPath (0xb), and it must stay one
// for methods and for property reads. The certificate interface is separate and does use 0xa, for
// DecryptMessage.
TEST(Catalogue, NoMemberHasTheIdentifierTen) {
  auto control = create(u"MirtZenq.MirtZenq");
  com::Variant r;
  for (WORD flags : {WORD{DISPATCH_METHOD}, WORD{DISPATCH_PROPERTYGET}})
    EXPECT_EQ(com::call(control.get(), 0xa, flags, {}, r.out()), DISP_E_MEMBERNOTFOUND);
}

// The strings are compared as published, the spelling "SerailNumber" included, so a corrected
// spelling would fail. The interface matters as well as the name: DecryptMessage has a different
// text on the control and on the certificate.
TEST(Catalogue, HelpStrings) {
  struct Case {
    const com::InterfaceInfo* info;
    const char16_t* member;
    const char16_t* help;
  };
  const Case cases[] = {
      {&kICertificateInfo, u"CommonName", u"property CN"},
      {&kICertificateInfo, u"SerialNumber", u"property SerailNumber"},
      {&kICertificateInfo, u"KeyUsage", u"property keyUsage"},
      {&kICertificateInfo, u"Subject", u"property Subject"},
      {&kICertificateInfo, u"SignMessage", u"method SignMessage"},
      {&kICertificateInfo, u"RemoveEx", u"方法RemoveEx"},
      {&kICertificateInfo, u"DecryptFileEx", u"方法DecryptFileEx"},
      {&kICertificateInfo, u"DecryptMessage", u"方法DecryptMessage"},
      {&kIVelmoZenqInfo, u"DecryptMessage", u"method DecryptMessage"},
      {&kIVelmoZenqInfo, u"HashData", u"方法HashData"},
      {&kIVelmoZenqInfo, u"GetEmptyCertificates", u"方法GetEmptyCertificates"},
      {&kIVelmoZenqInfo, u"VerifySignFromFile", u"方法VerifySignFromFile"},
      {&kIVelmoZenqInfo, u"Version", u"property Version"},
      {&kICertFilterInfo, u"Clear", u"method Clear"},
      {&kICertificatesInfo, u"Count", u"property Count"},
  };
  for (const auto& c : cases) {
    // The lookup goes by name without a kind, which is unambiguous here because no row names a
    // property that also has a put.
    const com::MemberInfo* m = com::find_member(*c.info, c.member);
    ASSERT_NE(m, nullptr);
    // Wrapping one side in a string compares the characters; two bare pointers would be compared
    // by address.
    EXPECT_EQ(std::u16string(m->help), c.help);
  }
}

// Every member's help string: "property " or "method " and the name, but
// for the published exceptions.
TEST(Catalogue, EveryHelpStringFollowsTheRule) {
  // An exception is matched by interface and name together. DecryptMessage is one on the
  // certificate only; on the control it follows the rule.
  struct Exception {
    const com::InterfaceInfo* info;
    const char* member;
    const char16_t* help;
  };
  const Exception exceptions[] = {
      {&kICertificateInfo, "CommonName", u"property CN"},
      {&kICertificateInfo, "SerialNumber", u"property SerailNumber"},
      {&kICertificateInfo, "KeyUsage", u"property keyUsage"},
      {&kIVelmoZenqInfo, "VerifySignFromFile", u"方法VerifySignFromFile"},
      {&kIVelmoZenqInfo, "GetContentFromSignFile", u"方法GetContentFromSignFile"},
      {&kIVelmoZenqInfo, "GetContentFromSignStr", u"方法GetContentFromSignStr"},
      {&kIVelmoZenqInfo, "GetCertsFromSignFile", u"方法GetCertsFromSignFile"},
      {&kIVelmoZenqInfo, "GetCertsFromSignStr", u"方法GetCertsFromSignStr"},
      {&kIVelmoZenqInfo, "VerifySignatureEx", u"方法VerifySignatureEx"},
      {&kIVelmoZenqInfo, "GetContentFromSignEx", u"方法GetContentFromSignEx"},
      {&kIVelmoZenqInfo, "GetEmptyCertificates", u"方法GetEmptyCertificates"},
      {&kIVelmoZenqInfo, "HashData", u"方法HashData"},
      {&kICertificateInfo, "RemoveEx", u"方法RemoveEx"},
      {&kICertificateInfo, "DecryptFileEx", u"方法DecryptFileEx"},
      {&kICertificateInfo, "DecryptMessage", u"方法DecryptMessage"},
  };
  // Counts the rows that were applied. Without it a row with a misspelt name or the wrong
  // interface would match nothing and go unnoticed.
  std::size_t exceptions_met = 0;
  for (const com::InterfaceInfo* info :
       {&kIVelmoZenqInfo, &kICertificateInfo, &kICollectionInfo, &kICertificatesInfo, &kICertFilterInfo}) {
    for (const com::MemberInfo& m : info->members) {
      const std::string name(m.name);
      // Gets and puts share the word "property", so both halves of a property such as LangCode
      // expect the same text. The name is widened character by character, which suits its ASCII
      // letters.
      std::u16string expected = (m.kind == com::MemberKind::method ? u"method " : u"property ") +
                                std::u16string(name.begin(), name.end());
      for (const Exception& e : exceptions)
        if (e.info == info && name == e.member) {
          expected = e.help;
          ++exceptions_met;
        }
      // A missing text must stop the test here, because building a string from a null pointer on
      // the next line is undefined.
      ASSERT_NE(m.help, nullptr) << info->name << "." << name;
      EXPECT_EQ(std::u16string(m.help), expected) << info->name << "." << name;
    }
  }
  EXPECT_EQ(exceptions_met, std::size(exceptions)) << "every exception names a member of its interface";
}

// The version 1.0 and the "2.0" in the description are separate values, and both are pinned as
// they stand.
TEST(Catalogue, TypeLibrary) {
  const TypeLibraryInfo& lib = ZenqTypeLibrary();
  EXPECT_STREQ(lib.name, "ZenqLib");
  EXPECT_EQ(lib.major, 1);
  EXPECT_EQ(lib.minor, 0);
  EXPECT_EQ(lib.locale, 1033u);
  EXPECT_EQ(std::u16string(lib.description), u"VelmoZenq 2.0 Type Library");
  // Fatal, because classes[1] and classes[4] are read below and need five entries.
  ASSERT_EQ(lib.classes.size(), 5u);
  EXPECT_EQ(lib.classes[1].default_interface, &kIVelmoZenqExtInfo);
  EXPECT_EQ(std::u16string(lib.classes[4].description), u"CertFilter Class");
  // Every identifier of the library differs from every other.
  std::vector<GUID> ids{lib.libid};
  for (const auto& c : lib.classes) ids.push_back(c.clsid);
  for (const auto* i : lib.interfaces) ids.push_back(i->iid);
  // Compares each pair once, the second index starting after the first. The library's own
  // identifier, those of the classes and those of the interfaces share one list, so a class and an
  // interface may not have the same one either.
  for (std::size_t i = 0; i < ids.size(); ++i)
    for (std::size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]);
  // The enumerations, in declaration order.
  ASSERT_EQ(lib.enumerations.size(), 4u);
  EXPECT_STREQ(lib.enumerations[0].constants.back().name, "FUNCOPT_DEFAULT");
  // 0x80000000 does not fit a positive LONG; as a signed 32-bit value it is -2147483648. Index 22
  // is the last entry but one, so a constant inserted before it fails this check.
  EXPECT_EQ(lib.enumerations[0].constants[22].value, static_cast<LONG>(0x80000000u));
  EXPECT_EQ(lib.enumerations[1].constants.back().value, 128);
}

// Every constant of the four enumerations, in declaration order (the order
// gives each its variable identifier).
TEST(Catalogue, EnumerationConstants) {
  struct Expected {
    const char* name;
    // A list of pairs keeps both the order and repeated values, which a map by value would lose:
    // OUTPUT_BASE64 and MSG_BASE64 are both 4. ZENQ_CALG_MASK, 16711680 or 0xFF0000, covers the
    // ZENQ_CALG_ values below it, from DES at 0x10000 to SM4 at 0x100000.
    std::vector<std::pair<std::string, LONG>> constants;
  };
  const Expected expected[] = {
      {"OPTION",
       {{"INPUT_BASE64", 1},        {"INPUT_HEX", 2},           {"OUTPUT_BASE64", 4},
        {"OUTPUT_HEX", 8},          {"INNER_CONTENT", 16},      {"PLAINTEXT_UTF8", 32},
        {"MIN_CERTSTORE", 64},      {"HTML_SHOW", 128},         {"MSG_BASE64", 4},
        {"MSG_HEX", 8},             {"MSG_IMAGE", 256},         {"ONLY_SIGNATURE", 512},
        {"PARAM_FILENAME", 4096},   {"PARAM_STRING", 8192},     {"PARAM_P7S", 16384},
        {"PARAM_P7B", 32768},       {"ZENQ_CALG_MASK", 16711680}, {"ZENQ_CALG_DES", 65536},
        {"ZENQ_CALG_3DES", 131072}, {"ZENQ_CALG_AES", 262144},  {"ZENQ_CALG_RC4", 524288},
        {"ZENQ_CALG_SM4", 1048576}, {"FUNCOPT_NOALERT", static_cast<LONG>(0x80000000u)}, {"FUNCOPT_DEFAULT", 0}}},
      {"KEY_USAGE_TYPE",
       {{"KEY_USAGE_CRL_SIGN", 2},
        {"KEY_USAGE_CERT_SIGN", 4},
        {"KEY_USAGE_KEY_AGREEMENT", 8},
        {"KEY_USAGE_DATA_ENCIPHERMENT", 16},
        {"KEY_USAGE_KEY_ENCIPHERMENT", 32},
        {"KEY_USAGE_NON_REPUDIATION", 64},
        {"KEY_USAGE_DIGITAL_SIGNATURE", 128}}},
      {"CERT_ENCODING", {{"CERT_ENCODE_DER", 0}, {"CERT_ENCODE_PEM", 1}, {"CERT_ENCODE_BASE64", 2}}},
      {"PKCS12_OPTION", {{"EXPORT_CHAIN", 1}, {"EXPORT_DISABLE", 2}, {"EXPORT_DELETE", 4}}},
  };
  const auto& enums = ZenqTypeLibrary().enumerations;
  // Fatal, because the loop uses one index for both lists.
  ASSERT_EQ(enums.size(), std::size(expected));
  for (std::size_t i = 0; i < enums.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_STREQ(enums[i].name, expected[i].name);
    // The names are copied into strings so that the comparison goes by their characters. Comparing
    // the whole lists checks count, order, names and values at once.
    std::vector<std::pair<std::string, LONG>> got;
    for (const EnumConstant& c : enums[i].constants) got.emplace_back(c.name, c.value);
    EXPECT_EQ(got, expected[i].constants);
  }
}

// A probe certificate whose slots record what dispatch hands them: the
// declared defaults must reach the slots unchanged.
class ProbeCertificate final : public com::Object<com::Dispatch<ICertificate, kICertificateInfo>> {
 public:
  // Values in the order the slots received them. A slot with two parameters of interest adds two
  // entries, and the tests compare the complete list.
  std::vector<LONG> seen;
  // The slots that record nothing return E_NOTIMPL. They must be overridden for the class to be
  // instantiated, and a call dispatched to one of them by mistake fails the tests' check for S_OK.
  HRESULT get_CommonName(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_Subject(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_Issuer(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_CSP(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_KeyContainer(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_SerialNumber(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_ValidFrom(DATE*) override { return E_NOTIMPL; }
  HRESULT get_ValidTo(DATE*) override { return E_NOTIMPL; }
  HRESULT get_KeyUsage(KEY_USAGE_TYPE*) override { return E_NOTIMPL; }
  // Only the option is recorded; the text argument is ignored and the result is left untouched.
  HRESULT SignMessage(BSTR, OPTION opt, BSTR*) override { return note(opt); }
  HRESULT CreateFromStream(BSTR) override { return E_NOTIMPL; }
  HRESULT GetEncodedCert(CERT_ENCODING enc, BSTR*) override { return note(enc); }
  HRESULT Verify(LONG check, LONG*) override { return note(check); }
  HRESULT View() override { return E_NOTIMPL; }
  HRESULT Remove() override { return E_NOTIMPL; }
  // Records the option and then whether a file name arrived, as 1 or 0. An omitted name must come
  // as a null pointer, so the expected list is {0, 0}.
  HRESULT ExportPKCS12(BSTR, PKCS12_OPTION opt, BSTR file, BSTR*) override {
    seen.push_back(opt);
    return note(file ? 1 : 0);
  }
  HRESULT SignLogonData(BSTR, OPTION opt, BSTR*) override { return note(opt); }
  HRESULT SignFile(BSTR, OPTION opt, BSTR*) override { return note(opt); }
  HRESULT SignFileEx(BSTR, BSTR, OPTION, VARIANT_BOOL*) override { return E_NOTIMPL; }
  // Two entries, the option first and then the flag. A true VARIANT_BOOL would be recorded as -1,
  // not 1.
  HRESULT SignMessageEx(BSTR, OPTION opt, VARIANT_BOOL flag, BSTR*) override {
    seen.push_back(opt);
    return note(flag);
  }
  HRESULT RemoveEx(LONG) override { return E_NOTIMPL; }
  HRESULT DecryptFileEx(BSTR, BSTR, LONG, VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT DecryptMessage(BSTR, LONG, BSTR*) override { return E_NOTIMPL; }

 protected:
  // The cast to the interface comes before the conversion to void*, which keeps no type: the
  // address must be that of the interface part, not of the whole object. One pointer serves both
  // identifiers, and other identifiers get null.
  void* find_interface(REFIID iid) override {
    return iid == IID_IDispatch || iid == IID_ICertificate ? static_cast<ICertificate*>(this) : nullptr;
  }

 private:
  // Returning S_OK lets a recording slot end with one statement and makes the call count as
  // successful.
  HRESULT note(LONG v) {
    seen.push_back(v);
    return S_OK;
  }
};

// The optional arguments are left out of the call altogether, not passed as marked omissions, so
// the values that the probe records must have been filled in by dispatch from the declarations.
TEST(Catalogue, DeclaredDefaultsReachTheSlots) {
  struct Case {
    const char16_t* member;
    std::size_t given;  // leading arguments passed (text "x")
    // The numbers are the values of OPTION and the other enumerations: SignFile's 20 is
    // INNER_CONTENT 16 plus OUTPUT_BASE64 4, SignLogonData's 8 is OUTPUT_HEX, and GetEncodedCert's
    // 1 is CERT_ENCODE_PEM.
    std::vector<LONG> expected;
  };
  const Case cases[] = {
      {u"SignMessage", 1, {4}},    {u"SignLogonData", 1, {8}},  {u"SignFile", 1, {20}},
      {u"GetEncodedCert", 0, {1}}, {u"Verify", 0, {0}},         {u"SignMessageEx", 1, {4, 0}},
      {u"ExportPKCS12", 1, {0, 0}},  // optional without a declared default: 0 and a null string
  };
  for (const auto& c : cases) {
    // A new probe for each case, so its list starts empty. It is kept beside the dispatch pointer
    // because the list can be read only through the concrete type.
    auto probe = com::make_object<ProbeCertificate>();
    auto d = probe.query<IDispatch>();
    DISPID id;
    ASSERT_EQ(com::get_dispid(d.get(), c.member, &id), S_OK);
    std::vector<com::Variant> args;
    for (std::size_t i = 0; i < c.given; ++i) args.push_back(com::Variant::from_string(u"x"));
    // The strings stay owned by args, which must live until the call has returned; raw only
    // repeats their pointers.
    std::vector<VARIANT> raw;
    for (auto& a : args) raw.push_back(*a);
    com::Variant r;
    ASSERT_EQ(com::call(d.get(), id, DISPATCH_METHOD, raw, r.out()), S_OK);
    // Equality of the full list also shows that the slot ran exactly once.
    EXPECT_EQ(probe->seen, c.expected) << std::u16string(c.member).size();
  }
}

// Probes of the control and of the collection that record the options
// their slots receive.
class ProbeControl final : public com::Object<com::Dispatch<IVelmoZenqExt, kIVelmoZenqExtInfo>> {
 public:
  std::vector<LONG> seen;
  // As in the certificate probe, a slot outside the tested set answers E_NOTIMPL, so reaching it
  // by mistake is seen as a failed call.
  HRESULT get_Filter(ICertFilter**) override { return E_NOTIMPL; }
  HRESULT get_MyCertificates(ICertificates**) override { return E_NOTIMPL; }
  HRESULT get_RootCertificates(ICertificates**) override { return E_NOTIMPL; }
  HRESULT get_CACertificates(ICertificates**) override { return E_NOTIMPL; }
  HRESULT get_OtherCertificates(ICertificates**) override { return E_NOTIMPL; }
  HRESULT ImportPKCS12(VARIANT, VARIANT, VARIANT option, ICertificate**) override {
    // The declared default arrives as a 32-bit number.
    seen.push_back(option.vt);
    // The type is recorded before the value, giving {VT_I4, 0} for the default. For another type
    // -1 is noted, as lVal means something only when the variant holds a VT_I4.
    return note(option.vt == VT_I4 ? option.lVal : -1);
  }
  HRESULT get_Version(LONG*) override { return E_NOTIMPL; }
  HRESULT DecryptFileEx(BSTR, BSTR, OPTION, VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT DecryptMessage(BSTR, OPTION opt, BSTR*) override { return note(opt); }
  HRESULT VerifySignature(BSTR, BSTR, OPTION opt, ICertificate**) override { return note(opt); }
  HRESULT get_LangCode(BSTR*) override { return E_NOTIMPL; }
  HRESULT put_LangCode(BSTR) override { return E_NOTIMPL; }
  HRESULT GetExportPath(BSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT VerifySignFromFile(BSTR, LONG, VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT GetContentFromSignFile(BSTR, LONG, BSTR*) override { return E_NOTIMPL; }
  HRESULT GetContentFromSignStr(BSTR, LONG, BSTR*) override { return E_NOTIMPL; }
  HRESULT GetCertsFromSignFile(BSTR, LONG, ICertificates**) override { return E_NOTIMPL; }
  HRESULT GetCertsFromSignStr(BSTR, LONG, ICertificates**) override { return E_NOTIMPL; }
  HRESULT VerifySignatureEx(BSTR, LONG, BSTR, LONG, LONG, VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT GetContentFromSignEx(BSTR, LONG, BSTR, LONG, BSTR*) override { return E_NOTIMPL; }
  HRESULT GetEmptyCertificates(ICertificates**) override { return E_NOTIMPL; }
  HRESULT HashData(BSTR, LONG, BSTR, LONG, LONG, BSTR*) override { return E_NOTIMPL; }

 protected:
  // The base interface and the extended one are answered with the same pointer, which relies on
  // IVelmoZenqExt deriving from IVelmoZenq, so that the base's slots come first in its table.
  void* find_interface(REFIID iid) override {
    return iid == IID_IDispatch || iid == IID_IVelmoZenq || iid == IID_IVelmoZenqExt
               ? static_cast<IVelmoZenqExt*>(this)
               : nullptr;
  }

 private:
  HRESULT note(LONG v) {
    seen.push_back(v);
    return S_OK;
  }
};

class ProbeCollection final : public com::Object<com::Dispatch<ICertificates, kICertificatesInfo>> {
 public:
  std::vector<LONG> seen;
  HRESULT get_Item(LONG, VARIANT*) override { return E_NOTIMPL; }
  HRESULT get__NewEnum(IUnknown**) override { return E_NOTIMPL; }
  HRESULT get_Count(LONG*) override { return E_NOTIMPL; }
  HRESULT Add(IUnknown*) override { return E_NOTIMPL; }
  HRESULT Remove(LONG) override { return E_NOTIMPL; }
  // The one slot of the collection that is tested; its default option is expected to be 4.
  HRESULT EncryptMessage(BSTR, OPTION opt, BSTR*) override {
    seen.push_back(opt);
    return S_OK;
  }
  HRESULT EncryptFileEx(BSTR, BSTR, OPTION, VARIANT_BOOL*) override { return E_NOTIMPL; }

 protected:
  // Like the other probes, it converts to the interface type first and returns null for
  // identifiers it does not list.
  void* find_interface(REFIID iid) override {
    return iid == IID_IDispatch || iid == IID_ICertificates ? static_cast<ICertificates*>(this) : nullptr;
  }
};

TEST(Catalogue, DeclaredDefaultsOfTheControlAndTheCollection) {
  struct Case {
    const char16_t* member;
    std::size_t given;  // leading arguments passed (text "x")
    std::vector<LONG> expected;
  };
  // DecryptMessage and VerifySignature expect 1, the value of INPUT_BASE64. The number of texts
  // given stops just short of the option: one for DecryptMessage, two for the others.
  const Case control_cases[] = {
      {u"DecryptMessage", 1, {1}},
      {u"VerifySignature", 2, {1}},
      {u"ImportPKCS12", 2, {VT_I4, 0}},
  };
  const Case collection_cases[] = {{u"EncryptMessage", 1, {4}}};
  // Shared by both loops, as it needs only an IDispatch. A fatal assertion leaves just this
  // lambda, so after a failed call the caller still compares the list and reports that too.
  auto run = [](IDispatch* d, const Case& c) {
    DISPID id;
    ASSERT_EQ(com::get_dispid(d, c.member, &id), S_OK);
    std::vector<com::Variant> args;
    for (std::size_t i = 0; i < c.given; ++i) args.push_back(com::Variant::from_string(u"x"));
    std::vector<VARIANT> raw;
    for (auto& a : args) raw.push_back(*a);
    com::Variant r;
    ASSERT_EQ(com::call(d, id, DISPATCH_METHOD, raw, r.out()), S_OK);
  };
  for (const auto& c : control_cases) {
    SCOPED_TRACE(std::string(c.member, c.member + std::char_traits<char16_t>::length(c.member)));
    auto probe = com::make_object<ProbeControl>();
    // The temporary pointer from query lives until the end of the statement and keeps the
    // interface valid during run. The probe itself is held separately, so its list can be read
    // afterwards.
    run(probe.query<IDispatch>().get(), c);
    EXPECT_EQ(probe->seen, c.expected);
  }
  for (const auto& c : collection_cases) {
    // A new probe again for each case, so nothing recorded earlier can satisfy the comparison.
    auto probe = com::make_object<ProbeCollection>();
    run(probe.query<IDispatch>().get(), c);
    EXPECT_EQ(probe->seen, c.expected);
  }
}

}  // namespace
