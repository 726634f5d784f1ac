#pragma once
// What a recording's parts hold, counted by a demux of each that discards nothing, apart from
// the copy that finishing makes of them: the yardstick the finished video is held against, and
// what tells a copy which streams it can carry. A copy's own report of what it wrote ("frame=")
// can't be one: a copy that drops pictures reports the lower number.
//
// The count is each stream's packets as ffmpeg's demuxer hands them out: read by the program
// itself for a capture's MPEG-TS part (tools/ts_count.hpp), ffprobe's own count of a whole demux
// for any other (a handful of lines whatever the part's size). The pictures a copy leaves out
// before a picture stream's first keyframe (no player can show them) are read from the part's head,
// only where they matter.

#include "app/async.hpp"
#include "app/error.hpp"
#include "tools/ffmpeg_runs.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// The stall limit of every count and run of finishing (TallyLimits::stall, and the ffmpeg runs'
// quiet limit, finishing_ffmpeg.hpp): two minutes. Any thread.
[[nodiscard]] std::chrono::steady_clock::duration finishing_stall_limit();
// Sets it for the program's life; for tests that show a stall without waiting minutes.
void set_finishing_stall_limit(std::chrono::steady_clock::duration limit);

// One stream of a part.
struct TalliedStream {
    std::size_t index = 0;   // ffmpeg's number of the stream in the part
    std::string kind;        // ffprobe's codec_type: "video", "audio", "data", ...
    std::string codec;       // ffprobe's codec_name
    std::uint32_t width = 0; // pictures: 0 when the opening probe found no size
    std::uint32_t height = 0;
    std::uint32_t sample_rate = 0; // sound: 0 when the opening probe found none
    std::uint32_t channels = 0;    // sound: 0 when the opening probe found none
    bool cover = false;            // a cover picture ("attached_pic"), one still image
    std::uint64_t packets = 0;     // every packet the demuxer read
    std::optional<unsigned> pid;   // an MPEG-TS stream's packet number (ffprobe's "id")
    // Picture streams whose head was read: the packets before the first keyframe (all of them
    // when it has none), and where that keyframe lies in the part (bytes, seconds).
    std::optional<std::uint64_t> before_key;
    std::optional<std::uint64_t> key_byte;
    std::optional<double> key_secs;

    // A stream of moving pictures: "video" and not a cover picture.
    [[nodiscard]] bool pictures() const { return kind == "video" && !cover; }
    [[nodiscard]] bool sound() const { return kind == "audio"; }
    // The opening probe found what an MP4 needs to hold it: a picture size, a sample rate.
    [[nodiscard]] bool described() const;
    // The packets a copy keeps: a picture stream's from its first keyframe on (all of them until
    // its head is read), every sound packet.
    [[nodiscard]] std::uint64_t kept() const;
};

// One part: its streams in ffmpeg's order, its length and where it starts.
struct PartTally {
    std::vector<TalliedStream> streams;
    std::optional<double> length_secs;
    std::optional<double> start_secs;
    std::string format; // ffprobe's name of the container, where it was asked: "mpegts", ...
    // ffprobe found no media in it: bytes of no container it knows, or tables without a packet.
    bool no_media = false;

    [[nodiscard]] bool has_pictures() const; // a picture stream with packets
    [[nodiscard]] bool has_sound() const;    // a sound stream with packets
    // Whether every picture stream with packets has had its head read.
    [[nodiscard]] bool heads_read() const;
    // Why a copy can carry nothing of it (no media, no packet of pictures or sound, pictures
    // without a keyframe and no sound), or none.
    [[nodiscard]] std::optional<std::string> nothing_to_carry() const;
};

// The tally of ffprobe's lines (part_tally_args): its stream lines, one stream per index however
// often a program lists it again, and its format line. Streams come in their index order.
[[nodiscard]] PartTally parse_part_tally(std::string_view output);

// Reads the head lines of part_head_args one at a time, as they come: each picture stream's
// packets until its first packet flagged "K", and where that one lies.
class PartHeadReader {
public:
    // The picture streams to read, by index.
    explicit PartHeadReader(std::vector<std::size_t> streams);
    void line(std::string_view text);
    // Every stream has met its keyframe.
    [[nodiscard]] bool done() const;
    // What was read into `tally`'s streams; a stream that met no keyframe has every packet read
    // before it.
    void fill(PartTally& tally) const;

private:
    struct Head {
        std::size_t index = 0;
        std::uint64_t before = 0;
        bool keyed = false;
        std::optional<std::uint64_t> byte;
        std::optional<double> secs;
    };
    std::vector<Head> heads_;
};

// How long a count may go without progress: a demux reads on as long as the disk gives it bytes
// and the machine a processor, however slowly, so only a stall ends it: a time in which the
// count neither read nor used processor time, nor waited for a processor (os/child_activity.hpp).
// A count that waits its turn behind other work on a busy machine is never ended.
struct TallyLimits {
    std::chrono::steady_clock::duration stall = finishing_stall_limit();
    std::chrono::steady_clock::duration poll = std::chrono::seconds(2);
    // Told at every look: the share of the part read so far (0 to 1; none when unknown) and
    // whether the count waits for a processor. Called on the count's task; must not block.
    std::function<void(std::optional<double> read_share, bool waiting)> on_look = nullptr;
};

// Whether the error lines of an ffmpeg or ffprobe run that failed end as a file of no media does:
// bytes of no container it knows ("Invalid data found when processing input"), or nothing read
// ("End of file").
[[nodiscard]] bool ffmpeg_says_no_media(std::string_view collected);

// Counts the part. An MPEG-TS part of the shape captures have is counted by the program itself
// (tools/ts_count.hpp) beside ffprobe's opening probe of its streams (part_streams_args), any
// other with ffprobe's demux of the whole part (part_tally_args): the same numbers, at a small
// part of the work. A part ffprobe finds no media in is a tally with `no_media`; a probe that
// can't run, fails otherwise or stalls is an error ("couldn't count the pictures of <part>:
// ..."). Dropping the task ends the count. A part reached through a descriptor of the program
// ("/proc/self/fd/<n>", finishing_parts_folder.hpp) is read through it, by ffprobe too; messages
// name it `shown` (the part's path when empty).
[[nodiscard]] Task<Result<PartTally>> tally_part(std::filesystem::path ffprobe,
                                                 std::filesystem::path part,
                                                 TallyLimits limits = {},
                                                 std::filesystem::path shown = {});

// The head of each picture stream of `tally` that has packets, read with ffprobe
// (part_head_args) and ended as soon as each has met its keyframe.
[[nodiscard]] Task<Result<PartTally>> read_part_heads(std::filesystem::path ffprobe,
                                                      std::filesystem::path part, PartTally tally,
                                                      TallyLimits limits = {},
                                                      std::filesystem::path shown = {});

// Every part tallied, a few side by side (on the caller's strand), in the parts' order; the first
// part that can't be counted (in that order) fails the whole.
// `shown[i]` names part i in messages, where given.
[[nodiscard]] Task<Result<std::vector<PartTally>>>
tally_parts(std::filesystem::path ffprobe, std::vector<std::filesystem::path> parts,
            std::vector<std::filesystem::path> shown = {});

} // namespace kavre
