// setup: bash @SRC@/../certs/certificate_pki.sh @WORK@/pki chain names install
// Verify: chain verdicts against the profile's ROOT and CA stores (root and
// the SM2 root trusted, the intermediate and its CRL known), with and
// without revocation checking.
eval(host.readText("lib/assert.js"));
var pki = host.args[0] + "/pki/";
var verdicts = {
  0: "0",
  0x800B010C: "CERT_E_REVOKED",
  0x800B0101: "CERT_E_EXPIRED",
  0x800B010E: "CERT_E_REVOCATION_FAILURE",
  0x800B010A: "CERT_E_CHAINING"
};
function show(ret) {
  var name = verdicts[ret >>> 0];
  return name !== undefined ? name : "0x" + (ret >>> 0).toString(16);
}

var files = ["leaf", "sm2-leaf", "revoked", "expired", "direct", "stranger", "stranger-root", "root", "ca",
             "name-carol"];
for (var i = 0; i < files.length; ++i) {
  var c = new ActiveXObject("MirtZenq.Certificate");
  c.CreateFromStream(host.readText(pki + files[i] + ".pem"));
  print(files[i] + ":", "Verify() " + show(c.Verify()), "Verify(0) " + show(c.Verify(0)),
        "Verify(1) " + show(c.Verify(1)));
}

var empty = new ActiveXObject("MirtZenq.Certificate");
var e = assert.fails(function () { empty.Verify(1); }, 0x80082001,
                     "0754:\u8bc1\u4e66\u4e0a\u4e0b\u6587\u65e0\u6548:0x80082001(00000000)");
assert.equal(e.source, "MirtZenq.Certificate.1");
