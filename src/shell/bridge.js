// Injected by the program into its own page (top frame only, before the page's scripts): gives
// the page window.kavre.invoke(name, args) -> Promise, window.kavre.listen(name, callback) and
// window.kavre.reveal(path) -> Promise (show a file in the file manager; not a command) and
// window.kavre.fileAddress(path) -> the kavre-file: address of a local file.
// Every message carries this run's token, which only this script knows.
(() => {
  "use strict";
  const token = "@TOKEN@";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.kavre;
  if (!channel) return;

  let nextId = 1;
  const pending = new Map();
  const listeners = new Map();
  // Events that came before anyone listened to their name, delivered on the first listen.
  const early = new Map();
  const kMaxEarly = 200;

  const post = (message) => {
    message.token = token;
    channel.postMessage(JSON.stringify(message));
  };
  const deliver = (callback, payload) => {
    try {
      callback(payload);
    } catch (e) {
      console.error(e);
    }
  };

  const call = (kind, name, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    post({ kind, id, cmd: String(name), args: args === undefined ? {} : args });
  });
  const invoke = (name, args) => call("invoke", name, args);
  const reveal = (path) => call("bridge", "reveal", { path: String(path) });
  // Each segment is percent-encoded whole, so "#", "%", "?" and spaces reach the shell intact.
  const fileAddress = (path) =>
    "kavre-file://" + String(path).split("/").map(encodeURIComponent).join("/");

  const listen = (name, callback) => {
    name = String(name);
    let list = listeners.get(name);
    if (!list) {
      list = [];
      listeners.set(name, list);
    }
    list.push(callback);
    const held = early.get(name);
    if (held) {
      early.delete(name);
      for (const payload of held) deliver(callback, payload);
    }
    post({ kind: "listen", name });
    return () => {
      const i = list.indexOf(callback);
      if (i >= 0) list.splice(i, 1);
    };
  };

  Object.defineProperty(window, "__kavre", {
    value: Object.freeze({
      reply(id, ok, value) {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        if (ok) call.resolve(value);
        else call.reject(value);
      },
      event(name, payload) {
        const list = listeners.get(name);
        if (!list || list.length === 0) {
          let held = early.get(name);
          if (!held) {
            held = [];
            early.set(name, held);
          }
          if (held.length < kMaxEarly) held.push(payload);
          return;
        }
        for (const callback of list.slice()) deliver(callback, payload);
      },
    }),
  });
  Object.defineProperty(window, "kavre", { value: Object.freeze({ invoke, listen, reveal, fileAddress }) });
})();
