// env: TZ=CST-8
// setup: bash @SRC@/../certs/certificate_pki.sh @WORK@/pki chain names usage serials
// Every property of certificates made with openssl (RSA and SM2 keys,
// quoted values, no CN, multi-valued names, every key-usage combination,
// serial numbers with leading 00 and FF octets), loaded with
// CreateFromStream into certificate objects a page makes itself. Validity
// is shown in local time (UTC+8 here).
eval(host.readText("lib/assert.js"));
var pki = host.args[0] + "/pki/";

function load(name) {
  var c = new ActiveXObject("MirtZenq.Certificate");
  c.CreateFromStream(host.readText(pki + name + ".pem"));
  return c;
}
// An automation date is local time: its local fields, then the instant.
function when(d) {
  function two(n) { return (n < 10 ? "0" : "") + n; }
  return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " + two(d.getHours()) + ":" +
         two(d.getMinutes()) + ":" + two(d.getSeconds()) + " (" + d.toISOString() + ")";
}

// A new object holds no certificate: every property fails with E_POINTER.
var empty = new ActiveXObject("MirtZenq.Certificate");
var names = ["CommonName", "Subject", "Issuer", "CSP", "KeyContainer", "SerialNumber", "ValidFrom", "ValidTo", "KeyUsage"];
for (var i = 0; i < names.length; ++i)
  assert.fails(function () { return empty[names[i]]; }, 0x80004003, undefined, names[i]);
var e = assert.fails(function () { empty.GetEncodedCert(1); }, 0x80082001,
                     "0714:\u8bc1\u4e66\u4e0a\u4e0b\u6587\u65e0\u6548:0x80082001(00000000)");
assert.equal(e.source, "MirtZenq.Certificate.1");
// A text that is no certificate.
e = assert.fails(function () { empty.CreateFromStream("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----"); },
                 0x80082001, "0698:\u751f\u6210\u8bc1\u4e66\u4e0a\u4e0b\u6587\u5931\u8d25:0x80082001(00000000)");
assert.equal(e.source, "MirtZenq.Certificate.1");

var files = ["leaf", "sm2-leaf", "root", "name-quote", "name-carol", "name-nocn", "name-multi", "name-spaces",
             "name-dquote", "name-chinese", "name-email", "serial-00c3", "serial-01", "serial-0080", "serial-00ff",
             "serial-ff7f", "serial-ff00", "serial-long"];
for (var i = 0; i < files.length; ++i) {
  var c = load(files[i]);
  print(files[i]);
  print("  Subject:", c.Subject);
  print("  Issuer:", c.Issuer);
  print("  CommonName:", JSON.stringify(c.CommonName));
  print("  SerialNumber:", c.SerialNumber);
  print("  KeyUsage:", c.KeyUsage);
  print("  CSP:", JSON.stringify(c.CSP), "KeyContainer:", JSON.stringify(c.KeyContainer));
  if (files[i].indexOf("name-") != 0 && files[i].indexOf("serial-") != 0)
    print("  Valid:", when(c.ValidFrom), "to", when(c.ValidTo));
}

// Key usage: the first octet of the extension's bits. ku-N carries the bits
// of N (256 = digitalSignature ... 2 = cRLSign, 1 = decipherOnly).
var combos = [1, 3, 129, 256, 257, 384, 385, 511];
for (var n = 2; n < 512; n += 2) combos.push(n);
for (var i = 0; i < combos.length; ++i)
  assert.equal(load("ku-" + combos[i]).KeyUsage, combos[i] >> 1, "ku-" + combos[i]);
assert.equal(load("ku-none").KeyUsage, 0, "no key-usage extension");
print("key usage of", combos.length + 1, "certificates");
