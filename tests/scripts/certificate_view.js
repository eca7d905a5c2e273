// env: TZ=CST-8
// zenq-args: --answers ok,cancel --ui-log @WORK@/ui.log
// setup: bash @SRC@/../certs/certificate_pki.sh @WORK@/pki chain
// View: the viewer library next to the module shows the certificate (its
// validity in local time, UTC+8 here); the UI log records it.
eval(host.readText("lib/assert.js"));
var pki = host.args[0] + "/pki/";
var c = new ActiveXObject("MirtZenq.Certificate");
c.CreateFromStream(host.readText(pki + "leaf.pem"));
assert.equal(c.View(), undefined);
c.CreateFromStream(host.readText(pki + "sm2-leaf.pem"));
c.View();

var lines = host.readText(host.args[0] + "/ui.log").split("\n");
for (var i = 0; i < lines.length; ++i) {
  if (!lines[i]) continue;
  var v = JSON.parse(lines[i]);
  // The thumbprint differs from run to run: show its form only.
  var text = v.text.replace(/(Thumbprint \(SHA-1\): )[0-9a-f]{40}$/, "$1<40 hex digits>");
  print(v.kind, JSON.stringify(v.title), v.owner, v.answer);
  print(text);
}

var empty = new ActiveXObject("MirtZenq.Certificate");
var e = assert.fails(function () { empty.View(); }, 0x80082001,
                     "0797:\u8bc1\u4e66\u4e0a\u4e0b\u6587\u65e0\u6548:0x80082001(00000000)");
assert.equal(e.source, "MirtZenq.Certificate.1");
