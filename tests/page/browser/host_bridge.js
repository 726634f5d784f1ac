// The test host's bridge: the shell's contract (window.kavre.invoke, listen, reveal and
// fileAddress) over the host's one WebSocket. Put into the page before its scripts, with the
// run's token and the host's address in place of @TOKEN@ and @BASE@.
(() => {
  "use strict";
  const token = "@TOKEN@";
  const base = "@BASE@";
  const socket = new WebSocket(base.replace(/^http/, "ws") + "/bridge?token=" + token);
  const queue = [];
  let nextId = 1;
  const pending = new Map();
  const listeners = new Map();
  const early = new Map();

  const post = (message) => {
    message.token = token;
    const text = JSON.stringify(message);
    if (socket.readyState === WebSocket.OPEN) socket.send(text);
    else queue.push(text);
  };
  socket.addEventListener("open", () => {
    for (const text of queue.splice(0)) socket.send(text);
  });
  const deliver = (callback, payload) => {
    try {
      callback(payload);
    } catch (e) {
      console.error(e);
    }
  };
  socket.addEventListener("message", (e) => {
    const m = JSON.parse(e.data);
    if (m.t === "reply") {
      const call = pending.get(m.id);
      if (!call) return;
      pending.delete(m.id);
      if (m.ok) call.resolve(m.value);
      else call.reject(m.value);
      return;
    }
    const list = listeners.get(m.name);
    if (!list || list.length === 0) {
      if (!early.has(m.name)) early.set(m.name, []);
      early.get(m.name).push(m.payload);
      return;
    }
    for (const callback of list.slice()) deliver(callback, m.payload);
  });

  const call = (kind, name, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    post({ kind, id, cmd: String(name), args: args === undefined ? {} : args });
  });
  const invoke = (name, args) => call("invoke", name, args);
  const reveal = (path) => call("bridge", "reveal", { path: String(path) });
  const fileAddress = (path) => base + "/file" + String(path).split("/").map(encodeURIComponent).join("/");
  const listen = (name, callback) => {
    name = String(name);
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(callback);
    const held = early.get(name);
    if (held) {
      early.delete(name);
      for (const payload of held) deliver(callback, payload);
    }
    post({ kind: "listen", name });
  };
  Object.defineProperty(window, "kavre", { value: Object.freeze({ invoke, listen, reveal, fileAddress }) });
  // For the tests, apart from the shell's contract: how many calls still wait for their answers.
  // None waiting means the host has every call the page made so far.
  Object.defineProperty(window, "__bridge", { value: Object.freeze({ waiting: () => pending.size }) });
})();
