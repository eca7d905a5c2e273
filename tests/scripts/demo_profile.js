// env: ZENQ_HOME=@WORK@/xdg/zenq-demo ZENQ_MACHINE_HOME=@WORK@/xdg/zenq-demo/machine
// setup: bash @SRC@/demo_run.sh @WORK@
// zenq demo on a fresh data folder: it makes its profile once (in
// $XDG_DATA_HOME/zenq-demo, or the folder --profile names) and lists the
// demo certificates with and without a filter, their fields and verdicts.
// This script then runs on the profile the demo made.
eval(host.readText("lib/assert.js"));
var work = host.args[0];
function masked(name) {
  return host.readText(work + "/" + name)
      .replace(/^demo profile: .*?( \(made now\))?$/m, "demo profile: <folder>$1")
      .replace(/\d{4}-\d\d-\d\d to \d{4}-\d\d-\d\d/g, "<date> to <date>");
}
var first = masked("demo-1.txt"), second = masked("demo-2.txt");
print(first);
assert.equal(second, first.replace(" (made now)", ""), "the second run reuses the profile");
assert.equal(masked("demo-named.txt"), first, "--profile, relative to no folder in particular");

// The profile: both user certificates in MY with their keys' providers, the
// root and intermediate in ROOT and CA (so the chains verify).
var z = new ActiveXObject("MirtZenq.MirtZenq");
var my = z.MyCertificates;
assert.equal(my.Count, 2);
assert.equal(my.Item(1).KeyContainer, "zenq-demo-rsa");
assert.equal(my.Item(2).CSP, "Velmocorp Cryptographic Service Provider v1.0.0");
for (var i = 1; i <= 2; ++i) {
  var c = my.Item(i);
  assert.equal(c.Verify(), 0, c.CommonName);
  assert.ok(c.ValidTo > new Date(), "valid now");
}
