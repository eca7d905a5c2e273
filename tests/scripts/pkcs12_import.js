// zenq-args: --answers "" --ui-log @WORK@/ui.log
// setup: bash @SRC@/pkcs12_profile.sh @WORK@/pki
// ImportPKCS12 outside a browser and without safety options: openssl's RSA
// files (current defaults and -legacy) with their chain and its SM2 files go
// into "MY" without a question; the failure table of the key-type test and
// of the arguments; OPTION 2 makes the imported keys non-exportable.
eval(host.readText("lib/assert.js"));

var pki = host.args[0] + "/pki/";
var z = new ActiveXObject("MirtZenq.MirtZenq");
function names() {
  var out = [];
  for (var e = new Enumerator(z.MyCertificates); !e.atEnd(); e.moveNext()) out.push(e.item().CommonName);
  return out.join(",");
}
var uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
function show(c) {
  print(c.CommonName, "|", c.Subject, "|", c.CSP, "|", uuid.test(c.KeyContainer), "|", c.KeyUsage);
}

var rita = z.ImportPKCS12(pki + "rita.pfx", "secret", 0);
show(rita);
var legacy = z.ImportPKCS12(pki + "rita-legacy.pfx", "secret");
show(legacy);
assert.ok(legacy.KeyContainer != rita.KeyContainer, "every import makes a container");
var sam = z.ImportPKCS12(pki + "sam.pfx", "secret", 0);
show(sam);
var sue = z.ImportPKCS12(pki + "sue.pfx", "secret", 7);
show(sue);
print(names());

// The backups of what was imported: exportable unless OPTION was 2.
print(rita.ExportPKCS12("pw", 0, host.args[0] + "/rita-out.pfx").replace(host.args[0], "@WORK@"));
print(sam.ExportPKCS12("pw", 0, host.args[0] + "/sam-out.pfx").replace(host.args[0], "@WORK@"));
var locked = z.ImportPKCS12(pki + "rita.pfx", "secret", 2);
assert.fails(function () { locked.ExportPKCS12("pw", 0, host.args[0] + "/x.pfx"); }, 0x80082008,
             "1269:\u5bfc\u51fa\u8bc1\u4e66\u5931\u8d25:0x80082008(00000000)");
var locked_sm2 = z.ImportPKCS12(pki + "sam.pfx", "secret", 2);
assert.fails(function () { locked_sm2.ExportPKCS12("pw", 0, host.args[0] + "/x.pfx"); }, 0x80083003,
             "1033:\u5bfc\u51fa\u5bc6\u94a5\u5931\u8d25:0x80083003(00000000)");

var parse = "1801:\u89e3\u6790P12\u8bc1\u4e66\u5931\u8d25:0x80082013(00000000)";
assert.fails(function () { z.ImportPKCS12(pki + "rita.pfx", "wrong", 0); }, 0x80082013, parse, "RSA, wrong password");
assert.fails(function () { z.ImportPKCS12(pki + "sam.pfx", "", 0); }, 0x80082013, parse, "SM2, wrong password");
assert.fails(function () { z.ImportPKCS12(pki + "garbage.pfx", "secret", 0); }, 0x80082012,
             "1794:\u89e3\u6790P12\u8bc1\u4e66\u5931\u8d25:0x80082012(00000000)");
assert.fails(function () { z.ImportPKCS12(pki + "missing.pfx", "secret", 0); }, 0x80082011,
             "1788:\u6253\u5f00\u8bc1\u4e66\u6587\u4ef6\u9519\u8bef:0x80082011(00000000)");
assert.fails(function () { z.ImportPKCS12(pki + "rita.pem", "secret", 0); }, 0x80082012, undefined, "a PEM file");
assert.fails(function () { z.ImportPKCS12(pki + "nocert.pfx", "secret", 0); }, 0x80082014,
             "1815:\u6784\u9020X509\u5931\u8d25:0x80082014(00000000)", "a key without its certificate");
var args = "0439:\u53c2\u6570\u9519\u8bef:0x80082000(00000000)";
assert.fails(function () { z.ImportPKCS12(5, "secret", 0); }, 0x80082000, args);
assert.fails(function () { z.ImportPKCS12(pki + "rita.pfx", 5, 0); }, 0x80082000, args);
assert.fails(function () { z.ImportPKCS12(pki + "rita.pfx", "secret", "2"); }, 0x80082000, args);
assert.fails(function () { z.ImportPKCS12(pki + "rita.pfx", "secret", 2.5); }, 0x80082000, args);
print(names());
print(host.readText(host.args[0] + "/ui.log") === "" ? "no box, no dialog" : "boxes shown");
