// zenq-args: --origin https://example.test --answers cancel,env:ZQ_WRONG,pass:tr0ub4dor&3,tr0ub4dor&3,env:ZQ_UNSET,env:ZQ_PASS --ui-log @WORK@/ui.log
// env: ZQ_PASS=tr0ub4dor&3 ZQ_WRONG=Tr0ub4dor&3
// setup: bash @SRC@/sign_passphrase_profile.sh @WORK@/pki
// A page signs with a profile whose keys are under a passphrase: the
// passphrase prompt comes up at the first use of a key and takes a scripted
// answer that names where the passphrase is. Cancel, a wrong passphrase, a
// passphrase given in the clear (refused, and never repeated in the log) and
// a source that cannot be read each fail the call; once the right one is
// given, no key of the profile asks again. Every prompt names the page that
// asks, as the consent prompts do, its own text unchanged in the log.
eval(host.readText("lib/assert.js"));

var z = new ActiveXObject("MirtZenq.MirtZenq");
var alice = z.MyCertificates.Item(1), bob = z.MyCertificates.Item(2);
function attempt(what, cert) {
  try {
    var sig = cert.SignMessage("pay 5", 4);
    print(what + ": signed " + sig.substr(0, 3));
  } catch (e) {
    print(what + ": " + (e.number >>> 0).toString(16) + " " + e.description);
  }
}
attempt("cancelled", alice);
attempt("wrong passphrase", alice);
attempt("passphrase in the clear", alice);
attempt("bare passphrase", alice);
attempt("unset source", alice);
attempt("right passphrase", alice);
// No answer is left: these would fail if anything asked again.
attempt("again", alice);
attempt("another key of the profile", bob);

var log = host.readText(host.args[0] + "/ui.log");
assert.equal(log.indexOf("tr0ub4dor"), -1, "the passphrase is not in the UI log");
assert.equal(log.indexOf("Tr0ub4dor"), -1, "nor the wrong one");
var lines = log.split("\n");
for (var i = 0; i < lines.length; ++i) {
  if (!lines[i]) continue;
  var v = JSON.parse(lines[i]);
  print(v.kind, JSON.stringify(v.title), v.answer, v.source || "-", v.rejected || v.unavailable || "-", v.origin);
}
print(JSON.parse(lines[0]).text.replace(host.args[0], "WORK"));
