// Home against the real core: the setup card, the paste form, recording cards drawn from
// injected events, the "Saving" list and the card actions.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { arrived, axe, idle, openPage, recordingView, screenshot, startBrowser, startHost } from "./harness.js";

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

test("recording cards from events: live, reconnecting, starting, converting, rewind, escaped titles", async () => {
  const { page, problems } = await openPage(browser, host, { clock: true });
  const cards = [
    recordingView("a", { start_delay_secs: 95, ads_skipped: 2, parts: 3, record_started_at: "2026-05-10T09:00:00Z" }),
    recordingView("b", { status: "reconnecting", note: "The site <dropped> it", record_started_at: "2026-05-10T09:10:00Z" }),
    recordingView("c", { status: "starting", buffer_minutes: 10, video_secs: 0, record_started_at: "2026-05-10T09:20:00Z" }),
    recordingView("d", { status: "converting", convert_progress: 0.5, record_started_at: "2026-05-10T08:00:00Z" }),
    recordingView("e", { channel_display: `<img src=x onerror="window.__owned=1">`, title: `Tom & "Jerry" <script>`,
                         buffer_minutes: 10, buffer_reach_secs: 300, stream_earliest_secs: 60, buffer_cap_bytes: 2e9,
                         chat_messages: 0, record_started_at: "2026-05-10T09:30:00Z" }),
  ];
  for (const r of cards) await host.control("emit", { name: "recording", payload: r });
  await page.waitForFunction(() => document.querySelectorAll(".rec-card").length === 5);
  const order = await page.locator(".rec-card").evaluateAll((els) => els.map((e) => e.dataset.id));
  assert.deepEqual(order, ["a", "b", "c", "e", "d"]);
  // The converting card records no more: it isn't counted.
  assert.equal(await page.locator("#rec-count").innerText(), "4");
  const text = async (id) => page.locator(`.rec-card[data-id="${id}"]`).innerText();
  assert.match(await text("a"), /LIVE/);
  assert.match(await text("a"), /123 MB · 1080p60 · Started 1m 35s after going live · Ads skipped · 2 · 3 parts/);
  assert.match(await text("a"), /Chat's being saved · 42 msgs/);
  assert.match(await text("b"), /RECONNECTING/);
  assert.match(await text("b"), /Lost the stream for a sec\. Trying again, everything so far is safe\. The site <dropped> it/);
  assert.match(await text("b"), /Still listening to chat/);
  assert.match(await text("c"), /Connecting…/);
  assert.equal(await page.locator('.rec-card[data-id="c"] [data-act="choose-time"]').count(), 0);
  assert.match(await text("d"), /Turning it into an MP4…/);
  // Its Stop stays where it was, and can't stop it again.
  assert.equal(await page.getByRole("button", { name: "Stop recording Chan d" }).getAttribute("aria-disabled"), "true");
  assert.equal(await page.locator('.rec-card[data-id="d"] [role="progressbar"]').getAttribute("aria-valuenow"), "50");
  assert.match(await text("e"), /Reaches back 2m 5s \(to 0:01:00\) · 123 MB of 2.0 GB max/);
  assert.equal(await page.locator('.rec-card[data-id="e"] img').count(), 0);
  assert.equal(await page.locator('.rec-card[data-id="e"] .sub').getAttribute("title"), `Tom & "Jerry" <script>`);
  assert.ok(await page.getByRole("button", { name: `Stop recording <img src=x onerror="window.__owned=1">` }).isVisible());
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  // A connected chat with no messages is "being saved" for its first 60 s on screen.
  assert.match(await text("e"), /Chat's being saved · 0 msgs/);
  await page.clock.runFor(59000);
  assert.match(await text("e"), /Chat's being saved · 0 msgs/);
  await page.clock.runFor(2000);
  assert.match(await text("e"), /Connected, no messages yet\. This chat may just be quiet/);
  await host.control("emit", { name: "recording", payload: { ...cards[0], chat_connected: false, chat_messages: 1234 } });
  await page.getByText("Chat dropped, reconnecting… · 1,234 msgs").waitFor();
  await host.control("emit", { name: "recording", payload: { ...cards[0], chat_problem: "Chat is for subscribers only." } });
  await page.getByText("Chat is for subscribers only. The video is still recording.").waitFor();
  await screenshot(page, "home-cards-light-wide");
  assert.deepEqual(await axe(page), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test("stop and the chat switch send their commands; a refused chat switch flips back", async () => {
  const { page } = await openPage(browser, host, { colorScheme: "dark" });
  await host.control("emit", { name: "recording", payload: recordingView("s1") });
  const stop = page.getByRole("button", { name: "Stop recording Chan s1" });
  await stop.click();
  assert.ok(await stop.isDisabled());
  await idle(page);
  assert.deepEqual((await calls("page", "stop_recording")).at(-1).args, { id: "s1" });
  await host.control("script", { cmd: "set_chat", ok: false, value: "The chat can't be switched now." });
  const chat = page.getByRole("switch", { name: "Save chat for Chan s1" });
  await chat.click();
  await page.getByText("The chat can't be switched now.").waitFor();
  assert.equal(await chat.getAttribute("aria-checked"), "true");
  await idle(page);
  assert.deepEqual((await calls("page", "set_chat")).at(-1).args, { id: "s1", on: false });
  await page.close();
});

// The buttons of the cards that the line holding `words` covers, in part or whole.
const coveredBy = (page, words) => page.evaluate((text) => {
  const line = [...document.querySelectorAll(".toast, .card-say")].find((e) => e.textContent.includes(text));
  const box = line.getBoundingClientRect();
  return [...document.querySelectorAll("#rec-grid button")].filter((b) => {
    const r = b.getBoundingClientRect();
    return r.width > 0 && r.left < box.right && r.right > box.left && r.top < box.bottom && r.bottom > box.top;
  }).map((b) => b.getAttribute("aria-label") || b.textContent.trim());
}, words);

// While the pointer is over the cards they keep their order: a stopped card stays where it was
// as it converts, so a second click at the same spot, as a user gives when the first seemed not
// to work, lands on its Stop, which stops nothing and says why. Once the pointer leaves it goes
// behind the capturing ones; a Stop that came to the spot just before the pointer came back
// stops nothing in its first second, and says why. What a press says covers none of the cards'
// buttons.
test("a stopped card keeps its place under the pointer until the pointer leaves the cards", async () => {
  const { page, problems } = await openPage(browser, host, { clock: true });
  const [first, second, third] = ["held1", "held2", "held3"];
  await host.control("emit", { name: "recording", payload: recordingView(first) });
  await host.control("emit", { name: "recording", payload: recordingView(second, { record_started_at: "2026-05-10T10:05:00Z" }) });
  const box = await page.getByRole("button", { name: `Stop recording Chan ${first}` }).boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  const stops = async () => (await calls("page", "stop_recording")).map((c) => c.args.id).filter((id) => id.startsWith("held"));
  const order = () => page.locator("#rec-grid .rec-card").evaluateAll((els) => els.map((e) => `${e.dataset.id} ${e.dataset.kind}`));
  const under = () => page.evaluate(([px, py]) => {
    const el = document.elementFromPoint(px, py);
    return `${el.closest(".rec-card")?.dataset.id} ${el.closest("[data-act]")?.dataset.act ?? "-"}`;
  }, [x, y]);

  await page.mouse.click(x, y);
  await idle(page);
  assert.deepEqual(await stops(), [first]);
  await host.control("emit", { name: "recording", payload: recordingView(first, { status: "converting", convert_progress: 0.2 }) });
  await page.waitForFunction((id) => document.querySelector(`.rec-card[data-id="${id}"]`).dataset.kind === "converting", first);
  // A recording started meanwhile comes after the cards in view.
  await host.control("emit", { name: "recording", payload: recordingView(third, { record_started_at: "2026-05-10T10:06:00Z" }) });
  await page.waitForFunction(() => document.querySelectorAll("#rec-grid .rec-card").length === 3);
  assert.deepEqual(await order(), [`${first} converting`, `${second} live`, `${third} live`]);
  assert.equal(await under(), `${first} stop`);
  await page.mouse.click(x, y);
  await idle(page);
  assert.deepEqual(await stops(), [first]);
  await page.getByText(`Chan ${first} is being saved. It's in your Library once it's done.`).waitFor();
  assert.equal(await page.locator("#rec-count").innerText(), "2");

  // The pointer leaves: the stopped card goes behind, and the next one's Stop comes to that spot.
  await page.mouse.move(5, 5);
  await page.waitForFunction((id) => document.querySelector("#rec-grid .rec-card:last-child").dataset.id === id, first);
  assert.deepEqual(await order(), [`${second} live`, `${third} live`, `${first} converting`]);
  assert.equal(await under(), `${second} stop`);
  await page.clock.runFor(700);
  await page.mouse.click(x, y);
  await idle(page);
  assert.deepEqual(await stops(), [first]);
  const guard = `That Stop had just moved under the pointer, so Chan ${second} goes on recording.`;
  await page.getByText(guard).waitFor();
  assert.deepEqual(await coveredBy(page, guard), []);
  await page.clock.runFor(400);
  await page.mouse.click(x, y);
  await idle(page);
  assert.deepEqual(await stops(), [first, second]);
  // Pressed again while it stops, it says so.
  await page.mouse.click(x, y);
  const again = `Stopping Chan ${second}.`;
  await page.getByText(again).waitFor();
  assert.deepEqual(await coveredBy(page, again), []);
  await idle(page);
  assert.deepEqual(await stops(), [first, second]);
  // Saved, a card stays with the pointer over the cards, and leaves with it.
  await host.control("emit", { name: "recording", payload: recordingView(first, { status: "done", active: false }) });
  await page.waitForFunction((id) => document.querySelector(`.rec-card[data-id="${id}"]`).dataset.kind === "saved", first);
  await page.mouse.move(5, 5);
  await page.waitForFunction(() => document.querySelectorAll("#rec-grid .rec-card").length === 2);
  assert.deepEqual(problems, []);
  await page.close();
});

// What a press of Stop says stands under the card's status pill, never over it; a card that
// turns into another kind drops what was said of the one before ("Stopping" over a card being
// turned into an MP4); a converting card tells its conversion in one wording.
test("what a card says covers no pill and goes when the card changes kind", async () => {
  const { page, problems } = await openPage(browser, host, { clock: true });
  await host.control("emit", { name: "recording", payload: recordingView("say1") });
  const card = page.locator('.rec-card[data-id="say1"]');
  const stop = page.getByRole("button", { name: "Stop recording Chan say1" });
  await stop.click();
  await idle(page);
  // Pressed again as a pointer does: the button says it can do nothing more, but answers.
  const box = await stop.boundingBox();
  const press = () => page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await press();
  const stopping = "Stopping Chan say1.";
  await card.getByText(stopping).waitFor();
  const apart = () => card.evaluate((el) => {
    const a = el.querySelector(".card-say").getBoundingClientRect();
    const b = el.querySelector(".pill.status").getBoundingClientRect();
    return a.bottom <= b.top || a.top >= b.bottom || a.right <= b.left || a.left >= b.right;
  });
  assert.ok(await apart(), "the line said covers the status pill");
  await host.control("emit", { name: "recording", payload: recordingView("say1", {
    status: "converting", convert_progress: 0.3, note: "Converting to MP4…" }) });
  await card.getByText("Turning it into an MP4…").waitFor();
  assert.equal(await card.locator(".card-say").innerText(), "");
  assert.equal(await card.getByText("Converting to MP4").count(), 0);
  // Pressed again while converting: said in place of the converting line.
  await press();
  await card.getByText("Chan say1 is being saved.", { exact: false }).waitFor();
  assert.equal(await card.getByText("Turning it into an MP4…").count(), 0);
  await page.clock.runFor(4100);
  await card.getByText("Turning it into an MP4…").waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

// A card saved under a still pointer stays where it was, saying so, until the pointer leaves the
// cards: a second click seconds after the first lands on its Stop, which says the recording is
// saved, never on the next card's Stop.
test("a card saved under a still pointer keeps its place until the pointer leaves the cards", async () => {
  const { page, problems } = await openPage(browser, host, { clock: true });
  const [first, second] = ["kept1", "kept2"];
  await host.control("emit", { name: "recording", payload: recordingView(first) });
  await host.control("emit", { name: "recording", payload: recordingView(second, { record_started_at: "2026-05-10T10:05:00Z" }) });
  const box = await page.getByRole("button", { name: `Stop recording Chan ${first}` }).boundingBox();
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
  const stops = async () => (await calls("page", "stop_recording")).map((c) => c.args.id).filter((id) => id.startsWith("kept"));
  const order = () => page.locator("#rec-grid .rec-card").evaluateAll((els) => els.map((e) => `${e.dataset.id} ${e.dataset.kind}`));
  const kind = (want) => page.waitForFunction(([id, k]) => document.querySelector(`.rec-card[data-id="${id}"]`)?.dataset.kind === k,
                                              [first, want]);

  await page.mouse.click(x, y);
  await idle(page);
  assert.deepEqual(await stops(), [first]);
  await host.control("emit", { name: "recording", payload: recordingView(first, { status: "converting", convert_progress: 0.6 }) });
  await kind("converting");
  await host.control("emit", { name: "recording", payload: recordingView(first, { status: "done", active: false }) });
  await kind("saved");
  assert.deepEqual(await order(), [`${first} saved`, `${second} live`]);
  const card = page.locator(`.rec-card[data-id="${first}"]`);
  await card.getByText("Saved. It's in your Library.").waitFor();
  assert.equal(await page.locator("#rec-count").innerText(), "1");
  await page.clock.runFor(4000);
  await page.mouse.click(x, y);
  await idle(page);
  assert.deepEqual(await stops(), [first]);
  await card.getByText(`Chan ${first} is saved. It's in your Library.`).waitFor();
  // The pointer leaves: the saved card goes, and the next card takes its place.
  await page.mouse.move(5, 5);
  await page.waitForFunction(() => document.querySelectorAll("#rec-grid .rec-card").length === 1);
  assert.deepEqual(await order(), [`${second} live`]);
  assert.deepEqual(problems, []);
  await page.close();
});

// A live card is drawn anew as its numbers change, every second or so: a click whose press and
// release fall on either side of such a drawing still reaches its Stop.
test("a click on Stop stops even when its card is redrawn between the press and the release", async () => {
  const { page, problems } = await openPage(browser, host);
  await host.control("emit", { name: "recording", payload: recordingView("press") });
  const stop = page.getByRole("button", { name: "Stop recording Chan press" });
  const box = await stop.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await host.control("emit", { name: "recording", payload: recordingView("press", { bytes: 456_000_000, video_secs: 126 }) });
  await page.locator('.rec-card[data-id="press"]').getByText("456 MB").waitFor();
  await page.mouse.up();
  await idle(page);
  assert.deepEqual((await calls("page", "stop_recording")).map((c) => c.args.id).filter((id) => id === "press"), ["press"]);
  assert.deepEqual(problems, []);
  await page.close();
});

// A finish that fails while its card is out of view, below the capturing ones, is told in view
// with the way to the card. The count is of the recordings capturing, as the tray's.
test("a finish that fails below the fold is told in view, with Show, and the count is of captures", async () => {
  const { page, problems } = await openPage(browser, host, { reducedMotion: "reduce" });
  const parts = path.join(host.dirs.library, "Chan low - failed.parts");
  mkdirSync(parts, { recursive: true });
  await host.control("emit", { name: "recording", payload: recordingView("low", { record_started_at: "2026-05-10T09:00:00Z" }) });
  for (const n of [1, 2, 3, 4, 5])
    await host.control("emit", { name: "recording", payload: recordingView(`up${n}`, { record_started_at: `2026-05-10T10:0${n}:00Z` }) });
  await page.waitForFunction(() => document.querySelectorAll("#rec-grid .rec-card").length === 6);
  assert.equal(await page.locator("#rec-count").innerText(), "6");
  await host.control("emit", { name: "recording", payload: recordingView("low", { status: "converting", convert_progress: 0.3,
                                                                                   record_started_at: "2026-05-10T09:00:00Z" }) });
  await page.waitForFunction(() => document.querySelector("#rec-grid .rec-card:last-child").dataset.id === "low");
  assert.equal(await page.locator("#rec-count").innerText(), "5");
  await host.control("emit", { name: "recording", payload: recordingView("low", {
    status: "failed", active: false, tags: [], parts_path: parts, failure: "Why.", record_started_at: "2026-05-10T09:00:00Z" }) });
  const card = page.locator('.rec-card[data-id="low"]');
  await card.getByText("DIDN'T FINISH").waitFor({ state: "attached" });
  const shown = () => page.evaluate(() => {
    const r = document.querySelector('.rec-card[data-id="low"]').getBoundingClientRect();
    return r.top < document.getElementById("main").getBoundingClientRect().bottom - 48;
  });
  assert.equal(await shown(), false, "the failed card is below the fold");
  const note = page.locator(".toast.warn", { hasText: "The recording of Chan low didn't finish." });
  await note.waitFor();
  assert.equal(await page.locator("#rec-count").innerText(), "5");
  await note.getByRole("button", { name: "Show" }).click();
  await page.waitForFunction(() => document.activeElement.matches('.rec-card[data-id="low"]'));
  assert.equal(await shown(), true);
  await note.waitFor({ state: "detached" });
  assert.deepEqual(problems, []);
  await page.close();
});

test("keyboard: Tab follows the visual order and Enter submits the paste form", async () => {
  const { page } = await openPage(browser, host);
  const seen = [];
  for (let i = 0; i < 10; i++) {
    await page.keyboard.press("Tab");
    seen.push(await page.evaluate(() => {
      const el = document.activeElement;
      return el.getAttribute("aria-label") || el.textContent.trim();
    }));
  }
  assert.deepEqual(seen, ["Home", "Watch list", "Library", "Settings", "Check for updates", "Quit",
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

// A Stop pressed from the keyboard goes away with the card's live state: the focus stays on the
// card while it converts and goes to the card in its place when it leaves, so the keys go on
// from there (Tab to the next Stop, Enter on it).
test("after Stop by keyboard the focus stays on its card, then goes to the next card", async () => {
  const { page, problems } = await openPage(browser, host);
  await host.control("emit", { name: "recording", payload: recordingView("f1") });
  await host.control("emit", { name: "recording", payload: recordingView("f2", { record_started_at: "2026-05-10T10:05:00Z" }) });
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    return el.classList.contains("rec-card") ? `card ${el.dataset.id}` : el.getAttribute("aria-label") || el.tagName;
  });
  const stops = async () => (await calls("page", "stop_recording")).map((c) => c.args.id).filter((id) => id.startsWith("f"));

  await page.getByRole("button", { name: "Stop recording Chan f1" }).focus();
  await page.keyboard.press("Enter");
  await idle(page);
  assert.deepEqual(await stops(), ["f1"]);
  assert.equal(await focused(), "card f1");
  await host.control("emit", { name: "recording", payload: recordingView("f1", { status: "converting", note: "Converting to MP4…" }) });
  await page.waitForFunction(() => document.querySelector("#rec-grid .rec-card").dataset.id === "f2");
  assert.equal(await focused(), "card f1");
  await host.control("emit", { name: "recording", payload: recordingView("f1", { status: "done", active: false }) });
  await page.waitForFunction(() => document.querySelectorAll("#rec-grid .rec-card").length === 1);
  assert.equal(await focused(), "card f2");
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "Stop recording Chan f2");
  await page.keyboard.press("Enter");
  await idle(page);
  assert.deepEqual(await stops(), ["f1", "f2"]);
  // The last card leaves: the page takes the focus, and Tab starts again at its first field.
  await host.control("emit", { name: "recording", payload: recordingView("f2", { status: "done", active: false }) });
  await page.getByText("Nothing recording right now.").waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.id), "main");
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "Link: live stream, past broadcast or clip");
  assert.deepEqual(problems, []);
  await page.close();
});

// Converting, the chat capture is over and the card has no switch: it says what was saved.
test("a converting card says what its chat saved, never that it is being saved", async () => {
  const { page, problems } = await openPage(browser, host);
  const cases = [
    ["c1", { save_chat: true, chat_messages: 1234, chat_connected: null }, "Saved · 1,234 msgs"],
    ["c2", { save_chat: true, chat_messages: 7, chat_connected: true }, "Saved · 7 msgs"],
    ["c3", { save_chat: false, chat_messages: 42, chat_connected: null }, "Saved · 42 msgs"],
    ["c4", { save_chat: true, chat_messages: 0, chat_connected: null }, "No messages saved"],
    ["c5", { save_chat: false, chat_messages: 0, chat_connected: null }, "Off"],
  ];
  for (const [id, fields] of cases)
    await host.control("emit", { name: "recording", payload: recordingView(id, { status: "converting", convert_progress: 0.4, ...fields }) });
  await page.waitForFunction(() => document.querySelectorAll(".rec-card").length === 5);
  for (const [id, , line] of cases) {
    const chat = page.locator(`.rec-card[data-id="${id}"] .chat-line`);
    assert.equal(await chat.innerText(), `Save chat ${line}`, id);
    assert.equal(await chat.getByRole("switch").count(), 0, id);
  }
  assert.deepEqual(problems, []);
  await page.close();
});

// The jobs list is at the foot of Home: a cut saved from the dialog while its row is out of view
// is followed by a line in view until its row has been seen; a row in view moves nothing.
test("a cut saved below the fold is followed in view until its row is seen", async () => {
  const { page, problems } = await openPage(browser, host, { height: 560, reducedMotion: "reduce" });
  for (const id of ["j1", "j2", "j3", "j4"])
    await host.control("emit", { name: "recording", payload: recordingView(`cut${id}`, { record_started_at: `2026-05-10T10:0${id[1]}:00Z` }) });
  await page.waitForFunction(() => document.querySelectorAll(".rec-card").length === 4);
  const job = (id, fields = {}) => ({ id, kind: "live", platform: "twitch", channel_display: "Chan cutj1", title: `Cut ${id}`,
                                      status: "working", step: "Cutting", progress: null, secs: 60, video_path: null, error: null,
                                      chat_messages: null, note: null, created_at: "2026-05-10T10:00:00Z", ...fields });
  const note = page.locator(".toast", { hasText: /your cut/i });
  const rowShown = (id) => page.evaluate((title) => {
    const row = [...document.querySelectorAll("#jobs .job")].find((el) => el.textContent.includes(title));
    const r = row.getBoundingClientRect();
    const m = document.getElementById("main").getBoundingClientRect();
    return r.top >= m.top && r.top + 40 <= m.bottom;
  }, `Cut ${id}`);
  const saveCut = async (jobId) => {
    await host.control("script", { cmd: "cut_recording", ok: true, value: jobId });
    await page.getByRole("button", { name: "Choose time, Chan cutj1" }).click();
    await page.locator("#cut-end").press("Enter");
    await page.getByRole("dialog", { name: "Choose time" }).waitFor({ state: "hidden" });
    await host.control("emit", { name: "job", payload: job(jobId) });
    await page.locator("#jobs .job", { hasText: `Cut ${jobId}` }).waitFor({ state: "attached" });
  };

  // The buttons of the page the line covers: the parts of them shown in the page's view under it.
  const covered = () => page.evaluate(() => {
    const line = [...document.querySelectorAll(".toast")].find((t) => /your cut/i.test(t.textContent)).getBoundingClientRect();
    const view = document.getElementById("main").getBoundingClientRect();
    return [...document.querySelectorAll("#main button")].filter((b) => {
      const r = b.getBoundingClientRect();
      const top = Math.max(r.top, view.top);
      const bottom = Math.min(r.bottom, view.bottom);
      return r.width > 0 && top < bottom && r.left < line.right && r.right > line.left && top < line.bottom && bottom > line.top;
    }).map((b) => b.getAttribute("aria-label") || b.textContent.trim());
  });

  await saveCut("cut-a");
  assert.equal(await rowShown("cut-a"), false);
  await note.getByText("Saving your cut…").waitFor();
  assert.deepEqual(await covered(), []);
  await host.control("emit", { name: "job", payload: job("cut-a", { progress: 0.5 }) });
  await host.control("emit", { name: "job", payload: job("cut-a", { status: "done", video_path: "/nowhere.mp4" }) });
  await note.getByText("Your cut is saved.").waitFor();
  const top = await page.evaluate(() => document.getElementById("main").scrollTop);
  await note.getByRole("button", { name: "Show" }).click();
  assert.equal(await note.count(), 0);
  await page.waitForFunction(() => document.activeElement.matches(".job") && document.activeElement.textContent.includes("Cut cut-a"));
  assert.equal(await rowShown("cut-a"), true);
  assert.ok(await page.evaluate(() => document.getElementById("main").scrollTop) > top);

  // Scrolled back up, another cut: the user scrolls down to it and its line goes.
  await page.evaluate(() => { document.getElementById("main").scrollTop = 0; });
  await saveCut("cut-b");
  await note.getByText("Saving your cut…").waitFor();
  await page.evaluate(() => { const m = document.getElementById("main"); m.scrollTop = m.scrollHeight; });
  await page.waitForFunction(() => ![...document.querySelectorAll(".toast")].some((t) => /your cut/i.test(t.textContent)));

  await host.control("unscript", { cmd: "cut_recording" });
  assert.deepEqual(problems, []);
  await page.close();

  // In a window that shows the whole page, the row is in view at once: nothing moves or shows.
  const tall = await openPage(browser, host, { height: 1100 });
  await host.control("emit", { name: "recording", payload: recordingView("cutt") });
  await host.control("script", { cmd: "cut_recording", ok: true, value: "cut-t" });
  await tall.page.getByRole("button", { name: "Choose time, Chan cutt" }).click();
  await tall.page.locator("#cut-end").press("Enter");
  await tall.page.getByRole("dialog", { name: "Choose time" }).waitFor({ state: "hidden" });
  await host.control("emit", { name: "job", payload: job("cut-t") });
  await tall.page.locator("#jobs .job", { hasText: "Cut cut-t" }).waitFor();
  await idle(tall.page);
  assert.equal(await tall.page.locator(".toast").count(), 0);
  assert.equal(await tall.page.evaluate(() => document.getElementById("main").scrollTop), 0);
  assert.equal(await tall.page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Choose time, Chan cutt");
  await host.control("unscript", { cmd: "cut_recording" });
  assert.deepEqual(tall.problems, []);
  await tall.page.close();
});

// A card of a recording that didn't finish, as the page comes to show one: seen converting,
// then failed with its parts kept.
async function failedOnHome(page, id, fields = {}) {
  const parts = fields.parts_path ?? path.join(host.dirs.library, `Chan ${id} - failed.parts`);
  mkdirSync(parts, { recursive: true });
  await host.control("emit", { name: "recording", payload: recordingView(id, { status: "converting", convert_progress: 0.5 }) });
  const card = page.locator(`.rec-card[data-id="${id}"]`);
  await card.getByText("Turning it into an MP4…").waitFor();
  await host.control("emit", { name: "recording", payload: recordingView(id, {
    status: "failed", active: false, tags: ["finish_retried"], parts_path: parts,
    failure: "ffmpeg couldn't join the recorded parts into one video.", ...fields }) });
  await card.getByText("DIDN'T FINISH").waitFor();
  return { card, parts };
}

// A card that didn't finish stays where it was while Home shows it; drawn anew, Home puts the
// cards that didn't finish apart from the recordings, under a head of their own.
test("cards that didn't finish are drawn apart from the recordings once Home is drawn anew", async () => {
  const { page, problems } = await openPage(browser, host);
  await host.control("emit", { name: "recording", payload: recordingView("ap1") });
  await failedOnHome(page, "ap2");
  const grid = (id) => page.evaluate((i) => document.querySelector(`.rec-card[data-id="${i}"]`).parentElement.id, id);
  assert.equal(await grid("ap2"), "rec-grid");
  await page.getByRole("button", { name: "Watch list" }).click();
  await page.getByRole("button", { name: "Home" }).click();
  await page.locator('.rec-card[data-id="ap2"]').getByText("DIDN'T FINISH").waitFor();
  assert.equal(await grid("ap1"), "rec-grid");
  assert.equal(await grid("ap2"), "failed-grid");
  assert.deepEqual(await page.locator("#main h2").allInnerTexts(), ["You're recording", "Didn't finish"]);
  assert.equal(await page.locator("#rec-count").innerText(), "1");
  assert.deepEqual(await axe(page), []);
  assert.deepEqual(problems, []);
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

// A card that failed while the window was hidden failed out of the user's sight: shown again,
// Home draws it with the others that didn't finish, not among the recordings.
test("a card that failed while the window was hidden is drawn apart when the window shows again", async () => {
  const { page, problems } = await openPage(browser, host);
  await host.control("emit", { name: "recording", payload: recordingView("hf1") });
  await host.control("emit", { name: "recording", payload: recordingView("hf2", { record_started_at: "2026-05-10T10:05:00Z" }) });
  await page.locator('.rec-card[data-id="hf2"]').waitFor();
  const parts = path.join(host.dirs.library, "Chan hf2 - failed.parts");
  mkdirSync(parts, { recursive: true });
  await setHidden(page, true);
  await host.control("emit", { name: "recording", payload: recordingView("hf2", { status: "converting", convert_progress: 0.5 }) });
  await host.control("emit", { name: "recording", payload: recordingView("hf2", {
    status: "failed", active: false, tags: [], parts_path: parts, failure: "Why." }) });
  await page.evaluate(() => window.kavre.invoke("get_state", {}).then(() => null));
  await setHidden(page, false);
  await page.locator('.rec-card[data-id="hf2"]').getByText("DIDN'T FINISH").waitFor();
  const grid = (id) => page.evaluate((i) => document.querySelector(`.rec-card[data-id="${i}"]`).parentElement.id, id);
  assert.equal(await grid("hf1"), "rec-grid");
  assert.equal(await grid("hf2"), "failed-grid");
  assert.deepEqual(await page.locator("#main h2").allInnerTexts(), ["You're recording", "Didn't finish"]);
  assert.deepEqual(problems, []);
  await page.close();
});

test("Try again on a card that didn't finish runs the finish again, shows it, and tells a finished one", async () => {
  const { page, problems } = await openPage(browser, host);
  const { card } = await failedOnHome(page, "t");
  await host.control("hold", { cmd: "finish_again" });
  await host.control("script", { cmd: "finish_again", ok: true, value: null });
  const again = card.getByRole("button", { name: "Try again to finish Chan t" });
  await again.focus();
  await page.keyboard.press("Enter");
  const sent = await arrived(() => calls("page", "finish_again"));
  assert.deepEqual(sent.map((c) => c.args), [{ id: "t" }]);
  // The finish's progress as the core sends it: the card turns into a converting one.
  await host.control("emit", { name: "recording", payload: recordingView("t", {
    status: "converting", convert_progress: 0.4, note: "Trying again to finish it…", parts_path: null }) });
  await card.getByText("Trying again to finish it…").waitFor();
  assert.equal(await card.getByText("DIDN'T FINISH").count(), 0);
  // Finished: the card leaves Home, and a line says where the recording is.
  await host.control("emit", { name: "recording", payload: recordingView("t", { status: "done", active: false }) });
  await host.control("release", { cmd: "finish_again" });
  await page.locator(".toast", { hasText: "Chan t: finished. It's in your Library." }).waitFor();
  assert.equal(await card.count(), 0);

  // Refused: the sentence is told and the button can be pressed again.
  const { card: other } = await failedOnHome(page, "u");
  await host.control("unscript", { cmd: "finish_again" });
  await host.control("script", { cmd: "finish_again", ok: false, value: "Kavre is finishing it already." });
  await other.getByRole("button", { name: "Try again to finish Chan u" }).click();
  await page.locator(".toast.warn", { hasText: "Kavre is finishing it already." }).waitFor();
  assert.ok(await other.getByRole("button", { name: "Try again to finish Chan u" }).isEnabled());
  await host.control("unscript", { cmd: "finish_again" });
  assert.deepEqual(await axe(page), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a Try again that fails again stays in its place and says what failed and when", async () => {
  const { page, problems } = await openPage(browser, host);
  for (const id of ["r1", "r2", "r3"]) await failedOnHome(page, id);
  const order = () => page.locator("#rec-grid .rec-card").evaluateAll((els) => els.map((e) => e.dataset.id));
  assert.deepEqual(await order(), ["r1", "r2", "r3"]);
  const card = page.locator('.rec-card[data-id="r2"]');
  const parts = path.join(host.dirs.library, "Chan r2 - failed.parts");
  // The retry at work: a converting card in the same place; no recording counts as running.
  await host.control("emit", { name: "recording", payload: recordingView("r2", {
    status: "converting", convert_progress: 0.3, note: "Trying again to finish it…", parts_path: parts }) });
  await card.getByText("Trying again to finish it…").waitFor();
  assert.deepEqual(await order(), ["r1", "r2", "r3"]);
  assert.equal(await page.locator("#rec-head").innerText(), "Didn't finish");
  // Failed again, for want of space this time: what failed, when, and what to do, in its place.
  const space = "There isn't enough free disk space to turn it into an MP4 (needs about 3.1 GB, 1.2 GB free). " +
                "Everything recorded is safe. Free up some space, then choose Try again.";
  await host.control("emit", { name: "recording", payload: recordingView("r2", {
    status: "failed", active: false, tags: ["needs_space", "finish_retried"], parts_path: parts, failure: space,
    failed_at: new Date().toISOString() }) });
  await card.getByText("DIDN'T FINISH").waitFor();
  assert.deepEqual(await order(), ["r1", "r2", "r3"]);
  const lines = await card.locator('[role="alert"] p').allInnerTexts();
  assert.equal(lines.length, 3, lines.join(" | "));
  assert.equal(lines[0], space);
  assert.match(lines[1], /^Tried again at \d{1,2}:\d{2}\s?[AP]M, and it failed again\.$/);
  assert.equal(lines[2], `Everything recorded is kept in "Chan r2 - failed.parts". Kavre also tries again each time it starts.`);
  assert.ok(await card.getByRole("button", { name: "Try again to finish Chan r2" }).isEnabled());
  assert.deepEqual(await axe(page), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a live card that turns into a converting and then a failed one stays where it is on screen", async () => {
  // A window that makes Home scroll, scrolled to its end: a card that got shorter would pull
  // everything in view down.
  const { page, problems } = await openPage(browser, host, { height: 560 });
  const parts = path.join(host.dirs.library, "Chan s - failed.parts");
  mkdirSync(parts, { recursive: true });
  const card = page.locator('.rec-card[data-id="s"]');
  await host.control("emit", { name: "recording", payload: recordingView("s") });
  await card.waitFor();
  await page.evaluate(() => { const m = document.getElementById("main"); m.scrollTop = m.scrollHeight; });
  assert.ok(await page.evaluate(() => document.getElementById("main").scrollTop) > 0);
  const top = async () => (await card.boundingBox()).y;
  const live = await top();
  await host.control("emit", { name: "recording", payload: recordingView("s", { status: "converting", convert_progress: 0.5 }) });
  await card.getByText("Turning it into an MP4…").waitFor();
  assert.ok(Math.abs(await top() - live) < 1, `converting: ${await top()} against ${live}`);
  await host.control("emit", { name: "recording", payload: recordingView("s", {
    status: "failed", active: false, tags: [], parts_path: parts, failure: "Why." }) });
  await card.getByText("DIDN'T FINISH").waitFor();
  assert.ok(Math.abs(await top() - live) < 1, `failed: ${await top()} against ${live}`);
  assert.deepEqual(problems, []);
  await page.close();
});

// Stop leaves the focus on the card, and the card that comes back failed takes it again: the
// page stays where it was, at the size the window opens with and scrolled to its end in a short
// one.
test("a live card that turns failed after a click on Stop keeps the page where it was", async () => {
  for (const height of [720, 560]) {
    const { page, problems } = await openPage(browser, host, { height });
    const id = `stop${height}`;
    const parts = path.join(host.dirs.library, `Chan ${id} - failed.parts`);
    mkdirSync(parts, { recursive: true });
    const card = page.locator(`.rec-card[data-id="${id}"]`);
    await host.control("emit", { name: "recording", payload: recordingView(id) });
    await card.waitFor();
    await page.evaluate(() => { const m = document.getElementById("main"); m.scrollTop = m.scrollHeight; });
    const scrolled = () => page.evaluate(() => document.getElementById("main").scrollTop);
    const before = await scrolled();
    await card.getByRole("button", { name: `Stop recording Chan ${id}` }).click();
    await idle(page);
    await host.control("emit", { name: "recording", payload: recordingView(id, {
      status: "failed", active: false, tags: [], parts_path: parts, failure: "Why." }) });
    await card.getByText("DIDN'T FINISH").waitFor();
    assert.equal(await scrolled(), before, `${height} px`);
    // The keys go on from the card.
    assert.equal(await page.evaluate(() => document.activeElement.closest(".rec-card")?.dataset.id), id);
    assert.deepEqual(problems, []);
    await page.close();
  }
});

test("a parts folder no file manager shows is told on the card, in sentences, with a button that copies its path", async () => {
  const { page, problems } = await openPage(browser, host);
  // Outside every library folder, so the reveal is refused as it is on a desktop without one.
  const parts = path.join(host.dirs.library, "..", "elsewhere", "Chan p - failed.parts");
  const { card } = await failedOnHome(page, "p", { parts_path: parts });
  // Where the card's buttons stand in the card.
  const actionsAt = async () => {
    const [c, a] = [await card.boundingBox(), await card.locator(".failure-actions").first().boundingBox()];
    return { top: a.y - c.y, bottom: a.y - c.y + a.height };
  };
  const before = await actionsAt();
  await card.getByRole("button", { name: "Show parts in folder" }).click();
  const where = card.locator(".parts-where");
  await where.waitFor();
  // The refusal and the place, each a sentence of its own, on the card and nowhere over it.
  assert.deepEqual(await where.locator("p").allInnerTexts(),
                   ["Can't show that: it isn't in your recordings folders.", `The recorded parts are in "${parts}".`]);
  assert.equal(await page.locator(".toast").count(), 0);
  assert.deepEqual(await actionsAt(), before);
  assert.ok((await where.boundingBox()).y - (await card.boundingBox()).y >= before.bottom);
  // The keys reach its Copy path at once.
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Copy path");
  await page.keyboard.press("Enter");
  // Copied, or where the clipboard is refused, the path to select.
  await where.getByText(/^(Copied\.|Select the path to copy it\.)$/).waitFor();
  await where.getByRole("button", { name: "Close" }).click();
  assert.equal(await where.count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Show parts in folder");
  assert.deepEqual(problems, []);
  await page.close();
});

test("a recording that didn't finish stays on Home with why, where its parts are, and Dismiss", async () => {
  const { page, problems } = await openPage(browser, host);
  const parts = path.join(host.dirs.library, "Chan f - failed.parts");
  mkdirSync(parts, { recursive: true });
  await host.control("emit", { name: "recording", payload: recordingView("f", { status: "converting", convert_progress: 0.5 }) });
  const failedCard = page.locator('.rec-card[data-id="f"]');
  await failedCard.getByText("Turning it into an MP4…").waitFor();
  await failedCard.focus(); // where Stop leaves the focus
  await host.control("emit", { name: "recording", payload: recordingView("f", {
    status: "failed", active: false, tags: [], parts_path: parts, error: "No such file or directory (os error 2)",
    failure: "The joining step ended without making the video." }) });
  await failedCard.getByText("DIDN'T FINISH").waitFor();
  // The keys go on from the card that took the converting one's place.
  assert.equal(await page.evaluate(() => document.activeElement.closest(".rec-card")?.dataset.id), "f");
  // Said in words on the card, read out as it comes, without the system's error or a whole path.
  assert.deepEqual(await failedCard.locator('[role="alert"] p').allInnerTexts(),
                   ["The joining step ended without making the video.",
                    `Everything recorded is kept in "Chan f - failed.parts". Kavre tries again the next time it starts.`]);
  assert.doesNotMatch(await failedCard.innerText(), /os error/);
  assert.ok(!(await failedCard.innerText()).includes(host.dirs.library));
  // Cards of recordings that didn't finish alone are headed as such, without a count.
  assert.equal(await page.locator("#rec-head").innerText(), "Didn't finish");
  assert.ok(await page.locator("#rec-count").isHidden());
  assert.equal(await page.getByText("Nothing recording right now.").count(), 0);
  assert.deepEqual(await axe(page), []);
  await screenshot(page, "home-failed-finish");

  // The keyboard reaches both actions; the card stays after showing the parts.
  await failedCard.getByRole("button", { name: "Show parts in folder" }).focus();
  await page.keyboard.press("Enter");
  await idle(page);
  assert.ok(((await host.control("calls")).opener ?? []).includes(`reveal ${parts}`));
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Dismiss, Chan f");
  await page.keyboard.press("Enter");
  await page.getByText("Nothing recording right now.").waitFor();
  assert.equal(await failedCard.count(), 0);
  assert.equal(await page.locator("#rec-head").innerText(), "You're recording");

  // A recording first seen already failed (a load, the Library's list) brings no card to Home.
  await host.control("emit", { name: "recording", payload: recordingView("g", { status: "failed", active: false, tags: [] }) });
  await idle(page);
  assert.equal(await page.locator('.rec-card[data-id="g"]').count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});
