// A first page script: create the control, read its simple properties, and
// list the user's personal certificates the way a page does.
//
//   build/zenq run examples/hello.js
var zenq = new ActiveXObject("MirtZenq.MirtZenq");

var v = zenq.Version;
print("control version", [v >>> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff].join("."));
print("dialog language", zenq.LangCode);

// The filter narrows what the store properties list; it is one object for
// the life of the control.
var filter = zenq.Filter;
filter.Clear();

try {
  var certs = zenq.MyCertificates;
  print("personal certificates:", certs.Count);
  for (var e = new Enumerator(certs); !e.atEnd(); e.moveNext()) {
    var cert = e.item();
    print(" ", cert.CommonName, "|", cert.Issuer, "|", cert.SerialNumber);
  }
} catch (err) {
  // Failures arrive as Error objects with the result code and description.
  print("cannot list the certificates: 0x" + (err.number >>> 0).toString(16), err.description);
}
