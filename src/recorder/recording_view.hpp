#pragma once
// A recording as the page sees it: the "recording" event's payload and the state answer's
// entries. Built from a record under its lock; owns copies of everything it shows.

#include "library/recording_info.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

namespace json {
class Writer;
}

struct LiveRecord;

// The record's fields that exist only while the program runs (never in the file).
struct RecordingLiveFields {
    std::optional<std::string> note;
    std::optional<double> convert_progress;
    std::optional<double> buffer_reach_secs;
    std::optional<std::string> chat_problem;
    std::optional<bool> chat_connected;
    // While a finish waits for the machine, the line that says so (kConvertWaitNote).
    std::optional<std::string> convert_wait;
};

// The line under a converting recording's bar while its finish waits for the machine.
inline constexpr std::string_view kConvertWaitNote = "Waiting for the computer: other work is busy";

// A gap shorter than this is left out of the view's count and length: the page shows lengths in
// whole seconds, where it would read "0s" (a reconnect that lost nothing a viewer could see).
inline constexpr double kNoticeableGapSecs = 0.5;

// Where in the video one kind of lack is: how many places it makes, and the first one's start
// and end in the video's seconds (the parts' lengths summed before it). Neighbouring parts that
// lack the same make one place; a part's refused sound frames lie somewhere within the part, so
// each such part is a place of its own. A part left out has no length in the video: its place is
// where the video goes on without it (start and end the same).
struct LackPlaces {
    std::uint64_t count = 0;
    double first_from_secs = 0;
    double first_to_secs = 0;

    bool operator==(const LackPlaces&) const = default;
};

// The 56 values of the view, in the order they are written.
struct RecordingView {
    std::string id;
    RecordingStatus status = RecordingStatus::Starting;
    bool active = false;
    std::string platform;
    std::string channel;
    std::string channel_display;
    std::string title;
    std::optional<std::string> category;
    std::string quality;
    std::optional<std::string> quality_actual;
    UtcTime record_started_at{};
    double video_secs = 0;   // duration_secs when measured, else the parts' sum
    std::uint64_t bytes = 0; // size_bytes when measured, else the parts' sum
    std::uint64_t parts = 0;
    // The gaps a viewer could notice (kNoticeableGapSecs) and their stream_secs, else wall_secs.
    std::uint64_t gaps = 0;
    double gap_secs = 0;
    std::uint64_t ads_skipped = 0;
    double ads_secs = 0; // each break's announced_secs, else its secs
    std::optional<double> start_delay_secs;
    // What the video lacks of what was recorded, as its parts' records say: the seconds of the
    // parts it leaves out because they couldn't be read (`left_out`), of the parts whose sound it
    // leaves out (`sound_left_out`), and of the sound refused within the other parts
    // (`sound_refused`); none where no part is concerned. A part counts once, for the most it
    // lacks. The parts left out because something else stood at their names (a link, another
    // user's file: finishing::left_out_for_what_stood_there) are `left_out_taken`, apart.
    std::optional<double> left_out_secs;
    std::optional<double> sound_left_out_secs;
    std::optional<double> sound_refused_secs;
    // Where those are, as LackPlaces, and the refused sound frames; none where no part is
    // concerned. Written after them as "<kind>_places" and the first place's seconds:
    // "left_out_at_secs", "sound_left_out_from_secs"/"_to_secs", "sound_refused_from_secs"/
    // "_to_secs", and "sound_refused_frames".
    std::optional<LackPlaces> left_out_where;
    std::optional<LackPlaces> sound_left_out_where;
    std::optional<LackPlaces> sound_refused_where;
    std::optional<std::uint64_t> sound_refused_frames;
    // Written after "left_out_at_secs" as "left_out_taken_secs", "left_out_taken_places" and
    // "left_out_taken_at_secs".
    std::optional<double> left_out_taken_secs;
    std::optional<LackPlaces> left_out_taken_where;
    std::vector<std::string> tags;
    std::optional<std::string> error;
    std::optional<std::string> note;
    std::optional<double> convert_progress;
    // RecordingLiveFields::convert_wait; the key "convert_wait" is written only while it is set.
    std::optional<std::string> convert_wait;
    // "<base>.mp4" when it exists and is the recording's video: not while a failed recording
    // keeps its parts, which the video is still to be made from.
    std::optional<std::string> video_path;
    std::string sidecar_path;             // the information file as given
    std::optional<std::string> thumbnail; // files.thumbnail beside the file, when it exists
    bool keep = false;
    bool save_chat = false;
    std::uint64_t chat_messages = 0;
    std::optional<bool> chat_connected;
    std::optional<std::string> chat_problem;
    std::optional<std::string> chat_path; // "<base>.chat.jsonl" when it exists
    // "<base>.ass", the chat as subtitles, when it exists beside a chat file; the answer holds
    // the key only then.
    std::optional<std::string> subtitles_path;
    std::optional<std::uint32_t> buffer_minutes;
    std::optional<std::uint64_t> buffer_cap_bytes;
    std::optional<double> buffer_reach_secs;
    std::optional<double> stream_earliest_secs;
    std::optional<double> stream_latest_secs;
    std::optional<std::string> failure; // info.failure: a failed recording's plain sentence
    // "<base>.parts" when it exists and is the recording's own folder: a folder of the program's
    // user, not a link. Something else at that name (another user's folder, a link) is
    // `parts_taken` instead, written after it.
    std::optional<std::string> parts_path;
    bool parts_taken = false;
    std::optional<UtcTime> failed_at; // info.failed_at: when its last finish failed
    // The qualities streamlink opened, part by part in order with repeats dropped, once the
    // recording's quality changed across its parts; the key "qualities" is written only then.
    std::vector<std::string> qualities;
    // The record's marks; the key "marks" is written only when there are some.
    std::vector<Mark> marks;
    // The record's `archive_fill`: what came from the archive ("0:27 at the start ... filled from
    // the archive"), the last try's sentence and the next try while more are due, and why it
    // stopped. Each written only when set.
    std::optional<std::string> archive_filled;
    std::optional<std::string> archive_fill_note;
    std::optional<UtcTime> archive_fill_next;
    std::optional<std::string> archive_fill_stopped;
    // Where those spans lie in the video, each [start, length] in seconds, for the moments
    // view's chart (the chat has nothing there); the key "archive_spans" only when there are some.
    std::vector<std::pair<double, double>> archive_spans;

    bool operator==(const RecordingView&) const = default;
};

// The rewind buffer's byte ceiling: 90,000,000 bytes a minute plus 30,000,000.
[[nodiscard]] constexpr std::uint64_t buffer_cap_bytes(std::uint32_t minutes)
{
    return std::uint64_t{minutes} * 90'000'000u + 30'000'000u;
}

// Whether a file beside a recording's information file exists, links followed.
using FileExists = std::function<bool(const std::filesystem::path&)>;

// Builds the view. `info_path` is the information file ("<base>.json"; a path without that
// suffix is taken whole as the base). Looks at the file system (four existence tests, and an
// lstat of a work folder that exists) but never fails. Any thread; the caller holds whatever lock
// guards `info`.
[[nodiscard]] RecordingView build_recording_view(const RecordingInfo& info,
                                                 const std::filesystem::path& info_path,
                                                 bool active, const RecordingLiveFields& live = {});
// The same, asking `exists` about the video, the work folder, the chat file and the thumbnail (the
// state answer knows a folder's names from the listing's one read of it).
[[nodiscard]] RecordingView build_recording_view(const RecordingInfo& info,
                                                 const std::filesystem::path& info_path,
                                                 bool active, const RecordingLiveFields& live,
                                                 const FileExists& exists);
// The same from a running recording's record; call it inside `record.with_record`.
[[nodiscard]] RecordingView
build_recording_view(const LiveRecord& record, const std::filesystem::path& info_path, bool active);

// Writes the view as one object with its keys in order; absent values as null.
void write_recording_view(json::Writer& w, const RecordingView& view);
// The view as compact JSON: the "recording" event's payload.
[[nodiscard]] std::string recording_view_json(const RecordingView& view);

} // namespace kavre
