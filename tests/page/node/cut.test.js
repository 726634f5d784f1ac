// The cut dialog's rules: the time parser, the opening ranges, the validation order and the
// save rule.
import assert from "node:assert/strict";
import { test } from "node:test";

import { openPast, openRec, parseTime, saveRule, validate } from "../../../ui/js/cut_model.js";

test("typed times", () => {
  const cases = [["1:02:03", 3723], ["3723", 3723], ["3723s", 3723], ["1h2m3s", 3723], [" 45m ", 2700],
                 ["2:30", 150], ["12.5", 12.5], ["1h", 3600], ["0", 0], ["0:10:00.5", 600.5],
                 ["1:-2", null], ["abc", null], ["", null], ["s", null], ["h", null], ["1:2a", null],
                 ["2m1h", null], ["1::2", null], ["1h 2m", null]];
  for (const [text, want] of cases) assert.equal(parseTime(text), want, text);
});

test("a past broadcast opens at its start hint, clamped only when the length is known", () => {
  const range = (info) => { const c = openPast(info); return [c.start, c.end, c.max]; };
  assert.deepEqual(range({ duration: 40 }), ["0:00:00", "0:00:30", 40]);
  assert.deepEqual(range({ duration: 40, start_hint: 50 }), ["0:00:39", "0:00:40", 40]);
  assert.deepEqual(range({ duration: 7200, start_hint: 600 }), ["0:10:00", "0:10:30", 7200]);
  // Unknown length: the hint stays.
  assert.deepEqual(range({ duration: null, start_hint: 3600 }), ["1:00:00", "1:00:30", 0]);
  assert.deepEqual(range({ duration: 0, start_hint: 3600 }), ["1:00:00", "1:00:30", 0]);
  assert.equal(openPast({ chat_available: true }).chat, true);
});

test("a running recording offers its last minute", () => {
  const rec = (f) => ({ id: "r", platform: "twitch", video_secs: 30, buffer_reach_secs: null,
                        stream_earliest_secs: null, stream_latest_secs: null, ...f });
  const pick = (c) => [c.start, c.end, c.min, c.held, c.max, c.streamClock];
  assert.deepEqual(pick(openRec(rec({}))), ["0:00:00", "0:00:30", 0, 0, 30, false]);
  assert.deepEqual(pick(openRec(rec({ video_secs: 1000, buffer_reach_secs: 600 }))),
                   ["0:15:40", "0:16:40", 400, 400, 1000, false]);
  assert.deepEqual(pick(openRec(rec({ stream_latest_secs: 5000, stream_earliest_secs: 4000 }))),
                   ["1:22:20", "1:23:20", 0, 4000, 5000, true]);
  assert.deepEqual(pick(openRec(rec({ platform: "rumble", stream_latest_secs: 5000, stream_earliest_secs: 4990 }))),
                   ["1:23:10", "1:23:20", 4990, 4990, 5000, true]);
  // The start is the first whole second held: a start rounded down would ask for what isn't there.
  const starts = [[6.4, "0:00:07"], [6.03, "0:00:06"], [6, "0:00:06"], [0.5, "0:00:01"]];
  for (const [earliest, start] of starts)
    assert.equal(openRec(rec({ platform: "rumble", stream_latest_secs: 46.4, stream_earliest_secs: earliest })).start,
                 start, String(earliest));
  assert.equal(openRec(rec({ video_secs: 100.5, buffer_reach_secs: 40 })).start, "0:01:01");
});

test("validation reports the first failing rule", () => {
  const past = { kind: "past", max: 100, min: 0 };
  const rec = { kind: "rec", max: 100, min: 40 };
  const cases = [
    [past, "abc", "0:10", "Times look like 1:02:03"],
    [past, "1:-2", "0:10", "Times look like 1:02:03"],
    [past, "0:10:00", "0:10:00", "The end has to be after the start"],
    [past, "0:10:00", "0:09:00", "The end has to be after the start"],
    [past, "0:10:00", "0:10:00.5", "At least a second"],
    [past, "100", "200", "It's only 0:01:40 long"],
    [rec, "100", "200", "Latest is 0:01:40"],
    [rec, "39", "60", "Earliest is 0:00:40"],
  ];
  for (const [limits, start, end, error] of cases)
    assert.deepEqual(validate({ ...limits, start, end }), { error }, `${start}–${end}`);
  assert.deepEqual(validate({ ...rec, start: "39.6", end: "300" }), { a: 39.6, b: 100 });
  assert.deepEqual(validate({ kind: "past", max: 0, min: 0, start: "1h", end: "2h" }), { a: 3600, b: 7200 });
});

test("the save rule", () => {
  const past = { kind: "past", max: 100, min: 0, start: "0:00:10", end: "0:05:00" };
  // The end is cut to the latest second, and the label counts only what is saved.
  assert.deepEqual(saveRule(past), { label: "Save cut · 1m 30s", enabled: true, range: [10, 100], afterEnd: false });
  assert.deepEqual(saveRule({ ...past, busy: true }), { label: "Starting…", enabled: false });
  assert.deepEqual(saveRule({ ...past, end: "x" }), { label: "Save cut", enabled: false });
  const rec = { kind: "rec", streamClock: true, max: 2000, min: 0, start: "500", end: "900" };
  assert.deepEqual(saveRule(rec), { label: "Checking…", enabled: false });
  assert.equal(saveRule({ ...rec, plan: { all_now: true } }).label, "Save cut · 6m 40s");
  assert.deepEqual(saveRule({ ...rec, plan: { after_end: true } }),
                   { label: "Save when the stream ends", enabled: true, range: [500, 900], afterEnd: true });
  assert.deepEqual(saveRule({ ...rec, plan: { reachable: [600, 900] } }),
                   { label: "Save 0:10:00–0:15:00", enabled: true, range: [600, 900], afterEnd: false });
  assert.deepEqual(saveRule({ ...rec, plan: { line: "Gone", all_now: false, reachable: null, after_end: false } }),
                   { label: "Save cut", enabled: false });
  // Without the stream clock no plan is asked for.
  assert.equal(saveRule({ ...rec, streamClock: false }).enabled, true);
});
