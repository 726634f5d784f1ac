// Display formats shared by every page. Pure functions of their arguments (and of "now" where
// a time is relative), so they run under node's test runner too.

export const kQualities = [
  ["best", "Best quality"],
  ["1080p60", "1080p60"],
  ["720p60", "720p60"],
  ["480p", "480p"],
  ["audio_only", "Audio only"],
];

export function qualityLabel(value) {
  const found = kQualities.find(([key]) => key === value);
  return found ? found[1] : String(value ?? "");
}

// What a recording's card says of its quality: the quality streamlink opened ("720p60"), each
// part's in turn when it changed ("720p60, then 360p"), and, when the stream gave something
// other than the quality asked for, both ("Asked for 480p; the stream gave 1080p60"). Null
// when nothing was opened yet. "best" and "worst" are asked of whatever the stream has.
export function qualityText(r) {
  const given = (r.qualities && r.qualities.length > 1) ? r.qualities.join(", then ") : r.quality_actual;
  if (!given) return null;
  const asked = r.quality;
  const open = ["best", "worst", "audio_only", ""];
  if (asked && !open.includes(asked) && r.quality_actual && r.quality_actual !== asked &&
      !(r.qualities || []).includes(asked))
    return { text: `Asked for ${asked}; the stream gave ${given}`, differs: true };
  return { text: given, differs: false };
}

// 3723 -> "1:02:03"; negative and absent count as 0.
export function clock(secs) {
  const total = Math.max(0, Math.round(Number(secs) || 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return `${h}:${String(m).padStart(2, "0")}:${String(s).padStart(2, "0")}`;
}

// A place in a video, as a player shows it: "0:41", "12:05", "1:02:03".
export function spot(secs) {
  const total = Math.max(0, Math.round(Number(secs) || 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

export function size(bytes) {
  const b = Number(bytes) || 0;
  if (b <= 0) return "0 MB";
  if (b >= 1e9) return `${(b / 1e9).toFixed(2)} GB`;
  return `${Math.round(b / 1e6)} MB`;
}

// Limits and previews: one decimal for GB, and 0 is "0 MB" by the ordinary rule.
export function shortSize(bytes) {
  const b = Number(bytes) || 0;
  if (b >= 1e9) return `${(b / 1e9).toFixed(1)} GB`;
  return `${Math.round(b / 1e6)} MB`;
}

export function duration(secs) {
  const t = Math.round(Number(secs) || 0);
  if (t < 60) return `${t}s`;
  if (t < 3600) {
    const m = Math.floor(t / 60);
    const s = t % 60;
    return s === 0 ? `${m}m` : `${m}m ${s}s`;
  }
  if (t >= 172800) return `${Math.round(t / 86400)} days`;
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  return m === 0 ? `${h}h` : `${h}h ${m}m`;
}

// The state's times are RFC 3339 texts; numbers are taken as seconds since the epoch.
export function millis(when) {
  if (when === null || when === undefined || when === "") return NaN;
  return typeof when === "number" ? when * 1000 : Date.parse(when);
}

// now: milliseconds since the epoch.
export function timeAgo(when, now = Date.now()) {
  const at = millis(when);
  if (Number.isNaN(at)) return "";
  const ago = Math.max(0, (now - at) / 1000);
  if (ago < 90) return "just now";
  if (ago < 3600) return `${Math.floor(ago / 60)} min ago`;
  if (ago < 86400) {
    const h = Math.floor(ago / 3600);
    return h === 1 ? "1 hour ago" : `${h} hours ago`;
  }
  const d = Math.round(ago / 86400);
  return d === 1 ? "yesterday" : `${d} days ago`;
}

export function dayLabel(when, now = Date.now()) {
  const date = new Date(millis(when));
  const today = new Date(now);
  const day = (d) => Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) / 86400000;
  const diff = day(today) - day(date);
  if (diff === 0) return "Today";
  if (diff === 1) return "Yesterday";
  const options = { month: "short", day: "numeric" };
  if (date.getFullYear() !== today.getFullYear()) options.year = "numeric";
  return date.toLocaleDateString(undefined, options);
}

// When something happened, for a line of text, with the locale's clock: "at 2:07 PM" today,
// "yesterday at 2:07 PM", else "on Mar 3 at 2:07 PM". Empty for a time that can't be read.
export function whenText(when, now = Date.now()) {
  const at = millis(when);
  if (Number.isNaN(at)) return "";
  const time = new Date(at).toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
  const day = dayLabel(when, now);
  if (day === "Today") return `at ${time}`;
  if (day === "Yesterday") return `yesterday at ${time}`;
  return `on ${day} at ${time}`;
}

const kSites = { twitch: "Twitch", youtube: "YouTube", kick: "Kick", rumble: "Rumble",
                 other: "Other site" };

export function siteName(key) {
  return Object.hasOwn(kSites, key) ? kSites[key] : String(key ?? "");
}

export function isExperimental(key) {
  return key === "other";
}

// Start at 7; times 31 plus the UTF-16 code of each character, low 32 bits.
export function nameHash(name) {
  let h = 7;
  const text = String(name ?? "");
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0;
  return h;
}

export const kAvatarColours = ["#6D5BD0", "#2F8F7A", "#B4572E", "#3F6FB5", "#9A4C8C", "#5E7D2E"];

export function avatarColour(name) {
  return kAvatarColours[nameHash(name) % 6];
}

export function initial(name) {
  const first = Array.from(String(name ?? "").trim())[0];
  return first ? first.toUpperCase() : "?";
}

let grouping = null;

// The locale's digit grouping ("12,345"); one formatter for the page's life.
export function count(n) {
  grouping = grouping || new Intl.NumberFormat();
  return grouping.format(Number(n || 0));
}

export function autoDeleteSummary(rules) {
  if (!rules || !rules.enabled) return "auto-delete is off";
  const parts = [];
  if (rules.max_age_days) parts.push(`older than ${rules.max_age_days} days`);
  if (rules.max_total_gb) parts.push(`over ${rules.max_total_gb} GB`);
  if (parts.length === 0) return "auto-delete is off";
  return "auto-delete: " + parts.join(" or ");
}
