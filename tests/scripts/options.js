// zenq-args: --host-path /opt/browser/iexplore.exe --safety 1 --answers yes,no --ui-log @WORK@/ui.log --foreground other --param LangCode=EN
// Every option of the host is accepted; the UI log exists from the start.
eval(host.readText("lib/assert.js"));
assert.equal(host.readText(host.args[0] + "/ui.log"), "", "an empty log");
print("ok");
