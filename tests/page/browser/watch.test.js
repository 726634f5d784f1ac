// The Watch list against the real core: the add form, the groups, rows keyed by platform and
// login, the row menu by mouse and keyboard, and the channel commands it sends.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { axe, idle, openPage, recordingView, screenshot, startBrowser, startHost } from "./harness.js";

let host;
let browser;

before(async () => {
  host = await startHost();
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

const calls = async (cmd) => ((await host.control("calls")).page ?? []).filter((c) => c.cmd === cmd);
const hourAgo = new Date(Date.now() - 3 * 3600 * 1000).toISOString();

const channel = (platform, login, fields = {}) => ({
  platform, login, display_name: login, quality: null, buffer_minutes: null, auto_record: true,
  save_chat: true, live: false, recording: false, problem: null, note: null, last_live_at: null, ...fields,
});

const list = [
  channel("twitch", "foo", { display_name: "Foo", last_live_at: hourAgo }),
  channel("kick", "foo", { display_name: "Foo", live: true, recording: true, recording_key: "foo", buffer_minutes: 20 }),
  channel("youtube", "quiet", { display_name: `Quiet "<b>"`, auto_record: false }),
  channel("rumble", "broken", { display_name: "Broken", live: true, problem: "The site <refused> us." }),
  channel("twitch", "gone", { display_name: "Gone", live: true, recording: true }),
  channel("twitch", "new", { display_name: "New", live: null }),
];

async function withList(page) {
  await host.control("emit", { name: "recording", payload: recordingView("k", { platform: "kick", channel: "foo", video_secs: 3723 }) });
  await host.control("emit", { name: "recording", payload: recordingView("t", { platform: "twitch", channel: "foo", active: false, status: "done" }) });
  await host.control("emit", { name: "watchlist", payload: list });
  await page.getByRole("button", { name: "Watch list" }).click();
  await page.waitForSelector(".wrow");
}

const row = (page, key) => page.locator(`.wrow[data-key="${key}"]`);

test("an empty list shows only its card; a rejected add keeps the text and says why under it", async () => {
  const { page } = await openPage(browser, host);
  await page.getByRole("button", { name: "Watch list" }).click();
  await page.getByText("No channels yet.").waitFor();
  assert.equal(await page.locator("h2.group").count(), 0);
  const field = page.getByRole("textbox", { name: "Add a channel" });
  await page.getByRole("button", { name: "Watch", exact: true }).click();
  assert.ok(await field.evaluate((el) => el === document.activeElement));
  await idle(page);
  assert.equal((await calls("add_channel")).length, 0);
  await field.fill("ftp://nowhere.invalid/x");
  await page.getByRole("button", { name: "Watch", exact: true }).click();
  const warning = page.locator(".toast.warn");
  await warning.waitFor();
  assert.equal(await field.inputValue(), "ftp://nowhere.invalid/x");
  assert.equal(await page.locator("#add-error").innerText(), await warning.innerText());
  assert.equal(await field.getAttribute("aria-describedby"), "add-error");
  await page.close();
});

test("groups, status lines, and a recording clock only on the channel that records", async () => {
  const { page, problems } = await openPage(browser, host);
  await withList(page);
  assert.deepEqual(await page.locator("h2.group").allInnerTexts(), ["Live now · 3", "Offline · 2", "Checking · 1"]);
  assert.match(await row(page, "kick:foo").innerText(), /Kick · Rewind 20 min[\s\S]*Recording 1:02:03/);
  assert.match(await row(page, "twitch:foo").innerText(), /Last live 3 hours ago/);
  assert.match(await row(page, "youtube:quiet").innerText(), /Offline · auto-record off/);
  assert.match(await row(page, "rumble:broken").innerText(), /The site <refused> us\./);
  // Recording by its flag, but its recording left the running list: the live line.
  assert.match(await row(page, "twitch:gone").innerText(), /Live/);
  assert.doesNotMatch(await row(page, "twitch:gone").innerText(), /Recording/);
  assert.match(await row(page, "twitch:new").innerText(), /Checking…/);
  assert.equal(await page.locator("#top-live").innerText(), "3 live");
  const options = await row(page, "twitch:foo").getByRole("combobox").locator("option").allInnerTexts();
  assert.deepEqual(options, ["Default (Best)", "Best", "1080p60", "720p60", "480p", "Audio only"]);
  await screenshot(page, "watch-light-wide");
  assert.deepEqual(await axe(page), []);
  await page.setViewportSize({ width: 700, height: 720 });
  await screenshot(page, "watch-light-narrow");
  assert.deepEqual(await axe(page), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test("commands of the Kick row name the Kick channel, not the Twitch one with the same login", async () => {
  const { page } = await openPage(browser, host);
  await withList(page);
  for (const cmd of ["update_channel", "remove_channel", "check_now"])
    await host.control("script", { cmd, ok: true, value: null });
  await row(page, "kick:foo").getByRole("switch", { name: "Save chat for Foo" }).click();
  assert.equal(await row(page, "kick:foo").getByRole("switch").getAttribute("aria-checked"), "false");
  assert.equal(await row(page, "twitch:foo").getByRole("switch").getAttribute("aria-checked"), "true");
  await row(page, "kick:foo").getByRole("combobox").selectOption("");
  await row(page, "kick:foo").getByRole("button", { name: "More for Foo" }).click();
  await page.getByRole("menuitemradio", { name: "Record everything" }).click();
  await row(page, "kick:foo").getByRole("button", { name: "More for Foo" }).click();
  await page.getByRole("menuitem", { name: "Remove from watch list" }).click();
  await idle(page);
  const sent = (await calls("update_channel")).map((c) => c.args);
  assert.deepEqual(sent, [
    { login: "foo", platform: "kick", patch: { save_chat: false } },
    { login: "foo", platform: "kick", patch: { quality: "" } },
    { login: "foo", platform: "kick", patch: { buffer_minutes: 0 } },
  ]);
  assert.deepEqual((await calls("remove_channel")).map((c) => c.args), [{ login: "foo", platform: "kick" }]);
  // The row leaves with the list that follows.
  await host.control("emit", { name: "watchlist", payload: list.filter((c) => !(c.platform === "kick" && c.login === "foo")) });
  await page.waitForFunction(() => !document.querySelector('.wrow[data-key="kick:foo"]'));
  await page.close();
});

test("a refused quality change goes back; a refused switch reloads the state with the stored value", async () => {
  const { page } = await openPage(browser, host);
  await withList(page);
  await host.control("script", { cmd: "update_channel", ok: false, value: "No channel foo on your watch list." });
  await idle(page);
  const loads = (await calls("get_state")).length;
  const quality = row(page, "kick:foo").getByRole("combobox");
  await quality.selectOption("480p");
  await page.getByText("No channel foo on your watch list.").waitFor();
  assert.equal(await quality.inputValue(), "");
  await page.locator(".toast").evaluateAll((els) => els.forEach((el) => el.remove()));
  await row(page, "twitch:foo").getByRole("switch").click();
  await page.getByText("No channel foo on your watch list.").waitFor();
  await page.waitForFunction(() => !document.querySelector(".wrow"));
  await idle(page);
  assert.equal((await calls("get_state")).length, loads + 1);
  await page.close();
});

test("the row menu by keyboard: opens on its first entry, arrows move, Escape returns to its button", async () => {
  const { page } = await openPage(browser, host);
  await withList(page);
  await host.control("script", { cmd: "check_now", ok: true, value: null });
  const more = row(page, "youtube:quiet").getByRole("button", { name: `More for Quiet "<b>"` });
  await more.focus();
  await page.keyboard.press("Enter");
  assert.equal(await more.getAttribute("aria-expanded"), "true");
  const focused = () => page.evaluate(() => document.activeElement.textContent.trim());
  assert.equal(await focused(), "Auto-record Off");
  assert.equal(await page.getByRole("menuitemradio", { checked: true }).textContent(), "✓Record everything");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(), "Rewind: last 10 min");
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("ArrowUp");
  assert.equal(await focused(), "Remove from watch list");
  assert.deepEqual(await axe(page), []);
  await page.keyboard.press("Escape");
  assert.equal(await page.locator('[role="menu"]').count(), 0);
  assert.ok(await more.evaluate((el) => el === document.activeElement));
  // Only one menu at a time; a click elsewhere closes it.
  await more.click();
  // (The row below: the open menu, opened upward, covers the rows above it.)
  await row(page, "twitch:new").getByRole("button", { name: "More for New" }).click();
  assert.equal(await page.locator('[role="menu"]').count(), 1);
  await page.locator("h1").click();
  assert.equal(await page.locator('[role="menu"]').count(), 0);
  await more.click();
  await page.getByRole("menuitem", { name: "Check now" }).click();
  await page.getByText("Checking the watch list now.").waitFor();
  await page.close();
});

test("the watch list file read by the real core: one row per platform and login", async () => {
  const saved = (platform, login, name, extra = {}) => ({
    platform, login, display_name: name, auto_record: true, save_chat: false, quality: null,
    added_at: "2026-05-01T10:00:00Z", last_live_at: null, buffer_minutes: null, ...extra,
  });
  const fromFile = await startHost({ watchlist: { version: 1, channels: [
    saved("twitch", "foo", "Foo & Co"), saved("kick", "foo", "Foo on Kick", { buffer_minutes: 10, quality: "720p60" }),
  ] } });
  try {
    const { page } = await openPage(browser, fromFile);
    await page.getByRole("button", { name: "Watch list" }).click();
    await page.waitForSelector(".wrow");
    assert.deepEqual(await page.locator(".wrow").evaluateAll((els) => els.map((e) => e.dataset.key)),
                     ["twitch:foo", "kick:foo"]);
    assert.match(await page.locator('.wrow[data-key="kick:foo"]').innerText(), /Foo on Kick\s+Kick · Rewind 10 min/);
    assert.equal(await page.locator('.wrow[data-key="kick:foo"] select').inputValue(), "720p60");
    assert.equal(await page.locator('.wrow[data-key="twitch:foo"] select').inputValue(), "");
    assert.equal(await page.locator("h2.group:not([hidden])").count(), 1);
    await page.close();
  } finally {
    await fromFile.stop();
  }
});

test("rows follow each new list: moved between groups, reordered, added and removed in place", async () => {
  const { page } = await openPage(browser, host);
  await withList(page);
  const keys = (group) => page.locator(`#wl-${group} .wrow`).evaluateAll((els) => els.map((e) => e.dataset.key));
  const more = row(page, "youtube:quiet").getByRole("button", { name: /^More for Quiet/ });
  await more.focus();
  const next = [list[5], { ...list[0], live: true }, channel("kick", "fresh", { display_name: "Fresh" }), list[2],
                list[3], { ...list[4], recording: false, live: false }];
  await host.control("emit", { name: "watchlist", payload: next });
  await page.waitForFunction(() => document.querySelector('.wrow[data-key="kick:fresh"]'));
  assert.deepEqual(await keys("live"), ["twitch:foo", "rumble:broken"]);
  assert.deepEqual(await keys("checking"), ["twitch:new"]);
  assert.deepEqual(await keys("offline"), ["kick:fresh", "youtube:quiet", "twitch:gone"]);
  assert.deepEqual(await page.locator("h2.group").allInnerTexts(), ["Live now · 2", "Offline · 3", "Checking · 1"]);
  // The unchanged row kept its element, so the focus stayed on it.
  assert.ok(await more.evaluate((el) => el === document.activeElement));
  await page.close();
});

// What closing the window does depends on the desktop (the state answer's facts, then the
// "desktop" event) and on the setting: the Watch list's lead and footer and the Settings rows say
// it for this desktop. Quit is in the menu whatever closing does.
test("the lead, the footer and the Settings rows say what closing the window does on this desktop", async () => {
  const { page, problems } = await openPage(browser, host);
  await page.getByRole("button", { name: "Watch list" }).click();
  const footer = page.locator(".watch-foot");
  const lede = page.locator(".watch .lede");
  const quit = page.locator("#nav").getByRole("button", { name: "Quit", exact: true });
  const closed = "We'll start recording the second they go live, even with this window closed.";
  const open = "We'll start recording the second they go live, while this window is open.";
  // The host's desktop has a tray host.
  assert.match(await footer.innerText(), /Closing the window keeps kavre by vuxo watching from the tray\./);
  assert.equal(await lede.innerText(), closed);
  assert.ok(await quit.isVisible());
  const settingRow = (name) => page.locator(".setting-row", { has: page.locator(".setting-name", { hasText: name }) });
  const cases = [
    { facts: { tray: false, notifications: "actions" }, line: "Closing the window keeps kavre by vuxo watching in the background.",
      lede: closed, quit: true, name: "Keep running in the background", toggle: true,
      text: /closing the window keeps the watch list and recordings going, and a notification says so, with Open and Quit\. In the window, Ctrl\+Q or Quit in the menu quits\./,
      start: "starts in the background when you log in, so the watch list keeps working; a notification says so." },
    { facts: { tray: false, notifications: "plain" }, line: "Closing the window keeps kavre by vuxo watching in the background.",
      lede: closed, quit: true, name: "Keep running in the background", toggle: true,
      text: /and a notification says so; open it again from your applications menu\. In the window, Ctrl\+Q or Quit in the menu quits\./,
      start: "starts in the background when you log in, so the watch list keeps working; a notification says so." },
    // Nothing would show the program without its window: closing quits, and there's no switch
    // that would do nothing. What went last was the notification server, and the footer says so.
    { facts: { tray: false, notifications: "none" },
      line: "Closing the window quits kavre by vuxo: desktop notifications stopped, and this desktop shows no tray icon.",
      lede: open, quit: true, name: "Closing the window", toggle: false,
      text: /Quits: this desktop has no tray icon and no notifications to show that recording goes on without the window\. Running recordings are stopped and saved first\./,
      start: "opens the window when you log in, so the watch list keeps working." },
    { facts: { tray: true, notifications: "none" }, line: "Closing the window keeps kavre by vuxo watching from the tray.",
      lede: closed, quit: true, name: "Keep running in the tray", toggle: true,
      text: /Closing the window keeps the watch list and recordings going\. Quit from the tray icon\./,
      start: "opens quietly in the tray when you log in, so the watch list keeps working." },
  ];
  for (const c of cases) {
    await host.control("emit", { name: "desktop", payload: c.facts });
    await page.getByRole("button", { name: "Watch list" }).click();
    await page.waitForFunction((want) => document.querySelector(".watch-foot").innerText.includes(want), c.line);
    assert.equal(await lede.innerText(), c.lede, c.line);
    assert.equal(await quit.isVisible(), c.quit, c.line);
    await page.getByRole("button", { name: "Settings" }).click();
    const row = settingRow(c.name);
    assert.match(await row.innerText(), c.text);
    assert.equal(await row.getByRole("switch").count(), c.toggle ? 1 : 0, c.name);
    // The host starts with the switch off: the row says what happens then, and what on would do.
    const start = await settingRow("Start with my computer").innerText();
    assert.match(start, /Off: Kavre starts only when you open it/);
    assert.ok(start.includes(`Switch it on and it ${c.start}`), c.start);
  }
  // With the setting off, a close quits whatever the desktop: the lead says so; Quit stays.
  await page.getByRole("switch", { name: "Keep running in the tray" }).click();
  await idle(page);
  await page.getByRole("button", { name: "Watch list" }).click();
  await page.waitForFunction(() => document.querySelector(".watch-foot").innerText.includes("Closing the window quits kavre by vuxo."));
  assert.equal(await lede.innerText(), open);
  assert.equal(await quit.isVisible(), true);
  assert.equal(await footer.getByRole("button").count(), 1);
  await page.getByRole("button", { name: "Settings" }).click();
  // Switched off, the tray's row says what closing does now.
  const keep = await settingRow("Keep running in the tray").innerText();
  assert.match(keep, /Off: closing the window quits Kavre; running recordings are stopped and saved first\./);
  assert.doesNotMatch(keep, /Closing the window keeps/);
  await page.getByRole("switch", { name: "Keep running in the tray" }).click();
  await idle(page);
  // On the desktop without a tray host, Quit quits through quit_app: the core's orderly quit,
  // which with nothing recording ends the program at once, without a question.
  await host.control("emit", { name: "desktop", payload: { tray: false, notifications: "actions" } });
  // There the row says what closing does with its switch as it stands.
  const background = settingRow("Keep running in the background");
  const on = /^This desktop shows no tray icon: closing the window keeps the watch list and recordings going/;
  await page.getByRole("switch", { name: "Keep running in the background" }).click();
  await idle(page);
  assert.match(await background.locator(".setting-text .muted").innerText(), /^Off: closing the window quits Kavre; running recordings are stopped and saved first\. Switch it on/);
  await page.getByRole("switch", { name: "Keep running in the background" }).click();
  await idle(page);
  assert.match(await background.locator(".setting-text .muted").innerText(), on);
  await page.getByRole("button", { name: "Watch list" }).click();
  await quit.waitFor();
  assert.deepEqual(await axe(page), []);
  await screenshot(page, "watch-footer-quit");
  await quit.click();
  await idle(page);
  assert.equal((await calls("quit_app")).length, 1);
  assert.ok(((await host.control("calls")).shell ?? []).includes("exit 0"));
  assert.deepEqual(problems, []);
  await page.close();
});

// A channel just added has no answer yet: it waits under "Checking" at the foot of the list, not
// under "Offline", and moves with its first answer; only the groups that hold channels show,
// each with its own count.
test("a channel no check has answered yet waits under Checking until its first answer", async () => {
  const { page, problems } = await openPage(browser, host);
  const groups = () => page.locator("h2.group:not([hidden])").allInnerTexts();
  const fresh = channel("kick", "fresh", { display_name: "Fresh", live: null });
  await host.control("emit", { name: "watchlist", payload: [channel("twitch", "old"), fresh] });
  await page.getByRole("button", { name: "Watch list" }).click();
  await page.waitForSelector(".wrow");
  assert.deepEqual(await groups(), ["Offline · 1", "Checking · 1"]);
  assert.equal(await page.locator('#wl-checking .wrow[data-key="kick:fresh"]').count(), 1);
  assert.match(await row(page, "kick:fresh").innerText(), /Checking…/);
  // A failed first check keeps it there, with the reason on its row.
  await host.control("emit", { name: "watchlist", payload: [channel("twitch", "old"), { ...fresh, problem: "Kick didn't answer." }] });
  await row(page, "kick:fresh").getByText("Kick didn't answer.").waitFor();
  assert.deepEqual(await groups(), ["Offline · 1", "Checking · 1"]);
  await host.control("emit", { name: "watchlist", payload: [channel("twitch", "old"), { ...fresh, live: false }] });
  await page.locator('#wl-offline .wrow[data-key="kick:fresh"]').waitFor();
  assert.deepEqual(await groups(), ["Offline · 2"]);
  await host.control("emit", { name: "watchlist", payload: [channel("twitch", "old"), { ...fresh, live: true }] });
  await page.locator('#wl-live .wrow[data-key="kick:fresh"]').waitFor();
  assert.deepEqual(await groups(), ["Live now · 1", "Offline · 1"]);
  assert.deepEqual(problems, []);
  await page.close();
});

test("the rules dialog: what the site can use, the rules sent whole, and a live row held back offers Record now", async () => {
  const { page, problems } = await openPage(browser, host);
  await host.control("emit", { name: "watchlist", payload: [
    channel("twitch", "foo", { display_name: "Foo", live: true, title: "Rerun of ranked", note: "the title has 'rerun'",
                               rules: { title_refuse: ["rerun", "no vod"], on_change: "split" } }),
    channel("youtube", "quiet", { display_name: "Quiet" }),
  ] });
  await page.getByRole("button", { name: "Watch list" }).click();
  await page.waitForSelector(".wrow");
  const earlier = (await calls("update_channel")).length;
  const startsBefore = (await calls("record_channel")).length;
  const foo = row(page, "twitch:foo");
  assert.match(await foo.innerText(), /Twitch · Rules[\s\S]*Live · not recording: the title has 'rerun'/);

  await host.control("script", { cmd: "record_channel", ok: true, value: "rec-1" });
  await foo.getByRole("button", { name: "Record now" }).click();
  await page.getByText("Recording Foo.").waitFor();
  assert.deepEqual((await calls("record_channel")).slice(startsBefore).map((c) => c.args),
                   [{ platform: "twitch", login: "foo" }]);

  // Twitch: title and category rules, filled from the channel's.
  await foo.getByRole("button", { name: "More for Foo" }).click();
  await page.getByRole("menuitem", { name: "Rules…" }).click();
  const dialog = page.getByRole("dialog", { name: "Rules for Foo" });
  await dialog.waitFor();
  assert.match(await dialog.innerText(), /Twitch gives each stream a title and a category/);
  const refuse = dialog.getByRole("textbox", { name: "Don't record when the title has" });
  assert.equal(await refuse.inputValue(), 'rerun "no vod"');
  assert.equal(await dialog.getByRole("combobox").inputValue(), "split");
  assert.ok(await dialog.getByRole("textbox", { name: "Record only when the title has" })
    .evaluate((el) => el === document.activeElement));
  assert.deepEqual(await axe(page), []);
  await screenshot(page, "watch-rules-dialog");

  await refuse.fill('rerun, "no  vod" Repeat');
  await dialog.getByRole("textbox", { name: "Record only in these categories" }).fill("Just Chatting, Chess ,");
  await dialog.getByRole("combobox").selectOption("stop");
  await host.control("script", { cmd: "update_channel", ok: false, value: "'chess' is both required and refused in the category" });
  await dialog.getByRole("button", { name: "Save rules" }).click();
  await dialog.getByText("'chess' is both required and refused in the category").waitFor();
  await host.control("script", { cmd: "update_channel", ok: true, value: null });
  await dialog.getByRole("button", { name: "Save rules" }).click();
  await page.getByText("Rules saved for Foo.").waitFor();
  assert.ok(await page.locator("#rules").isHidden());
  const sent = (await calls("update_channel")).slice(earlier).map((c) => c.args);
  assert.equal(sent.length, 2);
  assert.deepEqual(sent[1], { login: "foo", platform: "twitch", patch: { rules: {
    title_refuse: ["rerun", "no  vod", "Repeat"], category_require: ["Just Chatting", "Chess"], on_change: "stop" } } });

  // YouTube: title rules only, said so; Escape closes without a call.
  await row(page, "youtube:quiet").getByRole("button", { name: "More for Quiet" }).click();
  await page.getByRole("menuitem", { name: "Rules…" }).click();
  const yt = page.getByRole("dialog", { name: "Rules for Quiet" });
  await yt.waitFor();
  assert.match(await yt.innerText(), /YouTube gives a stream's title but no category, so only title rules work here/);
  assert.equal(await yt.getByRole("textbox", { name: /categories/ }).count(), 0);
  await page.keyboard.press("Escape");
  assert.ok(await page.locator("#rules").isHidden());
  assert.equal((await calls("update_channel")).length, earlier + 2);
  assert.deepEqual(problems, []);
  await page.close();
});

test("rules saved through the real core: kept in the list, a contradiction refused with its sentence", async () => {
  const saved = (platform, login, name) => ({
    platform, login, display_name: name, auto_record: true, save_chat: false, quality: null,
    added_at: "2026-05-01T10:00:00Z", last_live_at: null,
  });
  const real = await startHost({ watchlist: { version: 1, channels: [saved("kick", "foo", "Foo"), saved("rumble", "c/bar", "Bar")] } });
  try {
    const { page } = await openPage(browser, real);
    await page.getByRole("button", { name: "Watch list" }).click();
    await page.waitForSelector(".wrow");
    const foo = page.locator('.wrow[data-key="kick:foo"]');
    await foo.getByRole("button", { name: "More for Foo" }).click();
    await page.getByRole("menuitem", { name: "Rules…" }).click();
    const dialog = page.getByRole("dialog", { name: "Rules for Foo" });
    await dialog.getByRole("textbox", { name: "Record only when the title has" }).fill("ranked");
    await dialog.getByRole("textbox", { name: "Don't record when the title has" }).fill("RANKED");
    await dialog.getByRole("button", { name: "Save rules" }).click();
    await dialog.getByText("'ranked' is both required and refused in the title").waitFor();
    await dialog.getByRole("textbox", { name: "Don't record when the title has" }).fill('"no vod"');
    await dialog.getByRole("button", { name: "Save rules" }).click();
    await page.getByText("Rules saved for Foo.").waitFor();
    await page.waitForFunction(() => /Rules/.test(document.querySelector('.wrow[data-key="kick:foo"]').innerText));
    // The dialog opens again on what the core kept.
    await foo.getByRole("button", { name: "More for Foo" }).click();
    await page.getByRole("menuitem", { name: "Rules…" }).click();
    assert.equal(await dialog.getByRole("textbox", { name: "Don't record when the title has" }).inputValue(), '"no vod"');
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await page.close();
  } finally {
    await real.stop();
  }
});
