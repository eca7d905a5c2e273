// Key containers: opening, creating and deleting them, export permission,
// keys at rest, tampering, locations, enumeration and hostile key blobs.
#include <openssl/err.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "csp_fixture.h"

namespace csp_test {
namespace {

// Drives key containers through the CryptoAPI calls, with the real profile, machine and token
// folders behind them. A test usually acquires a context with CRYPT_NEWKEYSET or CIDC_NEW_KEYSET,
// generates or imports a key into it, and then opens the container again, so that what was stored
// is judged and not what an open handle remembers. Refusals are checked in pairs, the failing call
// first and GetLastError straight after it, since a later call could replace that error. Several
// tests go below the API and read the files, edit the database, change a file mode or hold a
// database lock, and then look at what the provider reports. State is shared through the folders
// of the fixture, so the order of calls within a test matters.
TEST_F(CspTest, AcquireContextRefusals) {
  {
    // The context lives in a block of its own, so the container is already made and its creating
    // handle out of scope when the table runs. The rows "create an existing container" and
    // "unknown flag" need it to exist.
    Prov made;
    ASSERT_TRUE(CryptAcquireContextW(made.out(), u"exists", kStrong, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  }
  struct Case {
    const char* what;
    const char16_t* container;
    const char16_t* provider;
    DWORD type;
    DWORD flags;
    DWORD error;
  };
  // The container "exists" was made with kStrong, yet creating it with kBase gives NTE_EXISTS, so
  // these two providers share one set of containers. CRYPT_VERIFYCONTEXT is 0xF0000000; 0x80000000
  // sets one of its four bits and is refused, not taken for the whole flag. The name u"a\xD800"
  // ends in a high surrogate with no low one after it, so it is not valid UTF-16.
  const Case cases[] = {
      {"unknown provider", u"c", u"No Such Provider", PROV_RSA_FULL, 0, NTE_KEYSET_NOT_DEF},
      {"type of another provider", u"c", kAes, PROV_RSA_FULL, 0, NTE_PROV_TYPE_NO_MATCH},
      {"type of another provider", u"c", kEnhanced, PROV_RSA_AES, 0, NTE_PROV_TYPE_NO_MATCH},
      {"no default for the type", u"c", nullptr, 99, 0, NTE_PROV_TYPE_NOT_DEF},
      {"missing container", u"missing", kStrong, PROV_RSA_FULL, 0, NTE_BAD_KEYSET},
      {"delete a missing container", u"missing", kStrong, PROV_RSA_FULL, CRYPT_DELETEKEYSET, NTE_BAD_KEYSET},
      {"create an existing container", u"exists", kBase, PROV_RSA_FULL, CRYPT_NEWKEYSET, NTE_EXISTS},
      {"create and delete at once", u"c", kStrong, PROV_RSA_FULL, CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET,
       NTE_BAD_FLAGS},
      {"verification context with a name", u"c", kStrong, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, NTE_BAD_FLAGS},
      {"verification context creating", nullptr, kStrong, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET,
       NTE_BAD_FLAGS},
      {"part of the verification flag", nullptr, kStrong, PROV_RSA_FULL, 0x80000000, NTE_BAD_FLAGS},
      {"unknown flag", u"exists", kStrong, PROV_RSA_FULL, 0x100, NTE_BAD_FLAGS},
      {"the token's word on the platform", u"exists", kStrong, PROV_RSA_FULL, CIDC_OPEN_KEYSET, NTE_BAD_FLAGS},
      {"control character in the name", u"a\tb", kStrong, PROV_RSA_FULL, CRYPT_NEWKEYSET, NTE_BAD_KEYSET_PARAM},
      {"unpaired surrogate in the name", u"a\xD800", kStrong, PROV_RSA_FULL, CRYPT_NEWKEYSET,
       NTE_BAD_KEYSET_PARAM},
  };
  for (const auto& c : cases) {
    // Starts at a value other than zero, so that the check for 0 below proves that a failed call
    // clears the caller's handle. Starting at 0 would let a call that leaves it alone pass.
    HCRYPTPROV h = 7;
    EXPECT_FALSE(CryptAcquireContextW(&h, c.container, c.provider, c.type, c.flags)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what << std::hex << " got " << GetLastError();
    EXPECT_EQ(h, 0u) << c.what;
  }
  // A refused name makes no profile of the machine either.
  HCRYPTPROV refused = 0;
  EXPECT_FALSE(
      CryptAcquireContextW(&refused, u"a\tb", kStrong, PROV_RSA_FULL, CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET));
  // Holds because nothing before this point in the test creates a container in the machine's
  // location; the name has to be judged before any folder is made.
  EXPECT_FALSE(std::filesystem::exists(machine_home_));
  // Names of providers ignore letter case; the type's default is found
  // without a name.
  Prov lower, dflt, verify, silent;
  EXPECT_TRUE(CryptAcquireContextW(lower.out(), u"exists", u"microsoft strong cryptographic provider",
                                   PROV_RSA_FULL, 0));
  // With no provider name the type alone chooses one. The container made with kStrong is found, so
  // the default of PROV_RSA_FULL shares its containers too.
  EXPECT_TRUE(CryptAcquireContextW(dflt.out(), u"exists", nullptr, PROV_RSA_FULL, 0));
  EXPECT_TRUE(CryptAcquireContextW(verify.out(), nullptr, kAes, PROV_RSA_AES, CRYPT_VERIFYCONTEXT | CRYPT_SILENT));
  EXPECT_TRUE(CryptAcquireContextW(silent.out(), u"exists", kEnhanced, PROV_RSA_FULL, CRYPT_SILENT));
  // A verification context hashes but holds no key.
  HashH h;
  // This context was acquired with kAes, which is why SHA-256 works here and is refused further
  // down through dflt, a PROV_RSA_FULL context.
  EXPECT_TRUE(CryptCreateHash(verify.get(), CALG_SHA_256, 0, 0, h.out()));
  KeyH k;
  EXPECT_FALSE(CryptGenKey(verify.get(), AT_SIGNATURE, 0, k.out()));
  DWORD len = 0;
  // Even the size query, with a null buffer, fails: the key is looked up before any length is
  // reported.
  EXPECT_FALSE(CryptSignHashW(h.get(), AT_SIGNATURE, nullptr, 0, nullptr, &len));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  // SHA-2 belongs to the AES provider only.
  HashH sha2;
  EXPECT_FALSE(CryptCreateHash(dflt.get(), CALG_SHA_256, 0, 0, sha2.out()));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
}

TEST_F(CspTest, DeletedContainerIsGoneWithItsKeys) {
  {
    Prov p;
    ASSERT_TRUE(CryptAcquireContextW(p.out(), u"short-lived", kVelmo, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    KeyH k;
    ASSERT_TRUE(CryptGenKey(p.get(), AT_KEYEXCHANGE, CRYPT_EXPORTABLE, k.out()));
  }
  // Set to 5 so that the check for 0 shows the call writing to it. Deleting succeeds without
  // handing out a context, so there is nothing to release afterwards.
  HCRYPTPROV h = 5;
  ASSERT_TRUE(CryptAcquireContextW(&h, u"short-lived", kVelmo, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
  EXPECT_EQ(h, 0u);
  Prov p;
  EXPECT_FALSE(CryptAcquireContextW(p.out(), u"short-lived", kVelmo, PROV_RSA_FULL, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  // A new container of the same name starts empty.
  ASSERT_TRUE(CryptAcquireContextW(p.out(), u"short-lived", kVelmo, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  KeyH k;
  // If deleting removed the container's row but left its keys behind, the AT_KEYEXCHANGE key made
  // in the first block could turn up here.
  EXPECT_FALSE(CryptGetUserKey(p.get(), AT_KEYEXCHANGE, k.out()));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
}

TEST_F(CspTest, ProvidersKeepSeparateContainers) {
  Prov rsa;
  ASSERT_TRUE(CryptAcquireContextW(rsa.out(), u"shared-name", kStrong, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  // The name exists at this moment, but under kStrong. NTE_BAD_KEYSET therefore shows that the
  // lookup goes by provider as well as by name.
  Prov sm2;
  EXPECT_FALSE(CryptAcquireContextW(sm2.out(), u"shared-name", kVelmo, PROV_RSA_FULL, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  // The machine's containers are not the user's.
  Prov machine;
  EXPECT_FALSE(CryptAcquireContextW(machine.out(), u"shared-name", kStrong, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  ASSERT_TRUE(CryptAcquireContextW(machine.out(), u"machine-only", kStrong, PROV_RSA_FULL,
                                   CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET));
  // Creating the container is enough to make the machine's database; no key has been generated in
  // it.
  EXPECT_TRUE(std::filesystem::exists(machine_home_ + "/profile.db"));
  Prov user;
  // The reverse of the check above: without CRYPT_MACHINE_KEYSET the search does not fall back to
  // the machine's location.
  EXPECT_FALSE(CryptAcquireContextW(user.out(), u"machine-only", kStrong, PROV_RSA_FULL, 0));
}

TEST_F(CspTest, NonExportableKeysNeverLeave) {
  Key key = store_test::shared_key("sm2");
  auto blob = zenq::csp::sm2_private_blob(key.get(), CALG_SM2_HEADER, CALG_SM2_SIGN);
  Prov p;
  ASSERT_TRUE(CryptAcquireContextW(p.out(), u"locked", kVelmo, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  // Two ways of making a key, each with and without CRYPT_EXPORTABLE. The field exportable is the
  // expected answer for the export call and for the permission bit alike.
  struct Case {
    const char* what;
    bool generate;
    DWORD flags;
    bool exportable;
  };
  const Case cases[] = {
      {"generated exportable", true, CRYPT_EXPORTABLE, true},
      {"generated", true, 0, false},
      {"imported exportable", false, CRYPT_EXPORTABLE, true},
      {"imported", false, 0, false},
  };
  // All rows use the signature slot of the same container, so each new key replaces the one before
  // it. An exportable key comes ahead of each locked one, so permission left over from the
  // replaced key would show up as a failure.
  for (const auto& c : cases) {
    KeyH k;
    BOOL made = c.generate ? CryptGenKey(p.get(), AT_SIGNATURE, c.flags, k.out())
                           : CryptImportKey(p.get(), blob.data(), 120, 0, c.flags, k.out());
    ASSERT_TRUE(made) << c.what;
    // Through the handle just made and through a fresh one.
    KeyH again;
    // The new handle has to get its permission from what the container holds, while k could still
    // remember the flag it was made with. Both must agree.
    ASSERT_TRUE(CryptGetUserKey(p.get(), AT_SIGNATURE, again.out()));
    for (HCRYPTKEY h : {k.get(), again.get()}) {
      DWORD len = 0;
      // A null buffer asks for the size alone, and a locked key refuses even that. The caller
      // learns of the refusal before allocating anything.
      EXPECT_EQ(CryptExportKey(h, 0, PRIVATEKEYBLOB, 0, nullptr, &len) != FALSE, c.exportable) << c.what;
      if (!c.exportable) {
        EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE) << c.what;
      }
      // plen gives the size of perm, the four bytes of a DWORD, and the call needs it to know that
      // the value fits.
      DWORD perm = 0, plen = 4;
      ASSERT_TRUE(CryptGetKeyParam(h, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&perm), &plen, 0));
      EXPECT_EQ((perm & CRYPT_EXPORT) != 0, c.exportable) << c.what;
      // The public part always leaves.
      EXPECT_TRUE(CryptExportKey(h, 0, PUBLICKEYBLOB, 0, nullptr, &len)) << c.what;
    }
  }
  // Making a key non-exportable by importing its own blob without the flag.
  KeyH k;
  // The permission belongs to the stored key and not to the blob. The key goes in as exportable,
  // comes out as 120 bytes, and the same bytes go back in with flags 0. The last import decides,
  // so a handle fetched afterwards cannot export, although the key material is unchanged.
  ASSERT_TRUE(CryptImportKey(p.get(), blob.data(), 120, 0, CRYPT_EXPORTABLE, k.out()));
  DWORD len = 120;
  Bytes out(120);
  ASSERT_TRUE(CryptExportKey(k.get(), 0, PRIVATEKEYBLOB, 0, out.data(), &len));
  KeyH locked;
  ASSERT_TRUE(CryptImportKey(p.get(), out.data(), 120, 0, 0, locked.out()));
  KeyH fresh;
  ASSERT_TRUE(CryptGetUserKey(p.get(), AT_SIGNATURE, fresh.out()));
  EXPECT_FALSE(CryptExportKey(fresh.get(), 0, PRIVATEKEYBLOB, 0, nullptr, &len));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);
}

TEST_F(CspTest, PrivateKeysAreNotStoredInTheClear) {
  Key sm2 = store_test::shared_key("sm2");
  Key rsa = store_test::shared_key("rsa");
  auto sm2_blob = zenq::csp::sm2_private_blob(sm2.get(), CALG_SM2_KEYX, CALG_SM2_KEYX);
  auto rsa_blob = zenq::csp::rsa_private_blob(rsa.get(), CALG_RSA_SIGN);
  // The same container name is used for both providers, which works because kVelmo and kStrong
  // keep separate containers. Each context goes out of scope at the end of its round, before the
  // folder is read.
  for (auto [name, blob] : {std::pair{kVelmo, &sm2_blob}, std::pair{kStrong, &rsa_blob}}) {
    Prov p;
    ASSERT_TRUE(CryptAcquireContextW(p.out(), u"at-rest", name, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    KeyH k;
    ASSERT_TRUE(CryptImportKey(p.get(), blob->data(), static_cast<DWORD>(blob->size()), 0, CRYPT_EXPORTABLE,
                               k.out()));
  }
  Bytes d = bn_bytes(sm2.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
  Bytes rsa_d = bn_bytes(rsa.get(), OSSL_PKEY_PARAM_RSA_D);
  Bytes rsa_p = bn_bytes(rsa.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
  // RSA key blobs hold their numbers with the low byte first, while bn_bytes gives the high byte
  // first. Searching for both orders catches a blob written out unchanged as well as a plain
  // big-endian number.
  Bytes rsa_d_le(rsa_d.rbegin(), rsa_d.rend());
  ASSERT_EQ(d.size(), 32u);
  // The database with its log files, and every other file of the location.
  Bytes all = folder_bytes(user_home_);
  ASSERT_FALSE(all.empty());
  EXPECT_FALSE(contains(all, d));
  // Looks for half of the scalar too, so that a copy cut short or split after 16 bytes is still
  // noticed.
  EXPECT_FALSE(contains(all, Bytes(d.begin(), d.begin() + 16)));
  EXPECT_FALSE(contains(all, Bytes(rsa_d.begin(), rsa_d.begin() + 32)));
  EXPECT_FALSE(contains(all, Bytes(rsa_d_le.begin(), rsa_d_le.begin() + 32)));
  EXPECT_FALSE(contains(all, Bytes(rsa_p.begin(), rsa_p.begin() + 32)));
  // The public key is there (in the clear, for listing): the search works.
  std::uint8_t point[65];
  std::size_t plen = 0;
  EVP_PKEY_get_octet_string_param(sm2.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &plen);
  EXPECT_TRUE(contains(all, Bytes(point + 1, point + 33)));
  // The location's key file is private to the user.
  struct stat st{};
  ASSERT_EQ(::stat((user_home_ + "/keys.master").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly 32 bytes, so the file has no room for a header or a second key beside one of 256 bits.
  EXPECT_EQ(st.st_size, 32);

  // The token's files likewise.
  Prov t;
  ASSERT_TRUE(CryptAcquireContextW(t.out(), u"card", kCidc, PROV_RSA_FULL, CIDC_NEW_KEYSET));
  auto cidc = zenq::csp::cidc_private_blob(sm2.get(), CIDC_CALG_SM2_SIGN);
  KeyH k;
  ASSERT_TRUE(CryptImportKey(t.get(), cidc.data(), 40, 0, 0, k.out()));
  // The token's folder is read while its context and key handle are still open, so the import must
  // have written its file already and cannot wait for the release.
  Bytes token = folder_bytes(token_dir_);
  EXPECT_FALSE(contains(token, d));
  EXPECT_TRUE(contains(token, Bytes(point + 1, point + 33)));
}

// Changes a column of every stored key directly in the database file.

TEST_F(CspTest, StoredKeysAreBoundToTheirPlace) {
  Prov p;
  ASSERT_TRUE(CryptAcquireContextW(p.out(), u"first", kVelmo, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  KeyH k;
  ASSERT_TRUE(CryptGenKey(p.get(), AT_SIGNATURE, 0, k.out()));
  Prov p2;
  ASSERT_TRUE(CryptAcquireContextW(p2.out(), u"second", kVelmo, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  KeyH k2;
  ASSERT_TRUE(CryptGenKey(p2.get(), AT_SIGNATURE, 0, k2.out()));

  // Opens the container anew on every call, so the key is read from the database as it stands then
  // and not from p or p2, which stay open throughout. Callers read GetLastError after this
  // returns, so the error has to survive the end of its local handles.
  auto signs = [&](const char16_t* container) {
    Prov c;
    if (!CryptAcquireContextW(c.out(), container, kVelmo, PROV_RSA_FULL, 0)) return false;
    HashH h;
    DWORD len = 64;
    Bytes sig(64), data = bytes_of("x");
    return CryptCreateHash(c.get(), CALG_SM3, 0, 0, h.out()) && CryptHashData(h.get(), data.data(), 1, 0) &&
           CryptSignHashW(h.get(), AT_SIGNATURE, nullptr, 0, sig.data(), &len);
  };
  ASSERT_TRUE(signs(u"first"));
  std::string db = user_home_ + "/profile.db";
  // A key made exportable behind the provider's back no longer opens.
  run_sql(db, "UPDATE container_keys SET exportable = 1");
  // Both keys were generated without CRYPT_EXPORTABLE, so the update really changes the column
  // from 0 to 1. The sealed bytes are untouched; the flag beside them is enough to make the key
  // unusable.
  EXPECT_FALSE(signs(u"first"));
  EXPECT_EQ(GetLastError(), NTE_KEYSET_ENTRY_BAD);
  run_sql(db, "UPDATE container_keys SET exportable = 0");
  // Putting the old value back makes the key work again. The refusal came from the mismatch and
  // did no lasting damage to the stored key.
  ASSERT_TRUE(signs(u"first"));
  // Nor does a sealed key moved into another container.
  run_sql(db,
         "UPDATE container_keys SET sealed_key = (SELECT k.sealed_key FROM container_keys k JOIN key_containers c"
         " ON c.id = k.container_id WHERE c.name = 'first') WHERE container_id = (SELECT id FROM key_containers"
         " WHERE name = 'second')");
  // Both keys are signature keys with the same exportable value, so the container is the
  // difference left between the two places. It must therefore take part in the sealing.
  EXPECT_FALSE(signs(u"second"));
  EXPECT_EQ(GetLastError(), NTE_KEYSET_ENTRY_BAD);
  // A key file that others may read is refused.
  ASSERT_EQ(::chmod((user_home_ + "/keys.master").c_str(), 0644), 0);
  // The container "first" was not touched by the last update and signed before it, so the refusal
  // comes from the file mode. "second" would prove nothing here, since its key is already broken.
  EXPECT_FALSE(signs(u"first"));
  EXPECT_EQ(GetLastError(), NTE_KEYSET_ENTRY_BAD);
}

TEST_F(CspTest, EnumeratesContainersAndNames) {
  for (const char16_t* name : {u"one", u"two", u"\u8bc1\u4e66"}) {
    Prov p;
    ASSERT_TRUE(CryptAcquireContextW(p.out(), name, kVelmo, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  }
  Prov other;
  // Made with another provider, so it must be absent from the list that v gives below.
  ASSERT_TRUE(CryptAcquireContextW(other.out(), u"rsa-one", kStrong, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  Prov v;
  ASSERT_TRUE(CryptAcquireContextW(v.out(), nullptr, kVelmo, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  std::vector<std::string> names;
  // CRYPT_FIRST starts the listing and 0 continues it. Each name takes two calls with the same
  // flags, one for the size and one for the text, so asking for the size must not move on to the
  // next entry. The flag is cleared only after the text is fetched; clearing it between the two
  // calls would change what the second one means.
  DWORD flags = CRYPT_FIRST;
  for (;;) {
    DWORD len = 0;
    if (!CryptGetProvParam(v.get(), PP_ENUMCONTAINERS, nullptr, &len, flags)) break;
    std::string name(len, '\0');
    ASSERT_TRUE(CryptGetProvParam(v.get(), PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name.data()), &len, flags));
    // The reported size covers at least the terminating zero and may be larger than this name
    // needs, so the string is cut at the first zero byte before it is compared.
    name.resize(std::strlen(name.c_str()));
    names.push_back(name);
    flags = 0;
  }
  // The loop ends on any failure. This check tells the normal end of the list from another error
  // that would have cut it short.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  // Narrow names in the ANSI code page (GBK): 证书 is D6 A4 CA E9.
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "\xD6\xA4\xCA\xE9"}));

  Prov p;
  ASSERT_TRUE(CryptAcquireContextW(p.out(), u"two", kVelmo, PROV_RSA_FULL, 0));
  char buf[64];
  DWORD len = sizeof buf;
  ASSERT_TRUE(CryptGetProvParam(p.get(), PP_CONTAINER, reinterpret_cast<BYTE*>(buf), &len, 0));
  EXPECT_STREQ(buf, "two");
  len = sizeof buf;
  ASSERT_TRUE(CryptGetProvParam(p.get(), PP_NAME, reinterpret_cast<BYTE*>(buf), &len, 0));
  EXPECT_STREQ(buf, "Velmocorp Cryptographic Service Provider v1.0.0");
  // Three bytes cannot hold the name. The call fails but still reports what it needs: 47
  // characters and the terminating zero, 48 bytes.
  len = 3;
  EXPECT_FALSE(CryptGetProvParam(p.get(), PP_NAME, reinterpret_cast<BYTE*>(buf), &len, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(len, 48u);
}

TEST_F(CspTest, SizeProtocolAndHandlesOutliveTheirContext) {
  // A plain handle instead of Prov, because the context is released by hand below while the key
  // and the hash made from it are still in use.
  HCRYPTPROV raw = 0;
  ASSERT_TRUE(CryptAcquireContextW(&raw, u"sizes", kStrong, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  KeyH k;
  // The upper 16 bits of the flags carry the key length, here 1024 bits. An RSA signature is as
  // long as the modulus, 1024 / 8 = 128 bytes, which is the length expected below.
  ASSERT_TRUE(CryptGenKey(raw, AT_SIGNATURE, 1024u << 16, k.out()));
  HashH h;
  ASSERT_TRUE(CryptCreateHash(raw, CALG_SHA1, 0, 0, h.out()));
  ASSERT_TRUE(CryptReleaseContext(raw, 0));
  Bytes data = bytes_of("after release");
  // Hashing after the release, and signing with the container's key further down, show that the
  // hash handle keeps what it needs of the context alive by itself.
  ASSERT_TRUE(CryptHashData(h.get(), data.data(), static_cast<DWORD>(data.size()), 0));
  DWORD len = 0;
  ASSERT_TRUE(CryptSignHashW(h.get(), AT_SIGNATURE, nullptr, 0, nullptr, &len));
  EXPECT_EQ(len, 128u);
  Bytes sig(200, 0xEE);
  // One byte less than needed, to test the exact limit. The failed call replaces 127 with the
  // required 128, and the 0xEE fill shows whether the buffer was touched.
  len = 127;
  EXPECT_FALSE(CryptSignHashW(h.get(), AT_SIGNATURE, nullptr, 0, sig.data(), &len));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(len, 128u);
  EXPECT_EQ(sig[0], 0xEE);  // nothing written
  // The buffer may be larger than the signature; on return len holds the 128 bytes written and not
  // the 200 offered.
  len = 200;
  ASSERT_TRUE(CryptSignHashW(h.get(), AT_SIGNATURE, nullptr, 0, sig.data(), &len));
  EXPECT_EQ(len, 128u);
  // Wrong handles are refused, not followed.
  EXPECT_FALSE(CryptReleaseContext(0, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
  EXPECT_FALSE(CryptDestroyKey(0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
  EXPECT_FALSE(CryptHashData(0, data.data(), 1, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
}

TEST_F(CspTest, HostileKeyBlobsAreRefused) {
  Key sm2 = store_test::shared_key("sm2");
  // A second key of the same kind, whose public point is valid in itself but does not belong to
  // the first key's scalar.
  Key other = store_test::shared_key("sm2", 1);
  auto good = zenq::csp::sm2_private_blob(sm2.get(), CALG_SM2_HEADER, CALG_SM2_SIGN);
  auto foreign = zenq::csp::sm2_private_blob(other.get(), CALG_SM2_HEADER, CALG_SM2_SIGN);
  // A private scalar must lie between 1 and the order less 1, so the order itself is the smallest
  // value that is too large. It is padded to 32 bytes to fill the scalar field exactly.
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  Bytes order(32);
  BN_bn2binpad(EC_GROUP_get0_order(g), order.data(), 32);
  EC_GROUP_free(g);

  // change edits a copy of a valid blob, so a row describes one fault and the error that this
  // fault must give. The type serves the RSA table further down as well.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    DWORD error;
  };
  // In the 120-byte blob the point takes bytes 16 to 79, the algorithm of the private part starts
  // at 80, and the scalar takes 88 to 119. The row called "empty" still keeps one byte. In the
  // last row both halves are well formed, so refusing it takes a check that the point really
  // follows from the scalar.
  const Case cases[] = {
      {"truncated", [](Bytes& b) { b.resize(119); }, NTE_BAD_LEN},
      {"longer", [](Bytes& b) { b.push_back(0); }, NTE_BAD_LEN},
      {"empty", [](Bytes& b) { b.resize(1); }, NTE_BAD_LEN},
      {"session-key blob type", [](Bytes& b) { b[0] = 1; }, NTE_BAD_TYPE},
      {"version", [](Bytes& b) { b[1] = 3; }, NTE_BAD_VER},
      {"key algorithm", [](Bytes& b) { b[80] = 0x02; }, NTE_BAD_ALGID},
      {"private bit length", [](Bytes& b) { b[85] = 0; }, NTE_BAD_DATA},
      {"zero scalar", [](Bytes& b) { std::fill(b.begin() + 88, b.end(), 0); }, NTE_BAD_DATA},
      {"scalar of the order", [&](Bytes& b) { std::copy(order.begin(), order.end(), b.begin() + 88); }, NTE_BAD_DATA},
      {"point of another key", [&](Bytes& b) { std::copy(foreign.begin() + 16, foreign.begin() + 80, b.begin() + 16); },
       NTE_BAD_DATA},
  };
  Prov p;
  ASSERT_TRUE(CryptAcquireContextW(p.out(), u"hostile", kVelmo, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  for (const auto& c : cases) {
    Bytes b(good.begin(), good.end());
    c.change(b);
    KeyH k;
    EXPECT_FALSE(CryptImportKey(p.get(), b.data(), static_cast<DWORD>(b.size()), 0, 0, k.out())) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what << std::hex << " got " << GetLastError();
  }
  // The container was new and every import so far was meant to fail, so a key found here would
  // have been stored before its blob was fully checked.
  KeyH none;
  EXPECT_FALSE(CryptGetUserKey(p.get(), AT_SIGNATURE, none.out()));  // nothing was stored

  // RSA blobs: inconsistent parts and wrong sizes.
  auto rsa = zenq::csp::rsa_private_blob(store_test::shared_key("rsa").get(), CALG_RSA_KEYX);
  Prov r;
  ASSERT_TRUE(CryptAcquireContextW(r.out(), u"hostile", kStrong, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  // A private RSA blob starts with an 8-byte header and the magic "RSA2"; byte 11 is its last
  // character, and '1' turns it into the public "RSA1". Byte 12 is the low byte of the bit length.
  // The private exponent comes last, so flipping a bit five bytes from the end leaves every length
  // right and makes the numbers disagree.
  const Case rsa_cases[] = {
      {"truncated", [](Bytes& b) { b.resize(b.size() - 1); }, NTE_BAD_LEN},
      {"header only", [](Bytes& b) { b.resize(20); }, NTE_BAD_LEN},
      {"public magic", [](Bytes& b) { b[11] = '1'; }, NTE_BAD_DATA},
      {"odd bit length", [](Bytes& b) { b[12] = 0x01; }, NTE_BAD_DATA},
      {"changed private exponent", [](Bytes& b) { b[b.size() - 5] ^= 1; }, NTE_BAD_DATA},
      {"SM2 blob to RSA", [&](Bytes& b) { b.assign(good.begin(), good.end()); }, NTE_BAD_ALGID},
  };
  for (const auto& c : rsa_cases) {
    Bytes b(rsa.begin(), rsa.end());
    c.change(b);
    KeyH k;
    EXPECT_FALSE(CryptImportKey(r.get(), b.data(), static_cast<DWORD>(b.size()), 0, 0, k.out())) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what << std::hex << " got " << GetLastError();
  }
  // Hostile ciphertexts to decryption.
  KeyH k;
  // The same blob that was spoiled in the first table now goes in unchanged, which shows that the
  // refusals came from the edits. Decryption below needs a key in place.
  ASSERT_TRUE(CryptImportKey(p.get(), good.data(), 120, 0, 0, k.out()));
  // Empties the queue before decryption starts, so that the check at the end speaks for the
  // CryptDecrypt calls alone and not for entries left by earlier steps.
  ERR_clear_error();
  for (std::size_t n : {0u, 1u, 96u, 97u, 300u}) {
    // One byte more than len states, so that the pointer refers to real storage even when n is 0.
    // The call is told n and must not count the extra byte.
    Bytes junk(n + 1, 0x41);
    DWORD len = static_cast<DWORD>(n);
    EXPECT_FALSE(CryptDecrypt(k.get(), 0, TRUE, 0, junk.data(), &len)) << n;
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA) << n;
  }
  // The providers report through the last error and leave the library's
  // error queue as they found it.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace csp_test

namespace csp_test {
namespace {

TEST_F(CspTest, ReadOnlyLocationStillSigns) {
  {
    Prov p;
    ASSERT_TRUE(CryptAcquireContextW(p.out(), u"kept", kVelmo, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    KeyH k;
    ASSERT_TRUE(CryptGenKey(p.get(), AT_SIGNATURE, 0, k.out()));
  }
  // Written after the container and its key exist, since the policy would refuse to make them. The
  // unnamed stream closes at the end of the statement, so the line is in the file before the next
  // call opens the location.
  std::ofstream(user_home_ + "/policy.conf") << "store-access = read-only\n";
  Prov p;
  ASSERT_TRUE(CryptAcquireContextW(p.out(), u"kept", kVelmo, PROV_RSA_FULL, 0)) << std::hex << GetLastError();
  HashH h;
  Bytes data = bytes_of("still signs"), sig(64);
  DWORD len = 64;
  ASSERT_TRUE(CryptCreateHash(p.get(), CALG_SM3, 0, 0, h.out()));
  ASSERT_TRUE(CryptHashData(h.get(), data.data(), static_cast<DWORD>(data.size()), 0));
  EXPECT_TRUE(CryptSignHashW(h.get(), AT_SIGNATURE, nullptr, 0, sig.data(), &len)) << std::hex << GetLastError();
  // Nothing changes in it.
  KeyH k;
  // Uses the slot that is still empty, so this would add a key and replace nothing; even that
  // counts as a change and is refused.
  EXPECT_FALSE(CryptGenKey(p.get(), AT_KEYEXCHANGE, 0, k.out()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  Prov made, gone;
  EXPECT_FALSE(CryptAcquireContextW(made.out(), u"new", kVelmo, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The container exists and could be opened above, so the error is about access and not about a
  // missing container.
  EXPECT_FALSE(CryptAcquireContextW(gone.out(), u"kept", kVelmo, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// An opened container is only read until its first change: opening and
// signing go on while another program holds the database's write lock, and
// the first change through the context (here the location's first key, so
// its first master key too) opens it for changes.
TEST_F(CspTest, OpenedContainerIsReadUntilItsFirstChange) {
  Prov made;
  ASSERT_TRUE(CryptAcquireContextW(made.out(), u"lazy", kVelmo, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  // A second context on a container that has no key yet. The key is generated through this one and
  // not through made, so it is the opened context that has to switch to writing.
  Prov opened;
  ASSERT_TRUE(CryptAcquireContextW(opened.out(), u"lazy", kVelmo, PROV_RSA_FULL, 0)) << std::hex << GetLastError();
  KeyH first;
  ASSERT_TRUE(CryptGenKey(opened.get(), AT_SIGNATURE, 0, first.out())) << std::hex << GetLastError();

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((user_home_ + "/profile.db").c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first change, so the
  // lock is already held when the block below opens the container.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    Prov p;
    ASSERT_TRUE(CryptAcquireContextW(p.out(), u"lazy", kVelmo, PROV_RSA_FULL, 0)) << std::hex << GetLastError();
    HashH h;
    Bytes digest(32, 0x5A), sig(64);
    DWORD len = 64;
    ASSERT_TRUE(CryptCreateHash(p.get(), CALG_SM3, 0, 0, h.out()));
    // Sets the digest directly, so nothing is hashed; 32 bytes is the length of an SM3 value.
    // Signing then needs just the stored key, which must be readable under the lock.
    ASSERT_TRUE(CryptSetHashParam(h.get(), HP_HASHVAL, digest.data(), 0));
    EXPECT_TRUE(CryptSignHashW(h.get(), AT_SIGNATURE, nullptr, 0, sig.data(), &len)) << std::hex << GetLastError();
  }
  // The lock has to go before the next block, because generating a key there writes to the same
  // database.
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  // A change through a context opened for reading, seen by the next one.
  {
    Prov p;
    ASSERT_TRUE(CryptAcquireContextW(p.out(), u"lazy", kVelmo, PROV_RSA_FULL, 0));
    KeyH k;
    ASSERT_TRUE(CryptGenKey(p.get(), AT_KEYEXCHANGE, 0, k.out())) << std::hex << GetLastError();
  }
  Prov again;
  ASSERT_TRUE(CryptAcquireContextW(again.out(), u"lazy", kVelmo, PROV_RSA_FULL, 0));
  KeyH exchange, signature;
  EXPECT_TRUE(CryptGetUserKey(again.get(), AT_KEYEXCHANGE, exchange.out()));
  // The signature key made earlier must still be there: adding the exchange key fills the other
  // slot and does not replace the container's contents.
  EXPECT_TRUE(CryptGetUserKey(again.get(), AT_SIGNATURE, signature.out()));
}

TEST_F(CspTest, OpeningAMissingContainerMakesNoProfile) {
  Prov p;
  EXPECT_FALSE(CryptAcquireContextW(p.out(), u"nowhere", kVelmo, PROV_RSA_FULL, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  Prov v;
  EXPECT_TRUE(CryptAcquireContextW(v.out(), nullptr, kVelmo, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  DWORD len = 0;
  // A profile that does not exist is listed as an empty one: the first call already reports the
  // end of the list, not a missing file.
  EXPECT_FALSE(CryptGetProvParam(v.get(), PP_ENUMCONTAINERS, nullptr, &len, CRYPT_FIRST));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  // Comes last so that it covers the failed open, the verification context and the listing
  // together; none of them may create the folder.
  EXPECT_FALSE(std::filesystem::exists(user_home_));
}

}  // namespace
}  // namespace csp_test

namespace csp_test {
namespace {

TEST_F(CspTest, LongContainerNames) {
  // Each pair stands on both sides of a limit: 260 characters are accepted and 261 refused for
  // kVelmo, 120 and 121 for the token. Testing both sides fixes the limit exactly.
  std::u16string longest(260, u'n'), too_long(261, u'n'), token_longest(120, u't'), token_too_long(121, u't');
  Prov a, b, c, d;
  EXPECT_TRUE(CryptAcquireContextW(a.out(), longest.c_str(), kVelmo, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  EXPECT_FALSE(CryptAcquireContextW(b.out(), too_long.c_str(), kVelmo, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET_PARAM);
  EXPECT_TRUE(CryptAcquireContextW(c.out(), token_longest.c_str(), kCidc, PROV_RSA_FULL, CIDC_NEW_KEYSET));
  EXPECT_FALSE(CryptAcquireContextW(d.out(), token_too_long.c_str(), kCidc, PROV_RSA_FULL, CIDC_NEW_KEYSET));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET_PARAM);
}

}  // namespace
}  // namespace csp_test

namespace csp_test {
namespace {

// Processes that start on a new profile at once agree on one location key:
// every key any of them stored opens afterwards.
TEST_F(CspTest, ProcessesStartingTogetherShareTheLocationKey) {
  constexpr int kProcesses = 6;
  std::vector<pid_t> children;
  // All children are started before any is waited for, so that their first calls can overlap.
  // Waiting inside this loop would run them one after another and leave nothing to compete for.
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      // A name for each child, "proc-a" for 0 up to "proc-f" for 5. The containers never clash, so
      // the location key is what the processes compete for.
      std::u16string name = u"proc-" + std::u16string(1, static_cast<char16_t>(u'a' + i));
      HCRYPTPROV p = 0;
      HCRYPTKEY k = 0;
      bool ok = CryptAcquireContextW(&p, name.c_str(), kVelmo, PROV_RSA_FULL, CRYPT_NEWKEYSET) &&
                CryptGenKey(p, AT_SIGNATURE, 0, &k);
      if (k) CryptDestroyKey(k);
      if (p) CryptReleaseContext(p, 0);
      // _exit ends the child without running the destructors and exit handlers copied from the
      // parent, which could otherwise clean up folders still in use. The exit status is how the
      // result reaches the parent.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // Every child must have ended before the containers are opened and the folder is listed; a
    // running one could still have a key unstored or a temporary file in place.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kProcesses; ++i) {
    std::u16string name = u"proc-" + std::u16string(1, static_cast<char16_t>(u'a' + i));
    Prov p;
    ASSERT_TRUE(CryptAcquireContextW(p.out(), name.c_str(), kVelmo, PROV_RSA_FULL, 0)) << i;
    HashH h;
    Bytes data = bytes_of("x"), sig(64);
    DWORD len = 64;
    ASSERT_TRUE(CryptCreateHash(p.get(), CALG_SM3, 0, 0, h.out()));
    ASSERT_TRUE(CryptHashData(h.get(), data.data(), 1, 0));
    // Signing has to unseal the key that the child stored. Had two children each kept a location
    // key of their own, the keys sealed under the one that was lost would fail here, even though
    // their makers reported success.
    EXPECT_TRUE(CryptSignHashW(h.get(), AT_SIGNATURE, nullptr, 0, sig.data(), &len)) << i << std::hex << " "
                                                                                        << GetLastError();
  }
  // No temporary key files are left behind.
  for (const auto& e : std::filesystem::directory_iterator(user_home_))
    EXPECT_EQ(e.path().filename().string().find(".new."), std::string::npos) << e.path();
}

}  // namespace
}  // namespace csp_test
