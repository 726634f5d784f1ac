// The words of a channel's last broadcasts and the Activity view's days.
import assert from "node:assert/strict";
import { test } from "node:test";

import { activityDays, broadcastOutcome, broadcastTitles, broadcastWhen } from "../../../ui/js/history_model.js";

const b = (fields) => ({ stream_id: "1", went_live: "2026-05-10T10:00:00Z", last_seen: "2026-05-10T12:05:00Z",
                         ended: true, titles: [], categories: [], recordings: [], not_recorded: null, gap: false,
                         ...fields });

test("what Kavre did about a broadcast, with the card of its last recording", () => {
  const cases = [
    [b({ recordings: ["r1"] }), { text: "Recorded.", recording: "r1" }],
    [b({ recordings: ["r1", "r2"], gap: true }),
     { text: "Recorded in 2 parts. Kavre wasn't running for part of it.", recording: "r2" }],
    [b({ not_recorded: "the start failed: Your disk is almost full" }),
     { text: "Not recorded: the start failed: Your disk is almost full.", recording: null }],
    [b({ gap: true }), { text: "Kavre wasn't running for part of it.", recording: null }],
    [b({}), { text: "Not recorded.", recording: null }],
  ];
  for (const [broadcast, want] of cases) assert.deepEqual(broadcastOutcome(broadcast), want);
});

test("titles in the order shown, the categories after them", () => {
  assert.equal(broadcastTitles(b({ titles: ["A", "B"], categories: ["Chess"] })), "A → B · Chess");
  assert.equal(broadcastTitles(b({ titles: [""], categories: [] })), "No title");
});

test("when: its length once ended, still live while not", () => {
  const now = Date.parse("2026-05-10T13:00:00Z");
  assert.match(broadcastWhen(b({}), now), /^Live at .+ for 2h 5m$/);
  assert.match(broadcastWhen(b({ ended: false }), now), /^Live at .+, still live$/);
  assert.match(broadcastWhen(b({ last_seen: "2026-05-10T10:00:30Z" }), now), /^Live at [^f]+$/);
});

test("activity lines grouped by day in their order", () => {
  const lines = [{ at: "d2" }, { at: "d2" }, { at: "d1" }];
  assert.deepEqual(activityDays(lines, (at) => at), [["d2", [lines[0], lines[1]]], ["d1", [lines[2]]]]);
});
