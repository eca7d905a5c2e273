// zenq-args: --answers ok,ok,ok --ui-log @WORK@/ui.log
// setup: bash @SRC@/pkcs12_profile.sh @WORK@/pki readonly
// A read-only personal store: after the listing's fallback ExportPKCS12
// shows the access-denied box and returns 5 (success to a page); ImportPKCS12
// tries the store itself, shows the box and returns 5 with nothing imported.
// Once the store can be written again, the import's check clears the flag
// and exports work; an import whose target is the listing's read-only store
// fails at the add.
eval(host.readText("lib/assert.js"));

var work = host.args[0];
var z = new ActiveXObject("MirtZenq.MirtZenq");
var alice = z.MyCertificates.Item(1);
assert.equal(alice.ExportPKCS12("pw", 0, work + "/a.pfx"), "");
assert.equal(z.ImportPKCS12(work + "/pki/rita.pfx", "secret", 0), null);
host.writeText(work + "/home/policy.conf", "");
assert.equal(alice.ExportPKCS12("pw", 0, work + "/a.pfx"), "", "still refused: the flag stays");
// The target is still the listing's read-only store: the add fails and
// nothing is returned.
assert.fails(function () { z.ImportPKCS12(work + "/pki/rita.pfx", "secret", 0); }, 0x80082007,
             "0516:\u5bfc\u5165\u8bc1\u4e66\u5931\u8d25:0x80082007(00000000)");
assert.equal(z.MyCertificates.Count, 7, "a new listing opens the store for writing");
print(z.ImportPKCS12(work + "/pki/rita.pfx", "secret", 0).CommonName);
assert.equal(z.MyCertificates.Count, 8);
print(alice.ExportPKCS12("pw", 0, work + "/a.pfx").split(work).join("@WORK@"));
// The object still holds the read-only listing's copy: the backup is written,
// the deletion fails, and the object is left without its certificate.
assert.fails(function () { alice.ExportPKCS12("pw", 4, work + "/a2.pfx"); }, 0x8008200c,
             "1337:\u5220\u9664\u8bc1\u4e66\u5931\u8d25:0x8008200c(00000000)");
assert.equal(host.readText(work + "/a2.pfx").length > 0, true);
assert.fails(function () { return alice.CommonName; }, 0x80004003);
assert.equal(z.MyCertificates.Item(1).CommonName, "Alice", "still in the store");
var lines = host.readText(work + "/ui.log").split("\n");
for (var i = 0; i < lines.length; ++i) {
  if (!lines[i]) continue;
  var v = JSON.parse(lines[i]);
  print(v.kind, JSON.stringify(v.title), v.style, v.owner, v.answer);
}
