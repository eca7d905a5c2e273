// script-args: first 中文 --not-an-option
// print, host.args and text files, in UTF-8.
eval(host.readText("lib/assert.js"));

var work = host.args[0];
assert.equal(host.args.length, 4);
assert.equal(host.args[1], "first");
assert.equal(host.args[2], "\u4e2d\u6587");
assert.equal(host.args[3], "--not-an-option");

var text = "\u8bc1\u4e66\u52a9\u624b \ud83d\udd12\nline 2\n";
host.writeText(work + "/out.txt", text);
assert.equal(host.readText(work + "/out.txt"), text, "round trip");
host.writeText(work + "/out.txt", "shorter");
assert.equal(host.readText(work + "/out.txt"), "shorter", "replaced, not appended");
assert.fails(function () { host.readText(work + "/missing.txt"); }, 0x80070002);

print("\u8bc1\u4e66\u52a9\u624b", 1.5, null, undefined, [1, 2]);
print(new ActiveXObject("MirtZenq.CertFilter"));
