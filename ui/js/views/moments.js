// The hot-moments overlay: the chat's busiest moments of a finished recording, a small chart
// of chat activity, the moments the user marked while it recorded (each with its note), and a
// clip saved per moment or mark. A late answer for a closed or replaced view is dropped.
import * as bridge from "../bridge.js";
import { esc } from "../escape.js";
import { clock, duration } from "../formats.js";
import { state } from "../state.js";
import { $, warn } from "../ui.js";

const closeIcon = `<svg class="icon" viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" ` +
  `stroke-width="2" stroke-linecap="round" aria-hidden="true" focusable="false"><path d="M6 6l12 12M18 6 6 18"/></svg>`;

export function closeButton(act) {
  return `<button type="button" class="icon-button close" data-act="${act}" aria-label="Close">${closeIcon}</button>`;
}

let returnTo = null;

export function open(rec) {
  state.openMenu = null;
  state.confirmTrash = null;
  const view = { id: rec.id, rec, data: null, error: null, busy: null, saved: new Map(),
                 marks: (rec.marks || []).map((m) => ({ ...m })), noting: null };
  state.moments = view;
  $("moments").hidden = false;
  if (!rec.chat_path) view.data = { moments: [], duration: rec.video_secs, no_chat: true };
  draw();
  $("moments-card").querySelector(".close")?.focus();
  if (!rec.chat_path) return;
  bridge.invoke("recording_moments", { id: rec.id }).then(
    (data) => { if (state.moments === view) { view.data = data; draw(); } },
    (e) => { if (state.moments === view) { view.error = String(e); draw(); } });
}

export function close() {
  const view = state.moments;
  if (!view) return;
  state.moments = null;
  $("moments").hidden = true;
  $("moments-card").innerHTML = "";
  returnTo = view.id;
  const more = [...document.querySelectorAll('[data-act="l-more"]')].find((b) => b.dataset.id === returnTo);
  if (more) more.focus({ preventScroll: true });
}

const quote = (word) => `“${esc(word)}”`;

function momentRow(m, n, view) {
  const top = (m.top || []).map((pair) => (Array.isArray(pair) ? pair[0] : pair)).filter((w) => w !== undefined);
  const talk = `${esc(m.people)} people talking${top.length ? ` · ${top.map(quote).join(", ")}` : ""}`;
  const note = m.note
    ? `<p class="warn-text small">Right after ${esc(m.note)}, so chat may be reacting to that rather than the stream.</p>` : "";
  let action;
  if (view.saved.has(n)) {
    action = `<span class="saved">Saved</span> <button type="button" class="button small" data-act="m-show" data-n="${n}">Show</button>`;
  } else {
    const busy = view.busy !== null;
    action = `<button type="button" class="button small" data-act="m-save" data-n="${n}"${busy ? " disabled" : ""}>` +
      `${view.busy === n ? "Saving…" : `Save clip · ${duration(m.end - m.start)}`}</button>`;
  }
  return `<li class="moment"><div class="moment-text"><p class="label">${clock(m.at)} · ${(Number(m.heat) || 0).toFixed(1)}× busier than normal</p>` +
    `<p class="small">${talk}</p>${note}<p class="small muted mono">Clip: ${clock(m.start)} – ${clock(m.end)}</p></div>` +
    `<div class="moment-action">${action}</div></li>`;
}

// A mark's clip: 30 seconds either side of it, inside the video.
const kMarkClipSecs = 30;
function markSpan(m, view) {
  const at = Number(m.video_secs) || 0;
  const end = Number(view.rec.video_secs) || at + kMarkClipSecs;
  return { start: Math.max(0, at - kMarkClipSecs), end: Math.max(Math.min(end, at + kMarkClipSecs), Math.max(0, at - kMarkClipSecs) + 1) };
}

function markRow(m, n, view) {
  const key = `k${n}`;
  const span = markSpan(m, view);
  let action;
  if (view.saved.has(key)) {
    action = `<span class="saved">Saved</span> <button type="button" class="button small" data-act="m-show" data-n="${key}">Show</button>`;
  } else {
    const busy = view.busy !== null;
    action = `<button type="button" class="button small" data-act="m-save-mark" data-n="${n}"${busy ? " disabled" : ""}>` +
      `${view.busy === key ? "Saving…" : `Save clip · ${duration(span.end - span.start)}`}</button>`;
  }
  const at = m.at ? new Date(m.at) : null;
  const wall = at && !Number.isNaN(at.getTime())
    ? ` · marked at ${at.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" })}` : "";
  const noting = view.noting === n;
  const note = `<div class="mark-note"><input type="text" class="field small" data-field="mark-note" data-n="${n}" ` +
    `maxlength="200" placeholder="Add a note" aria-label="Note for mark ${n + 1}" value="${esc(m.note || "")}">` +
    `<button type="button" class="button small" data-act="m-note" data-n="${n}"${noting ? " disabled" : ""}>` +
    `${noting ? "Saving…" : "Save note"}</button></div>`;
  return `<li class="moment mark" data-kind="mark"><div class="moment-text"><p class="label">Mark ${n + 1} · ${clock(m.video_secs)}${esc(wall)}</p>` +
    `${m.note ? `<p class="small">${esc(m.note)}</p>` : ""}${note}` +
    `<p class="small muted mono">Clip: ${clock(span.start)} – ${clock(span.end)}</p></div>` +
    `<div class="moment-action">${action}</div></li>`;
}

function marksBlock(view) {
  if (!view.marks.length) return "";
  return `<h3 class="label">Your marks</h3><ul class="moments marks">${view.marks.map((m, n) => markRow(m, n, view)).join("")}</ul>`;
}

// The parts filled from the site's archive, shaded: Kavre wasn't in the chat for them.
function filledShades(rec, span) {
  const pct = (secs) => Math.max(0, Math.min(100, (Number(secs) || 0) / span * 100));
  return (rec.archive_spans || []).map(([start, secs]) =>
    `<span class="chart-nochat" style="left:${pct(start)}%;width:${pct(Number(start) + Number(secs)) - pct(start)}%"></span>`).join("");
}

function chart(data, rec) {
  const bars = (data.timeline || []).map((v) =>
    `<span class="chart-bar" style="height:${Math.max(4, Math.min(100, (Number(v) || 0) * 100))}%"></span>`).join("");
  const span = Math.max(Number(data.duration) || 0, 1);
  const marks = (data.moments || []).map((m) =>
    `<span class="chart-mark" style="left:${Math.max(0, Math.min(100, (Number(m.at) || 0) / span * 100))}%"></span>`).join("");
  return `<div class="chart" aria-hidden="true">${filledShades(rec, span)}<div class="chart-bars">${bars}</div>${marks}</div>` +
    `<div class="chart-axis mono small muted" aria-hidden="true"><span>0:00:00</span><span>${clock(data.duration)}</span></div>`;
}

function draw() {
  const view = state.moments;
  if (!view) return;
  const r = view.rec;
  let body;
  if (view.error) body = `<p class="warn-text">${esc(view.error)}</p>`;
  else if (!view.data) body = `<p class="muted">Reading the chat…</p>`;
  else if (view.data.no_chat) body = "";
  else if (!(view.data.moments || []).length) {
    body = `<div class="card empty"><p class="empty-title">No hot moments</p>` +
      `<p class="muted">${esc(view.data.empty_reason || "")}</p></div>`;
  } else {
    body = chart(view.data, r) + `<ul class="moments">${view.data.moments.map((m, n) => momentRow(m, n, view)).join("")}</ul>` +
      `<p class="small muted">Found from the saved chat: times when far more people than usual for this channel were talking. ` +
      `Clips start 30 seconds before the peak, because chat reacts a little after things happen. Clips are saved next to the recording.</p>`;
  }
  // What came from the archive has no chat, so no moment can be found there.
  if (r.archive_filled && r.chat_path && view.data && !view.data.no_chat && !view.error) {
    body += `<p class="small muted" data-kind="filled">${esc(r.archive_filled)}. Those parts have no chat, so no moments come from them.</p>`;
  }
  body = marksBlock(view) + body;
  const card = $("moments-card");
  const focused = document.activeElement && card.contains(document.activeElement)
    ? document.activeElement.dataset.act + (document.activeElement.dataset.n || "") : null;
  const heading = r.chat_path ? "Hot moments" : "Marks";
  card.innerHTML = `<div class="dialog-head"><div><h2 id="moments-title">${heading}</h2>` +
    `<p class="muted small">${esc(r.channel_display || r.channel)}${r.title ? ` · ${esc(r.title)}` : ""}</p></div>` +
    `${closeButton("m-close")}</div><div class="dialog-body">${body}</div>`;
  if (focused) {
    const again = [...card.querySelectorAll("[data-act]")].find((el) =>
      el.dataset.act + (el.dataset.n || "") === focused && !el.disabled);
    (again || card.querySelector(".close")).focus();
  }
}

async function saveMoment(n) {
  const view = state.moments;
  const m = view && view.data && (view.data.moments || [])[n];
  if (!m || view.busy !== null) return;
  view.busy = n;
  draw();
  try {
    const path = await bridge.invoke("save_moment_clip", { id: view.id, start: m.start, end: m.end });
    if (state.moments === view) view.saved.set(n, path);
  } catch (e) {
    warn(e);
  }
  if (state.moments === view) {
    view.busy = null;
    draw();
  }
}

async function saveMark(n) {
  const view = state.moments;
  const m = view && view.marks[n];
  if (!m || view.busy !== null) return;
  const key = `k${n}`;
  const span = markSpan(m, view);
  view.busy = key;
  draw();
  try {
    const path = await bridge.invoke("save_moment_clip", { id: view.id, start: span.start, end: span.end });
    if (state.moments === view) view.saved.set(key, path);
  } catch (e) {
    warn(e);
  }
  if (state.moments === view) {
    view.busy = null;
    draw();
  }
}

async function saveNote(n) {
  const view = state.moments;
  const m = view && view.marks[n];
  const field = [...$("moments-card").querySelectorAll('[data-field="mark-note"]')].find((el) => Number(el.dataset.n) === n);
  if (!m || !field || view.noting !== null) return;
  const note = field.value;
  view.noting = n;
  draw();
  try {
    await bridge.invoke("note_mark", { id: view.id, index: n, note });
    if (state.moments === view) {
      const trimmed = note.trim();
      m.note = trimmed ? trimmed : undefined;
      const rec = state.recs.get(view.id);
      if (rec) rec.marks = view.marks.map((x) => ({ ...x }));
    }
  } catch (e) {
    warn(e);
  }
  if (state.moments === view) {
    view.noting = null;
    draw();
  }
}

export function act(name, el) {
  if (name === "m-close") close();
  else if (name === "m-save") saveMoment(Number(el.dataset.n));
  else if (name === "m-save-mark") saveMark(Number(el.dataset.n));
  else if (name === "m-note") saveNote(Number(el.dataset.n));
  else if (name === "m-show") {
    const n = el.dataset.n;
    const path = state.moments && state.moments.saved.get(String(n).startsWith("k") ? n : Number(n));
    if (path) bridge.reveal(path).catch(warn);
  } else return false;
  return true;
}
