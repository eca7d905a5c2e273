// zenq-args: --safety 1 --ui-log @WORK@/ui.log --answers yes,no,cancel,@WORK@/pki/sam.pfx,cancel,@WORK@/pki/missing.pfx,cancel
// setup: bash @SRC@/pkcs12_profile.sh @WORK@/pki
// With safety options set (and no browser), ImportPKCS12 asks before a file
// name it has not had confirmed on this control, owned by the foreground
// window; Yes remembers the name, No and a box without an answer fail. An
// empty name opens the open dialog instead, and no question follows it.
eval(host.readText("lib/assert.js"));

var work = host.args[0];
var pki = work + "/pki/";
var z = new ActiveXObject("MirtZenq.MirtZenq");
print(z.ImportPKCS12(pki + "rita.pfx", "secret", 0).CommonName);
print(z.ImportPKCS12(pki + "rita.pfx", "secret", 0).CommonName, "(asked once)");
assert.fails(function () { z.ImportPKCS12(pki + "sam.pfx", "secret", 0); }, 0x80082003,
             "0469:\u7528\u6237\u53d6\u6d88:0x80082003(00000000)");
assert.fails(function () { z.ImportPKCS12(pki + "sam.pfx", "secret", 0); }, 0x80082004,
             "0473:OS return error:0x80082004(00000000)");
print(z.ImportPKCS12(pki + "rita.pfx", "secret", 0).CommonName, "(still remembered)");
print(z.ImportPKCS12("", "secret", 0).CommonName, "(from the dialog)");
var cancelled = "0456:\u7528\u6237\u53d6\u6d88:0x80082001(00000000)";
assert.fails(function () { z.ImportPKCS12("", "secret", 0); }, 0x80082001, cancelled);
assert.fails(function () { z.ImportPKCS12("", "secret", 0); }, 0x80082001, cancelled, "a missing file is refused");
assert.fails(function () { z.ImportPKCS12("", "secret", 0); }, 0x80082002,
             "0458:OS return error:0x80082002(00000000)", "no answer left: the dialog fails");
// A new control remembers nothing.
var other = new ActiveXObject("MirtZenq.MirtZenq");
assert.fails(function () { other.ImportPKCS12(pki + "rita.pfx", "secret", 0); }, 0x80082004);

var lines = host.readText(work + "/ui.log").split("\n");
for (var i = 0; i < lines.length; ++i) {
  if (!lines[i]) continue;
  var v = JSON.parse(lines[i]);
  var text = (v.text || "").split(work).join("@WORK@");
  var answer = String(v.answer).split(work).join("@WORK@");
  if (v.kind == "message_box") {
    print(v.kind, JSON.stringify(v.title), v.style, v.owner, answer, v.rejected || "");
    print(text);
  } else {
    print(v.kind, v.owner, JSON.stringify(v.filter), v.default_ext, "0x" + (v.flags >>> 0).toString(16), answer,
          (v.rejected || "").split(work).join("@WORK@"));
  }
}
