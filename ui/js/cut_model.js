// The cut dialog's rules as pure functions: reading a typed time, the opening ranges, the
// validation order and the save rule.
import { clock, duration } from "./formats.js";

const kHms = /^(?:(\d+)h)?(?:(\d+)m)?(?:(\d+(?:\.\d+)?))?$/;

// Seconds, or null when the text can't be read.
export function parseTime(input) {
  let text = String(input ?? "").trim();
  if (text.endsWith("s")) text = text.slice(0, -1);
  if (text === "") return null;
  if (/^\d+(?:\.\d+)?$/.test(text)) return Number(text);
  if (/^[\d:.]+$/.test(text)) {
    let total = 0;
    for (const piece of text.split(":")) {
      if (!/^\d+(?:\.\d+)?$/.test(piece)) return null;
      total = total * 60 + Number(piece);
    }
    return total;
  }
  const m = kHms.exec(text);
  if (!m || (m[1] === undefined && m[2] === undefined && m[3] === undefined)) return null;
  return Number(m[1] || 0) * 3600 + Number(m[2] || 0) * 60 + Number(m[3] || 0);
}

// The dialog's fields and limits for a past broadcast. The clamp to the length applies only
// when the length is known: a "?t=1h" on a video of unknown length still opens at 1 h.
export function openPast(info) {
  const max = info.duration > 0 ? Number(info.duration) : 0;
  const hint = Math.max(0, Number(info.start_hint) || 0);
  const start = max > 0 ? Math.min(hint, Math.max(0, max - 1)) : hint;
  const end = max > 0 ? Math.min(max, start + 30) : start + 30;
  return { kind: "past", info, start: clock(start), end: clock(end), max, min: 0, exact: false,
           chat: Boolean(info.chat_available) };
}

// A time for a field as the parser reads it back: a clock, with the milliseconds when there are
// any ("0:00:06.4").
export function fieldTime(secs) {
  const ms = Math.max(0, Math.round((Number(secs) || 0) * 1000));
  const rest = ms % 1000;
  const whole = clock((ms - rest) / 1000);
  return rest ? `${whole}.${String(rest).padStart(3, "0").replace(/0+$/, "")}` : whole;
}

const kArchiveSites = ["twitch", "kick", "youtube"];

export function openRec(r) {
  const streamClock = r.stream_latest_secs !== null && r.stream_latest_secs !== undefined;
  const max = streamClock ? Number(r.stream_latest_secs) : Number(r.video_secs) || 0;
  let held = 0;
  if (streamClock) held = Number(r.stream_earliest_secs) || 0;
  else if (r.buffer_reach_secs !== null && r.buffer_reach_secs !== undefined)
    held = Math.max(0, max - Number(r.buffer_reach_secs));
  const min = streamClock && kArchiveSites.includes(r.platform) ? 0 : held;
  // The fields hold whole seconds: the start is the first whole second the recording holds (a
  // start rounded down to 0:00:06 from 6.4 s would ask for 0.4 s it doesn't have).
  const first = Math.ceil(held - 0.05);
  return { kind: "rec", id: r.id, platform: r.platform, streamClock, max, min, held,
           start: clock(Math.max(first, max - 60)), end: clock(max) };
}

// { error } or { a, b }.
export function validate(cut) {
  const start = parseTime(cut.start);
  const end = parseTime(cut.end);
  if (start === null || end === null) return { error: "Times look like 1:02:03" };
  if (!(end > start)) return { error: "The end has to be after the start" };
  if (end - start < 1) return { error: "At least a second" };
  if (cut.max && start >= cut.max)
    return { error: cut.kind === "rec" ? `Latest is ${clock(cut.max)}` : `It's only ${clock(cut.max)} long` };
  if (cut.min && start < cut.min - 0.5) return { error: `Earliest is ${clock(cut.min)}` };
  return { a: start, b: cut.max ? Math.min(end, cut.max) : end };
}

// { label, enabled, range: [a, b], afterEnd }.
export function saveRule(cut) {
  const v = validate(cut);
  if (v.error) return { label: "Save cut", enabled: false };
  if (cut.busy) return { label: "Starting…", enabled: false };
  const whole = { label: `Save cut · ${duration(v.b - v.a)}`, enabled: true, range: [v.a, v.b], afterEnd: false };
  if (cut.kind === "rec" && cut.streamClock) {
    const p = cut.plan;
    if (!p) return { label: "Checking…", enabled: false };
    if (p.all_now) return whole;
    if (p.after_end)
      return { label: "Save when the stream ends", enabled: true, range: [v.a, v.b], afterEnd: true };
    if (p.reachable)
      return { label: `Save ${clock(p.reachable[0])}–${clock(p.reachable[1])}`, enabled: true,
               range: [p.reachable[0], p.reachable[1]], afterEnd: false };
    return { label: "Save cut", enabled: false };
  }
  return whole;
}
