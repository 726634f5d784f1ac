// Home's recording cards against the real core: cards drawn from injected events, their actions
// (Stop, the chat switch, Choose time), where they stand under the pointer and the keyboard, and
// a cut saved from them followed in view.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { axe, idle, openPage, recordingView, screenshot, startBrowser, startHost } from "./harness.js";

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

// A finish that waits for the machine says so under its bar, and the line goes when it runs
// again.
test("a converting card says when its finish waits for the computer", async () => {
  const { page, problems } = await openPage(browser, host);
  const wait = "Waiting for the computer: other work is busy";
  await host.control("emit", { name: "recording", payload: recordingView("busy1", {
    status: "converting", convert_progress: 0.3, convert_wait: wait }) });
  const card = page.locator('.rec-card[data-id="busy1"]');
  await card.getByText(wait).waitFor();
  await host.control("emit", { name: "recording", payload: recordingView("busy1", {
    status: "converting", convert_progress: 0.4 }) });
  await card.getByText(wait).waitFor({ state: "detached" });
  assert.deepEqual(problems, []);
  await page.close();
});
