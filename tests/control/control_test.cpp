// The control, the filter and the certificate collection through late
// binding, as page scripts use them; the class table; Version from the
// module's own file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "control/catalogue.h"
#include "certs/certificate.h"
#include "certs/certificates.h"
#include "control/class_table.h"
#include "control/guids.h"
#include "control/zenq_control.h"
#include "platform/com/class_factory.h"
#include "platform/com/enum_variant.h"
#include "platform/com/memory.h"
#include "platform/com/registry.h"
#include "platform/version_info.h"

namespace {

// Calls a member by name, arguments in declared order.
struct Caller {
  // Borrowed: the destructor frees the error strings and leaves this pointer alone, so the variant
  // or smart pointer it came from must keep the object alive while the caller is in use.
  IDispatch* object;
  // Holds the error details of the last call that got as far as the object, so a test can read
  // them after the call returns.
  EXCEPINFO excep{};
  ~Caller() { com::clear_excepinfo(&excep); }

  // Works in two steps, as a script engine does: the name becomes a dispatch id, then the call
  // goes out with that id. The result goes to the caller's variant if one is given.
  HRESULT operator()(std::u16string_view name, WORD flags, std::vector<com::Variant> args = {},
                     com::Variant* result = nullptr) {
    DISPID id;
    HRESULT hr = com::get_dispid(object, name, &id);
    // An unknown name ends here, before the old error details are cleared, so excep still
    // describes the call before this one.
    if (FAILED(hr)) return hr;
    std::vector<VARIANT> raw;
    // These are plain struct copies that take no references; args still owns the strings and
    // objects and outlives the call, so raw must not be cleared.
    for (auto& a : args) raw.push_back(*a);
    // The strings of an earlier failure are freed first, otherwise the next failure would
    // overwrite their pointers and leak them.
    com::clear_excepinfo(&excep);
    com::Variant ignored;
    // A result nobody asked for lands in a local variant, so the member is called the same way
    // whether or not the test looks at its value.
    return com::call(object, id, flags, raw, result ? result->out() : ignored.out(), &excep);
  }
  // Sends both flags because a script engine reading obj.Name cannot tell a property from a method
  // without arguments.
  HRESULT get(std::u16string_view name, com::Variant* result) {
    return (*this)(name, DISPATCH_PROPERTYGET | DISPATCH_METHOD, {}, result);
  }
  HRESULT put(std::u16string_view name, com::Variant value) {
    std::vector<com::Variant> args;
    args.push_back(std::move(value));
    return (*this)(name, DISPATCH_PROPERTYPUT, std::move(args));
  }
};

// Builds the list with push_back because a braced list would have to copy its elements, while this
// moves the variant in.
std::vector<com::Variant> one(com::Variant v) {
  std::vector<com::Variant> r;
  r.push_back(std::move(v));
  return r;
}

// Keeps three cases apart that a plain conversion would merge: a value of another type, a null
// string and an empty one. The length comes from SysStringLen, so characters after an embedded
// U+0000 would show up in a comparison.
std::u16string text(const com::Variant& v) {
  if (v.vt() != VT_BSTR) return u"<not text>";
  return v->bstrVal ? std::u16string(v->bstrVal, SysStringLen(v->bstrVal)) : u"<null>";
}

com::Ptr<IDispatch> create(const char16_t* prog_id) {
  com::Ptr<IDispatch> d;
  // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void; a
  // failure is recorded and the test goes on with whatever pointer came back.
  EXPECT_EQ(CreateZenqObject(prog_id, nullptr, IID_IDispatch, d.out_void()), S_OK);
  return d;
}

TEST(Control, FilterIsOneObjectForTheLifeOfTheControl) {
  auto control = create(u"MirtZenq.MirtZenq");
  Caller c{control.get()};
  com::Variant first, second;
  ASSERT_EQ(c.get(u"Filter", &first), S_OK);
  ASSERT_EQ(c.get(u"Filter", &second), S_OK);
  ASSERT_EQ(first.vt(), VT_DISPATCH);
  // Compares COM identity, as two interface pointers to one object need not be equal as addresses.
  EXPECT_TRUE(com::same_object(first->pdispVal, second->pdispVal));

  Caller f1{first->pdispVal}, f2{second->pdispVal};
  ASSERT_EQ(f1.put(u"Subject", com::Variant::from_string(u"CN=Test")), S_OK);
  com::Variant seen;
  // The lower-case name also checks that member lookup ignores case, and reading through the
  // second pointer shows that the text was stored in the shared object.
  ASSERT_EQ(f2.get(u"subject", &seen), S_OK);
  EXPECT_EQ(text(seen), u"CN=Test");
  // The control keeps its filter after the page lets go of both reads.
  first.clear();
  second.clear();
  com::Variant third;
  ASSERT_EQ(c.get(u"Filter", &third), S_OK);
  // A new caller is needed: f1 and f2 borrowed their pointers from the variants that were just
  // cleared.
  Caller f3{third->pdispVal};
  ASSERT_EQ(f3.get(u"Subject", &seen), S_OK);
  EXPECT_EQ(text(seen), u"CN=Test");
}

TEST(Control, FilterCriteria) {
  auto filter = create(u"MirtZenq.CertFilter.1");
  Caller f{filter.get()};
  com::Variant v;
  // Nothing stored reads as none (a null page string).
  for (const char16_t* name : {u"Subject", u"Issuer", u"SerialNumber", u"CSP"}) {
    ASSERT_EQ(f.get(name, &v), S_OK);
    EXPECT_EQ(v.vt(), VT_BSTR);
    // The type is still a string, but its pointer is null; this is how a criterion that was not
    // set differs from one set to empty text.
    EXPECT_EQ(v->bstrVal, nullptr);
  }
  ASSERT_EQ(f.get(u"UseLocalMachineCertStore", &v), S_OK);
  EXPECT_EQ(v->lVal, 0);

  // A copy up to the first U+0000.
  const char16_t with_zero[] = {u'a', u'b', 0, u'c'};
  // SysAllocStringLen with an explicit length of 4 carries the zero and the 'c' into the property;
  // a zero-terminated copy would lose them before the filter saw them.
  ASSERT_EQ(f.put(u"Issuer", com::Variant::adopt_bstr(SysAllocStringLen(with_zero, 4))), S_OK);
  ASSERT_EQ(f.get(u"Issuer", &v), S_OK);
  EXPECT_EQ(text(v), u"ab");
  ASSERT_EQ(f.put(u"SerialNumber", com::Variant::from_string(u"0A1B")), S_OK);
  // Empty text counts as a stored value: it reads back as an empty string and not as the null seen
  // before anything was set.
  ASSERT_EQ(f.put(u"CSP", com::Variant::from_string(u"")), S_OK);
  ASSERT_EQ(f.get(u"CSP", &v), S_OK);
  EXPECT_EQ(text(v), u"");
  // The property is a long, so the text "7" has to be converted on the way in. It reads back as 7
  // below, not reduced to 0 or 1.
  ASSERT_EQ(f.put(u"UseLocalMachineCertStore", com::Variant::from_string(u"7")), S_OK);

  // Clear drops the four texts and keeps the store location.
  ASSERT_EQ(f(u"Clear", DISPATCH_METHOD), S_OK);
  for (const char16_t* name : {u"Subject", u"Issuer", u"SerialNumber", u"CSP"}) {
    ASSERT_EQ(f.get(name, &v), S_OK);
    EXPECT_EQ(v->bstrVal, nullptr);
  }
  ASSERT_EQ(f.get(u"UseLocalMachineCertStore", &v), S_OK);
  EXPECT_EQ(v->lVal, 7);
}

TEST(Control, CollectionIndexingAndEnumeration) {
  auto control = create(u"MirtZenq.MirtZenqExt.1");
  Caller c{control.get()};
  com::Variant certs;
  ASSERT_EQ(c(u"GetEmptyCertificates", DISPATCH_METHOD, {}, &certs), S_OK);
  ASSERT_EQ(certs.vt(), VT_DISPATCH);
  Caller col{certs->pdispVal};
  com::Variant v;
  ASSERT_EQ(col.get(u"Count", &v), S_OK);
  EXPECT_EQ(v->lVal, 0);
  // The two kinds of bad index give different errors: 1 is a valid position that an empty
  // collection does not have (E_FAIL), while 0 lies below the first position (E_INVALIDARG).
  EXPECT_EQ(col(u"Item", DISPATCH_METHOD, one(com::Variant::from_long(1)), &v), E_FAIL);
  EXPECT_EQ(col(u"Item", DISPATCH_METHOD, one(com::Variant::from_long(0)), &v), E_INVALIDARG);
  EXPECT_EQ(col(u"Remove", DISPATCH_METHOD, one(com::Variant::from_long(0))), E_INVALIDARG);
  // Index errors carry no description.
  EXPECT_EQ(col.excep.bstrDescription, nullptr);

  auto a = create(u"MirtZenq.Certificate");
  auto b = create(u"MirtZenq.Certificate.1");
  auto filter = create(u"MirtZenq.CertFilter");
  ASSERT_EQ(col(u"Add", DISPATCH_METHOD, one(com::Variant::from_dispatch(a.get()))), S_OK);
  // Passed as VT_UNKNOWN where the line above uses VT_DISPATCH; Add takes an object in either
  // form.
  ASSERT_EQ(col(u"Add", DISPATCH_METHOD, one(com::Variant::from_unknown(b.get()))), S_OK);
  // Add does not insist on certificates: a filter goes in as the third member, and it is the one
  // removed again below.
  ASSERT_EQ(col(u"Add", DISPATCH_METHOD, one(com::Variant::from_dispatch(filter.get()))), S_OK);
  ASSERT_EQ(col.get(u"Count", &v), S_OK);
  EXPECT_EQ(v->lVal, 3);

  // Item counts from 1 and is the default member; Remove counts from 0.
  com::Variant idx = com::Variant::from_long(2);
  // Calls by DISPID_VALUE without a name lookup, the way a script's certs(2) arrives. Index 2 must
  // give b, the second object added.
  ASSERT_EQ(com::call(certs->pdispVal, DISPID_VALUE, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                      std::span<const VARIANT>(idx.get(), 1), v.out()),
            S_OK);
  ASSERT_EQ(v.vt(), VT_DISPATCH);
  EXPECT_TRUE(com::same_object(v->pdispVal, b.get()));
  // Counting from 0, index 2 is the third member, the filter, which leaves a and b. The same call
  // again fails because the valid indexes are now 0 and 1.
  ASSERT_EQ(col(u"Remove", DISPATCH_METHOD, one(com::Variant::from_long(2))), S_OK);
  EXPECT_EQ(col(u"Remove", DISPATCH_METHOD, one(com::Variant::from_long(2))), E_INVALIDARG);
  // Item(3) was the filter a moment ago; with two members left it is past the end.
  EXPECT_EQ(col(u"Item", DISPATCH_METHOD, one(com::Variant::from_long(3)), &v), E_FAIL);

  // _NewEnum (id -4) walks the members in order and keeps the collection alive.
  com::Variant e;
  ASSERT_EQ(com::call(certs->pdispVal, DISPID_NEWENUM, DISPATCH_PROPERTYGET | DISPATCH_METHOD, {}, e.out()), S_OK);
  ASSERT_EQ(e.vt(), VT_UNKNOWN);
  com::Ptr<IEnumVARIANT> walk;
  ASSERT_EQ(e->punkVal->QueryInterface(IID_IEnumVARIANT, walk.out_void()), S_OK);
  // Drops the test's own reference, so from here the enumerator is what keeps the collection, and
  // the pointer borrowed by col, valid.
  certs.clear();
  VARIANT items[3];
  ULONG fetched = 0;
  // Three are asked for and two remain, so Next reports S_FALSE with fetched at 2; items[2] must
  // not be read or cleared.
  EXPECT_EQ(walk->Next(3, items, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_TRUE(com::same_object(items[0].pdispVal, a.get()));
  EXPECT_TRUE(com::same_object(items[1].pdispVal, b.get()));
  // Next hands its references over to the caller, who has to release each fetched item.
  VariantClear(&items[0]);
  VariantClear(&items[1]);

  // A collection is not a member, not even of itself: that cycle would never be freed.
  com::Variant other;
  ASSERT_EQ(c(u"GetEmptyCertificates", DISPATCH_METHOD, {}, &other), S_OK);
  EXPECT_EQ(col(u"Add", DISPATCH_METHOD, one(com::Variant::from_dispatch(other->pdispVal))), E_INVALIDARG);
  // col still points at the first collection, which lives on through walk although certs was
  // cleared; walk must therefore not be released before this line.
  EXPECT_EQ(col(u"Add", DISPATCH_METHOD, one(com::Variant::from_dispatch(col.object))), E_INVALIDARG);

  // Add without an object.
  com::Ptr<ICertificates> direct;
  ASSERT_EQ(CreateZenqObject(u"MirtZenq.Certificates", nullptr, IID_ICertificates, direct.out_void()), S_OK);
  // The direct interface is used to pass real null pointers; the count read afterwards shows that
  // the refused Add left nothing behind.
  EXPECT_EQ(direct->Add(nullptr), E_POINTER);
  LONG n = -1;
  EXPECT_EQ(direct->get_Count(&n), S_OK);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(direct->get_Count(nullptr), E_POINTER);
  EXPECT_EQ(direct->get_Item(1, nullptr), E_POINTER);
  EXPECT_EQ(direct->get__NewEnum(nullptr), E_POINTER);
}

// Gives each test a class registry of its own in memory, filled by the module's registration, so
// that ProgID lookup and CoCreateInstance work without touching the registry that was set before.
class RegisteredClasses : public ::testing::Test {
 protected:
  void SetUp() override {
    // The setter returns the registry it replaces; it is kept so that TearDown can put it back for
    // the tests that follow in the same process.
    previous_ = com::set_class_registry(std::shared_ptr<com::ClassRegistry>(com::make_memory_class_registry()));
    ASSERT_EQ(RegisterZenqClasses(*com::class_registry()), S_OK);
  }
  void TearDown() override { com::set_class_registry(previous_); }
  std::shared_ptr<com::ClassRegistry> previous_;
};

TEST_F(RegisteredClasses, HashDataFailsWithItsDescriptionAndSource) {
  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(u"MirtZenq.MirtZenq", &clsid), S_OK);
  com::Ptr<IDispatch> control;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, control.out_void()), S_OK);
  Caller c{control.get()};
  std::vector<com::Variant> args;
  args.push_back(com::Variant::from_string(u"abc"));
  args.push_back(com::Variant::from_long(0));
  args.push_back(com::Variant::from_string(u""));
  args.push_back(com::Variant::from_long(4));
  args.push_back(com::Variant::from_long(32772));
  com::Variant r;
  // Late binding reports DISP_E_EXCEPTION for a member's failure; the member's own code travels in
  // the scode of the exception record.
  ASSERT_EQ(c(u"HashData", DISPATCH_METHOD, std::move(args), &r), DISP_E_EXCEPTION);
  EXPECT_EQ(c.excep.scode, hresult(0x80082002));
  EXPECT_EQ(std::u16string(c.excep.bstrDescription), u"1706:testmsg:0x80082002(00000000)");
  // The source is the versioned Ext identifier even though the object was created as
  // MirtZenq.MirtZenq.
  EXPECT_EQ(std::u16string(c.excep.bstrSource), u"MirtZenq.MirtZenqExt.1");
  EXPECT_EQ(r.vt(), VT_EMPTY);  // no result
}

TEST_F(RegisteredClasses, ClassesAndTheInterfacesTheyAnswer) {
  struct Case {
    const char16_t* prog_id;
    std::vector<IID> answers;
    std::vector<IID> refuses;
  };
  // Each row pairs interfaces the class must answer with one it must refuse, so an object that
  // said yes to everything would fail too. Both control names answer the same four interfaces, and
  // the filter alone refuses ISupportErrorInfo.
  const Case cases[] = {
      {u"MirtZenq.MirtZenq", {IID_IVelmoZenq, IID_IVelmoZenqExt, IID_IDispatch, IID_ISupportErrorInfo},
       {IID_ICertificate}},
      {u"MirtZenq.MirtZenqExt", {IID_IVelmoZenq, IID_IVelmoZenqExt, IID_IDispatch, IID_ISupportErrorInfo},
       {IID_ICertFilter}},
      {u"MirtZenq.Certificate", {IID_ICertificate, IID_IDispatch, IID_ISupportErrorInfo}, {IID_IVelmoZenq}},
      {u"MirtZenq.Certificates", {IID_ICertificates, IID_IDispatch, IID_ISupportErrorInfo}, {IID_ICertificate}},
      {u"MirtZenq.CertFilter", {IID_ICertFilter, IID_IDispatch}, {IID_ISupportErrorInfo}},
  };
  for (const auto& c : cases) {
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(c.prog_id, &clsid), S_OK);
    com::Ptr<IUnknown> obj;
    // Starts from IUnknown so that each interface in the row is reached by QueryInterface on a
    // live object.
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, obj.out_void()), S_OK);
    for (const IID& iid : c.answers) {
      com::Ptr<IUnknown> p;
      EXPECT_EQ(obj->QueryInterface(iid, p.out_void()), S_OK) << com::to_string(iid);
    }
    for (const IID& iid : c.refuses) {
      com::Ptr<IUnknown> p;
      EXPECT_EQ(obj->QueryInterface(iid, p.out_void()), E_NOINTERFACE) << com::to_string(iid);
    }
  }

  // The versioned identifiers are what ProgIDFromCLSID reports.
  LPOLESTR prog = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(CLSID_VelmoZenqExt, &prog), S_OK);
  EXPECT_EQ(std::u16string(prog), u"MirtZenq.MirtZenqExt.1");
  // ProgIDFromCLSID allocates the string, and the caller frees it.
  CoTaskMemFree(prog);

  // Classes the module does not make.
  com::Ptr<IClassFactory> factory;
  for (const CLSID& clsid : {CLSID_CertStore, CLSID_ObjectCollectionEnum, CLSID_NULL})
    EXPECT_EQ(GetZenqClassObject(clsid, IID_IClassFactory, factory.out_void()), CLASS_E_CLASSNOTAVAILABLE);
  CLSID none;
  EXPECT_EQ(CLSIDFromProgID(u"MirtZenq.CertStore", &none), CO_E_CLASSSTRING);
  com::Ptr<IUnknown> obj;
  EXPECT_EQ(CreateZenqObject(u"MirtZenq.Nothing", nullptr, IID_IUnknown, obj.out_void()), CO_E_CLASSSTRING);
}

TEST_F(RegisteredClasses, ErrorRecordQuestionAndAggregation) {
  com::Ptr<ISupportErrorInfo> cert, control, certs;
  ASSERT_EQ(CreateZenqObject(u"MirtZenq.Certificate", nullptr, IID_ISupportErrorInfo, cert.out_void()), S_OK);
  ASSERT_EQ(CreateZenqObject(u"MirtZenq.MirtZenq", nullptr, IID_ISupportErrorInfo, control.out_void()), S_OK);
  ASSERT_EQ(CreateZenqObject(u"MirtZenq.Certificates", nullptr, IID_ISupportErrorInfo, certs.out_void()), S_OK);
  EXPECT_EQ(cert->InterfaceSupportsErrorInfo(IID_ICertificate), S_OK);
  EXPECT_EQ(cert->InterfaceSupportsErrorInfo(IID_IVelmoZenq), S_FALSE);
  EXPECT_EQ(control->InterfaceSupportsErrorInfo(IID_IVelmoZenq), S_OK);
  // Answering an interface and supplying error records for it are separate: the control implements
  // IVelmoZenqExt, as the table above shows, yet says S_FALSE for it here.
  EXPECT_EQ(control->InterfaceSupportsErrorInfo(IID_IVelmoZenqExt), S_FALSE);
  EXPECT_EQ(certs->InterfaceSupportsErrorInfo(IID_ICertificates), S_OK);
  EXPECT_EQ(certs->InterfaceSupportsErrorInfo(IID_ICollection), S_FALSE);

  // Through a class factory: aggregation asks for IUnknown only.
  com::Ptr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_Certificate, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             factory.out_void()),
            S_OK);
  com::Ptr<IUnknown> outer_identity;
  // Any COM object can play the outer one, so a second certificate serves. It is declared before
  // inner and thus released after it, as an aggregated object must not outlive its outer.
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, outer_identity.out_void()), S_OK);
  com::Ptr<IUnknown> inner;
  // With an outer object, the first request must be for IUnknown, since that is how the outer gets
  // the inner object's own identity; any other interface is refused.
  EXPECT_EQ(factory->CreateInstance(outer_identity.get(), IID_ICertificate, inner.out_void()),
            CLASS_E_NOAGGREGATION);
  ASSERT_EQ(factory->CreateInstance(outer_identity.get(), IID_IUnknown, inner.out_void()), S_OK);
  ASSERT_TRUE(inner);
}

TEST(Control, LangCode) {
  auto control = create(u"MirtZenq.MirtZenq");
  Caller c{control.get()};
  com::Variant v;
  ASSERT_EQ(c.get(u"LangCode", &v), S_OK);
  EXPECT_EQ(text(v), u"CN");
  ASSERT_EQ(c.put(u"LangCode", com::Variant::from_string(u"en")), S_OK);
  ASSERT_EQ(c.get(u"langcode", &v), S_OK);
  EXPECT_EQ(text(v), u"EN");
  // The value was EN before this, so reading CN shows that an unrecognised code resets the
  // language to CN and does not leave the old one in place.
  ASSERT_EQ(c.put(u"LangCode", com::Variant::from_string(u"English")), S_OK);
  ASSERT_EQ(c.get(u"LangCode", &v), S_OK);
  EXPECT_EQ(text(v), u"CN");
}

TEST(Version, PacksOneBytePerPart) {
  struct Case {
    WORD major, minor, build, revision;
    LONG packed;
  };
  const Case cases[] = {
      {2, 0, 3, 17, 0x02000311},
      {1, 2, 3, 4, 16909060},
      {0x1FF, 0x100, 0xABCD, 0xFFFF, static_cast<LONG>(0xFF00CDFFu)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PackFileVersion(make_fixed_file_info(c.major, c.minor, c.build, c.revision)), c.packed);
}

// The project's version as the build declares it.
std::vector<unsigned> project_version() {
  std::ifstream in(std::string(ZENQ_SOURCE_DIR) + "/CMakeLists.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  std::smatch m;
  std::string all = ss.str();
  std::vector<unsigned> parts;
  // Takes the digits and dots after VERSION and splits them at the dots. Missing parts count as 0,
  // so "1.2" becomes 1, 2, 0, 0; if the line is not found, all four are 0.
  if (std::regex_search(all, m, std::regex(R"(project\(zenq VERSION ([0-9.]+))"))) {
    std::stringstream v(m[1].str());
    std::string part;
    while (std::getline(v, part, '.')) parts.push_back(static_cast<unsigned>(std::stoul(part)));
  }
  while (parts.size() < 4) parts.push_back(0);
  return parts;
}

TEST(Version, ReadFromTheModulesOwnFile) {
  auto control = create(u"MirtZenq.MirtZenq");
  Caller c{control.get()};
  com::Variant v;
  ASSERT_EQ(c.get(u"Version", &v), S_OK);
  ASSERT_EQ(v.vt(), VT_I4);
  auto p = project_version();
  // Packs the declared version by hand instead of calling PackFileVersion, so a mistake there
  // cannot hide by appearing on both sides.
  LONG expected = static_cast<LONG>(((p[0] & 0xFF) << 24) | ((p[1] & 0xFF) << 16) | ((p[2] & 0xFF) << 8) |
                                    (p[3] & 0xFF));
  EXPECT_EQ(v->lVal, expected);
}

class VersionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test programs running at the same time out of each other's
    // folder.
    dir_ = std::filesystem::temp_directory_path() / ("zenq_version_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    auto path = dir_ / name;
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // path is returned. Writing the same name again replaces the old content.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // The bytes of the file that holds the module (the shared library, or the
  // program when the module is linked into it).
  static std::string module_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
};

TEST_F(VersionFiles, BlocksAreFoundOnlyInWellFormedFiles) {
  char path[4096];
  // The address of a function inside the module identifies the file it was loaded from; a return
  // of 0 would mean no file was found.
  ASSERT_GT(GetModuleFileNameForAddress(reinterpret_cast<const void*>(&PackFileVersion), path, sizeof path), 0u);
  // Starts at 1 so that the 0 checked below must have been written by the call.
  DWORD handle = 1;
  DWORD size = GetFileVersionInfoSizeA(path, &handle);
  ASSERT_GE(size, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(handle, 0u);
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, block.data()));
  void* root = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &root, &len));
  // The block answers the root query with its fixed part but has no string table.
  EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo", &root, &len));

  // A copy of the program keeps its block; damaged copies and other files
  // have none, and nothing reads past what is there.
  const std::string program = module_file(path);
  EXPECT_EQ(GetFileVersionInfoSizeA(write("copy", program).c_str(), &handle), size);
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"text", "not an executable"},
      {"header only", program.substr(0, 64)},
      {"truncated", program.substr(0, program.size() / 2)},
  };
  std::string bad_sections = program;
  // Point the section table past the end of the file.
  auto* shoff = reinterpret_cast<std::uint64_t*>(bad_sections.data() + 0x28);
  *shoff = program.size() - 8;
  // The offset itself still lies 8 bytes inside the file, but a 64-bit ELF section header takes 64
  // bytes, so not even one entry fits. A check of the offset alone would let this case through.
  cases.push_back({"section table past the end", bad_sections});
  for (const auto& c : cases) {
    // Resets the last error before each call, so the code checked afterwards cannot be left over
    // from the previous case.
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeA(write("bad", c.bytes).c_str(), &handle), 0u) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND) << c.what;
  }
  SetLastError(0);
  EXPECT_EQ(GetFileVersionInfoSizeA((dir_ / "missing").string().c_str(), &handle), 0u);
  // A file that is not there gives a different error from one that exists but holds no version
  // block.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
