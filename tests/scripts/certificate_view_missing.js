// env: ZENQ_LIBRARY_PATH=@WORK@/pki
// zenq-args: --answers ok --ui-log @WORK@/ui.log
// setup: bash @SRC@/../certs/certificate_pki.sh @WORK@/pki chain
// View where the viewer library cannot be found: the failure names the
// library, and nothing is shown.
eval(host.readText("lib/assert.js"));
var c = new ActiveXObject("MirtZenq.Certificate");
c.CreateFromStream(host.readText(host.args[0] + "/pki/leaf.pem"));
var e = assert.fails(function () { c.View(); }, 0x80082002,
                     "0816:\u52a0\u8f7d\u8fd0\u884c\u5e93\u5931\u8d25:0x80082002(00000000)");
assert.equal(e.source, "MirtZenq.Certificate.1");
assert.equal(host.readText(host.args[0] + "/ui.log"), "", "nothing shown");
print("ok");
