// The Settings page's texts: the auto-delete preview line and button, the site cells, the
// about line and the rule fields' numbers.
import assert from "node:assert/strict";
import { test } from "node:test";

import { aboutLine, chatSubtitles, checkState, previewLine, ruleNumber, saveButton }
  from "../../../ui/js/settings_model.js";

test("the chat subtitles' setting takes its defaults when the program sends none", () => {
  const on = { enabled: true, side: "right", size: "medium" };
  for (const [settings, expected] of [
    [{}, on],
    [null, on],
    [{ chat_subtitles: { enabled: false, side: "left", size: "large" } }, { enabled: false, side: "left", size: "large" }],
    [{ chat_subtitles: { side: "top", size: "huge" } }, on],
  ]) assert.deepEqual(chatSubtitles(settings), expected);
});

const items = (n) => Array.from({ length: n }, (_, i) => ({ channel: `c${i}`, channel_display: `C${i}`, bytes: 1 }));

test("the auto-delete preview line", () => {
  const on = { enabled: true, max_age_days: 30 };
  const cases = [
    [on, null, "Checking…", false],
    [{ enabled: true }, { items: [] }, "Pick at least one rule.", false],
    [on, { items: [], library_count: 12, library_bytes: 2.5e9 },
     "Right now nothing would be moved (library: 12 recordings, 2.5 GB).", false],
    [on, { items: items(1), bytes: 4e8 }, "Right now this would move 1 recording (400 MB) to the Trash: C0", true],
    [on, { items: items(5), bytes: 3e9 }, "Right now this would move 5 recordings (3.0 GB) to the Trash: C0, C1, C2…", true],
    // Switched off, the preview still lists what the rules would move, muted.
    [{ enabled: false, max_total_gb: 1 }, { items: items(3), bytes: 0 },
     "Right now this would move 3 recordings (0 MB) to the Trash: C0, C1, C2", false],
  ];
  for (const [draft, preview, text, warn] of cases) assert.deepEqual(previewLine(draft, preview), { text, warn });
});

test("the auto-delete button", () => {
  const off = { enabled: false };
  assert.deepEqual(saveButton(off, null, null), { text: "Save", enabled: false });
  assert.deepEqual(saveButton({ enabled: true, max_age_days: 30 }, off, { items: items(4) }),
                   { text: "Turn on and move 4 to the Trash", enabled: true });
  assert.deepEqual(saveButton({ enabled: true, max_age_days: 30 }, off, { items: [] }), { text: "Save", enabled: true });
  const saved = { enabled: true, max_age_days: 30 };
  assert.deepEqual(saveButton({ ...saved }, saved, { items: items(2) }), { text: "Save", enabled: false });
  // Both rules unchecked still differs from the saved rules.
  assert.deepEqual(saveButton({ enabled: true }, saved, null), { text: "Save", enabled: true });
});

test("a site's check reads working, failed or unused", () => {
  const now = Date.parse("2026-05-10T12:00:00Z");
  const at = (mins) => new Date(now - mins * 60000).toISOString();
  assert.deepEqual(checkState(null, {}, now), { text: "Not used yet", kind: "", tip: "" });
  assert.deepEqual(checkState({}, { chat: true, hasChat: false }, now).text, "No chat for these");
  assert.equal(checkState({ ok_at: at(5) }, {}, now).text, "Working · 5 min ago");
  assert.equal(checkState({ ok_at: at(5), fail_at: at(5) }, {}, now).kind, "ok");
  const failed = checkState({ ok_at: at(180), fail_at: at(10), fail_reason: `The "site" <changed>` }, {}, now);
  assert.deepEqual(failed, { text: "Failed 10 min ago", kind: "fail", tip: `The "site" <changed>`,
                             after: " · last worked 3 hours ago" });
  assert.equal(checkState({ fail_at: at(10) }, {}, now).after, "");
});

test("the about line leaves the beta sentence out on Linux", () => {
  assert.doesNotMatch(aboutLine("kavre", "1.2.0", "linux"), /beta/);
  assert.match(aboutLine("kavre", "1.2.0", "linux"), /^kavre v1\.2\.0, a vuxo thing \(/);
  assert.match(aboutLine("kavre", "", "windows"), /^kavre, a vuxo thing.* The Windows version is a beta/);
  assert.match(aboutLine("kavre", "", "mac"), /The Mac version is a beta/);
});

test("rule fields take numbers above 0", () => {
  const cases = [["14", true, 14], ["2.6", true, 3], ["0.2", true, 1], ["1.5", false, 1.5], ["0", true, null],
                 ["-3", false, null], ["", true, null], ["abc", false, null]];
  for (const [text, days, want] of cases) assert.equal(ruleNumber(text, days), want, text);
});
