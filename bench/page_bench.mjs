// The page's speed in Debian's Chromium against the page test host: first paint of Home with a
// loaded state, the time one `recording` event (20 running) and one `watchlist` event (500
// channels) take from the listener's start to a forced layout after the render, and the size
// of the page's scripts and style sheets; the Library of 2,000 recordings written by the core's
// writer, each with a thumbnail: entering it, a chip, a search key, a `recording` event, a
// reloaded state, and how many thumbnails are asked for. Prints medians and 95th percentiles.
import { execFileSync } from "node:child_process";
import { copyFileSync, readdirSync, statSync } from "node:fs";
import path from "node:path";

import { openPage, recordingView, startBrowser, startHost } from "../tests/page/browser/harness.js";

const kRuns = 30;
const channels = (n) => Array.from({ length: n }, (_, i) => ({
  platform: ["twitch", "kick", "youtube", "rumble"][i % 4], login: `chan${i}`, display_name: `Channel ${i}`,
  quality: null, buffer_minutes: i % 3 ? null : 10, auto_record: true, save_chat: i % 2 === 0,
  live: i % 5 === 0, recording: false, problem: null, note: null, last_live_at: "2026-05-09T10:00:00Z",
}));

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(1)} ms, p95 ${at(0.95).toFixed(1)} ms (${values.length} runs)`;
};

// Times every bridge message handler: listener start to a forced layout after it.
const timing = `(() => {
  window.__handled = [];
  const add = WebSocket.prototype.addEventListener;
  WebSocket.prototype.addEventListener = function (type, fn, opts) {
    if (type !== "message") return add.call(this, type, fn, opts);
    return add.call(this, type, (e) => {
      const t0 = performance.now();
      fn(e);
      void document.body.offsetHeight;
      window.__handled.push(performance.now() - t0);
      // With the promise callbacks the message ran (an upper bound: other tasks may come first).
      setTimeout(() => {
        void document.body.offsetHeight;
        (window.__settled = window.__settled || []).push(performance.now() - t0);
      }, 0);
    }, opts);
  };
  new MutationObserver((_, obs) => {
    if (document.querySelector(".page.home")) {
      obs.disconnect();
      requestAnimationFrame(() => { window.__firstPaint = performance.now(); });
    }
  }).observe(document, { childList: true, subtree: true });
})();`;

function sizeOf(folder, ends) {
  let total = 0;
  for (const name of readdirSync(folder)) {
    const p = path.join(folder, name);
    if (statSync(p).isDirectory()) total += sizeOf(p, ends);
    else if (ends.some((e) => name.endsWith(e))) total += statSync(p).size;
  }
  return total;
}

const host = await startHost({ watchlist: { version: 1, channels: [] } });
const browser = await startBrowser();
await browser.context.addInitScript(timing);
try {
  const paints = [];
  for (let i = 0; i < kRuns; i++) {
    const { page } = await openPage(browser, host);
    await page.waitForFunction(() => window.__firstPaint !== undefined);
    paints.push(await page.evaluate(() => window.__firstPaint));
    await page.close();
  }
  console.log(`first paint of Home with the loaded state: ${stats(paints)} (target 300 ms)`);

  const { page } = await openPage(browser, host);
  for (let i = 0; i < 20; i++)
    await host.control("emit", { name: "recording", payload: recordingView(`r${i}`, { record_started_at: `2026-05-10T0${i % 10}:00:00Z` }) });
  await page.waitForFunction(() => document.querySelectorAll(".rec-card").length === 20);
  const recTimes = [];
  for (let i = 0; i < kRuns; i++) {
    await page.evaluate(() => { window.__handled = []; });
    await host.control("emit", { name: "recording", payload: recordingView(`r${i % 20}`, { video_secs: 200 + i, bytes: 1e6 * i }) });
    await page.waitForFunction(() => window.__handled.length > 0);
    recTimes.push(await page.evaluate(() => window.__handled[0]));
  }
  console.log(`recording event, Home with 20 running: ${stats(recTimes)} (target 16 ms)`);

  await page.getByRole("button", { name: "Watch list" }).click();
  const list = channels(500);
  const watchTimes = [];
  for (let i = 0; i < kRuns; i++) {
    list[i].live = !list[i].live;
    await page.evaluate(() => { window.__handled = []; });
    await host.control("emit", { name: "watchlist", payload: list });
    await page.waitForFunction(() => window.__handled.length > 0);
    watchTimes.push(await page.evaluate(() => window.__handled[0]));
  }
  console.log(`watchlist event of 500 channels, Watch list: ${stats(watchTimes)} (target 16 ms)`);
  await page.close();

  await libraryBench();
  const bytes = sizeOf("ui", [".js", ".css"]);
  console.log(`scripts and style sheets: ${(bytes / 1000).toFixed(1)} KB unminified (target 300 KB)`);
} finally {
  await browser.close();
  await host.stop();
}

// Script, style and layout of one synchronous step in the page, in milliseconds: a click on
// the element matching `selector`, or, with `text`, that text typed into the search field.
function step(page, selector, text = null) {
  return page.evaluate(([sel, value]) => {
    const el = document.querySelector(sel);
    const t0 = performance.now();
    if (value === null) el.click();
    else {
      el.value = value;
      el.dispatchEvent(new Event("input"));
    }
    void document.body.offsetHeight;
    return performance.now() - t0;
  }, [selector, text]);
}

async function libraryBench() {
  const lib = await startHost({ watchlist: { version: 1, channels: [] } });
  const jpeg = path.join(lib.dirs.root, "thumb.jpg");
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc=s=320x180", "-frames:v", "1", jpeg]);
  for (let i = 0; i < 2000; i++) {
    const base = `Channel ${i % 50} - ${i}`;
    copyFileSync(jpeg, path.join(lib.dirs.library, `${base}.jpg`));
    await lib.control("write_recording", { folder: lib.dirs.library, base, fields: {
      id: `lib${i}`, platform: ["twitch", "kick", "youtube", "rumble"][i % 4], channel: `chan${i % 50}`,
      channel_display: `Channel ${i % 50}`, title: `Stream number ${i}`, category: i % 7 ? "Games" : "Music",
      record_started_at: new Date(Date.UTC(2026, 0, 1) + i * 3600e3).toISOString(), size_bytes: 1e9 + i,
      duration_secs: 3600 + i, save_chat: true, chat_messages: i % 3, keep: i % 11 === 0,
      tags: i % 13 ? [] : ["clip"], video: `${base}.mp4`, thumbnail: `${base}.jpg` } });
  }
  try {
    const { page, requests } = await openPage(browser, lib);
    const enter = [];
    const chip = [];
    const search = [];
    for (let i = 0; i < 10; i++) {
      await page.evaluate(() => document.querySelector('[data-page="home"]').click());
      enter.push(await step(page, '[data-page="library"]'));
      chip.push(await step(page, `[data-filter="${i % 2 ? "All" : "Kick"}"]`));
      search.push(await step(page, "#lib-search", "stream number 1".slice(0, 6 + i)));
      await step(page, "#lib-search", "");
    }
    console.log(`entering the Library of 2,000: ${stats(enter)} (target 16 ms)`);
    console.log(`a chip click: ${stats(chip)} (target 16 ms)`);
    console.log(`a search key: ${stats(search)} (target 16 ms)`);
    await page.evaluate(() => document.querySelector('[data-filter="All"]').click());
    await page.waitForTimeout(500);
    await page.evaluate(() => { document.getElementById("main").scrollTop = 0; });
    const thumbs = requests.filter((u) => u.includes("/file/") && u.endsWith(".jpg")).length;
    console.log(`thumbnails asked for with the Library open, unscrolled: ${thumbs} of 2000`);
    // A 5 s scroll through the grid against a static page of 2,000 plain cards of the same size.
    const scroll = ([selector, seconds]) => new Promise((done) => {
      const box = selector ? document.querySelector(selector) : document.scrollingElement;
      box.scrollTop = 0;
      const frames = [];
      let last = performance.now();
      const start = last;
      const tick = (now) => {
        frames.push(now - last);
        last = now;
        box.scrollTop += 40;
        if (now - start < seconds * 1000) requestAnimationFrame(tick);
        else done(frames);
      };
      requestAnimationFrame(tick);
    });
    const dropped = (frames) => ({
      share: (100 * frames.filter((f) => f > 1000 / 60 * 1.5).length) / frames.length,
      worst: Math.max(...frames),
    });
    const grid = dropped(await page.evaluate(scroll, ["#main", 5]));
    const plain = await browser.context.newPage();
    await plain.setViewportSize({ width: 980, height: 720 });
    await plain.setContent(`<style>body{margin:0}.g{display:grid;grid-template-columns:repeat(auto-fill,minmax(230px,1fr));
      gap:16px;padding:40px 44px}.c{height:300px;border:1px solid #ccc;border-radius:16px}</style>
      <div class="g">${'<div class="c"></div>'.repeat(2000)}</div>`);
    const still = dropped(await plain.evaluate(scroll, [null, 5]));
    await plain.close();
    console.log(`5 s scroll of the Library: ${grid.share.toFixed(1)}% frames dropped, worst ${grid.worst.toFixed(1)} ms; ` +
                `static page of 2,000 plain cards: ${still.share.toFixed(1)}%, worst ${still.worst.toFixed(1)} ms ` +
                "(target: at most 2 points more, no frame over 50 ms)");
    const events = [];
    for (let i = 0; i < kRuns; i++) {
      await page.evaluate(() => { window.__handled = []; });
      await lib.control("emit", { name: "recording", payload: recordingView("conv", {
        status: "converting", convert_progress: i / kRuns, record_started_at: "2027-01-01T00:00:00Z" }) });
      await page.waitForFunction(() => window.__handled.length > 0);
      events.push(await page.evaluate(() => window.__handled[0]));
    }
    console.log(`recording event of a converting recording, Library of 2,000: ${stats(events)} (target 16 ms)`);
    const reloads = [];
    for (let i = 0; i < 10; i++) {
      await page.evaluate(() => { window.__settled = []; });
      await lib.control("emit", { name: "library-changed", payload: null });
      await page.waitForFunction(() => window.__settled.length >= 2);
      await page.waitForTimeout(200);
      reloads.push(await page.evaluate(() => Math.max(...window.__settled)));
    }
    console.log(`applying a reloaded state of 2,000 recordings: ${stats(reloads)} (target 50 ms)`);
    await page.close();
  } finally {
    await lib.stop();
  }
}
