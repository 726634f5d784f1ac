// The page: shows that the program runs, its few settings, and the events it sends. It talks to
// the program only through window.kavre (invoke and listen), which the program injects.
"use strict";

const kEvents = ["recording", "job", "library-changed", "watchlist", "quitting", "go-page",
                 "tools-progress"];

const $ = (id) => document.getElementById(id);

function toast(text) {
  const t = $("toast");
  t.textContent = String(text);
  t.hidden = false;
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => { t.hidden = true; }, 6000);
}

function showEvent(name, payload) {
  const li = document.createElement("li");
  const summary = payload === null ? "" : " " + JSON.stringify(payload).slice(0, 160);
  li.textContent = new Date().toLocaleTimeString() + " " + name + summary;
  const list = $("events");
  list.prepend(li);
  while (list.children.length > 50) list.lastChild.remove();
}

function showSettings(s) {
  $("close-to-tray").checked = !!s.close_to_tray;
  $("notifications").checked = !!s.notifications;
  $("start-with-computer").checked = !!s.start_with_computer;
  $("save-folder").textContent = s.save_folder;
}

async function call(name, args) {
  try {
    return await window.kavre.invoke(name, args);
  } catch (text) {
    toast(text);
    throw text;
  }
}

function wire() {
  for (const key of ["close_to_tray", "notifications"]) {
    const box = $(key.replace(/_/g, "-"));
    box.addEventListener("change", () => {
      call("update_settings", { patch: { [key]: box.checked } }).then(showSettings, () => {});
    });
  }
  const start = $("start-with-computer");
  start.addEventListener("change", () => {
    call("set_start_with_computer", { on: start.checked }).then(showSettings, () => {
      start.checked = !start.checked;
    });
  });
  $("pick-folder").addEventListener("click", () => {
    call("pick_folder", {}).then((folder) => {
      $("picked").textContent = folder === null ? "(cancelled)" : folder;
    }, () => {});
  });
  $("check-now").addEventListener("click", () => { call("check_now", {}).catch(() => {}); });
  $("quit").addEventListener("click", () => { call("quit_app", {}).catch(() => {}); });
}

// A check of the bridge that the shell's smoke test runs in a test copy: each step writes one
// log line through frontend_log.
async function selftest(settings) {
  const say = (m) => window.kavre.invoke("frontend_log", { level: "info", message: "selftest: " + m });
  try {
    await window.kavre.invoke("nope", {});
    await say("nope answered");
  } catch (e) {
    await say("rejected " + typeof e + " " + e);
  }
  const load = (path) => new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve("loaded");
    img.onerror = () => resolve("refused");
    img.src = "kavre-file://" + encodeURI(path);
  });
  await say("inside " + await load(settings.save_folder + "/selftest.png"));
  await say("outside " + await load(settings.save_folder + "/../outside.png"));
  window.kavre.listen("quitting", () => { say("event quitting"); });
  await say("ready");
}

async function start() {
  if (!window.kavre) {
    $("status").textContent = "The program's bridge is missing.";
    console.error("kavre: the program's bridge is missing");
    return;
  }
  for (const name of kEvents) {
    window.kavre.listen(name, (payload) => {
      showEvent(name, payload);
      if (name === "quitting") $("status").textContent = "Saving recordings, then quitting…";
    });
  }
  wire();
  // Reading the settings: an empty patch changes nothing and answers the whole record.
  const settings = await call("update_settings", { patch: {} });
  showSettings(settings);
  $("status").textContent = "Running.";
  if (location.hash === "#selftest") await selftest(settings);
}

start().catch((e) => {
  window.kavre && window.kavre.invoke("frontend_log", { level: "error", message: String(e) });
});
