// zenq-args: --safety 2 --foreground other --answers yes --ui-log @WORK@/ui.log
// setup: bash @SRC@/listing_profile.sh @WORK@/pki
// The removal prompt belongs to the foreground window only when that window is
// this program's: with another program's window in front it has no owner.
eval(host.readText("lib/assert.js"));

var z = new ActiveXObject("MirtZenq.MirtZenq");
z.MyCertificates.Item(3).Remove();
assert.equal(z.MyCertificates.Count, 2, "Yes deletes");
var lines = host.readText(host.args[0] + "/ui.log").split("\n");
for (var i = 0; i < lines.length; ++i) {
  if (!lines[i]) continue;
  var v = JSON.parse(lines[i]);
  print(v.kind, JSON.stringify(v.title), v.style, v.owner, v.answer);
  print(v.text);
}
