// env: ZENQ_TOKEN_DIR=@WORK@/home/token
// setup: bash @SRC@/envelope_profile.sh @WORK@/pki
// EncryptMessage as a page sees it: the envelope's structure and sizes for
// each cipher choice (read from its hexadecimal form), one record per member
// in DER order, fresh session keys and IVs per call, an empty collection,
// and the one line of base64 of the default flags.
eval(host.readText("lib/assert.js"));

function bytes(hex) {
  var out = [];
  for (var i = 0; i < hex.length; i += 2) out.push(parseInt(hex.substr(i, 2), 16));
  return out;
}
function hexOf(b, from, to) {
  var s = "";
  for (var i = from; i < to; i++) s += (b[i] < 16 ? "0" : "") + b[i].toString(16);
  return s;
}
// The element at b[at]: tag, content start and end.
function element(b, at) {
  var tag = b[at], len = b[at + 1], start = at + 2;
  if (len & 0x80) {
    var n = len & 0x7f;
    len = 0;
    for (var i = 0; i < n; i++) len = len * 256 + b[start + i];
    start += n;
  }
  return {tag: tag, at: at, start: start, end: start + len};
}
function children(b, e) {
  var out = [];
  for (var at = e.start; at < e.end; at = out[out.length - 1].end) out.push(element(b, at));
  return out;
}
function envelopeOf(hex) {
  var b = bytes(hex);
  var ci = element(b, 0);
  assert.equal(ci.end, b.length, "one ContentInfo");
  var top = children(b, ci);
  assert.equal(hexOf(b, top[0].start, top[0].end), "2a864886f70d010703", "envelopedData");
  assert.equal(top[1].tag, 0xa0);
  var ed = children(b, children(b, top[1])[0]);
  assert.equal(hexOf(b, ed[0].at, ed[0].end), "020100", "version 0");
  assert.equal(ed[1].tag, 0x31, "recipient set");
  var records = children(b, ed[1]).map(function (r) {
    var f = children(b, r);
    var ias = children(b, f[1]);
    var alg = children(b, f[2]);
    return {version: hexOf(b, f[0].at, f[0].end), serial: hexOf(b, ias[1].start, ias[1].end),
            alg: hexOf(b, alg[0].start, alg[0].end), param: hexOf(b, alg[1].at, alg[1].end),
            keyLength: f[3].end - f[3].start, der: hexOf(b, r.at, r.end), enc: f[3], bytes: b};
  });
  var eci = children(b, ed[2]);
  assert.equal(hexOf(b, eci[0].start, eci[0].end), "2a864886f70d010701", "data");
  var ca = children(b, eci[1]);
  assert.equal(ca[1].tag, 0x04, "IV parameter");
  assert.equal(eci[2].tag, 0x80, "[0] IMPLICIT encryptedContent");
  return {records: records, oid: hexOf(b, ca[0].start, ca[0].end), iv: hexOf(b, ca[1].start, ca[1].end),
          content: eci[2].end - eci[2].start};
}

var z = new ActiveXObject("MirtZenq.MirtZenq");
var my = z.MyCertificates;
var alice = my.Item(1), bob = my.Item(2);
var col = z.GetEmptyCertificates();
col.Add(bob);
col.Add(alice);

var ciphers = [
  ["default", 0, "2a864886f70d0307", 8, 8],
  ["DES", 0x10000, "2b0e030207", 8, 8],
  ["3DES", 0x20000, "2a864886f70d0307", 8, 8],
  ["AES", 0x40000, "608648016503040102", 16, 16],
  ["RC4", 0x80000, "2a864886f70d0304", 0, 1],
  ["SM4", 0x100000, "534d533400", 0, 16],
  ["DES|AES", 0x50000, "2a864886f70d0307", 8, 8]
];
var messages = ["", "12345", "12345678"];
for (var i = 0; i < ciphers.length; i++) {
  var c = ciphers[i], sizes = [];
  for (var m = 0; m < messages.length; m++) {
    var e = envelopeOf(col.EncryptMessage(messages[m], 8 | c[1]));
    assert.equal(e.oid, c[2], c[0] + " algorithm");
    assert.equal(e.iv.length / 2, c[3], c[0] + " IV");
    sizes.push(e.content);
    assert.equal(e.records.length, 2);
    // DER order: the encoded records ascending.
    assert.ok(e.records[0].der < e.records[1].der, "SET OF order");
    for (var r = 0; r < 2; r++) {
      var rec = e.records[r];
      assert.equal(rec.version, "020100");
      assert.equal(rec.param, "0500", "NULL parameters");
      if (rec.serial == "0a") {
        assert.equal(rec.alg, "2a864886f70d010101", "rsaEncryption");
        assert.equal(rec.keyLength, 256, "RSA-2048 block");
      } else {
        assert.equal(rec.serial, "0b");
        assert.equal(rec.alg, "2a811ccf5501822d", "SM2");
        var parts = children(rec.bytes, element(rec.bytes, rec.enc.start));
        assert.equal(parts.length, 4, "x1, y1, C3, C2");
        assert.equal(parts[2].end - parts[2].start, 32, "C3");
        if (m == 1) print(c[0] + " C2 " + (parts[3].end - parts[3].start));
      }
    }
  }
  print(c[0] + " content " + sizes.join(" "));
}

// Fresh session key and IV per call.
var one = envelopeOf(col.EncryptMessage("same", 8 | 0x40000)), two = envelopeOf(col.EncryptMessage("same", 8 | 0x40000));
assert.ok(one.iv != two.iv, "IV");
assert.ok(one.records[0].der != two.records[0].der, "key record");

// No members: a valid envelope with an empty recipient set.
var none = envelopeOf(z.GetEmptyCertificates().EncryptMessage("nobody", 8));
assert.equal(none.records.length, 0);
assert.equal(none.content, 8);

// The default flags: one line of base64.
var b64 = col.EncryptMessage("default flags");
assert.ok(/^[A-Za-z0-9+\/]+=*$/.test(b64), "one line of base64");
print("ok");
