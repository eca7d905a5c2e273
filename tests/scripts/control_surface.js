// The control as a page creates it: every programmatic identifier, Version,
// LangCode, Filter, and members reached by dispatch identifier.
eval(host.readText("lib/assert.js"));

var ids = ["MirtZenq.MirtZenq", "MirtZenq.MirtZenq.1", "MirtZenq.MirtZenqExt", "MirtZenq.MirtZenqExt.1",
           "mirtzenq.mirtzenq"];
for (var i = 0; i < ids.length; ++i) {
  var c = new ActiveXObject(ids[i]);
  assert.equal(typeof c, "object", ids[i]);
  assert.equal(c.LangCode, "CN", ids[i]);
}
var others = {"MirtZenq.Certificate": "ICertificate", "MirtZenq.Certificate.1": "ICertificate",
              "MirtZenq.Certificates": "ICertificates", "MirtZenq.Certificates.1": "ICertificates",
              "MirtZenq.CertFilter": "ICertFilter", "MirtZenq.CertFilter.1": "ICertFilter"};
for (var id in others) assert.equal(String(new ActiveXObject(id)), "[object " + others[id] + "]", id);
// Classes the module carries scripts for but never creates.
assert.fails(function () { new ActiveXObject("MirtZenq.CertStore"); }, 0x800A01AD);
assert.fails(function () { new ActiveXObject("MirtZenq.ObjectCollectionEnum.1"); }, 0x800A01AD);

var z = new ActiveXObject("MirtZenq.MirtZenq");

// The module's own version block (the project's version 1.0.0.1), one byte a part.
assert.equal(z.Version, 0x01000001, "Version");
assert.equal(z["[DISPID=7]"], 0x01000001, "Version by identifier");

// LangCode: "EN" in any letter case selects English; anything else Chinese.
var lang = [["en", "EN"], ["EN", "EN"], ["eN", "EN"], ["English", "CN"], ["CN", "CN"], ["", "CN"], ["EN ", "CN"]];
for (var i = 0; i < lang.length; ++i) {
  z.LangCode = lang[i][0];
  assert.equal(z.LangCode, lang[i][1], "LangCode " + JSON.stringify(lang[i][0]));
}
z["[DISPID=9]"] = "en";
assert.equal(z.LangCode, "EN", "LangCode by identifier");

// Filter: one object for the life of the control.
var f1 = z.Filter, f2 = z.Filter;
assert.equal(f1.Subject, "", "a new filter's Subject");
f1.Subject = "CN=\u5f20\u4e09";
f1.Issuer = "Test CA";
f1.SerialNumber = "0A1B";
f1.CSP = "Provider";
f1.UseLocalMachineCertStore = 1;
assert.equal(f2.Subject, "CN=\u5f20\u4e09", "Subject through the second read");
assert.equal(z.Filter.Issuer, "Test CA");
assert.equal(z["[DISPID=1]"].SerialNumber, "0A1B");
assert.equal(f2.CSP, "Provider");
assert.equal(f2.UseLocalMachineCertStore, 1);
f2.Clear();
assert.equal(f1.Subject, "", "Subject after Clear");
assert.equal(f1.Issuer, "", "Issuer after Clear");
assert.equal(f1.SerialNumber, "");
assert.equal(f1.CSP, "");
// A filter of its own is another object.
var own = new ActiveXObject("MirtZenq.CertFilter");
own.Subject = "x";
assert.equal(z.Filter.Subject, "");

// An unknown member cannot be written.
assert.fails(function () { z.NoSuchMember = 1; }, 0x80020006);
print("ok");
