// A certificate collection filled by the page: Add, Item (counted from 1),
// Remove (counted from 0), Count and enumeration.
//
//   build/zenq run examples/collection.js
var zenq = new ActiveXObject("MirtZenq.MirtZenq");
var certs = zenq.GetEmptyCertificates();
certs.Add(new ActiveXObject("MirtZenq.Certificate"));
certs.Add(new ActiveXObject("MirtZenq.Certificate"));
print("members:", certs.Count, "first:", certs.Item(1));

var n = 0;
for (var e = new Enumerator(certs); !e.atEnd(); e.moveNext()) ++n;
print("enumerated:", n);

certs.Remove(0);
print("after Remove(0):", certs.Count);

try {
  certs.Item(5);
} catch (err) {
  print("Item(5) failed: number", err.number, "(0x" + (err.number >>> 0).toString(16) + ")", err.description);
}
