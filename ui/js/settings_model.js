// The Settings page's texts as pure functions: the auto-delete preview line and button, the
// state of a site's check, and the about line.
import { millis, shortSize, timeAgo } from "./formats.js";

export const kDefaultPattern = "{channel} - {date} {time} - {title}";
export const kTokens = ["{channel}", "{title}", "{date}", "{time}", "{platform}", "{quality}", "{year}", "{month}",
                        "{day}"];
// The maker's address: plain text, never a link (a link would navigate the window).
export const kMakerAddress = "vuxo.app";

// The chat-as-subtitles setting with its defaults filled in: the program sends the setting only
// when it differs from them.
export function chatSubtitles(s) {
  const c = (s && s.chat_subtitles) || {};
  return {
    enabled: c.enabled !== false,
    side: c.side === "left" ? "left" : "right",
    size: ["small", "medium", "large"].includes(c.size) ? c.size : "medium",
  };
}

const rulesOf = (r) => ({
  enabled: Boolean(r && r.enabled),
  max_age_days: r && r.max_age_days ? r.max_age_days : null,
  max_total_gb: r && r.max_total_gb ? r.max_total_gb : null,
});

export function sameRules(a, b) {
  const x = rulesOf(a);
  const y = rulesOf(b);
  return x.enabled === y.enabled && x.max_age_days === y.max_age_days && x.max_total_gb === y.max_total_gb;
}

// { text, warn }: the line under the auto-delete rules.
export function previewLine(draft, preview) {
  const d = rulesOf(draft);
  if (!d.max_age_days && !d.max_total_gb) return { text: "Pick at least one rule.", warn: false };
  if (!preview) return { text: "Checking…", warn: false };
  const items = preview.items || [];
  if (items.length === 0) {
    return { text: `Right now nothing would be moved (library: ${preview.library_count || 0} recordings, ` +
                   `${shortSize(preview.library_bytes)}).`, warn: false };
  }
  const names = items.slice(0, 3).map((i) => i.channel_display || i.channel || "").join(", ");
  const n = items.length;
  return {
    text: `Right now this would move ${n} recording${n === 1 ? "" : "s"} (${shortSize(preview.bytes)}) to the Trash: ` +
          `${names}${n > 3 ? "…" : ""}`,
    warn: d.enabled,
  };
}

// { text, enabled }: the auto-delete editor's button.
export function saveButton(draft, saved, preview) {
  const enabled = !sameRules(draft, saved);
  const n = preview && preview.items ? preview.items.length : 0;
  if (draft && draft.enabled && !(saved && saved.enabled) && n > 0)
    return { text: `Turn on and move ${n} to the Trash`, enabled };
  return { text: "Save", enabled };
}

// { text, kind: "ok" | "fail" | "", tip }: one cell of the site table.
export function checkState(check, { chat = false, hasChat = true } = {}, now = Date.now()) {
  if (chat && !hasChat) return { text: "No chat for these", kind: "", tip: "" };
  const ok = check ? millis(check.ok_at) : NaN;
  const fail = check ? millis(check.fail_at) : NaN;
  if (Number.isNaN(ok) && Number.isNaN(fail)) return { text: "Not used yet", kind: "", tip: "" };
  if (!Number.isNaN(ok) && (Number.isNaN(fail) || ok >= fail))
    return { text: `Working · ${timeAgo(check.ok_at, now)}`, kind: "ok", tip: "" };
  return {
    text: `Failed ${timeAgo(check.fail_at, now)}`, kind: "fail", tip: check.fail_reason || "",
    after: Number.isNaN(ok) ? "" : ` · last worked ${timeAgo(check.ok_at, now)}`,
  };
}

export function aboutLine(app, version, os) {
  let text = `${app}${version ? ` v${version}` : ""}, a vuxo thing (${kMakerAddress}). For saving and archiving ` +
             "streams for your own use. You're responsible for following each platform's terms and respecting " +
             "the streamer's rights.";
  if (os && os !== "linux") {
    text += ` The ${os === "windows" ? "Windows" : "Mac"} version is a beta: it hasn't been fully tested yet. ` +
            "If something goes wrong, the log file helps.";
  }
  return text;
}

// The number typed into a rule's field, or null when the draft keeps its value.
export function ruleNumber(text, days) {
  const n = Number(text);
  if (!Number.isFinite(n) || n <= 0) return null;
  return days ? Math.max(1, Math.round(n)) : n;
}
