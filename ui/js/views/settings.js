// Settings: the eleven rows (theme, folders, file names with their preview, quality, the
// switches, auto-delete with its preview, the tools), the site table refreshed while the page
// is shown, and the about line. Every change is sent at once; the answer replaces the page's
// copy of the settings. A refused change also stays under its row until the next change there.
import * as bridge from "../bridge.js";
import { keepRunningRow, startLine } from "../desktop_model.js";
import { esc } from "../escape.js";
import { kQualities } from "../formats.js";
import { state, toolsReady } from "../state.js";
import { aboutLine, chatSubtitles, checkState, kDefaultPattern, kTokens, previewLine, ruleNumber, saveButton }
  from "../settings_model.js";
import { $, fill, switchButton, toast, warn } from "../ui.js";

let hooks = { render: () => {}, reload: () => {} };
let nameTimer = null;
let adTimer = null;
let sitesTimer = null;
let adAsked = 0;
let nameAsked = 0;
// Refusals shown under their rows: folder, pattern, start, autodelete.
const rowErrors = {};

export function setHooks(h) {
  hooks = { ...hooks, ...h };
}

const shown = () => state.page === "settings" && $("set-rows");
const copyRules = (r) => (r ? { ...r } : { enabled: false });

export function markup() {
  return `<section class="page settings">
  <h1 class="title">Settings</h1>
  <p class="lede muted">Your recordings stay on your computer. Kavre only contacts the streaming sites, its tool downloads and, for Twitch chat, three emote services (7TV, BetterTTV, FrankerFaceZ).</p>
  <div class="card settings-list" id="set-rows"></div>
  <h2 class="group">Site status</h2>
  <p class="muted">Whether each part last worked, per site. If a site changes how it works, it shows up here first.</p>
  <div class="site-table" id="site-table"></div>
  <p class="about muted small" id="about"></p>
</section>`;
}

export function mount() {
  const s = state.settings || {};
  state.nameDraft = s.naming_pattern || "";
  state.namePreview = "";
  state.adDraft = copyRules(s.auto_delete);
  state.adPreview = null;
  for (const k of Object.keys(rowErrors)) delete rowErrors[k];
  scheduleName();
  scheduleCleanup();
  startSites();
  readFolderWarning();
  $("set-rows").addEventListener("input", typed);
  // A token chip keeps the caret in the pattern field when clicked.
  $("set-rows").addEventListener("mousedown", (e) => {
    if (e.target.closest('[data-act="s-token"]')) e.preventDefault();
  });
}

// The save folder's warning, read afresh each time Settings opens: the folder may have been
// fixed, or opened to other users, since the page last asked. Only the warning is taken, and only
// while the settings are the ones it was asked for.
function readFolderWarning() {
  const asked = state.settings;
  bridge.invoke("get_state", {}).then((answer) => {
    const fresh = answer && answer.settings;
    if (!fresh || !asked || state.settings !== asked || fresh.save_folder !== asked.save_folder) return;
    if ((fresh.save_folder_warning || null) === (asked.save_folder_warning || null)) return;
    state.settings = { ...asked, save_folder_warning: fresh.save_folder_warning || null };
    if (shown()) hooks.render();
  }, () => {});
}

export function unmount() {
  stopSites();
  clearTimeout(nameTimer);
  clearTimeout(adTimer);
}

// The site table now and every 5 s while the page is shown and the window isn't hidden.
function startSites() {
  stopSites();
  if (document.hidden) return;
  loadSites();
  sitesTimer = setInterval(() => {
    if (state.page !== "settings") stopSites();
    else loadSites();
  }, 5000);
}

function stopSites() {
  clearInterval(sitesTimer);
  sitesTimer = null;
}

// The window is hidden: the site table stops refreshing until it is shown again.
export const sleep = stopSites;
export const wake = startSites;

function scheduleName() {
  clearTimeout(nameTimer);
  nameTimer = setTimeout(async () => {
    const asked = ++nameAsked;
    let answer = "";
    try {
      answer = await bridge.invoke("preview_name", { pattern: state.nameDraft || "" });
    } catch {
      answer = "";
    }
    if (asked !== nameAsked) return;
    state.namePreview = answer || "";
    if (shown()) fillPage();
  }, 150);
}

function scheduleCleanup() {
  clearTimeout(adTimer);
  adTimer = setTimeout(async () => {
    const asked = ++adAsked;
    let answer = null;
    try {
      answer = await bridge.invoke("cleanup_preview", { rules: { ...state.adDraft, enabled: true } });
    } catch {
      answer = null;
    }
    if (asked !== adAsked) return;
    state.adPreview = answer;
    if (shown()) fillPage();
  }, 250);
}

async function loadSites() {
  try {
    state.sites = await bridge.invoke("site_status", {});
  } catch {
    return;
  }
  if (shown()) fillSites();
}

function row(name, description, control, { id = "", error = "" } = {}) {
  const err = error ? `<p class="field-error" id="err-${id}">${esc(error)}</p>` : "";
  return `<div class="setting-row"${id ? ` id="row-${id}"` : ""}><div class="setting-text"><div class="setting-name">${name}</div>` +
    `<div class="muted small">${description}</div>${err}</div><div class="setting-control">${control}</div></div>`;
}

const setSwitch = (key, label, on) =>
  switchButton({ on, label, act: key === "start_with_computer" ? "s-start" : "s-switch", attrs: `data-key="${key}"`,
                 focus: `s:${key}` });

function themeRow(s) {
  const theme = s.theme || "light";
  const buttons = [["light", "Light"], ["dark", "Dark"], ["system", "Match system"]].map(([v, l]) =>
    `<button type="button" class="chip" data-act="s-theme" data-value="${v}" data-focus="theme:${v}" ` +
    `aria-pressed="${theme === v ? "true" : "false"}">${l}</button>`).join("");
  return row("Look", "Light is the default.", `<div class="chips" role="group" aria-label="Theme">${buttons}</div>`);
}

function folderRow(s) {
  const also = (s.library_folders || []).map((p, n) =>
    `<div class="also small"><span class="muted">Also showing recordings from</span> <span class="mono">${esc(p)}</span> ` +
    `<button type="button" class="link" data-act="s-forget" data-n="${n}" data-focus="forget:${n}">Stop showing</button></div>`).join("");
  const control = `<div class="buttons"><button type="button" class="button small" data-act="s-change" data-focus="s-change">Change…</button>` +
    `<button type="button" class="button small" data-act="s-show" data-focus="s-show">Show</button></div>`;
  const shared = s.save_folder_warning ? `<div class="small warn-text" id="folder-warning">${esc(s.save_folder_warning)}</div>` : "";
  return row("Recordings folder", `<span class="mono">${esc(s.save_folder || "")}</span>${shared}${also}`, control,
             { id: "folder", error: rowErrors.folder });
}

function namesRow(s) {
  const tokens = kTokens.map((t) =>
    `<button type="button" class="chip mono" data-act="s-token" data-token="${t}" data-focus="token:${t}">${t}</button>`).join("");
  const control = `<div class="name-editor">
    <input class="field" id="s-pattern" type="text" aria-label="File name pattern" value="${esc(state.nameDraft)}"
      data-act="s-pattern" data-focus="s-pattern" autocomplete="off" spellcheck="false">
    <div class="chips tokens">${tokens}</div>
    <p class="small">Example: <span class="mono" id="s-example">${esc(state.namePreview)}</span></p>
    <div class="buttons"><button type="button" class="button small primary" data-act="s-save-name" data-focus="s-save-name"
      ${state.nameDraft === (s.naming_pattern || "") ? "disabled" : ""}>Save</button>
    <button type="button" class="button small" data-act="s-default" data-focus="s-default">Back to default</button></div></div>`;
  return row("File names", `How new recordings are named. Use "/" to make folders.`, control,
             { id: "pattern", error: rowErrors.pattern });
}

function qualityRow(s) {
  const options = kQualities.map(([v, l]) =>
    `<option value="${v}"${(s.default_quality || "best") === v ? " selected" : ""}>${l}</option>`).join("");
  return row("Default quality", "Used unless a channel says otherwise.",
             `<select class="field small" data-act="s-quality" data-focus="s-quality" aria-label="Default quality">${options}</select>`);
}

// The minutes "Save the last N minutes" keeps, on the tray's menu and the live cards.
const kLastMinutesChoices = [1, 2, 3, 5, 10, 15, 20, 30, 45, 60];
function lastMinutesRow(s) {
  const current = Number(s.last_minutes) || 5;
  const choices = kLastMinutesChoices.includes(current) ? kLastMinutesChoices
    : [...kLastMinutesChoices, current].sort((a, b) => a - b);
  const options = choices.map((n) =>
    `<option value="${n}"${current === n ? " selected" : ""}>${n === 1 ? "1 minute" : `${n} minutes`}</option>`).join("");
  return row("Save the last minutes", "How much \u201cSave the last minutes\u201d keeps, from the tray and the live cards.",
             `<select class="field small" data-act="s-last-minutes" data-focus="s-last-minutes" aria-label="Minutes to save">${options}</select>`);
}

function autoDeleteRow(s) {
  const d = state.adDraft || { enabled: false };
  const line = previewLine(d, state.adPreview);
  const button = saveButton(d, s.auto_delete, state.adPreview);
  const age = Boolean(d.max_age_days);
  const gb = Boolean(d.max_total_gb);
  const control = `<div class="ad-editor">
    <div class="ad-switch">${switchButton({ on: d.enabled, label: "Auto-delete", act: "s-ad-switch", focus: "s-ad-switch" })}
      <span>${d.enabled ? "On" : "Off"}</span></div>
    <div class="ad-rule"><label><input type="checkbox" data-act="s-ad-age" data-focus="s-ad-age"${age ? " checked" : ""}> Older than</label>
      <span class="num-unit"><input class="field small num" type="number" min="1" max="3650" aria-label="Days" data-act="s-ad-days" data-focus="s-ad-days"
        value="${esc(d.max_age_days || 30)}"${age ? "" : " disabled"}> days</span></div>
    <div class="ad-rule"><label><input type="checkbox" data-act="s-ad-gb" data-focus="s-ad-gb"${gb ? " checked" : ""}> When recordings use more than</label>
      <span class="num-unit"><input class="field small num" type="number" min="1" step="1" aria-label="Gigabytes" data-act="s-ad-gbs" data-focus="s-ad-gbs"
        value="${esc(d.max_total_gb || 500)}"${gb ? "" : " disabled"}> GB</span> <span>(oldest go first)</span></div>
    <p class="small ${line.warn ? "warn-text" : "muted"}" id="ad-preview">${esc(line.text)}</p>
    <button type="button" class="button small" data-act="s-ad-save" data-focus="s-ad-save"${button.enabled ? "" : " disabled"}>${esc(button.text)}</button></div>`;
  return row("Auto-delete", `Off unless you turn it on. Files go to the Trash, so you can get them back. Running recordings and ones marked "Keep forever" are never touched.`,
             control, { id: "autodelete", error: rowErrors.autodelete });
}

function subtitlesRow(s) {
  const c = chatSubtitles(s);
  const select = (act, label, value, options) =>
    `<select class="field small" data-act="${act}" data-focus="${act}" aria-label="${label}"${c.enabled ? "" : " disabled"}>` +
    options.map(([v, l]) => `<option value="${v}"${value === v ? " selected" : ""}>${l}</option>`).join("") + `</select>`;
  const control = `<div class="buttons">` +
    switchButton({ on: c.enabled, label: "Chat in any player", act: "s-subs", focus: "s-subs" }) +
    select("s-subs-side", "Chat side", c.side, [["right", "Right side"], ["left", "Left side"]]) +
    select("s-subs-size", "Chat text size", c.size, [["small", "Small"], ["medium", "Medium"], ["large", "Large"]]) +
    `</div>`;
  return row("Chat in any player",
             "Saves the chat beside each video with chat as a subtitle file (.ass), so players such as mpv and VLC show it over the video.",
             control, { id: "subtitles", error: rowErrors.subtitles });
}

function toolsRow() {
  const t = state.tools || {};
  const ready = toolsReady();
  const text = ready ? `streamlink ${esc(t.streamlink || "?")} · yt-dlp ${esc(t.ytdlp || "?")} · ffmpeg`
    : "Not installed yet";
  const button = state.toolsBusy
    ? `<button type="button" class="button small" disabled>Working…</button>`
    : `<button type="button" class="button small" data-act="install-tools" data-update="${ready ? 1 : 0}" data-focus="s-tools">` +
      `${ready ? "Check for updates" : "Get the tools"}</button>`;
  return row("Recording tools", text, button);
}

export function fillPage() {
  const s = state.settings || {};
  const keep = keepRunningRow(state.desktop, s.close_to_tray !== false);
  fill($("set-rows"), [
    themeRow(s), folderRow(s), namesRow(s), qualityRow(s), lastMinutesRow(s),
    row("Save chat by default", "For links you paste. Watch list channels have their own switch.",
        setSwitch("save_chat_default", "Save chat by default", s.save_chat_default)),
    row("Clips play everywhere", "Converts newer-format (HEVC) clips to H.264. Slower; off keeps the original.",
        setSwitch("clips_to_h264", "Clips play everywhere", s.clips_to_h264)),
    subtitlesRow(s),
    row("Start with my computer", startLine(state.desktop, Boolean(s.start_with_computer)),
        setSwitch("start_with_computer", "Start with my computer", s.start_with_computer), { id: "start", error: rowErrors.start }),
    row(keep.name, keep.text, keep.toggle ? setSwitch("close_to_tray", keep.name, s.close_to_tray) : ""),
    row("Notifications", "Tell me when a recording starts by itself.",
        setSwitch("notifications", "Notifications", s.notifications)),
    row("Fill from the archive", "When a Twitch or Kick recording started late or lost time to an outage, " +
        "fetch the missing minutes from the site's past broadcast.",
        setSwitch("fill_from_archive", "Fill from the archive", s.fill_from_archive !== false)),
    autoDeleteRow(s), toolsRow(),
  ].join(""));
  const about = aboutLine(state.app, state.version, state.os);
  if ($("about").textContent !== about) $("about").textContent = about;
  if (state.sites && !$("site-table").firstChild) fillSites();
}

function cell(label, st) {
  const dot = st.kind === "ok" ? `<span class="ok-dot" aria-hidden="true"></span>` : "";
  const text = st.kind === "fail"
    ? `<span class="warn-text"${st.tip ? ` title="${esc(st.tip)}"` : ""}>${esc(st.text)}</span>${esc(st.after || "")}`
    : esc(st.text);
  return `<div class="site-cell" role="cell"><span class="cell-label muted">${label}</span>${dot}${text}</div>`;
}

function fillSites() {
  const rows = (state.sites || []).map((site) => {
    const paused = site.paused ? ` <span class="warn-text">${esc(site.paused)}</span>` : "";
    const live = checkState(site.live_check);
    return `<div class="site-row" role="row"><div class="site-cell site-name" role="rowheader">${esc(site.name)}` +
      `${site.experimental ? ` <span class="badge"><span class="badge-dot" aria-hidden="true"></span>Experimental</span>` : ""}</div>` +
      cell("Live checks", live).replace("</div>", `${paused}</div>`) +
      cell("Video", checkState(site.video)) +
      cell("Chat", checkState(site.chat, { chat: true, hasChat: site.has_chat })) + `</div>`;
  }).join("");
  fill($("site-table"), `<div role="table" aria-label="Site status">` +
    `<div class="site-row site-head" aria-hidden="true"><div>Site</div><div>Live checks</div><div>Video</div><div>Chat</div></div>` +
    `${rows}</div>`);
}

async function saveSetting(patch, errorRow = "") {
  if (errorRow) delete rowErrors[errorRow];
  try {
    state.settings = await bridge.invoke("update_settings", { patch });
    hooks.applyTheme?.();
    hooks.render();
    return true;
  } catch (e) {
    warn(e);
    if (errorRow) rowErrors[errorRow] = String(e);
    if (shown()) fillPage();
    return false;
  }
}

function typed(e) {
  const el = e.target;
  const name = el.dataset && el.dataset.act;
  if (name === "s-pattern") {
    state.nameDraft = el.value;
    const save = document.querySelector('[data-act="s-save-name"]');
    if (save) save.disabled = state.nameDraft === ((state.settings || {}).naming_pattern || "");
    scheduleName();
  } else if (name === "s-ad-days" || name === "s-ad-gbs") {
    const days = name === "s-ad-days";
    const n = ruleNumber(el.value, days);
    if (n === null) return;
    state.adDraft = { ...state.adDraft, [days ? "max_age_days" : "max_total_gb"]: n };
    scheduleCleanup();
    fillPage();
  }
}

function insertToken(token) {
  const field = $("s-pattern");
  if (!field) return;
  const start = field.selectionStart ?? field.value.length;
  const end = field.selectionEnd ?? start;
  field.setRangeText(token, start, end, "end");
  state.nameDraft = field.value;
  field.focus();
  field.setSelectionRange(start + token.length, start + token.length);
  scheduleName();
  fillPage();
}

function setRule(key, on, value) {
  const d = { ...state.adDraft };
  if (on) d[key] = value;
  else delete d[key];
  state.adDraft = d;
  scheduleCleanup();
  fillPage();
}

export async function act(name, el) {
  const s = state.settings || {};
  switch (name) {
    case "s-theme":
      await saveSetting({ theme: el.dataset.value });
      return true;
    case "s-switch":
      // Fill from the archive is on while the settings don't say otherwise.
      await saveSetting({ [el.dataset.key]: el.dataset.key === "fill_from_archive"
        ? s.fill_from_archive === false : !s[el.dataset.key] });
      return true;
    case "s-subs": {
      const c = chatSubtitles(s);
      await saveSetting({ chat_subtitles: { ...c, enabled: !c.enabled } }, "subtitles");
      return true;
    }
    case "s-start":
      delete rowErrors.start;
      try {
        state.settings = await bridge.invoke("set_start_with_computer", { on: !s.start_with_computer });
      } catch (e) {
        warn(e);
        rowErrors.start = String(e);
      }
      hooks.render();
      return true;
    case "s-change": {
      // A refused dialog is logged as an unhandled rejection; only a picked folder is ever sent.
      const folder = await bridge.invoke("pick_folder", {});
      if (!folder) return true;
      delete rowErrors.folder;
      try {
        state.settings = await bridge.invoke("set_save_folder", { path: folder });
        toast("New recordings will go there. Earlier ones stay where they are and still show in the Library.");
        scheduleName();
        hooks.reload();
      } catch (e) {
        warn(e);
        rowErrors.folder = String(e);
        if (shown()) fillPage();
      }
      return true;
    }
    case "s-show":
      try {
        await bridge.reveal(await bridge.invoke("save_folder", {}));
      } catch (e) {
        warn(e);
      }
      return true;
    case "s-forget": {
      const path = (s.library_folders || [])[Number(el.dataset.n)];
      if (path === undefined) return true;
      try {
        state.settings = await bridge.invoke("forget_folder", { path });
        hooks.reload();
      } catch (e) {
        warn(e);
      }
      return true;
    }
    case "s-token":
      insertToken(el.dataset.token);
      return true;
    case "s-default":
      state.nameDraft = kDefaultPattern;
      if ($("s-pattern")) $("s-pattern").value = kDefaultPattern;
      scheduleName();
      fillPage();
      return true;
    case "s-save-name":
      await saveSetting({ naming_pattern: state.nameDraft }, "pattern");
      return true;
    case "s-ad-switch": {
      const d = { ...state.adDraft, enabled: !state.adDraft.enabled };
      if (d.enabled && !d.max_age_days && !d.max_total_gb) d.max_age_days = 30;
      state.adDraft = d;
      scheduleCleanup();
      fillPage();
      return true;
    }
    case "s-ad-age":
      setRule("max_age_days", el.checked, 30);
      return true;
    case "s-ad-gb":
      setRule("max_total_gb", el.checked, 500);
      return true;
    case "s-ad-save":
      await saveSetting({ auto_delete: state.adDraft }, "autodelete");
      state.adDraft = copyRules((state.settings || {}).auto_delete);
      if (state.adDraft.enabled) toast("Auto-delete is on.");
      scheduleCleanup();
      if (shown()) fillPage();
      return true;
    default:
      return false;
  }
}

export function change(name, el) {
  if (name === "s-subs-side" || name === "s-subs-size") {
    const key = name === "s-subs-side" ? "side" : "size";
    saveSetting({ chat_subtitles: { ...chatSubtitles(state.settings), [key]: el.value } }, "subtitles");
    return true;
  }
  if (name === "s-last-minutes") {
    saveSetting({ last_minutes: Number(el.value) });
    return true;
  }
  if (name !== "s-quality") return false;
  saveSetting({ default_quality: el.value });
  return true;
}
