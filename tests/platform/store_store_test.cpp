// System and in-memory stores on real profile databases: opening, store
// order, add dispositions, deletion, properties that persist, CRLs, finding,
// issuers, locations and the read-only fallback.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/crypt/database.h"
#include "store_fixture.h"

using namespace store_test;

namespace {

// Most tests write through one handle, close it and look again through a fresh one, so that what
// they see has come from the database and not from memory. Closing with
// CERT_CLOSE_STORE_CHECK_FLAG doubles as a reference count check: it fails while a context of the
// store is still held.
class StoreTest : public ProfileTest {};

// The result only points at the caller's strings, so they must outlive it; the tests pass
// literals. The casts are needed because the structure's members are not const. Flags and
// parameters stay zero unless the caller fills them in.
CRYPT_KEY_PROV_INFO prov_info(const char16_t* container, const char16_t* provider, DWORD type, DWORD spec) {
  CRYPT_KEY_PROV_INFO k{};
  k.pwszContainerName = const_cast<LPWSTR>(container);
  k.pwszProvName = const_cast<LPWSTR>(provider);
  k.dwProvType = type;
  k.dwKeySpec = spec;
  return k;
}

std::u16string read_container(PCCERT_CONTEXT c, std::u16string* provider = nullptr, DWORD* spec = nullptr) {
  DWORD n = 0;
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n)) return u"<none>";
  // 64-bit elements give the block the alignment that the structure's pointers need. The size is
  // rounded up: 41 bytes take (41 + 7) / 8 = 6 elements, which is 48 bytes.
  std::vector<std::uint64_t> buf((n + 7) / 8);
  EXPECT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &n));
  auto* k = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
  if (provider) *provider = k->pwszProvName;
  if (spec) *spec = k->dwKeySpec;
  // The name lies inside buf, so it is returned as a string of its own before buf goes away.
  return k->pwszContainerName;
}

// Unless a serial is given, these certificates share key and serial number and differ by their
// subject, which is enough to make them different certificates.
Cert cert_named(const char* cn, Bytes serial = {0x01}) {
  CertSpec s;
  s.subject = {{"CN", cn}};
  s.serial = std::move(serial);
  s.key = shared_key("ec");
  return make_cert(s);
}

TEST_F(StoreTest, SystemStoreIsCreatedPrivateAndKeepsStoreOrderAcrossOpens) {
  HCERTSTORE my = open_user(u"MY");
  ASSERT_NE(my, nullptr) << std::hex << GetLastError();
  std::vector<Cert> certs;
  // The names are in neither rising nor falling order, so a store that sorted them would be
  // noticed: sorting gives alpha, mike, zulu.
  for (const char* cn : {"zulu", "alpha", "mike"}) {
    certs.push_back(cert_named(cn));
    add_to(my, certs.back().get());
  }
  ASSERT_TRUE(CertCloseStore(my, CERT_CLOSE_STORE_CHECK_FLAG));

  struct stat st{};
  ASSERT_EQ(stat(user_home_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. 0700 and 0600 leave the folder
  // and the database to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((user_home_ + "/profile.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Insertion order, not name or hash order; another name is another store.
  HCERTSTORE again = open_user(u"my", CERT_STORE_READONLY_FLAG);
  // The store was written as "MY" and is opened here as "my": store names ignore case.
  ASSERT_NE(again, nullptr);
  auto listed = store_contents(again);
  ASSERT_EQ(listed.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(listed[i], der_of(certs[i].get())) << i;
  EXPECT_TRUE(CertCloseStore(again, CERT_CLOSE_STORE_CHECK_FLAG));
  HCERTSTORE ca = open_user(u"CA");
  ASSERT_NE(ca, nullptr);
  EXPECT_TRUE(store_contents(ca).empty());
  CertCloseStore(ca, 0);
}

// Follows the reference counts through enumeration, duplication and a close that comes too early.
TEST_F(StoreTest, EnumerationReleasesThePreviousContext) {
  HCERTSTORE my = open_user(u"MY");
  ASSERT_NE(my, nullptr);
  Cert a = cert_named("a"), b = cert_named("b");
  add_to(my, a.get());
  add_to(my, b.get());
  // Walking to the end hands every context back: nothing is pending at close.
  PCCERT_CONTEXT c = nullptr;
  // The enumeration frees the context it is given and returns the next one, so the loop needs no
  // free of its own.
  int n = 0;
  while ((c = CertEnumCertificatesInStore(my, c)) != nullptr) ++n;
  EXPECT_EQ(n, 2);
  // The end of the walk is reported through the last error, which has to be read before another
  // call changes it.
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  EXPECT_TRUE(CertCloseStore(my, CERT_CLOSE_STORE_CHECK_FLAG));

  // A context kept past the close keeps its store's contents alive.
  my = open_user(u"MY");
  PCCERT_CONTEXT first = CertEnumCertificatesInStore(my, nullptr);
  ASSERT_NE(first, nullptr);
  // A duplicate is the same pointer with one more reference, so first and dup now stand for two
  // references to one context.
  PCCERT_CONTEXT dup = CertDuplicateCertificateContext(first);
  EXPECT_EQ(dup, first);
  // The last error is cleared so that the code read below must come from the close.
  SetLastError(0);
  // The close reports the pending contexts by returning FALSE, yet it gives up the handle all the
  // same. From here on my must not be used.
  EXPECT_FALSE(CertCloseStore(my, CERT_CLOSE_STORE_CHECK_FLAG));
  EXPECT_EQ(GetLastError(), CRYPT_E_PENDING_CLOSE);
  EXPECT_EQ(Bytes(first->pbCertEncoded, first->pbCertEncoded + first->cbCertEncoded), der_of(a.get()));
  // The store is reached through the context because my has been closed. The call uses up one of
  // the two references to first; the other is released through dup at the end.
  PCCERT_CONTEXT second = CertEnumCertificatesInStore(first->hCertStore, first);  // releases one reference
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Bytes(second->pbCertEncoded, second->pbCertEncoded + second->cbCertEncoded), der_of(b.get()));
  EXPECT_TRUE(CertFreeCertificateContext(second));
  EXPECT_TRUE(CertFreeCertificateContext(dup));
}

// The cases run against a store of their own each, named S0, S1 and so on, so that no case sees
// what an earlier one left behind.
TEST_F(StoreTest, AddDispositions) {
  // The error is looked at only where ok is FALSE; in the other rows it is a filler.
  struct Case {
    DWORD disposition;
    BOOL ok;
    DWORD error;
    std::size_t count;         // certificates in the store afterwards
    const char16_t* container;  // the stored copy's container afterwards
  };
  // The store holds the certificate with container "old"; the added copy has "new".
  const Case cases[] = {
      {CERT_STORE_ADD_NEW, FALSE, CRYPT_E_EXISTS, 1, u"old"},
      {CERT_STORE_ADD_USE_EXISTING, TRUE, 0, 1, u"old"},
      {CERT_STORE_ADD_REPLACE_EXISTING, TRUE, 0, 1, u"new"},
      {CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, TRUE, 0, 1, u"new"},
      {CERT_STORE_ADD_ALWAYS, TRUE, 0, 2, u"old"},
      {CERT_STORE_ADD_NEWER, FALSE, CRYPT_E_EXISTS, 1, u"old"},
  };
  Cert x = cert_named("dispositions");
  Bytes der = der_of(x.get());
  int store_no = 0;
  // Both copies have the same encoding, so only the container name tells which one was kept.
  // ADD_ALWAYS leaves two entries, and the first is still "old" because the new one goes to the
  // end. ADD_NEWER fails because a certificate is not newer than itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    // The name takes a single digit, which is enough for ten cases.
    std::u16string name = u"S" + std::u16string(1, static_cast<char16_t>(u'0' + store_no++));
    HCERTSTORE s = open_user(name.c_str());
    ASSERT_NE(s, nullptr);
    PCCERT_CONTEXT stored = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_NEW, &stored));
    auto old_info = prov_info(u"old", u"P", 1, AT_SIGNATURE);
    // This context belongs to the store, so setting the property on it also writes it to the
    // database.
    ASSERT_TRUE(CertSetCertificateContextProperty(stored, CERT_KEY_PROV_INFO_PROP_ID, 0, &old_info));
    CertFreeCertificateContext(stored);

    PCCERT_CONTEXT incoming = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    auto new_info = prov_info(u"new", u"P", 1, AT_KEYEXCHANGE);
    // The incoming context belongs to no store. Its property reaches the database only if the add
    // takes it over.
    ASSERT_TRUE(CertSetCertificateContextProperty(incoming, CERT_KEY_PROV_INFO_PROP_ID, 0, &new_info));
    PCCERT_CONTEXT added = nullptr;
    SetLastError(0);
    BOOL ok = CertAddCertificateContextToStore(s, incoming, c.disposition, &added);
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error);
      // A failed add hands out no context, so the free below is given null, which it accepts.
      EXPECT_EQ(added, nullptr);
    } else {
      ASSERT_NE(added, nullptr);
      // The context handed back is the store's own copy, not the incoming one.
      EXPECT_EQ(added->hCertStore, s);
    }
    CertFreeCertificateContext(added);
    CertFreeCertificateContext(incoming);
    CertCloseStore(s, 0);

    // What the database now holds, seen by a fresh open.
    s = open_user(name.c_str(), CERT_STORE_READONLY_FLAG);
    EXPECT_EQ(store_contents(s).size(), c.count);
    PCCERT_CONTEXT first = CertEnumCertificatesInStore(s, nullptr);
    ASSERT_NE(first, nullptr);
    // For ADD_ALWAYS this looks at the earlier of the two copies.
    EXPECT_EQ(read_container(first), c.container);
    CertFreeCertificateContext(first);
    CertCloseStore(s, 0);
  }
}

// Carries a provider property with nested pointers through the database and checks that it comes
// back complete, laid out in one block.
TEST_F(StoreTest, KeyProviderPropertyPersistsWithItsShape) {
  Cert x = cert_named("keyed");
  HCERTSTORE my = open_user(u"MY");
  add_to(my, x.get());
  PCCERT_CONTEXT c = CertEnumCertificatesInStore(my, nullptr);
  ASSERT_NE(c, nullptr);
  DWORD n = 0;
  // Before the first set the property is absent. This tells a value that was written from one that
  // had been there anyway.
  EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n));
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);

  BYTE param_bytes[] = {1, 2, 3};
  // The members are the parameter number, the data, its length and the flags. 7 and 9 differ so
  // that a mix-up of number and flags would show.
  CRYPT_KEY_PROV_PARAM param{7, param_bytes, 3, 9};
  CRYPT_KEY_PROV_INFO k = prov_info(u"容器-1", u"Velmocorp Cryptographic Service Provider v1.0.0", 1, AT_SIGNATURE);
  k.dwFlags = 0x20;
  k.cProvParam = 1;
  k.rgProvParam = &param;
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 1, &k));
  // Context and store are both let go before the next open, so the values below can only come from
  // the database.
  CertFreeCertificateContext(c);
  CertCloseStore(my, 0);

  my = open_user(u"MY", CERT_STORE_READONLY_FLAG);
  c = CertEnumCertificatesInStore(my, nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n));
  // The size protocol: a short buffer names the size it needs.
  DWORD short_size = n - 1;
  // The spare element makes the memory larger than needed, so that only the stated size is too
  // short. With n = 100 there are 107 / 8 + 1 = 14 elements, or 112 bytes, while the call is told
  // 99.
  std::vector<std::uint64_t> buf((n + 7) / 8 + 1);
  EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &short_size));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  // The failed call corrects the size it was given from n - 1 back to n.
  EXPECT_EQ(short_size, n);
  ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &n));
  auto* got = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
  const auto* lo = reinterpret_cast<const BYTE*>(buf.data());
  // Every pointer leads into the caller's block.
  auto inside = [&](const void* p) { return p >= lo && p < lo + n; };
  // Pointers to memory outside the block would dangle once the store is closed, or would need a
  // free that the caller knows nothing of.
  EXPECT_TRUE(inside(got->pwszContainerName));
  EXPECT_TRUE(inside(got->pwszProvName));
  EXPECT_EQ(std::u16string(got->pwszContainerName), u"容器-1");
  EXPECT_EQ(std::u16string(got->pwszProvName), u"Velmocorp Cryptographic Service Provider v1.0.0");
  EXPECT_EQ(got->dwProvType, 1u);
  EXPECT_EQ(got->dwFlags, 0x20u);
  EXPECT_EQ(got->dwKeySpec, AT_SIGNATURE);
  ASSERT_EQ(got->cProvParam, 1u);
  EXPECT_TRUE(inside(got->rgProvParam));
  EXPECT_EQ(got->rgProvParam[0].dwParam, 7u);
  EXPECT_EQ(got->rgProvParam[0].dwFlags, 9u);
  ASSERT_EQ(got->rgProvParam[0].cbData, 3u);
  // The last of the three bytes shows that the data was carried over in full length.
  EXPECT_EQ(got->rgProvParam[0].pbData[2], 3);
  DWORD spec = 0, spec_size = sizeof spec;
  // The key spec was not set as a property of its own. It is answered from the dwKeySpec of the
  // provider information.
  EXPECT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_SPEC_PROP_ID, &spec, &spec_size));
  EXPECT_EQ(spec, AT_SIGNATURE);

  // A read-only store keeps its properties as they are.
  EXPECT_FALSE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr));
  // Null data would remove the property, so the refusal covers removal as well as change.
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CertFreeCertificateContext(c);
  CertCloseStore(my, 0);

  // Removing the property removes it from the database.
  my = open_user(u"MY");
  c = CertEnumCertificatesInStore(my, nullptr);
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr));
  CertFreeCertificateContext(c);
  CertCloseStore(my, 0);
  my = open_user(u"MY");
  c = CertEnumCertificatesInStore(my, nullptr);
  // The second fresh open shows that the removal reached the database and was not just a change to
  // the context.
  EXPECT_EQ(read_container(c), u"<none>");
  CertFreeCertificateContext(c);
  CertCloseStore(my, 0);
}

// Two properties are set, one of them for the session only. Their sizes tell the values apart,
// both in the live context and after the store is opened again.
TEST_F(StoreTest, OtherPropertiesPersistUnlessInhibited) {
  Cert x = cert_named("props");
  HCERTSTORE my = open_user(u"MY");
  add_to(my, x.get());
  PCCERT_CONTEXT c = CertEnumCertificatesInStore(my, nullptr);
  // This is "nm" in UTF-16, low byte first, with its terminator: 6 bytes in all. The session value
  // further down has 4.
  BYTE name[] = {'n', 0, 'm', 0, 0, 0};
  CRYPT_DATA_BLOB kept{sizeof name, name};
  BYTE scratch[] = {0xAA};
  CRYPT_DATA_BLOB dropped{1, scratch};
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, &kept));
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_FIRST_USER_PROP_ID, CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG,
                                                &dropped));
  DWORD n = 0;
  // An inhibited property is still readable through the context for as long as the store is open.
  EXPECT_TRUE(CertGetCertificateContextProperty(c, CERT_FIRST_USER_PROP_ID, nullptr, &n));
  EXPECT_EQ(n, 1u);
  // A value for this session only does not replace the stored one.
  BYTE other_name[] = {'x', 0, 0, 0};
  CRYPT_DATA_BLOB session{sizeof other_name, other_name};
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG,
                                                &session));
  n = 0;
  EXPECT_TRUE(CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &n));
  // The live context answers with the session's 4 bytes, although the database keeps the 6.
  EXPECT_EQ(n, sizeof other_name);
  // The enumeration takes the previous id and returns the next. 0 starts it and 0 ends it. The
  // digests are readable but are not listed here.
  EXPECT_EQ(CertEnumCertificateContextProperties(c, 0), CERT_FRIENDLY_NAME_PROP_ID);
  EXPECT_EQ(CertEnumCertificateContextProperties(c, CERT_FRIENDLY_NAME_PROP_ID), CERT_FIRST_USER_PROP_ID);
  EXPECT_EQ(CertEnumCertificateContextProperties(c, CERT_FIRST_USER_PROP_ID), 0u);
  // Digests are properties of every certificate and cannot be set.
  EXPECT_FALSE(CertSetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, 0, &kept));
  CertFreeCertificateContext(c);
  CertCloseStore(my, 0);

  my = open_user(u"MY");
  c = CertEnumCertificatesInStore(my, nullptr);
  n = 0;
  ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &n));
  // The fresh open finds the 6 bytes of the first value, not the 4 of the session value.
  EXPECT_EQ(n, sizeof name);
  EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_FIRST_USER_PROP_ID, nullptr, &n));
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  CertFreeCertificateContext(c);
  CertCloseStore(my, 0);
}

// Deletes the middle one of three certificates while other references to it exist, then checks the
// walk, the reference counts and the database.
TEST_F(StoreTest, DeletionConsumesTheContextAndPersists) {
  Cert a = cert_named("keep"), b = cert_named("drop"), c = cert_named("keep too");
  HCERTSTORE my = open_user(u"MY");
  add_to(my, a.get());
  add_to(my, b.get());
  add_to(my, c.get());
  PCCERT_CONTEXT first = CertEnumCertificatesInStore(my, nullptr);
  // The enumeration releases the context it is given, so it gets a duplicate and first stays
  // usable.
  PCCERT_CONTEXT second = CertEnumCertificatesInStore(my, CertDuplicateCertificateContext(first));
  ASSERT_NE(second, nullptr);
  // The deletion uses up the reference it is given, whether it succeeds or not. This second one
  // keeps the certificate readable afterwards.
  PCCERT_CONTEXT held = CertDuplicateCertificateContext(second);
  EXPECT_TRUE(CertDeleteCertificateFromStore(second));
  // Another holder still reads the deleted certificate; walking on from it
  // continues with what followed it.
  EXPECT_EQ(Bytes(held->pbCertEncoded, held->pbCertEncoded + held->cbCertEncoded), der_of(b.get()));
  // This call releases held, the last reference to the deleted certificate, so held is not freed
  // again.
  PCCERT_CONTEXT third = CertEnumCertificatesInStore(my, held);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(Bytes(third->pbCertEncoded, third->pbCertEncoded + third->cbCertEncoded), der_of(c.get()));
  CertFreeCertificateContext(third);
  CertFreeCertificateContext(first);
  // The close succeeds only if the deletion and the enumerations have released what they were
  // given.
  EXPECT_TRUE(CertCloseStore(my, CERT_CLOSE_STORE_CHECK_FLAG));

  my = open_user(u"MY", CERT_STORE_READONLY_FLAG);
  auto left = store_contents(my);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], der_of(a.get()));
  EXPECT_EQ(left[1], der_of(c.get()));
  // Deleting from a read-only store fails and still releases the context.
  PCCERT_CONTEXT ro = CertEnumCertificatesInStore(my, nullptr);
  EXPECT_FALSE(CertDeleteCertificateFromStore(ro));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The refused ro was not freed by the test, so a passing check here proves that the failed
  // deletion released it.
  EXPECT_TRUE(CertCloseStore(my, CERT_CLOSE_STORE_CHECK_FLAG));
}

// Both locations have a store called MY. Each must list its own certificate and nothing of the
// other's.
TEST_F(StoreTest, LocationsAreSeparate) {
  Cert u = cert_named("user"), m = cert_named("machine");
  HCERTSTORE user = open_user(u"MY");
  HCERTSTORE machine = open_machine(u"MY");
  ASSERT_NE(user, nullptr);
  ASSERT_NE(machine, nullptr);
  add_to(user, u.get());
  add_to(machine, m.get());
  EXPECT_EQ(store_contents(user), std::vector<Bytes>{der_of(u.get())});
  EXPECT_EQ(store_contents(machine), std::vector<Bytes>{der_of(m.get())});
  CertCloseStore(user, 0);
  CertCloseStore(machine, 0);
  struct stat st{};
  // The machine's location has a database file of its own.
  EXPECT_EQ(stat((machine_home_ + "/profile.db").c_str(), &st), 0);

  // CertOpenSystemStoreW is the current user's.
  HCERTSTORE sys = CertOpenSystemStoreW(0, u"MY");
  // This function has no parameter for the location, so the user's certificate must be the one it
  // shows.
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(store_contents(sys), std::vector<Bytes>{der_of(u.get())});
  CertCloseStore(sys, 0);
}

TEST_F(StoreTest, ReadOnlyOpenOfNothingIsAnEmptyStoreAndCreatesNothing) {
  HCERTSTORE s = open_user(u"MY", CERT_STORE_READONLY_FLAG);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(store_contents(s).empty());
  Cert x = cert_named("x");
  Bytes der = der_of(x.get());
  // The open succeeded although there is no database, so the refusal has to come from the add.
  EXPECT_FALSE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CertCloseStore(s, 0);
  // Not even the folder exists after the open, the listing and the refused add.
  EXPECT_FALSE(std::filesystem::exists(user_home_));
  // With OPEN_EXISTING the missing store is an error, where the plain read-only open gave an empty
  // one.
  EXPECT_EQ(open_user(u"MY", CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The steps build on one another: NEW is missing, is created, cannot be created twice, is found
// under its lower-case name, is deleted and is missing again.
TEST_F(StoreTest, OpenFlagsAndProviders) {
  EXPECT_EQ(open_user(u"NEW", CERT_STORE_OPEN_EXISTING_FLAG), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HCERTSTORE s = open_user(u"NEW", CERT_STORE_CREATE_NEW_FLAG);
  ASSERT_NE(s, nullptr);
  CertCloseStore(s, 0);
  EXPECT_EQ(open_user(u"NEW", CERT_STORE_CREATE_NEW_FLAG), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  s = open_user(u"new", CERT_STORE_OPEN_EXISTING_FLAG);
  ASSERT_NE(s, nullptr);
  CertCloseStore(s, 0);
  // Deleting a store: null with last error 0.
  SetLastError(123);
  // Null is returned for success and for failure alike, so the last error has to decide. The 123
  // set before proves that the call itself wrote the 0.
  EXPECT_EQ(open_user(u"NEW", CERT_STORE_DELETE_FLAG), nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(open_user(u"NEW", CERT_STORE_OPEN_EXISTING_FLAG), nullptr);

  // The narrow and named providers reach the same stores.
  Cert x = cert_named("x");
  s = open_user(u"MY");
  add_to(s, x.get());
  CertCloseStore(s, 0);
  // This provider takes the store's name as narrow text, the numbered one used by the other tests
  // as UTF-16.
  HCERTSTORE a = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "MY");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(store_contents(a).size(), 1u);
  CertCloseStore(a, 0);
  // The provider can be given by name instead of by number. The store's name is wide here.
  HCERTSTORE named = CertOpenStore("System", 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(store_contents(named).size(), 1u);
  CertCloseStore(named, 0);

  // Bad arguments.
  EXPECT_EQ(open_user(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
  EXPECT_EQ(open_user(u""), nullptr);
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, 5u << 16, u"MY"), nullptr);
  EXPECT_EQ(CertOpenStore("NoSuchProvider", 0, 0, 0, nullptr), nullptr);
}

// A memory store has no file behind it, so its contents last only as long as a handle to it is
// open.
TEST_F(StoreTest, MemoryStoresAndDuplicatedHandles) {
  HCERTSTORE mem = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  ASSERT_NE(mem, nullptr);
  Cert a = cert_named("a");
  add_to(mem, a.get());
  // The same certificate again counts as success but adds no second entry.
  add_to(mem, a.get(), CERT_STORE_ADD_USE_EXISTING);
  EXPECT_EQ(store_contents(mem).size(), 1u);
  HCERTSTORE dup = CertDuplicateStore(mem);
  // The duplicate is the same handle with one more reference, so each of the two needs its own
  // close.
  EXPECT_EQ(dup, mem);
  // The check concerns contexts still held, not other handles, so it passes although dup is open.
  EXPECT_TRUE(CertCloseStore(mem, CERT_CLOSE_STORE_CHECK_FLAG));
  EXPECT_EQ(store_contents(dup).size(), 1u);  // still open through the duplicate
  EXPECT_TRUE(CertCloseStore(dup, CERT_CLOSE_STORE_CHECK_FLAG));
  EXPECT_FALSE(std::filesystem::exists(user_home_));  // memory stores touch no profile
  // Closing a null handle does nothing and succeeds.
  EXPECT_TRUE(CertCloseStore(nullptr, 0));
}

// Searches a store with two certificates, root first and leaf second, by the different kinds of
// criteria. The order matters where both would match.
TEST_F(StoreTest, FindCertificates) {
  CertSpec root_spec;
  root_spec.subject = {{"CN", "Find Root"}};
  root_spec.key = shared_key("ec", 1);
  root_spec.ca = true;
  Cert root = make_cert(root_spec);
  CertSpec leaf_spec;
  leaf_spec.subject = {{"O", "Org"}, {"CN", "Find Leaf"}};
  // The serial number is given high byte first. The leading 00 keeps it positive, because the top
  // bit of 9A is set.
  leaf_spec.serial = {0x00, 0x9A, 0x01};
  leaf_spec.key = shared_key("ec");
  leaf_spec.issuer = root.get();
  leaf_spec.issuer_key = root_spec.key;
  Cert leaf = make_cert(leaf_spec);

  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  add_to(s, root.get());
  PCCERT_CONTEXT leaf_ctx = nullptr;
  Bytes leaf_der = der_of(leaf.get());
  ASSERT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, leaf_der.data(),
                                               static_cast<DWORD>(leaf_der.size()), CERT_STORE_ADD_NEW, &leaf_ctx));
  auto prov = prov_info(u"c", u"p", 1, AT_KEYEXCHANGE);
  // Only the leaf gets this property, so the searches by property and by key spec further down can
  // tell it from the root.
  CertSetCertificateContextProperty(leaf_ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &prov);

  // Compares first and then frees what was found, so a search can be written straight into the
  // call without leaking its context. Null gives false.
  auto found_is = [&](PCCERT_CONTEXT c, X509* want) {
    bool same = c && Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded) == der_of(want);
    CertFreeCertificateContext(c);
    return same;
  };
  // By issuer and serial number; the serial compares as an integer.
  CERT_INFO id{};
  id.Issuer = leaf_ctx->pCertInfo->Issuer;
  // The same number with its low byte first, as the structure wants it: 01 9A 00 here is 00 9A 01
  // in the certificate.
  BYTE serial_le[] = {0x01, 0x9A, 0x00};
  id.SerialNumber = {3, serial_le};
  EXPECT_TRUE(found_is(CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT, &id, nullptr),
                       leaf.get()));
  // Changing the lowest byte turns the serial into 9A02. The issuer still matches, so the miss is
  // due to the number alone.
  serial_le[0] = 0x02;
  EXPECT_EQ(CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT, &id, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);

  BYTE sha1[20];
  DWORD n = sizeof sha1;
  ASSERT_TRUE(CertGetCertificateContextProperty(leaf_ctx, CERT_SHA1_HASH_PROP_ID, sha1, &n));
  unsigned char want[20];
  unsigned int wn = 0;
  X509_digest(leaf.get(), EVP_sha1(), want, &wn);
  // OpenSSL computes the digest on its own here, so the store's value is not merely compared with
  // itself before it is used for the search.
  EXPECT_EQ(Bytes(sha1, sha1 + 20), Bytes(want, want + 20));
  CRYPT_HASH_BLOB hash{20, sha1};
  EXPECT_TRUE(found_is(CertFindCertificateInStore(s, 0, 0, CERT_FIND_SHA1_HASH, &hash, nullptr), leaf.get()));
  // The text may be any part of the subject, and case does not count: "find leaf" finds "Find
  // Leaf".
  EXPECT_TRUE(found_is(CertFindCertificateInStore(s, 0, 0, CERT_FIND_SUBJECT_STR_W, u"find leaf", nullptr), leaf.get()));
  EXPECT_TRUE(found_is(CertFindCertificateInStore(s, 0, 0, CERT_FIND_SUBJECT_STR_A, "O=Org", nullptr), leaf.get()));
  // The leaf's issuer name is the root's subject, so a search by subject with that name gives the
  // root.
  EXPECT_TRUE(found_is(
      CertFindCertificateInStore(s, 0, 0, CERT_FIND_SUBJECT_NAME, &leaf_ctx->pCertInfo->Issuer, nullptr), root.get()));
  // Both certificates carry this issuer name, the root because it is self-signed. The root is
  // returned because it was added first.
  EXPECT_TRUE(found_is(
      CertFindCertificateInStore(s, 0, 0, CERT_FIND_ISSUER_NAME, &leaf_ctx->pCertInfo->Issuer, nullptr), root.get()));
  // Here the leaf itself is the criterion, and the search gives the certificate that issued it.
  EXPECT_TRUE(found_is(CertFindCertificateInStore(s, 0, 0, CERT_FIND_ISSUER_OF, leaf_ctx, nullptr), root.get()));
  EXPECT_TRUE(found_is(CertFindCertificateInStore(s, 0, 0, CERT_FIND_EXISTING, leaf_ctx, nullptr), leaf.get()));
  EXPECT_TRUE(found_is(CertFindCertificateInStore(s, 0, 0, CERT_FIND_PUBLIC_KEY,
                                                  &leaf_ctx->pCertInfo->SubjectPublicKeyInfo, nullptr),
                       leaf.get()));
  DWORD prop = CERT_KEY_PROV_INFO_PROP_ID;
  EXPECT_TRUE(found_is(CertFindCertificateInStore(s, 0, 0, CERT_FIND_PROPERTY, &prop, nullptr), leaf.get()));
  DWORD spec = AT_KEYEXCHANGE;
  EXPECT_TRUE(found_is(CertFindCertificateInStore(s, 0, 0, CERT_FIND_KEY_SPEC, &spec, nullptr), leaf.get()));

  // Walking a find: every match in store order, then nothing.
  PCCERT_CONTEXT c = nullptr;
  // Each call takes the previous match and releases it. "find" occurs in both subjects, hence two
  // matches.
  int matches = 0;
  while ((c = CertFindCertificateInStore(s, 0, 0, CERT_FIND_SUBJECT_STR_W, u"find", c)) != nullptr) ++matches;
  EXPECT_EQ(matches, 2);
  // An unknown kind of search is a bad argument, which differs from a search that finds nothing.
  EXPECT_EQ(CertFindCertificateInStore(s, 0, 0, 0x7FFF0000, &id, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));

  // The leaf's context was held for the whole test and must go before the checked close.
  CertFreeCertificateContext(leaf_ctx);
  EXPECT_TRUE(CertCloseStore(s, CERT_CLOSE_STORE_CHECK_FLAG));
}

// The lookup finds an issuer by name and reports the checks separately through the flags. The test
// takes the checks one at a time: signature and validity, then revocation, then bad input.
TEST_F(StoreTest, IssuerFromStoreWithChecks) {
  CertSpec root_spec;
  root_spec.subject = {{"CN", "Issuer Root"}};
  root_spec.key = shared_key("ec", 1);
  root_spec.ca = true;
  root_spec.key_usage = "keyCertSign,cRLSign";
  Cert root = make_cert(root_spec);
  CertSpec leaf_spec;
  leaf_spec.subject = {{"CN", "Issued"}};
  leaf_spec.key = shared_key("ec");
  leaf_spec.issuer = root.get();
  leaf_spec.issuer_key = root_spec.key;
  Cert leaf = make_cert(leaf_spec);
  // Only the signing key changes. Since the names stay the same, the lookup still finds the root,
  // and only the signature check can tell the two apart.
  CertSpec other_spec = leaf_spec;  // same names, signed by a stranger
  other_spec.issuer_key = shared_key("ec", 2);
  Cert forged = make_cert(other_spec);

  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  add_to(s, root.get());
  Bytes d = der_of(leaf.get());
  PCCERT_CONTEXT subject = CertCreateCertificateContext(X509_ASN_ENCODING, d.data(), static_cast<DWORD>(d.size()));
  // Flags of 0 ask for no checks, so this is a pure search for the issuer.
  DWORD flags = 0;
  PCCERT_CONTEXT issuer = CertGetIssuerCertificateFromStore(s, subject, nullptr, &flags);
  ASSERT_NE(issuer, nullptr);
  EXPECT_EQ(Bytes(issuer->pbCertEncoded, issuer->pbCertEncoded + issuer->cbCertEncoded), der_of(root.get()));
  // No second issuer; the previous one is released.
  EXPECT_EQ(CertGetIssuerCertificateFromStore(s, subject, issuer, &flags), nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);

  // Signature check: passes for the real subject, stays set for the forgery.
  flags = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG;
  issuer = CertGetIssuerCertificateFromStore(s, subject, nullptr, &flags);
  // Both bits were set going in. A bit that has been cleared stands for a check that passed.
  EXPECT_EQ(flags, 0u);
  CertFreeCertificateContext(issuer);
  Bytes fd = der_of(forged.get());
  PCCERT_CONTEXT fake = CertCreateCertificateContext(X509_ASN_ENCODING, fd.data(), static_cast<DWORD>(fd.size()));
  flags = CERT_STORE_SIGNATURE_FLAG;
  issuer = CertGetIssuerCertificateFromStore(s, fake, nullptr, &flags);
  EXPECT_EQ(flags, CERT_STORE_SIGNATURE_FLAG);
  CertFreeCertificateContext(issuer);

  // Revocation against the store's CRLs of that issuer.
  flags = CERT_STORE_REVOCATION_FLAG;
  issuer = CertGetIssuerCertificateFromStore(s, subject, nullptr, &flags);
  // Without a CRL the question stays open, so the revocation bit remains and NO_CRL gives the
  // reason.
  EXPECT_EQ(flags, CERT_STORE_REVOCATION_FLAG | CERT_STORE_NO_CRL_FLAG);
  CertFreeCertificateContext(issuer);
  // The CRL is signed with the root's key and lists the leaf as revoked.
  Bytes crl = make_crl(root.get(), root_spec.key.get(), {{leaf.get()}});
  ASSERT_TRUE(CertAddEncodedCRLToStore(s, X509_ASN_ENCODING, crl.data(), static_cast<DWORD>(crl.size()),
                                       CERT_STORE_ADD_NEW, nullptr));
  flags = CERT_STORE_REVOCATION_FLAG;
  issuer = CertGetIssuerCertificateFromStore(s, subject, nullptr, &flags);
  // With a CRL at hand NO_CRL is gone, so the remaining bit now means that the certificate is
  // revoked.
  EXPECT_EQ(flags, CERT_STORE_REVOCATION_FLAG);
  CertFreeCertificateContext(issuer);

  // A self-signed certificate has no issuer to look for: the loop that
  // climbs a chain ends there.
  PCCERT_CONTEXT top = CertEnumCertificatesInStore(s, nullptr);
  // The root was added first, so it is the one that the enumeration returned.
  flags = 0;
  EXPECT_EQ(CertGetIssuerCertificateFromStore(s, top, nullptr, &flags), nullptr);
  // This error differs from CRYPT_E_NOT_FOUND, so a caller can tell the top of a chain from an
  // issuer that is missing.
  EXPECT_EQ(GetLastError(), CRYPT_E_SELF_SIGNED);
  CertFreeCertificateContext(top);
  // A bit that names no known check makes the whole call fail, even though the issuer is there.
  flags = 0x100;
  EXPECT_EQ(CertGetIssuerCertificateFromStore(s, subject, nullptr, &flags), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));

  CertFreeCertificateContext(fake);
  CertFreeCertificateContext(subject);
  EXPECT_TRUE(CertCloseStore(s, CERT_CLOSE_STORE_CHECK_FLAG));
}

// Both lists come from one issuer and differ in their time, so that "newer" is the only thing left
// to decide which one stays.
TEST_F(StoreTest, CrlsPersistAndNewerOnesReplaceOlder) {
  CertSpec ca_spec;
  ca_spec.subject = {{"CN", "CRL Issuer"}};
  ca_spec.key = shared_key("ec", 1);
  ca_spec.ca = true;
  Cert ca = make_cert(ca_spec);
  // The last argument moves the list back in time: -7200 lies further back than -60, which makes
  // this one the older.
  Bytes older = make_crl(ca.get(), ca_spec.key.get(), {}, -7200);
  Bytes newer = make_crl(ca.get(), ca_spec.key.get(), {}, -60);

  HCERTSTORE s = open_user(u"CA");
  // With no list of that issuer in the store yet, ADD_NEWER simply adds.
  ASSERT_TRUE(CertAddEncodedCRLToStore(s, X509_ASN_ENCODING, older.data(), static_cast<DWORD>(older.size()),
                                       CERT_STORE_ADD_NEWER, nullptr));
  EXPECT_FALSE(CertAddEncodedCRLToStore(s, X509_ASN_ENCODING, older.data(), static_cast<DWORD>(older.size()),
                                        CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
  PCCRL_CONTEXT added = nullptr;
  ASSERT_TRUE(CertAddEncodedCRLToStore(s, X509_ASN_ENCODING, newer.data(), static_cast<DWORD>(newer.size()),
                                       CERT_STORE_ADD_NEWER, &added));
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->pCrlInfo->cCRLEntry, 0u);
  CertFreeCRLContext(added);
  // The older list is refused once the newer one is there, so the order of arrival does not
  // matter.
  EXPECT_FALSE(CertAddEncodedCRLToStore(s, X509_ASN_ENCODING, older.data(), static_cast<DWORD>(older.size()),
                                        CERT_STORE_ADD_NEWER, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
  CertCloseStore(s, 0);

  s = open_user(u"CA", CERT_STORE_READONLY_FLAG);
  PCCRL_CONTEXT c = CertEnumCRLsInStore(s, nullptr);
  ASSERT_NE(c, nullptr);
  // The newer list comes first and the next call finds no other, so it took the older one's place
  // and was not put beside it.
  EXPECT_EQ(Bytes(c->pbCrlEncoded, c->pbCrlEncoded + c->cbCrlEncoded), newer);
  EXPECT_EQ(CertEnumCRLsInStore(s, c), nullptr);
  EXPECT_TRUE(CertCloseStore(s, CERT_CLOSE_STORE_CHECK_FLAG));

  s = open_user(u"CA");
  c = CertEnumCRLsInStore(s, nullptr);
  // The deletion uses up the context, so it is not freed again before the close.
  EXPECT_TRUE(CertDeleteCRLFromStore(c));
  CertCloseStore(s, 0);
  s = open_user(u"CA");
  EXPECT_EQ(CertEnumCRLsInStore(s, nullptr), nullptr);
  CertCloseStore(s, 0);
}

// Writable open refused, read-only open granted, listing still works.
void expect_read_only_fallback(HCERTSTORE (*open)(DWORD), std::size_t expected_count) {
  // The store must hold at least one certificate, since the last part needs one to try a deletion
  // on. The last error is cleared first so that an old code cannot pass for the refusal.
  SetLastError(0);
  HCERTSTORE w = open(0);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HCERTSTORE r = open(CERT_STORE_READONLY_FLAG);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(store_contents(r).size(), expected_count);
  CertCloseStore(r, 0);
  // Writable when allowed, read-only otherwise.
  HCERTSTORE m = open(CERT_STORE_MAXIMUM_ALLOWED_FLAG);
  ASSERT_NE(m, nullptr);
  PCCERT_CONTEXT c = CertEnumCertificatesInStore(m, nullptr);
  ASSERT_NE(c, nullptr);
  // The open with MAXIMUM_ALLOWED succeeds either way. The refused deletion is what shows that the
  // store was opened for reading only.
  EXPECT_FALSE(CertDeleteCertificateFromStore(c));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CertCloseStore(m, 0);
}

// A plain function with the flags as its only parameter, so that it can be handed to
// expect_read_only_fallback as a pointer.
HCERTSTORE open_my(DWORD flags) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | flags, u"MY");
}

// The certificate goes in before the policy exists, because afterwards the store could no longer
// be written.
TEST_F(StoreTest, PolicyFileMakesTheLocationReadOnly) {
  Cert x = cert_named("policy");
  HCERTSTORE s = open_user(u"MY");
  add_to(s, x.get());
  CertCloseStore(s, 0);
  {
    std::ofstream policy(user_home_ + "/policy.conf");
    // The comment line and the blanks around the setting are there on purpose: the policy must
    // take effect in spite of them. The block closes the file before the store is opened.
    policy << "# set by the administrator\n  store-access = read-only  \n";
  }
  expect_read_only_fallback(open_my, 1);
  // The current user's store by name still opens, for reading.
  HCERTSTORE by_name = CertOpenSystemStoreW(0, u"MY");
  // This call takes no access flags, so it has to fall back to reading by itself.
  ASSERT_NE(by_name, nullptr);
  EXPECT_EQ(store_contents(by_name).size(), 1u);
  CertCloseStore(by_name, 0);
  // The other location is not affected.
  HCERTSTORE m = open_machine(u"MY");
  EXPECT_NE(m, nullptr);
  CertCloseStore(m, 0);
  {
    // Opening the stream empties the file, so the earlier setting is gone. The writable open that
    // follows shows that the change takes effect without a restart.
    std::ofstream policy(user_home_ + "/policy.conf");
    policy << "store-access = read-write\n";
  }
  s = open_user(u"MY");
  EXPECT_NE(s, nullptr);
  CertCloseStore(s, 0);
}

TEST_F(StoreTest, ReadOnlyDatabaseFileFallsBackToReadOnly) {
  Cert x = cert_named("perm");
  HCERTSTORE s = open_user(u"MY");
  add_to(s, x.get());
  CertCloseStore(s, 0);
  // Mode bits do not hold back root, so the checks run inside as_unprivileged. The store was
  // filled before that, while it could still be written.
  as_unprivileged(dir_.path(), [&] {
    ASSERT_EQ(chmod((user_home_ + "/profile.db").c_str(), 0400), 0);
    expect_read_only_fallback(open_my, 1);
  });
}

TEST_F(StoreTest, ReadOnlyFolderFallsBackToReadOnly) {
  Cert x = cert_named("perm");
  HCERTSTORE s = open_user(u"MY");
  add_to(s, x.get());
  CertCloseStore(s, 0);
  as_unprivileged(dir_.path(), [&] {
    // No log files can be made: the database is read as it stands.
    ASSERT_EQ(chmod(user_home_.c_str(), 0500), 0);
    expect_read_only_fallback(open_my, 1);
  });
}

TEST_F(StoreTest, UnwritableLocationFolderRefusesWritableOpen) {
  as_unprivileged(dir_.path(), [&] {
    // No store has been opened yet, so a writable open would first have to create the profile's
    // folder.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0500), 0);
    EXPECT_EQ(open_my(0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    HCERTSTORE r = open_my(CERT_STORE_READONLY_FLAG);
    // Reading needs no folder, so the same location opens as an empty store.
    EXPECT_NE(r, nullptr);
    CertCloseStore(r, 0);
  });
}

// Raises the version noted in the database directly through SQLite, then checks that reading is
// still allowed but writing is not.
TEST_F(StoreTest, DatabaseFromANewerVersionIsNotWritten) {
  Cert x = cert_named("future");
  HCERTSTORE s = open_user(u"MY");
  add_to(s, x.get());
  CertCloseStore(s, 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((user_home_ + "/profile.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE schema_versions SET version = 99 WHERE component = 'certificate-stores'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The test's own connection is closed first, so that the refusal below is due to the version and
  // not to a lock.
  sqlite3_close(db);
  EXPECT_EQ(open_user(u"MY"), nullptr);
  HCERTSTORE r = open_user(u"MY", CERT_STORE_READONLY_FLAG);
  ASSERT_NE(r, nullptr);
  // The certificate stored before the change is still listed.
  EXPECT_EQ(store_contents(r).size(), 1u);
  CertCloseStore(r, 0);
}

// Uses the database class directly, without the certificate functions, to check schema steps,
// transactions and read-only access.
TEST_F(StoreTest, SchemaHookAddsAComponentsTablesOnce) {
  static const char* const steps[] = {
      "CREATE TABLE widgets (id INTEGER PRIMARY KEY, name TEXT NOT NULL)",
      "ALTER TABLE widgets ADD COLUMN size INTEGER NOT NULL DEFAULT 0",
  };
  const zenq::db::Schema schema{"widgets", steps};
  DWORD err = 0;
  auto db = zenq::db::Database::open(zenq::profile::Location::CurrentUser, zenq::db::Access::ReadWrite, &err);
  ASSERT_NE(db, nullptr) << err;
  // A component that the database does not know has version 0.
  EXPECT_EQ(db->schema_version("widgets"), 0);
  db->ensure_schema(schema);
  db->ensure_schema(schema);  // already there: nothing runs twice
  // The version is the number of steps that have run: two steps, version 2. The second call
  // started from there and found nothing to do.
  EXPECT_EQ(db->schema_version("widgets"), 2);
  db->transaction([&] {
    auto st = db->prepare("INSERT INTO widgets (name, size) VALUES (?1, ?2)");
    // The value is bound and not pasted into the statement, so its quote and semicolon are stored
    // as plain text. Parameters count from 1, while the columns read below count from 0.
    st.bind(1, std::string_view("it's; DROP TABLE widgets")).bind(2, std::int64_t{3});
    st.run();
  });
  // A body that throws leaves nothing behind.
  EXPECT_THROW(db->transaction([&] {
    auto st = db->prepare("INSERT INTO widgets (name) VALUES ('lost')");
    // The insert has already run when the exception is thrown, so there is something to roll back.
    st.run();
    throw zenq::db::DatabaseError(1, "abandoned");
  }),
               zenq::db::DatabaseError);
  auto q = db->prepare("SELECT name, size FROM widgets");
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.column_text(0), "it's; DROP TABLE widgets");
  EXPECT_EQ(q.column_int(1), 3);
  // A single row means that the first transaction was kept and the row "lost" was rolled back.
  EXPECT_FALSE(q.step());

  auto ro = zenq::db::Database::open(zenq::profile::Location::CurrentUser, zenq::db::Access::ReadOnly, &err);
  ASSERT_NE(ro, nullptr);
  EXPECT_TRUE(ro->read_only());
  // The schema is already complete, yet a read-only database refuses the call instead of treating
  // it as nothing to do.
  EXPECT_THROW(ro->ensure_schema(schema), zenq::db::DatabaseError);
}

}  // namespace
