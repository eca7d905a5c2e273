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

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CertCommand : public ProfileTest {
 protected:
  // A self-signed certificate from the openssl command line; returns the PEM path.
  std::string openssl_cert(const std::string& stem, const std::string& subject, const std::string& key = "rsa:2048",
                           const std::vector<std::string>& extra = {}) {
    std::string pem = dir_.path() + "/" + stem + ".pem";
    std::string key_file = dir_.path() + "/" + stem + ".key";
    std::vector<std::string> args = {"openssl", "req", "-x509", "-utf8", "-nodes", "-out", pem, "-subj", subject,
                                     "-days", "30"};
    if (key == "sm2") {
      Outcome g = run({"openssl", "genpkey", "-algorithm", "SM2", "-out", key_file});
      EXPECT_EQ(g.status, 0) << g.err;
      args.insert(args.end(), {"-key", key_file, "-sm3"});
    } else {
      args.insert(args.end(), {"-newkey", key, "-keyout", key_file});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return pem;
  }
  std::string to_der(const std::string& pem) {
    std::string der = pem + ".der";
    Outcome r = run({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", der});
    EXPECT_EQ(r.status, 0) << r.err;
    return der;
  }
  // The SHA-1 thumbprint as openssl prints it, lower case without colons.
  std::string thumbprint(const std::string& pem) {
    Outcome r = run({"openssl", "x509", "-in", pem, "-noout", "-fingerprint", "-sha1"});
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
    if (sqlite3_open_v2((user_home_ + "/profile.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return "<no database>";
    }
    std::vector<std::string> tables;
    sqlite3_stmt* st = nullptr;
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
          const void* b = sqlite3_column_blob(st, i);
          out += std::string(static_cast<const char*>(b ? b : ""), static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
          out += "|";
        }
        out += "\n";
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }
};

TEST_F(CertCommand, AddListRemove) {
  std::string alice = openssl_cert("alice", "/C=CN/O=Org/CN=Alice");
  std::string bob = openssl_cert("bob", "/O=Org/CN=Bob\\, Jr.", "ec", {"-pkeyopt", "ec_paramgen_curve:P-256"});
  std::string carol = openssl_cert("carol", "/C=CN/O=No Common Name");

  Outcome r = zenq({"cert", "add", alice, "--provider", "Test CSP", "--container", "box-1", "--keyspec", "2",
             "--no-key-check"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, thumbprint(alice) + "\tC=CN, O=Org, CN=Alice\tTest CSP\tbox-1\n");
  ASSERT_EQ(zenq({"cert", "add", to_der(bob)}).status, 0);
  ASSERT_EQ(zenq({"cert", "add", carol}).status, 0);

  r = zenq({"cert", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                              thumbprint(alice) + "\tC=CN, O=Org, CN=Alice\tTest CSP\tbox-1",
                              thumbprint(bob) + "\tO=Org, CN=\"Bob, Jr.\"",
                              thumbprint(carol) + "\tC=CN, O=No Common Name",
                          }));
  EXPECT_EQ(r.err, "");

  // The command wrote what the services read.
  HCERTSTORE s = open_user(u"MY", CERT_STORE_READONLY_FLAG);
  EXPECT_EQ(store_contents(s).size(), 3u);
  CertCloseStore(s, 0);

  // Adding again with another container changes the property, not the order.
  r = zenq({"cert", "add", alice, "--provider", "Test CSP", "--container", "box-2", "--keyspec", "1", "--provtype", "24",
             "--no-key-check"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = zenq({"cert", "list"});
  ASSERT_EQ(lines(r.out).size(), 3u);
  EXPECT_EQ(lines(r.out)[0], thumbprint(alice) + "\tC=CN, O=Org, CN=Alice\tTest CSP\tbox-2");

  // Removing by thumbprint, in either letter case.
  std::string upper = thumbprint(bob);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r = zenq({"cert", "remove", upper});
  ASSERT_EQ(r.status, 0) << r.err;
  r = zenq({"cert", "list"});
  EXPECT_EQ(lines(r.out).size(), 2u);
  EXPECT_EQ(r.out.find(thumbprint(bob)), std::string::npos);
  r = zenq({"cert", "remove", thumbprint(bob)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.err).size(), 1u);
}

TEST_F(CertCommand, StoresAndLocations) {
  // Looking and failing to find create no profile.
  EXPECT_EQ(zenq({"cert", "list"}).status, 0);
  EXPECT_EQ(zenq({"cert", "remove", std::string(40, 'b')}).status, 1);
  EXPECT_FALSE(std::filesystem::exists(user_home_));
  std::string sm2 = openssl_cert("sm2", "/C=CN/O=国密/CN=SM2 User", "sm2");
  Outcome r = zenq({"cert", "add", sm2, "--store", "CA", "--machine"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, thumbprint(sm2) + "\tC=CN, O=国密, CN=SM2 User\n");
  EXPECT_EQ(zenq({"cert", "list", "--machine", "--store", "ca"}).out, r.out);
  EXPECT_EQ(zenq({"cert", "list", "--store", "CA"}).out, "");
  EXPECT_EQ(zenq({"cert", "list", "--machine"}).out, "");
  EXPECT_FALSE(std::filesystem::exists(user_home_ + "/profile.db"));
}

TEST_F(CertCommand, CrlsGoToTheStore) {
  std::string ca = openssl_cert("ca", "/CN=CRL Test CA");
  // A CRL made by the openssl command line needs its small database.
  std::string conf = dir_.path() + "/ca.cnf";
  std::ofstream(conf) << "[ca]\ndefault_ca = d\n[d]\ndatabase = " << dir_.path() << "/index.txt\n"
                      << "default_md = sha256\ndefault_crl_days = 7\n";
  std::ofstream(dir_.path() + "/index.txt").close();
  std::string crl = dir_.path() + "/ca.crl";
  Outcome r = run({"openssl", "ca", "-gencrl", "-config", conf, "-keyfile", dir_.path() + "/ca.key", "-cert", ca,
               "-out", crl});
  ASSERT_EQ(r.status, 0) << r.err;

  r = zenq({"cert", "add", crl, "--store", "CA"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = zenq({"cert", "add", crl, "--store", "CA"});  // the same CRL again: nothing to do
  EXPECT_EQ(r.status, 0) << r.err;
  std::string der = crl + ".der";
  ASSERT_EQ(run({"openssl", "crl", "-in", crl, "-outform", "DER", "-out", der}).status, 0);
  EXPECT_EQ(zenq({"cert", "add", der, "--store", "CA"}).status, 0);
  EXPECT_EQ(zenq({"cert", "add", crl, "--provider", "p", "--container", "c", "--keyspec", "2"}).status, 2);

  HCERTSTORE s = open_user(u"CA", CERT_STORE_READONLY_FLAG);
  int n = 0;
  PCCRL_CONTEXT c = nullptr;
  while ((c = CertEnumCRLsInStore(s, c)) != nullptr) ++n;
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(store_contents(s).empty());
  CertCloseStore(s, 0);
}

TEST_F(CertCommand, BadInputIsOneLineAndChangesNothing) {
  std::string alice = openssl_cert("alice", "/CN=Alice");
  ASSERT_EQ(zenq({"cert", "add", alice}).status, 0);
  std::string before = zenq({"cert", "list"}).out;
  std::string snapshot = db_snapshot();

  std::string trailing = dir_.path() + "/trailing.der";
  std::ofstream(trailing, std::ios::binary) << read_text(to_der(alice)) << "extra";
  std::string garbage = dir_.path() + "/garbage.bin";
  std::ofstream(garbage, std::ios::binary) << "\x30\x82\x01\x00 not a certificate";
  std::string key = dir_.path() + "/alice.key";

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* mentions;
  };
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
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Outcome r = zenq(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (std::string(c.mentions) != "usage") {
      EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    }
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(zenq({"cert", "list"}).out, before);
  EXPECT_EQ(db_snapshot(), snapshot);
}

TEST_F(CertCommand, ReadOnlyProfile) {
  std::string alice = openssl_cert("alice", "/CN=Alice");
  ASSERT_EQ(zenq({"cert", "add", alice}).status, 0);
  std::ofstream(user_home_ + "/policy.conf") << "store-access = read-only\n";
  Outcome r = zenq({"cert", "add", openssl_cert("bob", "/CN=Bob")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("read-only"), std::string::npos) << r.err;
  r = zenq({"cert", "remove", thumbprint(alice)});
  EXPECT_EQ(r.status, 1);
  r = zenq({"cert", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(lines(r.out).size(), 1u);
}

}  // namespace
