#pragma once
// The last step of every cut and clip: the finished video measured, its thumbnail made and a
// new recording-information file written that describes it as a finished recording of its own.
// A video without a picture made from a source that has pictures is refused here, whichever
// road made it. Renames and deletes nothing.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/settings.hpp"
#include "app/time.hpp"
#include "cuts/own_video.hpp"
#include "library/recording_info.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// The refusal of a video that came out without a picture.
inline constexpr std::string_view kNoPictureSavedText =
    "plain: The video came out without a single picture, so Kavre didn't keep it.";

struct CutOutputInfo {
    std::optional<std::uint64_t> chat; // messages in "<base>.chat.jsonl", when one was written
    std::string platform;
    std::string channel;
    std::string channel_display;
    std::string url;
    std::string title;
    std::vector<std::string> tags;
    std::string trigger;
    std::vector<SyncPoint> sync_points; // on the output's own video timeline
    std::optional<std::string> quality_actual;
    std::optional<UtcTime> stream_started_at;
    // The files the video was made from (a work file, parts, pieces): when the video holds no
    // picture, they are read only to tell whether one of them has a video stream.
    std::vector<std::filesystem::path> sources;
    // Told the path of the video kept under a name of its own when something else took the
    // video's name as it was saved (confirm_placed_video), before the failure is answered.
    std::function<void(const std::filesystem::path&)> kept_as;
    // How the chat shows in "<base>.ass", made beside a video saved with chat
    // (make_cut_subtitles).
    ChatSubtitlesSetting subtitles;
};

// The record for the finished video at "<base>.mp4"; pure apart from its new id.
[[nodiscard]] RecordingInfo cut_recording_info(const std::filesystem::path& base,
                                               const CutOutputInfo& output, double length,
                                               std::optional<std::uint64_t> size,
                                               bool has_thumbnail, UtcTime now);

// Measures `video`, placed at "<base>.mp4" (0 when that fails), makes "<base>.jpg" through
// "<base>.part.jpg" (none when that fails; its seek always from the measured length, the picture
// taken beside the measure when the file's header declares a length) and writes "<base>.json"
// through a temporary file; its length, size, pictures and thumbnail are all read through the
// descriptor the video was checked through, never by its name. Last, the name must still hold
// the video (confirm_placed_video): its failure is answered then, "<base>.json" written, and
// `output.kept_as` told where the video is kept. Fails
// with the write's error, or with kNoPictureSavedText, writing nothing, when the video's index
// lists no picture while one of `output.sources` has a video stream. A video saved with chat gets
// its "<base>.ass" last (make_cut_subtitles).
[[nodiscard]] Task<Result<RecordingInfo>> finish_cut_output(std::filesystem::path tools,
                                                            std::filesystem::path base,
                                                            PlacedVideo video,
                                                            CutOutputInfo output);

// Makes "<base>.ass" from "<base>.chat.jsonl" on the cut's own clock (its sync points), unless
// `look` is off. A failure is logged and never fails the cut.
[[nodiscard]] Task<void> make_cut_subtitles(std::filesystem::path base, RecordingInfo info,
                                            ChatSubtitlesSetting look);

} // namespace kavre
