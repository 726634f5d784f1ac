// The page's speed in Debian's Chromium against the page test host, with a library of 2,000
// recordings written by the core's writer (each with a thumbnail) and a watch list of 200
// channels: first paint of Home with the loaded state, the time one `recording` event (20
// running) and one `watchlist` event (500 channels) take from the listener's start to a forced
// layout after the render, and the size of the page's scripts and style sheets; in the Library:
// entering it, a chip, a search key, a `recording` event, a reloaded state, and how many
// thumbnails are asked for. Prints medians and 95th percentiles.
import { execFileSync } from "node:child_process";
import { copyFileSync, readdirSync, statSync } from "node:fs";
import path from "node:path";

import { openPage, recordingView, startBrowser, startHost } from "../tests/page/browser/harness.js";

const kRuns = 30;
const kSites = ["twitch", "kick", "youtube", "rumble"];
const channels = (n) => Array.from({ length: n }, (_, i) => ({
  platform: kSites[i % 4], login: `chan${i}`, display_name: `Channel ${i}`,
  quality: null, buffer_minutes: i % 3 ? null : 10, auto_record: true, save_chat: i % 2 === 0,
  live: i % 5 === 0, recording: false, problem: null, note: null, last_live_at: "2026-05-09T10:00:00Z",
}));

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(1)} ms, p95 ${at(0.95).toFixed(1)} ms (${values.length} runs)`;
};

// Times every bridge message handler: listener start to a forced layout after it, by the
// event's name ("reply" for answers). The name is read from the message's start, outside the
// timing: the watch loop's own events come in between the measured ones.
const timing = `(() => {
  window.__handled = [];
  const prefix = '{"t":"event","name":"';
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (text) {
    if (window.__stateAsked === undefined && String(text).includes('"cmd":"get_state"')) window.__stateAsked = performance.now();
    return send.call(this, text);
  };
  const add = WebSocket.prototype.addEventListener;
  WebSocket.prototype.addEventListener = function (type, fn, opts) {
    if (type !== "message") return add.call(this, type, fn, opts);
    return add.call(this, type, (e) => {
      const text = String(e.data);
      const name = text.startsWith(prefix) ? text.slice(prefix.length, text.indexOf('"', prefix.length)) : "reply";
      const t0 = performance.now();
      fn(e);
      void document.body.offsetHeight;
      window.__handled.push({ name, ms: performance.now() - t0, at: t0, bytes: text.length });
      // With the promise callbacks the message ran (an upper bound: other tasks may come first).
      setTimeout(() => {
        void document.body.offsetHeight;
        (window.__settled = window.__settled || []).push({ name, ms: performance.now() - t0 });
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

// The first handled message of that name, once it came.
async function handled(page, name) {
  await page.waitForFunction((n) => window.__handled.some((h) => h.name === n), name);
  return page.evaluate((n) => window.__handled.find((h) => h.name === n).ms, name);
}

// The watch list file of `n` channels, as the program saves it.
const savedChannels = (n) => Array.from({ length: n }, (_, i) => ({
  platform: kSites[i % 4], login: `saved${i}`, display_name: `Saved ${i}`, auto_record: true,
  save_chat: i % 2 === 0, quality: null, added_at: "2026-05-01T10:00:00Z",
  last_live_at: i % 3 ? "2026-05-09T10:00:00Z" : null, buffer_minutes: i % 5 ? null : 10,
}));

const host = await startHost({ watchlist: { version: 1, channels: savedChannels(200) } });
await writeLibrary(host, 2000);
const browser = await startBrowser();
await browser.context.addInitScript(timing);
try {
  const paints = [];
  const asked = [];
  const answers = [];
  const applied = [];
  let answerBytes = 0;
  for (let i = 0; i < kRuns; i++) {
    const { page } = await openPage(browser, host);
    await page.waitForFunction(() => window.__firstPaint !== undefined);
    paints.push(await page.evaluate(() => window.__firstPaint));
    // The state's answer: the largest reply before the paint.
    const state = await page.evaluate(() => window.__handled.filter((h) => h.name === "reply" && h.at < window.__firstPaint)
      .reduce((a, b) => (b.bytes > a.bytes ? b : a)));
    asked.push(await page.evaluate(() => window.__stateAsked));
    answers.push(state.at);
    applied.push(state.ms);
    answerBytes = state.bytes;
    await page.close();
  }
  console.log(`first paint of Home with the loaded state (2,000 recordings, 200 channels): ${stats(paints)} ` +
              "(target 300 ms)");
  console.log(`  get_state asked at ${stats(asked)}; its answer (${(answerBytes / 1e6).toFixed(2)} MB) ` +
              `arrives at ${stats(answers)}; applying and drawing it: ${stats(applied)}`);

  const { page } = await openPage(browser, host);
  for (let i = 0; i < 20; i++)
    await host.control("emit", { name: "recording", payload: recordingView(`r${i}`, { record_started_at: `2026-05-10T0${i % 10}:00:00Z` }) });
  await page.waitForFunction(() => document.querySelectorAll(".rec-card").length === 20);
  const recTimes = [];
  for (let i = 0; i < kRuns; i++) {
    await page.evaluate(() => { window.__handled = []; });
    await host.control("emit", { name: "recording", payload: recordingView(`r${i % 20}`, { video_secs: 200 + i, bytes: 1e6 * i }) });
    recTimes.push(await handled(page, "recording"));
  }
  console.log(`recording event, Home with 20 running: ${stats(recTimes)} (target 16 ms)`);

  await page.getByRole("button", { name: "Watch list" }).click();
  const list = channels(500);
  const watchTimes = [];
  for (let i = 0; i < kRuns; i++) {
    list[i].live = !list[i].live;
    await page.evaluate(() => { window.__handled = []; });
    await host.control("emit", { name: "watchlist", payload: list });
    watchTimes.push(await handled(page, "watchlist"));
  }
  console.log(`watchlist event of 500 channels, Watch list: ${stats(watchTimes)} (target 16 ms)`);
  await page.close();

  await libraryBench(host);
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

// `count` recordings written into the library folder by the core's writer, each with a
// thumbnail.
async function writeLibrary(lib, count) {
  const jpeg = path.join(lib.dirs.root, "thumb.jpg");
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc=s=320x180", "-frames:v", "1", jpeg]);
  for (let i = 0; i < count; i++) {
    const base = `Channel ${i % 50} - ${i}`;
    copyFileSync(jpeg, path.join(lib.dirs.library, `${base}.jpg`));
    await lib.control("write_recording", { folder: lib.dirs.library, base, fields: {
      id: `lib${i}`, platform: kSites[i % 4], channel: `chan${i % 50}`,
      channel_display: `Channel ${i % 50}`, title: `Stream number ${i}`, category: i % 7 ? "Games" : "Music",
      record_started_at: new Date(Date.UTC(2026, 0, 1) + i * 3600e3).toISOString(), size_bytes: 1e9 + i,
      duration_secs: 3600 + i, save_chat: true, chat_messages: i % 3, keep: i % 11 === 0,
      tags: i % 13 ? [] : ["clip"], video: `${base}.mp4`, thumbnail: `${base}.jpg` } });
  }
}

async function libraryBench(lib) {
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
    events.push(await handled(page, "recording"));
  }
  console.log(`recording event of a converting recording, Library of 2,000: ${stats(events)} (target 16 ms)`);
  const reloads = [];
  for (let i = 0; i < 10; i++) {
    await page.evaluate(() => { window.__settled = []; });
    await lib.control("emit", { name: "library-changed", payload: null });
    await page.waitForFunction(() => window.__settled.some((s) => s.name === "reply"));
    await page.waitForTimeout(200);
    reloads.push(await page.evaluate(() => Math.max(...window.__settled.map((s) => s.ms))));
  }
  console.log(`applying a reloaded state of 2,000 recordings: ${stats(reloads)} (target 50 ms)`);
  await page.close();
}
