// setup: bash @SRC@/listing_profile.sh @WORK@/pki
// Every criterion of the filter over real certificates: exact names and
// patterns with and without "/c", serial numbers in either letter case,
// provider names exactly, Clear, empty texts, and the machine location.
eval(host.readText("lib/assert.js"));

var z = new ActiveXObject("MirtZenq.MirtZenq");
var f = z.Filter;
function names(property) {
  var out = [];
  for (var e = new Enumerator(z[property || "MyCertificates"]); !e.atEnd(); e.moveNext()) out.push(e.item().CommonName);
  return out.join(",");
}

var rsa = "Microsoft Enhanced Cryptographic Provider v1.0";
var sm2 = "Velmocorp Cryptographic Service Provider v1.0.0";
// [Subject, Issuer, SerialNumber, CSP], what is listed
var cases = [
  [["", "", "", ""], "Alice,bob admin,Carol"],
  [["C=CN, O=Velmo, CN=Alice"], "Alice"],
  [["c=cn, o=velmo, cn=alice"], ""],
  [["CN=Alice"], ""],
  [["/CN=Alice/"], "Alice"],
  [["/cn=alice/"], ""],
  [["/cn=alice/c"], "Alice"],
  [["/O=Velmo/"], "Alice,bob admin"],
  [["/o=VELMO, cn=[a-c]/c"], "Alice,bob admin"],
  [["/, CN=[A-Z]/"], "Alice,Carol"],
  [["/^C=US/"], "Carol"],
  [["/Alice"], ""],
  [["/"], ""],
  [["/c"], ""],
  [["//"], "Alice,bob admin,Carol"],
  [["/[/"], ""],
  [[null, "C=CN, O=Velmo, CN=Listing CA"], "Alice,Carol"],
  [[null, "/bob/"], "bob admin"],
  [[null, "/LISTING/c"], "Alice,Carol"],
  [[null, null, "0a0b"], "Alice"],
  [[null, null, "0A0B"], "Alice"],
  [[null, null, "00FF01"], "bob admin"],
  [[null, null, "ff01"], ""],
  [[null, null, "7D"], "Carol"],
  [[null, null, null, rsa], "Alice"],
  [[null, null, null, sm2], "bob admin"],
  [[null, null, null, rsa.toUpperCase()], ""],
  [[null, null, null, "Microsoft"], ""],
  [["/Velmo/", null, null, sm2], "bob admin"],
  [["/Velmo/", "/Listing CA/", "0a0b", rsa], "Alice"],
  [["/Velmo/", null, "7d"], ""]
];
var keys = ["Subject", "Issuer", "SerialNumber", "CSP"];
for (var i = 0; i < cases.length; ++i) {
  f.Clear();
  var c = cases[i][0];
  for (var k = 0; k < c.length; ++k) if (c[k] !== null) f[keys[k]] = c[k];
  var got = names();
  print(JSON.stringify(c) + " -> " + got);
  assert.equal(got, cases[i][1], JSON.stringify(c));
}

// Criteria stay until cleared and apply to every store property.
f.Clear();
f.Subject = "/o=velmo/c";
f.CSP = rsa;
assert.equal(names("CACertificates"), "Alice");
assert.equal(z.Filter.CSP, rsa, "the same filter object");
f.CSP = "";
assert.equal(names("RootCertificates"), "Alice,bob admin", "the empty text clears a criterion");
f.Clear();
assert.equal(f.Subject, "");
assert.equal(names(), "Alice,bob admin,Carol");

// The machine location; Clear leaves it selected.
f.UseLocalMachineCertStore = 1;
assert.equal(names(), "Dave");
f.Subject = "/Alice/";
assert.equal(names(), "");
f.Clear();
assert.equal(f.UseLocalMachineCertStore, 1);
assert.equal(names("OtherCertificates"), "Dave");
var dave = z.MyCertificates.Item(1);
f.UseLocalMachineCertStore = 0;
assert.equal(names(), "Alice,bob admin,Carol");
assert.equal(dave.Subject, "C=CN, O=Machine, CN=Dave");
// A filter a page makes on its own changes nothing.
var own = new ActiveXObject("MirtZenq.CertFilter");
own.Subject = "/Carol/";
own.UseLocalMachineCertStore = 1;
assert.equal(names(), "Alice,bob admin,Carol");
print("ok");
