// Carries messages between the page (window.postMessage, marked zenq) and
// the extension's service worker (one port per page). Only messages the page
// posted to its own window are taken; the origin is never the page's word:
// the service worker takes it from the browser.
(() => {
  let port = null;
  function connect() {
    port = chrome.runtime.connect({ name: "zenq-page" });
    port.onMessage.addListener((msg) => {
      window.postMessage({ zenq: "answer", answer: msg }, window.location.origin === "null" ? "*" : window.location.origin);
    });
    port.onDisconnect.addListener(() => { port = null; });
  }
  window.addEventListener("message", (event) => {
    if (event.source !== window) return;
    const data = event.data;
    if (!data || typeof data !== "object") return;
    if (data.zenq === "hello") {
      window.postMessage({ zenq: "ready" }, window.location.origin === "null" ? "*" : window.location.origin);
      return;
    }
    if (data.zenq !== "request") return;
    if (!port) connect();
    port.postMessage(data.request);
  });
})();
