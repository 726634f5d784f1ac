#pragma once
// Media whose every picture carries its own number and whose every sound stream beeps at exact
// sample positions, made by Debian's ffmpeg, and the readers that take a cut apart again: each
// decoded picture's number and time, each beep's time. A cut is then checked picture by picture
// and beep by beep against the source it came from.

#include <filesystem>
#include <string>
#include <vector>

namespace kavre::test {

// A beep of 10 ms starts every 0.2 s, on sample 9,600·k at 48 kHz, in every sound stream.
inline constexpr double kBeepPeriod = 0.2;

// The shapes a work file comes in: Matroska as x264 and the AAC encoder write it, the window
// fetch's MPEG-TS copied into Matroska ("-avoid_negative_ts make_zero"), and MP4; and a live
// stream's MPEG-TS as a site serves it.
enum class MarkedForm { Matroska, Fetched, Mp4, MpegTs };

struct MarkedSource {
    std::string fps = "30"; // as "-r" takes it: "30", "30000/1001", "25"
    double secs = 32;       // length
    MarkedForm form = MarkedForm::Matroska;
    int sound_streams = 1;    // 1 or 2, each with its own beeps
    std::vector<double> keys; // forced keyframe times; empty: one every 2 s
};

// A rate as "-r" takes it ("30000/1001") as a number.
[[nodiscard]] double rate_of(const std::string& fps);

// H.264 with B-frames (x264's default preset, closed groups of pictures) and AAC. The 16 blocks
// along the top of picture n are its number in binary, lowest bit left. Fails the test and
// returns false when ffmpeg fails.
[[nodiscard]] bool make_marked_source(const std::filesystem::path& out, const MarkedSource& spec);

struct MarkedPicture {
    int number = 0;
    double time = 0; // seconds, as the file shows the picture
};

// The part a capture writes when it joins, `from_secs` in, a live stream cut into one-second
// segments at whatever picture falls on each second (so most segments begin between keyframes):
// `stream` (MPEG-TS) cut so, and the segments from `from_secs` on joined byte for byte, as the
// capture appends the chunks it fetches. Fails the test and returns false when ffmpeg fails.
[[nodiscard]] bool join_stream_segments(const std::filesystem::path& stream, double from_secs,
                                        const std::filesystem::path& out);

// Every picture of the first video stream, decoded, in display order.
[[nodiscard]] std::vector<MarkedPicture> read_pictures(const std::filesystem::path& file);

// The start time of each beep of one sound stream (0 = the first), on the file's own clock:
// the first sample loud enough after a silence of at least 0.1 s.
[[nodiscard]] std::vector<double> read_beeps(const std::filesystem::path& file, int stream);

// A file read back whole in one decoding run: every picture as read_pictures gives them (their
// times exact, from each picture's timestamp and its stream's time base), the times of those the
// decoder marks as keyframes as decoded_keyframe_times gives them, the beeps of its first
// `sound_streams` sound streams as read_beeps gives them, and what decode_errors would print for
// the file: the errors of decoding those streams, and a line naming any other stream the file
// holds (it was not decoded).
struct MarkedReading {
    std::vector<MarkedPicture> pictures;
    std::vector<double> keys;
    std::vector<std::vector<double>> beeps;
    std::string errors;
};
[[nodiscard]] MarkedReading read_marked(const std::filesystem::path& file, int sound_streams);

// How far each beep of a cut lies from where its pictures say it belongs, in seconds (positive:
// late): the beep's time in the cut is carried back onto the source's clock through the picture
// shown at that moment (its time in the cut against `source_times`, the source's picture times
// by number), and compared with the nearest beep of the source.
[[nodiscard]] std::vector<double> sound_offsets(const std::vector<MarkedPicture>& cut,
                                                const std::vector<double>& source_times,
                                                const std::vector<double>& cut_beeps,
                                                const std::vector<double>& source_beeps);

// What `ffmpeg -v error -i file -f null -` prints while decoding every stream (empty when the
// file decodes cleanly).
[[nodiscard]] std::string decode_errors(const std::filesystem::path& file);

} // namespace kavre::test
