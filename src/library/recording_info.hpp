#pragma once
// The recording-information file beside every recording: the record, its exact text form, the
// atomic writer and the strict reader. The file is the one lasting truth about a recording.

#include "app/error.hpp"
#include "app/time.hpp"
#include "library/archive_fill_record.hpp"
#include "library/recording_marks.hpp"
#include "library/timeline.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

inline constexpr std::string_view kRecordingFormat = "kavre.recording";
inline constexpr std::uint32_t kRecordingFormatVersion = 1;

// In this order; callers compare by it. The first three are active, the last two finished.
enum class RecordingStatus : std::uint8_t {
    Starting,
    Recording,
    Reconnecting,
    Converting,
    Done,
    Failed,
};

[[nodiscard]] std::string_view recording_status_text(RecordingStatus status);
[[nodiscard]] std::optional<RecordingStatus> parse_recording_status(std::string_view text);
[[nodiscard]] constexpr bool is_active(RecordingStatus s)
{
    return s <= RecordingStatus::Reconnecting;
}
[[nodiscard]] constexpr bool is_finished(RecordingStatus s)
{
    return s >= RecordingStatus::Done;
}

// The values of `sync_clock`.
inline constexpr std::string_view kSyncClockProgramDateTime = "program_date_time";
inline constexpr std::string_view kSyncClockArrival = "arrival";

// The values of `trigger` that recordings carry; cut and clip outputs carry their job's.
inline constexpr std::string_view kTriggerManual = "manual";
inline constexpr std::string_view kTriggerWatchList = "watch_list";

// The tags the system puts into `tags`, each at most once.
inline constexpr std::string_view kTagNeedsSpace = "needs_space";
inline constexpr std::string_view kTagDiskFull = "disk_full";
inline constexpr std::string_view kTagKeptFailing = "kept_failing";
inline constexpr std::string_view kTagRescued = "rescued";
inline constexpr std::string_view kTagRewind = "rewind";
inline constexpr std::string_view kTagCut = "cut";
inline constexpr std::string_view kTagKept = "kept";
inline constexpr std::string_view kTagClip = "clip";
inline constexpr std::string_view kTagHevc = "hevc";
inline constexpr std::string_view kTagExact = "exact";
inline constexpr std::string_view kTagMuted = "muted";
inline constexpr std::string_view kTagArchive = "archive";
// A failed finish whose parts are kept that the start-up rescue has tried once more: it isn't
// tried again at later starts (one failed for want of space is, while it carries "needs_space").
inline constexpr std::string_view kTagFinishRetried = "finish_retried";
// A failed finish that a time limit ended, not the parts (a step that made no progress: the
// machine stuck or too busy): tried again by itself once no capture runs beside it.
inline constexpr std::string_view kTagFinishTimedOut = "finish_timed_out";

// The program that made a record; copied unchanged when a record is read and written again.
struct AppStamp {
    std::string name = "Kavre";
    std::string version = KAVRE_VERSION;

    bool operator==(const AppStamp&) const = default;
};

// Bare file names in the information file's folder. What the reader gives is always a plain
// name: no separator, not "." or "..".
struct Files {
    std::string video;
    std::optional<std::string> chat;
    std::optional<std::string> thumbnail;

    bool operator==(const Files&) const = default;
};

// The video a finish made, as it was when it was checked, before it took the video's name: its
// size and the SHA-256 of its index (every top-level box but the media data whole, and the media
// data's header), 64 lower-case hex digits. A file found at the video's name later is that video
// only when both match.
struct MadeVideo {
    std::uint64_t size_bytes = 0;
    std::string index_sha256;

    bool operator==(const MadeVideo&) const = default;
};

// One recording, cut or clip. Fields are in the file's key order. Date-times are UTC.
struct RecordingInfo {
    std::string format = std::string(kRecordingFormat);
    std::uint32_t format_version = kRecordingFormatVersion;
    AppStamp app;
    std::string id;
    RecordingStatus status = RecordingStatus::Starting;
    std::string platform;
    std::string channel;
    std::string channel_display;
    std::string url;
    std::string title;
    std::optional<std::string> category;
    std::optional<std::string> stream_id;
    std::string quality;
    std::optional<std::string> quality_actual;
    std::optional<UtcTime> stream_started_at;
    UtcTime record_started_at{};
    std::optional<UtcTime> record_ended_at;
    std::optional<UtcTime> first_pdt;
    // The finished video's length as measured; never set to a value that is not finite.
    std::optional<double> duration_secs;
    std::optional<std::uint64_t> size_bytes;
    std::vector<Part> parts;
    std::vector<Gap> gaps;
    std::vector<AdBreak> ad_breaks;
    std::vector<SyncPoint> sync_points;
    bool save_chat = false;
    // kSyncClockProgramDateTime or kSyncClockArrival once the first regular chunk set it.
    std::optional<std::string> sync_clock;
    std::optional<std::string> channel_id;
    std::uint64_t chat_messages = 0;
    std::string trigger = std::string(kTriggerManual);
    Files files;
    std::vector<std::string> tags;
    // The full text of the finishing error while the status is "failed".
    std::optional<std::string> error;
    bool keep = false;
    std::optional<std::uint32_t> buffer_minutes;
    // Why the recording failed in plain sentences for its card: no paths, no error codes. Set
    // with `error` by the recorder and the rescue; files written before it existed lack it.
    std::optional<std::string> failure;
    // When the last finish of a failed recording failed (its own at the end, a start-up retry,
    // a Try again); absent while nothing has failed and in files written before it existed.
    std::optional<UtcTime> failed_at;
    // What the last finish made before it put the video in place; absent until a finish made
    // one, and in files written before it existed.
    std::optional<MadeVideo> made;
    // The moments the user marked, in video order; written only when there are some.
    std::vector<Mark> marks;
    // The holes of the finished video filled from the site's archive, the fill's tries and why it
    // stopped; written only when it holds something.
    ArchiveFill archive_fill;

    // Inside an advertisement break; kept in memory only, off after a read.
    bool in_ad_break = false;

    bool operator==(const RecordingInfo&) const = default;
};

// A record of a new recording: a fresh id, status "starting", started at `now`; every other
// field at its default.
[[nodiscard]] RecordingInfo new_recording_info(UtcTime now);

[[nodiscard]] bool has_tag(const RecordingInfo& info, std::string_view tag);
// Appends `tag` unless an equal one is there.
void add_tag(RecordingInfo& info, std::string_view tag);
void remove_tag(RecordingInfo& info, std::string_view tag);

// The file's text: pretty JSON with two-space indentation and no line feed at the end;
// `sync_clock`, `buffer_minutes`, `failure`, `failed_at`, `made` and `marks` left out when
// absent, `keep` only when true.
[[nodiscard]] std::string recording_info_text(const RecordingInfo& info);

// Replaces the file at `path` with the record's text through the atomic writer. Blocks.
[[nodiscard]] Status write_recording_info(const std::filesystem::path& path,
                                          const RecordingInfo& info);

// Reads a record from the file's text: an object (unknown keys skipped) or the array form of
// the values in key order. Refuses repeated keys, missing required ones, values of the wrong
// form and text after the document; a `format` other than kRecordingFormat gives
// "not one of our files". The names in `files` and `parts` are taken as written.
[[nodiscard]] Result<RecordingInfo> parse_recording_info(std::string_view text);

// Reads the file at `path` (blocks); refuses one that is not a regular file or holds over
// kRecordingInfoLimit bytes, without touching it. Names read from it are kept inside the recording:
// a `files` name that is not a plain file name is replaced by the one derived from the path (the
// video) or dropped (chat, thumbnail), and a part's `file` other than
// "<base name>.parts/part<digits>.ts" is replaced by the one derived from its index; each
// replacement is logged as a warning. The base name is the file name without ".json".
[[nodiscard]] Result<RecordingInfo> read_recording_info(const std::filesystem::path& path);

} // namespace kavre
