// setup: bash @SRC@/listing_profile.sh @WORK@/pki
// One automation object is one script object while the script holds it, and
// a collection called as a function reads its default member (Item).
eval(host.readText("lib/assert.js"));

var z = new ActiveXObject("MirtZenq.MirtZenq");
assert.ok(z.Filter === z.Filter, "the same filter object, the same script object");
var certs = z.MyCertificates;
assert.equal(certs.Count, 3);
assert.ok(certs.Item(1) === certs.Item(1), "two reads of Item(1)");
assert.ok(certs(1) === certs.Item(1), "the default member");
assert.equal(certs(2).CommonName, certs.Item(2).CommonName);
assert.equal(certs(3).CommonName, "Carol");
assert.fails(function () { certs(0); }, 0x80070057);
assert.fails(function () { certs(4); }, 0x80004005);
// Objects reached by other ways are the same script objects too.
var e = new Enumerator(certs);
assert.ok(e.item() === certs(1), "the enumerator's item");
var empty = z.GetEmptyCertificates();
empty.Add(certs(2));
assert.ok(empty(1) === certs(2), "a member of another collection");
// Separate objects stay separate.
assert.ok(z.MyCertificates !== certs, "a new listing is a new collection");
assert.ok(new ActiveXObject("MirtZenq.MirtZenq") !== z);
// A control has no default member: it is no function.
assert.equal(typeof z, "object");
print(certs(1).CommonName, certs(2).CommonName, certs(3).CommonName);
