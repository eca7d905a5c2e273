// zenq-args: --host-path /opt/browser/firefox.exe --safety 1 --origin https://shop.example --answers ok,ok,ok,ok,cancel,yes,no,yes,no,yes --ui-log @WORK@/ui.log
// setup: bash @SRC@/consent_profile.sh @WORK@/pki
// Every prompt about a key names the page's origin on a line of its own,
// the system's own texts unchanged in the UI log: the signing dialog (both
// templates, plain text and the not-plain-text sentence), the file-signing
// box, removal, export and the deletion after it, import. For base64 and
// hexadecimal input the dialog and the log give the size and SHA-256 of the
// decoded bytes, the same as sha256sum's.
eval(host.readText("lib/assert.js"));

var work = host.args[0];
function rel(path) { return String(path).split(work).join("@WORK@"); }
var z = new ActiveXObject("MirtZenq.MirtZenq");
function named(cn) {
  var my = z.MyCertificates;
  for (var i = 1; i <= my.Count; i++) if (my.Item(i).CommonName == cn) return my.Item(i);
  throw new Error("no " + cn);
}
var alice = named("Alice");
alice.SignMessage("\u652f\u4ed8 100 \u5143");
alice.SignMessage("AAEC/0E=", 1 | 4);
alice.SignMessage("00fffe41", 2 | 4);
z.LangCode = "EN";
named("Alice").SignMessage("AAEC/0E=", 1 | 4);
z.LangCode = "CN";
assert.fails(function () { alice.SignMessageEx("flagged", 4, true); }, 0x80082002);
host.writeText(work + "/contract.txt", "contract");
alice.SignFile(work + "/contract.txt");
assert.fails(function () { alice.Remove(); }, 0x80082002);
alice.ExportPKCS12("pw", 4, work + "/alice.pfx");  // yes to the backup, no to the deletion
print("kept:", alice.CommonName);
print("imported:", z.ImportPKCS12(work + "/pki/rita.pfx", "secret", 0).CommonName);

var hashes = host.readText(work + "/pki/hashes.txt").split("\n");
var lines = host.readText(work + "/ui.log").split("\n");
for (var i = 0; i < lines.length; ++i) {
  if (!lines[i]) continue;
  var v = JSON.parse(lines[i]);
  print(v.kind, v.template || v.style, v.answer, "origin=" + v.origin);
  if (v.label) print("  " + v.label);
  print("  " + rel(v.text));
  if (v.data_size !== undefined) {
    var expected = v.data_size == 5 ? hashes[0] : hashes[1];  // base64 gives 5 bytes, hex 4
    print("  data:", v.data_size, "bytes,", v.data_sha256 == expected ? "SHA-256 as sha256sum gives it" : v.data_sha256);
  }
}
