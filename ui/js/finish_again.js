// A failed recording's ways forward from its card, on Home and in the Library: another try at
// finishing it, and its parts folder, shown in the file manager or, where none opens, told on
// the card itself with its path and a button that copies it (a line in the toast stack would
// cover the card's own buttons).
import * as bridge from "./bridge.js";
import { esc } from "./escape.js";
import { state } from "./state.js";
import { toast, warn } from "./ui.js";

// Copies `text` to the clipboard; answers whether it went.
export async function copyText(text) {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // The selection road below works where the clipboard interface is refused.
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.className = "copy-source";
  document.body.append(area);
  area.select();
  let copied = false;
  try {
    copied = document.execCommand("copy");
  } catch {
    copied = false;
  }
  area.remove();
  return copied;
}

// A refusal as a sentence of its own: the next one never runs into it.
export function asSentence(text) {
  const t = String(text ?? "").trim();
  return !t || /[.!?…]["”)]?$/.test(t) ? t : `${t}.`;
}

const button = (act, id, focus, label) =>
  `<button type="button" class="button small" data-act="${act}" data-id="${id}" data-focus="${focus}:${id}">${label}</button>`;

// The card's line about its parts folder once the file manager didn't show it: why, where the
// folder is (selectable), Copy path and Close. Empty while there is none. `prefix` keeps the
// actions of Home ("") and the Library ("l-") apart.
export function partsNote(r, prefix = "") {
  const note = state.partsNotes.get(r.id);
  if (!note || !r.parts_path) return "";
  const id = esc(r.id);
  const copied = note.copied === true ? `<p class="muted">Copied.</p>`
    : note.copied === false ? `<p class="muted">Select the path to copy it.</p>` : "";
  return `<div class="parts-where" role="status"><p class="warn-text">${esc(note.why)}</p>` +
    `<p>The recorded parts are in "<span class="path mono">${esc(r.parts_path)}</span>".</p>${copied}` +
    `<div class="failure-actions">${button(`${prefix}copy-parts`, id, `${prefix}copy`, "Copy path")}` +
    `${button(`${prefix}close-parts`, id, `${prefix}closeparts`, "Close")}</div></div>`;
}

const focusOn = (act, id) =>
  [...document.querySelectorAll(`[data-act="${act}"]`)].find((b) => b.dataset.id === id)?.focus();

// Shows the parts folder in the file manager. Where none opens it (a desktop without one says
// only that no application is registered), the card says why and where the folder is;
// `redraw` draws the page again, and the keys go on at Copy path.
export async function showParts(id, path, redraw, prefix = "") {
  try {
    await bridge.reveal(path);
    state.partsNotes.delete(id);
    redraw();
  } catch (e) {
    state.partsNotes.set(id, { why: asSentence(String(e)), copied: null });
    redraw();
    focusOn(`${prefix}copy-parts`, id);
  }
}

// Copy path: the path to the clipboard, and whether it went on the card.
export async function copyParts(id, path, redraw) {
  const note = state.partsNotes.get(id);
  if (!note) return;
  const copied = await copyText(path);
  state.partsNotes.set(id, { ...note, copied });
  redraw();
}

// Close: the line goes, and the keys go back to the card's Show parts in folder.
export function closeParts(id, redraw, prefix = "") {
  state.partsNotes.delete(id);
  redraw();
  focusOn(`${prefix}show-parts`, id);
}

// "Try again": finishes the recording once more, as the next start would. Its progress and end
// come as recording events (the card turns into a converting one, then a finished or a failed
// one); away from the Library a finished one is also told in a line, as Home keeps no finished
// cards.
export async function finishAgain(id, button) {
  if (button) button.disabled = true;
  state.partsNotes.delete(id);
  try {
    await bridge.invoke("finish_again", { id });
    const r = state.recs.get(id);
    if (r && r.status === "done" && state.page !== "library") {
      const name = r.channel_display || r.channel || "The recording";
      toast(`${name}: finished. It's in your Library.`);
    }
  } catch (e) {
    warn(String(e));
  } finally {
    if (button && button.isConnected) button.disabled = false;
  }
}
