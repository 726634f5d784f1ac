// Filling a finished recording's late start and outages from the site's archive, on its Library
// card: what came from the archive, what a try said while more are due, why the fill stopped,
// the steps of a fill that runs, and "Fill from the archive" for a recording that has holes.
import * as bridge from "./bridge.js";
import { esc } from "./escape.js";
import { progressBar, toast, warn } from "./ui.js";

// A start later than this, or an outage, is a hole the archive may fill.
const kHoleSecs = 3;

// The fills running, by recording id: {step, progress}.
export const fills = new Map();

// Whether the card offers "Fill from the archive": a finished Twitch or Kick recording that
// started late or lost time to an outage, with no try already due and no fill running.
export function fillOffered(r) {
  if (!r || r.status !== "done" || r.active) return false;
  if (r.platform !== "twitch" && r.platform !== "kick") return false;
  if (r.archive_fill_next || fills.has(r.id)) return false;
  return (Number(r.start_delay_secs) || 0) > kHoleSecs || (Number(r.gaps) || 0) > 0;
}

// The card's lines; empty when there is nothing to say.
export function fillBlock(r) {
  const id = esc(r.id);
  const running = fills.get(r.id);
  if (running) {
    return `<div class="archive-fill" role="status"><span>${esc(running.step)}</span>` +
      `${progressBar(running.progress || 0, "Filling from the archive")}</div>`;
  }
  const lines = [];
  if (r.archive_filled) lines.push(`<p class="muted">${esc(r.archive_filled)}.</p>`);
  if (r.archive_fill_note) {
    lines.push(`<p class="muted">${esc(r.archive_fill_note)} Kavre will try again later.</p>`);
  }
  if (r.archive_fill_stopped) lines.push(`<p class="warn-text">${esc(r.archive_fill_stopped)}</p>`);
  if (fillOffered(r)) {
    lines.push(`<div class="failure-actions"><button type="button" class="button small" data-act="l-fill" ` +
      `data-id="${id}" data-focus="lfill:${id}">Fill from the archive</button></div>`);
  }
  return lines.length ? `<div class="archive-fill">${lines.join("")}</div>` : "";
}

// The recordings whose fill runs.
export function fillIds() {
  return [...fills.keys()];
}

// What the card's fill lines depend on beside the record, as one text.
export function fillKey(id) {
  const running = fills.get(id);
  return running ? `${running.step}|${running.progress}` : "";
}

// An "archive-fill" event: {id, step, progress} while a fill runs, {id} once it ended.
export function fillEvent(payload, redraw) {
  if (!payload || typeof payload.id !== "string") return;
  if (typeof payload.step === "string") {
    fills.set(payload.id, { step: payload.step, progress: Number(payload.progress) || 0 });
  } else {
    fills.delete(payload.id);
  }
  redraw();
}

// "Fill from the archive": the fill's own sentence when it ends.
export async function fillFromArchive(id, redraw) {
  fills.set(id, { step: "Finding the archive…", progress: 0 });
  redraw();
  try {
    const said = await bridge.invoke("fill_from_archive", { id });
    if (said) toast(`${said}${/[.!?…]$/.test(said) ? "" : "."}`);
  } catch (e) {
    warn(e);
  } finally {
    fills.delete(id);
    redraw();
  }
}
