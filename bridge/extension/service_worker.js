// Talks to the native host for every page. Each page's port gets an id of
// its own; every request goes out with that id and the origin the browser
// reports for the sending frame (never one the page claims). Requests larger
// than one native message go in chunks; answers in chunks are joined here.
const HOST = "com.zenq.bridge";
const CHUNK = 512 * 1024;         // characters of request text per piece
const MAX_FRAME = 1024 * 1024;    // what the host takes in one message
const BRIDGE_FAILURE = -2135097336;  // 0x80BD0008: the bridge host is gone

let native = null;
const pages = new Map();     // page id -> port
const pieces = new Map();    // page id + request id -> [texts]

function answerPage(answer) {
  const port = pages.get(answer.page);
  if (port) port.postMessage(answer);
}

function nativePort() {
  if (native) return native;
  native = chrome.runtime.connectNative(HOST);
  native.onMessage.addListener((msg) => {
    if (msg && typeof msg.chunk === "number") {
      const key = msg.page + "/" + msg.id;
      const got = pieces.get(key) || [];
      got.push(msg.data);
      if (got.length < msg.chunks) { pieces.set(key, got); return; }
      pieces.delete(key);
      try { answerPage(JSON.parse(got.join(""))); } catch (e) { /* a broken answer: nothing to deliver */ }
      return;
    }
    if (msg && msg.page) answerPage(msg);
  });
  native.onDisconnect.addListener(() => {
    const why = chrome.runtime.lastError ? chrome.runtime.lastError.message : "the bridge host ended";
    native = null;
    pieces.clear();
    for (const port of pages.values())
      port.postMessage({ lost: true, ok: false, number: BRIDGE_FAILURE, description: "Bridge host unavailable: " + why });
  });
  return native;
}

function send(message) {
  const text = JSON.stringify(message);
  if (text.length < MAX_FRAME / 2) { nativePort().postMessage(message); return; }
  const count = Math.ceil(text.length / CHUNK);
  for (let i = 0; i < count; ++i)
    nativePort().postMessage({ page: message.page, origin: message.origin, id: message.id, op: "chunk",
                               index: i, count, data: text.slice(i * CHUNK, (i + 1) * CHUNK) });
}

chrome.runtime.onConnect.addListener((port) => {
  if (port.name !== "zenq-page" || !port.sender) { port.disconnect(); return; }
  const origin = port.sender.origin;
  const page = crypto.randomUUID();
  pages.set(page, port);
  port.onMessage.addListener((request) => {
    const id = request && Number.isSafeInteger(request.id) ? request.id : null;
    if (!origin || origin === "null") {
      port.postMessage({ page, id, ok: false, number: -2135097343, description: "This site is not allowed to use the certificate assistant" });
      return;
    }
    // The page's fields, with the page and origin the browser vouches for.
    const message = Object.assign({}, request, { page, origin });
    send(message);
  });
  port.onDisconnect.addListener(() => {
    pages.delete(page);
    if (native) send({ page, origin: origin || "null", id: 0, op: "close" });
  });
});
