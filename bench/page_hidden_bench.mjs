// The page's cost while its window is hidden, in Debian's Chromium against the page test host:
// three copies of the page side by side in one browser, each on its own host, running at the
// same time: hidden with 4 running recordings, hidden with none, and shown with the same 4 (what
// hiding saves). Each of the 4 recordings gets a `recording` event every 3 s, as the capture's
// tick publishes its view (the four staggered), and every 30 s the watch list of 5 channels
// comes again, as a watch pass brings it. The cost is the CPU time of each page's renderer main thread (the
// DevTools "ThreadTime" metric; the renderer process's "ProcessTime" beside it) over a round,
// scaled to a minute. Rounds alternate the order in which the pages are driven. Target: hidden
// with 4 at most 0.1 s a minute above hidden with none.
//
// Headless Chromium keeps every page visible, so a hidden page is made as the browser tests make
// it (document.hidden and a visibilitychange event), hidden before its recordings start, and with
// reduced motion: a hidden window animates nothing either.
import { openPage, recordingView, startBrowser, startHost } from "../tests/page/browser/harness.js";

const kRounds = Number(process.env.KAVRE_BENCH_ROUNDS || 5);
const kSeconds = Number(process.env.KAVRE_BENCH_SECONDS || 30);
const kRecordings = 4;

const channels = Array.from({ length: 5 }, (_, i) => ({
  platform: "twitch", login: `chan${i}`, display_name: `Channel ${i}`, quality: null, buffer_minutes: null,
  auto_record: true, save_chat: true, live: i < kRecordings, recording: i < kRecordings, problem: null,
  note: null, last_live_at: "2026-05-09T10:00:00Z",
}));

const hide = (page) => page.evaluate(() => {
  Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
  document.dispatchEvent(new Event("visibilitychange"));
});

async function copy(browser, name, { hidden, recordings }) {
  const host = await startHost();
  const { page } = await openPage(browser, host, hidden ? { reducedMotion: "reduce" } : {});
  if (hidden) await hide(page);
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send("Performance.enable");
  // [main thread, process] CPU seconds so far.
  const busy = async () => {
    const { metrics } = await cdp.send("Performance.getMetrics");
    const value = (name) => metrics.find((m) => m.name === name).value;
    return [value("ThreadTime"), value("ProcessTime")];
  };
  return { name, host, page, busy, recordings, secs: 0, perMinute: [], processPerMinute: [] };
}

// One second of the program's events for one copy.
async function tick(c) {
  c.secs += 1;
  for (let i = 0; i < c.recordings; i++) {
    if ((c.secs + i) % 3 !== 0) continue;
    await c.host.control("emit", { name: "recording", payload: recordingView(`rec${i}`, {
      channel: `chan${i}`, channel_display: `Channel ${i}`, video_secs: c.secs, bytes: 4e5 * c.secs,
      chat_messages: 3 * c.secs }) });
  }
  if (c.recordings > 0 && c.secs % 30 === 1) await c.host.control("emit", { name: "watchlist", payload: channels });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const fmt = (s) => `${s.toFixed(3)} s`;

const browser = await startBrowser();
const copies = [];
try {
  copies.push(await copy(browser, "hidden, 4 recordings", { hidden: true, recordings: kRecordings }));
  copies.push(await copy(browser, "hidden, none", { hidden: true, recordings: 0 }));
  copies.push(await copy(browser, "shown, 4 recordings", { hidden: false, recordings: kRecordings }));
  // A few seconds to settle: the first load, fonts, the first drawing of the shown copy.
  for (let s = 0; s < 3; s++) {
    await Promise.all(copies.map(tick));
    await new Promise((done) => setTimeout(done, 1000));
  }
  for (let round = 0; round < kRounds; round++) {
    const order = round % 2 ? [...copies].reverse() : copies;
    const start = await Promise.all(copies.map((c) => c.busy()));
    const began = Date.now();
    for (let s = 0; s < kSeconds; s++) {
      const due = began + (s + 1) * 1000;
      for (const c of order) await tick(c);
      await new Promise((done) => setTimeout(done, Math.max(0, due - Date.now())));
    }
    const minutes = (Date.now() - began) / 60000;
    const end = await Promise.all(copies.map((c) => c.busy()));
    copies.forEach((c, i) => {
      c.perMinute.push((end[i][0] - start[i][0]) / minutes);
      c.processPerMinute.push((end[i][1] - start[i][1]) / minutes);
    });
    console.log(`round ${round + 1}, CPU a minute, main thread (renderer process): ` +
                copies.map((c) => `${c.name} ${fmt(c.perMinute.at(-1))} (${fmt(c.processPerMinute.at(-1))})`)
                  .join(", "));
  }
  const [withFour, none, shown] = copies.map((c) => median(c.perMinute));
  const [withFourProcess, noneProcess] = copies.map((c) => median(c.processPerMinute));
  console.log(`hidden page, main-thread CPU a minute (median of ${kRounds} rounds of ${kSeconds} s): ` +
              `4 recordings ${fmt(withFour)}, none ${fmt(none)}, difference ${fmt(withFour - none)} ` +
              "(target at most 0.1 s)");
  console.log(`  renderer process: 4 recordings ${fmt(withFourProcess)}, none ${fmt(noneProcess)}`);
  console.log(`the same 4 recordings shown: main thread ${fmt(shown)} a minute`);
} finally {
  for (const c of copies) {
    await c.page.close();
    await c.host.stop();
  }
  await browser.close();
}
