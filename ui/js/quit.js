// Quitting from the window: the question asked first while something records, the quitting
// notice, and its report of recordings whose finish failed, which stays until the user closes
// it (the program waits for that).
import * as bridge from "./bridge.js";
import { quitQuestion, quittingLine, unfinishedReport } from "./desktop_model.js";
import { esc } from "./escape.js";
import { running } from "./state.js";
import { $ } from "./ui.js";

let focusBefore = null;

export const asking = () => !$("confirm-quit").hidden;
export const quitting = () => !$("quitting").hidden;

// While the question or the quitting notice shows, everything else in the window is inert: no
// click, key or focus reaches the page behind it, the toasts or another dialog.
function holdBackground() {
  const top = quitting() ? $("quitting") : asking() ? $("confirm-quit") : null;
  for (const el of document.body.children) el.inert = top !== null && el !== top;
}

const quitNow = () => bridge.invoke("quit_app").catch(() => {});

const converting = () => running().filter((r) => r.status === "converting").length;

// The window's Quit (with the page's counts) and Ctrl+Q or a close that quits (with the
// program's): the orderly quit, asked first while something records.
export function ask(count = running().length, saving = converting()) {
  if (quitting()) return;
  if (!(count > 0)) {
    quitNow();
    return;
  }
  const question = quitQuestion(count, saving);
  $("confirm-quit-title").textContent = question.title;
  $("confirm-quit-text").textContent = question.text;
  $("confirm-quit").querySelector('[data-act="quit-confirm"]').textContent = question.button;
  if (!asking()) focusBefore = document.activeElement;
  $("confirm-quit").hidden = false;
  holdBackground();
  // Cancel first: Enter right after a stray Ctrl+Q keeps the recordings going.
  $("confirm-quit").querySelector('[data-act="quit-cancel"]').focus();
}

export function cancel() {
  $("confirm-quit").hidden = true;
  holdBackground();
  const back = focusBefore;
  focusBefore = null;
  if (back && back.isConnected && back !== document.body) back.focus({ preventScroll: true });
  else $("main").focus({ preventScroll: true });
}

export function confirm() {
  $("confirm-quit").hidden = true;
  holdBackground();
  focusBefore = null;
  quitNow();
}

// The "quitting" event: the recordings are being stopped and saved. The notice says what the
// quit waits for, and follows it (see follow).
export function showQuitting() {
  $("confirm-quit").hidden = true;
  $("quitting").hidden = false;
  holdBackground();
  follow();
  // The card holds no control: the focus leaves the page behind it.
  if (!$("quitting").contains(document.activeElement)) $("quitting-card").focus({ preventScroll: true });
}

// After each change of the state: the notice's line names what is still being waited for,
// recordings being stopped or only being saved. The report, once shown, stays as it is.
export function follow() {
  if (!quitting() || !$("quitting-report").hidden) return;
  const list = running();
  const line = quittingLine(list.length, converting());
  if ($("quitting-text").textContent !== line) $("quitting-text").textContent = line;
}

// The "quit-unfinished" event: what didn't finish, why, and where its parts are; "Close Kavre"
// ends the program (the next quit).
export function showReport(payload) {
  const unfinished = (payload && payload.unfinished) || [];
  const report = unfinishedReport(payload || {});
  $("confirm-quit").hidden = true;
  $("quitting-title").textContent = report.title;
  $("quitting-text").textContent = report.text;
  const box = $("quitting-report");
  box.innerHTML = unfinished.map((u) =>
    `<div class="quit-unfinished"><p class="label">${esc(u.name)}</p><p>${esc(u.failure)}</p>` +
    (u.parts_path ? `<p class="muted small">Everything recorded is kept in</p><p class="mono path">${esc(u.parts_path)}</p>` : "") +
    `</div>`)
    .join("") +
    `<div class="buttons dialog-actions"><button type="button" class="button primary" data-act="quit-close">Close Kavre</button></div>`;
  box.hidden = false;
  $("quitting").hidden = false;
  holdBackground();
  box.querySelector('[data-act="quit-close"]').focus();
}

export const close = quitNow;
