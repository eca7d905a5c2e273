// env: ZENQ_TOKEN_DIR=@WORK@/home/token
// setup: bash @SRC@/envelope_profile.sh @WORK@/pki
// The failures of encryption and decryption as a page sees them, with their
// codes and sites. After a recipient's key was tried, every failure gives
// one and the same row on each path (2541 for the certificate, 1127 for the
// control), whichever step failed.
eval(host.readText("lib/assert.js"));

var z = new ActiveXObject("MirtZenq.MirtZenq");
var my = z.MyCertificates;
var alice = my.Item(1), carol = my.Item(4), dave = my.Item(5);
var pki = host.args[0] + "/pki/";
function certificate(name) {
  var c = new ActiveXObject("MirtZenq.Certificate");
  c.CreateFromStream(host.readText(pki + name + ".pem"));
  return c;
}
function to() {
  var col = z.GetEmptyCertificates();
  for (var i = 0; i < arguments.length; i++) col.Add(arguments[i]);
  return col;
}
function fails(what, f, code, text) {
  assert.fails(f, code, text, what);
  print(what + ": " + text);
}
var cert_failed = "2541:\u89e3\u5bc6\u5931\u8d25:0x80083003(00000000)";
var store_failed = "1127:\u89e3\u5bc6\u5931\u8d25:0x80083005(00000000)";

// Encryption: a member that cannot be encrypted to fails the call.
var members = [["filter object", z.Filter], ["empty certificate object", new ActiveXObject("MirtZenq.Certificate")],
               ["P-256 certificate", certificate("ec")]];
for (var i = 0; i < members.length; i++)
  fails(members[i][0], function () { to(alice, members[i][1]).EncryptMessage("text"); }, 0x80082001,
        "1520:\u52a0\u5bc6\u6570\u636e\u5931\u8d25:0x80082001(00000000)");
assert.ok(to(alice).EncryptMessage("").length > 0, "an empty message is no failure");

// Decoding.
fails("certificate, no message", function () { alice.DecryptMessage("", 1); }, 0x80082001,
      "2606:\u89e3\u7801\u6570\u636e\u5931\u8d25:0x80082001(00000000)");
fails("control, no message", function () { z.DecryptMessage(""); }, 0x80082001,
      "0272:\u89e3\u7801\u6570\u636e\u5931\u8d25:0x80082001(00000000)");
fails("certificate, not PKCS#7", function () { alice.DecryptMessage("bm8gcGtjczc=", 1); }, 0x80083001,
      "2446:\u89e3\u7801PKCS7\u5931\u8d25:0x80083001(00000000)");
fails("control, not PKCS#7", function () { z.DecryptMessage("bm8gcGtjczc="); }, 0x80083001,
      "1050:\u89e3\u7801PKCS7\u5931\u8d25:0x80083001(00000000)");
var signed = host.readText(pki + "signed.b64");
fails("certificate, signed data", function () { alice.DecryptMessage(signed, 1); }, 0x80083002,
      "2450:\u89e3\u7801PKCS7\u5931\u8d25:0x80083002(00000000)");
fails("control, signed data", function () { z.DecryptMessage(signed); }, 0x80083002,
      "1054:\u89e3\u7801PKCS7\u5931\u8d25:0x80083002(00000000)");

// The control looks the records' certificates up in MY.
var stranger = certificate("stranger");
fails("control, nobody in MY", function () { z.DecryptMessage(to(stranger).EncryptMessage("x")); }, 0x80083004,
      "1119:\u67e5\u627e\u79d8\u94a5\u5931\u8d25:0x80083004(00000000)");
fails("control, no key-provider property", function () { z.DecryptMessage(to(stranger, carol).EncryptMessage("x")); },
      0x80083005, store_failed);
fails("control, no such container", function () { z.DecryptMessage(to(dave).EncryptMessage("x")); }, 0x80083005,
      store_failed);
fails("certificate, not a recipient", function () { alice.DecryptMessage(to(stranger).EncryptMessage("x"), 1); },
      0x80083003, cert_failed);
fails("certificate object without certificate",
      function () { new ActiveXObject("MirtZenq.Certificate").DecryptMessage(to(alice).EncryptMessage("x"), 1); },
      0x80083003, cert_failed);

// Damage after the key: the padding ("secret text" under triple DES ends in
// five bytes 05; a change to the block before makes the last one 09).
var hex = to(alice).EncryptMessage("secret text", 8 | 0x20000);
var at = hex.length - 18;
var damaged = hex.substr(0, at) + ("0" + (parseInt(hex.substr(at, 2), 16) ^ 0x0c).toString(16)).slice(-2) +
              hex.substr(at + 2);
fails("certificate, bad padding", function () { alice.DecryptMessage(damaged, 2); }, 0x80083003, cert_failed);
fails("control, bad padding", function () { z.DecryptMessage(damaged, 2); }, 0x80083005, store_failed);
