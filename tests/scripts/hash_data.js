// HashData computes nothing and fails with its recorded description and
// the control's programmatic identifier as source.
eval(host.readText("lib/assert.js"));

var z = new ActiveXObject("MirtZenq.MirtZenqExt");
var e = assert.fails(function () { z.HashData("abc", 0, "", 0, 0x8004); }, 0x80082002,
                     "1706:testmsg:0x80082002(00000000)");
assert.equal(e.source, "MirtZenq.MirtZenqExt.1", "source");
assert.ok(e instanceof Error, "an Error");
// Every argument is required.
assert.fails(function () { z.HashData("abc"); }, 0x8002000E);
print("ok");
