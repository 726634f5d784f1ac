// Activity: the last 7 days of what Kavre did and why, newest first, each line with the way to
// its card where it has one (a recording's, a cut's or a clip's; a clip saved beside a recording
// shows that recording), and a line of the tools with the way to them in Settings. Asked of the
// core when the page opens and by its Refresh button.
import * as bridge from "../bridge.js";
import { esc } from "../escape.js";
import { dayLabel } from "../formats.js";
import { activityDays } from "../history_model.js";
import { icons } from "../icons.js";
import { $, fill, warn } from "../ui.js";

let hooks = { render: () => {}, showRecording: () => {}, showTools: () => {} };

export function setHooks(h) {
  hooks = { ...hooks, ...h };
}

// null while the first answer is awaited.
let lines = null;
let asked = 0;

export function markup() {
  return `<section class="page activity">
  <h1 class="title">Activity</h1>
  <p class="lede muted">What Kavre did in the last 7 days, and why.</p>
  <p><button type="button" class="button small" data-act="a-refresh">${icons.retry}Refresh</button></p>
  <div id="activity-list" class="activity-list" aria-live="polite"></div>
</section>`;
}

export function mount() {
  load();
}

async function load() {
  const mine = ++asked;
  try {
    const answer = await bridge.invoke("activity", {});
    if (mine !== asked) return;
    lines = Array.isArray(answer) ? answer : [];
  } catch (e) {
    warn(e);
    if (lines === null) lines = [];
  }
  hooks.render();
}

const time = (when) => new Date(when).toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });

function line(l) {
  const link = l.recording
    ? ` <button type="button" class="link" data-act="a-show" data-id="${esc(l.recording)}">Show recording</button>`
    : l.kind.startsWith("tools")
      ? ` <button type="button" class="link" data-act="a-tools">Show in Settings</button>`
      : "";
  const warnText = l.kind.endsWith("failed") || l.kind === "not_recorded" ? " warn-text" : "";
  return `<li class="activity-line"><span class="mono muted">${esc(time(l.at))}</span>` +
    `<span><span class="activity-text${warnText}">${esc(l.text)}</span>` +
    `${l.detail ? `<span class="muted"> · ${esc(l.detail)}</span>` : ""}${link}</span></li>`;
}

export function fillPage() {
  const region = $("activity-list");
  if (!region) return;
  if (lines === null) {
    fill(region, `<p class="muted">Loading…</p>`);
    return;
  }
  if (lines.length === 0) {
    fill(region, `<div class="card empty"><p class="empty-title">Nothing in the last 7 days.</p>` +
      `<p class="muted">Recordings, cuts and clips, the tools, auto-delete, and live channels that ` +
      `weren't recorded show here.</p></div>`);
    return;
  }
  fill(region, activityDays(lines, (at) => dayLabel(at)).map(([day, items]) =>
    `<h2 class="group">${esc(day)}</h2><ul class="activity-day card">${items.map(line).join("")}</ul>`).join(""));
}

export function act(name, el) {
  if (name === "a-refresh") {
    load();
    return true;
  }
  if (name === "a-show") {
    hooks.showRecording(el.dataset.id);
    return true;
  }
  if (name === "a-tools") {
    hooks.showTools();
    return true;
  }
  return false;
}
