// Library: the summary, search, filter chips and the grid of finished and converting
// recordings, each card with its badges and its menu (play, hot moments, show files, keep,
// two-click trash). Cards are keyed by recording id, so an event redraws one card; cards off
// screen are not laid out and their thumbnails are not requested until they come near.
import * as bridge from "../bridge.js";
import { esc } from "../escape.js";
import { autoDeleteSummary, clock, dayLabel, nameHash, size } from "../formats.js";
import { backdrop, icons } from "../icons.js";
import { badges, failureLines, filterRecordings, kFilters, menuEntries, summary } from "../library_model.js";
import { closeParts, copyParts, finishAgain, partsNote, showParts } from "../finish_again.js";
import { fillBlock, fillFromArchive, fillIds, fillKey } from "../archive_fill.js";
import { libraryRecordings, state } from "../state.js";
import { $, fill, progressBar, reconcile, toast, warn } from "../ui.js";

let hooks = { reload: () => {}, render: () => {}, openMoments: () => {} };
let lastKey = null;
// Cards are drawn a page at a time: the first ones at once, more as the end of the grid comes
// near the view. A filter or a search starts again from the first page.
const kFirstCards = 48;
const kMoreCards = 96;
let limit = kFirstCards;
let watcher = null;

export function setHooks(h) {
  hooks = { ...hooks, ...h };
}

const magnifier = `<svg class="icon" viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" ` +
  `stroke-width="1.8" stroke-linecap="round" aria-hidden="true" focusable="false"><circle cx="11" cy="11" r="6.5"/>` +
  `<path d="m16 16 4.5 4.5"/></svg>`;

export function markup() {
  return `<section class="page library">
  <h1 class="title">Library</h1>
  <p class="lede muted" id="lib-summary"></p>
  <div class="lib-tools">
    <label class="search field">${magnifier}<input id="lib-search" type="search" aria-label="Search recordings"
      placeholder="Search streamer or title" autocomplete="off" spellcheck="false" autocapitalize="off"></label>
    <div class="chips" role="group" aria-label="Filter" id="lib-chips"></div>
  </div>
  <div id="lib-empty"></div>
  <div class="rec-grid lib-grid" id="lib-grid"></div>
  <div id="lib-more" class="lib-more" aria-hidden="true"></div>
</section>`;
}

export function mount() {
  lastKey = null;
  limit = kFirstCards;
  const search = $("lib-search");
  search.value = state.libQuery;
  search.addEventListener("input", () => {
    state.libQuery = search.value;
    limit = kFirstCards;
    fillPage();
  });
  watcher?.disconnect();
  watcher = new IntersectionObserver((entries) => {
    if (!entries.some((e) => e.isIntersecting) || !lastKey || !lastKey.more) return;
    limit += kMoreCards;
    fillPage();
  }, { root: $("main"), rootMargin: "0px 0px 1200px 0px" });
  watcher.observe($("lib-more"));
}

export function unmount() {
  watcher?.disconnect();
  watcher = null;
}

export function focusSearch() {
  const search = $("lib-search");
  if (search) {
    search.focus();
    search.select();
  }
}

function badgeList(r) {
  return badges(r).map((b) =>
    `<li class="badge${b.kind ? ` ${b.kind}` : ""}"${b.tip ? ` title="${esc(b.tip)}"` : ""}>` +
    `${b.kind === "warn" ? `<span class="badge-dot" aria-hidden="true"></span>` : ""}${esc(b.text)}</li>`).join("");
}

// A failed recording's reason and next steps, on the card where a keyboard reaches them.
function failureBlock(r) {
  const lines = failureLines(r);
  if (!lines) return "";
  const id = esc(r.id);
  return `<div class="failure"><p class="warn-text">${esc(lines.cause)}</p>` +
    (lines.when ? `<p>${esc(lines.when)}</p>` : "") +
    (lines.next ? `<p class="muted">${esc(lines.next)}</p>` : "") +
    (lines.again ? `<div class="failure-actions"><button type="button" class="button small" data-act="l-finish-again" ` +
      `data-id="${id}" data-focus="lagain:${id}" aria-label="${esc(`Try again to finish ${r.channel_display || r.channel || ""}`)}">Try again</button>` +
      (lines.parts ? `<button type="button" class="button small" data-act="l-show-parts" data-id="${id}" ` +
      `data-focus="lparts:${id}">Show parts in folder</button>` : "") + `</div>` : "") + partsNote(r, "l-") + `</div>`;
}

function menu(r, i) {
  const id = esc(r.id);
  const entries = menuEntries(r).map(([act, text]) => {
    if (act === "l-keep") {
      return `<button type="button" role="menuitemcheckbox" aria-checked="${r.keep ? "true" : "false"}" class="menu-item" ` +
        `data-act="l-keep" data-id="${id}" data-focus="lm:keep:${id}">Keep forever <span class="menu-value">${r.keep ? "On" : "Off"}</span></button>`;
    }
    if (act === "l-trash") {
      const again = state.confirmTrash === r.id;
      return `<button type="button" role="menuitem" class="menu-item warn-text" data-act="l-trash" data-id="${id}" ` +
        `data-focus="lm:trash:${id}">${again ? "Click again to move to Trash" : text}</button>`;
    }
    return `<button type="button" role="menuitem" class="menu-item" data-act="${act}" data-id="${id}" ` +
      `data-focus="lm:${act}:${id}">${text}</button>`;
  }).join("");
  return `<div class="menu" role="menu" id="lmenu-${i}" aria-label="More for this recording">${entries}</div>`;
}

function card(r) {
  const id = esc(r.id);
  const i = String(nameHash(r.id));
  const open = state.openMenu === `l:${r.id}`;
  const hash = nameHash(r.channel);
  const who = r.channel_display || r.channel || "";
  const title = r.title || "";
  const converting = r.status === "converting";
  const picture = r.thumbnail
    ? `<img class="thumb-img" src="${esc(bridge.fileAddress(r.thumbnail))}" alt="" loading="lazy" decoding="async">`
    : backdrop(hash % 3);
  const waiting = converting && r.convert_wait ? `<span class="convert-wait">${esc(r.convert_wait)}</span>` : "";
  const work = converting
    ? `<div class="converting"><span>Turning it into an MP4…</span>${progressBar(r.convert_progress || 0, "Converting")}${waiting}</div>`
    : "";
  return `<article class="rec-card lcard${open ? " menu-open" : ""}" data-id="${id}">
    <div class="lcard-top"><button type="button" class="lcard-main" data-act="l-play" data-id="${id}" data-focus="lp:${id}"
      aria-label="${clock(r.video_secs)}, play" aria-describedby="ltitle-${i}"${r.video_path ? "" : " disabled"}>
      <span class="thumb" style="background:var(--thumb-${hash % 4})">${picture}
        <span class="clock">${clock(r.video_secs)}</span></span>
    </button>${work}</div>
    <div class="card-body">
      <div class="card-head"><div class="who"><div class="name" id="ltitle-${i}" title="${esc(title || "Untitled stream")}">${esc(title || "Untitled stream")}</div>
        <div class="sub muted">${esc(who)} · ${esc(dayLabel(r.record_started_at))} · <span class="mono">${size(r.bytes)}</span></div></div>
        <div class="menu-wrap"><button type="button" class="icon-button more" data-act="l-more" data-id="${id}" data-focus="lmore:${id}"
          aria-label="More for this recording" aria-haspopup="menu" aria-expanded="${open ? "true" : "false"}"
          ${open ? `aria-controls="lmenu-${i}"` : ""}>${icons.dots}</button>${open ? menu(r, i) : ""}</div></div>
      <ul class="badges" aria-label="About this recording">${badgeList(r)}</ul>${failureBlock(r)}${fillBlock(r)}
    </div></article>`;
}

const same = (a, b) => a && a.length === b.length && a.every((x, n) => x === b[n]);

export function fillPage() {
  const all = libraryRecordings();
  const bytes = all.reduce((sum, r) => sum + (Number(r.bytes) || 0), 0);
  const line = summary(all, size(bytes), autoDeleteSummary(state.settings && state.settings.auto_delete));
  const sum = $("lib-summary");
  if (sum.textContent !== line) sum.textContent = line;
  fill($("lib-chips"), kFilters.map((f) =>
    `<button type="button" class="chip" data-act="l-filter" data-filter="${f}" data-focus="chip:${f}" ` +
    `aria-pressed="${state.libFilter === f ? "true" : "false"}">${f}</button>`).join(""));
  const list = filterRecordings(all, state.libFilter, state.libQuery);
  const grid = $("lib-grid");
  if (list.length === 0) {
    lastKey = null;
    reconcile(grid, []);
    fill($("lib-empty"), all.length
      ? `<div class="card empty"><p class="empty-title">Nothing matches.</p><p class="muted">Try another search or filter.</p></div>`
      : `<div class="card empty"><p class="empty-title">Nothing kavreed yet.</p><p class="muted">Finished recordings show up here.</p></div>`);
    return;
  }
  fill($("lib-empty"), "");
  // A card with its menu open stays drawn whatever the page of cards.
  let shown = list.slice(0, limit);
  const menuAt = state.openMenu ? list.findIndex((r) => `l:${r.id}` === state.openMenu) : -1;
  if (menuAt >= shown.length) shown = list.slice(0, menuAt + 1);
  // The records are replaced, never changed in place: the same objects draw the same cards.
  const notes = notesKey();
  if (lastKey && same(lastKey.list, shown) && lastKey.menu === state.openMenu &&
      lastKey.trash === state.confirmTrash && lastKey.notes === notes) return;
  lastKey = { list: shown, menu: state.openMenu, trash: state.confirmTrash, notes,
              more: shown.length < list.length };
  reconcile(grid, shown.map((r) => ({ key: r.id, html: cardOf(r) })));
  // Asked again, so an end of the grid still in view after this drawing brings the next page.
  if (lastKey.more && watcher) {
    watcher.unobserve($("lib-more"));
    watcher.observe($("lib-more"));
  }
}

// The cards' lines about parts folders the file manager didn't show, as one text.
function noteKey(id) {
  const note = state.partsNotes.get(id);
  return (note ? `${note.why}|${note.copied}` : "") + fillKey(id);
}
function notesKey() {
  const ids = new Set([...state.partsNotes.keys(), ...fillIds()]);
  return [...ids].map((id) => `${id}:${noteKey(id)}`).join("\n");
}

// The markup of a card, made again only when its record, its menu, its trash question or its
// parts line changed.
const cards = new WeakMap();
function cardOf(r) {
  const mark = (state.openMenu === `l:${r.id}` ? `${state.openMenu}|${state.confirmTrash}` : "") +
    `|${noteKey(r.id)}`;
  const hit = cards.get(r);
  if (hit && hit.mark === mark) return hit.html;
  const html = card(r);
  cards.set(r, { mark, html });
  return html;
}

const byId = (id) => state.recs.get(id) || null;

function moreButton(id) {
  return [...document.querySelectorAll('[data-act="l-more"]')].find((b) => b.dataset.id === id);
}

export function openMenu(id) {
  state.openMenu = `l:${id}`;
  state.confirmTrash = null;
  hooks.render();
  const first = moreButton(id)?.parentElement.querySelector(".menu-item");
  if (first) first.focus();
}

export function closeMenu(focusBack) {
  const id = state.openMenu && state.openMenu.startsWith("l:") ? state.openMenu.slice(2) : null;
  state.openMenu = null;
  state.confirmTrash = null;
  hooks.render();
  if (focusBack && id) moreButton(id)?.focus({ preventScroll: true });
}

async function play(id) {
  try {
    await bridge.invoke("play_recording", { id });
  } catch (e) {
    warn(e);
  }
}

function show(path) {
  bridge.reveal(path).catch(warn);
}

export async function act(name, el) {
  if (name === "l-filter") {
    state.libFilter = el.dataset.filter;
    limit = kFirstCards;
    fillPage();
    return true;
  }
  const id = el.dataset.id;
  const r = id !== undefined ? byId(id) : null;
  switch (name) {
    case "l-more":
      if (state.openMenu === `l:${id}`) closeMenu(true);
      else openMenu(id);
      return true;
    case "l-play":
      if (state.openMenu) closeMenu(el.getAttribute("role") === "menuitem");
      if (r) play(r.id);
      return true;
    case "l-moments":
      closeMenu(false);
      if (r) hooks.openMoments(r, moreButton(id));
      return true;
    case "l-show-video":
    case "l-show-chat":
      closeMenu(true);
      if (r) show(name === "l-show-video" ? r.video_path : r.chat_path);
      return true;
    case "l-show-parts":
      // From the menu or from the card's own button.
      if (state.openMenu) closeMenu(el.getAttribute("role") === "menuitem");
      if (r && r.parts_path) showParts(r.id, r.parts_path, hooks.render, "l-");
      return true;
    case "l-copy-parts":
      if (r && r.parts_path) copyParts(r.id, r.parts_path, hooks.render);
      return true;
    case "l-close-parts":
      if (r) closeParts(r.id, hooks.render, "l-");
      return true;
    case "l-finish-again":
      if (r) finishAgain(r.id, el);
      return true;
    case "l-fill":
      if (r) fillFromArchive(r.id, hooks.render);
      return true;
    case "l-keep":
      closeMenu(true);
      if (r) bridge.invoke("set_keep", { id: r.id, keep: !r.keep }).catch(warn);
      return true;
    case "l-trash":
      if (state.confirmTrash !== id) {
        state.confirmTrash = id;
        hooks.render();
        return true;
      }
      closeMenu(true);
      try {
        await bridge.invoke("trash_recording", { id });
        toast("Moved to the Trash. You can restore it from there.");
      } catch (e) {
        warn(e);
      }
      return true;
    default:
      return false;
  }
}

// Brings a recording's card into view, with the focus on its first button: a filter or a search
// that hides it is cleared, and the cards drawn reach it.
export function showRecording(id) {
  const all = libraryRecordings();
  if (!all.some((r) => r.id === id)) return;
  if (!filterRecordings(all, state.libFilter, state.libQuery).some((r) => r.id === id)) {
    state.libFilter = "All";
    state.libQuery = "";
    if ($("lib-search")) $("lib-search").value = "";
  }
  limit = Math.max(limit, filterRecordings(all, state.libFilter, state.libQuery).findIndex((r) => r.id === id) + 1);
  fillPage();
  const card = [...document.querySelectorAll("#lib-grid .lcard")].find((el) => el.dataset.id === id);
  if (!card) return;
  (card.querySelector("button:not([disabled])") || card).focus({ preventScroll: true });
  bringIntoView(card);
}

// Scrolls a card into view. Cards out of view aren't laid out (content-visibility) and stand in
// at a guessed height until a frame draws them near the view, so the card is brought near first
// and placed once a frame has drawn it at its real height (the frame after the next: animation
// frame callbacks run before the frame's layout).
export function bringIntoView(card, behavior = "auto") {
  card.scrollIntoView({ block: "nearest" });
  requestAnimationFrame(() => requestAnimationFrame(() => {
    if (card.isConnected) card.scrollIntoView({ block: "nearest", behavior });
  }));
}
