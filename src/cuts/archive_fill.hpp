#pragma once
// Fills the holes of a finished Twitch or Kick recording (a late start, outages between its
// parts: archive_fill_plan.hpp) from the broadcast's archive on the site. The archive is looked
// up and lined up on the recording's clock as a cut on the stream's clock does it; only each
// missing span is fetched (with what lining up needs) and made anew from the picture at its start
// for as many pictures as it holds, so both edges meet the recording's pictures exactly (then
// converted to the recording's picture size where that differs). The recording's own
// video is copied around the spans into a new video in the work folder "<base>.fill", which is
// checked (every picture of the original is there, and each filled span holds the pictures
// planned, decoded with a little around it: archive_fill_check.hpp) before it takes the video's
// name; the record then says which spans came from the archive. Until that rename the
// recording's video and record stay as they were: a failure or a kill at any step before it
// leaves them untouched, and only the work folder behind, which the next fill clears. The new
// record is noted in the work folder before the rename, so a kill between the rename and the
// record's write is settled on the next try or start (settle_fill_work). The chat file stays the
// recording's own. The recording's files are reached through its save folder held open
// (RecordingPlace), never by their names: the video is read only when it is the program's own
// regular file with one name, and the work folder, the filled video and the record are made in
// the folder held, whatever another user puts at its name meanwhile.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/time.hpp"
#include "cuts/archive_fill_plan.hpp"
#include "library/recording_info.hpp"
#include "library/recording_place.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

// How a fill ended.
enum class FillResult : std::uint8_t {
    Filled,      // at least one hole was filled; the record says which
    NothingToDo, // no hole, or not a site with archives
    TryLater,    // the archive isn't there yet, or doesn't reach the holes yet
    Stopped,     // it can't be filled: the archive is private, for subscribers only, or gone
    Failed,      // a step failed; the recording is as it was
};

struct FillOutcome {
    FillResult result = FillResult::NothingToDo;
    // A sentence for the card: why it stopped, failed or waits.
    std::optional<std::string> sentence;
    // The record as it now stands beside the video (written when Filled).
    RecordingInfo info;
};

// The step and its progress (0..1), for the card.
using FillProgress = std::function<void(std::string_view step, double progress)>;

struct FillRequest {
    // The recording's base (for messages) and its save folder held open (open_save_folder),
    // through which the fill reaches the video, its work folder and the record.
    RecordingPlace place;
    std::filesystem::path tools; // for ffmpeg, ffprobe, yt-dlp and streamlink
    RecordingInfo info;          // the finished record as read from its file
    FillProgress progress;       // may be empty
};

// The tries the schedule makes after the first, counted from the recording's end: the archive
// of a broadcast that just ended may take a while to appear, and then stays.
inline constexpr std::array<std::chrono::minutes, 4> kFillRetryDelays = {
    std::chrono::minutes(10), std::chrono::minutes(60), std::chrono::minutes(6 * 60),
    std::chrono::minutes(24 * 60)};

// When the try after `tries` tries (1 for the first) is due, counted from `now`; none once the
// schedule is over.
[[nodiscard]] std::optional<UtcTime> next_fill_try(std::uint32_t tries, UtcTime now);

// Whether a lookup's reason for an unusable archive can change with time (the archive not
// listed yet, the listing failed) rather than for good (subscribers only, private, gone, no
// stream start).
[[nodiscard]] bool fill_reason_may_pass(std::string_view reason);

// The card's sentence once the schedule ran out: "Kavre couldn't fill the holes from the archive:
// <reason>" with the reason's last full stop kept once.
[[nodiscard]] std::string fill_stopped_sentence(std::string_view reason);

// Fills what it can. Blocks only inside blocking(). The request's record must be a finished,
// done recording; its file is rewritten only when the video was replaced.
[[nodiscard]] Task<FillOutcome> fill_from_archive(FillRequest request);

// Settles what a fill cut short (by a kill, or a record it couldn't write) left in the work
// folder "<base>.fill": the fill notes the record it is about to write there before its video
// takes the video's name. Where that video now stands at the name, the noted record is put in
// place (unless the record already says it); otherwise the recording's video and record were
// never touched. The work folder then goes. Answers the record beside the video when it says a
// fill, none when there was nothing to settle; an error (the folder kept) when the record
// couldn't be written. Blocks.
[[nodiscard]] Result<std::optional<RecordingInfo>> settle_fill_work(const RecordingPlace& place);

// Test seam: called with the step's name ("fetched", "joined", "checked", "noted", "placed",
// "kept") as the fill passes it; empty otherwise.
void set_fill_step_hook(std::function<void(std::string_view)> hook);

} // namespace kavre
