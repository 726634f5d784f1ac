#pragma once
// Lines the site's archive up with the recording by its pictures: one second of the recording
// and about twenty seconds of the archive around where it should lie, both reduced to tiny grey
// frames, the one slid over the other. Offsets mean: stream time = archive time + offset.

#include "app/async.hpp"
#include "app/error.hpp"
#include "cuts/media_source.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavre {

// A file and the offset in seconds into it where a given video time of the recording lies.
// `clock_jumps`: as PartSlice's.
struct LocalSource {
    std::filesystem::path path;
    double offset = 0;
    bool clock_jumps = false;
};

// 32 by 18 pixels, one grey byte each, rows top to bottom as ffmpeg's raw "gray" output.
inline constexpr std::size_t kGrayFrameBytes = 32 * 18;
using GrayFrame = std::array<std::uint8_t, kGrayFrameBytes>;
using GrayFrames = std::vector<GrayFrame>;

struct FrameMatch {
    std::size_t index = 0; // the archive frame that lines up with the first recording frame
    double mean = 0;       // grey levels per byte
};

// ffmpeg's raw output cut into whole frames; a short remainder is dropped.
[[nodiscard]] GrayFrames split_gray_frames(std::string_view raw);

// The grey frames of `duration` seconds from `start`. ffmpeg reads only the named file; its
// exit status is not looked at (what it wrote counts). Fails only when it can't be started.
[[nodiscard]] Task<Result<GrayFrames>> grab_gray_frames(std::filesystem::path tools,
                                                        std::filesystem::path video, double start,
                                                        double duration);

// The mean difference of the recording frames laid over the archive frames from index k on.
[[nodiscard]] double frame_difference(const GrayFrames& archive, const GrayFrames& recording,
                                      std::size_t k);
// One step of the slide: the candidate replaces the best only with a strictly smaller mean.
[[nodiscard]] std::pair<std::size_t, double>
select_best_offset(const GrayFrames& archive, const GrayFrames& recording, std::size_t best_index,
                   double best_mean, std::size_t candidate);
// The best place over every offset, the earliest of equals; none without recording frames or
// with more recording than archive frames.
[[nodiscard]] std::optional<FrameMatch> match_frames(const GrayFrames& archive,
                                                     const GrayFrames& recording);

// A match counts below this mean difference.
inline constexpr double kAlignMaxMean = 12.0;
// The note a cut gets when the estimate stays.
inline constexpr std::string_view kAlignNote = "The join may be off by a second or two.";

struct Alignment {
    double offset = 0;
    std::optional<std::string> note; // set when the estimate was kept
};

// The offset that puts the recording's join at the matched archive frame: the recording frames
// start 0.5 s after `join_stream`; `window_start` is the archive time where the frames begin.
[[nodiscard]] double matched_offset(const FrameMatch& match, double fps, double window_start,
                                    double join_stream);

// The two sides of the alignment, which touch different files and may run at once: one second
// of the recording from half a second after `local`; and the archive's window around where the
// join should lie, fetched into `work`/"align.mkv" (deleted again), with its frame rate
// (30 when it can't be measured) and where it starts in archive time. No frames when
// the fetch or the read fails.
[[nodiscard]] Task<Result<GrayFrames>> recording_frames(std::filesystem::path tools,
                                                        LocalSource local);
struct ArchiveFrames {
    std::optional<GrayFrames> frames;
    double fps = 30.0;
    double window_start = 0;
};
[[nodiscard]] Task<ArchiveFrames> archive_frames(std::filesystem::path tools, MediaSource media,
                                                 std::filesystem::path work, double estimate,
                                                 double join_stream);
// The offset from both sides' frames; the estimate and the note when they don't match.
[[nodiscard]] Alignment alignment_from(const Result<GrayFrames>& recording,
                                       const ArchiveFrames& archive, double estimate,
                                       double join_stream);

// Refines `estimate` at the recording's first held stretch, which begins at `join_stream` on
// the stream's clock and lies at `local` in the recording's files. Fetches "align.mkv" into
// `work` (deleted again). Any failure keeps the estimate and gives the note.
[[nodiscard]] Task<Alignment> align_archive_offset(std::filesystem::path tools, MediaSource media,
                                                   std::filesystem::path work, double estimate,
                                                   double join_stream, LocalSource local);

} // namespace kavre
