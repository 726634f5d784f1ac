// The only module that touches window.kavre, the bridge the program (or the test host) puts
// into the page before its scripts. Everything else calls these functions.
const kavre = () => window.kavre;

export function available() {
  return Boolean(kavre());
}

// Resolves with the command's answer; rejects with the program's text.
export function invoke(name, args = {}) {
  const bridge = kavre();
  if (!bridge) return Promise.reject("The program's bridge is missing.");
  return bridge.invoke(name, args).catch((e) => {
    throw typeof e === "string" ? e : String(e && e.message ? e.message : e);
  });
}

export function listen(name, callback) {
  const bridge = kavre();
  if (bridge) bridge.listen(name, callback);
}

export function reveal(path) {
  const bridge = kavre();
  if (!bridge || !bridge.reveal) return Promise.reject("Can't show files here.");
  return bridge.reveal(path);
}

// A local file's address for <img src>; "data:" addresses are used as they are.
export function fileAddress(path) {
  const text = String(path ?? "");
  if (text.startsWith("data:")) return text;
  const bridge = kavre();
  return bridge && bridge.fileAddress ? bridge.fileAddress(text) : "";
}

// Reports to the program's log; a failure is ignored.
export function log(level, message) {
  invoke("frontend_log", { level, message: String(message) }).catch(() => {});
}
