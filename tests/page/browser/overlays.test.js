// The dialogs against the real core: the question before quitting and the quitting notice's
// report of recordings that didn't finish; hot moments of Library recordings with chat files
// written by the core's own writer (recording_moments and save_moment_clip are the real
// commands), and the cut dialog of a past broadcast (the real open_link through the stand-in
// yt-dlp) and of a running recording in the core's table, whose plan is asked of the real
// plan_cut 450 ms after the last edit, a late answer dropped, and whose refusal by the real
// cut_recording stays in the dialog.
import assert from "node:assert/strict";
import { existsSync, rmSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { arrived, axe, idle, openPage, recordingView, screenshot, startBrowser, startHost } from "./harness.js";

let host;
let browser;

// Three minutes of steady chat (two people each 5 s), a raid, then twenty people at once whose
// words carry markup and quotes.
function lively() {
  const lines = [];
  let next = 0;
  for (let t = 0; t < 180; t += 5) for (let a = 0; a < 2; a++) lines.push({ at: t + 0.5 + a * 0.1, author: `u${next++ % 40}` });
  lines.push({ at: 118, event: "raid" });
  for (let a = 0; a < 20; a++) lines.push({ at: 121 + a * 0.01, author: `b${a}`, text: `gg a"<i>x` });
  return lines;
}

// id, base name, and the recording's other fields.
const kRecordings = [
  ["m1", "Finals night", { title: "Finals <i>night</i>", channel_display: "Mia", lines: lively(), filled: [[0, 27], [150, 10]] }],
  ["m2", "Few words", { title: "Few words", fake_video: true, lines: lively().slice(0, 10) }],
  ["m3", "Chat gone", { title: "Chat gone", fake_video: true, lines: lively() }],
  ["m4", "Chat folder", { title: "Chat folder", fake_video: true, chat_folder: true }],
];

before(async () => {
  host = await startHost({ tools: true, past: true });
  for (const [id, base, fields] of kRecordings) {
    const answer = await host.control("write_chat_recording", { folder: host.dirs.library, base, id, channel: "mia", ...fields });
    assert.deepEqual(answer, {});
  }
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

const calls = async (cmd, list = "page") => ((await host.control("calls"))[list] ?? []).filter((c) => c.cmd === cmd);
const focusedText = (page) => page.evaluate(() => document.activeElement?.getAttribute("aria-label") || document.activeElement?.id);

async function openMoments(page, id) {
  await page.getByRole("button", { name: "Library" }).click();
  const c = page.locator(`.lcard[data-id="${id}"]`);
  await c.getByRole("button", { name: "More for this recording" }).click();
  await c.getByRole("menuitem", { name: "Hot moments" }).click();
  return page.getByRole("dialog", { name: "Hot moments" });
}

test("hot moments: the chart, the rows, a clip saved one at a time, and the focus back on the card", async () => {
  const { page, problems } = await openPage(browser, host);
  await host.control("hold", { cmd: "save_moment_clip" });
  const dialog = await openMoments(page, "m1");
  await dialog.getByText("0:02:00 · 6.0× busier than normal").waitFor();
  assert.equal(await focusedText(page), "Close");
  const text = await dialog.innerText();
  assert.match(text, /Mia · Finals <i>night<\/i>/);
  assert.match(text, /24 people talking · “a"<i>x”, “gg”, “hello”\n/);
  assert.match(text, /Right after a raid, so chat may be reacting to that rather than the stream/);
  assert.match(text, /Clip: 0:01:30 – 0:02:15/);
  // What the archive filled is shaded on the chart and said: the chat has nothing there.
  assert.match(text, /0:27 at the start and 0:10 at 0:02:30 filled from the archive\. Those parts have no chat, so no moments come from them\./);
  const shades = await dialog.locator(".chart-nochat").evaluateAll((s) =>
    s.map((e) => [parseFloat(e.style.left), parseFloat(e.style.width)].map((v) => Math.round(v * 10) / 10)));
  assert.deepEqual(shades, [[0, 15], [83.3, 5.6]]);
  // One bar per 5 s of the three minutes, the burst's the tallest; the mark at 120 of 180 s.
  const bars = await dialog.locator(".chart-bar").evaluateAll((b) => b.map((e) => e.style.height));
  assert.equal(bars.length, 37);
  assert.deepEqual([bars[23], bars[24], bars[36]], ["9%", "100%", "4%"]);
  const marks = await dialog.locator(".chart-mark").evaluateAll((m) => m.map((e) => parseFloat(e.style.left)));
  assert.deepEqual(marks.map((m) => Math.round(m * 10) / 10), [66.7]);
  await dialog.getByRole("button", { name: "Save clip · 45s" }).click();
  await dialog.getByRole("button", { name: "Saving…" }).waitFor();
  await host.control("release", { cmd: "save_moment_clip" });
  await dialog.getByText("Saved", { exact: true }).waitFor({ timeout: 60_000 });
  assert.deepEqual((await calls("save_moment_clip")).map((c) => c.args), [{ id: "m1", start: 90, end: 135 }]);
  await dialog.getByRole("button", { name: "Show" }).click();
  await idle(page);
  const shown = (await calls("reveal", "bridge")).map((c) => c.args.path);
  assert.deepEqual(shown, [path.join(host.dirs.library, "Finals night (clip 0-01-30).mp4")]);
  assert.ok(existsSync(shown[0]));
  // Tab stays inside the dialog.
  for (let i = 0; i < 6; i++) await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.getElementById("moments-card").contains(document.activeElement)), true);
  for (const width of [980, 700]) {
    await page.setViewportSize({ width, height: 720 });
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);
      await screenshot(page, `moments-${theme}-${width}`);
      assert.deepEqual(await axe(page), [], `${theme} ${width}`);
    }
  }
  await page.setViewportSize({ width: 980, height: 720 });
  await page.keyboard.press("Escape");
  assert.equal(await dialog.isHidden(), true);
  assert.equal(await focusedText(page), "More for this recording");
  assert.deepEqual(problems, []);
  await page.close();
});

test("hot moments: too little chat and a chat file gone say why, an unreadable one shows its error", async () => {
  const { page, problems } = await openPage(browser, host);
  let dialog = await openMoments(page, "m2");
  await dialog.getByText("No hot moments").waitFor();
  await dialog.getByText("Not enough chat to find moments.").waitFor();
  await page.mouse.click(5, 5);
  assert.equal(await dialog.isHidden(), true);
  // The file went away after the Library was drawn.
  rmSync(path.join(host.dirs.library, "Chat gone.chat.jsonl"));
  dialog = await openMoments(page, "m3");
  await dialog.getByText("No chat was saved for this recording, so there's nothing to find moments from.").waitFor();
  await dialog.getByRole("button", { name: "Close" }).click();
  dialog = await openMoments(page, "m4");
  await dialog.getByText("Couldn't read the chat file: Is a directory (os error 21)").waitFor();
  await dialog.getByRole("button", { name: "Close" }).click();
  assert.deepEqual(problems, []);
  await page.close();
});

const kVod = "https://www.twitch.tv/videos/1";

test("a past broadcast: opening range, validation, and a rejected cut kept in the dialog", async () => {
  const { page, problems } = await openPage(browser, host);
  // Three days old: the program adds Twitch's expiry note from the broadcast's start.
  await host.control("past", { title: "Long <b>VOD</b>", channel: "Vee", duration: 7200, picture: "/picture.jpg",
                               timestamp: Math.floor(Date.now() / 1000) - 3 * 86400 - 3600 });
  await page.locator("#paste-url").fill(`${kVod}?t=10m`);
  await page.getByRole("button", { name: "Kavre it" }).click();
  const dialog = page.getByRole("dialog", { name: "Save a cut" });
  await dialog.waitFor();
  assert.equal(await focusedText(page), "cut-start");
  assert.equal(await page.locator("#cut-start").inputValue(), "0:10:00");
  assert.equal(await page.locator("#cut-end").inputValue(), "0:10:30");
  assert.match(await dialog.innerText(), /Vee · Twitch · .* · 2:00:00/);
  await dialog.getByText("3 days old. Twitch deletes past broadcasts after 7–60 days").waitFor();
  await dialog.getByText("Twitch past broadcasts: no chat replay yet").waitFor();
  await page.waitForFunction(() => document.querySelector("#cut-card img")?.naturalWidth === 320);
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
  // The real command takes every range the dialog lets through; its refusal is scripted here.
  await host.control("script", { cmd: "cut_past", ok: false, value: "The site said <no>." });
  await page.locator("#cut-end").press("Enter");
  await page.locator("#cut-error").getByText("The site said <no>.").waitFor();
  assert.equal(await page.locator("#cut-end").inputValue(), "3h");
  assert.deepEqual((await calls("cut_past")).map((c) => c.args.req),
                   [{ url: kVod, platform: "twitch", start: 7140, end: 7200, mode: "exact", chat: false, quality: "best" }]);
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
  assert.deepEqual(problems, []);
  await page.close();
});

test("the Save button holds still while the reason line comes and goes", async () => {
  const { page, problems } = await openPage(browser, host);
  await host.control("past", { title: "Steady", channel: "Vee", duration: 600 });
  await page.locator("#paste-url").fill(kVod);
  await page.getByRole("button", { name: "Kavre it" }).click();
  await page.getByRole("dialog", { name: "Save a cut" }).waitFor();
  const place = async () => {
    const box = await page.locator("#cut-save").boundingBox();
    return [box.x, box.y];
  };
  const still = await place();
  for (const [end, reason] of [["abc", "Times look like 1:02:03"], ["0:00:20", ""], ["0:00:00", "The end has to be after the start"],
                               ["0:00:30", ""]]) {
    await page.locator("#cut-end").fill(end);
    assert.equal(await page.locator("#cut-error").innerText(), reason, end);
    assert.deepEqual(await place(), still, end);
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test("a running recording on the stream's clock: the plan 450 ms after the last edit, late answers dropped, a refusal kept", async () => {
  // A Rumble recording of stream seconds 30-50 and 60-70 in the core's table: plan_cut and
  // cut_recording answer for real.
  const made = await host.control("live_recording", { folder: path.join(host.dirs.library, "live"), id: "r1", platform: "rumble",
                                                      channel: "rae", channel_display: "Rae", title: "Night", parts: [[30, 20], [60, 10]] });
  assert.equal(made.id, "r1", JSON.stringify(made));
  const { page, problems } = await openPage(browser, host, { clock: true });
  await page.getByRole("button", { name: "Choose time, Rae" }).click();
  const dialog = page.getByRole("dialog", { name: "Choose time" });
  await dialog.waitFor();
  assert.equal(await page.locator("#cut-start").inputValue(), "0:00:30");
  assert.equal(await page.locator("#cut-end").inputValue(), "0:01:10");
  assert.equal(await page.locator("#cut-save").innerText(), "Checking…");
  await dialog.getByText("Your recording: 0:00:30–0:01:10").waitFor();
  await page.clock.runFor(450);
  await dialog.getByText("0:00:50–0:01:00 can't be reached. Rumble: not available yet").waitFor();
  assert.equal(await page.locator("#cut-save").innerText(), "Save 0:00:30–0:01:10");
  // Quick typing: one plan after the last key; an older answer arriving late is dropped.
  await host.control("hold", { cmd: "plan_cut" });
  const before = (await calls("plan_cut")).length;
  await page.locator("#cut-start").fill("0:00:40");
  await page.clock.runFor(450);
  await page.locator("#cut-start").fill("0:01:01");
  await page.clock.runFor(200);
  await page.locator("#cut-start").fill("0:01:02");
  await page.clock.runFor(450);
  await arrived(async () => (await calls("plan_cut")).slice(before + 1));
  await host.control("release", { cmd: "plan_cut", reverse: true });
  await dialog.getByText("From your recording", { exact: true }).waitFor();
  await page.waitForFunction(() => document.querySelector("#cut-plan").textContent === "From your recording");
  await idle(page);
  const asked = (await calls("plan_cut")).slice(before).map((c) => c.args.start);
  assert.deepEqual(asked, [40, 62]);
  assert.equal(await page.locator("#cut-save").innerText(), "Save cut · 8s");
  // The recording ends before the save: the command's refusal stays in the dialog with the
  // times as typed, and the next plan is refused too.
  await host.control("live_end", { id: "r1" });
  await page.locator("#cut-save").click();
  await page.locator("#cut-error").getByText("That recording isn't running any more. Cut it from the Library.").waitFor();
  assert.equal(await page.locator("#cut-start").inputValue(), "0:01:02");
  assert.deepEqual((await calls("cut_recording")).map((c) => c.args),
                   [{ id: "r1", req: { start: 62, end: 70, stream_clock: true, after_end: false } }]);
  await page.locator("#cut-end").fill("0:01:09");
  await page.clock.runFor(450);
  await dialog.getByText("That recording isn't running any more", { exact: true }).waitFor();
  assert.equal(await page.locator("#cut-save").isDisabled(), true);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" });
  assert.equal(await focusedText(page), "Choose time, Rae");
  assert.deepEqual(problems, []);
  await page.close();
});

// A job's failure that refuses its span (the core says so with change_span) would be refused
// again: its card offers "Change times" in place of Try again, which opens the cut dialog on
// the span the job asked for with the reason in its error line, for a past broadcast and for a
// recording while it runs. A job whose failure isn't about its span still offers Try again.
test("a cut refused for its span offers to change the times, not to try the same span again", async () => {
  const made = await host.control("live_recording", { folder: path.join(host.dirs.library, "span"), id: "s1", platform: "rumble",
                                                      channel: "sia", channel_display: "Sia", title: "Span night", parts: [[30, 20]] });
  assert.equal(made.id, "s1", JSON.stringify(made));
  const { page, problems } = await openPage(browser, host);
  const failed = (id, fields) => host.control("emit", { name: "job", payload: {
    id, kind: "past", platform: "twitch", channel_display: "Vee", title: "Long VOD", status: "failed", step: "Didn't work",
    progress: null, secs: 1, video_path: null, error: kRefused, chat_messages: null, note: null,
    created_at: "2026-05-10T10:00:00Z", change_span: true, ...fields } });
  const kRefused = "That part holds no picture that can be saved: the video's first whole picture comes after the end you picked. Try a later end.";

  await host.control("past", { title: "Long VOD", channel: "Vee", duration: 7200, picture: "/picture.jpg",
                               timestamp: Math.floor(Date.now() / 1000) - 3600 });
  await page.locator("#paste-url").fill(kVod);
  await page.getByRole("button", { name: "Kavre it" }).click();
  const past = page.getByRole("dialog", { name: "Save a cut" });
  await past.waitFor();
  await page.locator("#cut-start").fill("0:00:00.5");
  await page.locator("#cut-end").fill("0:00:01.5");
  await past.getByRole("button", { name: "Exact" }).click();
  await host.control("script", { cmd: "cut_past", value: "span-1" });
  await page.locator("#cut-save").click();
  await past.waitFor({ state: "hidden" });
  await page.locator("#paste-url").fill(kVod);
  await page.getByRole("button", { name: "Kavre it" }).click();
  await past.waitFor();
  await host.control("script", { cmd: "cut_past", value: "other-1" });
  await page.locator("#cut-save").click();
  await past.waitFor({ state: "hidden" });
  await host.control("unscript", { cmd: "cut_past" });
  await failed("span-1", { title: "Span refused" });
  await failed("other-1", { title: "Site failed", error: "Couldn't reach the site. Check your internet connection and try again.",
                            change_span: false });
  const refused = page.locator("#jobs .job").filter({ hasText: "Span refused" });
  await refused.getByText(kRefused).waitFor();
  assert.equal(await refused.getByRole("button", { name: "Try again" }).count(), 0);
  const other = page.locator("#jobs .job").filter({ hasText: "Site failed" });
  await other.getByRole("button", { name: "Try again" }).waitFor();
  assert.equal(await other.getByRole("button", { name: "Change times" }).count(), 0);
  const before = (await calls("cut_past")).length;
  await refused.getByRole("button", { name: "Change times" }).click();
  await past.waitFor();
  assert.equal(await page.locator("#cut-start").inputValue(), "0:00:00.5");
  assert.equal(await page.locator("#cut-end").inputValue(), "0:00:01.5");
  assert.equal(await page.locator("#cut-error").innerText(), kRefused);
  assert.equal(await past.getByRole("button", { name: "Exact" }).getAttribute("aria-pressed"), "true");
  assert.equal((await calls("cut_past")).length, before);
  // The two-line reason goes as the span changes: the button under it holds still.
  const saveAt = async () => {
    const box = await page.locator("#cut-save").boundingBox();
    return [box.x, box.y];
  };
  const refusedAt = await saveAt();
  assert.ok((await page.locator("#cut-error").boundingBox()).height > 24, "the reason takes two lines");
  await page.locator("#cut-end").fill("0:00:04.5");
  assert.equal(await page.locator("#cut-error").innerText(), "");
  assert.deepEqual(await saveAt(), refusedAt);
  assert.equal(await page.locator("#cut-save").innerText(), "Save cut · 4s");
  await page.keyboard.press("Escape");
  await past.waitFor({ state: "hidden" });

  // A recording's cut: its dialog opens again on the span while the recording runs.
  await page.getByRole("button", { name: "Choose time, Sia" }).click();
  const rec = page.getByRole("dialog", { name: "Choose time" });
  await rec.waitFor();
  await page.locator("#cut-start").fill("0:00:31");
  await page.locator("#cut-end").fill("0:00:33");
  await page.locator("#cut-plan").getByText("From your recording", { exact: true }).waitFor();
  await host.control("script", { cmd: "cut_recording", value: "span-2" });
  await page.locator("#cut-save").click();
  await rec.waitFor({ state: "hidden" });
  await host.control("unscript", { cmd: "cut_recording" });
  await failed("span-2", { kind: "live", channel_display: "Sia", title: "Span night" });
  const live = page.locator("#jobs .job").filter({ hasText: "Span night" });
  await live.getByRole("button", { name: "Change times" }).click();
  await rec.waitFor();
  assert.equal(await page.locator("#cut-start").inputValue(), "0:00:31");
  assert.equal(await page.locator("#cut-end").inputValue(), "0:00:33");
  assert.equal(await page.locator("#cut-error").innerText(), kRefused);
  await page.keyboard.press("Escape");
  await rec.waitFor({ state: "hidden" });
  // Once the recording has ended there is nothing to change the span of.
  await host.control("live_end", { id: "s1" });
  await host.control("emit", { name: "recording", payload: recordingView("s1", { active: false, status: "done",
                                                                                  channel_display: "Sia" }) });
  await live.getByRole("button", { name: "Change times" }).waitFor({ state: "detached" });
  assert.equal(await live.getByRole("button", { name: "Try again" }).count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

// A recording that began 6.4 s into the stream: the dialog offers it from its first whole
// second, and a start before what it holds names the missing sliver to the tenth of a second
// rather than as "0:00:06–0:00:06".
test("a recording that began between two seconds: offered from within it, a sliver before it named to the tenth", async () => {
  const made = await host.control("live_recording", { folder: path.join(host.dirs.library, "tenths"), id: "t1", platform: "rumble",
                                                      channel: "tia", channel_display: "Tia", title: "Tenths", parts: [[6.4, 20]] });
  assert.equal(made.id, "t1", JSON.stringify(made));
  const { page, problems } = await openPage(browser, host, { clock: true });
  await page.getByRole("button", { name: "Choose time, Tia" }).click();
  const dialog = page.getByRole("dialog", { name: "Choose time" });
  await dialog.waitFor();
  assert.equal(await page.locator("#cut-start").inputValue(), "0:00:07");
  assert.equal(await page.locator("#cut-end").inputValue(), "0:00:26");
  await page.clock.runFor(450);
  await page.locator("#cut-plan").getByText("From your recording", { exact: true }).waitFor();
  await page.locator("#cut-start").fill("0:00:06");
  await page.clock.runFor(450);
  await page.locator("#cut-plan").getByText("0:00:06.0–0:00:06.4 can't be reached. Rumble: not available yet", { exact: true })
    .waitFor();
  assert.equal(await page.locator("#cut-save").innerText(), "Save 0:00:06–0:00:26");
  await page.keyboard.press("Escape");
  await host.control("live_end", { id: "t1" });
  assert.deepEqual(problems, []);
  await page.close();
});

// The window's Quit is in the menu on every page. While something records it asks first, with
// the page's count, and Ctrl+Q's question (the "confirm-quit" event) with the program's: Escape
// or Cancel keep recording, "Stop and quit" sends quit_app. With nothing recording it quits at
// once. (quit_app is scripted here: the core's orderly quit is the shell's tests' to run.)
test("Quit asks first while something records; Cancel keeps recording, Stop and quit quits", async () => {
  await host.control("script", { cmd: "quit_app", ok: true, value: null });
  const { page, problems } = await openPage(browser, host);
  const before = (await calls("quit_app")).length;
  const quit = page.getByRole("button", { name: "Quit", exact: true });
  const question = page.getByRole("alertdialog");
  await host.control("emit", { name: "recording", payload: recordingView("q1") });
  await page.getByText("Chan q1").first().waitFor();
  for (const where of ["Watch list", "Library", "Settings", "Home"]) {
    await page.getByRole("button", { name: where }).click();
    assert.ok(await quit.isVisible(), where);
  }
  await quit.click();
  await question.waitFor();
  assert.equal(await page.locator("#confirm-quit-title").innerText(), "Stop 1 recording and quit?");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Cancel");
  assert.deepEqual(await axe(page), []);
  await screenshot(page, "quit-question");
  await page.keyboard.press("Escape");
  await question.waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement.id), "quit-app");

  await host.control("emit", { name: "confirm-quit", payload: { recordings: 2 } });
  await question.waitFor();
  assert.equal(await page.locator("#confirm-quit-title").innerText(), "Stop 2 recordings and quit?");
  assert.match(await question.innerText(), /Each recording is saved as MP4 before closing\./);
  await question.getByRole("button", { name: "Cancel" }).click();
  await question.waitFor({ state: "hidden" });
  await idle(page);
  assert.equal((await calls("quit_app")).length, before);

  await quit.click();
  await question.getByRole("button", { name: "Stop and quit" }).click();
  await question.waitFor({ state: "hidden" });
  await idle(page);
  assert.equal((await calls("quit_app")).length, before + 1);

  // Stopped already and only being converted: the question says it is still being saved, with
  // the page's counts (the menu's Quit) and with the program's (Ctrl+Q).
  await host.control("emit", { name: "recording", payload: recordingView("q1", { status: "converting" }) });
  await idle(page);
  await quit.click();
  await question.waitFor();
  assert.equal(await page.locator("#confirm-quit-title").innerText(), "1 recording is still being saved");
  assert.match(await question.innerText(), /Kavre quits once it is saved as MP4\./);
  await question.getByRole("button", { name: "Cancel" }).click();
  await question.waitFor({ state: "hidden" });
  await host.control("emit", { name: "confirm-quit", payload: { recordings: 2, converting: 1 } });
  await question.waitFor();
  assert.equal(await page.locator("#confirm-quit-title").innerText(), "Stop 1 recording and quit?");
  assert.match(await question.innerText(), /saved as MP4 before closing, and 1 more is still being saved\./);
  await question.getByRole("button", { name: "Cancel" }).click();
  await question.waitFor({ state: "hidden" });
  await host.control("emit", { name: "confirm-quit", payload: { recordings: 1, converting: 1 } });
  await question.getByRole("button", { name: "Quit when saved" }).click();
  await question.waitFor({ state: "hidden" });
  await idle(page);
  assert.equal((await calls("quit_app")).length, before + 2);

  await host.control("emit", { name: "recording", payload: recordingView("q1", { active: false, status: "done" }) });
  // Finished: a Library card.
  await page.getByRole("button", { name: "Library" }).click();
  await page.locator('.lcard[data-id="q1"]').waitFor();
  await quit.click();
  await idle(page);
  assert.equal((await calls("quit_app")).length, before + 3);
  assert.ok(await question.isHidden());
  assert.deepEqual(problems, []);
  await host.control("unscript", { cmd: "quit_app" });
  await page.close();
});

// After "Quit when saved" nothing records: the quitting notice says the recording is being
// saved, and follows what the quit waits for. While it shows, the page behind it takes no key
// and no click.
test("the quitting notice says what it waits for, and nothing behind it takes a key or a click", async () => {
  await host.control("script", { cmd: "quit_app", ok: true, value: null });
  const { page, problems } = await openPage(browser, host);
  await host.control("emit", { name: "recording", payload: recordingView("qs", { status: "converting", convert_progress: 0.3 }) });
  await page.getByText("Chan qs").first().waitFor();
  const question = page.getByRole("alertdialog", { name: "1 recording is still being saved" });
  await page.getByRole("button", { name: "Quit", exact: true }).click();
  await question.getByRole("button", { name: "Quit when saved" }).click();
  await host.control("emit", { name: "quitting", payload: null });
  const notice = page.getByRole("alertdialog", { name: "Finishing up…" });
  await notice.waitFor();
  assert.equal(await page.locator("#quitting-text").innerText(), "Saving your recording as MP4 before closing.");

  // The keys that opened the Watch list behind it, and a click on its button.
  for (const key of ["Tab", "Tab", "Enter", "Tab", "Space"]) await page.keyboard.press(key);
  const watch = await page.locator("#nav-links [data-page=watch]").boundingBox();
  await page.mouse.click(watch.x + watch.width / 2, watch.y + watch.height / 2);
  await idle(page);
  assert.equal(await page.locator('[aria-current="page"]').innerText(), "Home");
  assert.equal(await page.evaluate(() => document.getElementById("app").contains(document.activeElement)), false);
  assert.ok(await notice.isVisible());
  assert.deepEqual(await axe(page), []);

  // A recording still capturing makes it say it is stopped first; once it is only being saved
  // the notice says so again.
  await host.control("emit", { name: "recording", payload: recordingView("qt") });
  await page.waitForFunction(() => document.getElementById("quitting-text").textContent ===
    "Stopping your recordings and saving them as MP4 before closing.");
  await host.control("emit", { name: "recording", payload: recordingView("qt", { status: "converting" }) });
  await page.waitForFunction(() => document.getElementById("quitting-text").textContent ===
    "Saving your recordings as MP4 before closing.");
  assert.deepEqual(problems, []);
  await host.control("unscript", { cmd: "quit_app" });
  await page.close();
});

// The window came back because the hidden window's last trace went: the page says why, and that
// closing it now quits, above the page, where it covers no control (the first card's "Save chat"
// at the size the window opens with), until the user dismisses it or the trace comes back (a
// close hides the window again then). The Watch list's footer names what went. The facts and the
// event come in the order the program sends them: the notification server's facts first, the
// tray's after.
test("a window back because its trace went says why above the page until dismissed or the trace is back", async () => {
  const { page, problems } = await openPage(browser, host);
  await host.control("emit", { name: "recording", payload: recordingView("wr") });
  const chat = page.getByRole("switch", { name: "Save chat for Chan wr" });
  await chat.waitFor();
  const note = page.locator("#window-note");
  const footer = page.locator("#close-line");
  // The controls in view whose middle a click doesn't reach.
  const covered = () => page.evaluate(() => [...document.querySelectorAll("#app button, #app input, #app select")]
    .filter((el) => {
      const r = el.getBoundingClientRect();
      if (el.offsetParent === null || r.top < 0 || r.bottom > innerHeight || r.left < 0 || r.right > innerWidth) return false;
      const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
      return !(hit && el.contains(hit));
    }).map((el) => el.getAttribute("aria-label") || el.textContent.trim()));
  const emitFacts = (facts) => host.control("emit", { name: "desktop", payload: facts });
  const returned = (why) => host.control("emit", { name: "window-returned", payload: { why } });
  const cases = [
    { why: "notifications", before: { tray: false, notifications: "actions" }, after: { tray: false, notifications: "none" },
      back: { tray: false, notifications: "plain" },
      line: "Desktop notifications stopped, so Kavre's window is back. Closing it now quits Kavre.",
      footer: "Closing the window quits kavre by vuxo: desktop notifications stopped, and this desktop shows no tray icon." },
    { why: "tray", before: { tray: true, notifications: "none" }, after: { tray: false, notifications: "none" },
      back: { tray: true, notifications: "none" },
      line: "The tray icon is gone, so Kavre's window is back. Closing it now quits Kavre.",
      footer: "Closing the window quits kavre by vuxo: the tray icon is gone, and this desktop shows no notifications." },
  ];
  for (const c of cases) {
    await emitFacts(c.before);
    if (c.why === "notifications") await emitFacts(c.after);
    await returned(c.why);
    if (c.why === "tray") await emitFacts(c.after);
    await note.getByText(c.line).waitFor();
    await idle(page);
    assert.ok(await note.isVisible(), c.why);
    assert.deepEqual(await covered(), [], c.why);
    await screenshot(page, `window-back-${c.why}`);
    assert.deepEqual(await axe(page), [], c.why);
    await page.getByRole("button", { name: "Watch list" }).click();
    assert.equal(await footer.innerText(), c.footer);
    await page.getByRole("button", { name: "Home" }).click();
    await emitFacts(c.back);
    await note.waitFor({ state: "hidden" });
  }
  // Dismissed: it goes, and the keys go on from the page.
  await emitFacts({ tray: false, notifications: "none" });
  await returned("tray");
  await note.getByRole("button", { name: "Dismiss" }).click();
  await note.waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement.id), "main");
  await emitFacts({ tray: true, notifications: "none" });
  assert.deepEqual(problems, []);
  await page.close();
});

// A finish that failed during the quit: the quitting notice turns into the report, with each
// recording's own reason and its parts folder, and stays until "Close Kavre" (quit_app again).
test("the quitting notice reports a recording that didn't finish, with its reason and parts, until closed", async () => {
  await host.control("script", { cmd: "quit_app", ok: true, value: null });
  const { page, problems } = await openPage(browser, host);
  const before = (await calls("quit_app")).length;
  await host.control("emit", { name: "quitting", payload: null });
  await page.getByText("Finishing up…").waitFor();
  await host.control("emit", { name: "quit-unfinished", payload: {
    saved: 1, unfinished: [{ name: "Chan <b>B</b>", failure: "The joined video came out empty or unreadable.",
                             parts_path: "/home/me/Videos/Chan B/Late night.parts" }] } });
  const notice = page.getByRole("alertdialog", { name: "A recording didn't finish" });
  await notice.waitFor();
  const text = await notice.innerText();
  assert.match(text, /Its parts are kept, so nothing recorded is lost\. 1 other recording was saved as MP4\./);
  assert.match(text, /Chan <b>B<\/b>\s+The joined video came out empty or unreadable\.\s+Everything recorded is kept in\s+\/home\/me\/Videos\/Chan B\/Late night\.parts/);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Close Kavre");
  // Nothing else takes the keyboard meanwhile.
  await page.keyboard.press("Escape");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Close Kavre");
  assert.ok(await notice.isVisible());
  assert.deepEqual(await axe(page), []);
  await screenshot(page, "quit-report");
  await idle(page);
  assert.equal((await calls("quit_app")).length, before);
  await notice.getByRole("button", { name: "Close Kavre" }).click();
  await idle(page);
  assert.equal((await calls("quit_app")).length, before + 1);
  assert.deepEqual(problems, []);
  await host.control("unscript", { cmd: "quit_app" });
  await page.close();
});
