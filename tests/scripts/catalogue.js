// Every member of the four interfaces is reachable by name and by its
// dispatch identifier, as a property or as a function as its kind says.
// Methods are not called: one argument too many is refused before any work,
// which also shows how many parameters each identifier takes.
eval(host.readText("lib/assert.js"));

// [name, dispatch identifier, "prop" (a read without parameters) or the
// number of parameters of a method or parameterised read]
var catalogue = {
  "MirtZenq.MirtZenqExt": [
    ["Filter", 0x1, "prop"], ["MyCertificates", 0x2, "prop"], ["RootCertificates", 0x3, "prop"],
    ["CACertificates", 0x4, "prop"], ["OtherCertificates", 0x5, "prop"], ["ImportPKCS12", 0x6, 3],
    ["Version", 0x7, "prop"], ["DecryptFileEx", 0x8, 3], ["DecryptMessage", 0x60020008, 2],
    ["VerifySignature", 0x60020009, 3], ["LangCode", 0x9, "prop"], ["GetExportPath", 0xb, 1],
    ["VerifySignFromFile", 0x6002000a, 2], ["GetContentFromSignFile", 0x6002000b, 2],
    ["GetContentFromSignStr", 0x6002000c, 2], ["GetCertsFromSignFile", 0x6002000d, 2],
    ["GetCertsFromSignStr", 0x6002000e, 2], ["VerifySignatureEx", 0x6002000f, 5],
    ["GetContentFromSignEx", 0x60020010, 4], ["GetEmptyCertificates", 0x60020011, 0],
    ["HashData", 0x60020012, 5]],
  "MirtZenq.Certificate": [
    ["CommonName", 0x60020000, "prop"], ["Subject", 0x60020001, "prop"], ["Issuer", 0x60020002, "prop"],
    ["CSP", 0x60020003, "prop"], ["KeyContainer", 0x60020004, "prop"], ["SerialNumber", 0x60020005, "prop"],
    ["ValidFrom", 0x60020006, "prop"], ["ValidTo", 0x60020007, "prop"], ["KeyUsage", 0x60020008, "prop"],
    ["SignMessage", 0x60020009, 2], ["CreateFromStream", 0x6002000a, 1], ["GetEncodedCert", 0x6002000b, 1],
    ["Verify", 0x6002000c, 1], ["View", 0x1, 0], ["Remove", 0x2, 0], ["ExportPKCS12", 0x3, 3],
    ["SignLogonData", 0x4, 2], ["SignFile", 0x5, 2], ["SignFileEx", 0x6, 3], ["SignMessageEx", 0x7, 3],
    ["RemoveEx", 0x8, 1], ["DecryptFileEx", 0x9, 3], ["DecryptMessage", 0xa, 2]],
  "MirtZenq.Certificates": [
    ["Item", 0x0, 1], ["_NewEnum", -4, "prop"], ["Count", 0x60020002, "prop"], ["Add", 0x60030000, 1],
    ["Remove", 0x60030001, 1], ["EncryptMessage", 0x60030002, 2], ["EncryptFileEx", 0x1, 3]],
  "MirtZenq.CertFilter": [
    ["Clear", 0x60020000, 0], ["Subject", 0x1, "prop"], ["Issuer", 0x2, "prop"], ["SerialNumber", 0x3, "prop"],
    ["CSP", 0x4, "prop"], ["UseLocalMachineCertStore", 0x5, "prop"]]
};

function too_many(n) {
  var args = [];
  for (var i = 0; i <= n; ++i) args.push(0);
  return args;
}

for (var progid in catalogue) {
  var obj = new ActiveXObject(progid);
  var members = catalogue[progid];
  for (var i = 0; i < members.length; ++i) {
    var name = members[i][0], id = members[i][1], kind = members[i][2];
    var by_id = "[DISPID=" + id + "]", by_hex = "[DISPID=0x" + (id >>> 0).toString(16) + "]";
    var what = progid + " " + name;
    assert.ok(name in obj, what + " by name");
    assert.ok(by_id in obj, what + " by identifier");
    assert.ok(by_hex in obj, what + " by hexadecimal identifier");
    if (kind === "prop") continue;
    assert.equal(typeof obj[name], "function", what + " is a function");
    assert.equal(typeof obj[by_id], "function", what + " by identifier is a function");
    var args = too_many(kind);
    assert.fails(function () { obj[name].apply(null, args); }, 0x8002000E, undefined, what + " with " + args.length + " arguments");
    assert.fails(function () { obj[by_hex].apply(null, args); }, 0x8002000E, undefined, what + " by identifier");
  }
}

// Identifiers no member has.
var z = new ActiveXObject("MirtZenq.MirtZenq");
assert.ok(!("[DISPID=10]" in z), "no member 0xa on the control");
assert.fails(function () { z["[DISPID=0xa]"]; }, 0x80020003);
assert.ok(!("[DISPID=0x60020013]" in z));
assert.ok(!("Item" in z));

// Properties read the same by name and by identifier.
assert.equal(z["[DISPID=0x7]"], z.Version);
z["[DISPID=9]"] = "EN";
assert.equal(z.LangCode, "EN");
var filter = z["[DISPID=1]"];
filter["[DISPID=0x2]"] = "issuer";
assert.equal(z.Filter.Issuer, "issuer");
var c = z.GetEmptyCertificates();
assert.equal(c["[DISPID=0x60020002]"], 0);
print("ok");
