// The main job: what a page does with the user's certificates. `zenq demo`
// runs it on a demo profile of its own (a test root and intermediate, an RSA
// and an SM2 user certificate with their keys in their providers); it also
// runs on any profile:
//
//   build/zenq demo
//   build/zenq run examples/demo.js
var zenq = new ActiveXObject("MirtZenq.MirtZenq");
var verdicts = {
  0: "valid",
  0x800B0101: "expired",
  0x800B010A: "no chain to a trusted root",
  0x800B010C: "revoked",
  0x800B010E: "revocation unknown",
  0x800B0109: "untrusted root"
};
function verdict(code) {
  var name = verdicts[code >>> 0];
  return (name || "not valid") + " (0x" + ("0000000" + (code >>> 0).toString(16)).slice(-8) + ")";
}
function day(d) {
  return d.getFullYear() + "-" + ("0" + (d.getMonth() + 1)).slice(-2) + "-" + ("0" + d.getDate()).slice(-2);
}
var usageBits = [[0x80, "digitalSignature"], [0x40, "nonRepudiation"], [0x20, "keyEncipherment"],
                 [0x10, "dataEncipherment"], [0x08, "keyAgreement"], [0x04, "keyCertSign"], [0x02, "cRLSign"]];
function usage(bits) {
  var out = [];
  for (var i = 0; i < usageBits.length; ++i) if (bits & usageBits[i][0]) out.push(usageBits[i][1]);
  return out.length ? out.join(", ") : "none";
}

// Every certificate of the personal store, with its fields and the verdict on
// its chain.
function show(title, certs) {
  print(title + ": " + certs.Count);
  for (var e = new Enumerator(certs); !e.atEnd(); e.moveNext()) {
    var c = e.item();
    print("  " + c.CommonName);
    print("    subject     " + c.Subject);
    print("    issuer      " + c.Issuer);
    print("    serial      " + c.SerialNumber);
    print("    valid       " + day(c.ValidFrom) + " to " + day(c.ValidTo));
    print("    key usage   " + usage(c.KeyUsage));
    print("    provider    " + (c.CSP || "(no key)") + (c.KeyContainer ? " / " + c.KeyContainer : ""));
    print("    verify      " + verdict(c.Verify()));
  }
}

try {
  var filter = zenq.Filter;
  show("personal certificates", zenq.MyCertificates);

  // The filter narrows the listing: a pattern between slashes ("/c" ignores
  // letter case), or exact texts for the serial number and the provider.
  filter.Subject = "/sm2/c";
  show("subject matching /sm2/c", zenq.MyCertificates);
  filter.Clear();
  filter.CSP = "Microsoft Enhanced Cryptographic Provider v1.0";
  show("keys in the Microsoft Enhanced provider", zenq.MyCertificates);
  filter.Clear();
  filter.SerialNumber = "1002";
  show("serial number 1002", zenq.MyCertificates);
  filter.Clear();
} catch (err) {
  // Failures arrive as Error objects with the result code and description.
  print("failed: 0x" + (err.number >>> 0).toString(16) + " " + err.description);
  host.exit(1);
}
