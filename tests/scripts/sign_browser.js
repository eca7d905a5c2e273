// zenq-args: --host-path /opt/browser/firefox.exe --answers ok,cancel,ok,ok,ok,cancel,ok,ok --ui-log @WORK@/ui.log
// setup: bash @SRC@/sign_profile.sh @WORK@/pki
// Inside a browser SignMessage shows the confirmation dialog with the text as
// the page passed it (the not-plain-text sentence for base64 and hex input),
// FUNCOPT_NOALERT suppresses it, Cancel fails with no signature; SignMessageEx
// asks only when bFlag is true; a certificate listed after LangCode = "EN"
// gets the English template, one listed before keeps the Chinese one;
// SignLogonData never asks.
eval(host.readText("lib/assert.js"));

var z = new ActiveXObject("MirtZenq.MirtZenq");
var alice = z.MyCertificates.Item(1);
var cancelled = "0568:\u7528\u6237\u53d6\u6d88:0x80082002(00000000)";
var sig = alice.SignMessage("\u652f\u4ed8 100 \u5143");  // default options: base64, detached
assert.ok(/^MII[A-Za-z0-9+\/=]+$/.test(sig), "one line of base64");
assert.fails(function () { alice.SignMessage("pay 5", 4); }, 0x80082002, cancelled);
alice.SignMessage("cGF5", 1 | 4);   // base64 input
alice.SignMessage("706179", 2 | 8);  // hex input
alice.SignMessage("silent", 0x80000000 | 4);
// SignMessageEx: bFlag decides, in a browser too.
alice.SignMessageEx("no flag", 4, false);
alice.SignMessageEx("flagged", 4, true);
assert.fails(function () { alice.SignMessageEx("flagged", 4, true); }, 0x80082002,
             "2033:\u7528\u6237\u53d6\u6d88:0x80082002(00000000)");
alice.SignMessageEx("flagged, no alert", 0x80000000 | 0, true);
var logon = alice.SignLogonData("LOGONDATA:123");
assert.ok(/^[0-9a-f]+$/.test(logon), "lower-case hexadecimal by default");

z.LangCode = "EN";
var english = z.MyCertificates.Item(1);
english.SignMessage("", 2);  // hex input: the Chinese sentence in the English template
alice.SignMessage("still Chinese");

var lines = host.readText(host.args[0] + "/ui.log").split("\n");
for (var i = 0; i < lines.length; ++i) {
  if (!lines[i]) continue;
  var v = JSON.parse(lines[i]);
  print(v.kind, v.template, JSON.stringify(v.title), v.owner, v.answer);
  print("  " + v.label);
  print("  " + v.text);
}
