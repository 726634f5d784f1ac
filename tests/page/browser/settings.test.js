// Settings against the real core: the rows and their commands, the file-name and auto-delete
// previews from the real commands after their waits (Playwright's clock), the site table and
// its 5 s refresh that stops on another page, and a refusal shown under its row.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { axe, idle, openPage, screenshot, startBrowser, startHost } from "./harness.js";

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

async function settings(options = {}) {
  const opened = await openPage(browser, host, { clock: true, ...options });
  if (options.width) await opened.page.getByRole("button", { name: "Menu" }).click();
  await opened.page.getByRole("button", { name: "Settings" }).click();
  await opened.page.waitForSelector("#s-pattern");
  return opened;
}

test("the file-name pattern: one preview after typing stops, tokens at the caret, back to default", async () => {
  const { page } = await settings();
  const field = page.getByRole("textbox", { name: "File name pattern" });
  await page.clock.runFor(200);
  await page.waitForFunction(() => document.getElementById("s-example").textContent !== "");
  await idle(page);
  const before = (await calls("preview_name")).length;
  const example = await page.locator("#s-example").textContent();
  await field.fill("");
  await field.pressSequentially("{channel} x", { delay: 0 });
  // 100 ms after the last key: nothing asked, the old example still shown.
  await page.clock.runFor(100);
  await idle(page);
  assert.equal((await calls("preview_name")).length, before);
  assert.equal(await page.locator("#s-example").textContent(), example);
  await page.clock.runFor(60);
  await page.waitForFunction(() => document.getElementById("s-example").textContent.endsWith("x.mp4") ||
                                    document.getElementById("s-example").textContent.includes(" x"));
  await idle(page);
  const sent = (await calls("preview_name")).slice(before).map((c) => c.args.pattern);
  assert.deepEqual(sent, ["{channel} x"]);
  // A token goes in at the caret and the caret follows it.
  await field.evaluate((el) => el.setSelectionRange(10, 10));
  await page.getByRole("button", { name: "{date}" }).click();
  assert.equal(await field.inputValue(), "{channel} {date}x");
  assert.deepEqual(await field.evaluate((el) => [el.selectionStart, el === document.activeElement]), [16, true]);
  const save = page.getByRole("button", { name: "Save", exact: true }).first();
  assert.equal(await save.isEnabled(), true);
  await page.getByRole("button", { name: "Back to default" }).click();
  assert.equal(await field.inputValue(), "{channel} - {date} {time} - {title}");
  await field.fill("");
  await save.click();
  await page.locator(".toast.warn").waitFor();
  await page.locator("#err-pattern").waitFor();
  await page.close();
});

test("auto-delete: the switch turns on a 30-day rule, the real preview, and the rule boxes", async () => {
  const { page } = await settings();
  await page.clock.runFor(300);
  await page.getByText("Pick at least one rule.").waitFor();
  await page.getByRole("switch", { name: "Auto-delete" }).click();
  await page.clock.runFor(300);
  await page.getByText("Right now nothing would be moved (library: 0 recordings, 0 MB).").waitFor();
  assert.equal(await page.getByRole("checkbox", { name: "Older than" }).isChecked(), true);
  assert.equal(await page.getByRole("spinbutton", { name: "Days" }).inputValue(), "30");
  assert.equal(await page.getByRole("spinbutton", { name: "Gigabytes" }).isDisabled(), true);
  await page.getByRole("checkbox", { name: "Older than" }).uncheck();
  await page.getByText("Pick at least one rule.").waitFor();
  await page.getByRole("checkbox", { name: "When recordings use more than" }).check();
  assert.equal(await page.getByRole("spinbutton", { name: "Gigabytes" }).inputValue(), "500");
  await idle(page);
  const before = (await calls("cleanup_preview")).length;
  await page.clock.runFor(300);
  await page.getByText(/Right now nothing would be moved/).waitFor();
  await idle(page);
  const rules = (await calls("cleanup_preview")).slice(before).map((c) => c.args.rules);
  assert.deepEqual(rules, [{ enabled: true, max_total_gb: 500 }]);
  await page.getByRole("button", { name: "Save", exact: true }).last().click();
  await page.getByText("Auto-delete is on.").waitFor();
  await idle(page);
  assert.deepEqual((await calls("update_settings")).at(-1).args, { patch: { auto_delete: { enabled: true, max_total_gb: 500 } } });
  await page.close();
});

test("switches, theme, tools row and the test copy's refusal of start with my computer", async () => {
  const { page, problems } = await settings();
  const clips = page.getByRole("switch", { name: "Clips play everywhere" });
  const was = await clips.getAttribute("aria-checked");
  await clips.click();
  await page.waitForFunction((w) =>
    document.querySelector('[data-key="clips_to_h264"]').getAttribute("aria-checked") !== w, was);
  await page.getByRole("button", { name: "Dark" }).click();
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  assert.equal(await page.getByRole("button", { name: "Dark" }).getAttribute("aria-pressed"), "true");
  const start = page.getByRole("switch", { name: "Start with my computer" });
  const startWas = await start.getAttribute("aria-checked");
  await start.click();
  await page.locator(".toast.warn").waitFor();
  await page.locator("#err-start").waitFor();
  assert.equal(await start.getAttribute("aria-checked"), startWas);
  assert.match(await page.locator("#about").innerText(), /^kavre.* v.*, a vuxo thing \(.*\)\. For saving/);
  assert.doesNotMatch(await page.locator("#about").innerText(), /version is a beta/);
  await screenshot(page, "settings-dark-wide");
  assert.deepEqual(await axe(page), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test("the site table: states and reasons, refreshed every 5 s only while Settings is shown", async () => {
  const ago = (m) => new Date(Date.now() - m * 60000).toISOString();
  const check = (ok, fail, reason = null) => ({ ok_at: ok, fail_at: fail, fail_reason: reason });
  const sites = (reason) => [
    { platform: "twitch", name: "Twitch", experimental: false, has_chat: true, live_check: check(ago(2), null),
      video: check(ago(200), ago(10), reason), chat: check(null, null), paused: null },
    { platform: "other", name: "Other site", experimental: true, has_chat: false, live_check: check(null, null),
      video: check(null, null), chat: check(null, null), paused: "Paused <for> 5 min" },
  ];
  await host.control("script", { cmd: "site_status", value: sites(`The "player" <changed>`) });
  const { page } = await settings({ width: 700 });
  const rows = page.locator(".site-row[role=row]");
  await rows.first().waitFor();
  assert.match(await rows.nth(0).innerText(), /Working · (just now|2 min ago)/);
  const failed = rows.nth(0).locator(".warn-text", { hasText: "Failed" });
  assert.equal(await failed.getAttribute("title"), `The "player" <changed>`);
  assert.match(await rows.nth(0).innerText(), /last worked 3 hours ago/);
  assert.match(await rows.nth(1).innerText(), /Experimental[\s\S]*Paused <for> 5 min[\s\S]*No chat for these/);
  await page.locator("#site-table").scrollIntoViewIfNeeded();
  await screenshot(page, "settings-sites-narrow");
  // The calls made between two idle points: one per 5 s on Settings, none on Home.
  const count = async () => {
    await idle(page);
    return (await calls("site_status")).length;
  };
  const n = await count();
  await host.control("script", { cmd: "site_status", value: sites("Moved again") });
  await page.clock.runFor(4900);
  assert.equal(await count(), n);
  assert.equal(await failed.getAttribute("title"), `The "player" <changed>`);
  await page.clock.runFor(100);
  assert.equal(await count(), n + 1);
  assert.equal(await failed.getAttribute("title"), "Moved again");
  await page.getByRole("button", { name: "Menu" }).click();
  await page.getByRole("button", { name: "Home" }).click();
  await page.waitForSelector(".page.home");
  await page.clock.runFor(15000);
  assert.equal(await count(), n + 1);
  await host.control("unscript", { cmd: "site_status" });
  await page.close();
});

test("a second library folder shows under the save folder and Stop showing forgets it", async () => {
  const { mkdtempSync, rmSync } = await import("node:fs");
  const { tmpdir } = await import("node:os");
  const path = await import("node:path");
  const other = mkdtempSync(path.join(tmpdir(), "kavre-other #1 "));
  const second = await startHost({ settings: { library_folders: [other] } });
  try {
    const { page } = await openPage(browser, second);
    await page.getByRole("button", { name: "Settings" }).click();
    const row = page.locator("#row-folder");
    await row.getByText(other, { exact: true }).waitFor();
    assert.match(await row.innerText(), /Also showing recordings from/);
    await row.getByRole("button", { name: "Stop showing" }).click();
    await row.getByText(other, { exact: true }).waitFor({ state: "detached" });
    await idle(page);
    const sent = ((await second.control("calls")).page ?? []).filter((c) => c.cmd === "forget_folder");
    assert.deepEqual(sent.map((c) => c.args), [{ path: other }]);
    await page.close();
  } finally {
    await second.stop();
    rmSync(other, { recursive: true, force: true });
  }
});

// The save folder's warning is read afresh each time Settings opens: a folder opened to other
// users since the page loaded is warned of, with why, and one fixed since loses its warning.
test("the save folder's warning is read afresh when Settings opens", async () => {
  const { chmodSync } = await import("node:fs");
  const folder = host.dirs.library;
  const { page, problems } = await openPage(browser, host);
  const row = page.locator("#row-folder");
  const open = async () => {
    await page.getByRole("button", { name: "Settings" }).click();
    await page.waitForSelector("#s-pattern");
    await idle(page);
  };
  const warning = "Other users can change files in this folder, so they could replace or remove your recordings. " +
    "Choose a folder only you can write to.";
  try {
    chmodSync(folder, 0o777);
    await open();
    await row.getByText(warning).waitFor();
    await page.getByRole("button", { name: "Home" }).click();
    chmodSync(folder, 0o755);
    await open();
    assert.equal(await row.getByText(warning).count(), 0);
  } finally {
    chmodSync(folder, 0o755);
  }
  assert.deepEqual(problems, []);
  await page.close();
});

// Auto-delete's numbers keep their units beside them, however the rule wraps: "GB" and "days"
// stand right after their boxes, on the same line, at every width.
test("auto-delete's numbers keep their units on their line at every width", async () => {
  for (const width of [1280, 980, 800, 700, 560, 420, 360]) {
    // Below 760 px the menu covers the page until a page is picked in it.
    const { page } = await settings(width > 760 ? {} : { width });
    await page.setViewportSize({ width, height: 720 });
    for (const [label, unit] of [["Gigabytes", "GB"], ["Days", "days"]]) {
      const placed = await page.evaluate(([name, text]) => {
        const box = document.querySelector(`input[aria-label="${name}"]`);
        const walker = document.createTreeWalker(box.closest(".ad-rule"), NodeFilter.SHOW_TEXT);
        let node = walker.nextNode();
        while (node && !node.data.includes(text)) node = walker.nextNode();
        const range = document.createRange();
        range.setStart(node, node.data.indexOf(text));
        range.setEnd(node, node.data.indexOf(text) + text.length);
        const a = box.getBoundingClientRect();
        const b = range.getBoundingClientRect();
        return { gap: b.left - a.right, off: Math.abs((b.top + b.bottom) / 2 - (a.top + a.bottom) / 2), height: a.height };
      }, [label, unit]);
      const where = `${unit} at ${width}px: ${JSON.stringify(placed)}`;
      assert.ok(placed.gap >= 0 && placed.gap <= 16, where);
      assert.ok(placed.off < placed.height / 2, where);
    }
    await page.close();
  }
});
