// setup: bash @SRC@/verify_profile.sh @WORK@/pki
// Extraction with files on both sides: GetContentFromSignFile by its input
// bits, GetContentFromSignEx writing the content (base64 text or raw bytes)
// and returning it by OutOPT, GetCertsFromSignFile on DER, base64 and on a
// file that is no PKCS#7, and the empty collection.
eval(host.readText("lib/assert.js"));
var pki = host.args[0] + "/pki/";
var z = new ActiveXObject("MirtZenq.MirtZenq");

print("file, base64:", z.GetContentFromSignFile(pki + "cms-noattr.b64", 1));
print("file, base64 out as hex:", z.GetContentFromSignFile(pki + "cms-noattr.b64", 1 + 8));
print("file, raw bytes without input bits:",
      assert.fails(function () { z.GetContentFromSignFile(pki + "cms-noattr.der", 0); }, 0x80083001).description);
print("missing file:",
      assert.fails(function () { z.GetContentFromSignFile(pki + "missing", 1); }, 0x80082001).description);

var out = pki + "content.out";
print("Ex, base64 file:", z.GetContentFromSignEx(host.readText(pki + "cms-attrs.b64"), 0x2000 + 1, out, 0x1000 + 4),
      host.readText(out));
print("Ex, hex result, raw file:", z.GetContentFromSignEx(pki + "cms-attrs.der", 0x1000, out, 0x1000 + 8),
      host.readText(out));
print("Ex, no file:", z.GetContentFromSignEx(pki + "cms-stream.der", 0x1000 + 0x4000, "", 0));
print("Ex, detached:",
      assert.fails(function () { z.GetContentFromSignEx(pki + "cms-detached.der", 0x1000, "", 0); }, 0x80083005)
          .description);
print("Ex, unwritable file:",
      assert.fails(function () { z.GetContentFromSignEx(pki + "cms-attrs.der", 0x1000, pki + "no/such/dir", 0x1000); },
                   0x80082003).description);

print("certificates, DER:", z.GetCertsFromSignFile(pki + "bundle.der", 0).Count);
print("certificates, base64:", z.GetCertsFromSignFile(pki + "bundle.b64", 1).Count);
print("certificates, stream with PARAM_P7S:", z.GetCertsFromSignFile(pki + "cms-stream.der", 0x4000).Count);
print("certificates of no PKCS#7:",
      assert.fails(function () { z.GetCertsFromSignFile(pki + "dave.pem", 0); }, 0x80082001).description);
print("empty collection:", z.GetEmptyCertificates().Count);
