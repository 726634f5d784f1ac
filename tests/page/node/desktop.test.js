// What the page says closing the window and a start at log-in do on this desktop: whether a
// close keeps the program running (and so Quit is offered beside the footer line), the Watch
// list's lead, the Settings rows.
import assert from "node:assert/strict";
import { test } from "node:test";

import { closeMode, keepRunningRow, keepsRunning, startLine, watchLead } from "../../../ui/js/desktop_model.js";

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
  assert.match(keepRunningRow(actions).text, /with Open and Quit\. In the window, Ctrl\+Q or Quit on the Watch list quits\.$/);
  assert.match(keepRunningRow(plain).text, /open it again from your applications menu\./);
  // No switch that would do nothing.
  assert.deepEqual({ ...keepRunningRow(none), text: "" }, { name: "Closing the window", toggle: false, text: "" });
  assert.match(startLine(tray), /^Opens quietly in the tray/);
  assert.match(startLine(plain), /^Starts in the background when you log in/);
  assert.doesNotMatch(startLine(none), /tray/);
});
