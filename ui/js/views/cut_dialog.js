// The cut dialog: a start and an end for a past broadcast (cut_past) or a running recording
// (cut_recording). A recording on the stream's clock asks plan_cut where the range would come
// from, 450 ms after the last edit; an answer for older times or a closed dialog is dropped.
import * as bridge from "../bridge.js";
import { esc } from "../escape.js";
import { fieldTime, openPast, openRec, saveRule, validate } from "../cut_model.js";
import { clock, dayLabel, nameHash, siteName } from "../formats.js";
import { backdrop } from "../icons.js";
import { state } from "../state.js";
import { $, keepFocusInView, switchButton, toast } from "../ui.js";
import { closeButton } from "./moments.js";

let hooks = { reload: () => {}, quality: () => null, followJob: () => {} };
let planTimer = null;
// What each job this dialog started asked for, by job id, so that a span the job refused can be
// changed: the broadcast or the recording, the span sent and the options.
const sent = new Map();

export function setHooks(h) {
  hooks = { ...hooks, ...h };
}

function show(cut, error = null) {
  clearTimeout(planTimer);
  state.cut = { ...cut, error, busy: false, plan: null, planKey: null };
  $("cut").hidden = false;
  draw();
  restartPlan();
  $("cut-start")?.focus();
}

export function openForPast(info) {
  show(openPast(info || {}));
}

export function openForRecording(id) {
  const r = state.recs.get(id);
  if (r) show(openRec(r));
}

// Whether the dialog can open again on the span a job asked for: always for a past broadcast,
// for a recording while it runs.
export function canChangeSpan(jobId) {
  const asked = sent.get(String(jobId));
  return Boolean(asked) && (asked.kind === "past" || Boolean(state.recs.get(asked.id)?.active));
}

// Opens the dialog on the span a job asked for, with why it was refused in the error line.
export function openForJob(jobId, why = null) {
  if (!canChangeSpan(jobId)) return;
  const asked = sent.get(String(jobId));
  const cut = asked.kind === "past" ? openPast(asked.info) : openRec(state.recs.get(asked.id));
  show({ ...cut, start: fieldTime(asked.a), end: fieldTime(asked.b),
         ...(asked.kind === "past" ? { exact: asked.exact, chat: asked.chat } : {}) }, why);
}

export function close() {
  const cut = state.cut;
  if (!cut) return;
  clearTimeout(planTimer);
  state.cut = null;
  $("cut").hidden = true;
  $("cut-card").innerHTML = "";
  // The focus goes back where it came from without moving the page: WebKit reveals a focused
  // element at the next layout, by which time a saved cut's line under the page may have taken
  // room from Home, and it would scroll Home under the pointer.
  // Where that place stands behind the strip under the page, the focus goes where it shows.
  if (cut.kind === "rec") {
    const button = [...document.querySelectorAll('[data-act="choose-time"]')].find((b) => b.dataset.id === cut.id);
    button?.focus({ preventScroll: true });
  } else {
    $("paste-url")?.focus({ preventScroll: true });
  }
  keepFocusInView();
}

function headLine(cut) {
  if (cut.kind === "rec") {
    const r = state.recs.get(cut.id) || {};
    return `${esc(r.channel_display || r.channel || "")} · ${cut.streamClock ? "stream time" : "recording time"}`;
  }
  const i = cut.info;
  let line = `${esc(i.channel_display || "")} · ${esc(siteName(i.platform))}`;
  if (i.started_at) line += ` · ${esc(dayLabel(i.started_at))}`;
  if (i.duration > 0) line += ` · ${clock(i.duration)}`;
  return line;
}

function source(cut) {
  const i = cut.info;
  const hash = nameHash(i.channel_display || "");
  // Only a data: picture: the page loads no remote image.
  const picture = typeof i.thumbnail === "string" && i.thumbnail.startsWith("data:")
    ? `<img class="thumb-img" src="${esc(i.thumbnail)}" alt="" referrerpolicy="no-referrer">` : backdrop(hash % 3);
  return `<div class="cut-source"><span class="thumb" style="background:var(--thumb-${hash % 4})">${picture}</span>` +
    `<p class="cut-title" title="${esc(i.title || "")}">${esc(i.title || "")}</p></div>`;
}

function options(cut) {
  const i = cut.info;
  const mode = (value, label, tip) =>
    `<button type="button" class="chip" data-act="c-mode" data-exact="${value ? 1 : 0}" title="${tip}" ` +
    `aria-pressed="${cut.exact === value ? "true" : "false"}">${label}</button>`;
  const chat = i.chat_available
    ? `<div class="chat-toggle"><span aria-hidden="true">Chat</span>${switchButton({ on: cut.chat, label: "Save chat for these seconds", act: "c-chat" })}</div>`
    : `<p class="small muted">${esc(i.chat_note || "No chat replay")}</p>`;
  return `<div class="cut-options"><div class="chips" role="group" aria-label="Cut mode">` +
    mode(false, "Fast", "Cuts at the nearest keyframe. No quality loss.") +
    mode(true, "Exact", "Frame-accurate. Re-encodes only the first and last second or two.") + `</div>` +
    `<p class="small muted">${cut.exact ? "To the frame, a little slower" : "May start a few seconds early"}</p>${chat}` +
    (i.expiry_note ? `<p class="small muted">${esc(i.expiry_note)}</p>` : "") + `</div>`;
}

function recNote(cut) {
  const from = cut.held !== undefined && cut.held !== null ? cut.held : cut.min;
  let text = `Your recording: ${clock(from)}–${clock(cut.max)}`;
  if (cut.min < cut.held) text += ` · earlier from ${esc(siteName(cut.platform))}`;
  return `<p class="small muted">${text}</p>` +
    (cut.streamClock ? `<p class="small" id="cut-plan" aria-live="polite"></p>` : "");
}

function draw() {
  const cut = state.cut;
  if (!cut) return;
  const field = (id, label, value) =>
    `<label class="time-field"><span class="label small">${label}</span><input id="${id}" class="field mono" type="text" ` +
    `inputmode="numeric" autocomplete="off" spellcheck="false" value="${esc(value)}" data-field="${label.toLowerCase()}"></label>`;
  $("cut-card").innerHTML = `<div class="dialog-head"><div><h2 id="cut-title">${cut.kind === "past" ? "Save a cut" : "Choose time"}</h2>` +
    `<p class="muted small">${headLine(cut)}</p></div>${closeButton("c-close")}</div>` +
    (cut.kind === "past" ? source(cut) : "") +
    `<div class="times">${field("cut-start", "Start", cut.start)}<span class="arrow" aria-hidden="true">→</span>${field("cut-end", "End", cut.end)}</div>` +
    `<div id="cut-extra">${cut.kind === "past" ? options(cut) : recNote(cut)}</div>` +
    `<p class="warn-text small" id="cut-error"></p>` +
    `<button type="button" class="button primary" id="cut-save" data-act="c-save">Save cut</button>`;
  update();
}

// The parts that follow the fields: the button, the error line and the plan line.
function update() {
  const cut = state.cut;
  if (!cut) return;
  const v = validate(cut);
  const rule = saveRule(cut);
  const button = $("cut-save");
  button.textContent = rule.label;
  button.disabled = !rule.enabled;
  const error = $("cut-error");
  const reason = cut.error || v.error || "";
  if (error.textContent !== reason) error.textContent = reason;
  // The reason line keeps the most lines it has held since the dialog opened: the button under
  // it holds still when a two-line reason goes.
  const height = Math.ceil(error.getBoundingClientRect().height);
  if (height > (cut.reasonFloor || 0)) {
    cut.reasonFloor = height;
    error.style.minHeight = `${height}px`;
  }
  const plan = $("cut-plan");
  if (plan) {
    const text = v.error ? "" : cut.plan ? cut.plan.line || "" : "Checking where it comes from…";
    if (plan.textContent !== text) plan.textContent = text;
    plan.classList.toggle("warn-text", Boolean(cut.plan && !cut.plan.all_now));
  }
}

function restartPlan() {
  const cut = state.cut;
  clearTimeout(planTimer);
  if (!cut || cut.kind !== "rec" || !cut.streamClock) return;
  cut.plan = null;
  cut.planKey = null;
  update();
  const v = validate(cut);
  if (v.error) return;
  planTimer = setTimeout(() => {
    const key = `${v.a}-${v.b}`;
    cut.planKey = key;
    const answer = (plan) => {
      if (state.cut !== cut || cut.planKey !== key) return;
      cut.plan = plan;
      update();
    };
    bridge.invoke("plan_cut", { id: cut.id, start: v.a, end: v.b }).then(answer,
      (e) => answer({ line: String(e), all_now: false, reachable: null, after_end: false }));
  }, 450);
}

export function typed(el) {
  const cut = state.cut;
  if (!cut || !el.dataset.field) return;
  cut[el.dataset.field] = el.value;
  cut.error = null;
  update();
  restartPlan();
}

async function save() {
  const cut = state.cut;
  if (!cut || cut.busy) return;
  const rule = saveRule(cut);
  if (!rule.enabled) {
    update();
    return;
  }
  cut.busy = true;
  cut.error = null;
  update();
  try {
    // The job to follow on Home; a cut that waits for the stream's end has none yet.
    let jobId = null;
    if (cut.kind === "past") {
      const req = { url: cut.info.url, platform: cut.info.platform, start: rule.range[0], end: rule.range[1],
                    mode: cut.exact ? "exact" : "fast", chat: Boolean(cut.chat), quality: hooks.quality() };
      jobId = await bridge.invoke("cut_past", { req });
      if (jobId !== null && jobId !== undefined) {
        state.jobReqs.set(String(jobId), req);
        sent.set(String(jobId), { kind: "past", info: cut.info, a: req.start, b: req.end, exact: cut.exact,
                                  chat: cut.chat });
      }
    } else {
      const answer = await bridge.invoke("cut_recording", {
        id: cut.id, req: { start: rule.range[0], end: rule.range[1], stream_clock: cut.streamClock, after_end: rule.afterEnd },
      });
      if (rule.afterEnd) {
        toast("Will be saved when the stream ends.");
        Promise.resolve(hooks.reload()).catch(() => {});
      } else {
        jobId = answer;
        if (jobId) sent.set(String(jobId), { kind: "rec", id: cut.id, a: rule.range[0], b: rule.range[1] });
      }
    }
    if (state.cut === cut) close();
    hooks.followJob(jobId);
  } catch (e) {
    if (state.cut !== cut) return;
    cut.busy = false;
    cut.error = String(e);
    update();
  }
}

export function act(name, el) {
  const cut = state.cut;
  if (!cut) return false;
  switch (name) {
    case "c-close":
      close();
      return true;
    case "c-save":
      save();
      return true;
    case "c-mode":
      cut.exact = el.dataset.exact === "1";
      redrawKeeping();
      return true;
    case "c-chat":
      cut.chat = !cut.chat;
      redrawKeeping();
      return true;
    default:
      return false;
  }
}

function redrawKeeping() {
  const focused = document.activeElement;
  const key = focused && focused.dataset ? focused.dataset.act + (focused.dataset.exact || "") : "";
  $("cut-extra").innerHTML = options(state.cut);
  const again = [...$("cut-extra").querySelectorAll("[data-act]")].find((el) => el.dataset.act + (el.dataset.exact || "") === key);
  again?.focus();
}

export function enter() {
  save();
}
