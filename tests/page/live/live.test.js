// The page against the real core recording for real: Debian's streamlink records a live HLS
// stream that Debian's ffmpeg makes on 127.0.0.1, named by stand-ins for the sites behind the
// site addresses (the watcher tests' KAVRE_* variables). One link pasted on Home goes from LIVE
// through the stop and the conversion into the Library; the real watch loop publishes a watched
// channel going live and a recording it starts by itself, and the Watch list follows.
import assert from "node:assert/strict";
import { existsSync, statSync } from "node:fs";
import { after, before, test } from "node:test";

import { idle, openPage, screenshot, startBrowser, startHost } from "../browser/harness.js";

// The host runs its site stand-ins and the live stream (the harness passes its environment on).
process.env.KAVRE_PAGE_HOST_SITES = "1";
process.env.KAVRE_PAGE_HOST_LIVE = "1";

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

const kSlow = { timeout: 120000 };

// Every state the page showed of any recording card, in order, each only when it changed:
// "LIVE", "LIVE Connecting…", "converting", "SAVED", "none" (no card).
function watchCards(page) {
  return page.evaluate(() => {
    window.__cards = [];
    const look = () => {
      const card = document.querySelector(".rec-card");
      let seen = "none";
      if (card && card.querySelector(".converting")) seen = "converting";
      else if (card && card.querySelector(".pill.live"))
        seen = card.querySelector(".note") ? `LIVE ${card.querySelector(".note").textContent}` : "LIVE";
      else if (card) seen = card.querySelector(".pill")?.textContent ?? "other";
      if (window.__cards.at(-1) !== seen) window.__cards.push(seen);
    };
    look();
    new MutationObserver(look).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
}

async function onlyLoopback(requests, base) {
  assert.deepEqual(requests.filter((u) => !u.startsWith(base) && !u.startsWith("data:")), []);
}

test("a pasted live link records for real: LIVE, stop, converting, then done in the Library", async () => {
  await host.control("rumble", { name: "pasted", id: 300000001, live: true });
  const { page, problems, requests } = await openPage(browser, host);
  await watchCards(page);
  await page.getByRole("textbox", { name: "Link: live stream, past broadcast or clip" })
    .fill("https://rumble.com/c/Pasted");
  await page.getByRole("button", { name: "Kavre it" }).click();

  // The card comes with the recording's events; the clock and the size grow from the stream.
  const card = page.locator(".rec-card");
  await card.waitFor(kSlow);
  assert.match(await card.locator(".who").innerText(), /Some Name\s+Rumble · Stream number 300000001 – late night/);
  await page.waitForFunction(() => {
    const c = document.querySelector(".rec-card");
    const [h, m, s] = (c?.querySelector(".clock")?.textContent ?? "").split(":").map(Number);
    return c && c.querySelector(".stats") && h * 3600 + m * 60 + s >= 3;
  }, null, kSlow);
  // The size, then the stream's name as streamlink gave it, and how long after going live.
  assert.match(await card.locator(".stats").innerText(), /^\d+ MB · live · Started \d+s after going live$/);
  assert.equal(await page.locator("#rec-count").innerText(), "1");
  assert.equal(await page.getByRole("textbox", { name: "Link: live stream, past broadcast or clip" }).inputValue(), "");
  await screenshot(page, "live-home-recording");

  await page.getByRole("button", { name: "Stop recording Some Name" }).click();
  // Saved, the card stays under the pointer, saying so, until the pointer leaves the cards.
  await card.getByText("Saved. It's in your Library.").waitFor(kSlow);
  await page.mouse.move(5, 5);
  await page.getByText("Nothing recording right now.").waitFor(kSlow);
  // No card, then LIVE (with a note while it starts and stops), converting, saved, and gone.
  const states = await page.evaluate(() => window.__cards);
  const converting = states.indexOf("converting");
  assert.equal(states[0], "none", states.join(" | "));
  assert.ok(converting > 0 && states.slice(1, converting).includes("LIVE"), states.join(" | "));
  assert.ok(states.slice(1, converting).every((s) => s.startsWith("LIVE")), states.join(" | "));
  assert.deepEqual(states.slice(converting), ["converting", "SAVED", "none"], states.join(" | "));

  // Done: the Library lists it, playable, with the video the conversion wrote.
  await page.getByRole("button", { name: "Library" }).click();
  const done = page.locator(".lcard", { hasText: "Stream number 300000001 – late night" })
    .getByRole("button", { name: /^\d+:\d\d:\d\d, play$/ });
  await done.waitFor();
  assert.ok(await done.isEnabled());
  assert.equal(await page.locator(".lcard .converting").count(), 0);
  await done.click();
  await idle(page);
  const [played] = ((await host.control("calls")).opener ?? []).filter((c) => c.startsWith("play "));
  assert.ok(played, "the card asked the opener to play its video");
  const video = played.slice("play ".length);
  assert.ok(video.startsWith(host.dirs.library) && video.endsWith(".mp4"), video);
  assert.ok(existsSync(video) && statSync(video).size > 10000, video);
  await screenshot(page, "live-library-done");

  const sent = ((await host.control("calls")).page ?? []).filter((c) => ["open_link", "stop_recording"].includes(c.cmd));
  assert.deepEqual(sent.map((c) => c.cmd), ["open_link", "stop_recording"]);
  assert.equal(sent[0].args.url, "https://rumble.com/c/Pasted");
  assert.equal(sent[0].args.quality, "best");
  await onlyLoopback(requests, host.base);
  assert.deepEqual(problems, []);
  await page.close();
});

test("the real watch loop: a channel that goes live moves to Live now; a live one added records by itself", async () => {
  await host.control("kick", { slug: "kfoo", live: false });
  await host.control("rumble", { name: "watched", id: 300000002, live: true });
  const { page, problems, requests } = await openPage(browser, host);
  await page.getByRole("button", { name: "Watch list" }).click();
  const field = page.getByRole("textbox", { name: "Add a channel" });
  const kick = page.locator(".wrow", { hasText: "K_kfoo" });

  // Added while offline: the loop's pass brings its status.
  await field.fill("kick.com/kfoo");
  await page.getByRole("button", { name: "Watch", exact: true }).click();
  await page.getByText("Watching K_kfoo. If they're live, recording starts in a moment.").waitFor(kSlow);
  await kick.locator(".wrow-status", { hasText: /^Offline$/ }).waitFor(kSlow);
  assert.equal(await page.locator("#g-offline").innerText(), "Offline · 1");

  // Auto-record off, so that the Kick channel going live isn't recorded from its site.
  await kick.getByRole("button", { name: "More for K_kfoo" }).click();
  await page.getByRole("menuitemcheckbox", { name: /Auto-record/ }).click();
  await page.keyboard.press("Escape");
  await kick.locator(".wrow-status", { hasText: "Offline · auto-record off" }).waitFor(kSlow);

  // It goes live; "Check now" wakes the loop and its pass moves the row.
  await host.control("kick", { slug: "kfoo", live: true });
  await kick.getByRole("button", { name: "More for K_kfoo" }).click();
  await page.getByRole("menuitem", { name: "Check now" }).click();
  await page.getByText("Checking the watch list now.").waitFor();
  await page.locator("#wl-live .wrow", { hasText: "K_kfoo" }).waitFor(kSlow);
  assert.match(await kick.locator(".wrow-status").innerText(), /^Live · not recording: auto-record is off\b/);
  await kick.getByRole("button", { name: "Record now" }).waitFor();
  assert.equal(await page.locator("#g-live").innerText(), "Live now · 1");
  assert.equal(await page.locator("#top-live").innerText(), "1 live");

  // A live Rumble channel added: the loop starts its recording, and the row shows its clock.
  await field.fill("https://rumble.com/c/Watched");
  await page.getByRole("button", { name: "Watch", exact: true }).click();
  await page.getByText("Watching Some Name. If they're live, recording starts in a moment.").waitFor(kSlow);
  const rumble = page.locator("#wl-live .wrow", { hasText: "Some Name" });
  await rumble.locator(".wrow-status", { hasText: /^Recording \d+:\d\d:\d\d$/ }).waitFor(kSlow);
  assert.equal(await page.locator("#g-live").innerText(), "Live now · 2");
  await page.waitForFunction(() => {
    const rows = [...document.querySelectorAll("#wl-live .wrow")];
    const row = rows.find((r) => r.textContent.includes("Some Name"));
    const [h, m, s] = (row?.querySelector(".wrow-status").textContent.match(/(\d+):(\d\d):(\d\d)/) ?? [])
      .slice(1).map(Number);
    return h * 3600 + m * 60 + s >= 3;
  }, null, kSlow);
  await screenshot(page, "live-watch-recording");

  // Home shows it too; stopped there, the row leaves "Recording" as the recording ends.
  await page.getByRole("button", { name: "Home" }).click();
  await page.locator(".rec-card", { hasText: "Stream number 300000002" }).waitFor();
  await page.getByRole("button", { name: "Stop recording Some Name" }).click();
  await page.mouse.move(5, 5);
  await page.getByText("Nothing recording right now.").waitFor(kSlow);
  await page.getByRole("button", { name: "Watch list" }).click();
  await page.waitForFunction(() => {
    const row = [...document.querySelectorAll(".wrow")].find((r) => r.textContent.includes("Some Name"));
    return row && !row.querySelector(".wrow-status").textContent.includes("Recording");
  }, null, kSlow);

  const asked = (await host.control("site_requests")).map((r) => `${r.method} ${r.path}`);
  assert.ok(asked.filter((r) => r === "GET /api/v2/channels/kfoo").length >= 3, asked.join(", "));
  assert.ok(asked.includes("GET /c/watched/livestreams"), asked.join(", "));
  const watched = ((await host.control("calls")).page ?? []).filter((c) => c.cmd === "update_channel");
  assert.deepEqual(watched.map((c) => c.args), [{ login: "kfoo", platform: "kick", patch: { auto_record: false } }]);
  await onlyLoopback(requests, host.base);
  assert.deepEqual(problems, []);
  await page.close();
});
