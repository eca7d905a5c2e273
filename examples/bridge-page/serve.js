// Serves the example page and the page library over HTTPS on 127.0.0.1:
//   openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=127.0.0.1 \
//     -addext subjectAltName=IP:127.0.0.1 -keyout key.pem -out cert.pem
//   node examples/bridge-page/serve.js key.pem cert.pem [PORT]
// then open https://127.0.0.1:PORT/ in the browser with the extension.
"use strict";
const fs = require("fs");
const https = require("https");
const path = require("path");

const [keyFile, certFile, port = "8443"] = process.argv.slice(2);
if (!keyFile || !certFile) {
  console.error("usage: node serve.js KEY.pem CERT.pem [PORT]");
  process.exit(2);
}
const files = {
  "/": [path.join(__dirname, "index.html"), "text/html"],
  "/zenq.js": [path.join(__dirname, "../../bridge/page/zenq.js"), "text/javascript"],
};
https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) }, (req, res) => {
  const f = files[req.url.split("?")[0]];
  if (!f) { res.writeHead(404); res.end(); return; }
  res.writeHead(200, { "content-type": f[1] + "; charset=utf-8" });
  res.end(fs.readFileSync(f[0]));
}).listen(Number(port), "127.0.0.1", () => console.log(`https://127.0.0.1:${port}/`));
