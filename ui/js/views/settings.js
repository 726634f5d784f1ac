// Settings: the small settings card until the page's settings view is filled in.
import * as bridge from "../bridge.js";
import { esc } from "../escape.js";
import { state } from "../state.js";
import { $, fill, switchButton, warn } from "../ui.js";

let hooks = { render: () => {} };

export function setHooks(h) {
  hooks = { ...hooks, ...h };
}

export function markup() {
  return `<section class="page settings"><h1 class="title">Settings</h1><div id="settings-card"></div></section>`;
}

export function mount() {}

const kSwitches = [
  ["close_to_tray", "Keep running in the tray when the window closes"],
  ["notifications", "Show desktop notifications"],
  ["start_with_computer", "Start with my computer"],
];

export function fillPage() {
  const s = state.settings || {};
  const rows = kSwitches.map(([key, label]) =>
    `<div class="setting-row"><span id="lbl-${key}">${label}</span>` +
    switchButton({ on: s[key], label, act: "setting", attrs: `data-key="${key}"`, focus: `set:${key}` }) +
    `</div>`).join("");
  fill($("settings-card"), `<div class="card">${rows}
    <div class="setting-row"><span>Recordings go to <span class="mono">${esc(s.save_folder || "…")}</span></span>
    <button type="button" class="button small" data-act="pick-folder" data-focus="pick-folder">Choose a folder…</button></div></div>`);
}

export async function act(name, el) {
  if (name === "setting") {
    const key = el.dataset.key;
    const on = el.getAttribute("aria-checked") !== "true";
    try {
      state.settings = key === "start_with_computer"
        ? await bridge.invoke("set_start_with_computer", { on })
        : await bridge.invoke("update_settings", { patch: { [key]: on } });
    } catch (e) {
      warn(e);
    }
    hooks.render();
    return true;
  }
  if (name === "pick-folder") {
    try {
      const folder = await bridge.invoke("pick_folder", {});
      if (folder) state.settings = await bridge.invoke("set_save_folder", { path: folder });
    } catch (e) {
      warn(e);
    }
    hooks.render();
    return true;
  }
  return false;
}
