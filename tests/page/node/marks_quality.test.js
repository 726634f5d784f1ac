// What a card says of the quality that was really recorded, and what the Library offers for a
// recording with marks.
import assert from "node:assert/strict";
import { test } from "node:test";

import { qualityText } from "../../../ui/js/formats.js";
import { badges, menuEntries } from "../../../ui/js/library_model.js";

test("the quality the stream gave, and the quality asked when it gave another", () => {
  const cases = [
    [{ quality: "best", quality_actual: null }, null],
    [{ quality: "best", quality_actual: "1080p60" }, { text: "1080p60", differs: false }],
    [{ quality: "360p", quality_actual: "360p" }, { text: "360p", differs: false }],
    [{ quality: "480p", quality_actual: "1080p60" },
     { text: "Asked for 480p; the stream gave 1080p60", differs: true }],
    [{ quality: "1080p60", quality_actual: "720p" },
     { text: "Asked for 1080p60; the stream gave 720p", differs: true }],
    [{ quality: "best", quality_actual: "360p", qualities: ["720p", "360p"] },
     { text: "720p, then 360p", differs: false }],
    // The quality asked was given for a while: said as the parts had it.
    [{ quality: "720p", quality_actual: "360p", qualities: ["720p", "360p"] },
     { text: "720p, then 360p", differs: false }],
    [{ quality: "1080p60", quality_actual: "360p", qualities: ["720p", "360p"] },
     { text: "Asked for 1080p60; the stream gave 720p, then 360p", differs: true }],
    [{ quality: "audio_only", quality_actual: "audio_only" }, { text: "audio_only", differs: false }],
  ];
  for (const [r, want] of cases) assert.deepEqual(qualityText(r), want, JSON.stringify(r));
});

test("a recording with marks shows them in a badge and opens them from its menu", () => {
  const base = { id: "a", status: "done", video_path: "/v/a.mp4", quality: "best", quality_actual: "720p" };
  const texts = (r) => badges(r).map((b) => b.text);
  assert.ok(!texts(base).some((t) => t.includes("mark")));
  assert.ok(texts({ ...base, marks: [{ video_secs: 3 }] }).includes("1 mark"));
  assert.ok(texts({ ...base, marks: [{ video_secs: 3 }, { video_secs: 9 }] }).includes("2 marks"));
  const entries = (r) => menuEntries(r).map(([, label]) => label);
  assert.ok(!entries(base).includes("Marks"));
  assert.ok(entries({ ...base, marks: [{ video_secs: 3 }] }).includes("Marks"));
  assert.ok(entries({ ...base, chat_path: "/v/a.chat.jsonl", marks: [{ video_secs: 3 }] }).includes("Hot moments"));
  // The quality: said only when it isn't what was asked or changed along the way.
  assert.ok(!texts(base).some((t) => t.includes("720p")));
  const asked = badges({ ...base, quality: "480p" }).find((b) => b.text.startsWith("Asked for"));
  assert.deepEqual(asked, { text: "Asked for 480p; the stream gave 720p", kind: "warn", tip: "" });
});
