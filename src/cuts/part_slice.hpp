#pragma once
// Where a stream copy out of a recording's file begins and ends. It begins on the keyframe at or
// before the wanted start, so the piece shows a picture from its first moment and its sound
// starts with that picture: a copy that starts anywhere else keeps its sound from the start and
// drops every picture up to the next keyframe. It ends by the times pictures are shown, not
// decoded: every picture shown before the wanted end is kept, so a B-picture decoded after a
// picture shown past the end is not lost, and the sound ends with the last picture. ffprobe reads
// the file's start and a few seconds of packets around the wanted start and end; nothing is
// decoded.

#include "app/async.hpp"
#include "app/error.hpp"
#include "cuts/media_probe.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// Where a copy that keeps every picture shown before a time stops: `last` is the last picture
// it keeps, `next` the first it leaves out (shown at or after that time), in seconds on the
// file's own clock.
struct CopyEnd {
    double last = 0;
    double next = 0;
    bool operator==(const CopyEnd&) const = default;
};

// The stretch a copy reads, in seconds on the file's own clock (its packets' times, the clock
// "-seek_timestamp 1" seeks on): from the keyframe `from` up to `to`, its pictures up to `end`
// when the packets there were read (none: the file ends first, or they didn't read). `asked`
// is where the copy was meant to start; `from` lies after it only in a file whose first
// keyframe comes after it, and then `lead` is how far into the file that keyframe lies: the
// copy reads the file that far to learn its pictures' format, which only a keyframe tells.
// `keep_clock`: the file's clock jumps (a capture that stalled skipped part of the stream), and
// the copy keeps that clock as it is.
struct CopySpan {
    double from = 0;
    double to = 0;
    std::optional<CopyEnd> end;
    double asked = 0;
    double lead = 0;
    bool keep_clock = false;
    bool operator==(const CopySpan&) const = default;
};

// Whether a copy of `span` shows no picture of what was asked: its keyframe comes at or after
// the end (a millisecond before it counts as on it). Every picture before that keyframe is made
// from pictures the file lacks, and a copy from the keyframe holds only pictures past the end.
[[nodiscard]] bool starts_past_its_end(const CopySpan& span);

// A file's start on its own clock, its first picture's time and its length, in seconds.
struct FileClock {
    double start = 0;
    std::optional<double> pictures;
    std::optional<double> length;
    bool operator==(const FileClock&) const = default;
};

// The keyframe a copy meant to start at `target` begins on: the last keyframe among `packets`
// at or before it (a millisecond later still counts as on it); else, when `from_file_start`
// says the packets were read from the file's beginning, the first keyframe (the file holds no
// picture before it). None otherwise.
[[nodiscard]] std::optional<double> copy_start_keyframe(const std::vector<VideoPacket>& packets,
                                                        double target, bool from_file_start);

// Where a copy ending at `end` stops, from `packets` in file order (decoding order) read from
// before it: it keeps every picture shown before the end (one within a millisecond of it counts
// as on it), then every picture decoded up to the last of those, and every one decoded later but
// shown before one already kept, since a kept picture may be decoded from it (a B-picture from a
// picture shown after it). So no picture is missing, and the pictures past the end are those the
// kept ones need, at most the run of B-pictures the encoder makes. None when no packet shows
// before the end or none after what is kept (the file ends first).
[[nodiscard]] std::optional<CopyEnd> copy_end_pictures(const std::vector<VideoPacket>& packets,
                                                       double end);

// The keyframe a copy of `file` meant to start at `target` (a time of its own clock) begins on,
// from short reads of packets before and after it, looking further back in turn and last from
// the file's beginning (at once when `file_start`, the file's start, lies within the first
// look back). None in a file without a keyframe there. Fails only when ffprobe can't start.
[[nodiscard]] Task<Result<std::optional<double>>>
find_copy_keyframe(std::filesystem::path tools, std::filesystem::path file, double target,
                   std::optional<double> file_start = std::nullopt);

// ffprobe's "start_time=" and "duration=" lines: the first video stream's start (when there
// are two or more start lines), then the format's; none when the format's start doesn't read.
[[nodiscard]] std::optional<FileClock> parse_file_clock(std::string_view output);

// ffprobe: the first video stream's start time, then the file's start time and length.
[[nodiscard]] std::vector<std::string> file_clock_probe_args(const std::filesystem::path& file);

// Where `duration` seconds from `offset` (video seconds: after the file's first picture) of
// `file` are read. A file that shows no keyframe at or before the start begins the span on its
// first keyframe after it, looked for up to the end; one that shows none there either gives a
// span from its end, which starts_past_its_end. None when the file's start can't be read or it
// shows no picture (sound alone, a missing file): the caller then copies from the offset itself.
// Fails only when ffprobe can't start.
[[nodiscard]] Task<Result<std::optional<CopySpan>>> locate_copy(std::filesystem::path tools,
                                                                std::filesystem::path file,
                                                                double offset, double duration);

// The first keyframe of `file` at or after `offset` (video seconds, as locate_copy counts them),
// in the same seconds: where its first whole picture from there on is. None when it shows none
// up to its end, or its start can't be read. Reads the packets from the offset to the end; fails
// only when ffprobe can't start.
[[nodiscard]] Task<Result<std::optional<double>>>
first_keyframe_from(std::filesystem::path tools, std::filesystem::path file, double offset);

// The same for the last `take` seconds of a file that may still grow, ending `back` seconds
// before the end it has when ffprobe reads it.
[[nodiscard]] Task<Result<std::optional<CopySpan>>>
locate_tail_copy(std::filesystem::path tools, std::filesystem::path file, double take, double back);

// The stream copy of `span` of a local file into MPEG-TS or into an MP4 that plays from its
// start: seeking on the file's own clock to just before the keyframe, and leaving out what the
// seek brings along from before it, so that every stream starts at the keyframe. With the span's
// end the pictures after its last are dropped by a packet filter and the sound stops where the
// next would show; without, every stream stops at `to` by its decoding times. With `keep_clock`
// ffmpeg leaves the file's clock alone: it closes a jump of more than 10 s in what it reads,
// which brings the packets after a jump under the end of a copy that stops before it, and moves
// those of a copy whose seek lands before a jump it starts after.
enum class CopyInto { MpegTs, Mp4 };
[[nodiscard]] std::vector<std::string> copy_span_args(const std::filesystem::path& file,
                                                      CopySpan span, CopyInto into,
                                                      const std::filesystem::path& output);

} // namespace kavre
