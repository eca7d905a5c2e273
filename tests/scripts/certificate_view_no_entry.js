// env: ZENQ_LIBRARY_PATH=@WORK@/pki/viewer-no-entry
// zenq-args: --answers ok --ui-log @WORK@/ui.log
// setup: bash @SRC@/../certs/certificate_pki.sh @WORK@/pki chain viewer-no-entry
// View where a library of the viewer's name lacks its entry point.
eval(host.readText("lib/assert.js"));
var c = new ActiveXObject("MirtZenq.Certificate");
c.CreateFromStream(host.readText(host.args[0] + "/pki/leaf.pem"));
var e = assert.fails(function () { c.View(); }, 0x80082003,
                     "0823:\u52a0\u8f7d\u8fd0\u884c\u5e93\u5931\u8d25:0x80082003(00000000)");
assert.equal(e.source, "MirtZenq.Certificate.1");
assert.equal(host.readText(host.args[0] + "/ui.log"), "", "nothing shown");
print("ok");
