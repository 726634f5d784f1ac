// Home: the paste form, the tools setup card, the running recordings, those that didn't finish and
// the "Saving" list.
import * as bridge from "../bridge.js";
import { esc } from "../escape.js";
import { backdrop, icons } from "../icons.js";
import { clock, count, duration, isExperimental, kQualities, nameHash, qualityLabel, qualityText, shortSize,
         siteName, size } from "../formats.js";
import { closeParts, copyParts, finishAgain, partsNote, showParts } from "../finish_again.js";
import { failureLines } from "../library_model.js";
import { bringIntoView } from "./library.js";
import { running, state, toolsReady } from "../state.js";
import { $, avatar, fill, progressBar, reconcile, stayingToast, switchButton, toast, warn } from "../ui.js";

// The tools as this port installs them: the installer's download total and the tools folder.
export const kToolsSizes = "about 200 MB to download, 400 MB once unpacked";
const kQuietMs = 60000;

// Per recording: when the card first showed a connected chat with no messages.
const quietSince = new Map();
// A Stop button can still come under a still pointer (a card above grows, or the cards settled
// just before the pointer came back): a pointer click on a Stop button that moved within this
// time stops nothing and says so, as it was meant for what stood there.
const kSteadyMs = 1000;
// Per recording: where its Stop button stands in the page (the scroll taken out) and since when.
const stopSpots = new Map();
// While the pointer is over the cards they keep their order: a stopped card stays where it was
// while it is saved, and once saved, so the next card's Stop doesn't slide under a pointer that
// aimed at the stopped one (a second click, as a user gives when the first seemed not to work,
// lands on the stopped card's Stop, which says what became of it). Stopped cards go behind the
// capturing ones once the pointer leaves, and saved ones leave. The keys in the order last drawn.
let pointerIn = false;
let drawnOrder = [];
// Recordings asked to stop from this page: their Stop says so when pressed again, until the
// card converts or leaves.
const stopping = new Set();
// Per card: a line over its picture that says what a press of its Stop did, or why it did
// nothing, for a few seconds. The picture holds no control, so the line covers none of the
// cards' buttons, and it stands where the user just clicked, under the card's status pill. It
// speaks of the card as it was when pressed: a card that turns into another kind (live,
// converting, saved, failed) drops it. Card id → {text, bad, kind, timer}.
const cardLines = new Map();
// Set while the window is hidden on Home: a card that fails meanwhile failed out of the user's
// sight, so the next drawing puts it with the others that didn't finish instead of in its place.
let sleptOnHome = false;
// Recordings whose finish failed and whose card the user hasn't had in view yet: id → the toast
// line that says so with the way to the card.
const failedNotes = new Map();
let quietTimer = null;
let hooks = { reload: () => {}, render: () => {}, go: () => {}, installTools: () => {}, openCut: () => {},
              openPast: () => {}, canChangeSpan: () => false, changeSpan: () => {} };

export function setHooks(h) {
  hooks = { ...hooks, ...h };
}

export function markup() {
  const options = kQualities.map(([v, l]) => `<option value="${v}">${esc(l)}</option>`).join("");
  return `<section class="page home">
  <h1 class="title">What are we kavreing?</h1>
  <div id="whats-new"></div>
  <div id="setup"></div>
  <form id="paste-form" class="paste card" novalidate>
    <div class="paste-row">
      <input id="paste-url" class="field grow" type="text" placeholder="Paste a link"
        aria-label="Link: live stream, past broadcast or clip" autocomplete="off" spellcheck="false"
        autocapitalize="off">
      <select id="paste-quality" class="field" aria-label="Quality">${options}</select>
      <button id="paste-submit" type="submit" class="button primary">Kavre it</button>
    </div>
    <p id="paste-error" class="field-error" hidden></p>
    <div class="paste-foot">
      <p class="muted">Twitch, YouTube, Kick and Rumble. Live records, past broadcasts open a cut, clips download.</p>
      <div id="paste-chat" class="chat-toggle"></div>
    </div>
  </form>
  <div class="section-head"><h2 id="rec-head">You're recording</h2><span id="rec-count" class="pill"></span></div>
  <div id="recs"></div>
  <div id="failed"></div>
  <div id="jobs"></div>
</section>`;
}

export function mount() {
  stopSpots.clear();
  pointerIn = false;
  drawnOrder = [];
  for (const line of cardLines.values()) clearTimeout(line.timer);
  cardLines.clear();
  $("recs").addEventListener("pointerenter", () => {
    pointerIn = true;
  });
  $("recs").addEventListener("pointerleave", () => {
    pointerIn = false;
    hooks.render();
  });
  if (!scrollWired) {
    scrollWired = true;
    $("main").addEventListener("scroll", () => {
      if ((followed.size === 0 && state.newFailures.size === 0) || scrollFrame) return;
      scrollFrame = requestAnimationFrame(() => {
        scrollFrame = 0;
        checkFollowed();
      });
    }, { passive: true });
  }
  $("paste-quality").value = defaultQuality();
  // A refused link and its reason are still there when the user comes back to Home.
  if (pasteError) {
    $("paste-url").value = pasteDraft;
    showFieldError(pasteError);
  }
  $("paste-url").addEventListener("input", () => {
    pasteError = "";
    showFieldError("");
  });
  $("paste-form").addEventListener("submit", (e) => {
    e.preventDefault();
    submitPaste();
  });
}

// After a load: the selector follows the default unless the user is on it.
export function afterLoad() {
  const select = $("paste-quality");
  if (select && document.activeElement !== select) select.value = defaultQuality();
}

function defaultQuality() {
  return (state.settings && state.settings.default_quality) || "best";
}

function showFieldError(text) {
  const p = $("paste-error");
  const input = $("paste-url");
  if (!p || !input) return;
  p.textContent = text;
  p.hidden = !text;
  if (text) input.setAttribute("aria-describedby", "paste-error");
  else input.removeAttribute("aria-describedby");
}

let pasteBusy = false;
// The reason the last link was refused and that link, shown under the paste box until the user
// edits the field or a link is taken.
let pasteError = "";
let pasteDraft = "";

async function submitPaste() {
  const input = $("paste-url");
  const url = input.value.trim();
  if (!url) {
    input.focus();
    return;
  }
  pasteBusy = true;
  fillForm();
  try {
    const answer = await bridge.invoke("open_link", {
      url, quality: $("paste-quality").value, saveChat: Boolean(state.pasteChat),
    });
    // A link typed while this one was checked stays in the field, for its own Kavre it.
    if (!$("paste-url")) {
      pasteError = "";
    } else if (stillTyped(url)) {
      $("paste-url").value = "";
      pasteError = "";
      showFieldError("");
    }
    if (answer && answer.kind === "past") hooks.openPast(answer.info);
    else if (answer && answer.kind === "clip") toast("Saving the clip…");
  } catch (e) {
    // Said once, under the field while it still holds the link; a toast that names the link
    // when the field isn't on screen any more or holds another one typed meanwhile.
    if ($("paste-url") && !stillTyped(url)) {
      warn(`${url}: ${e}`);
    } else {
      pasteError = String(e);
      pasteDraft = url;
      if ($("paste-url")) showFieldError(pasteError);
      else warn(pasteError);
    }
  } finally {
    pasteBusy = false;
    fillForm();
  }
}

// Whether the paste field is on screen and still holds `url`, the link sent.
function stillTyped(url) {
  const input = $("paste-url");
  return Boolean(input) && input.value.trim() === url;
}

function fillForm() {
  const button = $("paste-submit");
  if (!button) return;
  button.disabled = pasteBusy || !toolsReady();
  button.setAttribute("aria-busy", pasteBusy ? "true" : "false");
  const label = pasteBusy ? "Checking…" : "Kavre it";
  if (button.textContent !== label) button.textContent = label;
  fill($("paste-chat"), `<span aria-hidden="true">Save chat</span>` +
    switchButton({ on: state.pasteChat, label: "Save chat for this recording", act: "paste-chat",
                   focus: "paste-chat" }));
}

// Puts the focus on the failed setup card's "Try again" when nothing else holds it (the button
// that started the download went with the progress card).
export function focusSetup() {
  const active = document.activeElement;
  if (active && active !== document.body && active !== $("main")) return;
  $("setup")?.querySelector('[data-focus="setup-retry"]')?.focus();
}

function setupCard() {
  if (!state.tools || state.tools.ready) return "";
  if (state.toolsBusy) {
    const p = state.toolsProgress || { step: "Starting…", overall: 0 };
    let step = esc(p.step || "Starting…");
    if (p.bytes_total > 0) step += ` · ${size(p.bytes_done)} of ${size(p.bytes_total)}`;
    return `<div class="card setup"><h2>Getting the recording tools…</h2>
      <p class="muted">${step}</p>${progressBar(p.overall || 0, "Installing the recording tools")}</div>`;
  }
  const failure = state.toolsFailure;
  if (failure) {
    return `<div class="card setup failed"><h2>Couldn't get the recording tools</h2>
    <div role="alert">${failure.cause ? `<p class="warn-text">${esc(failure.cause)}</p>` : ""}<p>${esc(failure.text)}</p></div>
    <div class="setup-actions"><button type="button" class="button primary large" data-act="install-tools" data-update="0" data-focus="setup-retry">Try again</button>
    <button type="button" class="button" data-act="setup-dismiss" data-focus="setup-dismiss">Dismiss</button></div></div>`;
  }
  return `<div class="card setup"><h2>One quick setup step</h2>
    <p>To record, <span class="app-name">${esc(state.app)}</span> needs three free tools (streamlink, yt-dlp and ffmpeg: ${kToolsSizes}). They're downloaded once into the app's own folder and checked so they're the real thing.</p>
    <button type="button" class="button primary large" data-act="install-tools" data-focus="setup-install">Get the tools</button></div>`;
}

function chatText(r, now) {
  const name = r.id;
  const converting = r.status === "converting" || !r.active;
  const msgs = count(r.chat_messages);
  // Converting, the capture is over and the card has no switch: what was saved, or nothing.
  if (converting) {
    quietSince.delete(name);
    if (Number(r.chat_messages || 0) > 0) return [`Saved · ${msgs} msgs`, false];
    return [r.save_chat ? "No messages saved" : "Off", false];
  }
  if (!r.save_chat) {
    quietSince.delete(name);
    return ["Off. Flip it to start saving", false];
  }
  let text = null;
  let bad = false;
  if (r.chat_problem) {
    text = `${r.chat_problem} The video is still recording.`;
    bad = true;
  } else if (r.chat_connected === false) text = `Chat dropped, reconnecting… · ${msgs} msgs`;
  else if (r.status === "reconnecting") text = "Still listening to chat";
  else if (r.chat_connected === undefined || r.chat_connected === null) text = "Connecting to chat…";
  const quiet = text === null && r.chat_connected === true && Number(r.chat_messages || 0) === 0;
  if (!quiet) quietSince.delete(name);
  if (text !== null) return [text, bad];
  if (quiet) {
    if (!quietSince.has(name)) quietSince.set(name, now);
    if (now - quietSince.get(name) >= kQuietMs)
      return ["Connected, no messages yet. This chat may just be quiet", false];
  }
  return [`Chat's being saved · ${msgs} msgs`, false];
}

function card(r, now) {
  const name = r.channel_display || r.channel || "";
  const hash = nameHash(name);
  const converting = r.status === "converting";
  // Saved while the pointer was over the cards: it keeps its place until the pointer leaves.
  const saved = !r.active;
  const title = r.title || "Untitled stream";
  let pill = "";
  let overlay = "";
  if (saved) {
    pill = `<span class="pill status">SAVED</span>`;
    overlay = `<div class="saved-line"><p>Saved. It's in your Library.</p></div>`;
  } else if (r.status === "reconnecting") {
    pill = `<span class="pill status warn">${icons.retry}RECONNECTING</span>`;
  } else if (converting) {
    // The finish waits for the machine: the program says so under the bar.
    const waiting = r.convert_wait ? `<p class="convert-wait">${esc(r.convert_wait)}</p>` : "";
    overlay = `<div class="converting"><p>${kConvertingWords}</p>` +
              `${progressBar(r.convert_progress || 0, `Converting ${name}`)}${waiting}</div>`;
  } else {
    pill = `<span class="pill status live"><span class="live-dot"></span>LIVE</span>`;
  }
  let lines = "";
  if (r.status === "reconnecting") {
    lines = `<p class="note">Lost the stream for a sec. Trying again, everything so far is safe.` +
            `${r.note ? ` <span class="muted">${esc(r.note)}</span>` : ""}</p>`;
  } else if (r.status === "starting") {
    lines = `<p class="note muted">${esc(r.note || "Connecting…")}</p>`;
  } else if (r.note && !(converting && r.note === kCoreConvertingNote)) {
    lines = `<p class="note muted">${esc(r.note)}</p>`;
  } else {
    const quality = qualityText(r);
    const stats = [`<span class="mono">${size(r.bytes)}</span>`,
                   quality ? (quality.differs ? `<span class="warn-text">${esc(quality.text)}</span>` : esc(quality.text))
                           : esc(qualityLabel(r.quality))];
    if (r.start_delay_secs !== undefined && r.start_delay_secs !== null)
      stats.push(`Started ${duration(r.start_delay_secs)} after going live`);
    if (r.ads_skipped > 0) stats.push(`Ads skipped · ${count(r.ads_skipped)}`);
    if (r.parts > 1) stats.push(`${count(r.parts)} parts`);
    lines = `<p class="stats">${stats.join(" · ")}</p>`;
  }
  const [chat, chatBad] = chatText(r, now);
  const id = esc(r.id);
  const chatLine = `<div class="chat-line"><div><span class="label">Save chat</span> ` +
    `<span class="${chatBad ? "warn-text" : "muted"}">${esc(chat)}</span></div>` +
    (converting || saved ? "" : switchButton({ on: r.save_chat, label: `Save chat for ${name}`, act: "rec-chat",
                                       attrs: `data-id="${id}"`, focus: `chat:${r.id}` })) + `</div>`;
  let cut = "";
  if (!converting && !saved && r.status !== "starting" && r.video_secs > 0) {
    const minutes = lastMinutes();
    cut = `<div class="cut"><button type="button" class="button small" data-act="choose-time" ` +
          `data-id="${id}" data-focus="cut:${id}" aria-label="${esc(`Choose time, ${name}`)}">` +
          `${icons.scissors}Choose time</button>` +
          `<button type="button" class="button small" data-act="rec-mark" data-id="${id}" data-focus="mark:${id}" ` +
          `aria-label="${esc(`Mark this moment, ${name}`)}" title="Mark this moment (M)">Mark</button>` +
          `<button type="button" class="button small" data-act="rec-last" data-id="${id}" data-focus="last:${id}" ` +
          `aria-label="${esc(`${lastMinutesText(minutes)}, ${name}`)}">${esc(lastMinutesText(minutes))}</button>`;
    if (r.buffer_minutes) {
      const reach = Math.min(r.buffer_reach_secs ?? r.video_secs, r.video_secs);
      let text = `Reaches back ${duration(reach)}`;
      if (r.stream_earliest_secs !== undefined && r.stream_earliest_secs !== null)
        text += ` (to ${clock(r.stream_earliest_secs)})`;
      text += ` · ${size(r.bytes)} of ${shortSize(r.buffer_cap_bytes)} max`;
      cut += `<div class="rewind"><span class="label">Rewind</span> <span class="muted">${text}</span>` +
             `<button type="button" class="button small" data-act="keep" data-id="${id}" ` +
             `data-focus="keep:${id}">Keep</button></div>`;
    }
    cut += `</div>`;
  }
  const site = esc(siteName(r.platform)) + (isExperimental(r.platform) ? " (experimental)" : "");
  // A card that stopped keeps its Stop where it was, unavailable: a press says what became of
  // the recording.
  const stop =
    `<button type="button" class="icon-button stop" data-act="stop" data-id="${id}" data-focus="stop:${id}" ` +
    `aria-label="${esc(`Stop recording ${name}`)}"` +
    `${converting || saved || stopping.has(r.id) ? ` aria-disabled="true"` : ""}>${icons.stop}</button>`;
  const said = lineOf(r);
  // The said line stands in place of the converting or saved line while it lasts.
  return `<article class="rec-card" data-id="${id}" data-kind="${kindOf(r)}"${floorStyle(r.id)} tabindex="-1" data-focus="card:${id}" aria-label="${esc(name)}">
    <div class="thumb" style="background:var(--thumb-${hash % 4})">${backdrop(hash % 3)}
      ${pill}<span class="clock mono">${clock(r.video_secs)}</span>${said ? "" : overlay}` +
    `<p class="card-say${said?.bad ? " warn" : ""}" role="status">${said ? esc(said.text) : ""}</p></div>
    <div class="card-body">
      <header class="card-head">${avatar(name)}<div class="who"><div class="name">${esc(name)}</div>
        <div class="sub muted" title="${esc(title)}">${site} · ${esc(title)}</div></div>${stop}</header>
      ${lines}${chatLine}${cut}
    </div></article>`;
}

// What a converting card says over its picture, and the core's note of the same step, which the
// card leaves out under it: one step, told in one wording.
const kConvertingWords = "Turning it into an MP4…";
const kCoreConvertingNote = "Converting to MP4…";

// The line said over the card, while the card is still of the kind it was said about.
function lineOf(r) {
  const key = String(r.id);
  const line = cardLines.get(key);
  if (!line) return null;
  if (line.kind === kindOf(r)) return line;
  clearTimeout(line.timer);
  cardLines.delete(key);
  return null;
}

// Home's cards: the recordings' and, apart, those that didn't finish.
const kCards = "#rec-grid .rec-card, #failed-grid .rec-card";

// A card that turns into another kind (live, converting, failed) never gets shorter while it
// stays on Home: with the page scrolled to its end, a shorter card would pull everything in view
// down by the difference. Per recording: the least height of its card, in CSS pixels.
const cardFloors = new Map();

function kindOf(r) {
  if (!r.active) return r.status === "failed" ? "failed" : "saved";
  return r.status === "converting" ? "converting" : "live";
}

function floorStyle(id) {
  const px = cardFloors.get(String(id));
  return px ? ` style="min-height:${px}px"` : "";
}

// Before a drawing: each card about to change kind keeps the height it has now as its least;
// the floors of cards that left go.
function keepCardFloors(kept) {
  for (const id of [...cardFloors.keys()]) if (!kept.has(id)) cardFloors.delete(id);
  for (const el of document.querySelectorAll(kCards)) {
    const r = state.recs.get(el.dataset.id);
    if (r && kept.has(el.dataset.id) && el.dataset.kind !== kindOf(r))
      cardFloors.set(el.dataset.id, Math.ceil(el.getBoundingClientRect().height));
  }
}

// Recordings that ended failed while this page watched them, until dismissed, in the order
// they failed. One being tried again (converting once more) keeps its place, so a retry that
// fails again stays where it was.
function failedFinishes() {
  const out = [];
  for (const id of state.failedFinishes) {
    const r = state.recs.get(id);
    if (r && !r.active && r.status === "failed") out.push(r);
    else if (r && r.active && r.status === "converting") out.push(r);
    else state.failedFinishes.delete(id); // finished after all, or trashed
  }
  return out;
}

// The card of a recording that didn't finish: why, when a later try failed again, where the
// parts are, how to see them and another try at finishing it. While it is tried again it is a
// converting card in the same place.
function failedCard(r, now) {
  if (r.active) return card(r, now);
  const name = r.channel_display || r.channel || "";
  const hash = nameHash(name);
  const title = r.title || "Untitled stream";
  const id = esc(r.id);
  const { cause, when, next, parts, again } = failureLines(r, now);
  const site = esc(siteName(r.platform)) + (isExperimental(r.platform) ? " (experimental)" : "");
  return `<article class="rec-card failed" data-id="${id}" data-kind="failed"${floorStyle(r.id)} tabindex="-1" data-focus="card:${id}" aria-label="${esc(name)}">
    <div class="thumb" style="background:var(--thumb-${hash % 4})">${backdrop(hash % 3)}
      <span class="pill status warn">DIDN'T FINISH</span><span class="clock mono">${clock(r.video_secs)}</span></div>
    <div class="card-body">
      <header class="card-head">${avatar(name)}<div class="who"><div class="name">${esc(name)}</div>
        <div class="sub muted" title="${esc(title)}">${site} · ${esc(title)}</div></div></header>
      <div class="failure" role="alert"><p class="warn-text">${esc(cause)}</p>` +
    `${when ? `<p>${esc(when)}</p>` : ""}${next ? `<p class="muted">${esc(next)}</p>` : ""}</div>
      <div class="failure-actions">` +
    (again ? `<button type="button" class="button small" data-act="finish-again" data-id="${id}" data-focus="again:${id}" ` +
      `aria-label="${esc(`Try again to finish ${name}`)}">Try again</button>` : "") +
    (parts ? `<button type="button" class="button small" data-act="show-parts" data-id="${id}" data-focus="parts:${id}">Show parts in folder</button>` : "") +
    `<button type="button" class="button small" data-act="dismiss-failed" data-id="${id}" data-focus="dismiss:${id}" ` +
    `aria-label="${esc(`Dismiss, ${name}`)}">Dismiss</button></div>${partsNote(r)}
    </div></article>`;
}

// While the pointer is over the cards, the cards drawn whose recording is saved since: each
// stays in its place, saying so, until the pointer leaves. A card that left would bring the next
// card's Stop under a pointer that may click again.
function savedInPlace() {
  if (!pointerIn) return [];
  const out = [];
  for (const key of drawnOrder) {
    const r = state.recs.get(key);
    if (r && !r.active && r.status !== "failed") out.push(r);
  }
  return out;
}

// The cards in the order to draw ({key, draw}): as the state has them, or, while the pointer is
// over them, in the order they had, new ones after them.
function placed(items) {
  if (!pointerIn || !$("rec-grid")) return items;
  const byKey = new Map(items.map((item) => [item.key, item]));
  const out = [];
  for (const key of drawnOrder) {
    const item = byKey.get(key);
    if (item) {
      out.push(item);
      byKey.delete(key);
    }
  }
  return [...out, ...byKey.values()];
}

function jobsRegion() {
  const { jobs, pending } = state;
  if (jobs.length === 0 && pending.length === 0) return "";
  const anyDone = jobs.some((j) => j.status !== "working");
  let html = `<div class="section-head"><h2>Saving</h2>` +
    (anyDone ? `<button type="button" class="link" data-act="clear-jobs" data-focus="clear-jobs">Clear finished</button>` : "") +
    `</div><div class="jobs">`;
  for (const p of pending) {
    html += `<div class="job card"><div class="job-title" title="${esc(p.title)}">${esc(p.title)}</div>
      <div class="muted">${esc(p.channel_display)} · Cut <span class="mono">${clock(p.start)}–${clock(p.end)}</span></div>
      <div class="muted">Saves when the stream ends</div>
      <button type="button" class="button small" data-act="cancel-pending" data-id="${esc(p.id)}" data-focus="cancel:${esc(p.id)}">Cancel</button></div>`;
  }
  for (const j of jobs) {
    const kind = j.kind === "clip" ? "Clip" : j.kind === "keep" ? "Kept from rewind" : "Cut";
    const secs = j.secs > 0 ? ` · ${duration(j.secs)}` : "";
    let body = "";
    if (j.status === "working") {
      body = `<div class="muted">${esc(j.step)}</div>${progressBar(j.progress ?? null, `Saving ${j.title || ""}`)}`;
    } else if (j.status === "done") {
      body = `<div>Saved${j.chat_messages !== undefined && j.chat_messages !== null ? ` · ${count(j.chat_messages)} chat messages` : ""}</div>` +
             (j.note ? `<div class="muted">${esc(j.note)}</div>` : "") +
             (j.video_path ? `<button type="button" class="button small" data-act="show-job" data-id="${esc(j.id)}" data-focus="show:${esc(j.id)}">Show</button>` : "");
    } else {
      // A refused span is refused again: the cut dialog opens on it to change it instead.
      let again = "";
      if (j.change_span && hooks.canChangeSpan(j.id))
        again = `<button type="button" class="button small" data-act="change-span" data-id="${esc(j.id)}" data-focus="span:${esc(j.id)}">Change times</button>`;
      else if (state.jobReqs.has(j.id))
        again = `<button type="button" class="button small" data-act="retry-job" data-id="${esc(j.id)}" data-focus="retry:${esc(j.id)}">Try again</button>`;
      // A failed job may still leave a video (one kept under a name of its own): shown as a
      // saved one is.
      const show = j.video_path ? `<button type="button" class="button small" data-act="show-job" data-id="${esc(j.id)}" data-focus="show:${esc(j.id)}">Show</button>` : "";
      body = `<div class="warn-text">${esc(j.error || "Didn't work")}</div>${again}${show}`;
    }
    html += `<div class="job card" data-job="${esc(j.id)}" data-focus="job:${esc(j.id)}" tabindex="-1"><div class="job-title" title="${esc(j.title)}">${esc(j.title)}</div>
      <div class="muted">${esc(j.channel_display)} · ${kind}${secs}</div>${body}</div>`;
  }
  return html + `</div>`;
}

export function fillPage(now = Date.now()) {
  fill($("setup"), setupCard());
  fillForm();
  const failed = failedFinishes();
  const retried = new Set(failed.map((r) => r.id));
  // A card that didn't finish while Home showed it stays where it was among the recordings, so
  // nothing moves under the user; once Home is drawn anew (another page and back) the cards that
  // didn't finish are drawn apart, under a head of their own.
  if (sleptOnHome) {
    sleptOnHome = false;
    drawnOrder = drawnOrder.filter((key) => !failedUnseen(key));
  }
  const inPlace = failed.filter((r) => drawnOrder.includes(String(r.id)));
  const apart = failed.filter((r) => !drawnOrder.includes(String(r.id)));
  const list = running().filter((r) => !retried.has(r.id));
  for (const id of [...stopping]) {
    const r = state.recs.get(id);
    if (!r || !r.active || r.status === "converting") stopping.delete(id);
  }
  // The count is of recordings capturing, as the tray's: a card being turned into an MP4, or one
  // that didn't finish, is on the list but no longer records.
  const capturing = list.filter((r) => r.status !== "converting").length;
  // Cards of recordings that didn't finish alone are no recordings in progress.
  const onlyFailed = list.length === 0 && inPlace.length > 0;
  $("rec-head").textContent = onlyFailed ? "Didn't finish" : "You're recording";
  $("rec-count").textContent = String(capturing);
  $("rec-count").hidden = onlyFailed;
  for (const id of [...quietSince.keys()]) if (!state.recs.get(id)?.active) quietSince.delete(id);
  const region = $("recs");
  const held = heldCard();
  const items = placed([...list.map((r) => ({ key: String(r.id), draw: () => card(r, now) })),
                        ...inPlace.map((r) => ({ key: String(r.id), draw: () => failedCard(r, now) })),
                        ...savedInPlace().map((r) => ({ key: String(r.id), draw: () => card(r, now) }))]);
  drawnOrder = items.map((item) => item.key);
  if (items.length === 0) {
    cardFloors.clear();
    fill(region, `<div class="card empty"><p class="empty-title">Nothing recording right now.</p>` +
      `<p class="muted">Paste a link above, or add channels to your watch list and they'll be recorded by themselves.</p></div>`);
  } else {
    if (!$("rec-grid")) {
      region.innerHTML = `<div class="rec-grid" id="rec-grid"></div>`;
      region.__html = null;
    }
    // The floors first: a card changing kind is drawn with its least height.
    keepCardFloors(new Set([...drawnOrder, ...apart.map((r) => String(r.id))]));
    reconcile($("rec-grid"), items.map((item) => ({ key: item.key, html: item.draw() })));
  }
  fillApart(apart, now);
  keepCardFocus(held);
  noteStopSpots(now);
  fill($("jobs"), jobsRegion());
  checkFollowed();
  scheduleQuiet(now);
}

// Whether the card drawn under `key` shows a recording that failed since it was drawn.
function failedUnseen(key) {
  const r = state.recs.get(key);
  if (!r || r.active || r.status !== "failed") return false;
  const drawn = [...document.querySelectorAll("#rec-grid .rec-card")].find((el) => el.dataset.id === key);
  return Boolean(drawn) && drawn.dataset.kind !== "failed";
}

// The cards of recordings that didn't finish, apart from the recordings, under their own head.
function fillApart(apart, now) {
  const region = $("failed");
  if (apart.length === 0) {
    fill(region, "");
    return;
  }
  if (!$("failed-grid")) {
    region.innerHTML = `<div class="section-head"><h2>Didn't finish</h2></div><div class="rec-grid" id="failed-grid"></div>`;
    region.__html = null;
  }
  reconcile($("failed-grid"), apart.map((r) => ({ key: String(r.id), html: failedCard(r, now) })));
}

// Cuts started from the cut dialog, followed until their row has been in view: the jobs list
// is at the foot of Home, often below the fold. While the row is out of view a line in the
// toast stack says how the cut goes, with "Show", which brings the row into view. A row already
// in view is left as it is: nothing moves. Job id → {arrived, note, timer}.
const followed = new Map();
// Enough of a row to read its title and its first line.
const kSeenPx = 48;
let scrollWired = false;
let scrollFrame = 0;

// The minutes "Save the last N minutes" keeps: the setting, 5 when it isn't written.
function lastMinutes() {
  const n = Number(state.settings && state.settings.last_minutes);
  return Number.isInteger(n) && n >= 1 && n <= 60 ? n : 5;
}

function lastMinutesText(n) {
  return n === 1 ? "Save the last minute" : `Save the last ${n} minutes`;
}

// Marks the recording at this moment; its card says where.
function markRecording(id) {
  const r = state.recs.get(id);
  const name = (r && (r.channel_display || r.channel)) || "this recording";
  bridge.invoke("mark_recording", { id }).then(
    (made) => sayOnCard(id, `Marked ${name} at ${clock(made && made.video_secs)}`),
    (e) => (cardOf(id) ? sayOnCard(id, String(e), true) : warn(e)));
}

// The window's key for a mark: M on Home marks the one recording capturing, or the recording
// whose card holds the focus when several are.
export function markKey(event) {
  if (event.key !== "m" && event.key !== "M") return false;
  if (event.ctrlKey || event.altKey || event.metaKey || event.repeat) return false;
  const target = event.target;
  if (target && (target.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName))) return false;
  if (state.page !== "home") return false;
  const live = [...state.recs.values()].filter((r) => r.active && kindOf(r) === "live" && r.status !== "starting");
  const focused = target && target.closest ? target.closest("#rec-grid .rec-card") : null;
  const r = focused ? live.find((x) => String(x.id) === focused.dataset.id) : (live.length === 1 ? live[0] : null);
  if (!r) {
    if (live.length > 1) toast("Several recordings are running: choose Mark on the card of the one to mark.");
    return live.length > 1;
  }
  markRecording(String(r.id));
  return true;
}

export function followJob(id) {
  if (id === null || id === undefined) return;
  followed.set(String(id), { arrived: false, note: null, timer: null });
  checkFollowed();
}

function jobRow(id) {
  return [...document.querySelectorAll("#jobs [data-job]")].find((el) => el.dataset.job === id) || null;
}

function cardOf(id) {
  return [...document.querySelectorAll(kCards)].find((el) => el.dataset.id === id) || null;
}

function rowInView(id) {
  return inView(state.page === "home" && !document.hidden ? jobRow(id) : null);
}

function inView(row) {
  if (!row) return false;
  const r = row.getBoundingClientRect();
  const m = $("main").getBoundingClientRect();
  const shown = Math.min(r.bottom, m.bottom, window.innerHeight) - Math.max(r.top, m.top, 0);
  return shown >= Math.min(r.height, kSeenPx);
}

function unfollow(id) {
  const f = followed.get(id);
  if (!f) return;
  clearTimeout(f.timer);
  f.note?.remove();
  followed.delete(id);
}

// After each drawing and each scroll: a followed row in view is seen and let go; one out of view
// has its line, which says how the cut goes. A saved cut's line leaves after 7 s like a toast;
// a failed one stays until its row, which says why, is seen.
export function checkFollowed() {
  checkFailed();
  for (const [id, f] of [...followed]) {
    const job = state.jobs.find((j) => j.id === id);
    if (!job) {
      if (f.arrived) unfollow(id); // cleared from the list
      continue;
    }
    f.arrived = true;
    if (rowInView(id)) {
      unfollow(id);
      continue;
    }
    const text = job.status === "done" ? "Your cut is saved." :
      job.status === "failed" ? "Your cut didn't work." : "Saving your cut…";
    const bad = job.status === "failed";
    if (f.note) f.note.set(text, bad);
    else f.note = stayingToast(text, { warn: bad, inFlow: true, buttons: [["Show", () => showJob(id)]] });
    if (job.status === "done" && !f.timer) f.timer = setTimeout(() => unfollow(id), 7000);
  }
}

function dropFailed(id) {
  state.newFailures.delete(id);
  failedNotes.get(id)?.remove();
  failedNotes.delete(id);
}

// A recording whose finish failed is told where the user is until its card has been in view: a
// line in the toast stack with "Show", which brings the card into view on Home. The card itself
// says why and what next.
function checkFailed() {
  for (const id of failedNotes.keys()) if (!state.newFailures.has(id)) dropFailed(id);
  for (const id of [...state.newFailures]) {
    const r = state.recs.get(id);
    if (!r || r.status !== "failed" || !state.failedFinishes.has(id)) {
      dropFailed(id);
      continue;
    }
    if (cardInView(id)) {
      dropFailed(id);
      continue;
    }
    if (failedNotes.has(id)) continue;
    const name = r.channel_display || r.channel || "";
    failedNotes.set(id, stayingToast(`The recording of ${name} didn't finish.`,
                                     { warn: true, inFlow: true, buttons: [["Show", () => showCard(id)]] }));
  }
}

// The recording's card on the page shown: on Home, or on the Library, which says why on its
// card as well. Null on other pages and while hidden.
function shownCard(id) {
  if (document.hidden) return null;
  if (state.page === "home") return cardOf(id);
  if (state.page !== "library") return null;
  return [...document.querySelectorAll("#lib-grid .rec-card")].find((el) => el.dataset.id === id) || null;
}

function cardInView(id) {
  return inView(shownCard(id));
}

// Brings the recording's card into view, with the focus on it: the Library's when the Library
// is shown and holds it, else Home's.
function showCard(id) {
  dropFailed(id);
  if (!shownCard(id) && state.page !== "home") hooks.go("home");
  const card = shownCard(id);
  if (!card) return;
  // A Library card takes no focus itself: its first button does.
  const target = card.hasAttribute("tabindex") ? card : card.querySelector("button:not([disabled])") || card;
  target.focus({ preventScroll: true });
  const still = window.matchMedia("(prefers-reduced-motion: reduce)").matches;
  if (state.page === "library") bringIntoView(card, still ? "auto" : "smooth");
  else card.scrollIntoView({ block: "nearest", behavior: still ? "auto" : "smooth" });
}

// Brings a followed cut's row into view, on Home, with the focus on it.
function showJob(id) {
  unfollow(id);
  if (state.page !== "home") hooks.go("home");
  const row = jobRow(id);
  if (!row) return;
  row.focus({ preventScroll: true });
  const still = window.matchMedia("(prefers-reduced-motion: reduce)").matches;
  row.scrollIntoView({ block: "nearest", behavior: still ? "auto" : "smooth" });
}

// The card holding the focus, and its place among the cards; null when none does.
function heldCard() {
  const active = document.activeElement;
  const held = active && active.closest ? active.closest(kCards) : null;
  if (!held) return null;
  return { id: held.dataset.id, index: [...held.parentElement.children].indexOf(held) };
}

// A card that held the focus keeps it, on the card itself when the focused control went with
// the redraw (the chat switch goes once the recording converts). A card that left gives it to
// the card now in its place, or to the page when none is left, so Tab and Enter go on from there.
function keepCardFocus(held) {
  if (!held) return;
  const active = document.activeElement;
  if (active && active !== document.body && active.isConnected) return;
  const cards = [...document.querySelectorAll(kCards)];
  const same = cards.find((c) => c.dataset.id === held.id);
  const next = same || cards[Math.min(held.index, cards.length - 1)];
  if (next) next.focus({ preventScroll: true });
  else $("main")?.focus({ preventScroll: true });
}

// Shows `text` over the card's picture for 4 s, or 7 s for a warning, in place of the line it
// showed.
function sayOnCard(id, text, bad = false) {
  const key = String(id);
  clearTimeout(cardLines.get(key)?.timer);
  const timer = setTimeout(() => {
    cardLines.delete(key);
    hooks.render();
  }, bad ? 7000 : 4000);
  const r = state.recs.get(key);
  cardLines.set(key, { text, bad, kind: r ? kindOf(r) : null, timer });
  hooks.render();
}

// A button seen for the first time counts as steady: only a move makes it wait.
function noteStopSpots(now) {
  const main = $("main");
  const origin = main.getBoundingClientRect();
  const seen = new Set();
  for (const button of document.querySelectorAll('#rec-grid [data-act="stop"]')) {
    const box = button.getBoundingClientRect();
    const x = Math.round(box.left - origin.left + main.scrollLeft);
    const y = Math.round(box.top - origin.top + main.scrollTop);
    const id = button.dataset.id;
    seen.add(id);
    const spot = stopSpots.get(id);
    if (!spot) stopSpots.set(id, { x, y, since: -Infinity });
    else if (spot.x !== x || spot.y !== y) stopSpots.set(id, { x, y, since: now });
  }
  for (const id of [...stopSpots.keys()]) if (!seen.has(id)) stopSpots.delete(id);
}

function movedLately(id, now) {
  const spot = stopSpots.get(id);
  return Boolean(spot) && now - spot.since < kSteadyMs;
}

// Redraws when a quiet chat reaches its 60 s.
function scheduleQuiet(now) {
  clearTimeout(quietTimer);
  let next = Infinity;
  for (const since of quietSince.values()) if (now - since < kQuietMs) next = Math.min(next, since + kQuietMs);
  if (next !== Infinity) quietTimer = setTimeout(() => state.page === "home" && hooks.render(), next - now + 5);
}

// The window is hidden: the quiet-chat timer stops; the redraw on showing sets it again.
export function sleep() {
  clearTimeout(quietTimer);
  quietTimer = null;
  sleptOnHome = true;
}

export async function act(name, el, event) {
  const id = el.dataset.id;
  switch (name) {
    case "paste-chat":
      state.pasteChat = !state.pasteChat;
      fillForm();
      return true;
    case "install-tools":
      hooks.installTools(false);
      return true;
    case "setup-dismiss":
      state.toolsFailure = null;
      hooks.render();
      $("setup")?.querySelector('[data-focus="setup-install"]')?.focus();
      return true;
    case "stop": {
      // Every press of Stop stops, or says why it doesn't.
      const r = state.recs.get(id);
      const name = (r && (r.channel_display || r.channel)) || "this recording";
      if (r && (!r.active || r.status === "converting")) {
        bridge.log("info", `a click on Stop of ${id} asked nothing: it is ${r.active ? "being saved" : "saved"}`);
        sayOnCard(id, r.active ? `${name} is being saved. It's in your Library once it's done.`
                               : `${name} is saved. It's in your Library.`);
        return true;
      }
      if (stopping.has(id)) {
        bridge.log("info", `a click on Stop of ${id} asked nothing more: it is stopping already`);
        sayOnCard(id, `Stopping ${name}. It's saved once the recording tools let go of it.`);
        return true;
      }
      // detail is 0 for Enter and space: the focus doesn't jump to another card.
      if (event && event.detail > 0 && movedLately(id, Date.now())) {
        bridge.log("info", `a click on Stop of ${id} was ignored: the button had just moved under the pointer`);
        sayOnCard(id, `That Stop had just moved under the pointer, so ${name} goes on recording. Click Stop again to stop it.`);
        return true;
      }
      // The Stop can do nothing more: the focus goes to the card, which keeps it as the card
      // changes and hands it on when the card leaves.
      if (document.activeElement === el) el.closest(".rec-card")?.focus({ preventScroll: true });
      stopping.add(id);
      el.setAttribute("aria-disabled", "true");
      bridge.invoke("stop_recording", { id }).catch((e) => {
        stopping.delete(id);
        if (cardOf(id)) sayOnCard(id, String(e), true);
        else warn(e);
      });
      return true;
    }
    case "rec-chat": {
      const on = el.getAttribute("aria-checked") !== "true";
      el.setAttribute("aria-checked", on ? "true" : "false");
      try {
        await bridge.invoke("set_chat", { id, on });
      } catch (e) {
        el.setAttribute("aria-checked", on ? "false" : "true");
        warn(e);
      }
      return true;
    }
    case "choose-time":
      hooks.openCut(id);
      return true;
    case "rec-mark":
      markRecording(id);
      return true;
    case "rec-last":
      bridge.invoke("save_last_minutes", { id }).then((cut) => {
        if (cut && cut.said) toast(cut.said);
        followJob(cut && cut.job);
      }, (e) => (cardOf(id) ? sayOnCard(id, String(e), true) : warn(e)));
      return true;
    case "keep":
      bridge.invoke("cut_recording", { id, req: { keep_buffer: true } })
        .then(() => toast("Keeping the rewind buffer…"), warn);
      return true;
    case "cancel-pending":
      bridge.invoke("cancel_pending", { id }).then(() => hooks.reload(), warn);
      return true;
    case "clear-jobs":
      bridge.invoke("clear_jobs", {}).then(() => {
        state.jobs = state.jobs.filter((j) => j.status === "working");
        hooks.render();
      }, warn);
      return true;
    case "show-parts": {
      const r = state.recs.get(id);
      if (r && r.parts_path) showParts(id, r.parts_path, hooks.render);
      return true;
    }
    case "copy-parts": {
      const r = state.recs.get(id);
      if (r && r.parts_path) copyParts(id, r.parts_path, hooks.render);
      return true;
    }
    case "close-parts":
      closeParts(id, hooks.render);
      return true;
    case "finish-again":
      finishAgain(id, el);
      return true;
    case "dismiss-failed":
      state.failedFinishes.delete(id);
      state.partsNotes.delete(id);
      hooks.render();
      $("paste-url")?.focus();
      return true;
    case "show-job": {
      const job = state.jobs.find((j) => j.id === id);
      if (job && job.video_path) bridge.reveal(job.video_path).catch(warn);
      return true;
    }
    case "change-span":
      hooks.changeSpan(id, state.jobs.find((j) => j.id === id)?.error ?? null);
      return true;
    case "retry-job": {
      const req = state.jobReqs.get(id);
      if (!req) return true;
      bridge.invoke("cut_past", { req }).then((jobId) => {
        if (jobId !== null && jobId !== undefined) state.jobReqs.set(String(jobId), req);
      }, warn);
      return true;
    }
    default:
      return false;
  }
}
