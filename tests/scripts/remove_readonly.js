// zenq-args: --host-path /opt/browser/iexplore.exe --answers ok,ok --ui-log @WORK@/ui.log
// setup: bash @SRC@/listing_profile.sh @WORK@/pki readonly
// A personal store that policy.conf makes read-only: the listing falls back
// to a read-only open and still lists everything; Remove and RemoveEx then
// show the access-denied box (and return the plain value 5, which a page sees
// as success), ask nothing and delete nothing.
eval(host.readText("lib/assert.js"));

var z = new ActiveXObject("MirtZenq.MirtZenq");
var all = z.MyCertificates;
assert.equal(all.Count, 3);
var alice = all.Item(1);
assert.equal(alice.Remove(), undefined);
assert.equal(alice.RemoveEx(1), undefined);
assert.equal(all.Item(2).RemoveEx(0x80000000 | 0), undefined);
assert.equal(alice.CommonName, "Alice", "the object keeps its certificate");
assert.equal(z.MyCertificates.Count, 3, "nothing deleted");
var lines = host.readText(host.args[0] + "/ui.log").split("\n");
for (var i = 0; i < lines.length; ++i) {
  if (!lines[i]) continue;
  var v = JSON.parse(lines[i]);
  print(v.kind, JSON.stringify(v.title), v.style, v.owner, v.answer);
  print(JSON.stringify(v.text));
}
