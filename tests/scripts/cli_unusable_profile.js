// zenq-args: --answers ok --ui-log @WORK@/ui.log
// env: ZENQ_HOME=@WORK@/home-file
// setup: bash @SRC@/cli_unusable_profile.sh @WORK@/pki
// A user profile folder that is a file is no empty store: removal cannot
// open the personal store (0842, not "not found"), and the listing shows the
// box "打开证书库失败" with an empty collection.
eval(host.readText("lib/assert.js"));

var cert = new ActiveXObject("MirtZenq.Certificate");
cert.CreateFromStream(host.readText(host.args[0] + "/pki/cert.pem"));
try {
  cert.RemoveEx(1);
  print("removed?");
} catch (e) {
  print((e.number >>> 0).toString(16), e.message.split(":")[0]);
}
var z = new ActiveXObject("MirtZenq.MirtZenq");
assert.equal(z.MyCertificates.Count, 0);
var lines = host.readText(host.args[0] + "/ui.log").split("\n");
for (var i = 0; i < lines.length; ++i) {
  if (!lines[i]) continue;
  var v = JSON.parse(lines[i]);
  print(v.kind, v.text);
}
