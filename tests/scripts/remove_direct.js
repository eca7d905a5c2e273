// zenq-args: --answers yes --ui-log @WORK@/ui.log
// setup: bash @SRC@/listing_profile.sh @WORK@/pki
// Outside a browser and without safety options Remove and RemoveEx delete at
// once: no box, the certificate is gone from the profile, and the object is
// left empty.
eval(host.readText("lib/assert.js"));

function names(z) {
  var out = [];
  for (var e = new Enumerator(z.MyCertificates); !e.atEnd(); e.moveNext()) out.push(e.item().CommonName);
  return out.join(",");
}

var z = new ActiveXObject("MirtZenq.MirtZenq");
var all = z.MyCertificates;
var alice = all.Item(1);
assert.equal(alice.Remove(), undefined);
assert.equal(names(new ActiveXObject("MirtZenq.MirtZenq")), "bob admin,Carol", "gone from the store");
assert.equal(all.Count, 3, "the page's collection keeps the emptied object");
assert.fails(function () { alice.Subject; }, 0x80004003);
assert.fails(function () { alice.Remove(); }, 0x80082001,
             "0878:\u8bc1\u4e66\u4e0a\u4e0b\u6587\u65e0\u6548:0x80082001(00000000)");
assert.fails(function () { alice.RemoveEx(1); }, 0x80082001,
             "0924:\u8bc1\u4e66\u4e0a\u4e0b\u6587\u65e0\u6548:0x80082001(00000000)");
all.Item(3).RemoveEx(0);
assert.equal(names(z), "bob admin");
assert.equal(host.readText(host.args[0] + "/ui.log"), "", "nothing was asked");
print("ok");
