// A channel's last broadcasts on its opened Watch list row and the Activity view, read by the
// real core from a go-live history file, the recordings' records and the activity file in the
// test copy's folders.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { axe, openPage, startBrowser, startHost } from "./harness.js";

let host;
let browser;

const hoursAgo = (h) => new Date(Date.now() - h * 3600 * 1000).toISOString();
const line = (o) => JSON.stringify(o);

before(async () => {
  host = await startHost({ watchlist: { version: 1, channels: [
    { platform: "kick", login: "chan", display_name: "Chan <b>", auto_record: false, save_chat: false,
      quality: null, added_at: "2026-05-01T10:00:00Z", last_live_at: null, buffer_minutes: null },
  ] } });
  const history = path.join(host.dirs.data, "history");
  mkdirSync(history, { recursive: true });
  writeFileSync(path.join(history, "kick-chan.jsonl"), [
    line({ k: "live", at: hoursAgo(30), stream: "1", title: "Old one", category: "Chess" }),
    line({ k: "recorded", at: hoursAgo(30), text: "rec-chan-1" }),
    line({ k: "ended", at: hoursAgo(28) }),
    // A line a kill cut short, then the next broadcast on a line of its own.
    '{"k":"seen","at":"20',
    line({ k: "live", at: hoursAgo(3), stream: "2", title: "Late <night>", category: "Just Chatting" }),
    line({ k: "not_recorded", at: hoursAgo(3), text: "auto-record is off" }),
    line({ k: "shown", at: hoursAgo(2), title: "Later title" }),
    line({ k: "gap", at: hoursAgo(2) }),
    line({ k: "ended", at: hoursAgo(1) }),
  ].join("\n") + "\n");
  writeFileSync(path.join(host.dirs.library, "Chan old.mp4"), "not really a video");
  const answer = await host.control("write_recording", { folder: host.dirs.library, base: "Chan old", fields: {
    id: "rec-chan-1", platform: "kick", channel: "chan", channel_display: "Chan <b>", title: "Old one",
    record_started_at: hoursAgo(30), record_ended_at: hoursAgo(28), status: "done", video: "Chan old.mp4" } });
  assert.deepEqual(answer, {});
  // A cut saved from that recording: a card of its own.
  writeFileSync(path.join(host.dirs.library, "Chan cut.mp4"), "not really a video");
  assert.deepEqual(await host.control("write_recording", { folder: host.dirs.library, base: "Chan cut", fields: {
    id: "rec-chan-cut", platform: "kick", channel: "chan", channel_display: "Chan <b>", title: "Old one",
    record_started_at: hoursAgo(26), record_ended_at: hoursAgo(26), status: "done", video: "Chan cut.mp4",
    trigger: "cut", tags: ["cut"] } }), {});
  // What leaves no record: the tools, an auto-delete pass, a clip that failed, one line cut short.
  writeFileSync(path.join(host.dirs.data, "activity.jsonl"), [
    line({ k: "tools", at: hoursAgo(29), text: "Installed yt-dlp", detail: "2026.05.01" }),
    line({ k: "auto_delete", at: hoursAgo(27), text: "Auto-delete moved 1 old recording (1.5 GB) to the Trash",
           detail: "Chan <b>: Gone <i>" }),
    '{"k":"clip","at":"20',
    line({ k: "cut_failed", at: hoursAgo(25), text: "Clip of Chan <b> failed", detail: "The disk is full." }),
  ].join("\n") + "\n");
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

const calls = async (cmd) => ((await host.control("calls")).page ?? []).filter((c) => c.cmd === cmd);

test("an opened Watch list row shows the channel's last broadcasts, each with the way to its card", async () => {
  const { page, problems } = await openPage(browser, host);
  await page.getByRole("button", { name: "Watch list" }).click();
  const open = page.getByRole("button", { name: "Last broadcasts of Chan <b>" });
  assert.equal(await open.getAttribute("aria-expanded"), "false");
  await open.click();
  const region = page.getByRole("region", { name: "Last broadcasts of Chan <b>" });
  await region.locator("li").nth(1).waitFor();
  assert.equal(await open.getAttribute("aria-expanded"), "true");
  const items = await region.locator("li").allInnerTexts();
  assert.equal(items.length, 2);
  assert.match(items[0], /^Live at .+ for 2h\nLate <night> → Later title · Just Chatting\n/);
  assert.match(items[0], /Not recorded: auto-record is off\. Kavre wasn't running for part of it\.$/);
  assert.match(items[1], /^Live .+ for 2h\nOld one · Chess\nRecorded\. Show recording$/);
  assert.deepEqual((await calls("channel_history")).map((c) => c.args), [{ platform: "kick", login: "chan" }]);
  assert.deepEqual(await axe(page), []);
  await region.getByRole("button", { name: "Show recording" }).click();
  await page.waitForSelector(".page.library");
  await page.getByText("Old one").first().waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

test("the Activity view: the last days newest first, each line with its card", async () => {
  const { page, problems } = await openPage(browser, host);
  await page.getByRole("button", { name: "Activity" }).click();
  await page.waitForSelector(".activity-line");
  const lines = await page.locator(".activity-line").allInnerTexts();
  assert.equal(lines.length, 7, lines.join(" | "));
  assert.match(lines[0], /Chan <b> was live and not recorded: auto-record is off · Later title$/);
  assert.match(lines[1], /Clip of Chan <b> failed · The disk is full\.$/);
  assert.match(lines[2], /Saved a cut of Chan <b> · Old one Show recording$/);
  assert.match(lines[3], /Auto-delete moved 1 old recording \(1\.5 GB\) to the Trash · Chan <b>: Gone <i>$/);
  assert.match(lines[4], /Finished recording Chan <b> · Old one Show recording$/);
  assert.match(lines[5], /Installed yt-dlp · 2026\.05\.01 Show in Settings$/);
  assert.match(lines[6], /Started recording Chan <b> · Old one Show recording$/);
  // A failure reads as one; the lines without a card offer none.
  assert.equal(await page.locator(".activity-line").nth(1).locator(".activity-text.warn-text").count(), 1);
  for (const i of [1, 3]) assert.equal(await page.locator(".activity-line").nth(i).getByRole("button").count(), 0);
  assert.deepEqual(await axe(page), []);
  // The tools' line leads to the tools in Settings, their button in view and focused.
  await page.locator(".activity-line").nth(5).getByRole("button", { name: "Show in Settings" }).click();
  await page.waitForSelector(".page.settings");
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-focus")), "s-tools");
  await page.getByRole("button", { name: "Activity" }).click();
  await page.waitForSelector(".activity-line");
  await page.locator(".activity-line").nth(2).getByRole("button", { name: "Show recording" }).click();
  await page.waitForSelector(".page.library");
  await page.getByText("Old one").first().waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});
