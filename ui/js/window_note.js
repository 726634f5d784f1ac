// The note that the window came back because nothing else showed the program any more (the
// "window-returned" event): why, and that closing it now quits. It stands above the page, in the
// page's flow, so it covers no control at any size; it goes when the user dismisses it, or when
// the tray icon or the notifications come back, since closing then hides the window again.
import { closeMode, returnedLine } from "./desktop_model.js";
import { $ } from "./ui.js";

export function show(why) {
  $("window-note-words").textContent = returnedLine(why);
  $("window-note").hidden = false;
}

// A "desktop" event's facts: the note goes once a close no longer quits.
export function follow(desktop) {
  if (desktop && closeMode(desktop) !== "quit") hide();
}

export function hide() {
  const note = $("window-note");
  if (note.hidden) return;
  const held = note.contains(document.activeElement);
  note.hidden = true;
  if (held) $("main").focus({ preventScroll: true });
}
