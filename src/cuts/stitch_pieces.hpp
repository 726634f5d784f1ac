#pragma once
// The pieces of a cut on the stream's clock, each made straight into an MPEG-TS file ready for
// the join: held pieces copied out of the recording's files, missing ones fetched from the site's
// archive and trimmed. Each piece reports what the stitch folds in, in piece order.

#include "app/async.hpp"
#include "app/error.hpp"
#include "cuts/frame_align.hpp"
#include "cuts/media_source.hpp"
#include "cuts/stitch.hpp"
#include "cuts/stream_spans.hpp"
#include "library/recording_info.hpp"
#include "library/recording_place.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavre {

// The rewind buffer joined into one file.
struct BufferSource {
    std::filesystem::path file;
    double start = 0; // the recording's video time at which the file begins
};

// A piece that holds no whole picture (its source's first keyframe comes at or after its end)
// has no file, and is left out of the cut.
struct PieceOutcome {
    Status status;
    bool pictures = true;
    // Seconds from the piece's start to its first picture: above 0 when its source's first
    // keyframe comes later, below when the copy starts on a keyframe before it.
    double first_picture = 0;
    std::vector<std::string> notes;
    double muted = 0;
    std::optional<double> video_at; // a held piece: where its first picture is in the recording
    std::optional<double> length;   // as ffprobe measures the piece file
    std::optional<Fmt> format;
};

// The recording's video at `video_at`: through the joined buffer when there is one. Blocks
// only inside blocking().
[[nodiscard]] Task<Result<LocalSource>> local_source_at(std::optional<BufferSource> buffer,
                                                        RecordingInfo info, RecordingPlace place,
                                                        double video_at,
                                                        std::filesystem::path work);

// A held piece copied into `piece_file` from the recording's stretch that holds its start.
[[nodiscard]] Task<PieceOutcome> make_held_piece(std::optional<BufferSource> buffer,
                                                 std::vector<StreamSpan> spans, RangePiece piece,
                                                 std::filesystem::path piece_file,
                                                 std::filesystem::path tools, RecordingInfo info,
                                                 RecordingPlace place, std::filesystem::path work);

// A piece fetched from the archive (stream time = archive time + `offset`) through
// `work`/"archive<index>.mkv" and trimmed into `piece_file`.
[[nodiscard]] Task<PieceOutcome> make_archive_piece(std::optional<MediaSource> media, double offset,
                                                    RangePiece piece, std::size_t index,
                                                    std::filesystem::path piece_file,
                                                    std::filesystem::path tools,
                                                    std::filesystem::path work);

} // namespace kavre
