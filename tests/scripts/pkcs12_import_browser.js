// zenq-args: --host-path /opt/browser/iexplore.exe --answers "" --ui-log @WORK@/ui.log
// setup: bash @SRC@/pkcs12_profile.sh @WORK@/pki
// ImportPKCS12 asks only when safety options are set: inside a browser whose
// container set none, a named file is imported without a question.
eval(host.readText("lib/assert.js"));

var z = new ActiveXObject("MirtZenq.MirtZenq");
print(z.ImportPKCS12(host.args[0] + "/pki/rita.pfx", "secret", 0).CommonName);
print(z.ImportPKCS12(host.args[0] + "/pki/sam.pfx", "secret", 0).CommonName);
assert.equal(host.readText(host.args[0] + "/ui.log"), "", "no box");
