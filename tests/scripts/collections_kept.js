// zenq-args: --answers ok --ui-log @WORK@/ui.log
// setup: bash @SRC@/listing_profile.sh @WORK@/pki
// open-files: 128
// A page that keeps hundreds of certificate collections (and so their
// stores) alive within a small file limit: every one lists the whole personal
// store, and no store fails to open.
eval(host.readText("lib/assert.js"));

var z = new ActiveXObject("MirtZenq.MirtZenq");
var kept = [];
for (var i = 0; i < 300; ++i) {
  var c = i % 2 ? z.MyCertificates : z.CACertificates;
  assert.equal(c.Count, 3, "collection " + i);
  kept.push(c);
}
var names = [];
for (var j = 1; j <= 3; ++j) names.push(kept[0].Item(j).CommonName);
print(names.join(", "));
print(kept[299].Item(3).CommonName);
assert.equal(host.readText(host.args[0] + "/ui.log"), "", "no box");
