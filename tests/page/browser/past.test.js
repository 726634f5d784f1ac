// A pasted past broadcast against the real core: open_link asks the stand-in yt-dlp about the
// video (a site's own servers can't be reached), fetches its picture from a local server into a
// data: address, and the cut dialog's save runs the real cut_past: Debian's ffmpeg fetches the
// stretch from an HLS VOD on 127.0.0.1 and the job ends "Saved" on Home, its file in the Library;
// a broadcast gone from the site fails the job with its reason, and "Try again" asks again.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { axe, idle, openPage, screenshot, startBrowser, startHost } from "./harness.js";

let host;
let browser;

before(async () => {
  host = await startHost({ tools: true, past: true });
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

const kLink = "https://kick.com/kay/videos/abc-123";
const calls = async (list, cmd) => ((await host.control("calls"))[list] ?? []).filter((c) => !cmd || c.cmd === cmd);
// Each stand-in yt-dlp run's arguments.
const ytdlpRuns = async () => (await host.control("past_calls")).ytdlp.split("\n\n").filter(Boolean).map((r) => r.split("\n"));

async function paste(page, link) {
  await page.locator("#paste-url").fill(link);
  await page.getByRole("button", { name: "Kavre it" }).click();
}

test("a pasted past broadcast opens the cut dialog with its picture, and the cut runs to the end", async () => {
  await host.control("past", { title: `Night <b>run</b> "2"`, channel: "Kay & <Co>", duration: 20, picture: "/picture.jpg" });
  const { page, problems, requests } = await openPage(browser, host);
  await paste(page, `${kLink}?t=15`);
  const dialog = page.getByRole("dialog", { name: "Save a cut" });
  await dialog.waitFor();
  // The hint on a 20-s video: from 0:00:15 to its end.
  assert.equal(await page.locator("#cut-start").inputValue(), "0:00:15");
  assert.equal(await page.locator("#cut-end").inputValue(), "0:00:20");
  assert.match(await dialog.innerText(), /Kay & <Co> · Kick · .* · 0:00:20/);
  assert.match(await dialog.innerText(), /Night <b>run<\/b> "2"/);
  await dialog.getByText("Kick past broadcasts: no chat replay yet").waitFor();
  // The picture, fetched by the program, shows as a data: address under the page's policy.
  await page.waitForFunction(() => document.querySelector("#cut-card img")?.naturalWidth === 320);
  assert.match(await page.locator("#cut-card img").getAttribute("src"), /^data:image\/jpeg;base64,/);
  const pictures = (await host.control("past_calls")).pictures;
  assert.deepEqual(pictures, [{ path: "/picture.jpg", referer: "", cookie: "" }]);
  // Both themes, in both layouts.
  for (const width of [980, 700]) {
    await page.setViewportSize({ width, height: 720 });
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);
      await screenshot(page, `cut-past-picture-${theme}-${width}`);
      assert.deepEqual(await axe(page), [], `${theme} ${width}`);
    }
  }
  await page.setViewportSize({ width: 980, height: 720 });

  await page.locator("#cut-start").fill("0:00:04");
  await page.locator("#cut-end").fill("8");
  const save = page.locator("#cut-save");
  assert.equal(await save.innerText(), "Save cut · 4s");
  await host.control("hold", { cmd: "cut_past" });
  await save.click();
  await page.getByRole("button", { name: "Starting…" }).waitFor();
  assert.equal(await save.isDisabled(), true);
  await host.control("release", { cmd: "cut_past" });
  await dialog.waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement.id), "paste-url");
  assert.deepEqual((await calls("page", "cut_past")).map((c) => c.args.req),
                   [{ url: kLink, platform: "kick", start: 4, end: 8, mode: "fast", chat: false, quality: "best" }]);

  // The job on Home, from its first step to "Saved", then its file.
  const job = page.locator("#jobs .job");
  await job.getByText("Night <b>run</b> \"2\"").waitFor();
  await job.getByText("Saved", { exact: true }).waitFor({ timeout: 90_000 });
  assert.match(await job.innerText(), /Kay & <Co> · Cut · 4s/);
  await job.getByRole("button", { name: "Show" }).click();
  await idle(page);
  const revealed = (await calls("bridge", "reveal")).map((c) => c.args.path);
  assert.equal(revealed.length, 1);
  const video = revealed[0];
  // Named by the default pattern from what yt-dlp said, the markup's characters made safe.
  assert.equal(path.basename(video), "Kay & _Co_ - 2026-05-10 08-00-00 - Night _b_run_-b_ _2_ (cut 0.00.04-0.00.08).mp4");
  assert.ok(video.startsWith(host.dirs.library + path.sep) && existsSync(video), video);
  // Both yt-dlp runs, the dialog's and the cut's, asked about the link as the page named it.
  const runs = await ytdlpRuns();
  assert.equal(runs.length, 2);
  for (const run of runs) assert.deepEqual(run.slice(-2), ["--", kLink]);

  // The Library shows the cut once the library changed.
  await page.getByRole("button", { name: "Library" }).click();
  const card = page.locator(".lcard").filter({ hasText: "Night <b>run</b>" });
  // The badge is waited for, not read at the card's first drawing: under load the card has
  // come from a listing older than the cut's information file.
  await card.locator(".badge").filter({ hasText: /^Cut$/ }).waitFor();
  assert.deepEqual(requests.filter((r) => !r.startsWith(host.base) && !r.startsWith("data:")), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a picture that can't be had leaves the channel's backdrop, and a failed look-up stays in the paste form", async () => {
  const { page, problems } = await openPage(browser, host);
  const dialog = page.getByRole("dialog", { name: "Save a cut" });
  // A missing picture, a page under a picture's type, a body over 2 MB, none at all.
  for (const picture of ["/missing.jpg", "/text", "/big", null]) {
    await host.control("past", { title: "No picture", channel: "Kay", duration: 20, picture });
    await paste(page, kLink);
    await dialog.waitFor();
    assert.equal(await page.locator("#cut-card img").count(), 0, String(picture));
    assert.equal(await page.locator("#cut-card .thumb svg").count(), 1, String(picture));
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
  }
  const asked = (await host.control("past_calls")).pictures.map((p) => p.path);
  assert.deepEqual(asked.slice(-3), ["/missing.jpg", "/text", "/big"]);

  // yt-dlp's own words become the user's sentence.
  await host.control("past", { fail: "ERROR: [kick] abc-123: This video has been removed" });
  await paste(page, kLink);
  const error = page.locator("#paste-error");
  await error.waitFor();
  assert.equal(await error.innerText(), "That broadcast or clip isn't available any more. It may have been deleted or expired.");
  assert.equal(await dialog.isHidden(), true);
  assert.equal(await page.locator("#paste-url").getAttribute("aria-describedby"), "paste-error");
  assert.deepEqual(problems, []);
  await page.close();
});

test("a cut whose broadcast went away fails on Home with the reason, and Try again runs it anew", async () => {
  const { page, problems } = await openPage(browser, host);
  await host.control("past", { title: "Gone soon", channel: "Kay", duration: 20, media: "/gone/index.m3u8" });
  await paste(page, kLink);
  const dialog = page.getByRole("dialog", { name: "Save a cut" });
  await dialog.waitFor();
  await page.locator("#cut-start").fill("2");
  await page.locator("#cut-end").fill("6");
  await page.locator("#cut-save").click();
  await dialog.waitFor({ state: "hidden" });
  const job = page.locator("#jobs .job").filter({ hasText: "Gone soon" });
  await job.locator(".warn-text").waitFor({ timeout: 60_000 });
  assert.equal(await job.locator(".warn-text").innerText(),
               "That broadcast or clip isn't available any more. It may have been deleted or expired.");
  // The site has it again: the same request runs as a new job.
  await host.control("past", { title: "Gone soon", channel: "Kay", duration: 20 });
  const before = (await calls("page", "cut_past")).length;
  await job.getByRole("button", { name: "Try again" }).click();
  await page.locator("#jobs .job").filter({ hasText: "Gone soon" }).getByText("Saved", { exact: true })
    .waitFor({ timeout: 90_000 });
  const asked = (await calls("page", "cut_past")).slice(before - 1).map((c) => c.args.req);
  assert.equal(asked.length, 2);
  assert.deepEqual(asked[1], asked[0]);
  assert.deepEqual(asked[0], { url: kLink, platform: "kick", start: 2, end: 6, mode: "fast", chat: false, quality: "best" });
  assert.deepEqual(problems, []);
  await page.close();
});
