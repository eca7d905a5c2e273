// The registrar's script syntax and its registration and removal modes, and
// type library registration, against real profile databases.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/com/typelib.h"
#include "platform/registry/registrar.h"
#include "platform/registry/registry.h"
#include "platform/utf.h"
#include "tests/platform/registry_dump.h"
#include "tests/platform/store_fixture.h"

namespace {

using registry_test::dump;
using zenq::registry::Key;

class RegistrarTest : public store_test::ProfileTest {
 protected:
  // The user's classes, which HKCR in the scripts means for these tests.
  void SetUp() override {
    // The base fixture comes first, since the key below has to be created in the test's own
    // profile.
    ProfileTest::SetUp();
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              classes_.out(), nullptr),
              ERROR_SUCCESS);
    // From here on, whatever opens HKEY_CLASSES_ROOT in this process lands under the user's
    // Software\Classes.
    ASSERT_EQ(RegOverridePredefKey(HKEY_CLASSES_ROOT, classes_.get()), ERROR_SUCCESS);
  }
  void TearDown() override {
    // The override holds for the whole process, so it is lifted before the base fixture takes down
    // the profile that the key belongs to.
    RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
    ProfileTest::TearDown();
  }
  // Reads through HKEY_CURRENT_USER and not through the overridden root, so it shows where the
  // entries really went. The paths start with HKCR only to match the scripts; if the key cannot be
  // opened the map is empty.
  std::map<std::string, std::string> tree() {
    std::map<std::string, std::string> t;
    Key k;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, KEY_READ, k.out()) == ERROR_SUCCESS)
      dump(k.get(), "HKCR", &t);
    return t;
  }
  Key classes_;
};

// The value holds a quote and a percent sign, both of which mean something in a script. If it were
// put into the text before parsing, it would end the quoted string early.
constexpr RegistrarReplacement kModule[] = {{u"MODULE", u"/opt/x/lib'zenq%.so"}};

// Covers each value type and the escapes inside quotes: two quotes give one, %% gives one percent
// sign, and a replacement name is found in either letter case. So 'it''s 100%% %module%' is stored
// as it's 100% followed by the module path.
constexpr char kThing[] = R"(HKCR
{
	Vendor.Thing.1 = s 'Thing Class'
	{
		CLSID = s '{11111111-2222-3333-4444-555555555555}'
	}
	NoRemove CLSID
	{
		ForceRemove {11111111-2222-3333-4444-555555555555} = s 'Thing Class'
		{
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'Apartment'
				val Flags = d '0x10'
				val Plain = d 7
				val Raw = b '00FF10'
			}
			'Quoted Name' = s 'it''s 100%% %module%'
		}
	}
}
)";

TEST_F(RegistrarTest, RegistersAndRemovesWhatTheScriptNames) {
  // Something of another registration under the kept CLSID key.
  Key other;
  // A neighbour in the same parent key shows that neither registering nor removing touches what
  // the script does not name.
  ASSERT_EQ(RegCreateKeyExW(classes_.get(), u"CLSID\\{99999999-0000-0000-0000-000000000000}", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, other.out(), nullptr),
            ERROR_SUCCESS);
  // A stale subkey that ForceRemove clears.
  Key stale;
  // ForceRemove has to empty its key before writing it; if it did not, Stale would turn up in the
  // tree below.
  ASSERT_EQ(RegCreateKeyExW(classes_.get(), u"CLSID\\{11111111-2222-3333-4444-555555555555}\\Stale", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, stale.out(), nullptr),
            ERROR_SUCCESS);

  ASSERT_EQ(RegistrarUpdate(kThing, kModule, TRUE), S_OK);
  const std::string c = "HKCR\\CLSID\\{11111111-2222-3333-4444-555555555555}";
  // The maps are compared whole, so an extra entry fails as surely as a missing one. The dump
  // writes numbers in decimal and bytes in lower-case hex: 0x10 appears as 16 and 00FF10 as
  // 00ff10.
  const std::map<std::string, std::string> expected = {
      {"HKCR", ""},
      {"HKCR\\CLSID", ""},
      {"HKCR\\CLSID\\{99999999-0000-0000-0000-000000000000}", ""},
      {c, ""},
      {c + "|", "Thing Class"},
      {c + "\\InprocServer32", ""},
      {c + "\\InprocServer32|", "/opt/x/lib'zenq%.so"},  // the replacement is text, never syntax
      {c + "\\InprocServer32|ThreadingModel", "Apartment"},
      {c + "\\InprocServer32|Flags", "16"},
      {c + "\\InprocServer32|Plain", "7"},
      {c + "\\InprocServer32|Raw", "00ff10"},
      {c + "\\Quoted Name", ""},
      {c + "\\Quoted Name|", "it's 100% /opt/x/lib'zenq%.so"},
      {"HKCR\\Vendor.Thing.1", ""},
      {"HKCR\\Vendor.Thing.1|", "Thing Class"},
      {"HKCR\\Vendor.Thing.1\\CLSID", ""},
      {"HKCR\\Vendor.Thing.1\\CLSID|", "{11111111-2222-3333-4444-555555555555}"},
  };
  EXPECT_EQ(tree(), expected);
  // Registering again gives the same tree.
  ASSERT_EQ(RegistrarUpdate(kThing, kModule, TRUE), S_OK);
  EXPECT_EQ(tree(), expected);

  // Removal: the script's keys go, the NoRemove key and others' keys stay.
  ASSERT_EQ(RegistrarUpdate(kThing, kModule, FALSE), S_OK);
  // Vendor.Thing.1 goes together with its CLSID subkey, and the class key with everything under
  // it. The parent CLSID is marked NoRemove, so it stays and keeps the neighbour.
  EXPECT_EQ(tree(), (std::map<std::string, std::string>{
                        {"HKCR", ""},
                        {"HKCR\\CLSID", ""},
                        {"HKCR\\CLSID\\{99999999-0000-0000-0000-000000000000}", ""},
                    }));
  // Removing what is not there is no failure.
  EXPECT_EQ(RegistrarUpdate(kThing, kModule, FALSE), S_OK);
}

TEST_F(RegistrarTest, DeleteAndNamedValuesOfKeptKeys) {
  ASSERT_EQ(RegistrarUpdate("HKCR { Old.Thing { Sub } Kept = s 'k' { val V = s 'v' } }", {}, TRUE), S_OK);
  // Delete acts while registering and takes the whole subtree, here Old.Thing with its Sub. Kept
  // is opened again without a value of its own, so its default 'k' is not disturbed.
  ASSERT_EQ(RegistrarUpdate("HKCR { Delete Old.Thing NoRemove Kept { val V = s 'v' } }", {}, TRUE), S_OK);
  auto t = tree();
  // Uses count because operator[] would add the key it is asked about.
  EXPECT_EQ(t.count("HKCR\\Old.Thing"), 0u);
  EXPECT_EQ(t["HKCR\\Kept|V"], "v");
  // When removing, a kept key still loses the named values that the script lists under it.
  ASSERT_EQ(RegistrarUpdate("HKCR { NoRemove Kept { val V = s 'v' } }", {}, FALSE), S_OK);
  t = tree();
  EXPECT_EQ(t.count("HKCR\\Kept|V"), 0u) << "the value goes";
  EXPECT_EQ(t["HKCR\\Kept|"], "k") << "the key and its default value stay";
}

TEST_F(RegistrarTest, MalformedScriptsChangeNothing) {
  // A few rows sit just past a limit: 4294967296 is 2^32, one more than a DWORD can hold, and
  // 'abc' has an odd number of hex digits, so it does not make whole bytes.
  const char* const bad[] = {
      "",  // empty is fine: checked separately below
      "HKCR",
      "HKCR {",
      "HKCR { A = s 'x' ",
      "HKXX { A }",
      "HKCR { A = s 'unterminated }",
      "HKCR { A = s }",
      "HKCR { A = q 'x' }",
      "HKCR { A = s bare }",
      "HKCR { A = d 'x1' }",
      "HKCR { A = d '4294967296' }",
      "HKCR { A = d '0x' }",
      "HKCR { A = b 'abc' }",
      "HKCR { A = b 'zz' }",
      "HKCR { val }",
      "HKCR { val X s 'v' }",
      "HKCR { A = s '%UNKNOWN%' }",
      "HKCR { A = s '%MODULE' }",
      "HKCR { ForceRemove }",
      "HKCR { 'A\\B' }",
      "HKCR { '' }",
      "HKCR { Good = s 'g' } HKCR { Bad = }",  // a good root before a bad one
      "HKCR { A } }",
      "\xff\xfe",
  };
  for (const char* script : bad) {
    // The empty script is valid and is checked after the loop, so it is passed over here.
    if (!*script) continue;
    std::string why;
    // Parsing alone must find the error and give a reason; the update below must then refuse with
    // the same code.
    EXPECT_EQ(RegistrarParse(script, kModule, &why), REGISTRAR_E_SYNTAX) << script;
    EXPECT_FALSE(why.empty()) << script;
    EXPECT_EQ(RegistrarUpdate(script, kModule, TRUE), REGISTRAR_E_SYNTAX) << script;
  }
  // Good in the two-root script was not written either, so a script is checked to its end before
  // the first change is made.
  EXPECT_EQ(tree(), (std::map<std::string, std::string>{{"HKCR", ""}}));
  EXPECT_EQ(RegistrarParse("", {}), S_OK);

  // Nesting and length limits.
  std::string deep = "HKCR {";
  // 40 nested keys plus the root need 41 closing braces. The braces therefore balance, and depth
  // is all that is wrong with the script.
  for (int i = 0; i < 40; ++i) deep += " K {";
  for (int i = 0; i < 41; ++i) deep += " }";
  EXPECT_EQ(RegistrarParse(deep, {}), REGISTRAR_E_SYNTAX);
  // 256 characters is one more than the 255 a registry key name may have.
  std::string long_name = "HKCR { " + std::string(256, 'n') + " }";
  EXPECT_EQ(RegistrarParse(long_name, {}), REGISTRAR_E_SYNTAX);
}

TEST_F(RegistrarTest, TypeLibraryEntriesComeAndGo) {
  // The two descriptions differ on purpose: kTwo derives from kOne and has no help text, so
  // registration has to cope with a null there.
  static constexpr com::InterfaceInfo kOne{"IOne", com::make_guid("AAAAAAAA-0000-0000-0000-000000000001"), nullptr,
                                           {}, u"IOne Interface"};
  static constexpr com::InterfaceInfo kTwo{"ITwo", com::make_guid("AAAAAAAA-0000-0000-0000-000000000002"), &kOne,
                                           {}, nullptr};
  static constexpr const com::InterfaceInfo* kInterfaces[] = {&kOne, &kTwo};
  // kInterfaces is static, so the array this description refers to outlives every use of it.
  const TypeLibAttributes lib{com::make_guid("BBBBBBBB-0000-0000-0000-000000000000"), 1, 0, 1033, SYS_WIN64,
                              u"Test Type Library", kInterfaces};
  // An interface of another library stays.
  Key foreign;
  ASSERT_EQ(RegCreateKeyExW(classes_.get(), u"Interface\\{CCCCCCCC-0000-0000-0000-000000000000}\\TypeLib", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, foreign.out(), nullptr),
            ERROR_SUCCESS);
  // This entry names a different library, which is how removal can tell that the interface is not
  // one of its own.
  ASSERT_EQ(zenq::registry::write_string(foreign.get(), u"", u"{DDDDDDDD-0000-0000-0000-000000000000}"),
            ERROR_SUCCESS);

  ASSERT_EQ(RegisterTypeLib(lib, u"/opt/x/libt.so", u"/opt/x"), S_OK);
  auto t = tree();
  // The version key is major and minor joined by a dot, so 1 and 0 give 1.0.
  const std::string v = "HKCR\\TypeLib\\{BBBBBBBB-0000-0000-0000-000000000000}\\1.0";
  EXPECT_EQ(t[v + "|"], "Test Type Library");
  EXPECT_EQ(t[v + "\\FLAGS|"], "0");
  EXPECT_EQ(t[v + "\\HELPDIR|"], "/opt/x");
  // The language key is in hex without leading zeros: 1033 is 4 * 256 + 9, which is 409.
  EXPECT_EQ(t[v + "\\409\\win64|"], "/opt/x/libt.so");
  for (const char* iid : {"{AAAAAAAA-0000-0000-0000-000000000001}", "{AAAAAAAA-0000-0000-0000-000000000002}"}) {
    const std::string k = std::string("HKCR\\Interface\\") + iid;
    // This is the class of the system's type library marshaler, which builds proxies from the
    // library's own description.
    EXPECT_EQ(t[k + "\\ProxyStubClsid32|"], "{00020424-0000-0000-C000-000000000046}");
    EXPECT_EQ(t[k + "\\TypeLib|"], "{BBBBBBBB-0000-0000-0000-000000000000}");
    EXPECT_EQ(t[k + "\\TypeLib|Version"], "1.0");
  }
  // The default value is the interface's name and not its help text, "IOne Interface".
  EXPECT_EQ(t["HKCR\\Interface\\{AAAAAAAA-0000-0000-0000-000000000001}|"], "IOne");

  // Only the identifier, version, language and system are given, so the interfaces to remove have
  // to be found from what was registered.
  ASSERT_EQ(UnRegisterTypeLib(lib.libid, 1, 0, 1033, SYS_WIN64), S_OK);
  t = tree();
  // Looks for the identifiers anywhere in a path, so a leftover empty parent key would be caught
  // as well.
  for (const auto& [k, value] : t) {
    EXPECT_EQ(k.find("BBBBBBBB"), std::string::npos) << k;
    EXPECT_EQ(k.find("AAAAAAAA"), std::string::npos) << k;
  }
  EXPECT_EQ(t.count("HKCR\\Interface\\{CCCCCCCC-0000-0000-0000-000000000000}\\TypeLib|"), 1u);
  // Unlike a registrar script, which can be removed twice, a library that is no longer registered
  // is an error.
  EXPECT_EQ(UnRegisterTypeLib(lib.libid, 1, 0, 1033, SYS_WIN64), TYPE_E_REGISTRYACCESS);
}

}  // namespace
