// Two sites can carry one login: rows and their recordings are told apart by platform too.
import assert from "node:assert/strict";
import { test } from "node:test";

import { addedText, channelGroup, channelKey, findChannel, liveCount, recordingOf, running } from "../../../ui/js/state.js";

test("rows are keyed and matched by platform and login", () => {
  const s = {
    watch: [
      { platform: "twitch", login: "foo", live: false },
      { platform: "kick", login: "foo", live: true, recording: true, recording_key: "foo-kick" },
    ],
    recs: new Map([
      ["t", { id: "t", platform: "twitch", channel: "foo", active: false }],
      ["k", { id: "k", platform: "kick", channel: "foo-kick", active: true, video_secs: 5 }],
    ]),
  };
  assert.equal(findChannel("kick:foo", s), s.watch[1]);
  assert.equal(channelKey(s.watch[0]), "twitch:foo");
  assert.equal(recordingOf(s.watch[1], s).id, "k");
  assert.equal(recordingOf(s.watch[0], s), null);
  assert.equal(liveCount(s), 1);
});

test("running recordings: capturing first, then oldest first", () => {
  const s = { recs: new Map([
    ["a", { id: "a", active: true, status: "converting", record_started_at: "2026-01-01T00:00:00Z" }],
    ["b", { id: "b", active: true, status: "live", record_started_at: "2026-01-01T02:00:00Z" }],
    ["c", { id: "c", active: true, status: "starting", record_started_at: "2026-01-01T01:00:00Z" }],
    ["d", { id: "d", active: false, status: "done", record_started_at: "2026-01-01T03:00:00Z" }],
  ]) };
  assert.deepEqual(running(s).map((r) => r.id), ["c", "b", "a"]);
});

test("a channel's group: live or recording, offline once a check said so, else checking", () => {
  const cases = [
    [{ live: true }, "live"],
    [{ live: false, recording: true }, "live"],
    [{ live: null, recording: true }, "live"],
    [{ live: false }, "offline"],
    [{ live: false, problem: "Kick didn't answer." }, "offline"],
    [{ live: null }, "checking"],
    [{}, "checking"],
    [{ live: null, problem: "Kick didn't answer." }, "checking"],
  ];
  for (const [fields, group] of cases) assert.equal(channelGroup({ platform: "kick", login: "a", ...fields }), group, JSON.stringify(fields));
});

test("an added channel's line promises recording only when the tools can record", () => {
  const cases = [
    [{ tools: { ready: true }, toolsBusy: false }, "Watching Ann. If they're live, recording starts in a moment."],
    [{ tools: { ready: false }, toolsBusy: true }, "Watching Ann. Recording can start once the tools finish installing."],
    [{ tools: { ready: false }, toolsBusy: false },
     "Watching Ann. Recording can start once the tools are in place: Get the tools in the side menu."],
    [{ tools: null, toolsBusy: false },
     "Watching Ann. Recording can start once the tools are in place: Get the tools in the side menu."],
  ];
  for (const [s, text] of cases) assert.equal(addedText("Ann", s), text);
});
