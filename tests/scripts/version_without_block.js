// env: LD_LIBRARY_PATH=@WORK@/lib
// setup: bash @SRC@/module_without_version.sh @WORK@/lib
// Version reads the block from the module's own file, not from memory: with
// the block gone from the file it returns the system's error value, a code
// the page takes for success, and writes no version.
eval(host.readText("lib/assert.js"));

var z = new ActiveXObject("MirtZenq.MirtZenq");
assert.equal(z.Version, 0, "no version without the block");
assert.equal(z["[DISPID=7]"], 0, "by identifier");
// The rest of the control is unaffected.
assert.equal(z.LangCode, "CN");
print("ok");
