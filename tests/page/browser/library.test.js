// The Library against the real core: recordings written by the core's own writer into the
// library folder, thumbnails made by ffmpeg and shown through the file address, search and
// chips, the card menu with play, show, keep and the two-click trash into the real Trash.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { axe, drawn, idle, openPage, recordingView, screenshot, startBrowser, startHost } from "./harness.js";

let host;
let browser;

const day = (n) => new Date(Date.UTC(2026, 4, 10 - n, 12)).toISOString();

// base name, fields of the information file, and which side files exist.
const kRecordings = [
  ["Alpha - talk", { id: "a1", channel: "alpha", channel_display: "Alpha", title: "Morning <b>talk</b> \"live\"",
    category: "Just Chatting", record_started_at: day(0), size_bytes: 1_500_000_000, duration_secs: 3723,
    save_chat: true, chat_messages: 40, keep: true, tags: ["clip"] }, { chat: true, thumb: true }],
  ["Beta #1 100% done", { id: "b1", platform: "kick", channel: "beta", channel_display: "Beta", title: "Speedrun",
    record_started_at: day(1), size_bytes: 200_000_000, save_chat: true, chat_messages: 0,
    // A part left out, a part whose sound was left out, and sound frames refused within a part.
    parts: [{ video_secs: 30 }, { video_secs: 12, left_out: "it holds no picture or sound" },
            { video_secs: 10, sound_left_out: "none of its sound frames could be read" },
            { video_secs: 20, sound_refused: { frames: 100, secs: 2.133 } }] }, { chat: true, thumb: true }],
  // A finish that failed with its parts kept, an empty video left beside them by an older run.
  ["Gamma - failed", { id: "g1", platform: "youtube", channel: "UCgamma", channel_display: "Gamma", title: "",
    record_started_at: day(2), status: "failed", error: "No such file or directory (os error 2)",
    failure: "The joining step ended without making the <video>." }, { parts: true, empty: true }],
  ["Delta - missing", { id: "d1", channel: "delta", title: "Gone video", record_started_at: day(3) },
    { novideo: true }],
];

before(async () => {
  host = await startHost();
  const lib = host.dirs.library;
  const jpeg = path.join(lib, "thumb-src.jpg");
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "color=c=0x7B4DFF:s=320x180", "-frames:v", "1", jpeg]);
  for (const [base, fields, files] of kRecordings) {
    const f = { ...fields, video: `${base}.mp4` };
    if (!files.novideo) writeFileSync(path.join(lib, `${base}.mp4`), files.empty ? "" : "not really a video");
    if (files.parts) {
      mkdirSync(path.join(lib, `${base}.parts`));
      writeFileSync(path.join(lib, `${base}.parts`, "part001.ts"), "not really a part");
    }
    if (files.chat) {
      f.chat = `${base}.chat.jsonl`;
      writeFileSync(path.join(lib, f.chat), "");
    }
    if (files.thumb) {
      f.thumbnail = `${base}.jpg`;
      writeFileSync(path.join(lib, f.thumbnail), readFileSync(jpeg));
    }
    const answer = await host.control("write_recording", { folder: lib, base, fields: f });
    assert.deepEqual(answer, {});
  }
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

const calls = async (list, cmd) => ((await host.control("calls"))[list] ?? []).filter((c) => !cmd || c.cmd === cmd);
const card = (page, id) => page.locator(`.lcard[data-id="${id}"]`);

async function library(options) {
  const opened = await openPage(browser, host, options);
  await opened.page.getByRole("button", { name: "Library" }).click();
  await opened.page.waitForSelector(".lcard");
  // The newest card: the cards drawn with it are laid out in the same frame.
  await drawn(opened.page, `.lcard[data-id="a1"] .lcard-main`);
  return opened;
}

test("the summary, cards newest first, badges in order and thumbnails through the file address", async () => {
  const { page, problems, requests } = await library();
  assert.equal(await page.locator("#lib-summary").innerText(), "4 recordings · 1.70 GB · auto-delete is off");
  assert.deepEqual(await page.locator(".lcard").evaluateAll((els) => els.map((e) => e.dataset.id)), ["a1", "b1", "g1", "d1"]);
  const a = card(page, "a1");
  assert.match(await a.innerText(), /Morning <b>talk<\/b> "live"/);
  assert.deepEqual(await a.locator(".badge").allInnerTexts(), ["Kept", "Clip", "Chat saved"]);
  const b = card(page, "b1");
  // Each with where in the video: the part left out goes at 0:30, the next part has no sound, the
  // one after lacks refused sound frames.
  assert.deepEqual(await b.locator(".badge").allInnerTexts(), ["Chat was quiet", "12s left out at 0:30: it couldn't be read",
                                                              "No sound for 10s · 0:30–0:40",
                                                              "2.1s of sound couldn't be read · 100 bits within 0:40–1:00"]);
  assert.equal(await b.locator(".badge", { hasText: "No sound" }).getAttribute("title"),
               "The sound recorded there couldn't be read, so the video shows those pictures without sound.");
  const g = card(page, "g1");
  assert.match(await g.innerText(), /Untitled stream/);
  assert.deepEqual(await g.locator(".badge").allInnerTexts(), ["No chat", "Didn't finish"]);
  assert.equal(await g.locator(".badge", { hasText: "Didn't finish" }).getAttribute("title"), null);
  assert.equal(await a.getByRole("button", { name: "1:02:03, play", exact: true }).isEnabled(), true);
  // The missing video's card can't play.
  assert.equal(await card(page, "d1").locator(".lcard-main").isDisabled(), true);
  await page.waitForFunction(() => [...document.querySelectorAll(".lcard img")].every((i) => i.complete && i.naturalWidth > 0));
  assert.equal(await page.locator(".lcard img").count(), 2);
  assert.ok(requests.some((u) => u.includes("/file/") && u.includes("Beta%20%231%20100%25%20done.jpg")));
  assert.ok(requests.every((u) => u.startsWith(host.base)));
  await screenshot(page, "library-cards-light");
  assert.deepEqual(await axe(page), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a failed finish says why on its card, shows its parts and offers no video to play", async () => {
  const { page, problems } = await library();
  const g = card(page, "g1");
  const failure = g.locator(".failure");
  // On the card in words, without a path or the system's error.
  assert.equal(await failure.locator(".warn-text").innerText(), "The joining step ended without making the <video>.");
  assert.equal(await failure.locator(".muted").innerText(),
               `Everything recorded is kept in "Gamma - failed.parts". Kavre tries again the next time it starts.`);
  assert.doesNotMatch(await g.innerText(), /os error/);
  assert.ok(!(await g.innerText()).includes(host.dirs.library));
  // The empty video beside the parts is no video of the recording's.
  assert.equal(await g.locator(".lcard-main").isDisabled(), true);
  const show = g.getByRole("button", { name: "Show parts in folder" });
  await show.focus();
  await page.keyboard.press("Enter");
  await idle(page);
  const parts = path.join(host.dirs.library, "Gamma - failed.parts");
  assert.ok(((await host.control("calls")).opener ?? []).includes(`reveal ${parts}`));
  await g.getByRole("button", { name: "More for this recording" }).click();
  assert.deepEqual((await g.getByRole("menu").locator(".menu-item").allInnerTexts()).map((t) => t.replace(/\s+/g, " ")),
                   ["Show parts in folder", "Keep forever Off", "Move to Trash…"]);
  assert.deepEqual(await axe(page), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test("Try again on a failed card runs the finish again; the card shows it and turns into a finished one", async () => {
  const { page, problems } = await library();
  const g = card(page, "g1");
  await host.control("script", { cmd: "finish_again", ok: true, value: null });
  const again = g.getByRole("button", { name: "Try again to finish Gamma" });
  await again.focus();
  await page.keyboard.press("Enter");
  await idle(page);
  const sent = ((await host.control("calls")).page ?? []).filter((c) => c.cmd === "finish_again");
  assert.deepEqual(sent.map((c) => c.args), [{ id: "g1" }]);
  const view = (fields) => recordingView("g1", { platform: "youtube", channel: "UCgamma", channel_display: "Gamma",
    title: "", ...fields });
  await host.control("emit", { name: "recording", payload: view({ status: "converting", convert_progress: 0.4,
    note: "Trying again to finish it…" }) });
  await g.getByRole("progressbar", { name: "Converting" }).waitFor();
  assert.equal(await g.locator(".failure").count(), 0);
  const video = path.join(host.dirs.library, "Gamma - failed.mp4");
  await host.control("emit", { name: "recording", payload: view({ status: "done", active: false, video_path: video }) });
  await g.locator(".lcard-main:not([disabled])").waitFor();
  assert.equal(await g.getByRole("progressbar").count(), 0);
  assert.equal(await g.locator(".failure").count(), 0);
  await host.control("unscript", { cmd: "finish_again" });
  assert.deepEqual(await axe(page), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a Try again that fails again says on the card what failed and when, in the same place", async () => {
  const { page, problems } = await library();
  const ids = () => page.locator(".lcard").evaluateAll((els) => els.map((e) => e.dataset.id));
  const before = await ids();
  const g = card(page, "g1");
  const parts = path.join(host.dirs.library, "Gamma - failed.parts");
  const view = (fields) => recordingView("g1", { platform: "youtube", channel: "UCgamma", channel_display: "Gamma",
    title: "", record_started_at: day(2), parts_path: parts, ...fields });
  await host.control("emit", { name: "recording", payload: view({ status: "converting", convert_progress: 0.4,
    note: "Trying again to finish it…" }) });
  await g.getByRole("progressbar", { name: "Converting" }).waitFor();
  await host.control("emit", { name: "recording", payload: view({ status: "failed", active: false,
    tags: ["finish_retried"], failure: "ffmpeg couldn't join the recorded parts into one video.",
    failed_at: new Date().toISOString() }) });
  const failure = g.locator(".failure");
  await failure.getByText("ffmpeg couldn't join the recorded parts into one video.").waitFor();
  await drawn(page, '.lcard[data-id="g1"] .failure > p');
  const lines = await failure.locator(":scope > p").allInnerTexts();
  assert.equal(lines.length, 3, lines.join(" | "));
  assert.match(lines[1], /^Tried again at \d{1,2}:\d{2}\s?[AP]M, and it failed again\.$/);
  assert.equal(lines[2], `Everything recorded is kept in "Gamma - failed.parts".`);
  assert.deepEqual(await ids(), before);
  assert.deepEqual(await axe(page), []);
  assert.deepEqual(problems, []);
  await page.close();
});

// A finish that fails while the page is on the Library is told by the recording's card there:
// the line that says it elsewhere never shows while that card is in view, goes once the card
// comes into view, and its Show brings the card on the Library into view.
test("a finish that fails on the Library is told by its card once the card is in view", async () => {
  const parts = path.join(host.dirs.library, "Gamma - failed.parts");
  const view = (fields) => recordingView("g1", { platform: "youtube", channel: "UCgamma", channel_display: "Gamma",
    title: "", record_started_at: day(2), parts_path: parts, ...fields });
  const fail = async (page) => {
    await host.control("emit", { name: "recording", payload: view({ status: "converting", convert_progress: 0.4 }) });
    await card(page, "g1").getByRole("progressbar", { name: "Converting" }).waitFor({ state: "attached" });
    await host.control("emit", { name: "recording", payload: view({ status: "failed", active: false,
      tags: ["finish_retried"], failure: "ffmpeg couldn't join the recorded parts into one video." }) });
    await card(page, "g1").locator(".failure").waitFor({ state: "attached" });
  };
  const line = (page) => page.locator(".toast", { hasText: "The recording of Gamma didn't finish." });
  const inView = (page) => page.evaluate(() => {
    const r = document.querySelector('.lcard[data-id="g1"]').getBoundingClientRect();
    const m = document.getElementById("main").getBoundingClientRect();
    return r.top >= m.top - 1 && r.bottom <= m.bottom + 1;
  });

  const tall = await library({ height: 1400 });
  assert.equal(await inView(tall.page), true);
  await fail(tall.page);
  await idle(tall.page);
  assert.equal(await line(tall.page).count(), 0);
  assert.deepEqual(tall.problems, []);
  await tall.page.close();

  const { page, problems } = await library({ height: 480, reducedMotion: "reduce" });
  assert.equal(await inView(page), false);
  await fail(page);
  await line(page).waitFor();
  await page.evaluate(() => document.querySelector('.lcard[data-id="g1"]').scrollIntoView());
  await line(page).waitFor({ state: "detached" });
  await page.evaluate(() => { document.getElementById("main").scrollTop = 0; });
  await fail(page);
  await line(page).getByRole("button", { name: "Show" }).click();
  await line(page).waitFor({ state: "detached" });
  assert.equal(await page.locator("#lib-grid").count(), 1);
  await page.waitForFunction(() => document.activeElement.closest('.lcard[data-id="g1"]') !== null);
  await page.waitForFunction(() => {
    const r = document.querySelector('.lcard[data-id="g1"]').getBoundingClientRect();
    const m = document.getElementById("main").getBoundingClientRect();
    return r.top >= m.top - 1 && r.bottom <= m.bottom + 1;
  });
  assert.deepEqual(problems, []);
  await page.close();
});

// A notification's Open of a finished recording opens the window on its card in the Library:
// the core's "go-page" with the recording. A filter that hides the card is cleared.
test("a go-page to a recording shows its card in the Library, in view and focused", async () => {
  const { page, problems } = await library({ height: 480 });
  await page.getByRole("button", { name: "Rumble" }).click();
  await page.getByText("Nothing matches.").waitFor();
  await page.getByRole("button", { name: "Home" }).click();
  await page.locator("#paste-url").waitFor();
  await host.control("emit", { name: "go-page", payload: { page: "library", recording: "d1" } });
  await page.waitForFunction(() => document.activeElement.closest('.lcard[data-id="d1"]') !== null);
  assert.equal(await page.getByRole("button", { name: "All" }).getAttribute("aria-pressed"), "true");
  await page.waitForFunction(() => {
    const r = document.querySelector('.lcard[data-id="d1"]').getBoundingClientRect();
    const m = document.getElementById("main").getBoundingClientRect();
    return r.top >= m.top - 1 && r.bottom <= m.bottom + 1;
  });
  assert.deepEqual(problems, []);
  await page.close();
});

test("search and chips filter the list; Ctrl+F finds the field; both stay when coming back", async () => {
  const { page } = await library();
  const ids = () => page.locator(".lcard").evaluateAll((els) => els.map((e) => e.dataset.id));
  await page.keyboard.press("Control+f");
  assert.ok(await page.locator("#lib-search").evaluate((el) => el === document.activeElement));
  // The category finds it although the card doesn't show it; the display name finds a YouTube id.
  await page.keyboard.type("just chat");
  assert.deepEqual(await ids(), ["a1"]);
  await page.locator("#lib-search").fill("gamma");
  assert.deepEqual(await ids(), ["g1"]);
  await page.locator("#lib-search").fill("");
  await page.getByRole("button", { name: "Chat saved" }).click();
  assert.deepEqual(await ids(), ["a1"]);
  assert.equal(await page.getByRole("button", { name: "Chat saved" }).getAttribute("aria-pressed"), "true");
  await page.getByRole("button", { name: "Rumble" }).click();
  await page.getByText("Nothing matches.").waitFor();
  await page.getByText("Try another search or filter.").waitFor();
  await page.getByRole("button", { name: "Kick" }).click();
  await page.locator("#lib-search").fill("speed");
  await page.getByRole("button", { name: "Home" }).click();
  await page.getByRole("button", { name: "Library" }).click();
  assert.equal(await page.locator("#lib-search").inputValue(), "speed");
  assert.deepEqual(await ids(), ["b1"]);
  await page.close();
});

test("the card menu: play, show, keep forever, and trash after two clicks into the real Trash", async () => {
  const { page } = await library();
  const more = card(page, "b1").getByRole("button", { name: "More for this recording" });
  await more.click();
  const menu = card(page, "b1").getByRole("menu");
  assert.deepEqual((await menu.locator(".menu-item").allInnerTexts()).map((t) => t.replace(/\s+/g, " ")),
                   ["Play", "Hot moments", "Show video in folder", "Show chat file", "Keep forever Off", "Move to Trash…"]);
  // Keyboard: the first entry has the focus; Escape closes and gives it back.
  assert.equal(await menu.locator(".menu-item").first().evaluate((el) => el === document.activeElement), true);
  await page.keyboard.press("Escape");
  assert.equal(await more.evaluate((el) => el === document.activeElement), true);
  await more.click();
  await menu.getByRole("menuitem", { name: "Play" }).click();
  await more.click();
  await menu.getByRole("menuitem", { name: "Show chat file" }).click();
  // Both calls, answered.
  await idle(page);
  const opener = (await host.control("calls")).opener ?? [];
  assert.ok(opener.some((line) => line.startsWith("play ") && line.endsWith("Beta #1 100% done.mp4")), JSON.stringify(opener));
  assert.ok(opener.some((line) => line.startsWith("reveal ") && line.endsWith("Beta #1 100% done.chat.jsonl")));

  // Keep forever rewrites the information file; the card shows it after the reload.
  await more.click();
  await menu.getByRole("menuitemcheckbox", { name: /Keep forever/ }).click();
  await card(page, "b1").locator(".badge", { hasText: "Kept" }).waitFor();
  const info = JSON.parse(readFileSync(path.join(host.dirs.library, "Beta #1 100% done.json"), "utf8"));
  assert.equal(info.keep, true);

  // The first click only asks again; Escape forgets it.
  const d = card(page, "d1");
  await d.getByRole("button", { name: "More for this recording" }).click();
  const trash = d.getByRole("menuitem", { name: "Move to Trash…" });
  await trash.click();
  await d.getByRole("menuitem", { name: "Click again to move to Trash" }).waitFor();
  await idle(page);
  assert.deepEqual(await calls("page", "trash_recording"), []);
  await page.keyboard.press("Escape");
  await d.getByRole("button", { name: "More for this recording" }).click();
  await trash.click();
  await d.getByRole("menuitem", { name: "Click again to move to Trash" }).click();
  await page.getByText("Moved to the Trash. You can restore it from there.").waitFor();
  await d.waitFor({ state: "detached" });
  assert.deepEqual((await calls("page", "trash_recording")).map((c) => c.args), [{ id: "d1" }]);
  const trashDir = path.join(host.dirs.home, ".local", "share", "Trash");
  const trashed = readdirSync(path.join(trashDir, "files"));
  assert.ok(trashed.includes("Delta - missing.json"), trashed.join(", "));
  assert.ok(readdirSync(path.join(trashDir, "info")).some((n) => n.endsWith(".trashinfo")));
  assert.equal(existsSync(path.join(host.dirs.library, "Delta - missing.json")), false);
  await page.close();
});

test("a converting recording shows its progress, without keep, trash or hot moments", async () => {
  const { page } = await library();
  await host.control("emit", { name: "recording", payload: recordingView("conv", {
    status: "converting", convert_progress: 0.42, video_path: "/nowhere/conv.mp4", chat_path: "/nowhere/conv.chat.jsonl",
    record_started_at: new Date().toISOString(), tags: [], keep: false, gaps: 0 }) });
  const c = card(page, "conv");
  await c.getByText("Turning it into an MP4…").waitFor();
  assert.equal(await c.getByRole("progressbar").getAttribute("aria-valuenow"), "42");
  await c.getByRole("button", { name: "More for this recording" }).click();
  assert.deepEqual(await c.getByRole("menu").locator(".menu-item").allInnerTexts(),
                   ["Play", "Show video in folder", "Show chat file"]);
  // A progress event redraws the card.
  await host.control("emit", { name: "recording", payload: recordingView("conv", {
    status: "converting", convert_progress: 0.9, video_path: "/nowhere/conv.mp4", record_started_at: new Date().toISOString() }) });
  await page.waitForFunction(() =>
    document.querySelector('.lcard[data-id="conv"] [role="progressbar"]')?.getAttribute("aria-valuenow") === "90");
  await page.close();
});

test("a long library draws its first cards and the next ones as the grid's end comes near", async () => {
  const { page } = await library();
  for (let i = 0; i < 150; i++) {
    await host.control("emit", { name: "recording", payload: recordingView(`many${i}`, {
      active: false, status: "done", video_path: `/v/${i}.mp4`, tags: [], gaps: 0,
      record_started_at: new Date(Date.UTC(2027, 0, 1) + i * 60000).toISOString() }) });
  }
  await page.waitForFunction(() => document.querySelector("#lib-summary").textContent.startsWith("153 recordings"));
  const count = () => page.locator(".lcard").count();
  assert.equal(await count(), 48);
  await page.evaluate(() => { const m = document.getElementById("main"); m.scrollTop = m.scrollHeight; });
  await page.waitForFunction(() => document.querySelectorAll(".lcard").length > 48);
  // A search starts from the first page again and still finds what is not drawn yet.
  await page.locator("#lib-search").fill("Speedrun");
  assert.deepEqual(await page.locator(".lcard").evaluateAll((els) => els.map((e) => e.dataset.id)), ["b1"]);
  await page.close();
});
