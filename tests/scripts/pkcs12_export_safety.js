// zenq-args: --safety 2 --foreground other --answers yes,yes --ui-log @WORK@/ui.log
// setup: bash @SRC@/pkcs12_profile.sh @WORK@/pki
// Safety options without a browser: the backup is confirmed (the box has no
// owner when the foreground window is another process's), and EXPORT_DELETE
// then deletes without asking, since only a browser host asks for that.
eval(host.readText("lib/assert.js"));

var work = host.args[0];
var z = new ActiveXObject("MirtZenq.MirtZenq");
var bob = z.MyCertificates.Item(3);
print(bob.ExportPKCS12("pw", 4, work + "/b.pfx").split(work).join("@WORK@"));
assert.fails(function () { bob.ExportPKCS12("pw", 0, work + "/b.pfx"); }, 0x80082001);
print(z.MyCertificates.Count);
var lines = host.readText(work + "/ui.log").split("\n");
for (var i = 0; i < lines.length; ++i) {
  if (!lines[i]) continue;
  var v = JSON.parse(lines[i]);
  print(v.kind, JSON.stringify(v.title), v.style, v.owner, v.answer);
  print(v.text.split(work).join("@WORK@"));
}
