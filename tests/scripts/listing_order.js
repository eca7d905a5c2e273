// setup: bash @SRC@/listing_profile.sh @WORK@/pki
// The four store properties list the personal store "MY" in store order, with
// and without a filter object; indices and result codes of the collection;
// members of an earlier listing stay usable after a new one.
eval(host.readText("lib/assert.js"));

function show(c) {
  var out = [];
  for (var e = new Enumerator(c); !e.atEnd(); e.moveNext()) {
    var x = e.item();
    out.push(x.SerialNumber + " " + x.Subject + " [" + x.CSP + "]");
  }
  return out.join("\n");
}

var z = new ActiveXObject("MirtZenq.MirtZenq");
var props = ["MyCertificates", "RootCertificates", "CACertificates", "OtherCertificates"];
var mine = show(z.MyCertificates);
print(mine);
for (var i = 0; i < props.length; ++i)
  assert.equal(show(z[props[i]]), mine, props[i] + " before Filter is read");
var f = z.Filter;
for (var i = 0; i < props.length; ++i)
  assert.equal(show(z[props[i]]), mine, props[i] + " with a filter that sets nothing");

// Indices: Item from 1, Remove from 0.
var c = z.MyCertificates;
assert.equal(c.Count, 3);
assert.equal(c.Item(1).CommonName, "Alice");
assert.equal(c["[DISPID=0]"](3).CommonName, "Carol", "Item is the default member");
assert.fails(function () { c.Item(0); }, 0x80070057, "The parameter is incorrect (0x80070057)");
assert.fails(function () { c.Item(4); }, 0x80004005, "Unspecified error (0x80004005)");
assert.fails(function () { c.Remove(3); }, 0x80070057);
c.Remove(0);
assert.equal(c.Count, 2);
assert.equal(c.Item(1).CommonName, "bob admin");
assert.equal(z.MyCertificates.Count, 3, "the store keeps what the page's collection dropped");

// An earlier listing and its members after a new listing and a new filter.
var first = z.MyCertificates;
var alice = first.Item(1);
f.Subject = "/Carol/";
var second = z.MyCertificates;
assert.equal(second.Count, 1);
assert.equal(first.Count, 3);
assert.equal(alice.Subject, "C=CN, O=Velmo, CN=Alice");
assert.equal(first.Item(2).SerialNumber, "00ff01");
assert.equal(alice.Verify(), 0, "a listed certificate still verifies against ROOT and CA");
z = null;
assert.equal(show(first), mine, "and after the control is gone");
print("ok");
