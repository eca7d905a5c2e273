// zenq-args: --answers @WORK@/chosen.pfx,cancel,@WORK@/pki/long/folder-with-a-long-name-01/folder-with-a-long-name-02/folder-with-a-long-name-03/folder-with-a-long-name-04/folder-with-a-long-name-05/folder-with-a-long-name-06/folder-with-a-long-name-07/folder-with-a-long-name-08/folder-with-a-long-name-09/folder-with-a-long-name-10/x.pfx,@WORK@/pki/long/folder-with-a-long-name-01/folder-with-a-long-name-02/folder-with-a-long-name-03/folder-with-a-long-name-04/folder-with-a-long-name-05/folder-with-a-long-name-06/folder-with-a-long-name-07/folder-with-a-long-name-08/folder-with-a-long-name-09/folder-with-a-long-name-10/x.pfx,@WORK@/pki/long/folder-with-a-long-name-01/folder-with-a-long-name-02/folder-with-a-long-name-03/folder-with-a-long-name-04/folder-with-a-long-name-05/folder-with-a-long-name-06/folder-with-a-long-name-07/folder-with-a-long-name-08/folder-with-a-long-name-09/folder-with-a-long-name-10/x.pfx,cancel --ui-log @WORK@/ui.log
// setup: mkdir -p @WORK@/pki/long/folder-with-a-long-name-01/folder-with-a-long-name-02/folder-with-a-long-name-03/folder-with-a-long-name-04/folder-with-a-long-name-05/folder-with-a-long-name-06/folder-with-a-long-name-07/folder-with-a-long-name-08/folder-with-a-long-name-09/folder-with-a-long-name-10
// GetExportPath: an empty name gives an empty path without a dialog; a
// proposed name opens the save dialog with it; a path too long for the
// buffer is taken from the grown second dialog, whatever that answers.
eval(host.readText("lib/assert.js"));

var work = host.args[0];
function rel(path) { return path.split(work).join("@WORK@"); }
var z = new ActiveXObject("MirtZenq.MirtZenq");
assert.equal(z.GetExportPath(""), "");
print(rel(z.GetExportPath("proposed.pfx")));
assert.fails(function () { z.GetExportPath("proposed.pfx"); }, 0x80082001,
             "0699:\u7528\u6237\u53d6\u6d88:0x80082001(00000000)");
print(rel(z.GetExportPath("proposed.pfx")).length);
print(rel(z.GetExportPath("proposed.pfx")), "(second dialog cancelled: the buffer as it was)");
assert.fails(function () { z.GetExportPath("proposed.pfx"); }, 0x80082002, "0701:OS Error:0x80082002(00000000)");
var lines = host.readText(work + "/ui.log").split("\n");
for (var i = 0; i < lines.length; ++i) {
  if (!lines[i]) continue;
  var v = JSON.parse(lines[i]);
  print(v.kind, v.owner, JSON.stringify(v.text), rel(String(v.answer)).length);
}
