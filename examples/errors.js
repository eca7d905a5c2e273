// How failures reach a page: an Error whose number is the result code and
// whose description is the component's own text, "site:message:code(extra)".
//
//   build/zenq run examples/errors.js -- any arguments
print("arguments:", host.args.length ? host.args.join(" ") : "(none)");

var zenq = new ActiveXObject("MirtZenq.MirtZenq");
try {
  zenq.HashData("abc", 0, "", 0, 0x8004);
} catch (err) {
  print("HashData failed");
  print("  number     ", err.number, "= 0x" + (err.number >>> 0).toString(16));
  print("  description", err.description);
  print("  source     ", err.source);
}

try {
  new ActiveXObject("No.Such.Class");
} catch (err) {
  print("ActiveXObject failed:", err.message);
}
