// The page's display formats, name hash and escaping, as the pages show them.
import assert from "node:assert/strict";
import { test } from "node:test";

import { esc } from "../../../ui/js/escape.js";
import { avatarColour, clock, count, dayLabel, duration, initial, nameHash, qualityLabel,
         shortSize, siteName, size, spot, timeAgo, whenText } from "../../../ui/js/formats.js";

test("clock, size and duration follow their tables", () => {
  const cases = [
    [clock(0), "0:00:00"], [clock(3723), "1:02:03"], [clock(-5), "0:00:00"], [clock(59.6), "0:01:00"],
    [clock(undefined), "0:00:00"],
    [spot(0), "0:00"], [spot(41), "0:41"], [spot(77.4), "1:17"], [spot(3599.6), "1:00:00"], [spot(3725), "1:02:05"],
    [spot(-3), "0:00"], [spot(null), "0:00"],
    [size(0), "0 MB"], [size(undefined), "0 MB"], [size(1_499_999), "1 MB"], [size(999_999_999), "1000 MB"],
    [size(1_000_000_000), "1.00 GB"], [size(2_345_678_901), "2.35 GB"],
    [shortSize(0), "0 MB"], [shortSize(4_250_000_000), "4.3 GB"], [shortSize(500_000_000), "500 MB"],
    [duration(0), "0s"], [duration(59.4), "59s"], [duration(60), "1m"], [duration(61), "1m 1s"],
    [duration(3600), "1h"], [duration(3660), "1h 1m"], [duration(172_799), "47h 59m"],
    [duration(172_800), "2 days"], [duration(302_400), "4 days"],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test("time ago counts from now and says yesterday for one day", () => {
  const now = Date.parse("2026-05-10T12:00:00Z");
  const ago = (secs) => new Date(now - secs * 1000).toISOString();
  const cases = [[null, ""], [undefined, ""], [ago(0), "just now"], [ago(89), "just now"],
                 [ago(90), "1 min ago"], [ago(3599), "59 min ago"], [ago(3600), "1 hour ago"],
                 [ago(7200), "2 hours ago"], [ago(86400), "yesterday"], [ago(86400 * 3.4), "3 days ago"],
                 [ago(-100), "just now"]];
  for (const [when, want] of cases) assert.equal(timeAgo(when, now), want, String(when));
});

test("day labels by local calendar day", () => {
  const now = new Date(2026, 4, 10, 0, 30).getTime();
  assert.equal(dayLabel(new Date(2026, 4, 10, 0, 5).toISOString(), now), "Today");
  assert.equal(dayLabel(new Date(2026, 4, 9, 23, 50).toISOString(), now), "Yesterday");
  assert.equal(dayLabel(new Date(2026, 4, 2).toISOString(), now), "May 2");
  assert.equal(dayLabel(new Date(2025, 11, 24).toISOString(), now), "Dec 24, 2025");
});

test("when something happened: the time of day, with the day unless it was today", () => {
  const now = new Date(2026, 4, 10, 18, 30).getTime();
  const cases = [[new Date(2026, 4, 10, 14, 7), "at 2:07 PM"], [new Date(2026, 4, 9, 9, 30), "yesterday at 9:30 AM"],
                 [new Date(2026, 4, 2, 0, 5), "on May 2 at 12:05 AM"], [null, ""]];
  for (const [when, want] of cases) assert.equal(whenText(when && when.toISOString(), now), want, want);
});

test("names, sites and qualities", () => {
  assert.equal(siteName("youtube"), "YouTube");
  assert.equal(siteName("other"), "Other site");
  assert.equal(siteName("vimeo"), "vimeo");
  assert.equal(siteName("constructor"), "constructor");
  assert.equal(qualityLabel("best"), "Best quality");
  assert.equal(qualityLabel("audio_only"), "Audio only");
  assert.equal(qualityLabel("360p"), "360p");
  assert.equal(initial("  émile"), "É");
  assert.equal(initial("   "), "?");
  assert.equal(count(12345), "12,345");
});

test("name hash keeps 32 bits and picks stable colours", () => {
  assert.equal(nameHash(""), 7);
  assert.equal(nameHash("a"), 7 * 31 + 97);
  // Long names wrap around 2^32 instead of growing into floating point.
  const long = "x".repeat(500);
  let h = 7;
  for (const ch of long) h = Number((BigInt(h) * 31n + BigInt(ch.charCodeAt(0))) % 4294967296n);
  assert.equal(nameHash(long), h);
  assert.equal(avatarColour("shroud"), avatarColour("shroud"));
});

test("escaping covers markup, quotes and ampersands", () => {
  assert.equal(esc(`<img src=x onerror="a('b')">&amp;`),
               "&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;amp;");
  assert.equal(esc(null), "");
  assert.equal(esc(0), "0");
});
