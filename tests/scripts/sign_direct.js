// zenq-args: --answers ok --ui-log @WORK@/ui.log
// setup: bash @SRC@/sign_profile.sh @WORK@/pki
// Outside a browser and without safety options nothing asks, except
// SignMessageEx with bFlag true; the output rule of every signing method;
// SignLogonData's prefix; a certificate without a private key fails with
// each method's own code.
eval(host.readText("lib/assert.js"));

var z = new ActiveXObject("MirtZenq.MirtZenq");
var all = z.MyCertificates;
var alice = all.Item(1), bob = all.Item(2), tom = all.Item(3), carol = all.Item(4);

function shape(s) {
  if (/^MII[A-Za-z0-9+\/]+=*$/.test(s)) return "base64 SignedData";
  if (/^3082[0-9a-f]+$/.test(s)) return "hex SignedData";
  if (/^3044[0-9a-f]+$/.test(s)) return "hex SM2 value of " + s.length / 2 + " bytes";
  if (/^[0-9a-f]+$/.test(s)) return "hex of " + s.length / 2 + " bytes";
  return "raw of " + s.length + " characters";
}
var cases = [[alice, "alice"], [bob, "bob"], [tom, "tom"]];
for (var i = 0; i < cases.length; ++i) {
  var c = cases[i][0], n = cases[i][1];
  print(n, "SignMessage default:", shape(c.SignMessage("hello")));
  print(n, "SignMessage hex attached:", shape(c.SignMessage("hello", 8 | 16)));
  print(n, "SignMessage only signature:", shape(c.SignMessage("hello", 0x200 | 8)));
  print(n, "SignLogonData default:", shape(c.SignLogonData("LOGONDATA:123")));
}
// RSA signatures are deterministic: SignLogonData signs the whole text,
// prefix included, as SignMessage signs it through the ANSI code page.
assert.equal(alice.SignLogonData("LOGONDATA:x", 0x200 | 8), alice.SignMessage("LOGONDATA:x", 0x200 | 8));

// bFlag true asks in any host; false never.
alice.SignMessageEx("asked", 4, true);
alice.SignMessageEx("not asked", 4, false);

var bad = ["logondata:1", "LOGONDATA", ""];
for (var i = 0; i < bad.length; ++i)
  assert.fails(function () { alice.SignLogonData(bad[i]); }, 0x80070057);

var noKey = [
  [function () { carol.SignMessage("x"); }, 0x80082003, "0577:\u7b7e\u540d\u5931\u8d25:0x80082003(00000000)"],
  [function () { carol.SignMessageEx("x", 4, false); }, 0x80082003,
   "2042:\u7b7e\u540d\u6570\u636e\u5931\u8d25:0x80082003(00000000)"],
  [function () { carol.SignLogonData("LOGONDATA:1"); }, 0x80082002, "1425:\u7b7e\u540d\u5931\u8d25:0x80082002(00000000)"],
  [function () { carol.SignFile(host.args[0] + "/pki/data.bin"); }, 0x80082005,
   "1502:\u7b7e\u540d\u5931\u8d25:0x80082005(00000000)"],
];
for (var i = 0; i < noKey.length; ++i) assert.fails(noKey[i][0], noKey[i][1], noKey[i][2]);

var lines = host.readText(host.args[0] + "/ui.log").split("\n");
for (var i = 0; i < lines.length; ++i) {
  if (!lines[i]) continue;
  var v = JSON.parse(lines[i]);
  print(v.kind, v.template, v.answer, v.text);
}
