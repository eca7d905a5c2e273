// zenq-args: --answers ok --ui-log @WORK@/ui.log
// env: ZENQ_HOME=@WORK@/home-file
// setup: bash @SRC@/cli_unusable_profile.sh @WORK@/pki
// A user profile folder that is a file is no empty store: removal fails (the
// key-use log of that profile cannot be written, 3901, before the personal
// store could be opened, 0842), never "not found" (0872); the listing shows
// the box "打开证书库失败" with an empty collection.
eval(host.readText("lib/assert.js"));

var cert = new ActiveXObject("MirtZenq.Certificate");
cert.CreateFromStream(host.readText(host.args[0] + "/pki/cert.pem"));
try {
  cert.RemoveEx(1);
  print("removed?");
} catch (e) {
  var site = e.message.split(":")[0];
  print(site === "0872" ? "not found" : site === "0842" || site === "3901" ? "fails" : "unexpected " + site);
}
var z = new ActiveXObject("MirtZenq.MirtZenq");
assert.equal(z.MyCertificates.Count, 0);
var lines = host.readText(host.args[0] + "/ui.log").split("\n");
for (var i = 0; i < lines.length; ++i) {
  if (!lines[i]) continue;
  var v = JSON.parse(lines[i]);
  print(v.kind, v.text);
}
