// Watch list: the add form, the live and offline groups, and each row with its menu. Rows,
// focus keys and menus are keyed by platform and login: two sites may carry the same login.
import * as bridge from "../bridge.js";
import { closeLine, watchLead } from "../desktop_model.js";
import { esc } from "../escape.js";
import { clock, kQualities, qualityLabel, siteName, timeAgo } from "../formats.js";
import { broadcastOutcome, broadcastTitles, broadcastWhen } from "../history_model.js";
import { icons } from "../icons.js";
import { addedText, channelGroup, channelKey, findChannel, isLiveChannel, recordingOf, state } from "../state.js";
import { $, avatar, fill, reconcile, switchButton, toast, warn } from "../ui.js";

let hooks = { reload: () => {}, render: () => {}, go: () => {}, showRecording: () => {} };

// The row opened on its last broadcasts (its key), and the broadcasts asked for each key:
// null while the answer is awaited.
let openRow = null;
const histories = new Map();

export function setHooks(h) {
  hooks = { ...hooks, ...h };
}

const kRewind = [[0, "Record everything"], [10, "Rewind: last 10 min"], [20, "Rewind: last 20 min"],
                 [30, "Rewind: last 30 min"]];
const bare = (label) => label.replace(" quality", "");

export function markup() {
  return `<section class="page watch">
  <h1 class="title">Watch list</h1>
  <p class="lede muted" id="watch-lede">${esc(leadText())}</p>
  <form id="add-form" class="add card" novalidate>
    <input id="add-input" class="field grow" type="text" placeholder="Add a Twitch, YouTube, Kick or Rumble channel"
      aria-label="Add a channel" autocomplete="off" spellcheck="false" autocapitalize="off">
    <button id="add-submit" type="submit" class="button primary">${icons.plus}Watch</button>
  </form>
  <p id="add-error" class="field-error" hidden></p>
  <div id="channels"></div>
  <div id="rules" class="overlay" hidden><div id="rules-card" class="dialog card" role="dialog" aria-modal="true"
    aria-labelledby="rules-title"></div></div>
  <footer class="watch-foot muted">${icons.monitor}<p><span id="close-line">${esc(closeText())}</span>
    <button type="button" class="link" data-act="go" data-page="settings">Start with my computer</button></p></footer>
</section>`;
}

export function mount() {
  $("add-input").addEventListener("input", () => showFieldError(""));
  $("rules").addEventListener("keydown", rulesKey);
  $("rules").addEventListener("click", (e) => {
    if (e.target.id === "rules") closeRules();
  });
  $("add-form").addEventListener("submit", (e) => {
    e.preventDefault();
    submitAdd();
  });
}

function showFieldError(text) {
  const p = $("add-error");
  const input = $("add-input");
  if (!p || !input) return;
  p.textContent = text;
  p.hidden = !text;
  if (text) input.setAttribute("aria-describedby", "add-error");
  else input.removeAttribute("aria-describedby");
}

async function submitAdd() {
  const input = $("add-input");
  const text = input.value.trim();
  if (!text) {
    input.focus();
    return;
  }
  const button = $("add-submit");
  button.disabled = true;
  button.setAttribute("aria-busy", "true");
  try {
    const name = await bridge.invoke("add_channel", { input: text });
    if ($("add-input")) $("add-input").value = "";
    showFieldError("");
    toast(addedText(name));
  } catch (e) {
    warn(e);
    showFieldError(e);
  } finally {
    if ($("add-submit")) {
      $("add-submit").disabled = false;
      $("add-submit").setAttribute("aria-busy", "false");
    }
  }
}

function statusLine(c) {
  if (c.problem) return `<span class="warn-text">${esc(c.problem)}</span>`;
  const rec = c.recording ? recordingOf(c) : null;
  if (rec) return `<span class="live-dot"></span>Recording <span class="mono">${clock(rec.video_secs)}</span>`;
  if (c.live === true) {
    if (!c.note) return `<span class="live-dot"></span>Live`;
    // Held back by a rule or a choice of the user's: it can still be recorded now.
    return `<span class="live-dot"></span>Live · not recording: ${esc(c.note)} ` +
      `<button type="button" class="link" data-act="w-record" data-key="${esc(channelKey(c))}">Record now</button>`;
  }
  if (c.live === false) {
    const ago = timeAgo(c.last_live_at);
    return (ago ? `Last live ${ago}` : "Offline") + (c.auto_record === false ? " · auto-record off" : "");
  }
  return "Checking…";
}

function historyPanel(c, key, i) {
  const items = histories.get(key);
  let body;
  if (items === undefined || items === null) body = `<p class="muted">Loading…</p>`;
  else if (items.length === 0) body = `<p class="muted">No broadcasts seen yet.</p>`;
  else {
    body = `<ul class="broadcasts">` + items.map((b) => {
      const out = broadcastOutcome(b);
      const link = out.recording
        ? ` <button type="button" class="link" data-act="w-show" data-id="${esc(out.recording)}">Show recording</button>`
        : "";
      return `<li><div>${esc(broadcastWhen(b))}</div><div class="muted">${esc(broadcastTitles(b))}</div>` +
        `<div class="${out.recording ? "" : "warn-text"}">${esc(out.text)}${link}</div></li>`;
    }).join("") + `</ul>`;
  }
  const name = c.display_name || c.login;
  return `<div class="wrow-history" id="wh-${i}" role="region" aria-label="${esc(`Last broadcasts of ${name}`)}">` +
    `<h3 class="small">Last broadcasts</h3>${body}</div>`;
}

async function loadHistory(c) {
  const key = channelKey(c);
  histories.set(key, null);
  hooks.render();
  try {
    const items = await bridge.invoke("channel_history", ids(c));
    histories.set(key, Array.isArray(items) ? items : []);
  } catch (e) {
    warn(e);
    histories.set(key, []);
  }
  hooks.render();
}

function row(c) {
  const key = channelKey(c);
  const i = esc(key).replace(/\s/g, "_");
  const k = esc(key);
  const name = c.display_name || c.login;
  const live = isLiveChannel(c);
  const open = state.openMenu === `w:${key}`;
  const def = bare(qualityLabel((state.settings && state.settings.default_quality) || "best"));
  const quality = c.quality || "";
  let options = `<option value=""${quality === "" ? " selected" : ""}>Default (${esc(def)})</option>`;
  for (const [v, l] of kQualities)
    options += `<option value="${v}"${quality === v ? " selected" : ""}>${esc(bare(l))}</option>`;
  if (quality && !kQualities.some(([v]) => v === quality))
    options += `<option value="${esc(quality)}" selected>${esc(quality)}</option>`;
  const minutes = c.buffer_minutes || 0;
  let menu = "";
  if (open) {
    const item = (act, text, extra = "") =>
      `<button type="button" role="menuitem" class="menu-item" data-act="${act}" data-key="${k}" ${extra}>${text}</button>`;
    menu = `<div class="menu" role="menu" id="wmenu-${i}" aria-label="${esc(`More for ${name}`)}">` +
      `<button type="button" role="menuitemcheckbox" aria-checked="${c.auto_record ? "true" : "false"}" class="menu-item" ` +
      `data-act="w-auto" data-key="${k}">Auto-record <span class="menu-value">${c.auto_record ? "On" : "Off"}</span></button>` +
      kRewind.map(([n, label]) =>
        `<button type="button" role="menuitemradio" aria-checked="${minutes === n ? "true" : "false"}" class="menu-item" ` +
        `data-act="w-rewind" data-minutes="${n}" data-key="${k}"><span class="check" aria-hidden="true">${minutes === n ? "✓" : ""}</span>${label}</button>`).join("") +
      item("w-rules", "Rules…") +
      item("w-check", "Check now") +
      item("w-remove", "Remove from watch list", `data-warn="1"`).replace('class="menu-item"', 'class="menu-item warn-text"') +
      `</div>`;
  }
  const opened = openRow === key;
  return `<div class="wrow ${live ? "live" : "offline"}${open ? " menu-open" : ""}${opened ? " opened" : ""}" data-key="${k}">
    ${avatar(name, { large: true, dim: !live })}
    <div class="wrow-who"><div class="name">${esc(name)}</div>
      <div class="muted">${esc(siteName(c.platform))}${c.buffer_minutes ? ` · Rewind ${c.buffer_minutes} min` : ""}${c.rules ? " · Rules" : ""}</div></div>
    <div class="wrow-status">${statusLine(c)}</div>
    <div class="wrow-controls">
      <select class="field small" data-act="w-quality" data-key="${k}" data-focus="q:${k}" aria-label="${esc(`Quality for ${name}`)}">${options}</select>
      <span class="label" aria-hidden="true">Chat</span>
      ${switchButton({ on: c.save_chat, label: `Save chat for ${name}`, act: "w-chat", attrs: `data-key="${k}"`, focus: `chat:${key}` })}
      <button type="button" class="icon-button" data-act="w-open" data-key="${k}" data-focus="open:${k}"
        aria-label="${esc(`Last broadcasts of ${name}`)}" aria-expanded="${opened ? "true" : "false"}"
        ${opened ? `aria-controls="wh-${i}"` : ""}>${icons.clock}</button>
      <div class="menu-wrap"><button type="button" class="icon-button more" data-act="w-more" data-key="${k}" data-focus="more:${k}"
        aria-label="${esc(`More for ${name}`)}" aria-haspopup="menu" aria-expanded="${open ? "true" : "false"}"
        ${open ? `aria-controls="wmenu-${i}"` : ""}>${icons.dots}</button>${menu}</div>
    </div>${opened ? historyPanel(c, key, i) : ""}</div>`;
}

// A channel no check has answered for yet is neither live nor offline: it waits under its own
// heading, so the counts say only what the checks said. That heading comes last, where a
// channel just added stands in the list's order, so its first answer moves it the least.
const kGroupTitles = [["live", "Live now"], ["offline", "Offline"], ["checking", "Checking"]];
const kGroups = kGroupTitles.map(([name]) =>
  `<h2 class="group" id="g-${name}"></h2><div class="wlist" id="wl-${name}"></div>`).join("");

// What closing the window does here: it follows the setting and the desktop, both of which
// change while the page is shown. Quit itself is in the menu, on every page.
const closeToTray = () => Boolean(state.settings?.close_to_tray ?? true);
const closeText = () => closeLine(state.app, closeToTray(), state.desktop, state.desktopLost);
const leadText = () => watchLead(closeToTray(), state.desktop);

export function fillPage() {
  const line = $("close-line");
  if (line && line.textContent !== closeText()) line.textContent = closeText();
  const lede = $("watch-lede");
  if (lede && lede.textContent !== leadText()) lede.textContent = leadText();
  const region = $("channels");
  const list = state.watch;
  if (list.length === 0) {
    fill(region, `<div class="card empty"><p class="empty-title">No channels yet.</p>` +
      `<p class="muted">Add one above and it'll be recorded by itself whenever it goes live.</p></div>`);
    return;
  }
  if (!$("wl-live")) {
    region.innerHTML = kGroups;
    region.__html = null;
  }
  const groups = { live: [], checking: [], offline: [] };
  for (const c of list) groups[channelGroup(c)].push({ key: channelKey(c), html: row(c) });
  for (const [name, title] of kGroupTitles) {
    const items = groups[name];
    const heading = $(`g-${name}`);
    const text = `${title} · ${items.length}`;
    if (heading.textContent !== text) heading.textContent = text;
    heading.hidden = items.length === 0;
    reconcile($(`wl-${name}`), items);
  }
}

const ids = (c) => ({ login: c.login, platform: c.platform });

function moreButton(key) {
  return [...document.querySelectorAll('[data-act="w-more"]')].find((b) => b.dataset.key === key);
}

export function openMenu(key) {
  state.openMenu = `w:${key}`;
  hooks.render();
  const first = moreButton(key)?.parentElement.querySelector(".menu-item");
  if (first) first.focus();
}

export function closeMenu(focusBack) {
  const key = state.openMenu && state.openMenu.startsWith("w:") ? state.openMenu.slice(2) : null;
  state.openMenu = null;
  hooks.render();
  if (focusBack && key) moreButton(key)?.focus({ preventScroll: true });
}

export async function act(name, el) {
  const key = el.dataset.key;
  const c = key ? findChannel(key) : null;
  switch (name) {
    case "w-open":
      if (!c) return true;
      if (openRow === key) {
        openRow = null;
        hooks.render();
      } else {
        openRow = key;
        loadHistory(c);
      }
      return true;
    case "w-show":
      hooks.showRecording(el.dataset.id);
      return true;
    case "w-more":
      if (state.openMenu === `w:${key}`) closeMenu(true);
      else openMenu(key);
      return true;
    case "w-chat":
    case "w-auto": {
      if (!c) return true;
      const field = name === "w-chat" ? "save_chat" : "auto_record";
      c[field] = !c[field];
      hooks.render();
      try {
        await bridge.invoke("update_channel", { ...ids(c), patch: { [field]: c[field] } });
      } catch (e) {
        warn(e);
        hooks.reload();
      }
      return true;
    }
    case "w-rewind":
      if (!c) return true;
      closeMenu(true);
      bridge.invoke("update_channel", { ...ids(c), patch: { buffer_minutes: Number(el.dataset.minutes) } })
        .catch(warn);
      return true;
    case "w-rules":
      if (!c) return true;
      closeMenu(false);
      openRules(c);
      return true;
    case "w-rules-cancel":
      closeRules();
      return true;
    case "w-rules-save":
      saveRules();
      return true;
    case "w-record":
      if (!c) return true;
      recordNow(c);
      return true;
    case "w-check":
      closeMenu(true);
      bridge.invoke("check_now", {}).catch(warn);
      toast("Checking the watch list now.");
      hooks.render();
      return true;
    case "w-remove":
      if (!c) return true;
      closeMenu(false);
      bridge.invoke("remove_channel", ids(c)).catch(warn);
      return true;
    default:
      return false;
  }
}

export function change(name, el) {
  if (name !== "w-quality") return false;
  const c = findChannel(el.dataset.key);
  if (!c) return true;
  // A refused change puts the list back as the last event showed it.
  bridge.invoke("update_channel", { ...ids(c), patch: { quality: el.value } }).catch((e) => {
    warn(e);
    el.value = c.quality || "";
  });
  return true;
}

async function recordNow(c) {
  try {
    // The go-live notice's Record takes the same road: the channel's own settings, and its
    // broadcast in the channel's history linked to the recording.
    await bridge.invoke("record_channel", { platform: c.platform, login: c.login });
    toast(`Recording ${c.display_name || c.login}.`);
  } catch (e) {
    warn(e);
  }
}

// Title terms as typed: words and "quoted phrases", split at spaces and commas.
export function parseTerms(text) {
  const out = [];
  const re = /"([^"]*)"|[^\s,"]+/g;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    const term = (m[1] !== undefined ? m[1] : m[0]).trim();
    if (term) out.push(term);
  }
  return out;
}

export function termsText(terms) {
  return (terms || []).map((t) => (/[\s,]/.test(t) ? `"${t}"` : t)).join(" ");
}

// Categories as typed: whole names between commas.
export function parseCategories(text) {
  return text.split(",").map((t) => t.trim()).filter(Boolean);
}

const hasCategory = (platform) => platform === "twitch" || platform === "kick";
const kChanges = [["keep", "Keep recording"], ["stop", "Stop recording"],
                  ["split", "End the recording and start a new one"]];

let rulesFor = null;

function rulesField(id, label, value, hint) {
  return `<label class="label small" for="${id}">${esc(label)}</label>
    <input id="${id}" class="field" type="text" value="${esc(value)}" autocomplete="off" spellcheck="false"
      aria-describedby="${id}-hint">
    <p class="muted small" id="${id}-hint">${esc(hint)}</p>`;
}

export function openRules(c) {
  rulesFor = { login: c.login, platform: c.platform, name: c.display_name || c.login };
  const r = c.rules || {};
  const site = siteName(c.platform);
  const categories = hasCategory(c.platform);
  const can = categories
    ? `${site} gives each stream a title and a category, so both kinds of rule work here.`
    : `${site} gives a stream's title but no category, so only title rules work here.`;
  const change = r.on_change || "keep";
  let html = `<div class="dialog-head"><h2 id="rules-title">Rules for ${esc(rulesFor.name)}</h2></div>
    <p class="muted" id="rules-site">${esc(can)}</p>
    <div class="dialog-body rules-fields">` +
    rulesField("rules-title-require", "Record only when the title has", termsText(r.title_require),
      'Words or "quoted phrases"; any one of them is enough. Capitals and accents don\'t matter.') +
    rulesField("rules-title-refuse", "Don't record when the title has", termsText(r.title_refuse),
      'For example: rerun "no vod"');
  if (categories) {
    html += rulesField("rules-category-require", "Record only in these categories",
      (r.category_require || []).join(", "), "Category names as the site shows them, separated by commas.") +
      rulesField("rules-category-refuse", "Don't record in these categories",
        (r.category_refuse || []).join(", "), "For example: Slots, Casino");
  }
  html += `<label class="label small" for="rules-change">When the title or category changes during a recording</label>
    <select id="rules-change" class="field">${kChanges.map(([v, l]) =>
      `<option value="${v}"${v === change ? " selected" : ""}>${esc(l)}</option>`).join("")}</select>
    </div>
    <p id="rules-error" class="field-error" role="alert" hidden></p>
    <div class="buttons dialog-actions">
      <button type="button" class="button" data-act="w-rules-cancel">Cancel</button>
      <button type="button" class="button primary" data-act="w-rules-save" id="rules-save">Save rules</button>
    </div>`;
  $("rules-card").innerHTML = html;
  $("rules").hidden = false;
  $("rules-title-require").focus();
}

export function closeRules() {
  rulesFor = null;
  if (!$("rules")) return;
  $("rules").hidden = true;
  $("rules-card").innerHTML = "";
}

function rulesError(text) {
  const p = $("rules-error");
  if (!p) return;
  p.textContent = text;
  p.hidden = !text;
}

// The rules as the dialog holds them; empty lists and "keep" are left out.
export function rulesFromDialog() {
  const rules = {};
  const put = (key, list) => {
    if (list.length) rules[key] = list;
  };
  put("title_require", parseTerms($("rules-title-require").value));
  put("title_refuse", parseTerms($("rules-title-refuse").value));
  if ($("rules-category-require")) {
    put("category_require", parseCategories($("rules-category-require").value));
    put("category_refuse", parseCategories($("rules-category-refuse").value));
  }
  if ($("rules-change").value !== "keep") rules.on_change = $("rules-change").value;
  return rules;
}

async function saveRules() {
  if (!rulesFor) return;
  const target = rulesFor;
  const button = $("rules-save");
  button.disabled = true;
  try {
    await bridge.invoke("update_channel",
      { login: target.login, platform: target.platform, patch: { rules: rulesFromDialog() } });
    closeRules();
    toast(`Rules saved for ${target.name}.`);
  } catch (e) {
    rulesError(String(e));
    if ($("rules-save")) $("rules-save").disabled = false;
  }
}

function rulesKey(e) {
  if (e.key === "Escape") {
    e.preventDefault();
    e.stopPropagation();
    closeRules();
  } else if (e.key === "Tab") {
    const items = [...$("rules-card").querySelectorAll("input, select, button:not([disabled])")];
    if (!items.length) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  }
}
