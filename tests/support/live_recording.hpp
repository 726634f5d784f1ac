#pragma once
// A running recording on disk for the cut tests and the page host, made by Debian's ffmpeg from
// lavfi: TS part files (or rewind-buffer folders of 10-s segments) whose picture is a function of
// the stream's clock, the information file's parts, gaps, sync points and stream start, and a chat
// file written by the program's own writer. It goes into a Manager's table as begin_recording puts
// it there, and grows as a new chunk would make it grow.

#include "chat/chat_line.hpp"
#include "library/recording_info.hpp"
#include "recorder/manager.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavre::test {

// Frames per second of the recorded media; a keyframe every kLiveKeySecs.
inline constexpr int kLiveFps = 30;
inline constexpr double kLiveKeySecs = 2.0;

// The stream went live at this instant (2026-03-01T20:00:00Z).
[[nodiscard]] UtcTime live_stream_start();

// The stream's picture at stream second `stream_secs`, as a full-range grey level: frame n of
// the stream (counted from its start) has level grey_of_frame(n) of support/cut_media.hpp.
[[nodiscard]] double live_grey_at(double stream_secs);

// Writes `secs` seconds of the stream from stream second `stream_from` (a multiple of
// 1/kLiveFps): H.264 with a keyframe every 2 s and an AAC sine, in MPEG-TS. With
// `segment_secs`, `out` is a folder that gets "seg000000.ts", ... as the recorder's segmenter
// writes them. Fails the test and returns false when ffmpeg fails.
[[nodiscard]] bool make_live_media(const std::filesystem::path& out, double stream_from,
                                   double secs, std::optional<double> segment_secs = {});

// One capture attempt of the recording.
struct LivePartSpec {
    double stream_from = 0; // where the attempt starts on the stream's clock
    double secs = 10;       // video seconds the information file gives it
    // Media in the file beyond `secs`: what later chunks (grow) bring in.
    double extra_file_secs = 0;
};

struct LiveRecordingSpec {
    std::optional<std::string> id; // a new one when none
    std::string platform = "twitch";
    std::string channel = "somechannel";
    std::string channel_display = "Some Channel";
    std::string title = "Late show";
    std::optional<std::string> stream_id = std::string("4242");
    bool stream_started_at = true; // without it no time maps onto the stream's clock
    std::vector<LivePartSpec> parts = {{30, 40, 0}};
    bool chat = true; // a chat file with a message every 5 stream seconds
    // A rewind buffer: the parts' media go into buf001/, buf002/, ... as 10-s segments, and
    // only the newest `buffer_keep_secs` of video stay (whole segments; the reach is set).
    std::optional<std::uint32_t> buffer_minutes;
    std::optional<double> buffer_keep_secs;
    RecordingStatus status = RecordingStatus::Recording;
};

// The recording's files live under `save_folder`/<channel_display>/<title>.
class LiveRecording {
public:
    // Makes the media, the chat file and the information file. Fails the test and returns
    // nullopt when a step fails.
    [[nodiscard]] static std::optional<LiveRecording> make(const std::filesystem::path& save_folder,
                                                           LiveRecordingSpec spec);

    [[nodiscard]] const std::filesystem::path& base() const { return base_; }
    [[nodiscard]] const RecordingInfo& info() const { return info_; }
    [[nodiscard]] std::filesystem::path chat_file() const;
    [[nodiscard]] const std::string& id() const { return info_.id; }
    [[nodiscard]] std::optional<double> buffer_reach() const { return reach_; }
    // The chat lines written to the chat file, header first.
    [[nodiscard]] const std::vector<ChatLine>& chat_lines() const { return chat_; }

    // Puts the recording into the table under its id, as begin_recording does (its work folder
    // and its save folder held open), and gives the handle the test then grows. The handle's
    // record shares nothing with this object.
    RecordingHandle insert(const Manager& manager) const;

    // A new chunk of `secs` seconds: the last part's length and the last sync point move on, as
    // the chunk events make them (the media must already hold it: extra_file_secs).
    static void grow(const RecordingHandle& handle, double secs);

private:
    std::filesystem::path base_;
    RecordingInfo info_;
    std::optional<double> reach_;
    std::vector<ChatLine> chat_;
};

} // namespace kavre::test
