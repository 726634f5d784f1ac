// Cuts of running recordings against the real core: recordings made by Debian's ffmpeg sit in
// the core's recordings table, so the cut dialog's plan lines come from the real plan_cut and
// Keep and the dialog's ranges are saved by the real cut_recording, the jobs ending "Saved" on
// Home with their files in the Library. A site archive on 127.0.0.1, read by Debian's yt-dlp,
// fills what a Twitch recording lacks; YouTube's part waits for the stream's end.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { arrived, drawn, openPage, startBrowser, startHost } from "./harness.js";

let host;
let browser;

before(async () => {
  host = await startHost({ tools: true, archive: true });
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

const calls = async (cmd, list = "page") => ((await host.control("calls"))[list] ?? []).filter((c) => c.cmd === cmd);

// A recording of the test stream in the core's table (parts as [stream second, secs, media
// beyond them]).
async function running(id, fields) {
  const answer = await host.control("live_recording", { folder: host.dirs.library, id, ...fields });
  assert.equal(answer.id, id, JSON.stringify(answer));
  return answer;
}

// The job a cut started, once it has ended; a new chunk arrives meanwhile so the job doesn't
// wait out its 20 s for one.
async function savedJob(page, id, title) {
  await arrived(async () => (await calls("cut_recording")).filter((c) => c.args.id === id));
  await host.control("live_grow", { id, secs: 2 });
  const job = page.locator("#jobs .job").filter({ hasText: title });
  await job.getByText(/^Saved/).waitFor({ timeout: 90_000 });
  return job;
}

test("a range on the stream's clock and the rewind buffer's Keep and range, saved by the real cut_recording", async () => {
  await running("p1", { channel: "rae", channel_display: "Rae", title: "Late show", parts: [[30, 40, 6]] });
  await running("b1", { channel: "bea", channel_display: "Bea", title: "Buffered", stream_started_at: false,
                        parts: [[0, 40]], buffer_minutes: 1, buffer_keep_secs: 30 });
  const { page, problems, requests } = await openPage(browser, host, { clock: true });
  const dialog = page.getByRole("dialog", { name: "Choose time" });

  // Stream time: the last minute offered, clipped to where the recording begins.
  await page.getByRole("button", { name: "Choose time, Rae" }).click();
  await dialog.waitFor();
  assert.equal(await page.locator("#cut-start").inputValue(), "0:00:30");
  assert.equal(await page.locator("#cut-end").inputValue(), "0:01:10");
  await dialog.getByText("Your recording: 0:00:30–0:01:10").waitFor();
  await page.clock.runFor(450);
  await page.locator("#cut-plan").getByText("From your recording", { exact: true }).waitFor();
  await page.locator("#cut-start").fill("0:00:45");
  await page.locator("#cut-end").fill("0:01:05");
  await page.clock.runFor(450);
  await page.locator("#cut-plan").getByText("From your recording", { exact: true }).waitFor();
  await page.locator("#cut-save").getByText("Save cut · 20s").waitFor();
  await page.locator("#cut-save").click();
  await dialog.waitFor({ state: "hidden" });
  assert.deepEqual((await calls("cut_recording")).map((c) => c.args),
                   [{ id: "p1", req: { start: 45, end: 65, stream_clock: true, after_end: false } }]);
  // The line that follows the cut under the page took the room where "Choose time, Rae" stood,
  // at Home's foot: the focus is where the user sees it, on the line's Show, not on the button
  // behind the line.
  await page.locator("#notes .toast", { hasText: /your cut/i }).waitFor();
  assert.deepEqual(await page.evaluate(() => {
    const a = document.activeElement;
    const r = a.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return { text: a.textContent, inStrip: a.closest("#notes") !== null, shown: top === a || a.contains(top) };
  }), { text: "Show", inStrip: true, shown: true });
  let job = await savedJob(page, "p1", "Late show");
  // The card counts what the video holds: a copy out of a part starts on the keyframe at or
  // before the range's start, a second before it here.
  assert.match(await job.innerText(), /Rae · Cut · 21s/);

  // The rewind buffer: Keep, then the last minute the dialog offers in recording time.
  const card = page.locator(".rec-card").filter({ hasText: "Bea" });
  assert.match(await card.innerText(), /Reaches back 30s/);
  await card.getByRole("button", { name: "Keep" }).click();
  await page.getByText("Keeping the rewind buffer…").waitFor();
  job = await savedJob(page, "b1", "Buffered");
  assert.match(await job.innerText(), /Bea · Kept from rewind/);
  await page.getByRole("button", { name: "Choose time, Bea" }).click();
  await dialog.waitFor();
  assert.match(await dialog.innerText(), /Bea · recording time/);
  assert.equal(await page.locator("#cut-start").inputValue(), "0:00:12");
  assert.equal(await page.locator("#cut-end").inputValue(), "0:00:42");
  await page.locator("#cut-save").click();
  await dialog.waitFor({ state: "hidden" });
  await arrived(async () => (await calls("cut_recording")).filter((c) => c.args.id === "b1" && c.args.req.start !== undefined));
  await host.control("live_grow", { id: "b1", secs: 2 });
  await page.locator("#jobs .job").filter({ hasText: "Buffered" }).getByText(/^Saved/).nth(1)
    .waitFor({ timeout: 90_000 });
  assert.deepEqual((await calls("cut_recording")).filter((c) => c.args.id === "b1").map((c) => c.args.req),
                   [{ keep_buffer: true }, { start: 12, end: 42, stream_clock: false, after_end: false }]);

  // Each saved file is in the Library; none went into a recording's own work folder, and the
  // joined buffer files are gone.
  await page.getByRole("button", { name: "Library" }).click();
  await page.locator(".lcard").nth(2).waitFor();
  await drawn(page, ".lcard-main");
  const cards = await page.locator(".lcard").evaluateAll((cs) => cs.map((c) => c.innerText.split("\n")));
  // A copy out of a part starts on the keyframe at or before the range's start, so the 20 s cut
  // holds a second more.
  const shown = cards.map(([length, title, , ...badges]) => [title, length, badges.join(", ")]).sort();
  // Each cut with chat carries the chat's subtitle file too.
  assert.deepEqual(shown, [["Buffered", "0:00:28", "Cut, Chat saved, Chat in any player"],
                           ["Buffered", "0:00:30", "Kept from rewind, Chat saved, Chat in any player"],
                           ["Late show", "0:00:21", "Cut, Chat saved, Chat in any player"]]);
  assert.deepEqual(readdirSync(path.join(host.dirs.library, "Rae", "Late show.parts")), ["part001.ts"]);
  assert.deepEqual(readdirSync(path.join(host.dirs.library, "Bea")).filter((f) => f.startsWith(".")), []);
  assert.deepEqual(problems, []);
  assert.deepEqual(requests.filter((r) => !r.startsWith(host.base) && !r.startsWith("data:")), []);
  await page.close();
});

test("what the recording lacks: Twitch's archive fills it and the cut is saved, YouTube's part waits for the stream's end", async () => {
  // Recorded from stream second 30 of a stream whose archive begins at second 4.
  await host.control("archive_recording", { folder: path.join(host.dirs.library, "arch"), id: "a1", title: "Archive road",
                                            parts: [[30, 20]] });
  await running("y1", { platform: "youtube", channel: "yuki", channel_display: "Yuki", title: "Morning", stream_id: "yt&id",
                        parts: [[30, 40]] });
  const { page, problems } = await openPage(browser, host, { clock: true });
  const dialog = page.getByRole("dialog", { name: "Choose time" });
  const plan = page.locator("#cut-plan");
  const save = page.locator("#cut-save");

  await page.getByRole("button", { name: "Choose time, somechannel" }).click();
  await dialog.waitFor();
  await dialog.getByText("Your recording: 0:00:30–0:00:50 · earlier from Twitch").waitFor();
  await page.locator("#cut-start").fill("0:00:20");
  await page.locator("#cut-end").fill("0:00:40");
  await page.clock.runFor(450);
  // The plan waits on real tools (yt-dlp lists the archive, ffmpeg aligns its pictures), as long
  // as the save does on a loaded machine.
  await plan.getByText("From Twitch's archive + your recording").waitFor({ timeout: 120_000 });
  assert.equal(await save.innerText(), "Save cut · 20s");
  await save.click();
  await dialog.waitFor({ state: "hidden" });
  const job = page.locator("#jobs .job").filter({ hasText: "Archive road" });
  await job.getByText(/^Saved/).waitFor({ timeout: 120_000 });
  assert.match(await job.innerText(), /somechannel · Cut · 20s/);

  // YouTube: the part before the recording only after the stream ends; saving waits for it.
  await page.getByRole("button", { name: "Choose time, Yuki" }).click();
  await dialog.waitFor();
  await page.locator("#cut-start").fill("0:00:10");
  await page.clock.runFor(450);
  await plan.getByText("YouTube only allows 0:00:10–0:00:30 after the stream ends").waitFor();
  assert.equal(await save.innerText(), "Save when the stream ends");
  await save.click();
  await page.getByText("Will be saved when the stream ends.").waitFor();
  const waiting = page.locator("#jobs .job").filter({ hasText: "Morning" });
  await waiting.getByText("Saves when the stream ends").waitFor();
  assert.match(await waiting.innerText(), /Yuki · Cut 0:00:10–0:01:10/);
  const pending = JSON.parse(readFileSync(path.join(host.dirs.data, "pending-cuts.json"), "utf8"));
  assert.deepEqual(pending.map((e) => [e.url, e.start, e.end]), [["http://127.0.0.1:9/watch?v=yt%26id", 10, 70]]);
  assert.deepEqual(problems, []);
  await page.close();
});
