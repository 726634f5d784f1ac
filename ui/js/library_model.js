// The Library's rules as pure functions: which recordings a filter and a search keep, the
// badges of a card in their order, and the entries of a card's menu. No page access, so they
// run under node's test runner too.
import { count, duration, isExperimental, qualityText, siteName, spot, whenText } from "./formats.js";

export const kFilters = ["All", "Twitch", "YouTube", "Kick", "Rumble", "Chat saved"];

// list: the library recordings, newest first; keeps their order.
export function filterRecordings(list, filter, query) {
  const q = String(query ?? "").trim().toLowerCase();
  return list.filter((r) => {
    if (filter === "Chat saved" && !(r.chat_messages > 0)) return false;
    if (filter !== "All" && filter !== "Chat saved" && siteName(r.platform) !== filter) return false;
    if (!q) return true;
    // The display name too: the login can be an id the card never shows.
    const text = `${r.channel ?? ""} ${r.title ?? ""} ${r.category ?? ""} ${r.channel_display ?? ""}`;
    return text.toLowerCase().includes(q);
  });
}

const has = (r, tag) => Array.isArray(r.tags) && r.tags.includes(tag);

// Each badge: { text, kind: "mark" | "warn" | "", tip }.
export function badges(r) {
  const out = [];
  const add = (text, kind = "", tip = "") => out.push({ text, kind, tip });
  if (r.keep) add("Kept", "mark");
  if (has(r, "kept")) add("Kept from rewind", "mark");
  if (has(r, "clip")) add("Clip", "mark");
  if (has(r, "cut")) add("Cut", "mark");
  if (r.chat_messages > 0) add("Chat saved", "mark");
  else if (r.save_chat && r.chat_path) add("Chat was quiet");
  else add("No chat");
  if (r.subtitles_path)
    add("Chat in any player", "", "The chat is saved beside the video as subtitles (.ass): players such as mpv and VLC show it.");
  if (r.ads_skipped > 0) add(`Ads skipped · ${r.ads_skipped}`);
  const marks = (r.marks || []).length;
  if (marks > 0) add(marks === 1 ? "1 mark" : `${marks} marks`, "mark");
  const quality = qualityText(r);
  if (quality && (quality.differs || (r.qualities || []).length > 1)) add(quality.text, quality.differs ? "warn" : "");
  if (r.start_delay_secs !== null && r.start_delay_secs !== undefined)
    add(`Started ${duration(r.start_delay_secs)} late`);
  if (has(r, "rewind")) add("Rewind: last part only");
  if (has(r, "exact")) add("Exact");
  if (has(r, "archive")) add("Partly from the site's archive");
  if (has(r, "muted")) add("Some audio muted by Twitch", "warn");
  if (has(r, "hevc"))
    add("Newer format (HEVC)", "",
        "Some older players can't play this format. Settings > Clips play everywhere converts new clips.");
  if (has(r, "rescued")) add("Rescued after a crash", "warn");
  if (has(r, "disk_full")) add("Stopped: disk was full", "warn");
  if (has(r, "kept_failing")) add("Stopped: the site kept dropping it", "warn");
  if (has(r, "needs_space")) add("Needs disk space to finish", "warn");
  // Lengths show in whole seconds; the view counts only gaps of half a second or more, and a
  // length that still rounds to nothing ("0s") is nothing a viewer could notice.
  if (r.gaps > 0 && Math.round(Number(r.gap_secs) || 0) >= 1)
    add(`${r.gaps === 1 ? "1 gap" : `${r.gaps} gaps`} · ${duration(r.gap_secs)}`, "warn");
  for (const lack of lacks(r)) add(lack.text, "warn", lack.tip);
  if (isExperimental(r.platform)) add("Experimental site", "warn");
  if (r.status === "failed") add("Didn't finish", "warn");
  return out;
}

// A length of what a video lacks: tenths of a second under 10 s (a few refused sound frames are
// a fraction of one), whole seconds above; null for less than a tenth.
function lackLength(secs) {
  const t = Math.round((Number(secs) || 0) * 10) / 10;
  if (!(t > 0)) return null;
  return t < 10 ? `${t}s` : duration(secs);
}

// Where a kind of lack is, from the record's "<kind>_places" and its first place's seconds
// ("<kind>_from_secs" and "_to_secs", or "_at_secs" for a place of no length): { places, first }
// with the first place as "0:41–1:17" or "0:41"; null for a record without them.
function placesOf(r, kind) {
  const places = Number(r[`${kind}_places`]);
  if (!(places > 0)) return null;
  const at = r[`${kind}_at_secs`];
  const from = at ?? r[`${kind}_from_secs`];
  const to = at ?? r[`${kind}_to_secs`];
  if (from === null || from === undefined) return null;
  const first = to === null || to === undefined || spot(to) === spot(from) ? spot(from) : `${spot(from)}–${spot(to)}`;
  return { places, first };
}

// What a saved video lacks of what was recorded, in the card's words, each { text, tip }: the
// parts left out of it (those that couldn't be read, and those where something else stood at
// their names), the parts it holds without their sound, and the sound it couldn't read within the
// others, each with where in the video (the first place, and how many there are).
// The lengths and places come from the record (null: no part is concerned).
export function lacks(r) {
  if (r.status !== "done") return [];
  const out = [];
  const some = (secs) => secs !== null && secs !== undefined;
  if (some(r.left_out_secs)) {
    const len = lackLength(r.left_out_secs);
    const where = placesOf(r, "left_out");
    let text = `${len ?? "A part"} left out`;
    if (where && where.places > 1) text += ` in ${count(where.places)} places, first at ${where.first}: they couldn't be read`;
    else text += `${where ? ` at ${where.first}` : ""}: it couldn't be read`;
    out.push({ text, tip: "That part of the recording couldn't be read, so the video goes on without it." });
  }
  // Left out unread because something other than the recorded part stood at its name.
  if (some(r.left_out_taken_secs)) {
    const len = lackLength(r.left_out_taken_secs);
    const where = placesOf(r, "left_out_taken");
    let text = `${len ?? "A part"} left out`;
    if (where && where.places > 1) text += ` in ${count(where.places)} places, first at ${where.first}: something else stood at their names`;
    else text += `${where ? ` at ${where.first}` : ""}: something else stood at its name`;
    out.push({ text, tip: "Something other than the part Kavre recorded stood at that part's name in the recording's " +
      "folder, such as a link or another user's file, so Kavre left it unread and the video goes on without it. " +
      "Look into what put it there." });
  }
  if (some(r.sound_left_out_secs)) {
    const len = lackLength(r.sound_left_out_secs);
    const where = placesOf(r, "sound_left_out");
    let text = len ? `No sound for ${len}` : "No sound for a moment";
    if (where && where.places > 1) text += ` · ${count(where.places)} places, first ${where.first}`;
    else if (where) text += ` · ${where.first}`;
    out.push({ text, tip: "The sound recorded there couldn't be read, so the video shows those pictures without sound." });
  }
  if (some(r.sound_refused_secs)) {
    const len = lackLength(r.sound_refused_secs);
    const where = placesOf(r, "sound_refused");
    const frames = Number(r.sound_refused_frames);
    let text = `${len ?? "A moment"} of sound couldn't be read`;
    const bits = frames > 1 ? `${count(frames)} bits` : "1 bit";
    if (where && where.places > 1) text += ` · ${bits} in ${count(where.places)} places, first within ${where.first}`;
    else if (where) text += ` · ${bits} within ${where.first}`;
    out.push({ text, tip: "Those bits of the recorded sound couldn't be read and are missing from the video." });
  }
  return out;
}

const lastName = (path) => String(path).split("/").filter(Boolean).pop() || String(path);

// The reason of a record written before the reasons were kept in plain words: its error only
// where that is a sentence for the user (it may hold a whole path otherwise).
function olderReason(r) {
  const error = String(r.error || "");
  if (error.startsWith("No video was recorded")) return error.endsWith(".") ? error : `${error}.`;
  if (error.startsWith("There isn't enough free disk space")) return error;
  if (has(r, "needs_space"))
    return "There wasn't enough free disk space to turn it into an MP4. Free up some space, then choose Try again.";
  return "Kavre couldn't turn the recorded parts into one video.";
}

// What a failed recording's card says: { cause, when, next, parts, again } with the reason in
// plain words, when a later try failed again (a Try again, a start-up's retry), the next step
// (where the parts are kept, and whether Kavre tries again by itself), the parts folder to show
// and whether to offer Try again; null for a recording that didn't fail. Something else at the
// parts folder's name ("parts_taken": another user's folder, a link) is neither shown nor said
// to keep the recording, but Try again stays for when the recording's own folder is back.
export function failureLines(r, now = Date.now()) {
  if (r.status !== "failed") return null;
  const cause = r.failure || olderReason(r);
  // Every try after the recording's own finish leaves "finish_retried". A recording cut off by
  // a crash ("rescued") had no finish of its own: the start-up's try is its first.
  const at = has(r, "finish_retried") ? whenText(r.failed_at, now) : "";
  const when = !at ? "" : has(r, "rescued") ? `Tried to finish it ${at}, and it didn't work.`
    : `Tried again ${at}, and it failed again.`;
  let next = "";
  if (r.parts_path) {
    next = `Everything recorded is kept in "${lastName(r.parts_path)}".`;
    // The start-up rescue tries once; one that failed for want of space at every start.
    if (has(r, "needs_space")) next += " Kavre also tries again each time it starts.";
    // A finish a time limit ended (a busy machine) is tried again once nothing records beside it.
    else if (has(r, "finish_timed_out") && !has(r, "finish_retried"))
      next += " Kavre tries again by itself once the other recordings end.";
    else if (!has(r, "finish_retried")) next += " Kavre tries again the next time it starts.";
  }
  return { cause, when, next, parts: r.parts_path || null, again: Boolean(r.parts_path || r.parts_taken) };
}

// The card menu's entries in their order: [act, text].
export function menuEntries(r) {
  const converting = r.status === "converting";
  const out = [];
  if (r.video_path) out.push(["l-play", "Play"]);
  if (r.video_path && r.chat_path && !converting) out.push(["l-moments", "Hot moments"]);
  else if (r.video_path && (r.marks || []).length && !converting) out.push(["l-moments", "Marks"]);
  if (r.video_path) out.push(["l-show-video", "Show video in folder"]);
  if (r.status === "failed" && r.parts_path) out.push(["l-show-parts", "Show parts in folder"]);
  if (r.chat_path) out.push(["l-show-chat", "Show chat file"]);
  if (!converting) out.push(["l-keep", "Keep forever"]);
  if (!converting) out.push(["l-trash", "Move to Trash…"]);
  return out;
}

export function summary(list, totalBytesText, autoDeleteText) {
  const n = list.length;
  return `${n} ${n === 1 ? "recording" : "recordings"} · ${totalBytesText} · ${autoDeleteText}`;
}
