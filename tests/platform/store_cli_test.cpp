// zenq cert end to end: the built command against private profiles, with
// certificates made by the openssl command line.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "run_command.h"
#include "store_fixture.h"

using namespace store_test;

namespace {

using run_command::Outcome;
using run_command::run;
using run_command::zenq;

// A final newline adds no empty element: "a\nb\n" gives two lines, and "" gives none. A size of 1
// therefore means one line of output, whether or not it ends in a newline.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Binary mode keeps DER bytes as they are. A file that cannot be opened reads as an empty string,
// with no failure raised here.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds on ProfileTest, whose private folder also receives the openssl files, beside the user and
// machine profile folders. The helpers ask openssl for certificates and expected thumbprints, so
// what the command prints is compared with an independent source.
class CertCommand : public ProfileTest {
 protected:
  // A self-signed certificate from the openssl command line; returns the PEM path.
  std::string openssl_cert(const std::string& stem, const std::string& subject, const std::string& key = "rsa:2048",
                           const std::vector<std::string>& extra = {}) {
    // Both file names come from the stem, and only the PEM path is returned. Tests that need the
    // private key rebuild its path: stem "alice" leaves the key in alice.key in the same folder.
    // Reusing a stem within one test would name the same files again.
    std::string pem = dir_.path() + "/" + stem + ".pem";
    std::string key_file = dir_.path() + "/" + stem + ".key";
    // -nodes leaves the key unencrypted, so openssl does not stop to ask for a passphrase. -utf8
    // makes it read the subject as UTF-8, which the Chinese organization name in
    // StoresAndLocations needs.
    std::vector<std::string> args = {"openssl", "req", "-x509", "-utf8", "-nodes", "-out", pem, "-subj", subject,
                                     "-days", "30"};
    // An SM2 key is made in a step of its own and handed over with -key, together with SM3 as the
    // digest. Other kinds are generated by the req command itself through -newkey.
    if (key == "sm2") {
      Outcome g = run({"openssl", "genpkey", "-algorithm", "SM2", "-out", key_file});
      EXPECT_EQ(g.status, 0) << g.err;
      args.insert(args.end(), {"-key", key_file, "-sm3"});
    } else {
      args.insert(args.end(), {"-newkey", key, "-keyout", key_file});
    }
    // Extra options go after the key options, so the -pkeyopt that names the curve of an "ec" key
    // follows the -newkey it belongs to.
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome r = run(args);
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. On failure
    // the test goes on with a path that may have no file behind it.
    EXPECT_EQ(r.status, 0) << r.err;
    return pem;
  }
  // The suffix is appended, not swapped: alice.pem becomes alice.pem.der.
  std::string to_der(const std::string& pem) {
    std::string der = pem + ".der";
    Outcome r = run({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", der});
    EXPECT_EQ(r.status, 0) << r.err;
    return der;
  }
  // The SHA-1 thumbprint as openssl prints it, lower case without colons.
  std::string thumbprint(const std::string& pem) {
    Outcome r = run({"openssl", "x509", "-in", pem, "-noout", "-fingerprint", "-sha1"});
    // openssl prints a label, '=' and then the digits. If there is no '=', find returns npos,
    // adding 1 wraps to 0, and the whole output is taken. Keeping hex digits alone then drops the
    // colons and the final newline: "AB:0C\n" becomes "ab0c".
    std::string t = r.out.substr(r.out.find('=') + 1);
    std::string out;
    for (char c : t)
      if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(c));
    return out;
  }
  // Every row of every table of the user's database, as text.
  std::string db_snapshot() {
    sqlite3* db = nullptr;
    std::string out;
    // Opened read-only, so taking a snapshot neither creates the database nor changes it. A
    // database that cannot be opened gives a fixed text, which still compares unequal to a real
    // snapshot.
    if (sqlite3_open_v2((user_home_ + "/profile.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      // sqlite3_open_v2 usually hands back a handle even when it fails, and that handle has to be
      // closed too.
      sqlite3_close(db);
      return "<no database>";
    }
    std::vector<std::string> tables;
    sqlite3_stmt* st = nullptr;
    // Sorting by name fixes the order of the tables, so two snapshots of the same content compare
    // equal as plain strings.
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    for (const auto& t : tables) {
      out += "[" + t + "]\n";
      // Table names come from the database's own schema listing.
      std::string q = "SELECT * FROM \"" + t + "\"";
      sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr);
      while (sqlite3_step(st) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          // Values are taken as raw bytes, so encoded certificates with zero bytes in them are
          // kept whole. SQLite returns a null pointer for NULL and for an empty blob; both add
          // nothing before the "|", so a snapshot does not tell them apart.
          const void* b = sqlite3_column_blob(st, i);
          out += std::string(static_cast<const char*>(b ? b : ""), static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
          out += "|";
        }
        out += "\n";
      }
      // Each statement is finalized before st is used again and before the close, since
      // sqlite3_close refuses to close a connection that still has open statements.
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }
};

// A CRL of the certificate's key, made by the openssl command line (which
// needs its small database) into dir/name, of the last update given or now.
std::string openssl_crl(const std::string& dir, const std::string& ca_pem, const std::string& ca_key,
                        const std::string& name = "made.crl", const std::string& last_update = "") {
  std::string conf = dir + "/crl.cnf";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before openssl reads it.
  std::ofstream(conf) << "[ca]\ndefault_ca = d\n[d]\ndatabase = " << dir << "/crl-index.txt\n"
                      << "default_md = sha256\ndefault_crl_days = 7\n";
  // Opening and closing leaves an empty index, also where an earlier call left one. With no
  // entries in it, the CRL lists no revoked certificates.
  std::ofstream(dir + "/crl-index.txt").close();
  std::string crl = dir + "/" + name;
  std::vector<std::string> args = {"openssl", "ca", "-gencrl", "-config", conf, "-keyfile", ca_key, "-cert", ca_pem,
                                   "-out", crl};
  // The time is written as YYYYMMDDHHMMSSZ, for example 20240101000000Z for the start of 2024.
  if (!last_update.empty()) args.insert(args.end(), {"-crl_lastupdate", last_update});
  Outcome r = run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return crl;
}

// Follows one store through its whole life: adding in PEM and DER, listing, binding to another
// container, removing, and removing what is already gone.
TEST_F(CertCommand, AddListRemove) {
  std::string alice = openssl_cert("alice", "/C=CN/O=Org/CN=Alice");
  // The C++ literal gives openssl "Bob\, Jr.", where the backslash keeps the comma inside the
  // value. The command has to quote such a value, so the listing is expected to show CN="Bob,
  // Jr.".
  std::string bob = openssl_cert("bob", "/O=Org/CN=Bob\\, Jr.", "ec", {"-pkeyopt", "ec_paramgen_curve:P-256"});
  std::string carol = openssl_cert("carol", "/C=CN/O=No Common Name");

  // This test creates neither the provider "Test CSP" nor the container, so the binding is
  // accepted only with --no-key-check. KeyBindingIsCheckedAgainstTheContainer covers the check
  // itself.
  Outcome r = zenq({"cert", "add", alice, "--provider", "Test CSP", "--container", "box-1", "--keyspec", "2",
             "--no-key-check"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, thumbprint(alice) + "\tC=CN, O=Org, CN=Alice\tTest CSP\tbox-1\n");
  ASSERT_EQ(zenq({"cert", "add", to_der(bob)}).status, 0);
  ASSERT_EQ(zenq({"cert", "add", carol}).status, 0);

  r = zenq({"cert", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Certificates are listed in the order they were added. Provider and container appear as two
  // more tab-separated fields where a binding was given; the other lines end after the subject.
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                              thumbprint(alice) + "\tC=CN, O=Org, CN=Alice\tTest CSP\tbox-1",
                              thumbprint(bob) + "\tO=Org, CN=\"Bob, Jr.\"",
                              thumbprint(carol) + "\tC=CN, O=No Common Name",
                          }));
  EXPECT_EQ(r.err, "");

  // The command wrote what the services read.
  HCERTSTORE s = open_user(u"MY", CERT_STORE_READONLY_FLAG);
  // Counts the certificates through the store API in the test's own process, not through the
  // command's output.
  EXPECT_EQ(store_contents(s).size(), 3u);
  CertCloseStore(s, 0);

  // Adding again with another container changes the property, not the order.
  r = zenq({"cert", "add", alice, "--provider", "Test CSP", "--container", "box-2", "--keyspec", "1", "--provtype", "24",
             "--no-key-check"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = zenq({"cert", "list"});
  ASSERT_EQ(lines(r.out).size(), 3u);
  // Still at index 0 and still three lines: the second add replaced the binding and did not append
  // a duplicate.
  EXPECT_EQ(lines(r.out)[0], thumbprint(alice) + "\tC=CN, O=Org, CN=Alice\tTest CSP\tbox-2");

  // Removing by thumbprint, in either letter case.
  std::string upper = thumbprint(bob);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r = zenq({"cert", "remove", upper});
  ASSERT_EQ(r.status, 0) << r.err;
  r = zenq({"cert", "list"});
  EXPECT_EQ(lines(r.out).size(), 2u);
  EXPECT_EQ(r.out.find(thumbprint(bob)), std::string::npos);
  // The certificate is already gone, so the same removal now fails with status 1 and a single line
  // of error.
  r = zenq({"cert", "remove", thumbprint(bob)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.err).size(), 1u);
}

// A change made whose output cannot be written stays made, and one line
// says exactly that.
TEST_F(CertCommand, ChangeKeptWhenStandardOutputCannotBeWritten) {
  std::string alice = openssl_cert("alice", "/CN=Alice");
  const std::string sha1 = thumbprint(alice);
  // The status is 1 although the certificate was stored, so a caller cannot take a failure status
  // to mean that nothing changed. The listing below proves the addition. "Bad file descriptor" is
  // the system's text for EBADF.
  Outcome r = run_command::zenq_without_stdout({"cert", "add", alice});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zenq cert: added " + sha1 +
                       " to store MY, but standard output could not be written: Bad file descriptor\n");
  r = zenq({"cert", "list"});
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{sha1 + "\tCN=Alice"}));

  // The same rule for removal: status 1 and a message, while the empty listing afterwards shows
  // that the certificate is gone.
  r = run_command::zenq_without_stdout({"cert", "remove", thumbprint(alice)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zenq cert: removed " + sha1 +
                       " from store MY, but standard output could not be written: Bad file descriptor\n");
  r = zenq({"cert", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(CertCommand, StoresAndLocations) {
  // Looking and failing to find create no profile.
  EXPECT_EQ(zenq({"cert", "list"}).status, 0);
  // Forty hex digits make a well-formed SHA-1 thumbprint (20 bytes, two digits each), so this is a
  // lookup that finds nothing, status 1, and not a usage error.
  EXPECT_EQ(zenq({"cert", "remove", std::string(40, 'b')}).status, 1);
  // SetUp composes this path without creating the folder, so if it existed here, one of the two
  // commands above would have made it.
  EXPECT_FALSE(std::filesystem::exists(user_home_));
  std::string sm2 = openssl_cert("sm2", "/C=CN/O=国密/CN=SM2 User", "sm2");
  Outcome r = zenq({"cert", "add", sm2, "--store", "CA", "--machine"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, thumbprint(sm2) + "\tC=CN, O=国密, CN=SM2 User\n");
  // The store was named "CA" when adding and "ca" here, so store names are matched without regard
  // to case.
  EXPECT_EQ(zenq({"cert", "list", "--machine", "--store", "ca"}).out, r.out);
  // The certificate must appear neither in the user's store of the same name nor in the machine's
  // default store: location and store name both take part in the lookup.
  EXPECT_EQ(zenq({"cert", "list", "--store", "CA"}).out, "");
  EXPECT_EQ(zenq({"cert", "list", "--machine"}).out, "");
  // Listing the user's CA store and adding to the machine profile must not create the user's
  // database either.
  EXPECT_FALSE(std::filesystem::exists(user_home_ + "/profile.db"));
}

TEST_F(CertCommand, CrlsGoToTheStore) {
  std::string ca = openssl_cert("ca", "/CN=CRL Test CA");
  // The key path follows from the stem given to openssl_cert.
  std::string crl = openssl_crl(dir_.path(), ca, dir_.path() + "/ca.key", "ca.crl");
  Outcome r = zenq({"cert", "add", crl, "--store", "CA"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = zenq({"cert", "add", crl, "--store", "CA"});  // the same CRL again: nothing to do
  EXPECT_EQ(r.status, 0) << r.err;
  // The same CRL in its other encoding must be recognised as the one already stored, which the
  // count of 1 below confirms after three adds.
  std::string der = crl + ".der";
  ASSERT_EQ(run({"openssl", "crl", "-in", crl, "-outform", "DER", "-out", der}).status, 0);
  EXPECT_EQ(zenq({"cert", "add", der, "--store", "CA"}).status, 0);
  // Binding options describe a certificate's private key, so giving them with a CRL is a usage
  // error, status 2.
  EXPECT_EQ(zenq({"cert", "add", crl, "--provider", "p", "--container", "c", "--keyspec", "2"}).status, 2);

  HCERTSTORE s = open_user(u"CA", CERT_STORE_READONLY_FLAG);
  int n = 0;
  // CertEnumCRLsInStore frees the context passed to it and returns the next one. Because the loop
  // runs until it returns null, no context is left to free.
  PCCRL_CONTEXT c = nullptr;
  while ((c = CertEnumCRLsInStore(s, c)) != nullptr) ++n;
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(store_contents(s).empty());
  CertCloseStore(s, 0);
}

TEST_F(CertCommand, BadInputIsOneLineAndChangesNothing) {
  std::string alice = openssl_cert("alice", "/CN=Alice");
  ASSERT_EQ(zenq({"cert", "add", alice}).status, 0);
  // The listing covers the MY store alone; the database snapshot also catches changes in other
  // tables that the listing would not show.
  std::string before = zenq({"cert", "list"}).out;
  std::string snapshot = db_snapshot();

  std::string trailing = dir_.path() + "/trailing.der";
  // A complete certificate followed by five more bytes. A reader that stopped at the end of the
  // DER element would accept it, so the refusal shows that leftover bytes are checked for.
  std::ofstream(trailing, std::ios::binary) << read_text(to_der(alice)) << "extra";
  std::string garbage = dir_.path() + "/garbage.bin";
  std::ofstream(garbage, std::ios::binary) << "\x30\x82\x01\x00 not a certificate";
  std::string key = dir_.path() + "/alice.key";

  // Status 2 stands for a command line that is wrong in itself, status 1 for a well-formed command
  // that could not be carried out. The mentions text must appear in the error output.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* mentions;
  };
  // Rows differ in small ways that decide the status. "xyz" is no thumbprint and gives 2, while
  // forty zeros are a valid one that matches nothing and give 1. The byte \xff is not valid UTF-8,
  // so that provider name is refused as usage. The key file is readable PEM of the wrong kind, and
  // its message must name the block type.
  const Case cases[] = {
      {{"cert"}, 2, "usage"},
      {{"cert", "frobnicate"}, 2, "frobnicate"},
      {{"cert", "add"}, 2, "FILE"},
      {{"cert", "add", dir_.path() + "/missing.pem"}, 1, "missing.pem"},
      {{"cert", "add", key}, 1, "PRIVATE KEY"},
      {{"cert", "add", garbage}, 1, "garbage.bin"},
      {{"cert", "add", trailing}, 1, "trailing.der"},
      {{"cert", "add", alice, "--keyspec", "2"}, 2, "--container"},
      {{"cert", "add", alice, "--provider", "p", "--container", "c", "--keyspec", "3"}, 2, "--keyspec"},
      {{"cert", "add", alice, "--provider", "p", "--container", "c", "--keyspec", "1", "--provtype", "-1"}, 2,
       "--provtype"},
      {{"cert", "add", alice, "--store"}, 2, "--store"},
      {{"cert", "add", alice, "--store", "MY", "--store", "CA"}, 2, "twice"},
      {{"cert", "add", alice, "--provider", "\xff", "--container", "c", "--keyspec", "1"}, 2, "provider"},
      {{"cert", "list", "--bogus"}, 2, "--bogus"},
      {{"cert", "list", "--provider", "p"}, 2, "--provider"},  // key options are for add alone
      {{"cert", "list", "extra"}, 2, "extra"},
      {{"cert", "remove", "xyz"}, 2, "thumbprint"},
      {{"cert", "remove", std::string(40, '0')}, 1, "no certificate"},
      {{"cert", "remove", std::string(40, 'a'), "--store", "NOWHERE"}, 1, "no such store"},
      {{"cert", "list", "--store", ""}, 2, "store name"},
  };
  for (const auto& c : cases) {
    // Puts the case's arguments into the trace, so a failure inside the loop says which command
    // caused it.
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Outcome r = zenq(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The bare command is exempt from the one-line rule because it prints the usage text. The
    // std::string makes this a comparison of text and not of pointers.
    if (std::string(c.mentions) != "usage") {
      EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    }
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Checked once after the loop: if one of the cases wrote something, these fail without saying
  // which.
  EXPECT_EQ(zenq({"cert", "list"}).out, before);
  EXPECT_EQ(db_snapshot(), snapshot);
}

TEST_F(CertCommand, ReadOnlyProfile) {
  std::string alice = openssl_cert("alice", "/CN=Alice");
  // This add has to come before the policy file. It creates the profile folder that the file goes
  // into, and it would be refused once the policy is in force.
  ASSERT_EQ(zenq({"cert", "add", alice}).status, 0);
  std::ofstream(user_home_ + "/policy.conf") << "store-access = read-only\n";
  Outcome r = zenq({"cert", "add", openssl_cert("bob", "/CN=Bob")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("read-only"), std::string::npos) << r.err;
  r = zenq({"cert", "remove", thumbprint(alice)});
  EXPECT_EQ(r.status, 1);
  r = zenq({"cert", "list"});
  EXPECT_EQ(r.status, 0);
  // Alice is still listed and Bob is not, so neither the refused removal nor the refused add took
  // effect, while reading still works.
  EXPECT_EQ(lines(r.out).size(), 1u);
}


// The SHA-1 of a file's DER form, as `openssl x509 -fingerprint` prints it
// (upper case, colons).
std::string colon_fingerprint(const std::string& pem) {
  Outcome r = run({"openssl", "x509", "-in", pem, "-noout", "-fingerprint", "-sha1"});
  // Case and colons are kept here, unlike in thumbprint(), because this form is itself passed to
  // the command as an argument. Trailing line ends are therefore stripped.
  std::string t = r.out.substr(r.out.find('=') + 1);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

// Feeds the same two certificates and one CRL to the command in three containers and expects the
// same result from each.
TEST_F(CertCommand, BundlesOfEveryForm) {
  std::string alice = openssl_cert("alice", "/CN=Alice");
  std::string bob = openssl_cert("bob", "/CN=Bob");
  std::string crl = openssl_crl(dir_.path(), alice, dir_.path() + "/alice.key");
  // A PEM file with two certificates and a CRL.
  std::string bundle = dir_.path() + "/bundle.pem";
  // The order in the file matters: the expected output names Alice first and Bob second.
  std::ofstream(bundle) << read_text(alice) << read_text(bob) << read_text(crl);
  // PKCS#7 bundles as openssl makes them, in both encodings.
  std::string p7_pem = dir_.path() + "/two.p7b", p7_der = dir_.path() + "/two-der.p7b";
  // Without -outform, crl2pkcs7 writes PEM; the second call makes the same bundle in DER. Here -in
  // names the CRL, and each -certfile adds a certificate.
  ASSERT_EQ(run({"openssl", "crl2pkcs7", "-in", crl, "-certfile", alice, "-certfile", bob, "-out", p7_pem}).status, 0);
  ASSERT_EQ(run({"openssl", "crl2pkcs7", "-in", crl, "-certfile", alice, "-certfile", bob, "-outform", "DER", "-out",
                 p7_der}).status,
            0);
  const std::vector<std::string> expected = {thumbprint(alice) + "\tCN=Alice", thumbprint(bob) + "\tCN=Bob"};
  for (const std::string& file : {bundle, p7_pem, p7_der}) {
    SCOPED_TRACE(file);
    // Each form goes into a store of its own, so every pass starts from an empty one and cannot
    // succeed on what an earlier pass left behind.
    std::string store = file == bundle ? "CA" : file == p7_pem ? "ROOT" : "TRUST";
    Outcome r = zenq({"cert", "add", file, "--store", store});
    ASSERT_EQ(r.status, 0) << r.err;
    // A certificate is reported by its usual listing line, the CRL by a sentence naming the store.
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{expected[0], expected[1], "crl added to store " + store}));
    EXPECT_EQ(lines(zenq({"cert", "list", "--store", store}).out), expected);
    r = zenq({"cert", "list", "--store", store, "--crls"});
    ASSERT_EQ(lines(r.out).size(), 1u) << r.out;
    EXPECT_NE(r.out.find("\tCN=Alice\t"), std::string::npos) << r.out;
    // A CRL goes by its thumbprint too.
    std::string crl_thumb = r.out.substr(0, 40);
    r = zenq({"cert", "remove", crl_thumb, "--store", store});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(zenq({"cert", "list", "--store", store, "--crls"}).out, "");
    // Removing the CRL must leave both certificates in place, in the same order.
    EXPECT_EQ(lines(zenq({"cert", "list", "--store", store}).out), expected);
  }
}

TEST_F(CertCommand, ThumbprintsShowAndExport) {
  // The added extension gives the key usage a known value, which is checked below in the text
  // output and in the JSON.
  std::string alice = openssl_cert("alice", "/O=Org/CN=Alice", "rsa:2048", {"-addext", "keyUsage=digitalSignature"});
  ASSERT_EQ(zenq({"cert", "add", alice}).status, 0);
  const std::string colons = colon_fingerprint(alice);
  // Makes sure that the text really has colons; without them the commands below would repeat the
  // plain form and test nothing new.
  ASSERT_NE(colons.find(':'), std::string::npos);

  Outcome r = zenq({"cert", "show", colons});
  ASSERT_EQ(r.status, 0) << r.err;
  // The serial and the dates change from run to run, so the label alone, or the label with the
  // century digits "20", is looked for. "key: none" is expected because the certificate was added
  // without a container.
  for (const char* field : {"subject: O=Org, CN=Alice", "issuer: O=Org, CN=Alice", "serial: ", "not before: 20",
                            "not after: 20", "key usage: digitalSignature", "key: none", "chain: "})
    EXPECT_NE(r.out.find(field), std::string::npos) << field << "\n" << r.out;

  r = zenq({"cert", "export", colons, "--der"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The DER export must match openssl's encoding byte for byte, with nothing such as a newline
  // added.
  EXPECT_EQ(r.out, read_text(to_der(alice)));
  r = zenq({"cert", "export", thumbprint(alice)});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string exported = dir_.path() + "/exported.pem";
  std::ofstream(exported) << r.out;
  // The PEM export is compared by thumbprint and not as text, so differences in line layout do not
  // matter.
  EXPECT_EQ(thumbprint(exported), thumbprint(alice));

  r = zenq({"cert", "list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.front(), '[');
  EXPECT_NE(r.out.find("\"thumbprint\":\"" + thumbprint(alice) + "\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"key_usage\":[\"digitalSignature\"]"), std::string::npos) << r.out;
  // An empty store still gives valid JSON, an empty array, and not empty output.
  EXPECT_EQ(zenq({"cert", "list", "--json", "--store", "CA"}).out, "[]\n");
  r = zenq({"cert", "list", "--long"});
  EXPECT_NE(r.out.find("thumbprint: " + thumbprint(alice) + "\n"), std::string::npos) << r.out;

  // Removal in upper case with colons.
  r = zenq({"cert", "remove", colons});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(zenq({"cert", "list"}).out, "");
  EXPECT_EQ(zenq({"cert", "show", colons}).status, 1);
}

TEST_F(CertCommand, UnknownStoresNeedCreateStore) {
  std::string alice = openssl_cert("alice", "/CN=Alice");
  Outcome r = zenq({"cert", "add", alice, "--store", "Persnal"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--create-store"), std::string::npos) << r.err;
  // The refused add must not have created the store: listing it fails, whereas listing a known but
  // empty store succeeds.
  EXPECT_EQ(zenq({"cert", "list", "--store", "Persnal"}).status, 1);
  r = zenq({"cert", "add", alice, "--store", "Persnal", "--create-store"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Once the store exists, the option is no longer needed, and the name is found in another letter
  // case. The count of two below shows that both adds reached the same store.
  EXPECT_EQ(zenq({"cert", "add", openssl_cert("bob", "/CN=Bob"), "--store", "persnal"}).status, 0);
  EXPECT_EQ(lines(zenq({"cert", "list", "--store", "Persnal"}).out).size(), 2u);
  // The usual stores are there from the start.
  EXPECT_EQ(zenq({"cert", "list", "--store", "AddressBook"}).status, 0);
}

TEST_F(CertCommand, KeyBindingIsCheckedAgainstTheContainer) {
  const std::string provider = "Microsoft Enhanced Cryptographic Provider v1.0";
  std::string alice = openssl_cert("alice", "/CN=Alice");
  std::string bob = openssl_cert("bob", "/CN=Bob");
  // Puts Alice's private key into a container under specification 2. The refusals below are
  // measured against this one known key.
  Outcome r = zenq({"key", "import", "--provider", provider, "--container", "alice", "--keyspec", "2",
                    dir_.path() + "/alice.key"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(zenq({"cert", "add", bob}).status, 0);
  // Taken after Bob is stored without a binding, so the comparison below also shows that a refused
  // binding leaves a certificate already in the store untouched.
  const std::string snapshot = db_snapshot();
  // Each row gets one part wrong, in the order provider, container, key specification, so each
  // message can be tied to its own cause.
  const struct {
    std::vector<std::string> args;
    const char* mentions;
  } refused[] = {
      {{"--provider", "No Such Provider", "--container", "alice", "--keyspec", "2"}, "no such provider"},
      {{"--provider", provider, "--container", "nobody", "--keyspec", "2"}, "no such container"},
      {{"--provider", provider, "--container", "alice", "--keyspec", "1"}, "no key of specification 1"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = {"cert", "add", alice};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = zenq(args);
    EXPECT_EQ(r.status, 1) << c.mentions;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
  }
  // Bob's certificate is not of Alice's key.
  r = zenq({"cert", "add", bob, "--provider", provider, "--container", "alice", "--keyspec", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not the certificate's key"), std::string::npos) << r.err;
  EXPECT_EQ(db_snapshot(), snapshot) << "nothing written";

  // The same container with the matching certificate is accepted without --no-key-check, so the
  // refusals above were not a blanket rejection.
  r = zenq({"cert", "add", alice, "--provider", provider, "--container", "alice", "--keyspec", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, thumbprint(alice) + "\tCN=Alice\t" + provider + "\talice\n");
}

TEST_F(CertCommand, BundleGoesInWholeOrNotAtAll) {
  std::string ca = openssl_cert("ca", "/CN=Bundle CA");
  // An older and a newer CRL of the same issuer.
  const std::string key = dir_.path() + "/ca.key";
  // Both CRLs come from the same certificate and key and differ in their last update, 2024 against
  // 2025, which is what makes one the older.
  std::string older = openssl_crl(dir_.path(), ca, key, "older.crl", "20240101000000Z");
  std::string newer = openssl_crl(dir_.path(), ca, key, "newer.crl", "20250101000000Z");
  ASSERT_EQ(zenq({"cert", "add", newer, "--store", "CA"}).status, 0);
  std::string bob = openssl_cert("bob", "/CN=Bob");
  std::string bundle = dir_.path() + "/bundle.pem";
  // Bob stands before the CRL that will be refused. With the opposite order, the command could
  // fail before reaching him, and the test would not show that an addition is undone.
  std::ofstream(bundle) << read_text(bob) << read_text(older);
  Outcome r = zenq({"cert", "add", bundle, "--store", "CA"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("newer CRL"), std::string::npos) << r.err;
  // Nothing may be reported as added, since the whole bundle was refused.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(zenq({"cert", "list", "--store", "CA"}).out, "") << "Bob was taken back";
  // The newer CRL, stored beforehand, is the one that remains: the failed bundle neither replaced
  // nor removed it.
  EXPECT_EQ(lines(zenq({"cert", "list", "--store", "CA", "--crls"}).out).size(), 1u);
}

}  // namespace
