// zenq-args: --host-path /opt/browser/iexplore.exe --answers no,cancel,yes,yes,no,yes,yes,@WORK@/picked.pfx --ui-log @WORK@/ui.log
// setup: bash @SRC@/pkcs12_profile.sh @WORK@/pki
// Inside a browser ExportPKCS12 asks before the backup with the subject and
// the file name, and before EXPORT_DELETE deletes; a name from the save
// dialog is not confirmed.
eval(host.readText("lib/assert.js"));

var work = host.args[0];
function rel(path) { return path.split(work).join("@WORK@"); }
var z = new ActiveXObject("MirtZenq.MirtZenq");
var alice = z.MyCertificates.Item(1);
var bob = z.MyCertificates.Item(3);
assert.fails(function () { alice.ExportPKCS12("pw", 0, work + "/a.pfx"); }, 0x80082006,
             "1236:\u7528\u6237\u53d6\u6d88:0x80082006(00000000)");
assert.fails(function () { alice.ExportPKCS12("pw", 0, work + "/a.pfx"); }, 0x80082007,
             "1241:OS ERROR:0x80082007(00000000)");
print(rel(alice.ExportPKCS12("pw", 0, work + "/a.pfx")));
// Yes to the backup, No to the deletion: the certificate stays.
print(rel(bob.ExportPKCS12("pw", 4, work + "/b.pfx")), bob.CommonName);
// Yes and Yes: deleted.
print(rel(bob.ExportPKCS12("pw", 4, work + "/b.pfx")));
assert.fails(function () { return bob.Subject; }, 0x80004003);
print(z.MyCertificates.Count);
print(rel(alice.ExportPKCS12("pw", 0, "")), "(from the dialog, not confirmed)");

var lines = host.readText(work + "/ui.log").split("\n");
for (var i = 0; i < lines.length; ++i) {
  if (!lines[i]) continue;
  var v = JSON.parse(lines[i]);
  print(v.kind, JSON.stringify(v.title), v.style, v.owner, rel(String(v.answer)));
  if (v.kind == "message_box") print(rel(v.text));
}
