// The window as a user meets it: errors that stay where the user acts on them, the first run's
// stored version, the page in both themes with everything drawn (axe-core clean, names that start
// with the visible words), menus inside the window, and a hidden window that draws nothing.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { axe, openPage, recordingView, screenshot, startBrowser, startHost } from "./harness.js";

let host;
let browser;

before(async () => {
  host = await startHost({ tools: true });
  const lib = host.dirs.library;
  // Nine finished recordings: three rows of cards, so the Library scrolls.
  for (let n = 0; n < 9; n++) {
    const base = `Rec ${n}`;
    writeFileSync(path.join(lib, `${base}.mp4`), "not really a video");
    const fields = { id: `r${n}`, channel: `chan${n}`, channel_display: `Chan ${n}`, title: `Stream ${n}`,
                     record_started_at: new Date(Date.UTC(2026, 4, 10, 12 - n)).toISOString(),
                     duration_secs: 349 + n, size_bytes: 1e8, video: `${base}.mp4` };
    assert.deepEqual(await host.control("write_recording", { folder: lib, base, fields }), {});
  }
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

const calls = async (h, cmd) => ((await h.control("calls")).page ?? []).filter((c) => c.cmd === cmd);

// A fresh copy whose tool downloads go to a closed port on 127.0.0.1.
async function startClosedToolsHost() {
  const saved = process.env.KAVRE_TOOLS_BASE;
  process.env.KAVRE_TOOLS_BASE = "http://127.0.0.1:9";
  try {
    return await startHost();
  } finally {
    if (saved === undefined) delete process.env.KAVRE_TOOLS_BASE;
    else process.env.KAVRE_TOOLS_BASE = saved;
  }
}

test("a failed tools download stays on the setup card with its cause until Try again or Dismiss", async () => {
  const closed = await startClosedToolsHost();
  try {
    const { page, problems } = await openPage(browser, closed, { clock: true });
    const setup = page.locator("#setup");
    await setup.getByRole("button", { name: "Get the tools" }).click();
    await setup.getByRole("heading", { name: "Couldn't get the recording tools" }).waitFor();
    assert.deepEqual(await setup.getByRole("alert").locator("p").allInnerTexts(), [
      "The cause: the download server refused the request.",
      "Couldn't download the recording tools: the connection failed or stopped. Check your internet " +
      "connection and try again; it picks up from the start of the file that failed."]);
    assert.equal(await page.locator(".toast").count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Try again");
    await screenshot(page, "home-tools-failed");
    // Long past a toast's 7 s, the card still says it.
    await page.clock.runFor(60000);
    assert.ok(await setup.getByRole("heading", { name: "Couldn't get the recording tools" }).isVisible());

    await setup.getByRole("button", { name: "Try again" }).click();
    await page.waitForFunction(() => document.querySelectorAll("#setup [role=alert]").length === 1 &&
                                     document.querySelector("#setup h2").textContent === "Couldn't get the recording tools");
    assert.deepEqual((await calls(closed, "install_tools")).map((c) => c.args), [{ update: false }, { update: false }]);

    await setup.getByRole("button", { name: "Dismiss" }).click();
    await setup.getByText("One quick setup step").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Get the tools");

    // From Settings, where the card isn't in view, the failure is a toast, and Home shows it.
    await page.getByRole("button", { name: "Settings" }).click();
    await page.locator(".settings").getByRole("button", { name: "Get the tools" }).click();
    await page.locator(".toast.warn").getByText(/the download server refused the request/).waitFor();
    await page.getByRole("button", { name: "Home" }).click();
    assert.ok(await setup.getByRole("button", { name: "Try again" }).isVisible());
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await closed.stop();
  }
});

test("the first run stores the version the program reports", async () => {
  const fresh = await startHost();
  try {
    const { page } = await openPage(browser, fresh);
    const { version } = await page.evaluate(() => window.kavre.invoke("get_state", {}));
    assert.ok(version);
    const sent = await calls(fresh, "update_settings");
    assert.deepEqual(sent.map((c) => c.args), [{ patch: { seen_whats_new: version } }]);
    await page.close();
  } finally {
    await fresh.stop();
  }
});

test("a link no reader takes is refused once, under the field, and stays there", async () => {
  // A plain page on 127.0.0.1: Debian's yt-dlp answers "Unsupported URL" for it.
  const site = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<html><title>Hello</title><p>Nothing to see</p></html>");
  });
  await new Promise((done) => site.listen(0, "127.0.0.1", done));
  try {
    const link = `http://127.0.0.1:${site.address().port}/not-a-stream`;
    const { page, problems } = await openPage(browser, host, { clock: true });
    const field = page.getByRole("textbox", { name: "Link: live stream, past broadcast or clip" });
    await field.fill(link);
    await page.getByRole("button", { name: "Kavre it" }).click();
    const error = page.locator("#paste-error");
    await error.waitFor({ timeout: 60000 });
    assert.equal(await error.innerText(), "That doesn't look like a channel or stream link");
    assert.equal(await page.locator(".toast").count(), 0);
    await page.clock.runFor(60000);
    assert.ok(await error.isVisible());
    // It is still there, with the link, after a visit to another page.
    await page.getByRole("button", { name: "Library" }).click();
    await page.getByRole("button", { name: "Home" }).click();
    assert.equal(await error.innerText(), "That doesn't look like a channel or stream link");
    assert.equal(await field.inputValue(), link);
    await field.press("End");
    await field.press("Backspace");
    assert.ok(await error.isHidden());
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    site.close();
  }
});

const channel = (platform, login, fields = {}) => ({
  platform, login, display_name: login, quality: null, buffer_minutes: null, auto_record: true,
  save_chat: true, live: false, recording: false, problem: null, note: null, last_live_at: null, ...fields,
});

const kChannels = [
  channel("twitch", "rae", { display_name: "Rae", live: true, recording: true }),
  channel("kick", "bea", { display_name: "Bea", live: true, note: "auto-record is off" }),
  channel("youtube", "yuki", { display_name: "Yuki", live: true, buffer_minutes: 10 }),
  channel("twitch", "quiet", { display_name: "Quiet", last_live_at: "2026-05-09T10:00:00Z" }),
  channel("rumble", "odd", { display_name: "Odd", problem: "The site changed." }),
];

const job = (id, fields) => ({
  id, kind: "past", platform: "twitch", channel_display: "Rae", title: `Cut ${id}`, status: "working",
  step: "Downloading", progress: 0.4, secs: 60, video_path: null, error: null, chat_messages: null, note: null,
  created_at: "2026-05-10T10:00:00Z", ...fields,
});

// Live channels, running recordings in each state, and jobs in each state.
async function drawEverything(page) {
  await host.control("emit", { name: "watchlist", payload: kChannels });
  const recs = [
    recordingView("live1", { channel: "rae", channel_display: "Rae", video_secs: 3723, buffer_minutes: 10,
                             buffer_reach_secs: 600, buffer_cap_bytes: 2e9 }),
    recordingView("live2", { platform: "youtube", channel: "yuki", channel_display: "Yuki", status: "reconnecting",
                             note: "Twitch dropped the stream." }),
    recordingView("live3", { platform: "kick", channel: "bea", channel_display: "Bea", status: "starting",
                             chat_connected: null }),
    recordingView("live4", { platform: "other", channel: "x", channel_display: "Site", status: "converting",
                             convert_progress: 0.5, chat_problem: "Chat stopped." }),
  ];
  for (const r of recs) await host.control("emit", { name: "recording", payload: r });
  for (const j of [job("j1", {}), job("j2", { status: "done", kind: "clip", video_path: "/tmp/x.mp4", chat_messages: 12 }),
                   job("j3", { status: "failed", error: "The site refused the download." })])
    await host.control("emit", { name: "job", payload: j });
  await page.locator(".rec-card").nth(3).waitFor();
  await page.locator(".job").nth(2).waitFor();
}

for (const theme of ["light", "dark"]) {
  for (const width of [980, 700]) {
    test(`everything drawn, ${theme} theme, ${width} px: axe-core clean, names start with the visible words`, async () => {
      const { page, problems } = await openPage(browser, host, { width });
      await page.evaluate((t) => window.kavre.invoke("update_settings", { patch: { theme: t } }), theme);
      await host.control("emit", { name: "library-changed", payload: null });
      await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      await drawEverything(page);
      const nav = async (label) => {
        if (width < 761) await page.getByRole("button", { name: "Menu" }).click();
        await page.getByRole("button", { name: label }).first().click();
      };
      const where = `${theme}-${width < 761 ? "narrow" : "wide"}`;
      assert.equal(await page.locator(width < 761 ? "#top-live" : "#nav-live").innerText(), "3 live");
      await screenshot(page, `window-home-${where}`);
      assert.deepEqual(await axe(page), [], `home ${where}`);
      assert.ok(await page.getByRole("button", { name: "Choose time, Rae", exact: true }).isVisible());

      await nav("Watch list");
      await page.getByRole("button", { name: "More for Rae" }).click();
      await page.getByRole("menu").waitFor();
      await screenshot(page, `window-watch-menu-${where}`);
      assert.deepEqual(await axe(page), [], `watch ${where}`);
      await page.keyboard.press("Escape");

      await nav("Library");
      const first = page.locator('.lcard[data-id="r0"]');
      await first.getByRole("button", { name: "More for this recording" }).click();
      await page.getByRole("menu").waitFor();
      await screenshot(page, `window-library-menu-${where}`);
      assert.deepEqual(await axe(page), [], `library ${where}`);
      assert.ok(await first.getByRole("button", { name: "0:05:49, play", exact: true }).isEnabled());
      await page.keyboard.press("Escape");

      await nav("Settings");
      await page.locator("#site-table").getByText("Twitch").first().waitFor();
      assert.deepEqual(await axe(page), [], `settings ${where}`);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
}

// The menu's box and the window's height.
const menuBox = (page) => page.getByRole("menu").evaluate((m) => {
  const r = m.getBoundingClientRect();
  return { top: r.top, bottom: r.bottom, height: window.innerHeight };
});

test("a card's menu on the last row opens upward, inside the window", async () => {
  const { page } = await openPage(browser, host);
  await page.getByRole("button", { name: "Library" }).click();
  await page.locator(".lcard").nth(8).waitFor();
  await page.locator("#main").evaluate((m) => { m.scrollTop = m.scrollHeight; });
  const last = page.locator('.lcard[data-id="r8"]');
  await last.getByRole("button", { name: "More for this recording" }).click();
  const box = await menuBox(page);
  assert.ok(box.top >= 0 && box.bottom <= box.height, JSON.stringify(box));
  // Its last entries are where a click reaches them.
  await page.getByRole("menuitem", { name: "Move to Trash…" }).click({ timeout: 5000 });
  await page.getByRole("menuitem", { name: "Click again to move to Trash" }).waitFor();
  assert.ok((await menuBox(page)).bottom <= box.height);
  await screenshot(page, "window-library-last-menu");
  await page.keyboard.press("Escape");

  // A card on the first row still opens downward.
  await page.locator("#main").evaluate((m) => { m.scrollTop = 0; });
  await page.locator('.lcard[data-id="r0"]').getByRole("button", { name: "More for this recording" }).click();
  const down = await page.getByRole("menu").evaluate((m) => m.getBoundingClientRect().top -
    m.parentElement.getBoundingClientRect().bottom);
  assert.ok(down > 0, String(down));
  await page.close();
});

test("the watch list's last row opens its menu upward in a short window", async () => {
  const { page } = await openPage(browser, host, { width: 980, height: 560 });
  await host.control("emit", { name: "watchlist", payload: kChannels });
  await page.getByRole("button", { name: "Watch list" }).click();
  await page.locator(".wrow").nth(4).waitFor();
  await page.locator("#main").evaluate((m) => { m.scrollTop = m.scrollHeight; });
  await page.getByRole("button", { name: "More for Odd" }).click();
  const box = await menuBox(page);
  assert.ok(box.top >= 0 && box.bottom <= box.height, JSON.stringify(box));
  await page.getByRole("menuitem", { name: "Remove from watch list" }).waitFor();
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

// Every change of the document from now on, counted.
const watchDocument = (page) => page.evaluate(() => {
  window.__changes = 0;
  new MutationObserver((list) => { window.__changes += list.length; })
    .observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
});
const changes = (page) => page.evaluate(() => window.__changes);
// A round trip on the bridge: whatever the page or the host sent before it has arrived.
const roundTrip = (page) => page.evaluate(() => window.kavre.invoke("get_state", {}).then(() => null));

test("a hidden window draws nothing and stops its timers; shown again, it catches up at once", async () => {
  const { page, problems } = await openPage(browser, host, { clock: true });
  const rae = (fields) => recordingView("hid1", { channel: "rae", channel_display: "Rae", chat_messages: 0,
                                                  chat_connected: true, ...fields });
  await host.control("emit", { name: "recording", payload: rae({ video_secs: 10 }) });
  await page.locator(".rec-card").waitFor();
  await watchDocument(page);
  await setHidden(page, true);
  // Four recordings' chunk events, a watch pass and a job, then two minutes: the quiet-chat
  // timer, the image report and the clocks have all had their time.
  for (let s = 11; s <= 30; s++) await host.control("emit", { name: "recording", payload: rae({ video_secs: s }) });
  for (const id of ["hid2", "hid3", "hid4"])
    await host.control("emit", { name: "recording", payload: recordingView(id, { video_secs: 5 }) });
  await host.control("emit", { name: "watchlist", payload: kChannels });
  await host.control("emit", { name: "job", payload: job("hj", {}) });
  await roundTrip(page);
  await page.clock.runFor(120000);
  await roundTrip(page);
  assert.equal(await changes(page), 0);

  await setHidden(page, false);
  assert.ok(await changes(page) > 0);
  assert.equal(await page.locator('.rec-card[data-id="hid1"] .clock').innerText(), "0:00:30");
  assert.equal(await page.locator(".rec-card").count(), 4);
  assert.equal(await page.locator("#nav-live").innerText(), "3 live");
  assert.match(await page.locator("#jobs").innerText(), /Cut hj/);

  // Settings' site table: refreshed every 5 s while shown, never while hidden.
  await page.getByRole("button", { name: "Settings" }).click();
  await page.clock.runFor(10000);
  await roundTrip(page);
  const shown = (await calls(host, "site_status")).length;
  await setHidden(page, true);
  await roundTrip(page);
  const atHide = (await calls(host, "site_status")).length;
  assert.ok(atHide >= shown);
  await page.clock.runFor(60000);
  await roundTrip(page);
  assert.equal((await calls(host, "site_status")).length, atHide);
  await setHidden(page, false);
  await roundTrip(page);
  assert.equal((await calls(host, "site_status")).length, atHide + 1);
  await page.clock.runFor(5000);
  await roundTrip(page);
  assert.equal((await calls(host, "site_status")).length, atHide + 2);
  assert.deepEqual(problems, []);
  await page.close();
});

// About 820 px wide with 14 channels: Quit is in the menu, in view on every page without
// scrolling, and the Watch list's footer reads as a sentence with its one link after it, never
// as two controls run together.
test("at 820 px Quit is in view on every page and the footer reads as a sentence", async () => {
  const { page, problems } = await openPage(browser, host, { width: 820, height: 600 });
  const many = Array.from({ length: 14 }, (_, n) => ({
    platform: "twitch", login: `c${n}`, display_name: `Channel ${n}`, quality: null, buffer_minutes: null,
    auto_record: true, save_chat: true, live: false, recording: false, problem: null, note: null, last_live_at: null,
  }));
  await host.control("emit", { name: "watchlist", payload: many });
  const quit = page.locator("#nav").getByRole("button", { name: "Quit", exact: true });
  const inView = () => quit.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= window.innerHeight && r.left >= 0 && r.right <= window.innerWidth &&
      document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2)?.closest("#quit-app") !== null;
  });
  for (const where of ["Home", "Watch list", "Library", "Settings"]) {
    await page.getByRole("button", { name: where }).click();
    assert.ok(await inView(), where);
  }
  await page.getByRole("button", { name: "Watch list" }).click();
  await page.locator(".wrow").nth(13).waitFor();
  const footer = page.locator(".watch-foot");
  await footer.scrollIntoViewIfNeeded();
  assert.equal(await footer.getByRole("button").count(), 1);
  assert.match(await footer.innerText(), /^Closing the window keeps kavre by vuxo watching from the tray\. Start with my computer$/);
  // The link follows the sentence on its line or starts the next one: never beside another
  // control.
  const link = await footer.getByRole("button", { name: "Start with my computer" }).boundingBox();
  const line = await page.locator("#close-line").boundingBox();
  assert.ok(link.x >= line.x, JSON.stringify({ link, line }));
  await screenshot(page, "watch-footer-820");
  assert.deepEqual(problems, []);
  await page.close();
});
