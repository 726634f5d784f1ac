/*
 * Turns pasted text into a ChannelRef, a start offset in seconds, or a message about why a link is
 * refused. parse_channel_link tries a bare Twitch name, then Twitch, Kick, YouTube and Rumble
 * links, and last any other web address; the first match wins, so the catch-all must stay at the
 * end. Twitch, Kick and Rumble links are matched whole by patterns, while YouTube and other links
 * are split by parse_web_address. Twitch, Kick and Rumble channel names and YouTube handles are
 * lower-cased, so different spellings give one key.
 */
#include "platforms/links.hpp"

#include "app/utf8.hpp"
#include "platforms/site_text.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace kavre {

namespace {

using site_text::starts_with;

// Site pages that have the shape of a channel name. Entries must be lower case, because the name
// is lower-cased before the lookup.
constexpr std::array<std::string_view, 9> kTwitchReserved = {
    "p",         "videos",    "search",    "wallet",       "settings",
    "directory", "downloads", "inventory", "subscriptions"};
constexpr std::array<std::string_view, 8> kKickReserved = {
    "terms", "browse", "search", "privacy", "settings", "following", "dashboard", "categories"};

template <std::size_t N>
bool is_reserved(const std::array<std::string_view, N>& list, std::string_view segment)
{
    return std::find(list.begin(), list.end(), segment) != list.end();
}

// The patterns are fixed; they are compiled once, on first use, and shared by every thread.
const RE2& bare_twitch_pattern()
{
    // The patterns carry no anchors; their callers use FullMatch, which has to cover the whole
    // text.
    static const RE2 re("[A-Za-z0-9_]{2,25}");
    return re;
}

const RE2& twitch_pattern()
{
    static const RE2 re(R"((?:https?://)?(?:www\.|m\.|go\.)?twitch\.tv/(?:popout/)?)"
                        R"(([A-Za-z0-9_]{2,25})(?:/chat)?/?(?:[?#].*)?)");
    return re;
}

const RE2& kick_pattern()
{
    static const RE2 re(R"((?:https?://)?(?:www\.)?kick\.com/([A-Za-z0-9_-]{2,40})/?(?:[?#].*)?)");
    return re;
}

const RE2& rumble_channel_pattern()
{
    // Two groups: the kind, "c" or "user", and the name. One more lower-case path part may follow
    // and is dropped.
    static const RE2 re(R"((?:https?://)?(?:www\.)?rumble\.com/(c|user)/([A-Za-z0-9_.-]+))"
                        R"((?:/[a-z]*)?/?(?:[?#].*)?)");
    return re;
}

const RE2& rumble_video_pattern()
{
    // Captures the page name without ".html": "rumble.com/v4abc-title.html" gives "v4abc-title".
    static const RE2 re(
        R"((?:https?://)?(?:www\.)?rumble\.com/(v[a-z0-9]+(?:-[^/?#]*)?)\.html(?:[?#].*)?)");
    return re;
}

std::string strip_leading(std::string host, std::string_view prefix)
{
    while (starts_with(host, prefix))
        host.erase(0, prefix.size());
    return host;
}

ChannelRef twitch_channel(std::string login)
{
    // The address is built first, because `login` is moved from in the next statement.
    std::string url = "https://www." + std::string(kTwitchHost) + "/" + login;
    return {Platform::Twitch, std::move(login), std::move(url)};
}

// The "video:" prefix keeps these keys apart from handles, which start with "@", and channel ids,
// which start with "UC". The id keeps its case, since case tells ids apart.
std::optional<ChannelRef> youtube_video(std::string_view id)
{
    if (id.size() != 11)
        return std::nullopt;
    for (char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok)
            return std::nullopt;
    }
    return ChannelRef{Platform::Youtube, "video:" + std::string(id),
                      "https://www." + std::string(kYoutubeHost) + "/watch?v=" + std::string(id)};
}

std::optional<ChannelRef> parse_youtube_link(std::string_view text)
{
    std::string full =
        starts_with(text, "http") ? std::string(text) : "https://" + std::string(text);
    auto url = parse_web_address(full);
    if (!url || !url->has_host())
        return std::nullopt;
    std::string host = strip_leading(strip_leading(*url->host, "www."), "m.");
    auto segments = url->path_segments();
    const std::size_t n = segments.size();
    if (host == kYoutubeShortHost)
        return n >= 1 ? youtube_video(segments[0]) : std::nullopt;
    if (host != kYoutubeHost || n == 0)
        return std::nullopt;
    const std::string& first = segments[0];
    if (first == "watch") {
        // The first `v` decides; if its value is no video id, the link is refused without looking
        // at a later one.
        for (const auto& [key, value] : url->query_pairs())
            if (key == "v")
                return youtube_video(value);
        return std::nullopt;
    }
    if (n >= 2 && first == "live")
        return youtube_video(segments[1]);
    // The "@" stays in the key: "@Some" becomes "@some". Handles can hold letters outside ASCII,
    // hence the Unicode lower-casing.
    if (first.size() >= 2 && first[0] == '@') {
        std::string login = site_text::unicode_lower(first);
        std::string link = "https://www." + std::string(kYoutubeHost) + "/" + login;
        return ChannelRef{Platform::Youtube, std::move(login), std::move(link)};
    }
    // Unlike a handle, a channel id keeps its case, because case is part of the id.
    if (n >= 2 && first == "channel" && segments[1].size() >= 2 && starts_with(segments[1], "UC"))
        return ChannelRef{Platform::Youtube, segments[1],
                          "https://www." + std::string(kYoutubeHost) + "/channel/" + segments[1]};
    return std::nullopt;
}

std::optional<ChannelRef> parse_other_link(std::string_view text)
{
    auto url = parse_web_address(text);
    // No scheme is added here, unlike in the YouTube reader, so plain words don't turn into a web
    // address.
    if (!url || (url->scheme != "http" && url->scheme != "https") || !url->has_host())
        return std::nullopt;
    std::string host = strip_leading(*url->host, "www.");
    for (std::string_view known :
         {kKickHost, kYoutubeShortHost, kYoutubeHost, kRumbleHost, kYoutubeMobileHost, kTwitchHost})
        if (host == known)
            return std::nullopt;
    std::string href = url->href();
    return ChannelRef{Platform::Other, href, href};
}

// A decimal floating-point number as a standard reader accepts it: optional sign, digits,
// fraction, exponent, and also "inf" / "nan" (refused later as not finite).
std::optional<double> read_float(std::string_view s)
{
    // from_chars takes no leading "+", so it is removed by hand. "+-5" is refused here, as
    // from_chars would otherwise read the rest as -5.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-')
            return std::nullopt;
    }
    if (s.empty())
        return std::nullopt;
    double v = 0;
    // The number must use up the whole text. That makes "1h30" fail here, so parse_time_offset
    // goes on to the unit form.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (end != s.data() + s.size() || (ec != std::errc{} && ec != std::errc::result_out_of_range))
        return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Huge numbers are infinite and refused; tiny ones are zero.
        std::size_t e = s.find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
        return tiny ? std::optional<double>(0.0) : std::nullopt;
    }
    return v;
}

std::optional<double> non_negative(std::optional<double> v)
{
    if (!v || !std::isfinite(*v) || *v < 0)
        return std::nullopt;
    return v;
}

bool all_digits(std::string_view s)
{
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "1h2m3", "1h30", "2m", "45.5": hours and minutes whole, seconds with an optional fraction.
std::optional<double> read_unit_form(std::string_view s)
{
    // "1h2m3" adds 3600, leaves "2m3", adds 120, leaves "3" and ends at 3723. Each unit cuts off
    // what it has read, so hours must come before minutes: in "5m1h" the text before "h" is "5m1",
    // which isn't all digits, and the form fails. A missing unit is skipped.
    double total = 0;
    auto take_unit = [&](char unit, double scale) {
        std::size_t at = s.find(unit);
        if (at == std::string_view::npos)
            return true;
        std::string_view number = s.substr(0, at);
        if (!all_digits(number))
            return false;
        total += *read_float(number) * scale;
        s.remove_prefix(at + 1);
        return true;
    };
    if (!take_unit('h', 3600) || !take_unit('m', 60))
        return std::nullopt;
    if (!s.empty()) {
        std::size_t dot = s.find('.');
        // Digits are required on both sides of a dot, so "1m.5" and "1m5." are refused.
        if (!all_digits(s.substr(0, dot)))
            return std::nullopt;
        if (dot != std::string_view::npos && !all_digits(s.substr(dot + 1)))
            return std::nullopt;
        total += *read_float(s);
    }
    return total;
}

} // namespace

std::optional<ChannelRef> parse_rumble_link(std::string_view text)
{
    std::string kind, name;
    if (RE2::FullMatch(text, rumble_channel_pattern(), &kind, &name)) {
        // The kind stays in the key, since "c/name" and "user/name" are different pages.
        std::string login = kind + "/" + ascii_lower(name);
        std::string url = "https://" + std::string(kRumbleHost) + "/" + login;
        return ChannelRef{Platform::Rumble, std::move(login), std::move(url)};
    }
    std::string page;
    if (RE2::FullMatch(text, rumble_video_pattern(), &page))
        return ChannelRef{Platform::Rumble, "video:" + page,
                          "https://" + std::string(kRumbleHost) + "/" + page + ".html"};
    return std::nullopt;
}

std::optional<ChannelRef> parse_channel_link(std::string_view input)
{
    // `text` is a view into this string, which therefore has to live until the function returns.
    const std::string valid = is_valid_utf8(input) ? std::string(input) : utf8_lossy(input);
    const std::string_view text = site_text::trim_unicode(valid);
    if (text.empty())
        return std::nullopt;

    // Any single word of 2 to 25 letters, digits or underscores is a Twitch name. The reserved
    // list isn't asked here, only for links.
    if (RE2::FullMatch(text, bare_twitch_pattern()))
        return twitch_channel(ascii_lower(text));

    std::string group;
    if (RE2::FullMatch(text, twitch_pattern(), &group)) {
        std::string login = ascii_lower(group);
        // A reserved name falls through to the later readers instead of returning;
        // parse_other_link then refuses the host.
        if (!is_reserved(kTwitchReserved, login))
            return twitch_channel(std::move(login));
    }
    if (RE2::FullMatch(text, kick_pattern(), &group)) {
        std::string slug = ascii_lower(group);
        if (!is_reserved(kKickReserved, slug)) {
            std::string url = "https://" + std::string(kKickHost) + "/" + slug;
            return ChannelRef{Platform::Kick, std::move(slug), std::move(url)};
        }
    }
    if (auto youtube = parse_youtube_link(text))
        return youtube;
    if (auto rumble = parse_rumble_link(text))
        return rumble;
    return parse_other_link(text);
}

std::optional<double> parse_time_offset(std::string_view input)
{
    std::string_view text = site_text::trim_unicode(input);
    // Lets "90s" and "1h2m3s" through as "90" and "1h2m3". Text made only of "s" ends up empty and
    // gives no offset.
    while (!text.empty() && text.back() == 's')
        text.remove_suffix(1);
    if (text.empty())
        return std::nullopt;
    // A plain number settles the matter even when it is refused, so "-5" isn't tried in the other
    // forms.
    if (auto number = read_float(text))
        return non_negative(number);
    if (text.find(':') != std::string_view::npos) {
        double total = 0;
        std::size_t start = 0;
        for (;;) {
            std::size_t colon = text.find(':', start);
            std::string_view piece = site_text::trim_unicode(
                text.substr(start, colon == std::string_view::npos ? text.npos : colon - start));
            auto value = non_negative(read_float(piece));
            if (!value)
                return std::nullopt;
            // "1:02:03" runs 1, 62, 3723. Pieces may exceed 59, so "90:00" gives 5400, and there
            // may be any number of them; an empty piece, as in "1::2", is refused.
            total = total * 60 + *value;
            if (colon == std::string_view::npos)
                break;
            start = colon + 1;
        }
        // Many or large pieces can add up to infinity, which is refused here.
        return non_negative(total);
    }
    return non_negative(read_unit_form(text));
}

std::optional<double> link_start_offset(std::string_view text)
{
    auto url = parse_web_address(ensure_https_prefix(site_text::trim_unicode(text)));
    if (!url)
        return std::nullopt;
    // Whichever of the two keys comes first in the link decides, even if its value can't be read
    // as a time.
    for (const auto& [key, value] : url->query_pairs())
        if (key == "start" || key == "t")
            return parse_time_offset(value);
    return std::nullopt;
}

std::string ensure_https_prefix(std::string_view text)
{
    if (starts_with(text, "http://") || starts_with(text, "https://"))
        return std::string(text);
    return "https://" + std::string(text);
}

// False for empty text, so a caller that needs digits must check for emptiness itself.
bool has_non_digit(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return c < '0' || c > '9'; });
}

std::optional<std::string> find_clip_query_value(const QueryPairs& pairs)
{
    for (const auto& [key, value] : pairs)
        if (key == "clip")
            return value;
    return std::nullopt;
}

std::string describe_unsupported_link(std::string_view text)
{
    // Lower-casing A-Z alone is enough: no other character lower-cases into these needles.
    const std::string lower = ascii_lower(text);
    // Plain substring tests, so the text needn't parse as a link. The slashes on both sides keep a
    // channel merely named "videos" from matching: "twitch.tv/videos/123" does, "twitch.tv/videos"
    // doesn't.
    for (std::string_view needle :
         {std::string_view("/videos/"), std::string_view("/video/"), std::string_view("/clip/"),
          std::string_view("/clips/"), kTwitchClipHost}) {
        if (lower.find(needle) != std::string::npos)
            return "Kavre records live streams, and that's a past video or a clip. Paste the "
                   "channel's link instead.";
    }
    return "That doesn't look like a channel or stream link";
}

// Adds no scheme; text that doesn't parse as an address with a host gives an empty string.
std::string link_host(std::string_view text)
{
    auto url = parse_web_address(text);
    if (!url || !url->has_host())
        return {};
    return strip_leading(*url->host, "www.");
}

} // namespace kavre
