/*
 * Records each watched channel's broadcasts as one-line JSON events in a file, and folds those
 * events back into broadcasts when read. A check result goes to note_go_live_check, which compares
 * it with the open broadcast kept in ChannelStatus, updates that track and then appends what
 * changed. The track is loaded from the file once per run, and the notes about recordings do
 * nothing while no broadcast is open. An event belongs to the last live line before it, so the
 * order in the file matters. A separate small file marks since when a site has said that a channel
 * doesn't exist.
 */
#include "watcher/go_live_history.hpp"

#include "app/activity_events.hpp"
#include "app/files.hpp"
#include "app/folders.hpp"
#include "app/json_reader.hpp"
#include "app/json_writer.hpp"
#include "app/log.hpp"
#include "watcher/watch_loop.hpp"
#include "watcher/watcher.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// These names are stored in the files. If one were renamed, older lines would no longer parse and
// their events would vanish from the history.
constexpr std::array<std::pair<GoLiveKind, std::string_view>, 7> kGoLiveKindNames{{
    {GoLiveKind::Live, "live"},
    {GoLiveKind::Seen, "seen"},
    {GoLiveKind::Shown, "shown"},
    {GoLiveKind::Recorded, "recorded"},
    {GoLiveKind::NotRecorded, "not_recorded"},
    {GoLiveKind::Gap, "gap"},
    {GoLiveKind::Ended, "ended"},
}};

std::string_view go_live_kind_name(GoLiveKind k)
{
    for (const auto& [kind, name] : kGoLiveKindNames)
        if (kind == k)
            return name;
    return "live";
}

std::optional<GoLiveKind> go_live_kind_of(std::string_view name)
{
    for (const auto& [kind, text] : kGoLiveKindNames)
        if (text == name)
            return kind;
    return std::nullopt;
}

void add_go_live_once(std::vector<std::string>& seen, const std::optional<std::string>& value)
{
    if (value && !value->empty() && std::find(seen.begin(), seen.end(), *value) == seen.end())
        seen.push_back(*value);
}

// Each line of `text` with its end (line feed excluded), the last one even without a line feed.
template <class F> void each_go_live_line(std::string_view text, F&& on_line)
{
    std::size_t start = 0;
    // A line feed at the very end opens no further line: "a\n" gives one line and "a\nb" gives
    // two.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        on_line(text.substr(start, end - start));
        start = end + 1;
    }
}

bool is_go_live_line(std::string_view line)
{
    auto e = parse_go_live_event(line);
    return e && e->kind == GoLiveKind::Live;
}

// The file's text without its oldest broadcasts, so that one more leaves `keep` of them; the
// broken lines go too.
std::string drop_oldest_broadcasts(std::string_view text, std::size_t keep)
{
    std::size_t lives = 0;
    each_go_live_line(text, [&](std::string_view line) { lives += is_go_live_line(line) ? 1 : 0; });
    // Leaves room for the live line the caller adds. With 3 broadcasts and a `keep` of 3, skip is
    // 1 and 2 stay; with 2 broadcasts it is 0.
    std::size_t skip = lives >= keep ? lives - keep + 1 : 0;
    std::string out;
    // Starts false, so events that stand before the first live line are dropped. Later ones share
    // the fate of the live line they follow.
    bool keeping = false;
    each_go_live_line(text, [&](std::string_view line) {
        auto e = parse_go_live_event(line);
        if (!e)
            return;
        if (e->kind == GoLiveKind::Live) {
            if (skip > 0) {
                --skip;
                keeping = false;
                return;
            }
            keeping = true;
        }
        if (keeping) {
            out.append(line);
            out += '\n';
        }
    });
    return out;
}

Status append_history_line(const fs::path& file, std::string line)
{
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    return append_whole_line(file, std::move(line), true);
}

// The status's track of the open broadcast, read from the file the first time this run sees
// the channel: the last broadcast, when it hasn't ended.
Task<std::optional<GoLiveTrack>> load_go_live_track(const Watcher& watcher, const std::string& key,
                                                    fs::path file)
{
    std::optional<GoLiveTrack> known;
    bool asked = false;
    // The flag is tested and set in one change, so a second call made during the read below
    // doesn't read the file again. It stays set after a failed read too, and the run then goes on
    // without the earlier broadcast.
    watcher.change_status(key, [&](ChannelStatus& s) {
        asked = s.go_live_loaded;
        s.go_live_loaded = true;
        known = s.go_live;
    });
    if (asked)
        co_return known;
    auto read = [file = std::move(file)] { return read_go_live_history(file); };
    auto broadcasts = co_await blocking(std::move(read));
    if (!broadcasts) {
        log_warn("go-live history: couldn't read {}: {}", display_path(file),
                 broadcasts.error().full_text());
        co_return std::nullopt;
    }
    // Only the last broadcast can still be open. One with an ended line is closed, and the next
    // sighting starts a new one.
    if (broadcasts->empty() || broadcasts->back().ended)
        co_return std::nullopt;
    const GoLiveBroadcast& b = broadcasts->back();
    GoLiveTrack t;
    t.stream_id = b.stream_id;
    t.last_seen = b.last_seen;
    t.seen_written = b.last_seen;
    if (!b.titles.empty())
        t.title = b.titles.back();
    if (!b.categories.empty())
        t.category = b.categories.back();
    t.why = b.not_recorded;
    t.recordings = b.recordings;
    // Tells the next check that the times come from an earlier run: it then allows more slack, and
    // adds a gap if the stream turns out to be over.
    t.from_file = true;
    watcher.change_status(key, [&](ChannelStatus& s) { s.go_live = t; });
    co_return t;
}

Task<void> write_go_live_events(fs::path file, std::vector<GoLiveEvent> events)
{
    if (events.empty())
        co_return;
    auto write = [file, events = std::move(events)] {
        for (const auto& e : events) {
            // Stops at the first failure so that later events can't land under the wrong
            // broadcast, as a gap line would if its live line were lost. The callers change the
            // status before they write, so lost events aren't tried again.
            if (auto st = append_go_live_event(file, e); !st) {
                log_warn("go-live history: couldn't write {}: {}", display_path(file),
                         st.error().full_text());
                return;
            }
        }
    };
    co_await blocking(std::move(write));
}

} // namespace

fs::path go_live_history_dir()
{
    return data_dir() / "history";
}

// A byte outside the allowed set becomes % and two hex digits, so a slash in a login can't lead to
// another folder: twitch and "a/b" give twitch-a%2Fb.jsonl. The % itself becomes %25, which keeps
// two different logins of a platform from sharing a name.
fs::path go_live_history_path(const fs::path& dir, std::string_view platform,
                              std::string_view login)
{
    std::string name(platform);
    name += '-';
    for (const char ch : login) {
        const auto c = static_cast<unsigned char>(ch);
        // A dot right after a hyphen is escaped. The name ends with the hyphen added above when
        // the login begins, so the login ".x" becomes %2Ex.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '@' || c == '_' || c == '-' || (c == '.' && !name.ends_with('-')))
            name += ch;
        else
            name += fmt::format("%{:02X}", c);
    }
    name += ".jsonl";
    return dir / name;
}

// An event has to stay on one line because the readers split at line feeds, hence the compact
// style; JSON escapes a line feed inside a title. Absent fields are left out, and the stream id is
// written for live events alone.
std::string go_live_event_line(const GoLiveEvent& e)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    w.begin_object();
    w.key("k");
    w.string(go_live_kind_name(e.kind));
    w.key("at");
    w.time(e.at);
    if (e.kind == GoLiveKind::Live) {
        w.key("stream");
        w.string(e.stream_id);
    }
    if (e.title) {
        w.key("title");
        w.string(*e.title);
    }
    if (e.category) {
        w.key("category");
        w.string(*e.category);
    }
    if (!e.text.empty()) {
        w.key("text");
        w.string(e.text);
    }
    w.end_object();
    out += '\n';
    return out;
}

// The case numbers are positions in `fields`, so the two must change together. A line with an
// unknown kind is refused like a broken one, and the callers skip both.
std::optional<GoLiveEvent> parse_go_live_event(std::string_view line)
{
    static constexpr std::array<json::Field, 6> fields{{{"k", true},
                                                        {"at", true},
                                                        {"stream", false},
                                                        {"title", false},
                                                        {"category", false},
                                                        {"text", false}}};
    json::Reader r(line);
    GoLiveEvent e;
    std::optional<GoLiveKind> kind;
    r.record(fields, std::nullopt, [&](std::size_t i) {
        switch (i) {
        case 0:
            kind = go_live_kind_of(r.string_view());
            break;
        case 1:
            e.at = r.time();
            break;
        case 2:
            e.stream_id = r.string();
            break;
        case 3:
            e.title = r.string();
            break;
        case 4:
            e.category = r.string();
            break;
        default:
            e.text = r.string();
            break;
        }
    });
    r.end();
    if (!r.ok() || !kind)
        return std::nullopt;
    e.kind = *kind;
    return e;
}

// A live line opens a broadcast, and the other events change the one opened last. A live line, a
// shown line with another title, a seen line and an ended line fold into one broadcast with two
// titles, whose last_seen is the latest of the live, seen and ended times.
std::vector<GoLiveBroadcast> fold_go_live_history(std::string_view text)
{
    std::vector<GoLiveBroadcast> out;
    each_go_live_line(text, [&](std::string_view line) {
        auto e = parse_go_live_event(line);
        if (!e)
            return;
        if (e->kind == GoLiveKind::Live) {
            GoLiveBroadcast b;
            b.stream_id = e->stream_id;
            b.went_live = e->at;
            b.last_seen = e->at;
            add_go_live_once(b.titles, e->title);
            add_go_live_once(b.categories, e->category);
            out.push_back(std::move(b));
            return;
        }
        if (out.empty())
            return;
        GoLiveBroadcast& b = out.back();
        switch (e->kind) {
        case GoLiveKind::Seen:
            b.last_seen = std::max(b.last_seen, e->at);
            break;
        case GoLiveKind::Shown:
            add_go_live_once(b.titles, e->title);
            add_go_live_once(b.categories, e->category);
            break;
        case GoLiveKind::Recorded:
            if (std::find(b.recordings.begin(), b.recordings.end(), e->text) == b.recordings.end())
                b.recordings.push_back(e->text);
            break;
        case GoLiveKind::NotRecorded:
            b.not_recorded = e->text;
            break;
        case GoLiveKind::Gap:
            b.gap = true;
            b.last_seen = std::max(b.last_seen, e->at);
            break;
        case GoLiveKind::Ended:
            b.ended = true;
            // An ended line carries the last sighting held in memory, which can be later than the
            // last seen line written, so it can still move last_seen forward.
            b.last_seen = std::max(b.last_seen, e->at);
            break;
        case GoLiveKind::Live:
            break;
        }
    });
    return out;
}

// Only a live line can raise the number of broadcasts, so only that kind looks at the bound. The
// other kinds are plain appends.
Status append_go_live_event(const fs::path& file, const GoLiveEvent& e)
{
    std::string line = go_live_event_line(e);
    if (e.kind == GoLiveKind::Live) {
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        // A file this small can't hold the bound: no read at each go-live of a young history.
        if (!ec && size > kGoLiveHistoryBroadcasts * 40) {
            // The read is capped at 64 MiB: 64 shifted left by 20 bits is 67,108,864 bytes. When
            // it fails, the error is returned and the event isn't written.
            auto text = read_regular_file(file, 64U << 20U);
            if (!text)
                return std::move(text).error();
            std::size_t lives = 0;
            each_go_live_line(*text,
                              [&](std::string_view l) { lives += is_go_live_line(l) ? 1 : 0; });
            if (lives >= kGoLiveHistoryBroadcasts) {
                // The trimmed text and the new line go out in one write that replaces the file, so
                // the plain append below must not run as well.
                std::string kept = drop_oldest_broadcasts(*text, kGoLiveHistoryBroadcasts);
                kept += line;
                return write_file_atomically(file, kept);
            }
        }
    }
    return append_history_line(file, std::move(line));
}

Result<std::vector<GoLiveBroadcast>> read_go_live_history(const fs::path& file)
{
    std::error_code ec;
    if (!fs::exists(file, ec))
        return std::vector<GoLiveBroadcast>{};
    auto text = read_regular_file(file, 64U << 20U);
    if (!text)
        return std::move(text).error();
    return fold_go_live_history(*text);
}

// Turns one check into events. Say this run saw a stream at 12:00 and finds it offline at 12:05:
// one ended line stamped 12:00 is written and the track is cleared. The track changes before the
// write, so the next pass compares with the new state even if writing fails.
Task<void> note_go_live_check(Watcher watcher, std::string key, Channel channel, LiveCheck outcome,
                              UtcTime pass_start, std::uint64_t poll_interval_secs)
{
    const fs::path file =
        go_live_history_path(go_live_history_dir(), channel.platform, channel.login);
    const LiveInfo* info = outcome.live_info();
    // A check that gave none of these answers says nothing about the broadcast, so an open one
    // stays open.
    if (!info && !outcome.is_offline() && !outcome.is_not_found())
        co_return;
    auto load = load_go_live_track(watcher, key, file);
    std::optional<GoLiveTrack> open = co_await std::move(load);
    std::vector<GoLiveEvent> events;
    if (!info) {
        if (open) {
            // Read from the file and offline now: it ended while Kavre wasn't watching.
            if (open->from_file)
                events.push_back({GoLiveKind::Gap, open->last_seen, {}, {}, {}, {}});
            // Stamped with the last sighting, because the real end lies somewhere between then and
            // now and isn't known.
            events.push_back({GoLiveKind::Ended, open->last_seen, {}, {}, {}, {}});
            watcher.change_status(key, [](ChannelStatus& s) { s.go_live.reset(); });
        }
        auto write = write_go_live_events(file, std::move(events));
        co_await std::move(write);
        co_return;
    }
    const auto secs = [](UtcTime later, UtcTime earlier) {
        return std::chrono::duration_cast<std::chrono::seconds>(later - earlier).count();
    };
    // Sightings are expected about one poll interval apart. Only a wait longer than that plus the
    // allowance counts as a gap; one exactly that long doesn't.
    const auto late = static_cast<std::int64_t>(poll_interval_secs) + kGoLiveLateSightSecs;
    // A new stream id (both known) is a new broadcast; an empty one continues the open one.
    const bool same = open && (open->stream_id == info->stream_id || open->stream_id.empty() ||
                               info->stream_id.empty());
    GoLiveTrack t;
    if (same) {
        t = *open;
        // A sighting long after the last one: Kavre wasn't running or watching in between. A
        // sighting read from the file may be as old as kGoLiveSeenEverySecs when written.
        const std::int64_t slack = t.from_file ? kGoLiveSeenEverySecs : 0;
        if (secs(pass_start, t.last_seen) > late + slack)
            events.push_back({GoLiveKind::Gap, pass_start, {}, {}, {}, {}});
        // When this answer has no category the known one stands, so a site that leaves it out now
        // and then doesn't add lines to the file.
        if (t.title != info->title || (info->category && t.category != info->category))
            events.push_back({GoLiveKind::Shown, pass_start, {}, info->title, info->category, {}});
    } else {
        // Another stream id means that the open broadcast ended unseen. It is closed before the
        // live line is added, since an ended line after it would close the new broadcast instead.
        if (open)
            events.push_back({GoLiveKind::Ended, open->last_seen, {}, {}, {}, {}});
        const UtcTime began = info->started_at.value_or(pass_start);
        events.push_back(
            {GoLiveKind::Live, pass_start, info->stream_id, info->title, info->category, {}});
        t.stream_id = info->stream_id;
        t.seen_written = pass_start;
        // Kavre first saw it well after the site says it began: it missed the start.
        if (secs(pass_start, began) > late)
            events.push_back({GoLiveKind::Gap, pass_start, {}, {}, {}, {}});
    }
    // This run has now seen the stream live itself, so the extra slack and the gap for an
    // unwatched end no longer apply.
    t.from_file = false;
    t.title = info->title;
    if (info->category)
        t.category = info->category;
    t.last_seen = pass_start;
    // Sightings reach the file at intervals, not at each pass. After a restart the stored time can
    // therefore lag behind the real one, which the slack above allows for.
    if (secs(pass_start, t.seen_written) >= kGoLiveSeenEverySecs) {
        events.push_back({GoLiveKind::Seen, pass_start, {}, {}, {}, {}});
        t.seen_written = pass_start;
    }
    watcher.change_status(key, [&](ChannelStatus& s) { s.go_live = t; });
    auto write = write_go_live_events(file, std::move(events));
    co_await std::move(write);
}

fs::path gone_channel_path(const fs::path& dir, std::string_view platform, std::string_view login)
{
    fs::path file = go_live_history_path(dir, platform, login);
    // Replaces the last extension only: twitch-name.jsonl becomes twitch-name.gone.json in the
    // same folder.
    file.replace_extension(".gone.json");
    return file;
}

// A missing, unreadable or broken mark gives nullopt alike, and the caller then counts the spell
// from its own pass.
std::optional<GoneChannelMark> read_gone_channel_mark(const fs::path& file)
{
    std::error_code ec;
    if (!fs::exists(file, ec))
        return std::nullopt;
    auto text = read_regular_file(file, 4096);
    if (!text)
        return std::nullopt;
    static constexpr std::array<json::Field, 2> fields{{{"since", true}, {"told", false}}};
    json::Reader r(*text);
    GoneChannelMark mark;
    r.record(fields, std::nullopt, [&](std::size_t i) {
        if (i == 0)
            mark.since = r.time();
        else
            mark.told = r.boolean();
    });
    r.end();
    if (!r.ok())
        return std::nullopt;
    return mark;
}

Status write_gone_channel_mark(const fs::path& file, const GoneChannelMark& mark)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    w.begin_object();
    w.key("since");
    w.time(mark.since);
    w.key("told");
    w.boolean(mark.told);
    w.end_object();
    out += '\n';
    return write_file_atomically(file, out);
}

Task<void> notice_gone_channel(Watcher watcher, Channel channel, std::string key, LiveCheck outcome,
                               UtcTime pass_start)
{
    const bool gone = outcome.is_not_found();
    const fs::path file = gone_channel_path(go_live_history_dir(), channel.platform, channel.login);
    bool loaded = false;
    bool marked = false;
    watcher.change_status(key, [&](ChannelStatus& s) {
        loaded = s.gone_loaded;
        s.gone_loaded = true;
        marked = s.gone_since.has_value();
    });
    if (!loaded && gone) {
        // The spell an earlier run saw goes on.
        auto read = [file] { return read_gone_channel_mark(file); };
        const std::optional<GoneChannelMark> kept = co_await blocking(std::move(read));
        if (kept) {
            watcher.change_status(key, [&](ChannelStatus& s) {
                if (s.gone_since)
                    return;
                s.gone_since = kept->since;
                s.gone_told = kept->told;
            });
        }
    }
    if (!gone) {
        watcher.change_status(key, [](ChannelStatus& s) {
            s.gone_since.reset();
            s.gone_told = false;
        });
        // Seen on its site: a spell this run or an earlier one kept ends.
        if (marked || !loaded) {
            auto clear = [file] {
                std::error_code ec;
                // Removing a file that isn't there sets no error, so the first pass of a run can
                // try it without knowing of a mark.
                if (fs::remove(file, ec); ec)
                    log_warn("watch: couldn't remove {}: {}", display_path(file), ec.message());
            };
            co_await blocking(std::move(clear));
        }
        co_return;
    }
    bool tell = false;
    std::optional<GoneChannelMark> keep;
    // Decides everything in one change and leaves the file write and the notification for
    // afterwards. The first pass of a spell saves a mark with told false, passes before
    // kGoneChannelSecs save nothing more, and the first one at or past it saves told true.
    watcher.change_status(key, [&](ChannelStatus& s) {
        if (!s.gone_since) {
            s.gone_since = pass_start;
            keep = GoneChannelMark{pass_start, false};
        }
        const auto secs =
            std::chrono::duration_cast<std::chrono::seconds>(pass_start - *s.gone_since).count();
        if (secs < kGoneChannelSecs)
            return;
        s.problem = "Its site has said for a day that this channel doesn't exist. If it was "
                    "renamed, remove it and add its new name.";
        tell = !s.gone_told;
        // Set whether or not a notification will be shown, so turning notifications on later
        // brings none for the same spell. The problem text, by contrast, is set again at each pass
        // past the limit.
        s.gone_told = true;
        if (tell)
            keep = GoneChannelMark{*s.gone_since, true};
    });
    if (keep) {
        // Saved before the notification, so a run that stops in between stays silent next time and
        // doesn't tell twice.
        auto write = [file, mark = *keep] { return write_gone_channel_mark(file, mark); };
        const Status written = co_await blocking(std::move(write));
        if (!written)
            log_warn("watch: couldn't write {}: {}", display_path(file),
                     written.error().full_text());
    }
    if (!tell)
        co_return;
    log_info("watch: {} has been missing from its site for a day", key);
    const AppContext& app = watcher.app();
    if (!app.settings().snapshot().notifications)
        co_return;
    const Status shown = app.desktop().show_notification_opening_at(
        channel.display_name + " seems to be gone",
        fmt::format("{} has said for a day that this channel doesn't exist. Open "
                    "the Watch list to remove it, or add its new name.",
                    platform_display_name(platform_of_key(channel.platform))),
        "\"watch\"");
    if (!shown)
        log_warn("notification failed: {}", shown.error().full_text());
}

Task<void> note_go_live_recorded(Watcher watcher, std::string key, Channel channel,
                                 std::string recording_id, UtcTime at)
{
    bool fresh = false;
    watcher.change_status(key, [&](ChannelStatus& s) {
        if (!s.go_live)
            return;
        auto& ids = s.go_live->recordings;
        if (std::find(ids.begin(), ids.end(), recording_id) != ids.end())
            return;
        ids.push_back(recording_id);
        // Clears the reason so that the same one, given again after this recording, is written
        // again.
        s.go_live->why.reset();
        fresh = true;
    });
    if (!fresh)
        co_return;
    const fs::path file =
        go_live_history_path(go_live_history_dir(), channel.platform, channel.login);
    auto write = write_go_live_events(
        file, {{GoLiveKind::Recorded, at, {}, {}, {}, std::move(recording_id)}});
    co_await std::move(write);
}

// The same reason can be given many times over, so only a change of reason is written: A, A, B
// gives two lines.
Task<void> note_go_live_not_recorded(Watcher watcher, std::string key, Channel channel,
                                     std::string why, UtcTime at)
{
    bool fresh = false;
    watcher.change_status(key, [&](ChannelStatus& s) {
        if (!s.go_live || s.go_live->why == why)
            return;
        s.go_live->why = why;
        fresh = true;
    });
    if (!fresh)
        co_return;
    const fs::path file =
        go_live_history_path(go_live_history_dir(), channel.platform, channel.login);
    auto write =
        write_go_live_events(file, {{GoLiveKind::NotRecorded, at, {}, {}, {}, std::move(why)}});
    co_await std::move(write);
}

} // namespace kavre
