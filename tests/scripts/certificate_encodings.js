// env: ZENQ_ACP=28591
// setup: bash @SRC@/../certs/certificate_pki.sh @WORK@/pki chain names
// The three encodings written and read back. The code page here maps every
// byte to one character, so that the DER text comes back whole.
eval(host.readText("lib/assert.js"));
var pki = host.args[0] + "/pki/";
var header = "-----BEGIN CERTIFICATE-----", footer = "-----END CERTIFICATE-----";

// The base64 body of openssl's PEM file, on one line.
function body_of(pem) {
  return pem.replace(header, "").replace(footer, "").replace(/\s+/g, "");
}

var files = ["leaf", "sm2-leaf", "root", "name-chinese", "name-dquote"];
for (var i = 0; i < files.length; ++i) {
  var name = files[i];
  var pem_file = host.readText(pki + name + ".pem");
  var c = new ActiveXObject("MirtZenq.Certificate");
  c.CreateFromStream(pem_file);
  var b64 = body_of(pem_file);

  var pem = c.GetEncodedCert(1);
  assert.equal(pem, header + "\n" + b64 + "\n" + footer, name + ": PEM");
  assert.equal(c.GetEncodedCert(), pem, name + ": PEM is the default");
  assert.equal(c.GetEncodedCert(2), b64, name + ": base64");
  assert.equal(c.GetEncodedCert(5), b64, name + ": any other value is base64");
  var der = c.GetEncodedCert(0);
  assert.equal(der.charCodeAt(0), 0x30, name + ": DER starts with a SEQUENCE");
  assert.equal(der.length, b64.length / 4 * 3 - (b64.match(/=*$/)[0].length), name + ": one character a byte");

  // Each text makes the same certificate again.
  var forms = [pem, b64, der, pem_file, pem_file.replace(/\n/g, "\r\n")];
  for (var k = 0; k < forms.length; ++k) {
    var again = new ActiveXObject("MirtZenq.Certificate");
    again.CreateFromStream(forms[k]);
    assert.equal(again.GetEncodedCert(2), b64, name + ": form " + k);
    assert.equal(again.Subject, c.Subject, name + ": form " + k);
  }
  print(name, "read back from PEM, base64 and DER");
}

// Loading replaces the certificate; a failed load keeps it.
var c = new ActiveXObject("MirtZenq.Certificate");
c.CreateFromStream(host.readText(pki + "leaf.pem"));
c.CreateFromStream(host.readText(pki + "name-carol.pem"));
assert.equal(c.CommonName, "Carol");
var bad = ["", "not a certificate", " " + host.readText(pki + "leaf.pem"), "\n" + host.readText(pki + "leaf.pem"),
           c.GetEncodedCert(2).substring(0, 100)];
// (The description's GBK message reads as Latin-1 text under this code page.)
for (var i = 0; i < bad.length; ++i) {
  var e = assert.fails(function () { c.CreateFromStream(bad[i]); }, 0x80082001, undefined, "bad text " + i);
  assert.ok(/^0698:.*:0x80082001\(00000000\)$/.test(e.description), e.description);
  assert.equal(e.source, "MirtZenq.Certificate.1");
  assert.equal(c.CommonName, "Carol", "kept after bad text " + i);
}

// Without a certificate there is nothing to encode.
var empty = new ActiveXObject("MirtZenq.Certificate");
var e = assert.fails(function () { empty.GetEncodedCert(1); }, 0x80082001);
assert.ok(/^0714:/.test(e.description), e.description);
print("ok");
