// zenq-args: --answers @WORK@/dialog.pfx,cancel,@WORK@/pki/long/folder-with-a-long-name-01/folder-with-a-long-name-02/folder-with-a-long-name-03/folder-with-a-long-name-04/folder-with-a-long-name-05/folder-with-a-long-name-06/folder-with-a-long-name-07/folder-with-a-long-name-08/folder-with-a-long-name-09/folder-with-a-long-name-10/x.pfx,@WORK@/pki/long/folder-with-a-long-name-01/folder-with-a-long-name-02/folder-with-a-long-name-03/folder-with-a-long-name-04/folder-with-a-long-name-05/folder-with-a-long-name-06/folder-with-a-long-name-07/folder-with-a-long-name-08/folder-with-a-long-name-09/folder-with-a-long-name-10/x.pfx,@WORK@/pki/long/folder-with-a-long-name-01/folder-with-a-long-name-02/folder-with-a-long-name-03/folder-with-a-long-name-04/folder-with-a-long-name-05/folder-with-a-long-name-06/folder-with-a-long-name-07/folder-with-a-long-name-08/folder-with-a-long-name-09/folder-with-a-long-name-10/x.pfx,cancel,@WORK@/pki/long/folder-with-a-long-name-01/folder-with-a-long-name-02/folder-with-a-long-name-03/folder-with-a-long-name-04/folder-with-a-long-name-05/folder-with-a-long-name-06/folder-with-a-long-name-07/folder-with-a-long-name-08/folder-with-a-long-name-09/folder-with-a-long-name-10/x.pfx --ui-log @WORK@/ui.log
// setup: bash @SRC@/pkcs12_profile.sh @WORK@/pki
// ExportPKCS12 outside a browser without safety options: no question; the
// platform path for "Microsoft" providers, the library path for the others
// (a lower-case "microsoft" included); keys that cannot leave, certificates
// without a key container; the save dialog with its grown second showing;
// EXPORT_DISABLE and EXPORT_DELETE.
eval(host.readText("lib/assert.js"));

var work = host.args[0];
var z = new ActiveXObject("MirtZenq.MirtZenq");
var my = {};
for (var e = new Enumerator(z.MyCertificates); !e.atEnd(); e.moveNext()) my[e.item().CommonName] = e.item();
function names() {
  var out = [];
  for (var e = new Enumerator(z.MyCertificates); !e.atEnd(); e.moveNext()) out.push(e.item().CommonName);
  return out.join(",");
}
function exists(path) {
  try {
    host.readText(path);
    return true;
  } catch (x) {
    return false;
  }
}
function rel(path) { return path.split(work).join("@WORK@"); }

print(rel(my.Alice.ExportPKCS12("pw", 0, work + "/alice.pfx")));
print(rel(my.Alice.ExportPKCS12("pw", 1, work + "/alice-chain.pfx")), "(EXPORT_CHAIN)");
print(rel(my["bob admin"].ExportPKCS12("pw", 0, work + "/bob.pfx")));
print(rel(my["bob admin"].ExportPKCS12("pw", undefined, work + "/bob2.pfx")), "(opt omitted)");

assert.fails(function () { my.Locked.ExportPKCS12("pw", 0, work + "/locked.pfx"); }, 0x80082008,
             "1269:\u5bfc\u51fa\u8bc1\u4e66\u5931\u8d25:0x80082008(00000000)");
assert.ok(!exists(work + "/locked.pfx"), "a key that cannot leave writes nothing");
assert.fails(function () { my.Carol.ExportPKCS12("pw", 0, work + "/carol.pfx"); }, 0x8008200d,
             "1250:\u8bc1\u4e66\u6ca1\u6709\u5bf9\u5e94\u7684\u79c1\u94a5:0x8008200d(00000000)");
assert.ok(!exists(work + "/carol.pfx"), "no key container writes nothing");
// "microsoft" in lower case takes the library path, whose provider hands out
// no SM2 blob for an RSA key.
assert.fails(function () { my.Mike.ExportPKCS12("pw", 0, work + "/mike.pfx"); }, 0x80083003,
             "1033:\u5bfc\u51fa\u5bc6\u94a5\u5931\u8d25:0x80083003(00000000)");
assert.ok(!exists(work + "/mike.pfx"));
assert.fails(function () { my.Alice.ExportPKCS12("pw", 0, work + "/nowhere/alice.pfx"); }, 0x80082009,
             "1278:\u5199\u5165\u6587\u4ef6\u5931\u8d25:0x80082009(00000000)");
assert.fails(function () { my["bob admin"].ExportPKCS12("pw", 0, work + "/nowhere/bob.pfx"); }, 0x80083004,
             "1118:\u5199\u5165\u6587\u4ef6\u5931\u8d25:0x80083004(00000000)");

assert.fails(function () { my.Ghost.ExportPKCS12("pw", 0, work + "/ghost.pfx"); }, 0x80083001,
             "1017:\u5bfc\u51fa\u5bc6\u94a5\u5931\u8d25:0x80083001(00000000)", "no such container");
assert.fails(function () { my.Dora.ExportPKCS12("pw", 0, work + "/dora.pfx"); }, 0x80083002,
             "1024:\u5bfc\u51fa\u5bc6\u94a5\u5931\u8d25:0x80083002(00000000)", "no key of that specification");
assert.ok(!exists(work + "/ghost.pfx") && !exists(work + "/dora.pfx"));
// The save dialog.
print(rel(my.Alice.ExportPKCS12("pw", 0, "")), "(from the dialog)");
assert.fails(function () { my.Alice.ExportPKCS12("pw", 0); }, 0x80082002,
             "1208:\u7528\u6237\u53d6\u6d88:0x80082002(00000000)");
print(rel(my.Alice.ExportPKCS12("pw", 0, "")).length, "(a path longer than the buffer, shown twice)");
assert.fails(function () { my.Alice.ExportPKCS12("pw", 0, ""); }, 0x80082004,
             "1219:\u7528\u6237\u53d6\u6d88:0x80082004(00000000)");
assert.fails(function () { my.Alice.ExportPKCS12("pw", 0, ""); }, 0x80082005,
             "1222:OS ERROR:0x80082005(00000000)");
assert.fails(function () { my.Alice.ExportPKCS12("pw", 0, ""); }, 0x80082003,
             "1211:OS ERROR:0x80082003(00000000)");

// EXPORT_DISABLE: the backup is written, later exports fail.
var alice_container = my.Alice.KeyContainer;
print(rel(my.Alice.ExportPKCS12("pw", 2, work + "/alice-last.pfx")));
assert.ok(exists(work + "/alice-last.pfx"));
assert.ok(my.Alice.KeyContainer != alice_container, "the personal copy uses the new container");
assert.fails(function () { my.Alice.ExportPKCS12("pw", 0, work + "/again.pfx"); }, 0x80082008);
print(rel(my["bob admin"].ExportPKCS12("pw", 2, work + "/bob-last.pfx")));
assert.equal(my["bob admin"].KeyContainer, "bob", "the SM2 key stays in its container");
assert.fails(function () { my["bob admin"].ExportPKCS12("pw", 0, work + "/again.pfx"); }, 0x80083003);
assert.ok(!exists(work + "/again.pfx"));
print(names());

// EXPORT_DELETE: the certificate goes, the object is left empty.
var rita = z.ImportPKCS12(work + "/pki/rita.pfx", "secret", 0);
var sam = z.ImportPKCS12(work + "/pki/sam.pfx", "secret", 0);
print(names());
print(rel(rita.ExportPKCS12("pw", 4, work + "/rita.pfx")));
print(rel(sam.ExportPKCS12("pw", 6, work + "/sam.pfx")));
assert.fails(function () { rita.ExportPKCS12("pw", 0, work + "/rita2.pfx"); }, 0x80082001,
             "1177:\u8bc1\u4e66\u4e0a\u4e0b\u6587\u65e0\u6548:0x80082001(00000000)");
assert.fails(function () { return sam.CommonName; }, 0x80004003);
print(names());
print(z.ImportPKCS12(work + "/rita.pfx", "pw", 0).CommonName, "back from its backup");
var sam_again = z.ImportPKCS12(work + "/sam.pfx", "pw", 0);
print(sam_again.CommonName, "back from its backup");
print(names());

var lines = host.readText(work + "/ui.log").split("\n");
for (var i = 0; i < lines.length; ++i) {
  if (!lines[i]) continue;
  var v = JSON.parse(lines[i]);
  print(v.kind, v.owner, JSON.stringify(v.filter), v.default_ext, "0x" + (v.flags >>> 0).toString(16),
        JSON.stringify(rel(v.text || "")), rel(String(v.answer)).length);
}
