// env: ZENQ_TOKEN_DIR=@WORK@/home/token
// setup: bash @SRC@/envelope_profile.sh @WORK@/pki
// The file methods: EncryptFileEx writes the envelope raw, as base64 or as
// hexadecimal; DecryptFileEx of either entry point reads any of them and
// writes the raw plaintext, whatever the output bits; the file failures keep
// their rows, and a failed build writes no file.
eval(host.readText("lib/assert.js"));

var z = new ActiveXObject("MirtZenq.MirtZenq");
var alice = z.MyCertificates.Item(1), tina = z.MyCertificates.Item(3);
var col = z.GetEmptyCertificates();
col.Add(alice);
col.Add(tina);
var w = host.args[0] + "/";
host.writeText(w + "plain.txt", "file text\nsecond line");

var forms = [["raw", 0, 0], ["base64", 4, 1], ["hex", 8, 2]];
for (var i = 0; i < forms.length; i++) {
  var f = forms[i];
  assert.equal(col.EncryptFileEx(w + "plain.txt", w + "env." + f[0], f[1] | 0x100000), true);
  assert.equal(alice.DecryptFileEx(w + "env." + f[0], w + "a." + f[0], f[2] | 4), true);
  assert.equal(host.readText(w + "a." + f[0]), "file text\nsecond line", "certificate " + f[0]);
  assert.equal(z.DecryptFileEx(w + "env." + f[0], w + "z." + f[0], f[2] | 8), true);
  assert.equal(host.readText(w + "z." + f[0]), "file text\nsecond line", "control " + f[0]);
  assert.equal(tina.DecryptFileEx(w + "env." + f[0], w + "t." + f[0], f[2]), true);
  assert.equal(host.readText(w + "t." + f[0]), "file text\nsecond line", "token " + f[0]);
  print(f[0] + ": ok");
}
var b64 = host.readText(w + "env.base64");
assert.ok(/^[A-Za-z0-9+\/]+=*$/.test(b64), "base64 without terminator");

function exists(path) {
  try {
    host.readText(path);
    return true;
  } catch (e) {
    return false;
  }
}
function fails(f, code, text) {
  assert.fails(f, code, text);
  print(text);
}
fails(function () { col.EncryptFileEx(w + "missing.txt", w + "x", 4); }, 0x80082001,
      "1546:\u8bfb\u53d6\u6587\u4ef6\u5931\u8d25:0x80082001(00000000)");
fails(function () { col.EncryptFileEx(w + "plain.txt", w + "no/dir/x", 4); }, 0x80082002,
      "1590:\u5199\u5165\u6587\u4ef6\u5931\u8d25:0x80082002(00000000)");
var bad = z.GetEmptyCertificates();
bad.Add(alice);
bad.Add(z.Filter);
fails(function () { bad.EncryptFileEx(w + "plain.txt", w + "never", 4); }, 0x80082003,
      "1570:\u52a0\u5bc6\u6587\u4ef6\u5931\u8d25:0x80082003(00000000)");
assert.ok(!exists(w + "never"), "no file");
fails(function () { alice.DecryptFileEx(w + "missing", w + "x", 0); }, 0x80082001,
      "2558:\u8bfb\u53d6\u6587\u4ef6\u5931\u8d25:0x80082001(00000000)");
fails(function () { alice.DecryptFileEx(w + "env.raw", w + "no/dir/x", 0); }, 0x80082003,
      "2584:\u5199\u5165\u6587\u4ef6\u5931\u8d25:0x80082003(00000000)");
fails(function () { z.DecryptFileEx(w + "missing", w + "x", 0); }, 0x80082001,
      "0616:\u8bfb\u53d6\u6587\u4ef6\u5931\u8d25:0x80082001(00000000)");
fails(function () { z.DecryptFileEx(w + "env.raw", w + "no/dir/x", 0); }, 0x80082003,
      "0655:\u5199\u5165\u6587\u4ef6\u5931\u8d25:0x80082003(00000000)");
fails(function () { z.DecryptFileEx(w + "plain.txt", w + "never", 0); }, 0x80083001,
      "1050:\u89e3\u7801PKCS7\u5931\u8d25:0x80083001(00000000)");
assert.ok(!exists(w + "never"), "no file");
