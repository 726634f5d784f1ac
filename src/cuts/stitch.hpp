#pragma once
// Makes the video of a cut on the stream's clock: held pieces cut from the recording's own
// files, missing ones fetched from the site's archive (lined up first, re-encoded when their
// picture format differs), every piece made as MPEG-TS and all joined into one MP4, with
// the chat of the held pieces, and finished as a library recording.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/settings.hpp"
#include "cuts/archive_lookup.hpp"
#include "cuts/frame_align.hpp"
#include "cuts/jobs.hpp"
#include "cuts/media_probe.hpp"
#include "cuts/stream_spans.hpp"
#include "library/recording_info.hpp"
#include "library/recording_place.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavre {

// A piece's picture format: the first video stream's codec and height as ffprobe reports them.
struct Fmt {
    std::optional<std::string> codec;
    std::optional<std::uint64_t> height;
    bool operator==(const Fmt&) const = default;
};
[[nodiscard]] std::string fmt_debug_text(const Fmt& format);

struct StitchResult {
    std::optional<std::uint64_t> chat_messages; // when a chat file was written
    std::optional<std::string> note;            // the notes joined by a space
};

// The recording's video at `video_at`: with a rewind buffer, every buffer segment joined into
// `work`/"buffer.ts" (offset 0; the caller measures the file; "plain: The rewind buffer is
// empty right now." when there is none); otherwise the part file that holds it and the offset
// into it (no_part_error when none does). Blocks.
[[nodiscard]] Result<LocalSource> buffer_piece_for_range(const RecordingInfo& info,
                                                         const RecordingPlace& place,
                                                         double video_at,
                                                         const std::filesystem::path& work);

// The first video stream's format; none without one.
[[nodiscard]] std::optional<Fmt> piece_format(const Probe& probe);
// None when ffprobe fails or the file has no video stream.
[[nodiscard]] Task<std::optional<Fmt>> probe_piece_format(std::filesystem::path tools,
                                                          std::filesystem::path piece);

// The last line of an ffmpeg run's error output without one trailing "\r"; empty for none.
[[nodiscard]] std::string last_error_line(std::string_view error_output);

// Writes "<stem>.mp4" (through "<stem>.mp4.part.mp4"), "<stem>.chat.jsonl" when the recording
// has chat for a held piece, and what finishing writes. Work files go into `work`, which the
// caller removes; on an error the caller removes the outputs too. A piece that holds no whole
// picture (cut_slice_to_ts) is left out; none left is kNoPictureInSpanText. A cut whose first
// picture comes kLateStartSecs or more after the start says so in its note, first.
[[nodiscard]] Task<Result<StitchResult>>
stitch_with_archive(std::vector<StreamSpan> spans, std::vector<RangePiece> pieces,
                    std::filesystem::path work, std::optional<ArchiveFound> archive,
                    std::filesystem::path tools, RecordingInfo info, RecordingPlace place,
                    std::filesystem::path stem, JobHandle job, ChatSubtitlesSetting subtitles = {});

} // namespace kavre
