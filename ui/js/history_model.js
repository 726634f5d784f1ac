// The words of a channel's last broadcasts (its Watch list row, opened) and of the Activity
// view's lines. Pure: the times are RFC 3339 texts, `now` milliseconds since the epoch.
import { duration, millis, whenText } from "./formats.js";

// "Live yesterday at 9:02 PM for 2h 5m", "Live now since 9:02 PM" while it hasn't ended.
export function broadcastWhen(b, now = Date.now()) {
  const began = whenText(b.went_live, now);
  if (!b.ended) return `Live ${began}, still live`;
  const secs = (millis(b.last_seen) - millis(b.went_live)) / 1000;
  return secs >= 60 ? `Live ${began} for ${duration(secs)}` : `Live ${began}`;
}

// What Kavre did about it: {text, recording} where recording is the card to link to, or null.
export function broadcastOutcome(b) {
  const missed = b.gap ? " Kavre wasn't running for part of it." : "";
  if (b.recordings && b.recordings.length > 0) {
    const n = b.recordings.length;
    return { text: (n === 1 ? "Recorded." : `Recorded in ${n} parts.`) + missed,
             recording: b.recordings[b.recordings.length - 1] };
  }
  if (b.not_recorded) return { text: `Not recorded: ${b.not_recorded}.${missed}`, recording: null };
  return { text: (b.gap ? "Kavre wasn't running for part of it." : "Not recorded."), recording: null };
}

// The titles it showed, in order, joined: "First → Second".
export function broadcastTitles(b) {
  const titles = (b.titles || []).filter(Boolean);
  const cats = (b.categories || []).filter(Boolean);
  const t = titles.length > 0 ? titles.join(" → ") : "No title";
  return cats.length > 0 ? `${t} · ${cats.join(", ")}` : t;
}

// The Activity view's lines grouped by day label, newest first: [[label, lines], ...].
export function activityDays(lines, dayOf) {
  const out = [];
  for (const line of lines) {
    const label = dayOf(line.at);
    if (out.length === 0 || out[out.length - 1][0] !== label) out.push([label, []]);
    out[out.length - 1][1].push(line);
  }
  return out;
}
