// What the page says closing the window and a start at log-in do on this desktop: whether a
// close keeps the program running, the Watch list's lead, the Settings rows; and what quitting
// says: the question asked first while something records, the report of what didn't finish.
import assert from "node:assert/strict";
import { test } from "node:test";

import { closeLine, closeMode, keepRunningRow, keepsRunning, quitQuestion, quittingLine, returnedLine, startLine,
  unfinishedReport, watchLead, wentAway }
  from "../../../ui/js/desktop_model.js";

const tray = { tray: true, notifications: "none" };
const actions = { tray: false, notifications: "actions" };
const plain = { tray: false, notifications: "plain" };
const none = { tray: false, notifications: "none" };

test("a close keeps the program running only with the setting on and a tray or a notification", () => {
  assert.deepEqual([tray, actions, plain, none, null].map(closeMode), ["tray", "background", "background", "quit", "tray"]);
  assert.deepEqual([tray, actions, plain, none].map((d) => keepsRunning(true, d)), [true, true, true, false]);
  assert.deepEqual([tray, actions, plain, none].map((d) => keepsRunning(false, d)), [false, false, false, false]);
});

test("the Watch list's lead promises recording with the window closed only where that holds", () => {
  const closed = "We'll start recording the second they go live, even with this window closed.";
  const open = "We'll start recording the second they go live, while this window is open.";
  assert.equal(watchLead(true, tray), closed);
  assert.equal(watchLead(true, plain), closed);
  assert.equal(watchLead(true, none), open);
  assert.equal(watchLead(false, tray), open);
});

test("Settings' rows say what closing and a start at log-in do here", () => {
  assert.equal(keepRunningRow(tray).toggle, true);
  assert.match(keepRunningRow(actions).text, /with Open and Quit\. In the window, Ctrl\+Q or Quit in the menu quits\.$/);
  assert.match(keepRunningRow(plain).text, /open it again from your applications menu\./);
  // Switched off, the row says what closing does then, not what it would do on.
  for (const d of [tray, actions, plain]) {
    assert.match(keepRunningRow(d, false).text, /^Off: closing the window quits Kavre; running recordings are stopped and saved first\./);
    assert.equal(keepRunningRow(d, false).toggle, true);
  }
  // No switch that would do nothing.
  assert.deepEqual({ ...keepRunningRow(none), text: "" }, { name: "Closing the window", toggle: false, text: "" });
  assert.match(startLine(tray), /^Opens quietly in the tray/);
  assert.match(startLine(plain), /^Starts in the background when you log in/);
  assert.doesNotMatch(startLine(none), /tray/);
  // Switched off, a start at log-in is what doesn't happen.
  for (const d of [tray, plain, none]) {
    assert.match(startLine(d, false), /^Off: Kavre starts only when you open it/);
    assert.doesNotMatch(startLine(d, false), /^Opens|^Starts in the background/);
  }
});

test("where a close quits, the footer names what went of what showed the program", () => {
  const cases = [
    [tray, none, "tray"],
    [actions, none, "notifications"],
    [{ tray: true, notifications: "plain" }, none, "both"],
    [plain, actions, null],
    [none, tray, null],
    [null, none, null],
  ];
  for (const [before, after, went] of cases) assert.equal(wentAway(before, after), went, JSON.stringify([before, after]));
  const lines = [
    ["tray", "Closing the window quits K: the tray icon is gone, and this desktop shows no notifications."],
    ["notifications", "Closing the window quits K: desktop notifications stopped, and this desktop shows no tray icon."],
    ["both", "Closing the window quits K: this desktop shows no tray icon and no notifications."],
    [null, "Closing the window quits K: this desktop shows no tray icon and no notifications."],
  ];
  for (const [lost, line] of lines) assert.equal(closeLine("K", true, none, lost), line, String(lost));
  // Where something still shows the program, what went before doesn't matter.
  assert.equal(closeLine("K", true, plain, "tray"), "Closing the window keeps K watching in the background.");
});

test("the question before quitting counts the recordings it stops and says which are only being saved", () => {
  const cases = [
    [[1], "Stop 1 recording and quit?", "The recording is saved as MP4 before closing.", "Stop and quit"],
    [[2, 0], "Stop 2 recordings and quit?", "Each recording is saved as MP4 before closing.", "Stop and quit"],
    // Stopped already, only being converted: nothing is stopped by quitting.
    [[1, 1], "1 recording is still being saved", "Kavre quits once it is saved as MP4.", "Quit when saved"],
    [[3, 3], "3 recordings are still being saved", "Kavre quits once they are saved as MP4.", "Quit when saved"],
    [[2, 1], "Stop 1 recording and quit?",
     "The recording is saved as MP4 before closing, and 1 more is still being saved.", "Stop and quit"],
    [[5, 2], "Stop 3 recordings and quit?",
     "Each recording is saved as MP4 before closing, and 2 more are still being saved.", "Stop and quit"],
    // A count of converting ones past the running ones can't stop fewer than none.
    [[1, 4], "1 recording is still being saved", "Kavre quits once it is saved as MP4.", "Quit when saved"],
  ];
  for (const [args, title, text, button] of cases) {
    assert.deepEqual(quitQuestion(...args), { title, text, button }, JSON.stringify(args));
  }
});

test("the quitting notice says whether recordings are still being stopped or only being saved", () => {
  const cases = [
    [[1, 0], "Stopping your recording and saving it as MP4 before closing."],
    [[3, 1], "Stopping your recordings and saving them as MP4 before closing."],
    // After "Quit when saved": nothing records any more.
    [[1, 1], "Saving your recording as MP4 before closing."],
    [[2, 2], "Saving your recordings as MP4 before closing."],
    [[2, 5], "Saving your recordings as MP4 before closing."],
    // Before the page knows of any recording: what a quit does.
    [[0, 0], "Stopping your recordings and saving them as MP4 before closing."],
  ];
  for (const [args, line] of cases) assert.equal(quittingLine(...args), line, JSON.stringify(args));
});

test("a window back because its trace went says why and that closing it now quits", () => {
  assert.equal(returnedLine("tray"), "The tray icon is gone, so Kavre's window is back. Closing it now quits Kavre.");
  assert.equal(returnedLine("notifications"),
    "Desktop notifications stopped, so Kavre's window is back. Closing it now quits Kavre.");
});

test("the quit's report counts what didn't finish and what was saved", () => {
  const one = { name: "A", failure: "Why.", parts_path: "/x/A.parts" };
  const cases = [
    [{ saved: 0, unfinished: [one] }, "A recording didn't finish", "Its parts are kept, so nothing recorded is lost."],
    [{ saved: 1, unfinished: [one] }, "A recording didn't finish",
     "Its parts are kept, so nothing recorded is lost. 1 other recording was saved as MP4."],
    [{ saved: 3, unfinished: [one, one] }, "2 recordings didn't finish",
     "Their parts are kept, so nothing recorded is lost. 3 other recordings were saved as MP4."],
    // A recording whose parts' folder is another user's keeps nothing there to speak of.
    [{ saved: 0, unfinished: [{ name: "B", failure: "Why.", parts_path: "" }] }, "A recording didn't finish",
     "Its card in the Library says why and what to do."],
    [{ saved: 1, unfinished: [one, { name: "B", failure: "Why.", parts_path: "" }] }, "2 recordings didn't finish",
     "Their cards in the Library say why and what to do. 1 other recording was saved as MP4."],
  ];
  for (const [payload, title, text] of cases) assert.deepEqual(unfinishedReport(payload), { title, text });
});
