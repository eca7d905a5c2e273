// setup: bash @SRC@/verify_profile.sh @WORK@/pki
// Verification and extraction through the page's calls: what the
// certificates of the profile sign (RSA, SM2 in the maker's provider and on
// the token) and what openssl cms signed, attached and detached, with their
// failures as the page sees them.
eval(host.readText("lib/assert.js"));
var pki = host.args[0] + "/pki/";
function b64(name) { return host.readText(pki + name + ".b64"); }

var z = new ActiveXObject("MirtZenq.MirtZenq");
var text = "pay 100 to Bob";

// Each key of the profile signs; the signature verifies and comes apart.
var mine = z.MyCertificates;
for (var i = 1; i <= mine.Count; ++i) {
  var cert = mine.Item(i);
  if (cert.CommonName == "Carol") continue;
  var detached = cert.SignMessage(text, 4);
  var attached = cert.SignMessage(text, 4 + 16);
  var signer = z.VerifySignature(text, detached);
  print(cert.CommonName + ":", "detached verifies, signer " + signer.CommonName);
  print("  attached, no msg:", z.VerifySignature(undefined, attached).CommonName);
  var e = assert.fails(function () { z.VerifySignature("pay 999 to Bob", detached); },
                       cert.CommonName == "Alice" ? 0x80083009 : 0x80083008);
  print("  another msg:", e.description);
  e = assert.fails(function () { z.VerifySignature("", detached); }, 0x80083005);
  print("  no msg:", e.description);
  print("  content:", z.GetContentFromSignStr(attached, 1), z.GetContentFromSignStr(attached, 1 + 8));
  var certs = z.GetCertsFromSignStr(attached, 1);
  print("  certificates:", certs.Count, certs.Item(1).CommonName);
  print("  VerifySignatureEx:", z.VerifySignatureEx("", 1, attached, 0x2000 + 1, 1),
        z.VerifySignatureEx(text, 0x2000, detached, 0x2000 + 1, 2));
  e = assert.fails(function () { z.GetContentFromSignStr(detached, 1); }, 0x80083005);
  print("  content of detached:", e.description);
}

// What openssl signed.
var names = ["cms-attrs", "cms-noattr", "cms-two"];
for (var k = 0; k < names.length; ++k)
  print(names[k] + ":", z.VerifySignature("", b64(names[k])).CommonName, z.GetContentFromSignStr(b64(names[k]), 1),
        z.GetCertsFromSignStr(b64(names[k]), 1).Count);
print("cms-detached:", z.VerifySignature("signed by openssl", b64("cms-detached")).CommonName);
print("cms-stream:", z.VerifySignature("", b64("cms-stream"), 1 + 0x4000).CommonName,
      z.GetContentFromSignEx(b64("cms-stream"), 0x2000 + 1 + 0x4000, "", 0));
var bundle = z.GetCertsFromSignStr(b64("bundle"), 1);
print("bundle:", bundle.Count, bundle.Item(1).CommonName, bundle.Item(2).CommonName);
print("bundle verifies:", assert.fails(function () { z.VerifySignature("x", b64("bundle")); }, 0x80083006).description);
print("garbage with PARAM_P7S:",
      assert.fails(function () { z.VerifySignature("x", "Z2FyYmFnZQ==", 1 + 0x4000); }, 0x80083001).description);

// Files.
print("from file:", z.VerifySignFromFile(pki + "cms-attrs.der", 2), z.VerifySignFromFile(pki + "cms-attrs.b64", 1));
try {
  z.VerifySignFromFile(pki + "cms-detached.der", 2);
  print("detached from file: verified");
} catch (x) {
  print("detached from file:", x.description, "0x" + (x.number >>> 0).toString(16));
}
e = assert.fails(function () { z.GetCertsFromSignFile(pki + "msg.txt", 0); }, 0x80082001);
print("certificates of a text file:", e.description);
print("certificates of a DER file:", z.GetCertsFromSignFile(pki + "cms-attrs.der", 0).Count);
print("content to a file:", z.GetContentFromSignEx(pki + "cms-noattr.der", 0x1000, pki + "out.txt", 0x1000 + 4),
      host.readText(pki + "out.txt"));
