// env: ZENQ_TOKEN_DIR=@WORK@/home/token
// setup: bash @SRC@/envelope_profile.sh @WORK@/pki
// What a page encrypts to a certificate decrypts with it again, through the
// certificate object and through the control, for every cipher and for keys
// in the RSA provider, the maker's SM2 provider and the token; envelopes
// made by openssl cms (the user's record last, base64 in lines) open too.
eval(host.readText("lib/assert.js"));

var z = new ActiveXObject("MirtZenq.MirtZenq");
var my = z.MyCertificates;
var people = [my.Item(1), my.Item(2), my.Item(3)];  // Alice (RSA), Bob (SM2), Tina (SM2, token)
var carol = my.Item(4);
var ciphers = [["default", 0], ["DES", 0x10000], ["3DES", 0x20000], ["AES", 0x40000], ["RC4", 0x80000],
               ["SM4", 0x100000]];
for (var p = 0; p < people.length; p++) {
  var line = [];
  for (var c = 0; c < ciphers.length; c++) {
    var col = z.GetEmptyCertificates();
    col.Add(carol);
    col.Add(people[p]);
    var text = "to " + people[p].CommonName + " with " + ciphers[c][0];
    var env = col.EncryptMessage(text, 4 | ciphers[c][1]);
    assert.equal(people[p].DecryptMessage(env, 1), text, "certificate " + text);
    assert.equal(z.DecryptMessage(env), text, "control " + text);
    // Hex in, base64 out.
    var hex = col.EncryptMessage(text, 8 | ciphers[c][1]);
    assert.equal(z.DecryptMessage(hex, 2 | 4), people[p].DecryptMessage(hex, 2 | 4));
    line.push(ciphers[c][0]);
  }
  print(people[p].CommonName + ": " + line.join(" "));
}

var pki = host.args[0] + "/pki/";
var names = ["des3", "aes128", "aes256", "des", "rc4"];
for (var i = 0; i < names.length; i++) {
  var b64 = host.readText(pki + "cms-" + names[i] + ".b64");
  assert.ok(b64.indexOf("\n") > 0, "lines");
  assert.equal(people[0].DecryptMessage(b64, 1), "made by openssl " + names[i]);
  assert.equal(z.DecryptMessage(b64), "made by openssl " + names[i]);
  print("openssl " + names[i] + ": ok");
}
