// The module as an in-process server against real profile databases: what
// its registration writes and removes, creation through the registry into
// the loaded module, the class objects and the lock count, object safety and
// the control's property bag.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>

#include "certs/certificate.h"
#include "certs/certificates.h"
#include "control/class_table.h"
#include "control/guids.h"
#include "control/host_check.h"
#include "control/module.h"
#include "control/zenq_control.h"
#include "platform/com/automation.h"
#include "platform/com/persist.h"
#include "platform/com/typelib.h"
#include "platform/registry/registry.h"
#include "platform/utf.h"
#include "tests/platform/registry_dump.h"
#include "tests/platform/store_fixture.h"

namespace {

using zenq::registry::Key;
using zenq::utf::utf16_to_utf8;

// The spelling used for identifiers in registry key names and values, so expected entries can be
// compared as plain strings.
std::string text_of(const GUID& g) { return com::to_string(g); }

// Fixture that cuts the test off from classes registered in memory, so that creation has to find
// the module through the profile's registry. SetUp and TearDown are mirror images: what one swaps
// out or zeroes, the other puts back before the profile itself goes away.
class ModuleTest : public store_test::ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    // Only the platform's own classes in memory: the module's come from
    // the registry.
    previous_ = com::set_class_registry(nullptr);
    // A process-wide value that objects of the module can write, so a leftover from an earlier
    // test would change what PromptConditionHolds reports here.
    safety_options = 0;
    // Kept in UTF-8 because registry dumps are compared in UTF-8. It must not be empty: the
    // expected server path and help directory are both built from it.
    path_ = utf16_to_utf8(ModulePath());
    ASSERT_FALSE(path_.empty());
    // Tests compare the lock count with absolute numbers such as 1 and 2, which hold only when
    // counting starts at zero.
    ASSERT_EQ(ModuleLockCount(), 0) << "an object of an earlier test is still alive";
  }
  void TearDown() override {
    // as_user lifts its own override; repeating that here keeps the teardown independent of how
    // the test body ended.
    RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
    // Drops a module that was loaded through the registry and is no longer in use, so the next
    // test does not begin with it in the list of loaded servers.
    CoFreeUnusedLibraries();
    // Puts back the registry that SetUp displaced. Classes a test added with RegisterZenqClasses
    // went into the temporary one and disappear from view with it.
    com::set_class_registry(previous_);
    safety_options = 0;
    ProfileTest::TearDown();
  }

  // DllRegisterServer / DllUnregisterServer for the current user, as
  // zenq register runs them.
  HRESULT as_user(HRESULT (*entry)()) {
    Key classes;
    // Creates the key when the profile does not have it yet, since the override below needs an
    // open key to point at.
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              classes.out(), nullptr),
              ERROR_SUCCESS);
    // From here on, whatever the entry point writes or deletes under HKEY_CLASSES_ROOT lands in
    // the current user's Software\Classes.
    EXPECT_EQ(RegOverridePredefKey(HKEY_CLASSES_ROOT, classes.get()), ERROR_SUCCESS);
    HRESULT hr = entry();
    // Lifted right after the call, so that later lookups go through the ordinary HKEY_CLASSES_ROOT
    // and not through a handle that closes with this function.
    RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
    return hr;
  }

  // Flattens the user's classes into one map. A key appears as its path with an empty string, a
  // value as path, bar and value name, so the default value ends in a bare bar. If
  // Software\Classes does not exist the map is empty, without even the HKCR entry; the all-users
  // test relies on that.
  std::map<std::string, std::string> user_classes() {
    std::map<std::string, std::string> t;
    Key k;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, KEY_READ, k.out()) == ERROR_SUCCESS)
      registry_test::dump(k.get(), "HKCR", &t);
    return t;
  }

  // What the five scripts and the type library must write, from the class
  // table and the catalogue rather than from the scripts themselves.
  std::map<std::string, std::string> expected_registration() {
    // The root keys are listed on their own because the dump reports each key it meets, including
    // those that only hold others.
    std::map<std::string, std::string> t = {{"HKCR", ""}, {"HKCR\\CLSID", ""}, {"HKCR\\TypeLib", ""},
                                            {"HKCR\\Interface", ""}};
    const std::string libid = text_of(LIBID_ZenqLib);
    for (const ZenqClass& c : ZenqClassTable()) {
      const std::string id = text_of(c.clsid), desc = utf16_to_utf8(c.description);
      const std::string prog = utf16_to_utf8(c.prog_id), vi = utf16_to_utf8(c.version_independent_prog_id);
      // For the certificate class, pk ends in MirtZenq.Certificate.1 and vk in
      // MirtZenq.Certificate; both lead to the same CLSID key ck, which names them again in ProgID
      // and VersionIndependentProgID.
      const std::string pk = "HKCR\\" + prog, vk = "HKCR\\" + vi, ck = "HKCR\\CLSID\\" + id;
      t[pk] = "";
      t[pk + "|"] = desc;
      t[pk + "\\CLSID"] = "";
      t[pk + "\\CLSID|"] = id;
      t[vk] = "";
      t[vk + "|"] = desc;
      t[vk + "\\CLSID"] = "";
      t[vk + "\\CLSID|"] = id;
      // Only the version-independent identifier has CurVer, which names the versioned one.
      t[vk + "\\CurVer"] = "";
      t[vk + "\\CurVer|"] = prog;
      t[ck] = "";
      t[ck + "|"] = desc;
      t[ck + "\\ProgID"] = "";
      t[ck + "\\ProgID|"] = prog;
      t[ck + "\\VersionIndependentProgID"] = "";
      t[ck + "\\VersionIndependentProgID|"] = vi;
      // Programmable is a bare key: it has no default value, so there is no matching entry with a
      // bar.
      t[ck + "\\Programmable"] = "";
      t[ck + "\\InprocServer32"] = "";
      // The path COM loads the server from. It has to be the very module under test, or creation
      // through the registry would load something else.
      t[ck + "\\InprocServer32|"] = path_;
      t[ck + "\\InprocServer32|ThreadingModel"] = "Apartment";
      t[ck + "\\TypeLib"] = "";
      t[ck + "\\TypeLib|"] = libid;
    }
    const TypeLibraryInfo& lib = ZenqTypeLibrary();
    // The library is registered under version 1.0, the same number each interface repeats in its
    // TypeLib Version value; the 2.0 appears only in the description text.
    const std::string tk = "HKCR\\TypeLib\\" + libid, vk = tk + "\\1.0";
    t[tk] = "";
    t[vk] = "";
    t[vk + "|"] = "VelmoZenq 2.0 Type Library";
    t[vk + "\\FLAGS"] = "";
    t[vk + "\\FLAGS|"] = "0";
    t[vk + "\\HELPDIR"] = "";
    // The module's directory without the trailing slash: a path of /a/b/mod.so gives /a/b.
    t[vk + "\\HELPDIR|"] = path_.substr(0, path_.rfind('/'));
    t[vk + "\\409"] = "";
    t[vk + "\\409\\win64"] = "";
    t[vk + "\\409\\win64|"] = path_;
    // Taken from the type library's own interface list, so an interface added there is expected in
    // the registry without a change here.
    for (const com::InterfaceInfo* i : lib.interfaces) {
      const std::string ik = "HKCR\\Interface\\" + text_of(i->iid);
      t[ik] = "";
      t[ik + "|"] = i->name;
      // Both proxy keys carry the same class identifier as their default value.
      for (const char* sub : {"\\ProxyStubClsid", "\\ProxyStubClsid32"}) {
        t[ik + sub] = "";
        t[ik + sub + "|"] = "{00020424-0000-0000-C000-000000000046}";
      }
      t[ik + "\\TypeLib"] = "";
      t[ik + "\\TypeLib|"] = libid;
      t[ik + "\\TypeLib|Version"] = "1.0";
    }
    return t;
  }

  // Creates an object as a client would: identifier to CLSID, then CoCreateInstance for the
  // interface T names in its iid. Failures are recorded but do not stop the test, and leave the
  // returned pointer empty, so callers check it before use.
  template <class T>
  com::Ptr<T> create(const char16_t* prog_id) {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(prog_id, &clsid), S_OK) << utf16_to_utf8(prog_id);
    com::Ptr<T> obj;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, T::iid, obj.out_void()), S_OK)
        << utf16_to_utf8(prog_id);
    return obj;
  }

  // The class registry that was in force before SetUp, held so that it survives the test.
  std::shared_ptr<com::ClassRegistry> previous_;
  std::string path_;
};

TEST_F(ModuleTest, RegistrationWritesTheFiveScriptsAndTheTypeLibrary) {
  ASSERT_EQ(as_user(&DllRegisterServer), S_OK);
  const auto written = user_classes();
  // Whole maps are compared, so a surplus key or value fails the test just as a missing one does.
  EXPECT_EQ(written, expected_registration());
  // The two scripts no class runs are never applied.
  for (const auto& [key, value] : written) {
    EXPECT_EQ(key.find("ObjectCollectionEnum"), std::string::npos) << key;
    EXPECT_EQ(key.find("CertStore"), std::string::npos) << key;
    EXPECT_EQ(key.find(text_of(CLSID_ObjectCollectionEnum)), std::string::npos) << key;
    EXPECT_EQ(key.find(text_of(CLSID_CertStore)), std::string::npos) << key;
  }
  // Nothing for all users.
  Key machine;
  // Holds because the test profile starts without machine classes and as_user redirects the
  // module's writes to the user.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Classes", 0, KEY_READ, machine.out()), ERROR_FILE_NOT_FOUND);
  // Registering again changes nothing.
  ASSERT_EQ(as_user(&DllRegisterServer), S_OK);
  // A second run over existing keys must succeed and leave the same map, with no duplicates or
  // leftovers.
  EXPECT_EQ(user_classes(), written);
}

// Provokes the failure from below: a trigger in the profile database rejects one particular key
// insert, so the module's registration code runs unmodified up to that point.
TEST_F(ModuleTest, AFailingScriptStopsRegistrationAndLeavesNothingOfItself) {
  // The database refuses the certificate class's server key, half way
  // through the certificate script (after its two identifier keys).
  Key classes;
  // CREATE TRIGGER needs the registry_keys table to exist; writing a key through the registry API
  // first makes sure of that.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            classes.out(), nullptr),
            ERROR_SUCCESS);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((user_home_ + "/profile.db").c_str(), &db), SQLITE_OK);
  // The folded column holds the lower-case path without a hive name. The identifier and
  // InprocServer32 contain capitals, so lower() is applied to the joined literal; without it the
  // condition would not match and registration would succeed.
  const std::string trigger = "CREATE TRIGGER refuse BEFORE INSERT ON registry_keys WHEN NEW.folded = lower('" +
                              std::string("software\\classes\\clsid\\") + text_of(CLSID_Certificate) +
                              "\\InprocServer32') BEGIN SELECT RAISE(ABORT, 'refused'); END";
  ASSERT_EQ(sqlite3_exec(db, trigger.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // The trigger is stored in the database schema, so it outlives this connection and acts on the
  // inserts the module makes through its own.
  sqlite3_close(db);

  EXPECT_TRUE(FAILED(as_user(&DllRegisterServer)));
  // Read after the failure, to tell apart what was rolled back from what earlier scripts had
  // already written.
  const auto written = user_classes();
  // The control's two scripts (the first entry) stay registered.
  EXPECT_EQ(written.at("HKCR\\MirtZenq.MirtZenq|"), "MirtZenq Class");
  // Using at() makes a missing key an exception, and so a test failure, where operator[] would
  // quietly add an empty entry.
  EXPECT_EQ(written.at("HKCR\\MirtZenq.MirtZenqExt|"), "MirtZenqExt Class");
  // Nothing of the failing script, of the later entries or of the type library.
  for (const auto& [key, value] : written) {
    // The opening brace matters for the last two. The control's own CLSID key legitimately has a
    // TypeLib subkey, and the bare TypeLib and Interface roots may exist; only an entry for a
    // particular library or interface would be wrong. The first text also covers the later
    // Certificates entry.
    for (const char* absent : {"Certificate", "CertFilter", "TypeLib\\{", "Interface\\{"})
      EXPECT_EQ(key.find(absent), std::string::npos) << key;
  }
}

// Calls the entry points directly, without the override of as_user, so HKEY_CLASSES_ROOT writes
// take their default way to the machine's classes.
TEST_F(ModuleTest, RegistrationForAllUsersGoesToTheMachine) {
  ASSERT_EQ(DllRegisterServer(), S_OK);
  std::u16string inproc;
  ASSERT_EQ(zenq::registry::read_string(
                HKEY_LOCAL_MACHINE,
                u"Software\\Classes\\CLSID\\" + com::to_u16string(CLSID_VelmoZenq) + u"\\InprocServer32", u"", &inproc),
            ERROR_SUCCESS);
  EXPECT_EQ(utf16_to_utf8(inproc), path_);
  // Not even the user's Software\Classes key was created, which is why the map is empty and lacks
  // the HKCR root.
  EXPECT_TRUE(user_classes().empty());
  ASSERT_EQ(DllUnregisterServer(), S_OK);
  CLSID clsid;
  // Removal is checked through the lookup itself, which would also find a registration left behind
  // for the user.
  EXPECT_EQ(CLSIDFromProgID(u"MirtZenq.MirtZenq", &clsid), CO_E_CLASSSTRING);
}

TEST_F(ModuleTest, UnregistrationRemovesEverythingButTheClsidRoot) {
  // Another registration under CLSID, which stays.
  Key other;
  // A foreign key with no connection to the module; if unregistration deleted the CLSID tree as a
  // whole, this entry would be missing below.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{01234567-0000-0000-0000-000000000000}", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, other.out(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(as_user(&DllRegisterServer), S_OK);
  ASSERT_EQ(as_user(&DllUnregisterServer), S_OK);
  // The exact remainder: the three shared roots stay, emptied of the module's entries, and no
  // identifier key is left directly under HKCR.
  EXPECT_EQ(user_classes(), (std::map<std::string, std::string>{
                                {"HKCR", ""},
                                {"HKCR\\CLSID", ""},
                                {"HKCR\\CLSID\\{01234567-0000-0000-0000-000000000000}", ""},
                                {"HKCR\\Interface", ""},
                                {"HKCR\\TypeLib", ""},
                            }));
  for (const ZenqClass& c : ZenqClassTable()) {
    CLSID clsid;
    // Both directions of the lookup are tried for each table entry, since identifier keys and
    // CLSID keys are removed separately.
    EXPECT_EQ(CLSIDFromProgID(c.version_independent_prog_id, &clsid), CO_E_CLASSSTRING);
    LPOLESTR prog = nullptr;
    EXPECT_EQ(ProgIDFromCLSID(c.clsid, &prog), REGDB_E_CLASSNOTREG);
  }
  // Unregistering twice is no failure.
  EXPECT_EQ(as_user(&DllUnregisterServer), S_OK);
}

TEST_F(ModuleTest, ObjectsComeThroughTheRegistryFromTheLoadedModule) {
  CLSID clsid;
  EXPECT_EQ(CLSIDFromProgID(u"MirtZenq.MirtZenq", &clsid), CO_E_CLASSSTRING) << "not registered yet";
  ASSERT_EQ(as_user(&DllRegisterServer), S_OK);
  {
    // Both control identifiers, versioned and not, give the one class.
    for (const char16_t* id : {u"MirtZenq.MirtZenq", u"MirtZenq.MirtZenq.1", u"MirtZenq.MirtZenqExt",
                               u"mirtzenq.mirtzenqext.1"}) {
      // Released at the end of each pass, so no two controls of this loop are alive together. The
      // last identifier is in lower case because the lookup must ignore case.
      com::Ptr<IVelmoZenq> control = create<IVelmoZenq>(id);
      ASSERT_TRUE(control);
      com::Ptr<IVelmoZenqExt> ext = control.query<IVelmoZenqExt>();
      EXPECT_TRUE(ext) << utf16_to_utf8(id);
      com::Ptr<IPersistPropertyBag> persist = control.query<IPersistPropertyBag>();
      ASSERT_TRUE(persist);
      CLSID reported{};
      EXPECT_EQ(persist->GetClassID(&reported), S_OK);
      // The object reports this one CLSID whichever identifier it was created by, including the
      // plain MirtZenq.MirtZenq.
      EXPECT_EQ(reported, CLSID_VelmoZenqExt) << utf16_to_utf8(id);
      EXPECT_EQ(persist->GetClassID(nullptr), E_POINTER);
    }
    // Four creations give one entry: the module is loaded once. It is still listed although the
    // loop's objects are gone, because nothing unloads it before CoFreeUnusedLibraries.
    EXPECT_EQ(com::loaded_servers(), std::vector<std::u16string>{ModulePath()});
    com::Ptr<ICertificate> cert = create<ICertificate>(u"MirtZenq.Certificate");
    EXPECT_TRUE(cert);
    LPOLESTR prog = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(CLSID_Certificate, &prog), S_OK);
    // The reverse lookup gives the versioned identifier, though creation used the
    // version-independent one. The string belongs to the caller and is freed with CoTaskMemFree.
    EXPECT_EQ(std::u16string(prog), u"MirtZenq.Certificate.1");
    CoTaskMemFree(prog);
  }
  // The classes of the unapplied scripts exist nowhere.
  EXPECT_EQ(CLSIDFromProgID(u"MirtZenq.CertStore", &clsid), CO_E_CLASSSTRING);
  for (const CLSID& none : {CLSID_CertStore, CLSID_ObjectCollectionEnum}) {
    com::Ptr<IClassFactory> f;
    // Asked directly, the module refuses the class; asked through COM below, the class is not even
    // registered, hence the two different errors.
    EXPECT_EQ(DllGetClassObject(none, IID_IClassFactory, f.out_void()), CLASS_E_CLASSNOTAVAILABLE);
    com::Ptr<IUnknown> obj;
    EXPECT_EQ(CoCreateInstance(none, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, obj.out_void()), REGDB_E_CLASSNOTREG);
  }
  // Everything released: the module says it can unload and is unloaded.
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  // DllCanUnloadNow only answers the question; this call acts on the answer. It works here because
  // the pointers of the block above went out of scope with it.
  CoFreeUnusedLibraries();
  EXPECT_TRUE(com::loaded_servers().empty());
}

TEST_F(ModuleTest, ALeakedObjectOrLockKeepsTheModuleLoaded) {
  ASSERT_EQ(as_user(&DllRegisterServer), S_OK);
  com::Ptr<ICertificates> certs = create<ICertificates>(u"MirtZenq.Certificates");
  ASSERT_TRUE(certs);
  // One object, one lock. The class object that made it adds nothing to the count.
  EXPECT_EQ(ModuleLockCount(), 1);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  CoFreeUnusedLibraries();
  EXPECT_EQ(com::loaded_servers().size(), 1u) << "caught: an object is alive";
  // The enumerator keeps its collection (and so the module) alive.
  com::Ptr<IUnknown> walker;
  ASSERT_EQ(certs->get__NewEnum(walker.out()), S_OK);
  // Leaves the enumerator as the sole holder: the count stays above zero only if it keeps a
  // reference to the collection.
  certs.reset();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  walker.reset();
  // The count is back at zero, but the module remains loaded until the next CoFreeUnusedLibraries.
  EXPECT_EQ(DllCanUnloadNow(), S_OK);

  // A lock through the class object.
  com::Ptr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_CertFilter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, factory.out_void()),
            S_OK);
  // The lock counts for the module, not for this pointer, so it survives the reset on the next
  // line.
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  factory.reset();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "the class object itself holds no lock, LockServer does";
  CoFreeUnusedLibraries();
  EXPECT_EQ(com::loaded_servers().size(), 1u);
  ASSERT_EQ(CoGetClassObject(CLSID_CertFilter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, factory.out_void()),
            S_OK);
  // Undone through a freshly fetched class object. Each LockServer(TRUE) needs one matching FALSE,
  // or the module could not be unloaded any more.
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  factory.reset();
  CoFreeUnusedLibraries();
  EXPECT_TRUE(com::loaded_servers().empty());
}

// Talks to DllGetClassObject directly, so neither registration nor a lookup in the registry is
// involved.
TEST_F(ModuleTest, ClassObjectsAreCachedAndRefuseBadAggregation) {
  com::Ptr<IClassFactory> a, b, ext;
  ASSERT_EQ(DllGetClassObject(CLSID_Certificate, IID_IClassFactory, a.out_void()), S_OK);
  // Asked for through a different interface on purpose: sameness is judged by object identity, not
  // by equal interface pointers.
  ASSERT_EQ(DllGetClassObject(CLSID_Certificate, IID_IUnknown, b.out_void()), S_OK);
  EXPECT_TRUE(com::same_object(a.get(), b.get())) << "one class object per class for the module's life";
  com::Ptr<IDispatch> none;
  EXPECT_EQ(DllGetClassObject(CLSID_Certificate, IID_IDispatch, none.out_void()), E_NOINTERFACE);

  // Aggregated: only the base unknown may be asked for.
  com::Ptr<IUnknown> outer;
  // An ordinary certificate object serves as the outer one; any IUnknown will do as the
  // controlling object.
  ASSERT_EQ(a->CreateInstance(nullptr, IID_IUnknown, outer.out_void()), S_OK);
  com::Ptr<IDispatch> inner_disp;
  EXPECT_EQ(a->CreateInstance(outer.get(), IID_IDispatch, inner_disp.out_void()), CLASS_E_NOAGGREGATION);
  com::Ptr<IUnknown> inner;
  ASSERT_EQ(a->CreateInstance(outer.get(), IID_IUnknown, inner.out_void()), S_OK);
  // Outer and inner count one each. The refused attempt above left nothing behind, otherwise this
  // would be 3.
  EXPECT_EQ(ModuleLockCount(), 2);
  // The inner object goes first, since an aggregated object relies on its outer one staying alive.
  inner.reset();
  outer.reset();
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(ModuleTest, SafetyOptionsFollowTheRules) {
  struct Case {
    const char16_t* prog_id;
    // Whether the object offers IObjectSafety at all.
    bool answers;
    // Whether options set on the object also reach the process-wide safety_options.
    bool copies;
  };
  const Case cases[] = {
      {u"MirtZenq.MirtZenq", true, true},
      {u"MirtZenq.Certificate", true, true},
      {u"MirtZenq.Certificates", true, false},
      {u"MirtZenq.CertFilter", false, false},
  };
  // Fills the temporary in-memory registry that SetUp installed; this test writes no registration
  // to the profile.
  ASSERT_EQ(RegisterZenqClasses(*com::class_registry()), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(utf16_to_utf8(c.prog_id));
    // The previous case ends with 2 in it, which would spoil the check for a class that must leave
    // it untouched.
    safety_options = 0;
    com::Ptr<IUnknown> obj;
    ASSERT_EQ(CreateZenqObject(c.prog_id, nullptr, IID_IUnknown, obj.out_void()), S_OK);
    com::Ptr<IObjectSafety> safety = obj.query<IObjectSafety>();
    ASSERT_EQ(bool(safety), c.answers);
    if (!safety) continue;
    // 9 is not a valid answer for either, so it shows that the call really writes both outputs.
    DWORD supported = 9, enabled = 9;
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    EXPECT_EQ(supported, 3u);
    EXPECT_EQ(enabled, 0u);
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, nullptr, &enabled), E_POINTER);
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IClassFactory, &supported, &enabled), E_NOINTERFACE);
    // A refused interface still clears both outputs, so a caller that ignores the error reads no
    // stale options.
    EXPECT_EQ(supported, 0u);
    EXPECT_EQ(enabled, 0u);
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IClassFactory, 1, 1), E_NOINTERFACE);

    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 1, 1), S_OK);
    safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled);
    EXPECT_EQ(enabled, 1u);
    EXPECT_EQ(safety_options.load(), c.copies ? 1u : 0u);
    // The prompt condition follows the process-wide value, not the object's own: a Certificates
    // object with option 1 set does not make it hold.
    EXPECT_EQ(PromptConditionHolds(), c.copies);
    // Bits above 3 are refused and change nothing.
    for (DWORD mask : {4u, 5u, 0x80000001u}) {
      // Mask 5 also contains the valid bit 1, yet the call is refused as a whole rather than
      // applied in part.
      EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, mask, mask), E_FAIL);
      safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled);
      EXPECT_EQ(enabled, 1u);
    }
    // Only the masked bits change.
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 2, 3), S_OK);
    safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled);
    // Mask 2 with value 3 on top of 1: bit 1 is kept, bit 2 is taken from the value, giving 3.
    EXPECT_EQ(enabled, 3u);
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 1, 0), S_OK);
    safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled);
    // Mask 1 with value 0 clears only bit 1, so 3 becomes 2.
    EXPECT_EQ(enabled, 2u);
    EXPECT_EQ(safety_options.load(), c.copies ? 2u : 0u);
  }
}

TEST_F(ModuleTest, LangCodeComesFromThePropertyBag) {
  // A listed certificate takes the control's language.
  store_test::CertSpec spec;
  // The certificate has to be in the user's MY store before the control lists it; its content
  // plays no part beyond being the single entry.
  spec.key = store_test::shared_key("ec");
  store_test::Cert cert = store_test::make_cert(spec);
  HCERTSTORE my = open_user(u"MY");
  ASSERT_NE(my, nullptr);
  store_test::add_to(my, cert.get());
  CertCloseStore(my, 0);

  struct Case {
    std::vector<std::pair<std::u16string, std::u16string>> params;
    const char16_t* lang;
  };
  // Only EN, in any letter case, selects English, and the parameter name ignores case too. Any
  // other value, an empty one or a missing parameter gives CN.
  const Case cases[] = {
      {{{u"LangCode", u"EN"}}, u"EN"},
      {{{u"langcode", u"en"}}, u"EN"},
      {{{u"LangCode", u"English"}}, u"CN"},
      {{{u"LangCode", u""}}, u"CN"},
      {{{u"Other", u"EN"}}, u"CN"},
      {{}, u"CN"},
  };
  ASSERT_EQ(RegisterZenqClasses(*com::class_registry()), S_OK);
  for (const Case& c : cases) {
    com::Ptr<IVelmoZenq> control;
    ASSERT_EQ(CreateZenqObject(u"MirtZenq.MirtZenq", nullptr, IID_IVelmoZenq, control.out_void()), S_OK);
    // Reaches needs_saving, which no interface exposes. The cast is valid because the object was
    // created in this process as that class.
    auto* impl = static_cast<CVelmoZenq*>(control.get());
    com::Ptr<IPersistPropertyBag> persist = control.query<IPersistPropertyBag>();
    ASSERT_TRUE(persist);
    EXPECT_EQ(persist->InitNew(), S_OK);
    // InitNew marks the control as changed and Load clears the mark, so the check after Load
    // cannot pass by accident.
    EXPECT_TRUE(impl->needs_saving());
    com::Ptr<IPropertyBag> bag = com::make_property_bag(c.params);
    ASSERT_EQ(persist->Load(bag.get(), nullptr), S_OK);
    EXPECT_FALSE(impl->needs_saving());
    BSTR lang = nullptr;
    ASSERT_EQ(control->get_LangCode(&lang), S_OK);
    EXPECT_EQ(std::u16string(lang), c.lang);
    SysFreeString(lang);

    com::Ptr<ICertificates> listed;
    ASSERT_EQ(control->get_MyCertificates(listed.out()), S_OK);
    auto* certs = static_cast<CCertificates*>(listed.get());
    ASSERT_EQ(certs->size(), 1u);
    com::Ptr<ICertificate> first;
    ASSERT_EQ(certs->member(0)->QueryInterface(IID_ICertificate, first.out_void()), S_OK);
    // The language is handed down from control to collection to certificate as a number: 1 for EN,
    // 0 for CN.
    EXPECT_EQ(static_cast<CCertificate*>(first.get())->language(), std::u16string(c.lang) == u"EN" ? 1 : 0);

    // Save writes the current value back.
    com::Ptr<IPropertyBag> out = com::make_property_bag();
    // Sets the changed mark again so that Save has something to clear. It must not reset the
    // language, since the value read back below is still the loaded one.
    ASSERT_EQ(persist->InitNew(), S_OK);
    ASSERT_EQ(persist->Save(out.get(), TRUE, TRUE), S_OK);
    EXPECT_FALSE(impl->needs_saving());
    com::Variant saved;
    ASSERT_EQ(out->Read(u"LangCode", saved.get(), nullptr), S_OK);
    // Asserted before bstrVal is read, as the union member is meaningful only for this type.
    ASSERT_EQ(saved.vt(), VT_BSTR);
    EXPECT_EQ(std::u16string(saved->bstrVal), c.lang);
  }
  com::Ptr<IPersistPropertyBag> persist;
  ASSERT_EQ(CreateZenqObject(u"MirtZenq.MirtZenqExt", nullptr, IID_IPersistPropertyBag, persist.out_void()), S_OK);
  // A missing bag is an error, unlike a bag without LangCode, which loads as CN.
  EXPECT_EQ(persist->Load(nullptr, nullptr), E_POINTER);
}

}  // namespace
