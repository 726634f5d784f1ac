// The Library's rules: filtering and search, the badge order and the card menu's entries.
import assert from "node:assert/strict";
import { test } from "node:test";

import { badges, failureLines, filterRecordings, menuEntries, summary } from "../../../ui/js/library_model.js";

const rec = (id, fields = {}) => ({
  id, status: "done", platform: "twitch", channel: `chan${id}`, channel_display: `Chan ${id}`,
  title: `Stream ${id}`, category: null, tags: [], save_chat: false, chat_path: null, chat_messages: 0,
  keep: false, error: null, video_path: `/v/${id}.mp4`, gaps: 0, gap_secs: 0, ads_skipped: 0,
  start_delay_secs: null, ...fields,
});

const list = [
  rec("a", { platform: "youtube", channel: "UC123", channel_display: "Lena", title: "Morning talk" }),
  rec("b", { category: "Just Chatting", chat_messages: 12, save_chat: true, chat_path: "/c/b" }),
  rec("c", { platform: "kick", save_chat: true, chat_path: "/c/c", chat_messages: 0 }),
  rec("d", { platform: "other", title: "Speedrun" }),
];

test("filters and search keep the list's order", () => {
  const ids = (f, q) => filterRecordings(list, f, q).map((r) => r.id);
  const cases = [
    ["All", "", ["a", "b", "c", "d"]],
    ["YouTube", "", ["a"]],
    ["Kick", "", ["c"]],
    ["Rumble", "", []],
    // Chat that was saved but stayed quiet is not "Chat saved".
    ["Chat saved", "", ["b"]],
    // The category is searched although the card doesn't show it.
    ["All", "  just CHAT ", ["b"]],
    // The display name too: a YouTube login is an id the card never shows.
    ["All", "lena", ["a"]],
    ["All", "uc123", ["a"]],
    ["Twitch", "speedrun", []],
    ["All", "null", []],
  ];
  for (const [f, q, want] of cases) assert.deepEqual(ids(f, q), want, `${f} / ${q}`);
});

test("badges come in their order, marked and warning ones styled", () => {
  const texts = (r) => badges(r).map((b) => b.text);
  // A kept clip with saved chat and one gap.
  assert.deepEqual(texts(rec("x", { keep: true, tags: ["clip"], chat_messages: 3, gaps: 1, gap_secs: 95 })),
                   ["Kept", "Clip", "Chat saved", "1 gap · 1m 35s"]);
  const all = rec("y", {
    keep: true, tags: ["needs_space", "kept_failing", "disk_full", "rescued", "hevc", "muted", "archive", "exact",
                       "rewind", "cut", "clip", "kept"],
    save_chat: true, chat_path: "/c/y", ads_skipped: 2, start_delay_secs: 75, gaps: 3, gap_secs: 7200,
    platform: "other", status: "failed", error: "No <space> left",
  });
  assert.deepEqual(texts(all), [
    "Kept", "Kept from rewind", "Clip", "Cut", "Chat was quiet", "Ads skipped · 2", "Started 1m 15s late",
    "Rewind: last part only", "Exact", "Partly from the site's archive", "Some audio muted by Twitch",
    "Newer format (HEVC)", "Rescued after a crash", "Stopped: disk was full", "Stopped: the site kept dropping it",
    "Needs disk space to finish", "3 gaps · 2h", "Experimental site", "Didn't finish"]);
  const byText = Object.fromEntries(badges(all).map((b) => [b.text, b]));
  assert.equal(byText["Kept"].kind, "mark");
  assert.equal(byText["Chat was quiet"].kind, "");
  assert.equal(byText["Newer format (HEVC)"].kind, "");
  assert.match(byText["Newer format (HEVC)"].tip, /Clips play everywhere/);
  // The reason is text on the card (failureLines), never a tooltip that may hold a whole path.
  assert.equal(byText["Didn't finish"].tip, "");
  assert.equal(byText["Needs disk space to finish"].tip, "");
  assert.equal(byText["Needs disk space to finish"].kind, "warn");
  assert.deepEqual(texts(rec("z", { start_delay_secs: 0 })), ["No chat", "Started 0s late"]);
  // A recording with its chat as subtitles beside it says so after its chat.
  const subs = badges(rec("s", { chat_messages: 4, chat_path: "/c/s.chat.jsonl", subtitles_path: "/c/s.ass" }));
  assert.deepEqual(subs.map((b) => b.text), ["Chat saved", "Chat in any player"]);
  assert.match(subs[1].tip, /\.ass/);
});

test("a gap badge says a length a viewer can notice", () => {
  const gapBadge = (gaps, gap_secs) =>
    badges(rec("g", { gaps, gap_secs })).map((b) => b.text).filter((t) => t.includes("gap"));
  // The length is shown in whole seconds: under half a second it would read "0s".
  for (const [gaps, secs, shown] of [
    [1, 0.06, []],
    [2, 0.49, []],
    [1, 0.5, ["1 gap · 1s"]],
    [1, 12.4, ["1 gap · 12s"]],
    [3, 61, ["3 gaps · 1m 1s"]],
  ]) assert.deepEqual(gapBadge(gaps, secs), shown, `${gaps} gaps, ${secs} s`);
});

test("a saved video's card says what it lacks, with the length concerned", () => {
  const said = (fields) => badges(rec("l", fields)).filter((b) => b.kind === "warn").map((b) => b.text);
  for (const [fields, shown] of [
    // A part left out, a part's sound left out, sound frames refused within a part.
    [{ left_out_secs: 12.02 }, ["12s left out: it couldn't be read"]],
    [{ sound_left_out_secs: 10 }, ["No sound for 10s"]],
    [{ sound_refused_secs: 2.133 }, ["2.1s of sound couldn't be read"]],
    [{ sound_refused_secs: 0.11 }, ["0.1s of sound couldn't be read"]],
    [{ sound_refused_secs: 0.021 }, ["A moment of sound couldn't be read"]],
    [{ left_out_secs: 0 }, ["A part left out: it couldn't be read"]],
    [{ sound_left_out_secs: 95.4 }, ["No sound for 1m 35s"]],
    [{ left_out_secs: 9.96, sound_left_out_secs: 4, sound_refused_secs: 0.4 },
     ["10s left out: it couldn't be read", "No sound for 4s", "0.4s of sound couldn't be read"]],
    // A record without the keys (an older one, or nothing lacks), and a video not made.
    [{}, []],
    [{ left_out_secs: null, sound_left_out_secs: null, sound_refused_secs: null }, []],
    [{ status: "failed", video_path: null, left_out_secs: 12 }, ["Didn't finish"]],
    [{ status: "converting", sound_left_out_secs: 10 }, []],
    // Where in the video: the first place, and how many there are.
    [{ sound_left_out_secs: 36, sound_left_out_places: 1, sound_left_out_from_secs: 41, sound_left_out_to_secs: 77 },
     ["No sound for 36s · 0:41–1:17"]],
    [{ sound_left_out_secs: 45, sound_left_out_places: 3, sound_left_out_from_secs: 41, sound_left_out_to_secs: 77 },
     ["No sound for 45s · 3 places, first 0:41–1:17"]],
    [{ sound_refused_secs: 1.17, sound_refused_places: 11, sound_refused_frames: 55, sound_refused_from_secs: 41,
       sound_refused_to_secs: 3725 }, ["1.2s of sound couldn't be read · 55 bits in 11 places, first within 0:41–1:02:05"]],
    [{ sound_refused_secs: 0.021, sound_refused_places: 1, sound_refused_frames: 1, sound_refused_from_secs: 0,
       sound_refused_to_secs: 10 }, ["A moment of sound couldn't be read · 1 bit within 0:00–0:10"]],
    [{ left_out_secs: 12, left_out_places: 1, left_out_at_secs: 41 }, ["12s left out at 0:41: it couldn't be read"]],
    [{ left_out_secs: 12, left_out_places: 2, left_out_at_secs: 41 },
     ["12s left out in 2 places, first at 0:41: they couldn't be read"]],
    [{ left_out_secs: 12, left_out_places: null, left_out_at_secs: null }, ["12s left out: it couldn't be read"]],
    // Parts left out because something else stood at their names (a link, another user's file)
    // say so: that is what to look into, not the recording.
    [{ left_out_taken_secs: 10, left_out_taken_places: 1, left_out_taken_at_secs: 10 },
     ["10s left out at 0:10: something else stood at its name"]],
    [{ left_out_taken_secs: 25, left_out_taken_places: 2, left_out_taken_at_secs: 10 },
     ["25s left out in 2 places, first at 0:10: something else stood at their names"]],
    [{ left_out_taken_secs: 0 }, ["A part left out: something else stood at its name"]],
    [{ left_out_secs: 5, left_out_places: 1, left_out_at_secs: 41, left_out_taken_secs: 10, left_out_taken_places: 1,
       left_out_taken_at_secs: 10 },
     ["5s left out at 0:41: it couldn't be read", "10s left out at 0:10: something else stood at its name"]],
  ]) assert.deepEqual(said(fields), shown, JSON.stringify(fields));
  const taken = badges(rec("t", { left_out_taken_secs: 10, left_out_taken_places: 1, left_out_taken_at_secs: 10 }))
    .find((b) => b.kind === "warn");
  assert.equal(taken.tip, "Something other than the part Kavre recorded stood at that part's name in the " +
    "recording's folder, such as a link or another user's file, so Kavre left it unread and the video goes on " +
    "without it. Look into what put it there.");
  // Each says why in its tip, and sits after the gaps.
  const all = badges(rec("m", { gaps: 1, gap_secs: 3, left_out_secs: 5, sound_left_out_secs: 5, sound_refused_secs: 1 }));
  assert.deepEqual(all.map((b) => b.text).slice(1), ["1 gap · 3s", "5s left out: it couldn't be read", "No sound for 5s",
                                                     "1s of sound couldn't be read"]);
  for (const b of all.slice(2)) assert.match(b.tip, /couldn't be read/);
});

test("the card menu shows what the recording allows", () => {
  const acts = (r) => menuEntries(r).map(([a]) => a);
  assert.deepEqual(acts(rec("a", { chat_path: "/c/a" })),
                   ["l-play", "l-moments", "l-show-video", "l-show-chat", "l-keep", "l-trash"]);
  assert.deepEqual(acts(rec("b", { status: "converting", chat_path: "/c/b" })),
                   ["l-play", "l-show-video", "l-show-chat"]);
  assert.deepEqual(acts(rec("c", { video_path: null })), ["l-keep", "l-trash"]);
  assert.deepEqual(acts(rec("d", { status: "failed", video_path: null, parts_path: "/v/d.parts", chat_path: "/c/d" })),
                   ["l-show-parts", "l-show-chat", "l-keep", "l-trash"]);
  assert.deepEqual(acts(rec("e", { status: "failed", video_path: null, parts_path: null })), ["l-keep", "l-trash"]);
  // Another user's folder (or a link) at the parts' name is never shown as the recording's.
  assert.deepEqual(acts(rec("f", { status: "failed", video_path: null, parts_path: null, parts_taken: true })),
                   ["l-keep", "l-trash"]);
});

test("a failed recording's card says why in plain words, when a later try failed, and where its parts are", () => {
  const failed = (fields) => rec("f", { status: "failed", video_path: null, ...fields });
  const now = Date.parse("2025-05-02T16:00:00Z");
  const cases = [
    ["a kept reason, parts kept, not tried again yet",
     failed({ failure: "The joining step ended without making the video.", parts_path: "/v/Chan - Rec.parts",
              error: "No such file or directory (os error 2)", failed_at: "2025-05-02T14:07:00Z" }),
     { cause: "The joining step ended without making the video.", when: "",
       next: `Everything recorded is kept in "Chan - Rec.parts". Kavre tries again the next time it starts.`,
       parts: "/v/Chan - Rec.parts", again: true }],
    ["tried again and failed again today",
     failed({ failure: "The joined video came out empty or unreadable.", parts_path: "/v/R.parts", tags: ["finish_retried"],
              failed_at: "2025-05-02T14:07:00Z" }),
     { cause: "The joined video came out empty or unreadable.", when: "Tried again at 2:07 PM, and it failed again.",
       next: `Everything recorded is kept in "R.parts".`, parts: "/v/R.parts", again: true }],
    // Cut off by a crash, the recording had no finish of its own: the start-up's try is its first.
    ["a crash's rescue tried at the next start",
     failed({ failure: "Why.", parts_path: "/v/R.parts", tags: ["rescued", "finish_retried"],
              failed_at: "2025-05-02T14:07:00Z" }),
     { cause: "Why.", when: "Tried to finish it at 2:07 PM, and it didn't work.",
       next: `Everything recorded is kept in "R.parts".`, parts: "/v/R.parts", again: true }],
    ["tried again yesterday",
     failed({ failure: "Why.", parts_path: "/v/R.parts", tags: ["finish_retried"], failed_at: "2025-05-01T09:30:00Z" }),
     { cause: "Why.", when: "Tried again yesterday at 9:30 AM, and it failed again.",
       next: `Everything recorded is kept in "R.parts".`, parts: "/v/R.parts", again: true }],
    ["tried again, in a file from before the time was kept",
     failed({ failure: "Why.", parts_path: "/v/R.parts", tags: ["finish_retried"] }),
     { cause: "Why.", when: "", next: `Everything recorded is kept in "R.parts".`, parts: "/v/R.parts", again: true }],
    ["an older record's technical error with a path is not shown",
     failed({ error: `the joined video has no video stream. The original parts are kept in "/home/u/R.parts"`,
              parts_path: "/home/u/R.parts", tags: ["finish_retried"] }),
     { cause: "Kavre couldn't turn the recorded parts into one video.", when: "",
       next: `Everything recorded is kept in "R.parts".`, parts: "/home/u/R.parts", again: true }],
    ["waiting for space, tried again in this run",
     failed({ failure: "There isn't enough free disk space to turn it into an MP4 (needs about 3.1 GB, 1.2 GB free). " +
                       "Everything recorded is safe. Free up some space, then choose Try again.",
              tags: ["needs_space", "finish_retried"], parts_path: "/v/S.parts", failed_at: "2025-05-02T15:59:00Z" }),
     { cause: "There isn't enough free disk space to turn it into an MP4 (needs about 3.1 GB, 1.2 GB free). " +
              "Everything recorded is safe. Free up some space, then choose Try again.",
       when: "Tried again at 3:59 PM, and it failed again.",
       next: `Everything recorded is kept in "S.parts". Kavre also tries again each time it starts.`, parts: "/v/S.parts", again: true }],
    // A time limit ended the finish while other recordings ran: tried again once they end.
    ["ended by a time limit on a busy machine",
     failed({ failure: "A step of turning it into an MP4 made no progress for too long.", parts_path: "/v/B.parts",
              tags: ["finish_timed_out"], failed_at: "2025-05-02T15:59:00Z" }),
     { cause: "A step of turning it into an MP4 made no progress for too long.", when: "",
       next: `Everything recorded is kept in "B.parts". Kavre tries again by itself once the other recordings end.`,
       parts: "/v/B.parts", again: true }],
    ["an older record that needs space", failed({ error: "No space <left>", tags: ["needs_space"], parts_path: "/v/S.parts" }),
     { cause: "There wasn't enough free disk space to turn it into an MP4. Free up some space, then choose Try again.",
       when: "", next: `Everything recorded is kept in "S.parts". Kavre also tries again each time it starts.`,
       parts: "/v/S.parts", again: true }],
    ["nothing recorded, no parts", failed({ error: "No video was recorded" }),
     { cause: "No video was recorded.", when: "", next: "", parts: null, again: false }],
    // Another user's folder at the parts' name: nothing is said to be kept there and it isn't
    // shown, but Try again is offered for when the recording's own folder is back.
    ["another user's folder at the parts' name, at the start-up's first try",
     failed({ failure: "The folder where its recorded parts belong is another user's.", parts_path: null,
              parts_taken: true, tags: ["rescued", "finish_retried"], failed_at: "2025-05-02T14:07:00Z" }),
     { cause: "The folder where its recorded parts belong is another user's.",
       when: "Tried to finish it at 2:07 PM, and it didn't work.", next: "", parts: null, again: true }],
    ["another user's folder at the parts' name, at a later try",
     failed({ failure: "Why.", parts_path: null, parts_taken: true, tags: ["finish_retried"],
              failed_at: "2025-05-02T14:07:00Z" }),
     { cause: "Why.", when: "Tried again at 2:07 PM, and it failed again.", next: "", parts: null, again: true }],
  ];
  for (const [name, r, want] of cases) assert.deepEqual(failureLines(r, now), want, name);
  assert.equal(failureLines(rec("g")), null);
});

test("the summary counts in the singular and the plural", () => {
  assert.equal(summary([1], "5 MB", "auto-delete is off"), "1 recording · 5 MB · auto-delete is off");
  assert.equal(summary([1, 2], "0 MB", "x"), "2 recordings · 0 MB · x");
});
