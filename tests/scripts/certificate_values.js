// env: TZ=CST-8
// setup: openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout @WORK@/key.pem -out @WORK@/cert.pem -subj /CN=ZenqTest/O=Zenq -days 30 -set_serial 4660
// Values a real certificate object hands to a page: strings, numbers and
// local-time dates that agree with the script's own clock in any zone.
eval(host.readText("lib/assert.js"));

var cert = new ActiveXObject("MirtZenq.Certificate");
assert.equal(cert.CreateFromStream(host.readText(host.args[0] + "/cert.pem")), undefined, "no result");
assert.equal(typeof cert.Subject, "string");
assert.equal(cert.CommonName, "ZenqTest");
assert.equal(typeof cert.KeyUsage, "number");

var from = cert.ValidFrom, to = cert.ValidTo;
assert.ok(from instanceof Date && to instanceof Date, "dates");
assert.equal((to - from) / 86400000, 30, "days of validity");
// Made a moment ago: the validity starts now on this clock (the zone is
// eight hours off UTC, so a date read in the wrong zone would be far off).
assert.ok(Math.abs(Date.now() - from.getTime()) < 10 * 60 * 1000, "starts now: " + from);
assert.equal(from.getMilliseconds(), 0, "automation dates carry no milliseconds");

// A certificate object goes back into a collection as itself.
var certs = new ActiveXObject("MirtZenq.MirtZenq").GetEmptyCertificates();
certs.Add(cert);
assert.equal(certs.Item(1).CommonName, "ZenqTest");
for (var e = new Enumerator(certs); !e.atEnd(); e.moveNext()) assert.equal(e.item().CommonName, "ZenqTest");
print("ok");
