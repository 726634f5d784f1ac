// Quitting from the window: the question asked first while something records, the quitting
// notice, and its report of recordings whose finish failed, which stays until the user closes
// it (the program waits for that).
import * as bridge from "./bridge.js";
import { quitQuestion, unfinishedReport } from "./desktop_model.js";
import { esc } from "./escape.js";
import { running } from "./state.js";
import { $ } from "./ui.js";

let focusBefore = null;

export const asking = () => !$("confirm-quit").hidden;
export const quitting = () => !$("quitting").hidden;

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
  // Cancel first: Enter right after a stray Ctrl+Q keeps the recordings going.
  $("confirm-quit").querySelector('[data-act="quit-cancel"]').focus();
}

export function cancel() {
  $("confirm-quit").hidden = true;
  const back = focusBefore;
  focusBefore = null;
  if (back && back.isConnected && back !== document.body) back.focus();
  else $("main").focus({ preventScroll: true });
}

export function confirm() {
  $("confirm-quit").hidden = true;
  focusBefore = null;
  quitNow();
}

// The "quitting" event: the recordings are being stopped and saved.
export function showQuitting() {
  $("confirm-quit").hidden = true;
  $("quitting").hidden = false;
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
    `<p class="muted small">Everything recorded is kept in</p><p class="mono path">${esc(u.parts_path)}</p></div>`)
    .join("") +
    `<div class="buttons dialog-actions"><button type="button" class="button primary" data-act="quit-close">Close Kavre</button></div>`;
  box.hidden = false;
  $("quitting").hidden = false;
  box.querySelector('[data-act="quit-close"]').focus();
}

export const close = quitNow;
