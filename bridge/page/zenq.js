// zenq.js: the certificate assistant for pages in today's browsers, through
// the zenq extension and its native host. No dependencies.
//
//   const zenq = await Zenq.create("MirtZenq.MirtZenq");
//   const certs = await zenq.MyCertificates;          // property read
//   for await (const cert of certs)                   // a collection
//     console.log(await cert.CommonName);
//   const sig = await (await certs.Item(1)).SignMessage("text");  // declared defaults apply
//   await Zenq.put(await zenq.Filter, "Subject", "/sm2/c");  // property write, awaited
//   (await zenq.Filter).Subject = "/sm2/c";           // or plain (see Zenq.lastWrite)
//
// Every member of the component's interfaces is reachable: the members come
// from the component's own description, sent with the first object of each
// interface. A failure rejects with a ZenqError whose number and description
// are what page scripts see.
(function (global) {
  "use strict";

  const pending = new Map();            // request id -> {resolve, reject}
  const descriptions = new Map();       // interface name -> {byName: Map(lowercase name -> [members])}
  const proxies = new Map();            // handle -> WeakRef(proxy)
  const handles = new WeakMap();        // proxy -> {handle, interfaceName, callable}
  let nextId = 1;
  let ready = null;

  class ZenqError extends Error {
    constructor(number, description) {
      super(description);
      this.name = "ZenqError";
      this.number = number;
      this.description = description;
    }
  }

  const target = window.location.origin === "null" ? "*" : window.location.origin;

  window.addEventListener("message", (event) => {
    if (event.source !== window || !event.data) return;
    const data = event.data;
    if (data.zenq === "ready" && ready) { ready.resolve(); return; }
    if (data.zenq !== "answer" || !data.answer) return;
    const answer = data.answer;
    if (answer.lost) {
      for (const p of pending.values()) p.reject(new ZenqError(answer.number, answer.description));
      pending.clear();
      return;
    }
    const p = pending.get(answer.id);
    if (!p) return;
    pending.delete(answer.id);
    if (answer.ok) p.resolve(fromWire(answer.value));
    else p.reject(new ZenqError(answer.number, answer.description));
  });

  function extensionReady() {
    if (ready) return ready.promise;
    ready = {};
    ready.promise = new Promise((resolve, reject) => {
      ready.resolve = resolve;
      let tries = 0;
      const ask = () => {
        if (ready.done) return;
        if (++tries > 30) { reject(new ZenqError(-2135097336, "The zenq extension is not installed")); return; }
        window.postMessage({ zenq: "hello" }, target);
        setTimeout(ask, 100);
      };
      ask();
    }).then(() => { ready.done = true; });
    return ready.promise;
  }

  function request(op, fields) {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      window.postMessage({ zenq: "request", request: Object.assign({ id, op }, fields) }, target);
    });
  }

  const released = typeof FinalizationRegistry === "function"
    ? new FinalizationRegistry((handle) => {
        const ref = proxies.get(handle);
        if (ref && ref.deref() === undefined) {
          proxies.delete(handle);
          window.postMessage({ zenq: "request", request: { id: nextId++, op: "release", object: handle } }, target);
        }
      })
    : null;

  function toWire(value) {
    if (value === undefined) return { $missing: true };
    if (value === null || typeof value === "string" || typeof value === "boolean") return value;
    if (typeof value === "number") {
      if (!Number.isFinite(value)) throw new ZenqError(-2147352571, "Type mismatch: not a finite number");
      return value;
    }
    if (value instanceof Date) return { $date: value.getTime() };
    const held = handles.get(value);
    if (held) return { $object: held.handle };
    throw new ZenqError(-2147352571, "Type mismatch: the value cannot be passed to the component");
  }

  function argsToWire(args) {
    const list = Array.from(args);
    while (list.length && list[list.length - 1] === undefined) list.pop();  // omitted: the declared defaults
    return list.map(toWire);
  }

  function fromWire(value) {
    if (value === null || typeof value !== "object") return value;
    if (Array.isArray(value)) return value.map(fromWire);
    if ("$empty" in value) return undefined;
    if ("$date" in value) return new Date(value.$date);
    if ("$object" in value) return objectProxy(value);
    return value;
  }

  function describeInterface(description) {
    const byName = new Map();
    for (const m of description.members) {
      const key = m.name.toLowerCase();
      if (!byName.has(key)) byName.set(key, []);
      byName.get(key).push(m);
    }
    descriptions.set(description.name, { byName, members: description.members });
  }

  function objectProxy(value) {
    if (value.description) describeInterface(value.description);
    const known = proxies.get(value.$object);
    const existing = known && known.deref();
    if (existing) return existing;
    const handle = value.$object;
    const info = descriptions.get(value.interface) || null;
    const call = (op, name, args) => request(op, { object: handle, name, args: argsToWire(args) });
    const base = function () {};
    const proxy = new Proxy(base, {
      get(_, key) {
        if (key === "then") return undefined;  // awaiting a proxy gives the proxy
        if (key === Symbol.asyncIterator)
          return async function* () {
            const items = await request("items", { object: handle });
            for (const item of items) yield item;
          };
        if (key === Symbol.toStringTag) return value.interface || "Object";
        if (typeof key !== "string") return undefined;
        if (key.startsWith("[DISPID=")) return (...args) => call("call", key, args);
        const members = info && info.byName.get(key.toLowerCase());
        if (!members) return undefined;
        const get = members.find((m) => m.kind === "get");
        const method = members.find((m) => m.kind === "method");
        if (get && get.params.length === 0 && !method) return request("get", { object: handle, name: key });
        if (method) return (...args) => call("call", key, args);
        if (get) return (...args) => call("get", key, args);
        return undefined;
      },
      set(_, key, v) {
        const members = info && typeof key === "string" && info.byName.get(key.toLowerCase());
        if (!members || !members.some((m) => m.kind === "put")) return false;
        Zenq.lastWrite = request("put", { object: handle, name: key, value: toWire(v) });
        Zenq.lastWrite.catch(() => {});
        return true;
      },
      has(_, key) {
        if (key === "prototype") return true;
        return !!(info && typeof key === "string" && info.byName.has(key.toLowerCase()));
      },
      ownKeys() { return ["prototype"]; },
      apply(_, __, args) {
        if (!value.callable) return Promise.reject(new ZenqError(-2147352573, "The object has no default member"));
        return call("call", "[DISPID=0]", args);
      },
    });
    handles.set(proxy, { handle, interfaceName: value.interface, callable: value.callable });
    proxies.set(handle, new WeakRef(proxy));
    if (released) released.register(proxy, handle);
    return proxy;
  }

  const Zenq = {
    ZenqError,
    lastWrite: Promise.resolve(),
    // A new object of the component by its programmatic identifier.
    async create(progid) {
      await extensionReady();
      return request("create", { progid: String(progid) });
    },
    // A property write whose result can be awaited.
    put(object, name, value) {
      const held = handles.get(object);
      if (!held) return Promise.reject(new ZenqError(-2147352571, "Not an object of the component"));
      return request("put", { object: held.handle, name: String(name), value: toWire(value) });
    },
    // The member names of an object, from the component's description.
    members(object) {
      const held = handles.get(object);
      const info = held && descriptions.get(held.interfaceName);
      return info ? info.members.map((m) => ({ name: m.name, kind: m.kind, params: m.params.map((p) => p.name) })) : [];
    },
  };
  global.Zenq = Zenq;
})(typeof window !== "undefined" ? window : this);
