// Home against the real core: the setup card, the paste form, clip links and the "Saving" list.
// The recording cards are in home_cards.test.js, the cards that didn't finish in
// home_unfinished.test.js: each file has a host, a browser and a time limit of its own.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { arrived, idle, openPage, startBrowser, startHost } from "./harness.js";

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

test("without the tools the setup card shows and the paste button waits; Get the tools installs", async () => {
  const bare = await startHost();
  try {
    const { page } = await openPage(browser, bare);
    assert.ok(await page.getByRole("button", { name: "Kavre it" }).isDisabled());
    await page.getByText("One quick setup step").waitFor();
    await bare.control("script", { cmd: "install_tools", ok: true, value: null });
    await page.locator("#setup").getByRole("button", { name: "Get the tools" }).click();
    await page.getByText("All set. Paste a link to start recording.").waitFor();
    const sent = ((await bare.control("calls")).page ?? []).filter((c) => c.cmd === "install_tools");
    assert.deepEqual(sent.map((c) => c.args), [{ update: false }]);
    await page.close();
  } finally {
    await bare.stop();
  }
});

test("the real installer from a local release tree: progress on both cards, then ready", async () => {
  const fresh = await startHost({ releases: true });
  try {
    const { page, problems } = await openPage(browser, fresh);
    // Every heading and status line the cards show on the way.
    await page.evaluate(() => {
      window.__seen = new Set();
      new MutationObserver(() => {
        for (const el of document.querySelectorAll("#setup h2, #tools-card p, #setup [role=progressbar]"))
          window.__seen.add(el.getAttribute("role") ? "bar" : el.textContent);
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    await page.locator("#tools-card").getByRole("button", { name: "Get the tools" }).click();
    await page.getByText("All set. Paste a link to start recording.").waitFor({ timeout: 120000 });
    await page.waitForFunction(() => document.getElementById("setup").innerHTML === "");
    assert.ok(await page.getByRole("button", { name: "Kavre it" }).isEnabled());
    assert.match(await page.locator("#tools-card").innerText(), /Ready · streamlink \S+\s+Check for updates/);
    const seen = await page.evaluate(() => [...window.__seen]);
    assert.ok(seen.includes("Getting the recording tools…"), seen.join(" | "));
    assert.ok(seen.includes("bar"));
    assert.ok(seen.some((t) => /^Downloading ffmpeg · \d+%$/.test(t)), seen.join(" | "));
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await fresh.stop();
  }
});

test("the paste form: spaces only focus the field; a rejected link stays with its reason", async () => {
  const { page, problems } = await openPage(browser, host);
  const field = page.getByRole("textbox", { name: "Link: live stream, past broadcast or clip" });
  const submit = page.getByRole("button", { name: "Kavre it" });
  assert.ok(await submit.isEnabled());
  assert.equal(await page.locator("#setup").innerHTML(), "");
  await field.fill("   ");
  await submit.click();
  assert.ok(await field.evaluate((el) => el === document.activeElement));
  await idle(page);
  assert.equal((await calls("page", "open_link")).length, 0);
  await field.fill("not a link at all");
  await page.getByRole("combobox", { name: "Quality" }).selectOption("720p60");
  await page.getByRole("switch", { name: "Save chat for this recording" }).click();
  await submit.click();
  await page.locator("#paste-error").waitFor();
  const reason = await page.locator("#paste-error").innerText();
  assert.ok(reason.length > 0);
  assert.equal(await field.inputValue(), "not a link at all");
  assert.equal(await field.getAttribute("aria-describedby"), "paste-error");
  assert.deepEqual((await calls("page", "open_link")).at(-1).args,
                   { url: "not a link at all", quality: "720p60", saveChat: true });
  await field.fill("https://example.invalid/x");
  assert.ok(await page.locator("#paste-error").isHidden());
  assert.deepEqual(problems, []);
  await page.close();
});

test("a clip link toasts, its job comes by event; Saving shows progress, Show and no stray Try again", async () => {
  const { page } = await openPage(browser, host);
  await host.control("script", { cmd: "open_link", ok: true, value: { kind: "clip", job: "j1" } });
  await page.getByRole("textbox", { name: "Link: live stream, past broadcast or clip" }).fill("https://clips.example.invalid/a");
  await page.getByRole("button", { name: "Kavre it" }).click();
  await page.getByText("Saving the clip…").waitFor();
  assert.equal(await page.getByRole("textbox", { name: "Link: live stream, past broadcast or clip" }).inputValue(), "");
  const job = { id: "j1", kind: "clip", platform: "twitch", channel_display: "Chan <b>&</b>", title: `Clip "one" <i>`,
                status: "working", step: "Downloading", progress: null, secs: 30, video_path: null, error: null,
                chat_messages: null, note: null, created_at: "2026-05-10T10:00:00Z" };
  await host.control("emit", { name: "job", payload: job });
  await page.getByRole("heading", { name: "Saving" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Clear finished" }).count(), 0);
  assert.match(await page.locator(".job").innerText(), /Chan <b>&<\/b> · Clip · 30s/);
  assert.equal(await page.locator('.job [role="progressbar"]').getAttribute("aria-valuenow"), null);
  const video = path.join(host.dirs.library, "clip #1 100%.mp4");
  writeFileSync(video, "not really a video");
  await host.control("emit", { name: "job", payload: { ...job, status: "done", video_path: video, chat_messages: 1234, note: "Trimmed to the clip" } });
  await page.getByText("Saved · 1,234 chat messages").waitFor();
  await page.getByRole("button", { name: "Show" }).click();
  await idle(page);
  assert.deepEqual((await host.control("calls")).opener, [`reveal ${video}`]);
  await host.control("emit", { name: "job", payload: { ...job, id: "j0", status: "failed", error: "The site said <no>" } });
  await page.getByText("The site said <no>").waitFor();
  assert.equal(await page.getByRole("button", { name: "Try again" }).count(), 0);
  // A video kept under a name of its own because something else took its name as it was saved:
  // the failed card that names it shows it too.
  const kept = path.join(host.dirs.library, "clip #1 100%.kept.mp4");
  writeFileSync(kept, "not really a video");
  await host.control("emit", { name: "job", payload: { ...job, id: "j3", status: "failed", video_path: kept,
    error: `Something else was put at "clip #1 100%.mp4" as the video was saved there, so Kavre didn't count it as saved. ` +
           `The video it made is kept as "clip #1 100%.kept.mp4".` } });
  const keptCard = page.locator(".job").filter({ hasText: "kept as" });
  await keptCard.getByRole("button", { name: "Show" }).click();
  await idle(page);
  assert.deepEqual((await host.control("calls")).opener, [`reveal ${video}`, `reveal ${kept}`]);
  await host.control("emit", { name: "job", payload: { ...job, id: "j2" } });
  await page.getByRole("button", { name: "Clear finished" }).click();
  await page.waitForFunction(() => document.querySelectorAll(".job").length === 1);
  await page.close();
});

test("a waiting cut from the core's file: Saving without Clear finished, and Cancel drops it", async () => {
  const withCut = await startHost({ pending: [{
    id: "p1", url: "https://www.twitch.tv/videos/1", platform: "twitch", channel_display: "Pat & <Co>",
    title: `The "long" one`, start: 3600, end: 3723.4, created_at: "2026-05-10T10:00:00Z", last_try: null,
  }] });
  try {
    const { page } = await openPage(browser, withCut);
    await page.getByRole("heading", { name: "Saving" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Clear finished" }).count(), 0);
    assert.match(await page.locator(".job").innerText(),
                 /The "long" one\s+Pat & <Co> · Cut 1:00:00–1:02:03\s+Saves when the stream ends/);
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.waitForFunction(() => document.getElementById("jobs").innerHTML === "");
    const sent = ((await withCut.control("calls")).page ?? []).filter((c) => c.cmd === "cancel_pending");
    assert.deepEqual(sent.map((c) => c.args), [{ id: "p1" }]);
    await page.close();
  } finally {
    await withCut.stop();
  }
});

test("keyboard: Tab follows the visual order and Enter submits the paste form", async () => {
  const { page } = await openPage(browser, host);
  const seen = [];
  for (let i = 0; i < 11; i++) {
    await page.keyboard.press("Tab");
    seen.push(await page.evaluate(() => {
      const el = document.activeElement;
      return el.getAttribute("aria-label") || el.textContent.trim();
    }));
  }
  assert.deepEqual(seen, ["Home", "Watch list", "Library", "Activity", "Settings", "Check for updates", "Quit",
                          "Link: live stream, past broadcast or clip", "Quality", "Kavre it",
                          "Save chat for this recording"]);
  await host.control("script", { cmd: "open_link", ok: true, value: { kind: "recording", id: "k1" } });
  const field = page.getByRole("textbox", { name: "Link: live stream, past broadcast or clip" });
  await field.focus();
  await field.fill("https://www.example.invalid/live");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.getElementById("paste-url").value === "");
  assert.equal((await calls("page", "open_link")).at(-1).args.url, "https://www.example.invalid/live");
  await page.close();
});

// A link typed while the one before is checked is the user's next one: the first one's answer,
// a recording started or a refusal, leaves it in the field, and a refusal names its own link.
test("a link typed while the one before is checked stays in the field when that one is answered", async () => {
  const { page, problems } = await openPage(browser, host);
  const field = page.getByRole("textbox", { name: "Link: live stream, past broadcast or clip" });
  const [first, second] = ["https://www.example.invalid/first", "https://www.example.invalid/second"];
  const sent = async () => (await calls("page", "open_link")).filter((c) => c.args.url === first);
  for (const [ok, value] of [[true, { kind: "recording", id: "k3" }], [false, "That link isn't live."]]) {
    const before = (await sent()).length;
    await host.control("hold", { cmd: "open_link" });
    await host.control("script", { cmd: "open_link", ok, value });
    await field.fill(first);
    await field.press("Enter");
    await page.getByRole("button", { name: "Checking…" }).waitFor();
    await field.fill(second);
    await arrived(async () => ((await sent()).length > before ? [1] : []));
    await host.control("release", { cmd: "open_link" });
    await page.getByRole("button", { name: "Kavre it" }).waitFor();
    assert.equal(await field.inputValue(), second);
    if (!ok) {
      await page.locator(".toast.warn", { hasText: `${first}: That link isn't live.` }).waitFor();
      assert.ok(await page.locator("#paste-error").isHidden());
    }
  }
  await host.control("unscript", { cmd: "open_link" });
  assert.deepEqual(problems, []);
  await page.close();
});
