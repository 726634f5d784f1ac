/*
 * Turns the watch list file into a WatchList and back. Loading reads the bytes, parses them and
 * then repairs the entries, so a loaded list has trimmed, non-empty logins and one entry per
 * platform and login. The parsers are given each member's index in a field table and store the
 * value by that index. A file that exists but can't be read or parsed is moved aside and an empty
 * list used instead. The member writer also serves the page's channel views.
 */
#include "watcher/watchlist.hpp"

#include "app/files.hpp"
#include "app/folders.hpp"
#include "app/log.hpp"
#include "app/unicode.hpp"

#include <array>
#include <cerrno>
#include <set>
#include <system_error>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <utility>

namespace kavre {

namespace fs = std::filesystem;

namespace {

constexpr std::array<json::Field, 2> kListFields{{{"version"}, {"channels"}}};

// The reader reports a member by its position in kChannelFields, so these must stay in the same
// order as that table; a new field also needs a case in read_channel_field.
enum ChannelField : std::size_t {
    kPlatform,
    kLogin,
    kDisplayName,
    kAutoRecord,
    kSaveChat,
    kQuality,
    kAddedAt,
    kLastLiveAt,
    kBufferMinutes,
    kRules,
};

constexpr std::array<json::Field, 10> kChannelFields{{
    {"platform"},
    {"login"},
    {"display_name"},
    {"auto_record"},
    {"save_chat"},
    {"quality"},
    {"added_at"},
    {"last_live_at"},
    {"buffer_minutes"},
    {"rules"},
}};

// Unicode white space trimmed from both ends; invalid UTF-8 counts as text.
std::string_view trim_white_space(std::string_view s)
{
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    int32_t begin = 0;
    while (begin < n) {
        int32_t next = begin;
        UChar32 c;
        // Moves `next` past one whole code point and makes `c` negative on malformed bytes.
        // `begin` follows only once the character is known to be white space.
        U8_NEXT(p, next, n, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        begin = next;
    }
    int32_t end = n;
    // For "  Bob " begin is 2 and end goes from 6 to 5, leaving three bytes. For white space alone
    // begin equals n, so this loop doesn't run and the result is empty.
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(p, 0, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        end = prev;
    }
    return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

void read_channel_field(json::Reader& r, Channel& c, std::size_t i)
{
    switch (i) {
    case kPlatform:
        c.platform = r.string();
        break;
    case kLogin:
        c.login = r.string();
        break;
    case kDisplayName:
        c.display_name = r.string();
        break;
    case kAutoRecord:
        c.auto_record = r.boolean();
        break;
    case kSaveChat:
        c.save_chat = r.boolean();
        break;
    case kQuality:
        c.quality = r.optional_string();
        break;
    case kAddedAt:
        c.added_at = r.time();
        break;
    case kLastLiveAt:
        c.last_live_at = r.optional_time();
        break;
    case kBufferMinutes:
        // The limit keeps the cast below from losing bits.
        if (auto v = r.optional_uint(UINT32_MAX, "u32"))
            c.buffer_minutes = static_cast<std::uint32_t>(*v);
        else
            c.buffer_minutes.reset();
        break;
    case kRules:
        c.rules = read_channel_rules(r);
        break;
    }
}

} // namespace

fs::path watch_list_path()
{
    return config_dir() / "watchlist.json";
}

Channel default_channel(UtcTime now)
{
    Channel c;
    c.added_at = now;
    return c;
}

Channel read_channel(json::Reader& r, UtcTime now)
{
    // Members the reader doesn't report keep these defaults; for `added_at` that is `now`.
    Channel c = default_channel(now);
    r.record(kChannelFields, std::size_t{0}, [&](std::size_t i) { read_channel_field(r, c, i); });
    return c;
}

// Writes no braces, so the caller can add members of its own to the same object, as
// write_channel_view does.
void write_channel_members(json::Writer& w, const Channel& c)
{
    w.key("platform");
    w.string(c.platform);
    w.key("login");
    w.string(c.login);
    w.key("display_name");
    w.string(c.display_name);
    w.key("auto_record");
    w.boolean(c.auto_record);
    w.key("save_chat");
    w.boolean(c.save_chat);
    w.key("quality");
    w.optional_string(c.quality);
    w.key("added_at");
    w.time(c.added_at);
    w.key("last_live_at");
    w.optional_time(c.last_live_at);
    // Unlike `quality` and `last_live_at`, which are written even when they hold no value, this
    // and the rules are left out when empty.
    if (c.buffer_minutes) {
        w.key("buffer_minutes");
        w.uint(*c.buffer_minutes);
    }
    if (!rules_empty(c.rules)) {
        w.key("rules");
        write_channel_rules(w, c.rules);
    }
}

void write_channel(json::Writer& w, const Channel& c)
{
    w.begin_object();
    write_channel_members(w, c);
    w.end_object();
}

Result<WatchList> parse_watch_list(std::string_view text, UtcTime now)
{
    return json::read_document<WatchList>(text, [now](json::Reader& r) {
        WatchList list;
        list.version = 0;
        r.record(kListFields, std::size_t{0}, [&](std::size_t i) {
            if (i == 0)
                list.version = r.uint32();
            else
                r.array([&](std::size_t) { list.channels.push_back(read_channel(r, now)); });
        });
        return list;
    });
}

std::string normalize_login(std::string_view platform, std::string_view login)
{
    std::string_view trimmed = trim_white_space(login);
    // A YouTube channel id ("UC...") is case-sensitive on the site; only a handle isn't.
    if (platform == "youtube" && !trimmed.starts_with('@'))
        return std::string(trimmed);
    // " Bob " on Twitch becomes "bob", and "@Bob" on YouTube "@bob"; only ASCII letters are
    // lowered.
    return ascii_lower(trimmed);
}

WatchList repair_watch_list(WatchList list)
{
    // A fresh list, so the version read from the file isn't carried over.
    WatchList out;
    std::set<std::pair<std::string, std::string>> kept;
    for (auto& c : list.channels) {
        // Has to come before the duplicate test: "Bob" and "bob" on Twitch are one channel and
        // would otherwise both be kept.
        c.login = normalize_login(c.platform, c.login);
        if (trim_white_space(c.display_name).empty())
            c.display_name = c.login;
        if (c.login.empty())
            continue;
        // The first entry wins; a later duplicate is dropped along with its settings.
        if (!kept.emplace(c.platform, c.login).second)
            continue;
        out.channels.push_back(std::move(c));
    }
    return out;
}

std::string watch_list_file_text(const WatchList& list)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Pretty);
    w.begin_object();
    w.key("version");
    w.uint(list.version);
    w.key("channels");
    w.begin_array();
    for (const auto& c : list.channels)
        write_channel(w, c);
    w.end_array();
    w.end_object();
    return out;
}

WatchList load_watch_list(const fs::path& path, UtcTime now)
{
    auto move_aside = [&](std::string_view what, const AppError& why) {
        log_warn("watch list file {} ({}); moving it aside", what, why.full_text());
        std::error_code ec;
        fs::path aside = path;
        // "watchlist.json" becomes "watchlist.json.broken", as only the last extension is
        // replaced.
        aside.replace_extension("json.broken");
        fs::rename(path, aside, ec);
        return WatchList{};
    };
    auto bytes = read_regular_file(path, kStateFileLimit);
    if (!bytes) {
        // A file that doesn't exist yet is normal on a first start: an empty list, with no warning
        // and nothing to move.
        if (bytes.error().os_code() == ENOENT)
            return {};
        // Kept aside rather than replaced by an empty list at the next save.
        return move_aside("can't be read", bytes.error());
    }
    auto parsed = parse_watch_list(*bytes, now);
    if (!parsed)
        return move_aside("is broken", parsed.error());
    return repair_watch_list(std::move(parsed).value());
}

} // namespace kavre
