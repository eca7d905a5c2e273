// setup: bash @SRC@/verify_sm2_chain.sh @WORK@/pki
// Verify on SM2 chains: a certificate signed the standard way (SM3 with the
// default identity) verifies, one signed with no identity by an older tool
// keeps verifying, one signed with another identity does not.
eval(host.readText("lib/assert.js"));
var pki = host.args[0] + "/pki/";
var names = ["root", "std", "old", "other"];
for (var i = 0; i < names.length; ++i) {
  var c = new ActiveXObject("MirtZenq.Certificate");
  c.CreateFromStream(host.readText(pki + names[i] + ".pem"));
  var ret = c.Verify(0);
  print(names[i] + ":", ret === 0 ? "0" : "0x" + (ret >>> 0).toString(16));
}
