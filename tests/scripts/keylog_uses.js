// zenq-args: --host-path /opt/browser/firefox.exe --answers ok,cancel,no,yes --ui-log @WORK@/ui.log
// setup: bash @SRC@/pkcs12_profile.sh @WORK@/pki
// after: bash @SRC@/keylog_check.sh @WORK@
// Every use of a key by a page leaves one entry in the key-use log, allowed
// or refused, asked or not: signatures (a refused one among them), both
// decryptions (and one that fails before any key), a refused removal, an
// export, an import and a removal without a question. The requester is the
// script's path (no --origin). keylog_check.sh then reads the log through
// zenq log and clears it.
eval(host.readText("lib/assert.js"));

var work = host.args[0];
var z = new ActiveXObject("MirtZenq.MirtZenq");
function named(cn) {
  var my = z.MyCertificates;
  for (var i = 1; i <= my.Count; i++) if (my.Item(i).CommonName == cn) return my.Item(i);
  throw new Error("no " + cn);
}
var alice = named("Alice"), bob = named("bob admin"), carol = named("Carol");
alice.SignMessage("pay 1");
assert.fails(function () { alice.SignMessage("pay 2"); }, 0x80082002);
alice.SignLogonData("LOGONDATA:42");
bob.SignMessage("silent", 0x80000000 | 4);
var to_alice = z.GetEmptyCertificates();
to_alice.Add(alice);
var env = to_alice.EncryptMessage("secret", 4);
assert.equal(alice.DecryptMessage(env, 1), "secret");
assert.equal(z.DecryptMessage(env), "secret");
assert.fails(function () { z.DecryptMessage("bm90IHBrY3M3"); }, 0x80083001);
assert.fails(function () { alice.Remove(); }, 0x80082002);
alice.ExportPKCS12("pw", 0, work + "/alice.pfx");
z.ImportPKCS12(work + "/pki/rita.pfx", "secret", 0);
carol.RemoveEx(1);
print("done");
