// zenq-args: --param LangCode=en --param Other=1
// The page's parameters reach the control through its property bag:
// LangCode=en selects English (any letter case); a control without the
// parameter in its markup is still loaded with the page's parameters here,
// as every control of the page is.
eval(host.readText("lib/assert.js"));

var z = new ActiveXObject("MirtZenq.MirtZenq");
assert.equal(z.LangCode, "EN");
assert.equal(new ActiveXObject("MirtZenq.MirtZenqExt").LangCode, "EN");
z.LangCode = "CN";
assert.equal(z.LangCode, "CN", "the page can still change it");
print("ok");
