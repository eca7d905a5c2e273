// The certificate collection: indexing from 1, removal from 0, enumeration,
// and the result codes of bad indexes (which carry no description of their
// own).
eval(host.readText("lib/assert.js"));

var z = new ActiveXObject("MirtZenq.MirtZenq");
var c = z.GetEmptyCertificates();
assert.equal(c.Count, 0, "a new collection");
assert.fails(function () { c.Item(1); }, 0x80004005, "Unspecified error (0x80004005)");
assert.fails(function () { c.Item(0); }, 0x80070057, "The parameter is incorrect (0x80070057)");
assert.fails(function () { c.Remove(0); }, 0x80070057);
assert.ok(new Enumerator(c).atEnd(), "an empty collection's enumerator");

var a = new ActiveXObject("MirtZenq.Certificate");
var b = new ActiveXObject("MirtZenq.Certificate");
c.Add(a);
c.Add(b);
assert.equal(c.Count, 2);
assert.equal(String(c.Item(2)), "[object ICertificate]");
assert.equal(String(c["[DISPID=0]"](1)), "[object ICertificate]", "Item as the default member");

// Enumeration walks the current members and starts again on moveFirst.
var e = new Enumerator(c), n = 0;
for (; !e.atEnd(); e.moveNext()) {
  assert.equal(String(e.item()), "[object ICertificate]");
  ++n;
}
assert.equal(n, 2, "members enumerated");
assert.equal(e.item(), undefined, "item at the end");
e.moveFirst();
assert.ok(!e.atEnd(), "moveFirst");

// Remove counts from 0: Remove(1) takes the second.
c.Remove(1);
assert.equal(c.Count, 1);
assert.fails(function () { c.Remove(1); }, 0x80070057);
assert.fails(function () { c.Item(2); }, 0x80004005);
c.Remove(0);
assert.equal(c.Count, 0);

// Collections are separate objects.
var d = new ActiveXObject("MirtZenq.Certificates");
d.Add(a);
assert.equal(d.Count, 1);
assert.equal(z.GetEmptyCertificates().Count, 0);
print("ok");
