// zenq-args: --host-path /opt/browser/iexplore.exe --answers no,yes,no,cancel --ui-log @WORK@/ui.log
// setup: bash @SRC@/listing_profile.sh @WORK@/pki
// As a browser host Remove and RemoveEx(0) ask with the certificate's subject;
// No, an answer that is no button of the box and a box that cannot be shown
// fail and delete nothing; RemoveEx with a non-zero argument never asks.
eval(host.readText("lib/assert.js"));

var z = new ActiveXObject("MirtZenq.MirtZenq");
function names() {
  var out = [];
  for (var e = new Enumerator(z.MyCertificates); !e.atEnd(); e.moveNext()) out.push(e.item().CommonName);
  return out.join(",");
}
var all = z.MyCertificates;
var alice = all.Item(1), bob = all.Item(2), carol = all.Item(3);
var cancelled = "0898:\u7528\u6237\u53d6\u6d88:0x80082002(00000000)";
assert.fails(function () { alice.Remove(); }, 0x80082002, cancelled);
assert.equal(names(), "Alice,bob admin,Carol", "No deletes nothing");
assert.equal(alice.CommonName, "Alice", "and the object keeps its certificate");
alice.Remove();
assert.equal(names(), "bob admin,Carol", "Yes deletes");
assert.fails(function () { bob.RemoveEx(0); }, 0x80082002, "0946:\u7528\u6237\u53d6\u6d88:0x80082002(00000000)");
assert.fails(function () { bob.RemoveEx(0); }, 0x80082003, "0951:OS return Err:0x80082003(00000000)");
assert.fails(function () { bob.RemoveEx(0); }, 0x80082003, "0951:OS return Err:0x80082003(00000000)",
             "no answer left");
assert.fails(function () { carol.Remove(); }, 0x80082003, "0903:OS return Err:0x80082003(00000000)");
assert.equal(names(), "bob admin,Carol");
bob.RemoveEx(1);
carol.RemoveEx(0x80000000 | 0);  // FUNCOPT_NOALERT
assert.equal(names(), "");

var lines = host.readText(host.args[0] + "/ui.log").split("\n");
for (var i = 0; i < lines.length; ++i) {
  if (!lines[i]) continue;
  var v = JSON.parse(lines[i]);
  print(v.kind, JSON.stringify(v.title), v.style, v.owner, v.answer, v.rejected || "");
  print(v.text);
}
