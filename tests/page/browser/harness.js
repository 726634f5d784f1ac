// Starts the page test host and Debian's Chromium for one test file, and gives the tests the
// host's control calls. Screenshots go under the build folder (KAVRE_PAGE_OUT).
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const bridgeSource = readFileSync(path.join(here, "host_bridge.js"), "utf8");
export const outDir = process.env.KAVRE_PAGE_OUT || path.join(tmpdir(), "kavre-page-tests");
const chromiumPath = process.env.KAVRE_CHROMIUM || "/usr/bin/chromium";
const kFlags = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--lang=en-US"];

// A test copy of the program: its own folders, the real core behind the page.
export async function startHost({ tools = false, releases = false, settings = null, watchlist = null,
                                 pending = null, past = false, archive = false } = {}) {
  const root = mkdtempSync(path.join(tmpdir(), "kavre-page-"));
  const dirs = { root, config: path.join(root, "config"), data: path.join(root, "data"),
                 library: path.join(root, "library"), home: path.join(root, "home") };
  for (const d of [dirs.config, dirs.data, dirs.library, dirs.home]) mkdirSync(d, { recursive: true });
  writeFileSync(path.join(dirs.config, "settings.json"),
                JSON.stringify({ save_folder: dirs.library, ...(settings || {}) }));
  if (watchlist) writeFileSync(path.join(dirs.config, "watchlist.json"), JSON.stringify(watchlist));
  if (pending) writeFileSync(path.join(dirs.data, "pending-cuts.json"), JSON.stringify(pending));
  const host = spawn(process.env.KAVRE_PAGE_HOST, [], {
    // The sites' addresses point at a closed loopback port: nothing leaves the machine.
    env: { ...process.env, KAVRE_TWITCH_GQL: "http://127.0.0.1:9", KAVRE_KICK_API: "http://127.0.0.1:9",
           KAVRE_YOUTUBE_WEB: "http://127.0.0.1:9", KAVRE_RUMBLE_WEB: "http://127.0.0.1:9",
           KAVRE_CONFIG_DIR: dirs.config, KAVRE_DATA_DIR: dirs.data, HOME: dirs.home,
           XDG_CONFIG_HOME: path.join(dirs.home, ".config"), XDG_DATA_HOME: path.join(dirs.home, ".local", "share"),
           KAVRE_PAGE_HOST_TOOLS: tools ? "1" : "",
           KAVRE_PAGE_HOST_RELEASES: releases ? "1" : "",
           // A past broadcast's VOD, picture server and stand-in yt-dlp, made in this folder.
           KAVRE_PAGE_HOST_PAST: past ? path.join(root, "media") : "",
           // A site archive on 127.0.0.1 behind the Twitch and Kick archive addresses.
           KAVRE_PAGE_HOST_ARCHIVE: archive ? "1" : "" },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = createInterface({ input: host.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    host.once("exit", (code) => reject(new Error(`the page host ended (${code})`)));
  });
  const [, base, token] = first.split(" ");
  const control = async (op, extra = {}) => {
    const res = await fetch(`${base}/control`, {
      method: "POST", headers: { Authorization: `Bearer ${token}` }, body: JSON.stringify({ op, ...extra }),
    });
    return res.json();
  };
  const stop = async () => {
    host.stdin.end();
    await new Promise((resolve) => (host.exitCode !== null ? resolve() : host.once("exit", resolve)));
    rmSync(root, { recursive: true, force: true });
  };
  return { base, token, control, stop, dirs };
}

// Debian's Chromium. Each page gets a context of its own, so a page's test clock, once
// installed, is that page's alone.
export async function startBrowser() {
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: kFlags });
  return {
    browser,
    close: () => browser.close(),
  };
}

// Opens the page on the host with the bridge put in first. Collects page errors, console
// errors and every request, so a test can check that nothing left 127.0.0.1.
//
// With `clock`, every timer of the page (timeouts, intervals, frames, Date) runs on Playwright's
// clock, stopped at the moment the page opens: time passes for the page only in the test's
// page.clock.runFor calls, however slowly the machine runs the steps between them.
export async function openPage(browser, host,
                               { clock = false, width, height, colorScheme, reducedMotion, wait = true } = {}) {
  const context = await browser.browser.newContext({
    locale: "en-US", timezoneId: "UTC", viewport: { width: width || 980, height: height || 720 },
  });
  const page = await context.newPage();
  page.once("close", () => context.close().catch(() => {}));
  if (colorScheme || reducedMotion) await page.emulateMedia({ colorScheme, reducedMotion });
  const problems = [];
  const requests = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => { if (m.type() === "error") problems.push(`console: ${m.text()}`); });
  page.on("request", (r) => requests.push(r.url()));
  if (clock) {
    // pauseAt installs the clock stopped at this moment (install() would leave it running with
    // the real time until a pause, and a pause can't go back to the moment installed).
    await page.clock.pauseAt(Date.now());
    clocked.add(page);
  }
  await page.addInitScript(bridgeSource.replaceAll("@TOKEN@", host.token).replaceAll("@BASE@", host.base));
  await page.goto(`${host.base}/app/index.html`);
  if (wait) await page.waitForSelector(".page");
  return { page, problems, requests };
}

const clocked = new WeakSet();

// Waits until the page is idle: on a page with the test clock, the timers due at its current
// moment have run, and no call the page made waits for its answer, so the host's list of calls
// holds every one of them. Counts of calls are taken here, between two such points.
export async function idle(page) {
  if (clocked.has(page)) await page.clock.runFor(0);
  await page.waitForFunction(() => window.__bridge.waiting() === 0);
}

// A card with content-visibility: auto has its contents skipped until a frame finds it near the
// view: right after the card is drawn anew its markup is in place (a text locator finds it) but
// innerText is empty. Waits until every element the selector matches is laid out.
export async function drawn(page, selector) {
  await page.waitForFunction((s) => {
    const all = [...document.querySelectorAll(s)];
    return all.length > 0 && all.every((e) => e.checkVisibility({ contentVisibilityAuto: true }));
  }, selector);
}

export async function screenshot(page, name) {
  mkdirSync(outDir, { recursive: true });
  await page.screenshot({ path: path.join(outDir, `${name}.png`), fullPage: false });
}

const axeSource = readFileSync(path.join(here, "../../../node_modules/axe-core/axe.min.js"), "utf8");

// axe-core's names, roles and contrast rules over the whole document; the violations' ids and
// the first targets, empty when clean.
export async function axe(page) {
  // Evaluated through the browser's tools, not as a page script: the page's policy stays whole.
  // axe waits on timers of its own; on a page with the test clock they are the browser's real
  // ones (Playwright keeps them), so a stopped clock doesn't stop axe, nor axe move the clock.
  await page.evaluate(`((timers) => {
    const { setTimeout, clearTimeout, setInterval, clearInterval, requestAnimationFrame, cancelAnimationFrame } = timers;
    ${axeSource}
  })(globalThis.__pwClock ? globalThis.__pwClock.builtins : globalThis);`);
  return page.evaluate(async () => {
    // Every rule that applies, label-content-name-mismatch included: names start with the
    // visible words.
    const result = await window.axe.run(document, {
      resultTypes: ["violations"], rules: { "label-content-name-mismatch": { enabled: true } },
    });
    return result.violations.map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ")}`);
  });
}

// A recording view as the core sends it, with the fields Home reads.
export function recordingView(id, fields = {}) {
  return {
    id, status: "recording", active: true, platform: "twitch", channel: `chan${id}`,
    channel_display: `Chan ${id}`, title: `Stream ${id}`, quality: "best", quality_actual: "1080p60",
    note: null, bytes: 123_000_000, video_secs: 125, parts: 1, ads_skipped: 0, start_delay_secs: null,
    convert_progress: null, save_chat: true, chat_messages: 42, chat_connected: true, chat_problem: null,
    buffer_minutes: null, buffer_reach_secs: null, buffer_cap_bytes: null, stream_earliest_secs: null,
    stream_latest_secs: null, record_started_at: "2026-05-10T10:00:00Z", ...fields,
  };
}

// The list `read` gives once it holds something, for a call whose answer the host holds back
// (the page can't be idle then): the call may still be on its way to the host. Asks again every
// 50 ms, for up to 5 s.
export async function arrived(read) {
  for (let i = 0; i < 100; i++) {
    const list = await read();
    if (list.length > 0) return list;
    await new Promise((done) => setTimeout(done, 50));
  }
  return read();
}
