// The two dialogs: hot moments of a Library recording (answers scripted: a result, an empty
// one, a rejection) and the cut dialog of a past broadcast and of a running recording, with
// its plan asked 450 ms after the last edit and a late answer dropped.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { axe, openPage, recordingView, screenshot, startBrowser, startHost } from "./harness.js";

let host;
let browser;

before(async () => {
  host = await startHost({ tools: true });
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

const calls = async (cmd) => ((await host.control("calls")).page ?? []).filter((c) => c.cmd === cmd);
const focusedText = (page) => page.evaluate(() => document.activeElement?.getAttribute("aria-label") || document.activeElement?.id);

const finished = recordingView("m1", {
  active: false, status: "done", title: "Finals <i>night</i>", channel_display: "Mia", video_path: "/v/m1.mp4",
  chat_path: "/v/m1.chat.jsonl", tags: [], keep: false, gaps: 0, record_started_at: "2026-05-10T10:00:00Z",
});

const kMoments = {
  duration: 3600, messages: 900, timeline: [0, 0.2, 1, 0.5, 0.01],
  moments: [
    { at: 754, start: 724, end: 784, heat: 4.26, people: 31, top: [["gg", 12], [`"<wow>"`, 5]], note: null },
    { at: 0, start: 0, end: 30, heat: 2, people: 8, top: [], note: "a <raid>" },
  ],
  empty_reason: null,
};

async function openMoments(page) {
  await page.getByRole("button", { name: "Library" }).click();
  const c = page.locator('.lcard[data-id="m1"]');
  await c.getByRole("button", { name: "More for this recording" }).click();
  await c.getByRole("menuitem", { name: "Hot moments" }).click();
  return page.getByRole("dialog", { name: "Hot moments" });
}

test("hot moments: the chart, the rows, a clip saved one at a time, and the focus back on the card", async () => {
  const { page, problems } = await openPage(browser, host);
  await host.control("emit", { name: "recording", payload: finished });
  await host.control("script", { cmd: "recording_moments", value: kMoments });
  await host.control("script", { cmd: "save_moment_clip", value: "/v/m1 clip 0.12.04.mp4" });
  await host.control("hold", { cmd: "save_moment_clip" });
  const dialog = await openMoments(page);
  await dialog.getByText("0:12:34 · 4.3× busier than normal").waitFor();
  assert.equal(await focusedText(page), "Close");
  assert.match(await dialog.innerText(), /Mia · Finals <i>night<\/i>/);
  assert.match(await dialog.innerText(), /31 people talking · “gg”, “"<wow>"”/);
  assert.match(await dialog.innerText(), /8 people talking\n/);
  assert.match(await dialog.innerText(), /Right after a <raid>, so chat may be reacting/);
  assert.deepEqual(await dialog.locator(".chart-bar").evaluateAll((b) => b.map((e) => e.style.height)),
                   ["4%", "20%", "100%", "50%", "4%"]);
  const marks = await dialog.locator(".chart-mark").evaluateAll((m) => m.map((e) => parseFloat(e.style.left)));
  assert.ok(Math.abs(marks[0] - 754 / 36) < 0.001 && marks[1] === 0, String(marks));
  await dialog.getByRole("button", { name: "Save clip · 1m" }).click();
  await dialog.getByRole("button", { name: "Saving…" }).waitFor();
  assert.equal(await dialog.getByRole("button", { name: "Save clip · 30s" }).isDisabled(), true);
  await host.control("release", { cmd: "save_moment_clip" });
  await dialog.getByText("Saved", { exact: true }).waitFor();
  assert.deepEqual((await calls("save_moment_clip")).map((c) => c.args), [{ id: "m1", start: 724, end: 784 }]);
  await dialog.getByRole("button", { name: "Show" }).click();
  // Tab stays inside the dialog.
  for (let i = 0; i < 6; i++) await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.getElementById("moments-card").contains(document.activeElement)), true);
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);
    await screenshot(page, `moments-${theme}`);
    assert.deepEqual(await axe(page), [], theme);
  }
  await page.keyboard.press("Escape");
  assert.equal(await dialog.isHidden(), true);
  assert.equal(await focusedText(page), "More for this recording");
  assert.deepEqual(problems, []);
  await host.control("unscript", { cmd: "save_moment_clip" });
  await page.close();
});

test("hot moments: an empty answer says why, a rejection shows its text, a backdrop click closes", async () => {
  const { page } = await openPage(browser, host);
  await host.control("emit", { name: "recording", payload: finished });
  await host.control("script", { cmd: "recording_moments", value: { ...kMoments, moments: [], empty_reason: "Chat was <quiet>." } });
  let dialog = await openMoments(page);
  await dialog.getByText("No hot moments").waitFor();
  await dialog.getByText("Chat was <quiet>.").waitFor();
  await page.mouse.click(5, 5);
  assert.equal(await dialog.isHidden(), true);
  await host.control("script", { cmd: "recording_moments", ok: false,
    value: "No chat was saved for this recording, so there's nothing to find moments from." });
  dialog = await openMoments(page);
  await dialog.getByText("No chat was saved for this recording, so there's nothing to find moments from.").waitFor();
  await dialog.getByRole("button", { name: "Close" }).click();
  await host.control("unscript", { cmd: "recording_moments" });
  await page.close();
});

const kInfo = {
  url: "https://www.twitch.tv/videos/1", platform: "twitch", title: "Long <b>VOD</b>", channel_display: "Vee",
  duration: 7200, started_at: "2026-05-09T10:00:00Z", chat_available: true, chat_note: null,
  // As the program hands it on: fetched, as a data: address.
  thumbnail: "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
  start_hint: 600, expiry_note: "Twitch keeps this for 60 days",
};

test("a past broadcast: opening range, validation, and a rejected cut kept in the dialog", async () => {
  const { page, problems } = await openPage(browser, host);
  await host.control("script", { cmd: "open_link", value: { kind: "past", info: kInfo } });
  await page.locator("#paste-url").fill("https://www.twitch.tv/videos/1?t=10m");
  await page.getByRole("button", { name: "Kavre it" }).click();
  const dialog = page.getByRole("dialog", { name: "Save a cut" });
  await dialog.waitFor();
  assert.equal(await focusedText(page), "cut-start");
  assert.equal(await page.locator("#cut-start").inputValue(), "0:10:00");
  assert.equal(await page.locator("#cut-end").inputValue(), "0:10:30");
  assert.match(await dialog.innerText(), /Vee · Twitch · .* · 2:00:00/);
  await dialog.getByText("Twitch keeps this for 60 days").waitFor();
  await page.waitForFunction(() => document.querySelector("#cut-card img")?.naturalWidth === 1);
  const save = page.locator("#cut-save");
  assert.equal(await save.innerText(), "Save cut · 30s");
  const cases = [["abc", "1:00", "Times look like 1:02:03"], ["0:10:00", "0:10:00", "The end has to be after the start"],
                 ["0:10:00", "0:10:00.5", "At least a second"], ["2h", "3h", "It's only 2:00:00 long"]];
  for (const [start, end, error] of cases) {
    await page.locator("#cut-start").fill(start);
    await page.locator("#cut-end").fill(end);
    assert.equal(await page.locator("#cut-error").innerText(), error);
    assert.equal(await save.isDisabled(), true);
  }
  await page.locator("#cut-start").fill("1h59m");
  await page.locator("#cut-end").fill("3h");
  assert.equal(await save.innerText(), "Save cut · 1m");
  await dialog.getByRole("button", { name: "Exact" }).click();
  await dialog.getByText("To the frame, a little slower").waitFor();
  await host.control("script", { cmd: "cut_past", ok: false, value: "The site said <no>." });
  await page.locator("#cut-end").press("Enter");
  await page.locator("#cut-error").getByText("The site said <no>.").waitFor();
  assert.equal(await page.locator("#cut-end").inputValue(), "3h");
  assert.deepEqual((await calls("cut_past")).map((c) => c.args.req),
                   [{ url: kInfo.url, platform: "twitch", start: 7140, end: 7200, mode: "exact", chat: true, quality: "best" }]);
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);
    await screenshot(page, `cut-past-${theme}`);
    assert.deepEqual(await axe(page), [], theme);
  }
  await host.control("script", { cmd: "cut_past", value: "job-7" });
  await save.click();
  await dialog.waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement.id), "paste-url");
  await host.control("unscript", { cmd: "cut_past" });
  await host.control("unscript", { cmd: "open_link" });
  assert.deepEqual(problems, []);
  await page.close();
});

test("a running recording on the stream's clock: the plan 450 ms after the last edit, late answers dropped", async () => {
  const { page } = await openPage(browser, host, { clock: true });
  await host.control("emit", { name: "recording", payload: recordingView("r1", {
    channel_display: "Rae", video_secs: 1200, stream_latest_secs: 5000, stream_earliest_secs: 4000, platform: "rumble" }) });
  await host.control("script", { cmd: "plan_cut", value: { line: "All from your recording", all_now: true, after_end: false, reachable: null } });
  await page.getByRole("button", { name: "Choose a time to save from Rae" }).click();
  const dialog = page.getByRole("dialog", { name: "Choose time" });
  await dialog.waitFor();
  assert.equal(await page.locator("#cut-start").inputValue(), "1:22:20");
  assert.equal(await page.locator("#cut-end").inputValue(), "1:23:20");
  assert.equal(await page.locator("#cut-save").innerText(), "Checking…");
  await dialog.getByText("Your recording: 1:06:40–1:23:20").waitFor();
  await page.clock.runFor(450);
  await dialog.getByText("All from your recording").waitFor();
  assert.equal(await page.locator("#cut-save").innerText(), "Save cut · 1m");
  // Quick typing: one plan after the last key; an older answer arriving late is dropped.
  await host.control("hold", { cmd: "plan_cut" });
  const before = (await calls("plan_cut")).length;
  await page.locator("#cut-start").fill("1:20:00");
  await page.clock.runFor(450);
  await page.waitForFunction(async () => true);
  await host.control("script", { cmd: "plan_cut", value: { line: "Later", all_now: false, after_end: false, reachable: [4900, 5000] } });
  await page.locator("#cut-start").fill("1:21:00");
  await page.clock.runFor(200);
  await page.locator("#cut-start").fill("1:21:40");
  await page.clock.runFor(450);
  await host.control("release", { cmd: "plan_cut" });
  await dialog.getByText("Later").waitFor();
  const asked = (await calls("plan_cut")).slice(before).map((c) => c.args.start);
  assert.deepEqual(asked, [4800, 4900]);
  assert.equal(await page.locator("#cut-save").innerText(), "Save 1:21:40–1:23:20");
  await host.control("script", { cmd: "cut_recording", value: null });
  await page.locator("#cut-save").click();
  await dialog.waitFor({ state: "hidden" });
  assert.deepEqual((await calls("cut_recording")).map((c) => c.args),
                   [{ id: "r1", req: { start: 4900, end: 5000, stream_clock: true, after_end: false } }]);
  assert.equal(await focusedText(page), "Choose a time to save from Rae");
  for (const cmd of ["plan_cut", "cut_recording"]) await host.control("unscript", { cmd });
  await page.close();
});
