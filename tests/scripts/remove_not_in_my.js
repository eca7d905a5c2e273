// setup: bash @SRC@/listing_profile.sh @WORK@/pki
// Certificates that the personal store does not hold: one made from a file
// (Alice's serial number from another issuer) and one listed from the local
// machine's store. The certificate with Alice's issuer and serial number is
// Alice as far as removal can tell.
eval(host.readText("lib/assert.js"));

var notFound = "0872:\u5220\u9664\u8bc1\u4e66\u5931\u8d25\uff0c\u6ca1\u6709\u627e\u5230\u8bc1\u4e66:0x80082008(00000000)";
var stranger = new ActiveXObject("MirtZenq.Certificate");
stranger.CreateFromStream(host.readText(host.args[0] + "/pki/stranger.pem"));
assert.fails(function () { stranger.Remove(); }, 0x80082008, notFound);
assert.fails(function () { stranger.RemoveEx(1); }, 0x80082008, notFound);
assert.equal(stranger.CommonName, "Stranger", "the object keeps its certificate");

var z = new ActiveXObject("MirtZenq.MirtZenq");
z.Filter.UseLocalMachineCertStore = 1;
var dave = z.MyCertificates.Item(1);
assert.equal(dave.CommonName, "Dave");
assert.fails(function () { dave.Remove(); }, 0x80082008, notFound, "looked up in the user's store");
assert.equal(z.MyCertificates.Count, 1, "the machine's store keeps it");
z.Filter.UseLocalMachineCertStore = 0;
assert.equal(z.MyCertificates.Count, 3, "the user's store is unchanged");

var twin = new ActiveXObject("MirtZenq.Certificate");
twin.CreateFromStream(host.readText(host.args[0] + "/pki/alice.pem"));
twin.RemoveEx(1);
assert.equal(z.MyCertificates.Item(1).CommonName, "bob admin");
print("ok");
