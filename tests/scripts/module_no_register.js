// zenq-args: --no-register
// Without registration neither classes root knows the control: the creation
// fails as a browser reports it. The platform's own classes are always there.
eval(host.readText("lib/assert.js"));

var e = assert.fails(function () { new ActiveXObject("MirtZenq.MirtZenq"); }, 0x800A01AD,
                     "Automation server can't create object");
assert.equal(typeof e.lineNumber, "number");
var re = new ActiveXObject("VBScript.RegExp");
re.Pattern = "^a+$";
assert.ok(re.Test("aaa"));
print("ok");
