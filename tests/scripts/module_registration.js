// zenq-args: --no-register
// setup: bash @SRC@/module_registration.sh @WORK@/reg
// zenq register writes the module's classes and type library into the
// user's profile database (sqlite3 shows them), unregister removes them but
// the CLSID, Interface and TypeLib roots, and register --machine writes the
// machine's; the page then creates the control through that registration.
var lines = host.readText(host.args[0] + "/reg/registry.txt").split("\n");
for (var i = 0; i < lines.length; ++i) if (lines[i]) print(lines[i]);
var z = new ActiveXObject("MirtZenq.MirtZenq");
print(z.LangCode);
