// The browser bridge end to end: headless Chromium with the extension, the
// native host (build/zenq) found through a manifest in the browser's
// profile, pages on a local HTTPS server, the demo profile's certificates,
// and the prompts answered from the host's scripted answers.
//
//   node tests/bridge/run.js ZENQ_BINARY
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const https = require("https");
const http = require("http");
const { execFileSync } = require("child_process");
const puppeteer = require("puppeteer-core");

const zenq = path.resolve(process.argv[2] || "build/zenq");
const root = path.resolve(__dirname, "../..");
const work = fs.mkdtempSync(path.join(os.tmpdir(), "zenq-bridge-"));
const profile = path.join(work, "profile");
const browserProfile = path.join(work, "browser");
const uiLog = path.join(work, "ui.log");

const NOT_APPROVED = 0x80bd0001 | 0, BAD_MESSAGE = 0x80bd0002 | 0, TOO_LARGE = 0x80bd0003 | 0;
const UNKNOWN_OBJECT = 0x80bd0004 | 0, FILE_REFUSED = 0x80bd0005 | 0;

let failures = 0;
function check(ok, what, detail) {
  console.log((ok ? "ok   " : "FAIL ") + what + (ok || detail === undefined ? "" : ": " + JSON.stringify(detail)));
  if (!ok) failures++;
}
function run(cmd, args, opts = {}) {
  return execFileSync(cmd, args, Object.assign({ encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] }, opts));
}
function uiEntries() {
  if (!fs.existsSync(uiLog)) return [];
  return fs.readFileSync(uiLog, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
}
function hostPids() {
  const pids = [];
  for (const d of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const argv = fs.readFileSync(`/proc/${d}/cmdline`, "utf8").split("\0");
      if (argv[0] === zenq && (argv[1] || "").startsWith("chrome-extension://")) pids.push(Number(d));
    } catch (e) { /* gone */ }
  }
  return pids;
}
function rssKb(pid) {
  const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) : -1;
}
function cmsVerify(signatureBase64, content) {
  const sig = path.join(work, "sig.der"), msg = path.join(work, "msg.bin");
  fs.writeFileSync(sig, Buffer.from(signatureBase64, "base64"));
  const args = ["cms", "-verify", "-noverify", "-binary", "-inform", "DER", "-in", sig, "-out", path.join(work, "out.bin")];
  if (content !== undefined) { fs.writeFileSync(msg, content); args.push("-content", msg); }
  try { run("openssl", args); } catch (e) { return null; }
  return fs.readFileSync(path.join(work, "out.bin"));
}

async function main() {
  // The demo profile: a root, an intermediate, an RSA and an SM2 user.
  run(zenq, ["demo", "--profile", profile]);
  const env = Object.assign({}, process.env, { ZENQ_HOME: profile, ZENQ_MACHINE_HOME: path.join(profile, "machine") });
  run(zenq, ["bridge", "install", "--profile-dir", browserProfile], { env });

  // Files the page may only propose: the user's choices come from the answers.
  const doc = path.join(work, "document.txt");
  fs.writeFileSync(doc, "a document to sign\n");
  const link = path.join(work, "link.txt");
  fs.symlinkSync(doc, link);

  const answers = [
    "yes",            // https://127.0.0.1: always allow
    "ok", "ok",       // the signing dialogs of the RSA and the SM2 certificate
    doc, "yes",       // SignFile: the open dialog, then the signing question
    link,             // SignFile: a link is refused, nothing asked after it
    "cancel",         // https://localhost: deny
    "ok",             // the example page's signature
  ];
  env.ZENQ_BRIDGE_TEST_ANSWERS = answers.join(",");
  env.ZENQ_BRIDGE_TEST_UI_LOG = uiLog;
  env.ZENQ_UI = "scripted";

  // The pages: one HTTPS server (approved as 127.0.0.1, unapproved as
  // localhost) and a plain HTTP one.
  run("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                  "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                  "-keyout", path.join(work, "tls.key"), "-out", path.join(work, "tls.pem")]);
  const files = {
    "/zenq.js": [path.join(root, "bridge/page/zenq.js"), "text/javascript"],
    "/page.html": [path.join(__dirname, "pages/page.html"), "text/html"],
    "/example.html": [path.join(root, "examples/bridge-page/index.html"), "text/html"],
  };
  const serve = (req, res) => {
    const f = files[req.url.split("?")[0]];
    if (!f) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { "content-type": f[1] + "; charset=utf-8" });
    res.end(fs.readFileSync(f[0]));
  };
  const tls = https.createServer({ key: fs.readFileSync(path.join(work, "tls.key")), cert: fs.readFileSync(path.join(work, "tls.pem")) }, serve);
  const plain = http.createServer(serve);
  await new Promise((r) => tls.listen(0, "127.0.0.1", r));
  await new Promise((r) => plain.listen(0, "127.0.0.1", r));
  const approved = `https://127.0.0.1:${tls.address().port}`;
  const unapproved = `https://localhost:${tls.address().port}`;
  const insecure = `http://127.0.0.1:${plain.address().port}`;

  const ext = path.join(root, "bridge/extension");
  const args = [`--load-extension=${ext}`, `--disable-extensions-except=${ext}`, "--ignore-certificate-errors",
                "--host-resolver-rules=MAP localhost 127.0.0.1"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    userDataDir: browserProfile,
    ignoreDefaultArgs: ["--disable-extensions"],
    args,
    env,
  });
  try {
    await scenarios(browser, { approved, unapproved, insecure, doc, env });
  } finally {
    await browser.close();
    tls.close();
    plain.close();
  }
  // The host ends with the browser.
  for (let i = 0; i < 50 && hostPids().length; ++i) await new Promise((r) => setTimeout(r, 100));
  check(hostPids().length === 0, "the host ends when the browser closes its connection");
  const manifest = path.join(browserProfile, "NativeMessagingHosts", "com.zenq.bridge.json");
  const written = JSON.parse(fs.readFileSync(manifest, "utf8"));
  check(written.path === zenq && written.allowed_origins.length === 1, "the manifest names the host and the one extension", written);
  run(zenq, ["bridge", "uninstall", "--profile-dir", browserProfile], { env: process.env });
  check(!fs.existsSync(manifest), "zenq bridge uninstall removes the manifest");
  if (!failures) fs.rmSync(work, { recursive: true, force: true });
  console.log(failures ? `bridge: ${failures} failed (work folder ${work})` : "bridge: all passed");
  process.exit(failures ? 1 : 0);
}

async function open(browser, url) {
  const page = await browser.newPage();
  page.on("pageerror", (e) => console.log("page error: " + e.message));
  await page.goto(url + "/page.html");
  return page;
}

// Runs fn in the page; a rejection comes back as {number, description}.
function attempt(page, fn, ...args) {
  return page.evaluate(async (src, args) => {
    try { return { value: await (0, eval)(src)(...args) }; }
    catch (e) { return { number: e.number, description: e.description || String(e) }; }
  }, fn.toString(), args);
}

async function scenarios(browser, { approved, unapproved, insecure, doc, env }) {
  // An approved origin lists, signs with RSA and SM2, and verifies.
  const good = await open(browser, approved);
  const listed = await attempt(good, async (message) => {
    const zenq = await Zenq.create("MirtZenq.MirtZenq");
    window.zenq = zenq;
    const certs = await zenq.MyCertificates;
    const out = { count: await certs.Count, certs: [] };
    for await (const cert of certs) {
      const item = { name: await cert.CommonName, csp: await cert.CSP, validTo: (await cert.ValidTo).getFullYear() };
      item.signature = await cert.SignMessage(message);
      const signer = await zenq.VerifySignature(message, item.signature);
      item.signer = await signer.CommonName;
      item.pem = await cert.GetEncodedCert();
      out.certs.push(item);
    }
    window.certHandle = (await certs.Item(1));
    out.first = await (await certs(1)).CommonName;  // the default member
    return out;
  }, "hello through the bridge");
  check(listed.value && listed.value.count === 2, "an approved origin lists the demo profile's certificates", listed);
  const byName = {};
  for (const c of (listed.value || { certs: [] }).certs) byName[c.name] = c;
  const rsa = byName["Demo RSA User"], sm2 = byName["Demo SM2 User"];
  check(rsa && sm2, "the RSA and the SM2 certificate are both listed", Object.keys(byName));
  check(listed.value && listed.value.first === (listed.value.certs[0] || {}).name, "certs(1) reads the default member");
  check(rsa && rsa.signer === "Demo RSA User" && sm2 && sm2.signer === "Demo SM2 User",
        "VerifySignature through the bridge names the signers", [rsa && rsa.signer, sm2 && sm2.signer]);
  check(rsa && cmsVerify(rsa.signature, "hello through the bridge") !== null, "openssl cms verifies the RSA signature");

  const signs = uiEntries().filter((e) => e.kind === "sign_dialog");
  check(signs.length === 2 && signs.every((e) => e.answer === "ok"), "each signature was confirmed in the signing dialog", signs);
  const approval = uiEntries()[0] || {};
  check(approval.kind === "message_box" && approval.text.includes(approved), "the approval question names the origin", approval);

  // File members take the user's choice; the page's name is only proposed.
  const signedFile = await attempt(good, async () => {
    const certs = await window.zenq.MyCertificates;
    for await (const cert of certs) if ((await cert.CommonName) === "Demo RSA User") return cert.SignFile("../../etc/passwd");
  });
  const openDialog = uiEntries().find((e) => e.kind === "open_file") || {};
  check(openDialog.text === "passwd", "the open dialog proposes only the page's file name", openDialog);
  check(signedFile.value && String(cmsVerify(signedFile.value)) === "a document to sign\n",
        "SignFile signs the file the user chose", signedFile);
  const viaLink = await attempt(good, async () => {
    const certs = await window.zenq.MyCertificates;
    return (await certs.Item(1)).SignFile("x.txt");
  });
  check(viaLink.number === FILE_REFUSED, "a symbolic link chosen as the file is refused", viaLink);

  // Larger than one native message, both ways: a 1.2 MB message signed with
  // the content inside.
  const big = "0123456789abcdef".repeat(75000);
  const bigSig = await attempt(good, async (big) => {
    const certs = await window.zenq.MyCertificates;
    for await (const cert of certs)
      if ((await cert.CommonName) === "Demo RSA User") return cert.SignMessageEx(big, 4 | 16, false);
  }, big);
  check(bigSig.value && bigSig.value.length > 1500000, "a result over 1 MB arrives whole", bigSig.value ? bigSig.value.length : bigSig);
  check(bigSig.value && String(cmsVerify(bigSig.value)) === big, "the 1.2 MB content signed inside verifies with openssl");
  const tooBig = await attempt(good, async () => window.zenq.GetContentFromSignStr("A".repeat(20 * 1024 * 1024), 0));
  check(tooBig.number === TOO_LARGE, "an argument over the bridge's limit is refused", tooBig);

  // An unapproved origin: denied at the question, then refused without one.
  const before = uiEntries().length;
  const stranger = await open(browser, unapproved);
  const denied = await attempt(stranger, async () => Zenq.create("MirtZenq.MirtZenq"));
  check(denied.number === NOT_APPROVED, "a denied origin is refused with the bridge's code", denied);
  const again = await attempt(stranger, async () => Zenq.create("MirtZenq.MirtZenq"));
  check(again.number === NOT_APPROVED && uiEntries().length === before + 1, "a denied origin is not asked again", again);
  const plainPage = await open(browser, insecure);
  const refused = await attempt(plainPage, async () => Zenq.create("MirtZenq.MirtZenq"));
  check(refused.number === NOT_APPROVED && uiEntries().length === before + 1,
        "a plain http origin is refused without a question", refused);
  const sites = run(zenq_path(), ["bridge", "sites"], { env });
  check(sites.includes(approved + " allow") && sites.includes(unapproved + " deny"), "zenq bridge sites lists both decisions", sites);

  // A page that misbehaves gets errors; the good page is served on.
  const goodHandle = await good.evaluate(() => {
    // The handle as the wire carries it, as a hostile page might learn it.
    return new Promise((resolve) => {
      const id = 900001;
      window.addEventListener("message", function on(e) {
        if (e.data && e.data.zenq === "answer" && e.data.answer.id === id) {
          window.removeEventListener("message", on);
          resolve(e.data.answer.value.$object);
        }
      });
      window.postMessage({ zenq: "request", request: { id, op: "create", progid: "MirtZenq.MirtZenq" } }, "*");
    });
  });
  const bad = await open(browser, approved);
  const answers = await bad.evaluate(async (goodHandle) => {
    let deep = 1;
    for (let i = 0; i < 100; ++i) deep = [deep];
    const requests = [
      { op: "nonsense" },
      { op: "get" },
      { op: "call", object: goodHandle, name: "Version" },
      { op: "get", object: "x", name: "y", args: "not an array" },
      { op: "call", object: goodHandle, name: "Version", args: deep },
      { op: "chunk", index: 3, count: 2, data: "{" },
      { op: "create", progid: "Shell.Application" },
      { op: "create" },
    ];
    const out = [];
    for (let i = 0; i < requests.length; ++i) {
      const id = 1000 + i;
      out.push(await new Promise((resolve) => {
        const timer = setTimeout(() => resolve({ timeout: true }), 5000);
        window.addEventListener("message", function on(e) {
          if (e.data && e.data.zenq === "answer" && e.data.answer.id === id) {
            clearTimeout(timer);
            window.removeEventListener("message", on);
            resolve(e.data.answer);
          }
        });
        window.postMessage({ zenq: "request", request: Object.assign({ id }, requests[i]) }, "*");
      }));
    }
    return out;
  }, goodHandle);
  check(answers.every((a) => a.ok === false && typeof a.number === "number"), "every malformed request is answered with an error", answers);
  check(answers[0].number === BAD_MESSAGE && answers[2].number === UNKNOWN_OBJECT,
        "unknown operations are malformed; another page's handle is unknown", answers.map((a) => a.number));
  const still = await attempt(good, async () => window.zenq.Version);
  check(typeof still.value === "number", "the good page is still served", still);

  // Load: 8 pages at once, 1,000 calls each.
  const hosts = hostPids();
  check(hosts.length === 1, "one host serves every page", hosts);
  const pages = [];
  for (let i = 0; i < 8; ++i) pages.push(await open(browser, approved));
  const round = () => Promise.all(pages.map((p, k) => attempt(p, async (k) => {
    const zenq = window.loadZenq || (window.loadZenq = await Zenq.create("MirtZenq.MirtZenq"));
    const filter = await zenq.Filter;
    let mixed = 0;
    for (let i = 0; i < 500; ++i) {
      const text = `page ${k} call ${i}`;
      await Zenq.put(filter, "Subject", text);
      if ((await filter.Subject) !== text) ++mixed;
    }
    return mixed;
  }, k)));
  const t0 = Date.now();
  const first = await round();
  const rss1 = hosts.length ? rssKb(hosts[0]) : -1;
  const second = await round();
  const rss2 = hosts.length ? rssKb(hosts[0]) : -1;
  const third = await round();
  const rss3 = hosts.length ? rssKb(hosts[0]) : -1;
  const seconds = (Date.now() - t0) / 1000;
  const all = first.concat(second, third);
  check(all.every((r) => r.value === 0), "8 pages x 1,000 calls: every answer is the page's own", all);
  console.log(`load: 3 rounds of 8 pages x 1,000 calls in ${seconds.toFixed(1)} s; host RSS ${rss1} kB, ${rss2} kB, ${rss3} kB`);
  check(rss3 - rss1 < 8 * 1024, "the host's memory stays flat under load", [rss1, rss2, rss3]);

  // A page that goes away releases its objects; the host serves on.
  for (const p of pages) await p.close();
  await bad.close();
  const after = await attempt(good, async () => (await window.zenq.MyCertificates).Count);
  check(after.value === 2, "pages closing leave the others served", after);

  // The example page: lists, signs and verifies as a user would click it.
  const example = await browser.newPage();
  await example.goto(approved + "/example.html");
  const text = async () => example.$eval("#out", (e) => e.textContent);
  const until = async (test) => {
    for (let i = 0; i < 100; ++i) {
      const t = await text();
      if (test(t)) return t;
      await new Promise((r) => setTimeout(r, 100));
    }
    return text();
  };
  check((await until((t) => t.includes("certificates"))) === "2 certificates", "the example page lists the certificates");
  await example.click("#sign");
  const signed = await until((t) => /^MII/.test(t) || t.startsWith("failed"));
  check(/^MII/.test(signed), "the example page signs", signed);
  await example.click("#verify");
  const verified = await until((t) => t.startsWith("signed by") || t.startsWith("failed"));
  check(verified.startsWith("signed by") && verified.includes("Demo"), "the example page verifies", verified);
  await example.close();
}

function zenq_path() { return zenq; }

main().catch((e) => { console.error(e); process.exit(1); });
