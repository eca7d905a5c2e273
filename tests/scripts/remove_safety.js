// zenq-args: --safety 1 --answers no,yes --ui-log @WORK@/ui.log
// setup: bash @SRC@/listing_profile.sh @WORK@/pki
// Outside a browser, safety options set by the container make Remove and
// RemoveEx(0) ask.
eval(host.readText("lib/assert.js"));

var z = new ActiveXObject("MirtZenq.MirtZenq");
var all = z.MyCertificates;
assert.fails(function () { all.Item(2).Remove(); }, 0x80082002, "0898:\u7528\u6237\u53d6\u6d88:0x80082002(00000000)");
all.Item(2).RemoveEx(0);
assert.equal(z.MyCertificates.Count, 2);
all.Item(3).RemoveEx(1);
var left = z.MyCertificates;
assert.equal(left.Count, 1);
assert.equal(left.Item(1).CommonName, "Alice");
var lines = host.readText(host.args[0] + "/ui.log").split("\n");
for (var i = 0; i < lines.length; ++i) {
  if (!lines[i]) continue;
  var v = JSON.parse(lines[i]);
  print(v.answer, v.text);
}
