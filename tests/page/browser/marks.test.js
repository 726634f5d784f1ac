// Marks and the quality that was really recorded, against the real core: a live card's Mark and
// "Save the last N minutes" (the minutes from the settings) and the window's M key; the Library's
// marks in the moments view, a note on one saved into the information file by the core; the
// quality asked and given on the cards.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { axe, drawn, idle, openPage, recordingView, screenshot, startBrowser, startHost } from "./harness.js";

let host;
let browser;

before(async () => {
  host = await startHost({ settings: { last_minutes: 2 } });
  const lib = host.dirs.library;
  writeFileSync(path.join(lib, "Mia - marked.mp4"), "not really a video");
  const answer = await host.control("write_recording", {
    folder: lib, base: "Mia - marked",
    fields: { id: "m1", channel: "mia", channel_display: "Mia", title: "Marked talk", duration_secs: 600,
              record_started_at: "2026-05-10T10:00:00Z", video: "Mia - marked.mp4", quality: "480p",
              quality_actual: "1080p60",
              marks: [{ video_secs: 12.4, at: "2026-05-10T10:00:13Z" },
                      { video_secs: 300, at: "2026-05-10T10:05:01Z", note: "the <goal>" }] },
  });
  assert.deepEqual(answer, {});
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

const calls = async (cmd) => ((await host.control("calls")).page ?? []).filter((c) => c.cmd === cmd);

test("a live card marks, saves the last minutes the settings say, and M marks the one recording", async () => {
  const { page, problems } = await openPage(browser, host);
  await host.control("emit", { name: "recording", payload: recordingView("a", { quality: "480p", quality_actual: "1080p60" }) });
  const card = page.locator('.rec-card[data-id="a"]');
  await card.waitFor();
  assert.match(await card.innerText(), /123 MB · Asked for 480p; the stream gave 1080p60/);

  await host.control("script", { cmd: "mark_recording", ok: true, value: { index: 0, video_secs: 125 } });
  await page.getByRole("button", { name: "Mark this moment, Chan a" }).click();
  await page.locator(".card-say", { hasText: "Marked Chan a at 0:02:05" }).waitFor();
  await idle(page);
  assert.deepEqual((await calls("mark_recording")).map((c) => c.args), [{ id: "a" }]);
  // The key, away from any field.
  await page.locator("body").press("m");
  await idle(page);
  assert.equal((await calls("mark_recording")).length, 2);

  await host.control("script", { cmd: "save_last_minutes", ok: true,
                                 value: { job: "j1", secs: 60, said: "Only 1:00 has been recorded so far, so the cut holds all of it." } });
  await page.getByRole("button", { name: "Save the last 2 minutes, Chan a" }).click();
  await page.locator(".toast", { hasText: "Only 1:00 has been recorded so far, so the cut holds all of it." }).waitFor();
  assert.deepEqual((await calls("save_last_minutes")).map((c) => c.args), [{ id: "a" }]);
  await host.control("script", { cmd: "save_last_minutes", ok: false, value: "That recording isn't running any more. Cut it from the Library." });
  await page.getByRole("button", { name: "Save the last 2 minutes, Chan a" }).click();
  await page.locator(".card-say", { hasText: "That recording isn't running any more." }).waitFor();
  await screenshot(page, "marks-live-card");
  assert.deepEqual(await axe(page), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test("the Library's marks in the moments view, a clip from one and a note the core keeps", async () => {
  const { page, problems } = await openPage(browser, host);
  await page.getByRole("button", { name: "Library" }).click();
  const c = page.locator('.lcard[data-id="m1"]');
  await drawn(page, '.lcard[data-id="m1"] .lcard-main');
  const badges = await c.locator(".badge").allInnerTexts();
  assert.ok(badges.includes("2 marks"), badges.join(" | "));
  assert.ok(badges.includes("Asked for 480p; the stream gave 1080p60"), badges.join(" | "));
  await c.getByRole("button", { name: "More for this recording" }).click();
  await c.getByRole("menuitem", { name: "Marks" }).click();
  const dialog = page.getByRole("dialog", { name: "Marks" });
  await dialog.waitFor();
  const rows = await dialog.locator(".moment.mark .label").allInnerTexts();
  assert.equal(rows.length, 2);
  assert.match(rows[0], /^Mark 1 · 0:00:12 · marked at /);
  assert.match(rows[1], /^Mark 2 · 0:05:00 · marked at /);
  assert.match(await dialog.locator(".moment.mark").nth(1).innerText(), /the <goal>/);
  assert.match(await dialog.locator(".moment.mark").first().innerText(), /Clip: 0:00:00 – 0:00:42/);

  await dialog.getByRole("textbox", { name: "Note for mark 1" }).fill("  the start  ");
  await dialog.locator('[data-act="m-note"][data-n="0"]').click();
  await idle(page);
  const info = JSON.parse(readFileSync(path.join(host.dirs.library, "Mia - marked.json"), "utf8"));
  assert.deepEqual(info.marks.map((m) => m.note ?? null), ["the start", "the <goal>"]);
  assert.match(await dialog.locator(".moment.mark").first().innerText(), /the start/);
  await screenshot(page, "marks-moments-view");
  assert.deepEqual(await axe(page), []);
  assert.deepEqual(problems, []);
  await page.close();
});
