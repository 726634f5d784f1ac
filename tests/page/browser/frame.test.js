// The frame against the real core: loading and the events, navigation, the tools card, toasts,
// themes, the narrow layout, and what the page sends and requests.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { arrived, axe, idle, openPage, recordingView, screenshot, startBrowser, startHost } from "./harness.js";

let host;
let browser;

before(async () => {
  host = await startHost({ settings: { theme: "dark" } });
  browser = await startBrowser();
  console.log(`node ${process.version}, chromium ${browser.browser.version()}`);
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

const pageCalls = async (cmd) => (await host.control("calls")).page?.filter((c) => c.cmd === cmd) ?? [];

test("before get_state answers the page is blank and light; events meanwhile wait for the answer", async () => {
  await host.control("hold", { cmd: "get_state" });
  const before = (await pageCalls("get_state")).length;
  const { page, problems } = await openPage(browser, host, { wait: false });
  // The page has asked; its answer is held.
  await arrived(async () => (await pageCalls("get_state")).slice(before));
  assert.equal(await page.locator("#nav-links").innerHTML(), "");
  assert.equal(await page.locator("#main").innerHTML(), "");
  assert.equal(await page.getAttribute("html", "data-theme"), "light");
  // A converting recording the snapshot doesn't know yet, then its final event: the card must
  // end up gone, not stuck on "Turning it into an MP4…".
  await host.control("emit", { name: "recording", payload: recordingView("late", { status: "converting", convert_progress: 0.5 }) });
  await host.control("emit", { name: "recording", payload: recordingView("kept", { status: "converting", convert_progress: 0.25 }) });
  await host.control("emit", { name: "recording", payload: recordingView("late", { status: "done", active: false }) });
  // The events reach the page before the answer: the host sends both on one ordered socket.
  await host.control("release", { cmd: "get_state" });
  await page.waitForSelector(".page.home");
  await page.locator(".rec-card").first().waitFor();
  assert.equal(await page.locator(".rec-card").count(), 1);
  assert.match(await page.locator(".rec-card").innerText(), /Turning it into an MP4/);
  assert.equal(await page.getAttribute("html", "data-theme"), "dark");
  await host.control("emit", { name: "recording", payload: recordingView("kept", { status: "done", active: false }) });
  await page.getByText("Nothing recording right now.").waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

test("library-changed during a load makes one more load, not one per event", async () => {
  const { page } = await openPage(browser, host);
  await idle(page);
  const before = (await pageCalls("get_state")).length;
  await host.control("hold", { cmd: "get_state" });
  for (let i = 0; i < 3; i++) await host.control("emit", { name: "library-changed", payload: null });
  // A go-page after them: once it is shown, the page has taken the three events in.
  await host.control("emit", { name: "go-page", payload: "watch" });
  await page.waitForSelector(".page.watch");
  await arrived(async () => (await pageCalls("get_state")).slice(before));
  assert.equal((await pageCalls("get_state")).length, before + 1);
  await host.control("release", { cmd: "get_state" });
  await idle(page);
  assert.equal((await pageCalls("get_state")).length, before + 2);
  await page.close();
});

test("first run: one update_settings with seen_whats_new, and the ready line", async () => {
  const sent = await pageCalls("update_settings");
  assert.equal(sent.length, 1, JSON.stringify(sent));
  assert.ok(sent[0].args.patch.seen_whats_new);
  const logs = (await pageCalls("frontend_log")).map((c) => c.args.message);
  assert.ok(logs.some((m) => /^ready: \d+ recordings, 0 watched, page home, dark theme, 980x720$/.test(m)), logs.join("\n"));
  assert.ok(!(await pageCalls("frontend_log")).some((c) => c.args.level === "error"));
});

test("navigation, go-page, tools progress, quitting and nothing requested off the host", async () => {
  const { page, problems, requests } = await openPage(browser, host);
  assert.equal(await page.locator('[aria-current="page"]').innerText(), "Home");
  await page.getByRole("button", { name: "Watch list" }).click();
  assert.equal(await page.locator(".page.watch h1").textContent(), "Watch list");
  await host.control("emit", { name: "go-page", payload: "settings" });
  await page.waitForSelector(".page.settings");
  await host.control("emit", { name: "go-page", payload: "nowhere" });
  await host.control("emit", { name: "go-page", payload: "home" });
  await page.waitForSelector(".page.home");
  // The tools card: not installed in a fresh copy.
  assert.match(await page.locator("#tools-card").innerText(), /Recording tools\s+Not installed yet\s+Get the tools/);
  await host.control("emit", { name: "tools-progress", payload: { step: "Downloading ffmpeg", overall: 0.4, bytes_done: 40e6, bytes_total: 100e6, finished: false, error: null } });
  await page.getByText("Getting the recording tools…").waitFor();
  assert.match(await page.locator("#tools-card").innerText(), /Downloading ffmpeg · 40%/);
  assert.match(await page.locator("#setup").innerText(), /Downloading ffmpeg · 40 MB of 100 MB/);
  assert.equal(await page.locator('#setup [role="progressbar"]').getAttribute("aria-valuenow"), "40");
  await host.control("emit", { name: "tools-progress", payload: { step: "Done", overall: 1, bytes_done: 0, bytes_total: 0, finished: true, error: null } });
  await page.getByText("One quick setup step").waitFor();
  assert.match(await page.locator("#tools-card").innerText(), /Not installed yet/);
  await screenshot(page, "home-dark-wide");
  assert.deepEqual(await axe(page), []);
  await host.control("emit", { name: "quitting", payload: null });
  await page.getByText("Finishing up…").waitFor();
  for (const url of requests) assert.ok(url.startsWith(host.base) || url.startsWith("data:"), url);
  const served = (await host.control("calls")).requests;
  assert.ok(served.includes("GET /app/js/views/watch.js 200"));
  assert.ok(served.some((r) => /^GET \/app\/fonts\/inter-latin-400-normal.woff2 200$/.test(r)));
  assert.ok(!served.some((r) => / (404|403)$/.test(r)), served.join("\n"));
  assert.deepEqual(problems, []);
  await page.close();
});

test("the system theme follows the desktop at once; reduced motion stops the pulse", async () => {
  const h = await startHost({ settings: { theme: "system" } });
  try {
    const { page } = await openPage(browser, h, { colorScheme: "dark", reducedMotion: "reduce" });
    assert.equal(await page.getAttribute("html", "data-theme"), "dark");
    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
    await h.control("emit", { name: "recording", payload: recordingView("p1") });
    await page.locator(".live-dot").first().waitFor();
    const animation = await page.evaluate(() => getComputedStyle(document.querySelector(".live-dot"), "::after").animationName);
    assert.equal(animation, "none");
    await screenshot(page, "home-light-wide");
    assert.deepEqual(await axe(page), []);
    await page.close();
  } finally {
    await h.stop();
  }
});

test("760 px wide is the narrow layout with a menu button; 761 px keeps the side nav", async () => {
  const { page } = await openPage(browser, host, { width: 760 });
  assert.ok(await page.locator("#topbar").isVisible());
  assert.ok(!(await page.locator("#nav").isVisible()));
  const menu = page.getByRole("button", { name: "Menu" });
  assert.equal(await menu.getAttribute("aria-expanded"), "false");
  await menu.click();
  assert.equal(await menu.getAttribute("aria-expanded"), "true");
  assert.ok(await page.locator("#nav").isVisible());
  await page.getByRole("button", { name: "Watch list" }).click();
  assert.ok(!(await page.locator("#nav").isVisible()));
  assert.equal(await page.evaluate(() => document.activeElement.id), "main");
  assert.equal(await menu.getAttribute("aria-expanded"), "false");
  await screenshot(page, "watch-dark-narrow");
  assert.deepEqual(await axe(page), []);
  await page.setViewportSize({ width: 761, height: 720 });
  assert.ok(await page.locator("#nav").isVisible());
  assert.ok(!(await page.locator("#topbar").isVisible()));
  await page.close();
});

test("toasts go after 4 s, warnings after 7 s", async () => {
  const { page } = await openPage(browser, host, { clock: true });
  await page.getByRole("button", { name: "Watch list" }).click();
  await page.getByRole("textbox", { name: "Add a channel" }).fill("https://example.invalid/nobody");
  await page.getByRole("button", { name: "Watch", exact: true }).click();
  const warn = page.locator(".toast.warn");
  await warn.waitFor();
  await page.clock.runFor(6900);
  assert.equal(await warn.count(), 1);
  await page.clock.runFor(200);
  assert.equal(await warn.count(), 0);
  await page.close();
});

// A problem asks the user to act (the data folder couldn't be locked): it stays beside the
// toasts that come and go, until the user dismisses it, and the focus goes on to the page.
test("a problem stays until it is dismissed", async () => {
  const { page, problems } = await openPage(browser, host, { clock: true });
  const text = "Kavre couldn't lock its data folder, so it can't tell whether another copy uses it too. " +
               "Run only one copy until this is fixed. The folder doesn't let Kavre write in it.";
  await host.control("emit", { name: "problem", payload: text });
  const line = page.locator(".toast.warn", { hasText: text });
  await line.waitFor();
  await page.clock.runFor(120000);
  assert.equal(await line.count(), 1);
  assert.deepEqual(await axe(page), []);
  await line.getByRole("button", { name: "Dismiss" }).focus();
  await page.keyboard.press("Enter");
  assert.equal(await line.count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.id), "main");
  assert.deepEqual(problems, []);
  await page.close();
});

test("the page's test clock moves only in the test's runFor, however long the steps between take", async () => {
  const { page } = await openPage(browser, host, { clock: true });
  const start = await page.evaluate(() => {
    window.__fired = [];
    setTimeout(() => window.__fired.push("timeout"), 50);
    setInterval(() => window.__fired.push("interval"), 100);
    requestAnimationFrame(() => window.__fired.push("frame"));
    return Date.now();
  });
  // Real time passes on purpose: a loaded machine's slow step between two clock moves.
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await page.evaluate(() => [window.__fired, Date.now()]), [[], start]);
  await page.clock.runFor(100);
  assert.deepEqual(await page.evaluate(() => [window.__fired, Date.now()]), [["frame", "timeout", "interval"], start + 100]);
  await page.close();
});
