// zenq-args: --host-path /opt/browser/iexplore.exe --ui-log @WORK@/ui.log --answers yes,no,ok,yes,@WORK@/pki/data.bin,cancel,@WORK@/pki/data.bin,yes
// setup: bash @SRC@/sign_profile.sh @WORK@/pki
// SignFile and SignFileEx in a browser: the Yes/No box names the file; No and
// an answer that is no button of the box fail; FUNCOPT_NOALERT signs without
// it; an empty name opens the file dialog (default extension "pfx"), whose
// file is not confirmed again and whose cancel succeeds without a signature;
// SignFileEx writes the encoded text without a terminator and refuses a
// destination it cannot write; a file dialog that cannot be shown fails. The SM2 certificates sign files too.
eval(host.readText("lib/assert.js"));

var z = new ActiveXObject("MirtZenq.MirtZenq");
var pki = host.args[0] + "/pki";
var data = pki + "/data.bin";
var all = z.MyCertificates;
var alice = all.Item(1), bob = all.Item(2), tom = all.Item(3);

var attached = alice.SignFile(data);  // yes; default options: base64 carrying the file
assert.ok(/^MII[A-Za-z0-9+\/=]+$/.test(attached), "base64 on one line");
assert.fails(function () { alice.SignFile(data); }, 0x80082002, "1480:\u7528\u6237\u53d6\u6d88:0x80082002(00000000)");
assert.fails(function () { alice.SignFile(data, 20); }, 0x80082003, "1485:OS return error:0x80082003(00000000)");
assert.ok(alice.SignFile(data, 0x80000000 | 8).length > 0, "no box with FUNCOPT_NOALERT");
assert.fails(function () { alice.SignFile(pki + "/missing.bin", 0x80000000 | 4); }, 0x80082004,
             "1495:\u8bfb\u53d6\u6587\u4ef6\u5931\u8d25:0x80082004(00000000)");
assert.ok(bob.SignFile(data).length > 0, "SM2 through the maker's provider (yes)");

var chosen = alice.SignFile("");  // the dialog answers data.bin
assert.ok(chosen.length > 0, "the chosen file is signed without a box");
assert.equal(alice.SignFile("", 20), "", "cancel: success without a signature");

var out = host.args[0] + "/signed.txt";
assert.equal(alice.SignFileEx("", out, 4), true, "SignFileEx with the dialog's file");
var text = host.readText(out);
assert.ok(/^MII[A-Za-z0-9+\/=]+$/.test(text), "base64 written without a terminator");
assert.equal(tom.SignFileEx(data, out, 8), true, "SM2 on the token (yes), hexadecimal");
assert.ok(/^[0-9a-f]+$/.test(host.readText(out)), "hexadecimal written");
assert.fails(function () { alice.SignFileEx(data, pki + "/no/such/folder/x.p7", 0x80000000 | 4); }, 0x80082006,
             "1687:\u8bfb\u53d6\u6587\u4ef6\u5931\u8d25:0x80082006(00000000)");
assert.fails(function () { alice.SignFileEx(data, "", 0x80000000 | 4); }, 0x80082006);
// No answer left: the file dialog cannot be shown, which fails (unlike a cancel).
assert.fails(function () { alice.SignFile(""); }, 0x8007ffff);

var lines = host.readText(host.args[0] + "/ui.log").split("\n");
var work = host.args[0];
for (var i = 0; i < lines.length; ++i) {
  if (!lines[i]) continue;
  var v = JSON.parse(lines[i]);
  var answer = typeof v.answer == "string" ? v.answer.replace(work, "WORK") : v.answer;
  print(v.kind, JSON.stringify(v.title), v.style, v.owner, v.default_ext, v.flags, answer);
  if (v.text) print("  " + v.text.replace(work, "WORK"));
}
