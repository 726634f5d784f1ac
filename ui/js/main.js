// The page's entry: the frame (navigation with Quit, tools card, toasts, theme, narrow layout),
// start-up, the loading of the state and the events. Each page is a module in views/.
import { fillEvent } from "./archive_fill.js";
import * as bridge from "./bridge.js";
import { esc } from "./escape.js";
import { icons, logo } from "./icons.js";
import { createLoader } from "./loader.js";
import * as quit from "./quit.js";
import { failureLine, installFailure } from "./setup_model.js";
import { applyAnswer, applyEvent, firstRun, kPages, liveCount, state, toolsReady } from "./state.js";
import { $, fill, placeMenus, progressBar, stayingToast, toast, warn } from "./ui.js";
import * as windowNote from "./window_note.js";
import * as home from "./views/home.js";
import * as cutDialog from "./views/cut_dialog.js";
import * as activity from "./views/activity.js";
import * as library from "./views/library.js";
import * as moments from "./views/moments.js";
import * as settings from "./views/settings.js";
import * as watch from "./views/watch.js";

// The table of pages: each fixes its markup, mounts it once per visit and fills it per render.
const kViews = { home, watch, library, activity, settings };
const kNav = [["home", "Home", icons.home], ["watch", "Watch list", icons.eye],
              ["library", "Library", icons.grid], ["activity", "Activity", icons.clock],
              ["settings", "Settings", icons.gear]];

const darkQuery = window.matchMedia("(prefers-color-scheme: dark)");
let appliedTheme = "light";

function applyTheme() {
  const wanted = (state.settings && state.settings.theme) || "light";
  const before = appliedTheme;
  appliedTheme = wanted === "system" ? (darkQuery.matches ? "dark" : "light") : wanted;
  if (appliedTheme !== "dark") appliedTheme = "light";
  document.documentElement.dataset.theme = appliedTheme;
  if (state.loaded && appliedTheme !== before) bridge.log("info", `theme ${appliedTheme}`);
}

// Built once; each render only marks the current page and sets the live pill, so a focused
// button is never replaced under the user.
function navMarkup() {
  return kNav.map(([page, label, icon]) =>
    `<button type="button" class="nav-link" data-act="go" data-page="${page}">${icon}<span>${label}</span>` +
    `${page === "watch" ? `<span class="pill live-pill" id="nav-live" hidden></span>` : ""}</button>`).join("");
}

function renderNav() {
  const links = $("nav-links");
  if (!links.firstChild) links.innerHTML = navMarkup();
  for (const button of links.children) {
    if (button.dataset.page === state.page) button.setAttribute("aria-current", "page");
    else button.removeAttribute("aria-current");
  }
  const live = liveCount();
  const text = live > 0 ? `${live} live` : "";
  const pill = $("nav-live");
  if (pill.textContent !== text) pill.textContent = text;
  pill.hidden = live === 0;
  if ($("top-live").textContent !== text) $("top-live").textContent = text;
}

function toolsMarkup() {
  if (!state.tools) return "";
  const p = state.toolsProgress;
  let line;
  if (state.toolsBusy && p) line = `${esc(p.step)} · ${Math.round((p.overall || 0) * 100)}%`;
  else if (toolsReady()) line = `Ready · streamlink ${esc(state.tools.streamlink || "?")}`;
  else line = "Not installed yet";
  let html = `<h2 class="tools-title">Recording tools</h2><p class="muted small">${line}</p>`;
  if (state.toolsBusy) html += progressBar(p ? p.overall || 0 : 0, "Installing the recording tools");
  else {
    const update = toolsReady();
    html += `<button type="button" class="button small" data-act="install-tools" data-update="${update ? 1 : 0}" ` +
            `data-focus="tools-card">${update ? "Check for updates" : "Get the tools"}</button>`;
  }
  return html;
}

function renderFrame() {
  // Pages put the name into their markup; only a changed name is written into it again.
  if (document.title !== state.app) {
    document.title = state.app;
    for (const el of document.getElementsByClassName("app-name")) el.textContent = state.app;
  }
  renderNav();
  fill($("tools-card"), toolsMarkup());
}

// While the document is hidden nothing is drawn: events only patch the state, and one redraw
// follows when it is shown again (see wireVisibility).
function render() {
  quit.follow();
  if (!state.loaded || document.hidden) return;
  renderFrame();
  kViews[state.page].fillPage();
  // A cut followed from Home says how it goes on every page.
  if (state.page !== "home") home.checkFollowed();
  if (state.openMenu) placeMenus($("main"));
}

function go(page) {
  if (!kPages.includes(page)) return;
  if (state.loaded) kViews[state.page].unmount?.();
  state.page = page;
  state.openMenu = null;
  state.confirmTrash = null;
  // The panel of the narrow layout hides its buttons: the focus goes on to the page.
  const fromPanel = $("app").classList.contains("nav-open");
  setNav(false);
  const main = $("main");
  const view = kViews[page];
  main.innerHTML = view.markup();
  view.mount();
  render();
  main.scrollTop = 0;
  if (fromPanel) main.focus({ preventScroll: true });
}

function setNav(open) {
  $("app").classList.toggle("nav-open", open);
  $("menu-btn").setAttribute("aria-expanded", open ? "true" : "false");
}

const loader = createLoader({
  fetchState: () => bridge.invoke("get_state", {}),
  applyState(answer) {
    applyAnswer(answer);
    // Once per page: a second load may answer before the first update is stored.
    if (!seenSent && firstRun()) {
      seenSent = true;
      state.settings.seen_whats_new = state.version;
      bridge.invoke("update_settings", { patch: { seen_whats_new: state.version } }).catch(() => {});
    }
    applyTheme();
    if (!state.loaded) {
      state.loaded = true;
      go(state.page);
      showRecording();
      bridge.log("info", `ready: ${state.recs.size} recordings, ${state.watch.length} watched, ` +
                         `page ${state.page}, ${appliedTheme} theme, ${window.innerWidth}x${window.innerHeight}`);
    } else {
      if (state.page === "home") home.afterLoad();
      render();
    }
  },
  applyEvent(name, payload) {
    const redraw = applyEvent(name, payload);
    if (name === "desktop") windowNote.follow(state.desktop);
    if (redraw && state.loaded) render();
  },
  onError: (e) => warn(e),
});

const reload = () => loader.load();
// The recording whose Library card a "go-page" asked for, until the page shows it.
let shownRecording = null;

// Goes to the Library with the recording's card in view.
function goRecording(id) {
  shownRecording = String(id);
  go("library");
  showRecording();
}

// Goes to Settings with the tools' row in view and its button focused.
function goTools() {
  go("settings");
  const button = $("main").querySelector('[data-focus="s-tools"]');
  if (!button) return;
  button.scrollIntoView({ block: "center" });
  button.focus({ preventScroll: true });
}

function showRecording() {
  if (shownRecording === null || state.page !== "library") return;
  const id = shownRecording;
  shownRecording = null;
  library.showRecording(id);
}

let seenSent = false;

// A failed first download stays on Home's setup card, where "Try again" is, until the user
// acts; a toast tells it only where that card isn't in view, and for updates.
async function installTools(update) {
  state.toolsBusy = true;
  state.toolsProgress = { step: "Starting…", overall: 0 };
  state.toolsFailure = null;
  render();
  let failed = false;
  try {
    await bridge.invoke("install_tools", { update });
    toast(update ? "Recording tools are up to date." : "All set. Paste a link to start recording.");
  } catch (e) {
    const failure = installFailure(e);
    if (update || state.page !== "home" || document.hidden) warn(failureLine(failure));
    if (!update) state.toolsFailure = failure;
    failed = !update;
  }
  state.toolsBusy = false;
  state.toolsProgress = null;
  await reload();
  if (failed && state.page === "home") home.focusSetup();
}

function listenAll() {
  for (const name of ["recording", "watchlist", "job", "desktop"]) bridge.listen(name, (p) => loader.event(name, p));
  bridge.listen("tools-progress", (p) => {
    applyEvent("tools-progress", p);
    if (!state.loaded || document.hidden) return;
    renderFrame();
    if (state.page === "home" || state.page === "settings") kViews[state.page].fillPage();
  });
  bridge.listen("library-changed", () => reload());
  bridge.listen("archive-fill", (p) => fillEvent(p, () => {
    if (state.loaded && state.page === "library") kViews.library.fillPage();
  }));
  // A page's name, or {page: "library", recording: id}: the Library with that recording's card
  // in view (a notification's Open of a finished recording).
  bridge.listen("go-page", (place) => {
    const page = typeof place === "string" ? place : place && place.page;
    if (!kPages.includes(page)) return;
    shownRecording = page === "library" && place.recording != null ? String(place.recording) : null;
    if (!state.loaded) {
      state.page = page;
      return;
    }
    go(page);
    showRecording();
  });
  // A problem asks the user to act: it stays until they dismiss it.
  bridge.listen("problem", (text) =>
    stayingToast(text, { warn: true, buttons: [["Dismiss", (note) => note.remove()]] }));
  // The window came back because nothing else showed the program: why, until dismissed or
  // until the tray or the notifications come back.
  bridge.listen("window-returned", (p) => {
    const why = p && p.why === "tray" ? "tray" : "notifications";
    state.desktopLost = why;
    windowNote.show(why);
    if (state.loaded) render();
  });
  bridge.listen("quitting", () => quit.showQuitting());
  // Ctrl+Q, or a close that quits, while something records: the program's counts.
  bridge.listen("confirm-quit", (p) =>
    quit.ask(Number(p && p.recordings) || 0, Number(p && p.converting) || 0));
  bridge.listen("quit-unfinished", (p) => quit.showReport(p));
}

// Clicks and keys, delegated: the content policy allows no inline handlers.
function wireInput() {
  document.addEventListener("click", (e) => {
    const el = e.target.closest("[data-act]");
    if (state.openMenu && !e.target.closest(".menu") && !(el && (el.dataset.act === "w-more" || el.dataset.act === "l-more"))) {
      state.openMenu = null;
      state.confirmTrash = null;
      render();
    }
    // A click on the darkened backdrop closes its overlay.
    if (e.target.id === "cut") cutDialog.close();
    else if (e.target.id === "moments") moments.close();
    else if (e.target.id === "confirm-quit") quit.cancel();
    if (!el || el.disabled) return;
    const name = el.dataset.act;
    if (name.startsWith("c-")) cutDialog.act(name, el);
    else if (name.startsWith("m-")) moments.act(name, el);
    else if (name === "go") go(el.dataset.page);
    else if (name === "install-tools") installTools(el.dataset.update === "1");
    else if (name === "quit-app") quit.ask();
    else if (name === "quit-cancel") quit.cancel();
    else if (name === "quit-confirm") quit.confirm();
    else if (name === "quit-close") quit.close();
    else if (name === "window-note-dismiss") windowNote.hide();
    else kViews[state.page].act(name, el, e);
  });
  document.addEventListener("change", (e) => {
    const el = e.target.closest("[data-act]");
    if (el && kViews[state.page].change) kViews[state.page].change(el.dataset.act, el);
  });
  document.addEventListener("input", (e) => {
    if (e.target.closest && e.target.closest("#cut-card")) cutDialog.typed(e.target);
  });
  document.addEventListener("keydown", (e) => {
    // The quitting notice and the question before it stand over everything else.
    if (quit.quitting() || quit.asking()) {
      if (e.key === "Escape" && quit.asking()) {
        e.preventDefault();
        quit.cancel();
      } else if (e.key === "Tab") {
        trapTab(e, $(quit.asking() ? "confirm-quit-card" : "quitting-card"));
      }
      return;
    }
    if (e.key === "Escape" && (state.cut || state.moments)) {
      e.preventDefault();
      if (state.cut) cutDialog.close();
      else moments.close();
      return;
    }
    if (e.key === "Enter" && e.target.dataset && e.target.dataset.field && state.cut) {
      e.preventDefault();
      cutDialog.enter();
      return;
    }
    if (e.key === "Tab" && (state.cut || state.moments)) {
      trapTab(e, $(state.cut ? "cut-card" : "moments-card"));
      return;
    }
    if (e.key === "Escape" && state.openMenu) {
      e.preventDefault();
      if (state.openMenu.startsWith("l:")) library.closeMenu(true);
      else watch.closeMenu(true);
      return;
    }
    if (!state.cut && !state.moments && !state.openMenu && home.markKey(e)) {
      e.preventDefault();
      return;
    }
    if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "f" && state.page === "library") {
      e.preventDefault();
      library.focusSearch();
      return;
    }
    const menu = e.target.closest && e.target.closest('[role="menu"]');
    if (menu && ["ArrowDown", "ArrowUp", "Home", "End"].includes(e.key)) {
      e.preventDefault();
      const items = [...menu.querySelectorAll('[role^="menuitem"]')];
      const i = items.indexOf(e.target);
      const next = e.key === "Home" ? 0 : e.key === "End" ? items.length - 1
        : (i + (e.key === "ArrowDown" ? 1 : -1) + items.length) % items.length;
      items[next].focus();
    }
  });
  $("menu-btn").addEventListener("click", () => setNav(!$("app").classList.contains("nav-open")));
}

// Tab stays inside an open dialog: from its last control to its first, and back.
function trapTab(e, card) {
  const items = [...card.querySelectorAll("button, input, select, [tabindex]")]
    .filter((el) => !el.disabled && el.tabIndex >= 0 && el.offsetParent !== null);
  if (items.length === 0) return;
  const first = items[0];
  const last = items[items.length - 1];
  const inside = card.contains(document.activeElement);
  if (!inside) {
    e.preventDefault();
    first.focus();
  } else if (e.shiftKey && document.activeElement === first) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && document.activeElement === last) {
    e.preventDefault();
    first.focus();
  }
}

// Reports to the log: page errors, rejected promises, policy violations and images.
function wireReports() {
  window.addEventListener("error", (e) => {
    if (e.target && e.target.tagName === "IMG") return;
    bridge.log("error", `${e.message} at ${e.filename}:${e.lineno}`);
  });
  window.addEventListener("unhandledrejection", (e) => bridge.log("error", `unhandled: ${e.reason}`));
  document.addEventListener("securitypolicyviolation", (e) =>
    bridge.log("error", `policy violation: ${e.violatedDirective} ${e.blockedURI} at ${e.sourceFile}:${e.lineNumber}`));
  document.addEventListener("error", (e) => {
    if (e.target && e.target.tagName === "IMG") bridge.log("error", `thumbnail didn't load: ${e.target.src}`);
  }, true);
}

// The image report every 3 s, only while the document is shown.
let reported = 0;
let reportTimer = null;
function reportImages(on) {
  clearInterval(reportTimer);
  reportTimer = on ? setInterval(() => {
    const loaded = [...document.images].filter((i) => i.complete && i.naturalWidth > 0).length;
    if (loaded !== reported) {
      reported = loaded;
      bridge.log("info", `thumbnails loaded so far: ${loaded}`);
    }
  }, 3000) : null;
}

// A hidden window costs nothing: the page's timers stop (the image report, Home's quiet-chat
// timer, the site table's refresh), events only patch the state, and showing it again redraws
// once and starts the timers again.
function wireVisibility() {
  let hidden = document.hidden;
  reportImages(!hidden);
  // Only a change counts: the event also comes when nothing changed (a screenshot, focus).
  document.addEventListener("visibilitychange", () => {
    if (document.hidden === hidden) return;
    hidden = document.hidden;
    const shown = !hidden;
    reportImages(shown);
    if (!state.loaded) return;
    const view = kViews[state.page];
    if (shown) {
      render();
      view.wake?.();
    } else {
      view.sleep?.();
    }
  });
}

async function start() {
  $("menu-btn").innerHTML = icons.menu;
  $("quit-app").innerHTML = `${icons.power}<span>Quit</span>`;
  for (const el of document.querySelectorAll("[data-logo]")) el.innerHTML = logo;
  applyTheme();
  darkQuery.addEventListener("change", () => {
    applyTheme();
  });
  wireInput();
  wireReports();
  wireVisibility();
  home.setHooks({ reload, render, go, installTools, openCut: (id) => cutDialog.openForRecording(id),
                  openPast: (info) => cutDialog.openForPast(info),
                  canChangeSpan: (id) => cutDialog.canChangeSpan(id),
                  changeSpan: (id, why) => cutDialog.openForJob(id, why) });
  cutDialog.setHooks({ reload, quality: () => ($("paste-quality") ? $("paste-quality").value : null),
                       followJob: (id) => home.followJob(id) });
  watch.setHooks({ reload, render, go, showRecording: goRecording });
  activity.setHooks({ render, showRecording: goRecording, showTools: goTools });
  settings.setHooks({ render, reload, applyTheme });
  library.setHooks({ render, reload, openMoments: (r) => moments.open(r) });
  if (!bridge.available()) {
    warn("The program's bridge is missing.");
    return;
  }
  listenAll();
  await loader.load();
  if (location.hash === "#selftest") {
    const { selftest } = await import("./selftest.js");
    await selftest({ state, go });
  }
}

start().catch((e) => bridge.log("error", `start-up: ${e}`));
