#pragma once
// What a recording's parts hold, by a demux of each that discards nothing, apart from the copy
// that finishing makes of them: the yardstick the finished video is held against. A copy's own
// report of what it wrote ("frame=") can't be one: a copy that drops pictures reports the lower
// number.

#include "app/async.hpp"
#include "app/error.hpp"
#include "tools/ffmpeg_runs.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// One stream of a part.
struct TalliedStream {
    std::string kind;  // ffprobe's codec_type: "video", "audio", "data", ...
    std::string codec; // ffprobe's codec_name
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool cover = false; // a cover picture ("attached_pic"), one still image
    // Its packets from its first keyframe on: a stream copy leaves out what comes before it,
    // which no player can show.
    std::uint64_t packets = 0;

    // A stream of moving pictures: "video" and not a cover picture.
    [[nodiscard]] bool pictures() const { return kind == "video" && !cover; }
    [[nodiscard]] bool sound() const { return kind == "audio"; }
};

// One part: its streams in ffmpeg's order and its length.
struct PartTally {
    std::vector<TalliedStream> streams;
    std::optional<double> length_secs;

    [[nodiscard]] std::uint64_t pictures() const; // summed over its picture streams
    [[nodiscard]] bool has_pictures() const;
    [[nodiscard]] bool has_sound() const;
    // The numbers (among its sound streams, from 0) of its AAC ones.
    [[nodiscard]] std::vector<std::size_t> aac_tracks() const;
};

// Reads ffprobe's "compact" lines of part_tally_args one at a time, as they come: packet lines
// are counted per stream (from the stream's first packet flagged "K" on), the stream and format
// lines at the end give the kinds and the length. Lines of any other section count for nothing.
class PartTallyReader {
public:
    void line(std::string_view text);
    // The tally of the lines read; none when they named no stream.
    [[nodiscard]] std::optional<PartTally> finish();

private:
    struct Counter {
        bool keyed = false;
        std::uint64_t packets = 0;
    };
    std::vector<Counter> counters_;
    PartTally tally_;
};
[[nodiscard]] std::optional<PartTally> parse_part_tally(std::string_view output);

// Demuxes the whole part with ffprobe (part_tally_args) and tallies it. A probe that can't run,
// fails or names no stream is an error ("couldn't count the pictures of <part>"). ffprobe's
// lines (about 30 bytes a packet) go to a file without a name beside the part and are read in
// blocks once it is done; a probe that takes far longer than a demux of the part's bytes can is
// ended.
[[nodiscard]] Task<Result<PartTally>> tally_part(std::filesystem::path ffprobe,
                                                 std::filesystem::path part);

// Every part tallied, a few side by side (on the caller's strand), in the parts' order; the first
// part that can't be counted (in that order) fails the whole.
[[nodiscard]] Task<Result<std::vector<PartTally>>>
tally_parts(std::filesystem::path ffprobe, std::vector<std::filesystem::path> parts);

// What the parts hold together, for the check of the finished video.
struct PartsPictures {
    std::uint64_t pictures = 0;
    // The first picture stream of the first part that has one, which the joined video's picture
    // stream takes its codec and size from; none when the parts hold sound alone.
    std::optional<PictureFormat> format;
};
[[nodiscard]] PartsPictures parts_pictures(const std::vector<PartTally>& parts);

} // namespace kavre
