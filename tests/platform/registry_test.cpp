// The registry over the profile databases: keys and values of both
// locations, the merged classes view, transactions, and what the database
// file holds for other readers (the sqlite3 command).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/crypt/certs.h"
#include "platform/registry/registry.h"
#include "platform/utf.h"
#include "tests/platform/run_command.h"
#include "tests/platform/store_fixture.h"

namespace {

using zenq::registry::Key;
using zenq::registry::read_string;
using zenq::registry::write_string;

// Exercises the registry calls against the profile that the ProfileTest base provides, through the
// Windows-style API and, in the last test, through the database file itself. Tests make keys with
// create, which checks its own result, then read back with text and subkeys, which turn a value, a
// failure or a child list into something a single comparison can check. The sqlite helper looks at
// the same data from another process. Key names are written in differing case throughout, since
// lookups must ignore case while listings keep it.
class RegistryTest : public store_test::ProfileTest {
 protected:
  // A writable key below a root, made if missing.
  void create(HKEY root, const char16_t* path, Key* key) {
    // A fatal assertion leaves only this helper, so after a failure the calling test runs on with
    // whatever key holds.
    ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key->out(), nullptr), ERROR_SUCCESS)
        << store_test::narrow(path);
  }
  // A failed read comes back as its status in angle brackets, so one comparison covers both
  // outcomes: a missing key or value, ERROR_FILE_NOT_FOUND, reads as "<2>".
  std::u16string text(HKEY root, const char16_t* sub, const char16_t* name = u"") {
    std::u16string v;
    LSTATUS s = read_string(root, sub, name, &v);
    return s == ERROR_SUCCESS ? v : u"<" + zenq::utf::utf8_to_utf16(std::to_string(s)) + u">";
  }
  std::vector<std::u16string> subkeys(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
      char16_t name[256];
      // Set afresh on each round, because the call replaces the capacity with the length of the
      // name it returned.
      DWORD n = 256;
      LSTATUS s = RegEnumKeyExW(key, i, name, &n, nullptr, nullptr, nullptr, nullptr);
      if (s == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(s, ERROR_SUCCESS);
      // Without this break an error that persists would keep the loop running, as only
      // ERROR_NO_MORE_ITEMS ends it otherwise.
      if (s != ERROR_SUCCESS) break;
      names.emplace_back(name, n);
    }
    return names;
  }
  std::string sqlite(const std::string& db, const std::string& sql) {
    run_command::Outcome r = run_command::run({"sqlite3", db, sql});
    // Not fatal, so the output is still returned and compared; each row in it ends with a newline.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
};

TEST_F(RegistryTest, KeysAndValuesRoundTrip) {
  Key k;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Vendor\\App", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            k.out(), &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(write_string(k.get(), u"", u"默认 value"), ERROR_SUCCESS);
  ASSERT_EQ(write_string(k.get(), u"Name", u"first"), ERROR_SUCCESS);
  ASSERT_EQ(write_string(k.get(), u"NAME", u"second"), ERROR_SUCCESS);  // the same value, any case
  const DWORD number = 0xDEADBEEF;
  ASSERT_EQ(RegSetValueExW(k.get(), u"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4), ERROR_SUCCESS);
  const BYTE blob[] = {0, 1, 2, 0xFF};
  ASSERT_EQ(RegSetValueExW(k.get(), u"Blob", 0, REG_BINARY, blob, sizeof blob), ERROR_SUCCESS);

  Key again;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"software\\VENDOR\\app", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            again.out(), &disposition),
            ERROR_SUCCESS);
  // The variable still held REG_CREATED_NEW_KEY from the first call, so this also shows that the
  // second call wrote it.
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(text(HKEY_CURRENT_USER, u"Software\\Vendor\\App"), u"默认 value");
  EXPECT_EQ(text(HKEY_CURRENT_USER, u"Software\\Vendor\\App", u"name"), u"second");

  DWORD type = 0, got = 0, size = sizeof got;
  // The size goes in as the capacity of got, four bytes, just enough for a REG_DWORD.
  ASSERT_EQ(RegQueryValueExW(k.get(), u"count", nullptr, &type, reinterpret_cast<BYTE*>(&got), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(got, number);
  // Size queries and a buffer too small.
  size = 0;
  // With no data buffer the call succeeds and reports only the size needed.
  ASSERT_EQ(RegQueryValueExW(k.get(), u"Blob", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, sizeof blob);
  BYTE small[2];
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExW(k.get(), u"Blob", nullptr, &type, small, &size), ERROR_MORE_DATA);
  // Two bytes were offered for a value of four; the failed call still reports the full four, so a
  // caller can allocate and retry.
  EXPECT_EQ(size, sizeof blob);
  size = 0;
  ASSERT_EQ(RegQueryValueExW(k.get(), u"Name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  // Sizes count bytes: "second" is 6 units, plus 1 for the terminator, at 2 bytes each, giving 14.
  EXPECT_EQ(size, 14u) << "six units and the terminator";

  // Values enumerate in name order with the case they were written in.
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    char16_t name[64];
    DWORD n = 64;
    // Any failure ends this loop, not just the end of the list; a listing cut short shows up in
    // the comparison below.
    if (RegEnumValueW(k.get(), i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, n);
  }
  // The unnamed default value sorts first, and "NAME" stands alone because the second write
  // replaced the spelling "Name" along with the data.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"", u"Blob", u"Count", u"NAME"}));

  EXPECT_EQ(RegDeleteValueW(k.get(), u"count"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(k.get(), u"count"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(k.get(), u"Count", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, MissingKeysHandlesAndRefusals) {
  Key k;
  // Nothing written yet: no key, and no database made for reading.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, k.out()), ERROR_FILE_NOT_FOUND);
  struct stat st{};
  // Has to come before the first create, which makes the file.
  EXPECT_NE(::stat((user_home_ + "/profile.db").c_str(), &st), 0);

  Key made;
  create(HKEY_CURRENT_USER, u"A\\B\\C", &made);
  // The missing parents A and A\B were made on the way, but enumeration lists direct children
  // only.
  EXPECT_EQ(subkeys(HKEY_CURRENT_USER), std::vector<std::u16string>{u"A"});
  Key a;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"a", 0, KEY_READ, a.out()), ERROR_SUCCESS);
  // A handle opened for reading writes nothing.
  EXPECT_EQ(write_string(a.get(), u"x", u"y"), ERROR_ACCESS_DENIED);
  // B exists, so the refusal comes from the handle's access and not from a missing key.
  EXPECT_EQ(RegDeleteTreeW(a.get(), u"B"), ERROR_ACCESS_DENIED);
  // A key with subkeys is not deleted by RegDeleteKeyW; RegDeleteTreeW takes all.
  Key w;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"A", 0, KEY_ALL_ACCESS, w.out()), ERROR_SUCCESS);
  // The same status as above for another reason: w may write, but B still holds C.
  EXPECT_EQ(RegDeleteKeyW(w.get(), u"B"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(w.get(), u"B\\C"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(w.get(), u"B\\C"), ERROR_FILE_NOT_FOUND);
  Key deep;
  create(HKEY_CURRENT_USER, u"A\\B\\D\\E", &deep);
  create(HKEY_CURRENT_USER, u"A\\BB", &made);  // a sibling whose name starts alike
  EXPECT_EQ(RegDeleteTreeW(w.get(), u"B"), ERROR_SUCCESS);
  // The tree must be matched up to a separator; a bare prefix match on "A\B" would have taken
  // "A\BB" as well.
  EXPECT_EQ(subkeys(w.get()), std::vector<std::u16string>{u"BB"});
  // A handle to a deleted key cannot bring it back by writing.
  EXPECT_EQ(write_string(deep.get(), u"", u"gone"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(write_string(made.get(), u"", u"kept"), ERROR_SUCCESS);

  // Malformed names and unknown handles.
  for (const char16_t* bad : {u"A\\\\B", u"\\A", u"A\\\xD800"})
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, bad, 0, KEY_READ, k.out()), ERROR_INVALID_PARAMETER)
        << store_test::narrow(bad);
  // One unit more than the 255 that Windows allows in a single key name.
  std::u16string long_name(256, u'x');
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, long_name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, k.out(),
                            nullptr),
            ERROR_INVALID_PARAMETER);
  // The raw value is kept because out() on the next line gives up the handle that a holds.
  HKEY closed = a.get();
  *a.out() = nullptr;
  // B was deleted earlier, so this status also shows that the handle is checked before the key is
  // looked up.
  EXPECT_EQ(RegOpenKeyExW(closed, u"B", 0, KEY_READ, k.out()), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(closed), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, ClassesRootMergesUserOverMachine) {
  Key m, u;
  create(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Thing", &m);
  ASSERT_EQ(write_string(m.get(), u"", u"machine"), ERROR_SUCCESS);
  ASSERT_EQ(write_string(m.get(), u"Only", u"machine only"), ERROR_SUCCESS);
  Key mc;
  create(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Thing\\MachineSub", &mc);
  // Spelled in another case than the machine's key, yet both must merge into one class.
  create(HKEY_CURRENT_USER, u"Software\\Classes\\thing", &u);
  ASSERT_EQ(write_string(u.get(), u"", u"user"), ERROR_SUCCESS);
  Key uc;
  create(HKEY_CURRENT_USER, u"Software\\Classes\\Thing\\UserSub", &uc);

  // Both locations set the default value and the user's wins; "Only" exists just for the machine
  // and shows through.
  EXPECT_EQ(text(HKEY_CLASSES_ROOT, u"Thing"), u"user");
  EXPECT_EQ(text(HKEY_CLASSES_ROOT, u"Thing", u"Only"), u"machine only");
  Key view;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"THING", 0, KEY_READ, view.out()), ERROR_SUCCESS);
  // One handle lists the subkeys of both locations.
  EXPECT_EQ(subkeys(view.get()), (std::vector<std::u16string>{u"MachineSub", u"UserSub"}));

  // A change through the classes root is one for all users.
  Key fresh;
  create(HKEY_CLASSES_ROOT, u"Fresh", &fresh);
  ASSERT_EQ(write_string(fresh.get(), u"", u"for all"), ERROR_SUCCESS);
  EXPECT_EQ(text(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Fresh"), u"for all");
  EXPECT_EQ(text(HKEY_CURRENT_USER, u"Software\\Classes\\Fresh"), u"<2>");

  // Pointed at the user's classes, the classes root reads and writes those.
  Key user_classes;
  create(HKEY_CURRENT_USER, u"Software\\Classes", &user_classes);
  ASSERT_EQ(RegOverridePredefKey(HKEY_CLASSES_ROOT, user_classes.get()), ERROR_SUCCESS);
  Key mine;
  create(HKEY_CLASSES_ROOT, u"Mine", &mine);
  ASSERT_EQ(write_string(mine.get(), u"", u"mine"), ERROR_SUCCESS);
  // Thing itself exists among the user's classes, so "<2>" here means the value is missing, not
  // the key.
  EXPECT_EQ(text(HKEY_CLASSES_ROOT, u"Thing", u"Only"), u"<2>") << "the machine's classes are out of view";
  // Null takes the redirection off again, restoring the usual view of the classes root.
  ASSERT_EQ(RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(text(HKEY_CURRENT_USER, u"Software\\Classes\\Mine"), u"mine");
  EXPECT_EQ(text(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Mine"), u"<2>");
  // The replacement key is a valid one, so the refusal concerns the root being overridden.
  EXPECT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, user_classes.get()), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, TransactionsCommitWholeOrNothing) {
  Key root;
  create(HKEY_CURRENT_USER, u"Software", &root);
  // The callback's status decides the outcome: ERROR_SUCCESS commits, anything else rolls back and
  // is handed on to the caller.
  LSTATUS s = RegRunTransaction(root.get(), [&]() -> LSTATUS {
    Key a;
    LSTATUS r = RegCreateKeyExW(root.get(), u"Half\\Written", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, a.out(), nullptr);
    if (r != ERROR_SUCCESS) return r;
    if ((r = write_string(a.get(), u"", u"x")) != ERROR_SUCCESS) return r;
    return ERROR_INVALID_DATA;  // a later step fails
  });
  EXPECT_EQ(s, ERROR_INVALID_DATA);
  EXPECT_EQ(text(HKEY_CURRENT_USER, u"Software\\Half\\Written"), u"<2>");
  // Half, created only as the parent of Written, must be rolled back too.
  EXPECT_TRUE(subkeys(root.get()).empty());

  s = RegRunTransaction(root.get(), [&]() -> LSTATUS {
    Key a;
    LSTATUS r = RegCreateKeyExW(root.get(), u"Whole", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, a.out(), nullptr);
    return r == ERROR_SUCCESS ? write_string(a.get(), u"", u"y") : r;
  });
  EXPECT_EQ(s, ERROR_SUCCESS);
  EXPECT_EQ(text(HKEY_CURRENT_USER, u"Software\\Whole"), u"y");
  // The callback would succeed, so the error comes from the handle: a predefined root is not
  // accepted, only an opened key.
  EXPECT_EQ(RegRunTransaction(HKEY_CURRENT_USER, [] { return ERROR_SUCCESS; }), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, SharesTheProfileDatabaseWithTheStores) {
  // The stores' read-only policy does not govern the registry.
  Key k;
  create(HKEY_CURRENT_USER, u"Software\\Classes\\Seen.By.Sqlite", &k);
  ASSERT_EQ(write_string(k.get(), u"", u"Seen Class"), ERROR_SUCCESS);
  HCERTSTORE store = open_user(u"MY");
  ASSERT_NE(store, nullptr) << "the stores open beside the registry's tables";
  CertCloseStore(store, 0);
  {
    std::ofstream(user_home_ + "/policy.conf") << "store-access = read-only\n";
  }
  // Writes through a handle opened before the policy changed; the create below covers a key made
  // after it.
  ASSERT_EQ(write_string(k.get(), u"Other", u"still writable"), ERROR_SUCCESS);
  Key more;
  create(HKEY_CURRENT_USER, u"Software\\More", &more);

  const std::string db = user_home_ + "/profile.db";
  // The folded column holds the lower-case path used for matching, while path keeps the spelling
  // given at creation.
  EXPECT_EQ(sqlite(db, "SELECT path FROM registry_keys WHERE folded = 'software\\classes\\seen.by.sqlite'"),
            "Software\\Classes\\Seen.By.Sqlite\n");
  // The default value has an empty name, so it sorts first and prints as "=Seen Class".
  EXPECT_EQ(sqlite(db, "SELECT name || '=' || data FROM registry_values WHERE key = "
                       "'software\\classes\\seen.by.sqlite' ORDER BY folded"),
            "=Seen Class\nOther=still writable\n");
  // Both components record a schema version in the one file, so neither may take the other's row
  // for its own.
  EXPECT_EQ(sqlite(db, "SELECT component FROM schema_versions ORDER BY component"), "certificate-stores\nregistry\n");
}

}  // namespace
