// zenq-args: --param LangCode=EN --host-path /opt/browser/iexplore.exe --answers ok,ok --ui-log @WORK@/ui.log
// setup: bash @SRC@/sign_profile.sh @WORK@/pki
// A page whose object markup carries LangCode = EN gets the English signing
// dialog for the certificates it lists; after the page sets LangCode to CN,
// certificates listed then get the Chinese one.
eval(host.readText("lib/assert.js"));

var z = new ActiveXObject("MirtZenq.MirtZenq");
z.MyCertificates.Item(1).SignMessage("from markup");
z.LangCode = "CN";
z.MyCertificates.Item(1).SignMessage("after the page's change");
var lines = host.readText(host.args[0] + "/ui.log").split("\n");
for (var i = 0; i < lines.length; ++i) {
  if (!lines[i]) continue;
  var v = JSON.parse(lines[i]);
  print(v.kind, v.template, JSON.stringify(v.title), v.answer);
}
