// The page state: one record in memory, loaded whole by get_state and patched by events.
import { wentAway } from "./desktop_model.js";
import { millis } from "./formats.js";

export const kPages = ["home", "watch", "library", "activity", "settings"];
export const kDefaultApp = "kavre by vuxo";

export const state = {
  app: kDefaultApp,
  version: "",
  os: "",
  // Whether a tray host shows the icon and what notifications can do ({tray, notifications}).
  desktop: null,
  // What last went of what showed the program without its window: "tray", "notifications" or
  // "both" (from the "desktop" events and "window-returned"); null while nothing went.
  desktopLost: null,
  tools: null,
  toolsBusy: false,
  toolsProgress: null,
  // The last failed first download ({kind, cause, text}), shown on the setup card until the
  // user tries again or dismisses it.
  toolsFailure: null,
  settings: null,
  recs: new Map(),
  watch: [],
  jobs: [],
  pending: [],
  page: "home",
  pasteChat: undefined,
  libFilter: "All",
  libQuery: "",
  openMenu: null,
  confirmTrash: null,
  moments: null,
  cut: null,
  jobReqs: new Map(),
  // Recordings this page saw end failed, by id: Home keeps their cards, with why, until the
  // user dismisses them.
  failedFinishes: new Set(),
  // Of those, the ones whose card hasn't been in view since they failed: Home says where the
  // user is that they failed, with the way to the card.
  newFailures: new Set(),
  // Per failed recording whose parts folder the file manager didn't show: {why, copied}, the
  // line its card keeps until closed.
  partsNotes: new Map(),
  loaded: false,
};

const started = (r) => millis(r.record_started_at) || 0;

// Active recordings: those still capturing first, then by start, oldest first.
export function running(s = state) {
  return [...s.recs.values()]
    .filter((r) => r.active)
    .sort((a, b) => (a.status === "converting") - (b.status === "converting") ||
                    started(a) - started(b));
}

export function libraryRecordings(s = state) {
  return [...s.recs.values()]
    .filter((r) => !r.active || r.status === "converting")
    .sort((a, b) => started(b) - started(a));
}

export function isLiveChannel(c) {
  return c.live === true || Boolean(c.recording);
}

// The Watch list's group of a channel: "live" (live or recording), "offline" once a check has
// said so, "checking" while no check has answered yet.
export function channelGroup(c) {
  if (isLiveChannel(c)) return "live";
  return c.live === false ? "offline" : "checking";
}

export function liveCount(s = state) {
  return s.watch.filter(isLiveChannel).length;
}

// A watched channel is one platform and one login: two sites may share a login.
export function channelKey(c) {
  return `${c.platform}:${c.login}`;
}

// The running recording of a watched channel: same site, and its login or recording key.
export function recordingOf(channel, s = state) {
  for (const r of s.recs.values()) {
    if (!r.active || r.platform !== channel.platform) continue;
    if (r.channel === channel.login ||
        (channel.recording_key && r.channel === channel.recording_key)) return r;
  }
  return null;
}

export function findChannel(key, s = state) {
  return s.watch.find((c) => channelKey(c) === key) || null;
}

export function toolsReady(s = state) {
  return Boolean(s.tools && s.tools.ready);
}

// Puts a get_state answer into the state; recordings, watch list and jobs are replaced whole.
// The line after a channel is added: recording starts only once the tools are in place.
export function addedText(name, s = state) {
  if (toolsReady(s)) return `Watching ${name}. If they're live, recording starts in a moment.`;
  if (s.toolsBusy) return `Watching ${name}. Recording can start once the tools finish installing.`;
  return `Watching ${name}. Recording can start once the tools are in place: Get the tools in the side menu.`;
}

export function applyAnswer(answer, s = state) {
  s.app = answer.app_name || kDefaultApp;
  s.version = answer.version || "";
  s.tools = answer.tools || null;
  s.toolsBusy = Boolean(answer.tools_busy);
  s.settings = answer.settings || null;
  s.os = answer.os || "";
  s.desktop = answer.desktop || null;
  s.recs = new Map((answer.recordings || []).map((r) => [r.id, r]));
  s.watch = answer.watchlist || [];
  s.jobs = answer.jobs || [];
  s.pending = answer.pending || [];
  if (s.pasteChat === undefined && s.settings) s.pasteChat = Boolean(s.settings.save_chat_default);
  if (toolsReady(s)) s.toolsFailure = null;
}

// The statuses of a record a recording's end never reached: a crash left it so until a start-up
// finishes it.
const kUnfinished = ["starting", "recording", "reconnecting", "converting"];

// The event patches of the state; answers whether the page should redraw.
export function applyEvent(name, payload, s = state) {
  switch (name) {
    case "recording":
      if (payload && payload.id !== undefined) {
        // Seen running (or being finished), or left unfinished by a crash, now failed: the end is
        // told where the user is.
        const before = s.recs.get(payload.id);
        const unfinished = before && (before.active || kUnfinished.includes(before.status));
        if (unfinished && !payload.active && payload.status === "failed") {
          s.failedFinishes?.add(payload.id);
          s.newFailures?.add(payload.id);
        }
        s.recs.set(payload.id, payload);
      }
      return true;
    case "watchlist":
      s.watch = Array.isArray(payload) ? payload : [];
      return true;
    case "job": {
      if (!payload) return false;
      const i = s.jobs.findIndex((j) => j.id === payload.id);
      if (i >= 0) s.jobs[i] = payload;
      else s.jobs.unshift(payload);
      return true;
    }
    case "desktop": {
      const went = wentAway(s.desktop, payload || null);
      if (went) s.desktopLost = went;
      s.desktop = payload || null;
      return true;
    }
    case "tools-progress":
      s.toolsBusy = !(payload && payload.finished);
      s.toolsProgress = payload || null;
      return true;
    default:
      return false;
  }
}

// True when a first run should record that the notes of the running version were seen.
export function firstRun(s = state) {
  return Boolean(s.settings) && s.settings.seen_whats_new == null && s.recs.size === 0 &&
         s.watch.length === 0 && !toolsReady(s) && s.version !== "";
}
