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

  // Every certificate with a key signs a text (RSA with SHA-1, SM2 with SM3),
  // detached and with the text inside; anyone verifies it and takes the text
  // and the signer out again.
  var text = "转账 100 元 to account 6222 0000 1234";
  var holders = [];
  for (var e = new Enumerator(zenq.MyCertificates); !e.atEnd(); e.moveNext()) {
    var c = e.item();
    if (!c.KeyContainer) continue;
    holders.push(c);
    var detached = c.SignMessage(text, 4);
    var signer = zenq.VerifySignature(text, detached, 1);
    print("signed by " + c.CommonName + ": " + detached.length + " base64 characters, verified, signer " +
          signer.CommonName);
    var attached = c.SignMessage(text, 4 | 16);
    print("  attached signature carries: " + zenq.GetContentFromSignStr(attached, 1));
    try {
      zenq.VerifySignature("another text", detached, 1);
      print("  another text verified: wrong!");
    } catch (err) {
      print("  another text: 0x" + (err.number >>> 0).toString(16) + " (does not verify)");
    }
  }

  // An envelope to every key holder at once, with SM4 content encryption;
  // the control finds a certificate of the user that opens it.
  if (holders.length) {
    var recipients = zenq.GetEmptyCertificates();
    for (var i = 0; i < holders.length; ++i) recipients.Add(holders[i]);
    var envelope = recipients.EncryptMessage(text, 4 | 0x100000);
    print("envelope to " + recipients.Count + " recipients (SM4)");
    print("  opened: " + zenq.DecryptMessage(envelope, 1));
  }
} catch (err) {
  // Failures arrive as Error objects with the result code and description.
  print("failed: 0x" + (err.number >>> 0).toString(16) + " " + err.description);
  host.exit(1);
}
