// zenq-args: --answers ok --ui-log @WORK@/ui.log
// setup: bash @SRC@/listing_profile.sh @WORK@/pki broken
// A personal store that opens neither for writing nor for reading: the box
// "打开证书库失败" (no owner, no title of its own, OK), an empty collection
// and no failure.
eval(host.readText("lib/assert.js"));

var z = new ActiveXObject("MirtZenq.MirtZenq");
assert.equal(z.MyCertificates.Count, 0);
assert.equal(z.CACertificates.Count, 0);
var lines = host.readText(host.args[0] + "/ui.log").split("\n");
for (var i = 0; i < lines.length; ++i) {
  if (!lines[i]) continue;
  var v = JSON.parse(lines[i]);
  print(v.kind, JSON.stringify(v.title), v.style, v.owner, v.answer, v.text);
}
// The machine's store is another database and still lists.
z.Filter.UseLocalMachineCertStore = 1;
assert.equal(z.MyCertificates.Item(1).CommonName, "Dave");
