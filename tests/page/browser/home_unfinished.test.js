// Home's cards of recordings that didn't finish, against the real core: drawn apart from the
// recordings, told when the window shows again, Try again, their parts folder and Dismiss.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { arrived, axe, idle, openPage, recordingView, screenshot, startBrowser, startHost } from "./harness.js";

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

const calls = async (list, cmd) =>
  ((await host.control("calls"))[list] ?? []).filter((c) => cmd === undefined || c.cmd === cmd);

// A card of a recording that didn't finish, as the page comes to show one: seen converting,
// then failed with its parts kept.
async function failedOnHome(page, id, fields = {}) {
  const parts = fields.parts_path ?? path.join(host.dirs.library, `Chan ${id} - failed.parts`);
  mkdirSync(parts, { recursive: true });
  await host.control("emit", { name: "recording", payload: recordingView(id, { status: "converting", convert_progress: 0.5 }) });
  const card = page.locator(`.rec-card[data-id="${id}"]`);
  await card.getByText("Turning it into an MP4…").waitFor();
  await host.control("emit", { name: "recording", payload: recordingView(id, {
    status: "failed", active: false, tags: ["finish_retried"], parts_path: parts,
    failure: "ffmpeg couldn't join the recorded parts into one video.", ...fields }) });
  await card.getByText("DIDN'T FINISH").waitFor();
  return { card, parts };
}

// A card that didn't finish stays where it was while Home shows it; drawn anew, Home puts the
// cards that didn't finish apart from the recordings, under a head of their own.
test("cards that didn't finish are drawn apart from the recordings once Home is drawn anew", async () => {
  const { page, problems } = await openPage(browser, host);
  await host.control("emit", { name: "recording", payload: recordingView("ap1") });
  await failedOnHome(page, "ap2");
  const grid = (id) => page.evaluate((i) => document.querySelector(`.rec-card[data-id="${i}"]`).parentElement.id, id);
  assert.equal(await grid("ap2"), "rec-grid");
  await page.getByRole("button", { name: "Watch list" }).click();
  await page.getByRole("button", { name: "Home" }).click();
  await page.locator('.rec-card[data-id="ap2"]').getByText("DIDN'T FINISH").waitFor();
  assert.equal(await grid("ap1"), "rec-grid");
  assert.equal(await grid("ap2"), "failed-grid");
  assert.deepEqual(await page.locator("#main h2").allInnerTexts(), ["You're recording", "Didn't finish"]);
  assert.equal(await page.locator("#rec-count").innerText(), "1");
  assert.deepEqual(await axe(page), []);
  assert.deepEqual(problems, []);
  await page.close();
});

// Hides or shows the document as a hidden window does: headless Chromium keeps every page
// visible, so the test sets what the page reads and sends the event the window would.
const setHidden = (page, hidden) => page.evaluate((h) => {
  if (h) {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
  } else {
    delete document.hidden;
    delete document.visibilityState;
  }
  document.dispatchEvent(new Event("visibilitychange"));
}, hidden);

// A card that failed while the window was hidden failed out of the user's sight: shown again,
// Home draws it with the others that didn't finish, not among the recordings.
test("a card that failed while the window was hidden is drawn apart when the window shows again", async () => {
  const { page, problems } = await openPage(browser, host);
  await host.control("emit", { name: "recording", payload: recordingView("hf1") });
  await host.control("emit", { name: "recording", payload: recordingView("hf2", { record_started_at: "2026-05-10T10:05:00Z" }) });
  await page.locator('.rec-card[data-id="hf2"]').waitFor();
  const parts = path.join(host.dirs.library, "Chan hf2 - failed.parts");
  mkdirSync(parts, { recursive: true });
  await setHidden(page, true);
  await host.control("emit", { name: "recording", payload: recordingView("hf2", { status: "converting", convert_progress: 0.5 }) });
  await host.control("emit", { name: "recording", payload: recordingView("hf2", {
    status: "failed", active: false, tags: [], parts_path: parts, failure: "Why." }) });
  await page.evaluate(() => window.kavre.invoke("get_state", {}).then(() => null));
  await setHidden(page, false);
  await page.locator('.rec-card[data-id="hf2"]').getByText("DIDN'T FINISH").waitFor();
  const grid = (id) => page.evaluate((i) => document.querySelector(`.rec-card[data-id="${i}"]`).parentElement.id, id);
  assert.equal(await grid("hf1"), "rec-grid");
  assert.equal(await grid("hf2"), "failed-grid");
  assert.deepEqual(await page.locator("#main h2").allInnerTexts(), ["You're recording", "Didn't finish"]);
  assert.deepEqual(problems, []);
  await page.close();
});

test("Try again on a card that didn't finish runs the finish again, shows it, and tells a finished one", async () => {
  const { page, problems } = await openPage(browser, host);
  const { card } = await failedOnHome(page, "t");
  await host.control("hold", { cmd: "finish_again" });
  await host.control("script", { cmd: "finish_again", ok: true, value: null });
  const again = card.getByRole("button", { name: "Try again to finish Chan t" });
  await again.focus();
  await page.keyboard.press("Enter");
  const sent = await arrived(() => calls("page", "finish_again"));
  assert.deepEqual(sent.map((c) => c.args), [{ id: "t" }]);
  // The finish's progress as the core sends it: the card turns into a converting one.
  await host.control("emit", { name: "recording", payload: recordingView("t", {
    status: "converting", convert_progress: 0.4, note: "Trying again to finish it…", parts_path: null }) });
  await card.getByText("Trying again to finish it…").waitFor();
  assert.equal(await card.getByText("DIDN'T FINISH").count(), 0);
  // Finished: the card leaves Home, and a line says where the recording is.
  await host.control("emit", { name: "recording", payload: recordingView("t", { status: "done", active: false }) });
  await host.control("release", { cmd: "finish_again" });
  await page.locator(".toast", { hasText: "Chan t: finished. It's in your Library." }).waitFor();
  assert.equal(await card.count(), 0);

  // Refused: the sentence is told and the button can be pressed again.
  const { card: other } = await failedOnHome(page, "u");
  await host.control("unscript", { cmd: "finish_again" });
  await host.control("script", { cmd: "finish_again", ok: false, value: "Kavre is finishing it already." });
  await other.getByRole("button", { name: "Try again to finish Chan u" }).click();
  await page.locator(".toast.warn", { hasText: "Kavre is finishing it already." }).waitFor();
  assert.ok(await other.getByRole("button", { name: "Try again to finish Chan u" }).isEnabled());
  await host.control("unscript", { cmd: "finish_again" });
  assert.deepEqual(await axe(page), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a Try again that fails again stays in its place and says what failed and when", async () => {
  const { page, problems } = await openPage(browser, host);
  for (const id of ["r1", "r2", "r3"]) await failedOnHome(page, id);
  const order = () => page.locator("#rec-grid .rec-card").evaluateAll((els) => els.map((e) => e.dataset.id));
  assert.deepEqual(await order(), ["r1", "r2", "r3"]);
  const card = page.locator('.rec-card[data-id="r2"]');
  const parts = path.join(host.dirs.library, "Chan r2 - failed.parts");
  // The retry at work: a converting card in the same place; no recording counts as running.
  await host.control("emit", { name: "recording", payload: recordingView("r2", {
    status: "converting", convert_progress: 0.3, note: "Trying again to finish it…", parts_path: parts }) });
  await card.getByText("Trying again to finish it…").waitFor();
  assert.deepEqual(await order(), ["r1", "r2", "r3"]);
  assert.equal(await page.locator("#rec-head").innerText(), "Didn't finish");
  // Failed again, for want of space this time: what failed, when, and what to do, in its place.
  const space = "There isn't enough free disk space to turn it into an MP4 (needs about 3.1 GB, 1.2 GB free). " +
                "Everything recorded is safe. Free up some space, then choose Try again.";
  await host.control("emit", { name: "recording", payload: recordingView("r2", {
    status: "failed", active: false, tags: ["needs_space", "finish_retried"], parts_path: parts, failure: space,
    failed_at: new Date().toISOString() }) });
  await card.getByText("DIDN'T FINISH").waitFor();
  assert.deepEqual(await order(), ["r1", "r2", "r3"]);
  const lines = await card.locator('[role="alert"] p').allInnerTexts();
  assert.equal(lines.length, 3, lines.join(" | "));
  assert.equal(lines[0], space);
  assert.match(lines[1], /^Tried again at \d{1,2}:\d{2}\s?[AP]M, and it failed again\.$/);
  assert.equal(lines[2], `Everything recorded is kept in "Chan r2 - failed.parts". Kavre also tries again each time it starts.`);
  assert.ok(await card.getByRole("button", { name: "Try again to finish Chan r2" }).isEnabled());
  assert.deepEqual(await axe(page), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a live card that turns into a converting and then a failed one stays where it is on screen", async () => {
  // A window that makes Home scroll, scrolled to its end: a card that got shorter would pull
  // everything in view down.
  const { page, problems } = await openPage(browser, host, { height: 560 });
  const parts = path.join(host.dirs.library, "Chan s - failed.parts");
  mkdirSync(parts, { recursive: true });
  const card = page.locator('.rec-card[data-id="s"]');
  await host.control("emit", { name: "recording", payload: recordingView("s") });
  await card.waitFor();
  await page.evaluate(() => { const m = document.getElementById("main"); m.scrollTop = m.scrollHeight; });
  assert.ok(await page.evaluate(() => document.getElementById("main").scrollTop) > 0);
  const top = async () => (await card.boundingBox()).y;
  const live = await top();
  await host.control("emit", { name: "recording", payload: recordingView("s", { status: "converting", convert_progress: 0.5 }) });
  await card.getByText("Turning it into an MP4…").waitFor();
  assert.ok(Math.abs(await top() - live) < 1, `converting: ${await top()} against ${live}`);
  await host.control("emit", { name: "recording", payload: recordingView("s", {
    status: "failed", active: false, tags: [], parts_path: parts, failure: "Why." }) });
  await card.getByText("DIDN'T FINISH").waitFor();
  assert.ok(Math.abs(await top() - live) < 1, `failed: ${await top()} against ${live}`);
  assert.deepEqual(problems, []);
  await page.close();
});

// Stop leaves the focus on the card, and the card that comes back failed takes it again: the
// page stays where it was, at the size the window opens with and scrolled to its end in a short
// one.
test("a live card that turns failed after a click on Stop keeps the page where it was", async () => {
  for (const height of [720, 560]) {
    const { page, problems } = await openPage(browser, host, { height });
    const id = `stop${height}`;
    const parts = path.join(host.dirs.library, `Chan ${id} - failed.parts`);
    mkdirSync(parts, { recursive: true });
    const card = page.locator(`.rec-card[data-id="${id}"]`);
    await host.control("emit", { name: "recording", payload: recordingView(id) });
    await card.waitFor();
    await page.evaluate(() => { const m = document.getElementById("main"); m.scrollTop = m.scrollHeight; });
    const scrolled = () => page.evaluate(() => document.getElementById("main").scrollTop);
    const before = await scrolled();
    await card.getByRole("button", { name: `Stop recording Chan ${id}` }).click();
    await idle(page);
    await host.control("emit", { name: "recording", payload: recordingView(id, {
      status: "failed", active: false, tags: [], parts_path: parts, failure: "Why." }) });
    await card.getByText("DIDN'T FINISH").waitFor();
    assert.equal(await scrolled(), before, `${height} px`);
    // The keys go on from the card.
    assert.equal(await page.evaluate(() => document.activeElement.closest(".rec-card")?.dataset.id), id);
    assert.deepEqual(problems, []);
    await page.close();
  }
});

test("a parts folder no file manager shows is told on the card, in sentences, with a button that copies its path", async () => {
  const { page, problems } = await openPage(browser, host);
  // Outside every library folder, so the reveal is refused as it is on a desktop without one.
  const parts = path.join(host.dirs.library, "..", "elsewhere", "Chan p - failed.parts");
  const { card } = await failedOnHome(page, "p", { parts_path: parts });
  // Where the card's buttons stand in the card.
  const actionsAt = async () => {
    const [c, a] = [await card.boundingBox(), await card.locator(".failure-actions").first().boundingBox()];
    return { top: a.y - c.y, bottom: a.y - c.y + a.height };
  };
  const before = await actionsAt();
  await card.getByRole("button", { name: "Show parts in folder" }).click();
  const where = card.locator(".parts-where");
  await where.waitFor();
  // The refusal and the place, each a sentence of its own, on the card and nowhere over it.
  assert.deepEqual(await where.locator("p").allInnerTexts(),
                   ["Can't show that: it isn't in your recordings folders.", `The recorded parts are in "${parts}".`]);
  assert.equal(await page.locator(".toast").count(), 0);
  assert.deepEqual(await actionsAt(), before);
  assert.ok((await where.boundingBox()).y - (await card.boundingBox()).y >= before.bottom);
  // The keys reach its Copy path at once.
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Copy path");
  await page.keyboard.press("Enter");
  // Copied, or where the clipboard is refused, the path to select.
  await where.getByText(/^(Copied\.|Select the path to copy it\.)$/).waitFor();
  await where.getByRole("button", { name: "Close" }).click();
  assert.equal(await where.count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Show parts in folder");
  assert.deepEqual(problems, []);
  await page.close();
});

test("a recording that didn't finish stays on Home with why, where its parts are, and Dismiss", async () => {
  const { page, problems } = await openPage(browser, host);
  const parts = path.join(host.dirs.library, "Chan f - failed.parts");
  mkdirSync(parts, { recursive: true });
  await host.control("emit", { name: "recording", payload: recordingView("f", { status: "converting", convert_progress: 0.5 }) });
  const failedCard = page.locator('.rec-card[data-id="f"]');
  await failedCard.getByText("Turning it into an MP4…").waitFor();
  await failedCard.focus(); // where Stop leaves the focus
  await host.control("emit", { name: "recording", payload: recordingView("f", {
    status: "failed", active: false, tags: [], parts_path: parts, error: "No such file or directory (os error 2)",
    failure: "The joining step ended without making the video." }) });
  await failedCard.getByText("DIDN'T FINISH").waitFor();
  // The keys go on from the card that took the converting one's place.
  assert.equal(await page.evaluate(() => document.activeElement.closest(".rec-card")?.dataset.id), "f");
  // Said in words on the card, read out as it comes, without the system's error or a whole path.
  assert.deepEqual(await failedCard.locator('[role="alert"] p').allInnerTexts(),
                   ["The joining step ended without making the video.",
                    `Everything recorded is kept in "Chan f - failed.parts". Kavre tries again the next time it starts.`]);
  assert.doesNotMatch(await failedCard.innerText(), /os error/);
  assert.ok(!(await failedCard.innerText()).includes(host.dirs.library));
  // Cards of recordings that didn't finish alone are headed as such, without a count.
  assert.equal(await page.locator("#rec-head").innerText(), "Didn't finish");
  assert.ok(await page.locator("#rec-count").isHidden());
  assert.equal(await page.getByText("Nothing recording right now.").count(), 0);
  assert.deepEqual(await axe(page), []);
  await screenshot(page, "home-failed-finish");

  // The keyboard reaches both actions; the card stays after showing the parts.
  await failedCard.getByRole("button", { name: "Show parts in folder" }).focus();
  await page.keyboard.press("Enter");
  await idle(page);
  assert.ok(((await host.control("calls")).opener ?? []).includes(`reveal ${parts}`));
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Dismiss, Chan f");
  await page.keyboard.press("Enter");
  await page.getByText("Nothing recording right now.").waitFor();
  assert.equal(await failedCard.count(), 0);
  assert.equal(await page.locator("#rec-head").innerText(), "You're recording");

  // A recording first seen already failed (a load, the Library's list) brings no card to Home.
  await host.control("emit", { name: "recording", payload: recordingView("g", { status: "failed", active: false, tags: [] }) });
  await idle(page);
  assert.equal(await page.locator('.rec-card[data-id="g"]').count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});
