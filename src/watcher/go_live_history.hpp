#pragma once
// The go-live history: one file a channel in the data folder's "history" folder, holding what
// the watch passes saw of each broadcast (when it went live and was last seen live, the titles
// and categories it showed) and what Kavre did about it (the recording, or why there was none).
//
// The file is written as the chat file is: one JSON object a line, each line in one write to a
// file opened with O_APPEND, after a line feed when the file's last byte isn't one, so a kill
// loses at most the line being written and a cut line stays one bad line that reading skips.
// Only the last kGoLiveHistoryBroadcasts broadcasts are kept: the file is rewritten atomically
// without the oldest when a new broadcast would pass the bound.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/time.hpp"
#include "platforms/live_check.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

class Watcher;
struct Channel;

// The broadcasts a channel's history keeps.
inline constexpr std::size_t kGoLiveHistoryBroadcasts = 500;
// While a channel stays live, its last sighting is written at most this often (seconds).
inline constexpr std::int64_t kGoLiveSeenEverySecs = 600;
// A broadcast first seen live this long after the site says it began started while Kavre
// wasn't watching (seconds, beyond the poll interval).
inline constexpr std::int64_t kGoLiveLateSightSecs = 300;

// What a history line says.
enum class GoLiveKind {
    Live,        // a broadcast began (its stream id, title and category)
    Seen,        // it was still live at `at`
    Shown,       // it showed another title or category
    Recorded,    // a recording of it started (`text` is the recording's id)
    NotRecorded, // Kavre didn't record it (`text` says why)
    Gap,         // Kavre wasn't running or watching for part of it (until `at`)
    Ended,       // it was seen offline; `at` is the last sighting live
};

// One line of a history file.
struct GoLiveEvent {
    GoLiveKind kind = GoLiveKind::Live;
    UtcTime at{};
    std::string stream_id;               // Live only
    std::optional<std::string> title;    // Live and Shown
    std::optional<std::string> category; // Live and Shown
    std::string text;                    // Recorded: the id; NotRecorded: the reason
    bool operator==(const GoLiveEvent&) const = default;
};

// A broadcast as its lines tell it.
struct GoLiveBroadcast {
    std::string stream_id;
    UtcTime went_live{};
    UtcTime last_seen{};
    bool ended = false;
    std::vector<std::string> titles;         // in the order shown, each once
    std::vector<std::string> categories;     // in the order shown, each once
    std::vector<std::string> recordings;     // the ids of its recordings
    std::optional<std::string> not_recorded; // the last reason given
    bool gap = false;                        // Kavre wasn't running or watching for part of it
};

// What this run knows of a channel's open broadcast in its history, kept in its status.
struct GoLiveTrack {
    std::string stream_id;
    UtcTime last_seen{};
    UtcTime seen_written{}; // the last sighting written to the file
    std::optional<std::string> title;
    std::optional<std::string> category;
    std::optional<std::string> why; // the last reason written for not recording it
    std::vector<std::string> recordings;
    bool from_file = false; // read from the file, not seen live by this run yet
};

// data_dir()/history
[[nodiscard]] std::filesystem::path go_live_history_dir();
// The file of one channel: "<platform>-<login>.jsonl", every byte of the login outside
// [A-Za-z0-9@._-] written as %XX.
[[nodiscard]] std::filesystem::path go_live_history_path(const std::filesystem::path& dir,
                                                         std::string_view platform,
                                                         std::string_view login);

// One event as its line, line feed included.
[[nodiscard]] std::string go_live_event_line(const GoLiveEvent& e);
// The line's event, or nullopt for a broken line (cut, not JSON, an unknown kind). Pure.
[[nodiscard]] std::optional<GoLiveEvent> parse_go_live_event(std::string_view line);
// The broadcasts the text's lines tell, oldest first; broken lines and lines before the first
// Live are skipped. Pure.
[[nodiscard]] std::vector<GoLiveBroadcast> fold_go_live_history(std::string_view text);

// Appends the event to the file (creating it and its folder). A Live event that would make more
// than kGoLiveHistoryBroadcasts broadcasts rewrites the file atomically without the oldest
// first. Blocks.
[[nodiscard]] Status append_go_live_event(const std::filesystem::path& file, const GoLiveEvent& e);
// The file's broadcasts, oldest first; a missing file has none. Blocks.
[[nodiscard]] Result<std::vector<GoLiveBroadcast>>
read_go_live_history(const std::filesystem::path& file);

// The watch pass's hooks, each a no-op when nothing new is to be written. Write failures are
// logged and dropped: the history never holds up a recording.

// After a channel's check: a Live outcome opens a broadcast (or continues the open one, noting
// a gap when Kavre first sees it long after it began) and notes new titles and categories and
// the sighting; an Offline or NotFound outcome ends the open broadcast at its last sighting.
[[nodiscard]] Task<void> note_go_live_check(Watcher watcher, std::string key, Channel channel,
                                            LiveCheck outcome, UtcTime pass_start,
                                            std::uint64_t poll_interval_secs);
// The open broadcast's recording, or why it isn't recorded (written when the reason changes).
[[nodiscard]] Task<void> note_go_live_recorded(Watcher watcher, std::string key, Channel channel,
                                               std::string recording_id, UtcTime at);
[[nodiscard]] Task<void> note_go_live_not_recorded(Watcher watcher, std::string key,
                                                   Channel channel, std::string why, UtcTime at);

// A site that has said for kGoneChannelSecs of passes that the channel doesn't exist: its row
// says so with the next step, and one notification tells it. Any other answer clears it. When
// the site first said so, and whether it was told, are kept in the channel's gone file, so the
// day counts across runs and the notification is given once.
inline constexpr std::int64_t kGoneChannelSecs = 24 * 3600;
[[nodiscard]] Task<void> notice_gone_channel(Watcher watcher, Channel channel, std::string key,
                                             LiveCheck outcome, UtcTime pass_start);

// What the gone file keeps: the first pass of the spell whose site said the channel doesn't
// exist, and whether the notification went out.
struct GoneChannelMark {
    UtcTime since{};
    bool told = false;
    bool operator==(const GoneChannelMark&) const = default;
};
// "<platform>-<login>.gone.json" beside the channel's history file.
[[nodiscard]] std::filesystem::path gone_channel_path(const std::filesystem::path& dir,
                                                      std::string_view platform,
                                                      std::string_view login);
// The file's mark; nullopt when it is missing or doesn't read. Blocks.
[[nodiscard]] std::optional<GoneChannelMark>
read_gone_channel_mark(const std::filesystem::path& file);
// Replaces the file atomically. Blocks.
[[nodiscard]] Status write_gone_channel_mark(const std::filesystem::path& file,
                                             const GoneChannelMark& mark);

} // namespace kavre
