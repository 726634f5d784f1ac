#pragma once
// The command lines of every ffmpeg and ffprobe run the program makes: a builder for the pieces
// they share, and one function per kind of run. Plain text work: no processes, no files.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// A file as ffmpeg and ffprobe get it, input or output: "file:" and the absolute path, so that no
// name ("concat:a|b", "subfile,,0,1,:x", "-y") is read as a protocol or an option.
[[nodiscard]] std::string ffmpeg_file_argument(const std::filesystem::path& path);

// Seconds as ffmpeg gets them: fixed point with three decimals ("12.500").
[[nodiscard]] std::string secs3(double seconds);

// Builds one argument list from the shared pieces, in the order they are added.
class FfmpegArgs {
public:
    // "-hide_banner -nostdin -y -loglevel error": no banner, no questions, overwrite, errors only.
    FfmpegArgs& quiet();
    FfmpegArgs& hide_banner();                            // "-hide_banner"
    FfmpegArgs& no_stdin();                               // "-nostdin"
    FfmpegArgs& errors_only();                            // "-loglevel error"
    FfmpegArgs& progress_to_stdout();                     // "-progress pipe:1"
    FfmpegArgs& probe_errors_only();                      // ffprobe's "-v error"
    FfmpegArgs& protocols(std::string_view list);         // "-protocol_whitelist <list>"
    FfmpegArgs& local_only();                             // "-protocol_whitelist file"
    FfmpegArgs& seek(double seconds);                     // "-ss <secs3>"
    FfmpegArgs& length(double seconds);                   // "-t <secs3>"
    FfmpegArgs& input(const std::filesystem::path& file); // "-i file:..."
    // "-protocol_whitelist file -i file:...": ffmpeg reads nothing but the named local file.
    FfmpegArgs& local_input(const std::filesystem::path& file);
    // "-f concat -safe 0 -protocol_whitelist file -i file:<list>": the ffconcat list's files.
    FfmpegArgs& concat_input(const std::filesystem::path& list);
    FfmpegArgs& user_agent(const std::optional<std::string>& agent); // "-user_agent A" when set
    FfmpegArgs& map_all();                                           // "-map 0:v? -map 0:a?"
    FfmpegArgs& stream_copy();                                       // "-c copy"
    // The stream copy into an MP4 that plays from its start: map_all, stream_copy,
    // "-avoid_negative_ts make_zero -movflags +faststart -f mp4" and the output file.
    FfmpegArgs& mp4_copy_to(const std::filesystem::path& output);
    // map_all, stream_copy, "-f mpegts" and the output file.
    FfmpegArgs& ts_copy_to(const std::filesystem::path& output);
    FfmpegArgs& output(const std::filesystem::path& file); // "file:..."
    FfmpegArgs& add(std::initializer_list<std::string_view> args);
    FfmpegArgs& arg(std::string text);
    FfmpegArgs& append(const std::vector<std::string>& args);

    // The list built so far; the builder is left empty.
    [[nodiscard]] std::vector<std::string> take() { return std::move(args_); }

private:
    std::vector<std::string> args_;
};

// The whole list of a run with a progress report on standard output: "-hide_banner -nostdin -y
// -loglevel error -progress pipe:1" and `rest`. run_ffmpeg_with_progress builds its list so.
[[nodiscard]] std::vector<std::string> progress_run_arguments(std::vector<std::string> rest);
// "-hide_banner -nostdin -y -loglevel error" and `rest`.
[[nodiscard]] std::vector<std::string> quiet_run_arguments(std::vector<std::string> rest);

// The kinds of run. Lists without the head are handed to run_ffmpeg_with_progress (or to
// quiet_run_arguments where it says so); the others are whole.

// A stream copy of a local file into an MP4 from `from` (a time of the file's own timeline: the
// keyframe the copy starts on) up to `end`. Nothing stored ahead of `from` comes along: the
// pictures start on the keyframe and every sound stream with its first packet from there on.
[[nodiscard]] std::vector<std::string> fast_cut_args(const std::filesystem::path& work,
                                                     const std::filesystem::path& output,
                                                     double from, double end);
// A re-encoded edge of an exact cut: the pictures of the first video stream from `seek` (a time
// of the file's own timeline, whatever time the file starts at) for `seconds`, each kept with
// its own time, with the `encoder` arguments, without sound: into MPEG-TS, or with `timescale`
// into an MP4 whose pictures count in 1/timescale s, the work file's own time base, so that the
// join can copy it beside the work file's pictures.
[[nodiscard]] std::vector<std::string> exact_edge_args(const std::filesystem::path& work,
                                                       double seek, double seconds,
                                                       const std::vector<std::string>& encoder,
                                                       const std::filesystem::path& output,
                                                       std::optional<int> timescale = std::nullopt);
// How the join of an exact cut without a copied middle takes its parts.
struct ExactJoin {
    std::filesystem::path list; // the ffconcat list of the re-encoded pictures
    std::filesystem::path work; // the work file, where every sound stream comes from whole
    double from = 0;            // the first picture's time on the work file's timeline
    double seconds = 0;         // the length of the cut
    bool sound_copied = true;   // false: the sound is made AAC (a codec MP4 can't hold)
};
// That join into an MP4 with its index written last (move_mp4_index_to_front puts it in front
// without copying the file): the pictures from the list, and the sound of
// [from, from + seconds) from the work file.
[[nodiscard]] std::vector<std::string> exact_join_args(const ExactJoin& join,
                                                       const std::filesystem::path& output);
// How the join of an exact cut with a copied middle takes its parts: one ffconcat list of the
// edges and the work file, every piece on the work file's clock counted from the cut's start.
struct ExactCopyJoin {
    std::filesystem::path list;
    std::string picture_filter; // the packet filter that keeps the work file's middle only
    int timescale = 1000;       // the work file's picture time base is 1/timescale s
    bool sound_copied = true;   // false: the sound is made AAC (a codec MP4 can't hold)
};
// That join into an MP4 with its index written last: the pictures the filter keeps, and every
// sound stream from the cut's start on (the work file's entry brings it whole).
[[nodiscard]] std::vector<std::string> exact_copy_join_args(const ExactCopyJoin& join,
                                                            const std::filesystem::path& output);
// The files of the ffconcat `list` joined by a stream copy into an MP4.
[[nodiscard]] std::vector<std::string> concat_join_args(const std::filesystem::path& list,
                                                        const std::filesystem::path& output);
// One local file copied whole into an MP4.
[[nodiscard]] std::vector<std::string> remux_to_mp4_args(const std::filesystem::path& file,
                                                         const std::filesystem::path& output);
// The last `take` seconds of a growing file, read from `take + back` before its end, into
// MPEG-TS.
[[nodiscard]] std::vector<std::string> tail_piece_args(const std::filesystem::path& file,
                                                       double take, double back,
                                                       const std::filesystem::path& output);
// `duration` seconds of a local file from `offset`, copied into MPEG-TS or into an MP4.
[[nodiscard]] std::vector<std::string> slice_to_ts_args(const std::filesystem::path& file,
                                                        double offset, double duration,
                                                        const std::filesystem::path& output);
[[nodiscard]] std::vector<std::string> slice_to_mp4_args(const std::filesystem::path& file,
                                                         double offset, double duration,
                                                         const std::filesystem::path& output);
// A clip's first video and its sound (copied) re-encoded to H.264 in an MP4.
[[nodiscard]] std::vector<std::string> h264_convert_args(const std::filesystem::path& video,
                                                         const std::vector<std::string>& encoder,
                                                         const std::filesystem::path& output);
// An archive piece re-encoded to `height` lines at `rate` with AAC sound, into MPEG-TS.
[[nodiscard]] std::vector<std::string>
match_piece_args(const std::filesystem::path& file, std::uint64_t height, const std::string& rate,
                 const std::vector<std::string>& encoder, const std::filesystem::path& output);
// The HLS playlist on standard input, fetched over `protocols` into a Matroska work file.
[[nodiscard]] std::vector<std::string> hls_window_args(std::string_view protocols,
                                                       const std::filesystem::path& work);

// A web address as ffmpeg or ffprobe opens it, with its TLS check arguments.
struct RemoteInput {
    std::string address;
    std::vector<std::string> tls;
};
// A direct video (and a separate sound when there is one) into a Matroska work file whose time
// 0 is the video's keyframe `keyframe`: each input read from `seek` (none: from its start) on its
// own clock counted from its start ("-copyts -start_at_zero"), up to `end` on that clock, every
// time moved back by the keyframe's. What the seek brings from before the keyframe keeps its
// negative times, so nothing moves the rest.
[[nodiscard]] std::vector<std::string>
direct_window_args(const std::optional<std::string>& user_agent, const RemoteInput& video,
                   const std::optional<RemoteInput>& audio, std::optional<double> seek,
                   double keyframe, double end, const std::filesystem::path& work);
// ffprobe: the keyframe times of a web video over `interval` (ffprobe's "-read_intervals"), as
// "frame,<time>" lines, and its container's name and clock's start as a "format,<name>,<time>"
// line.
[[nodiscard]] std::vector<std::string>
remote_keyframe_probe_args(const RemoteInput& video, const std::optional<std::string>& user_agent,
                           std::string_view interval);

// Whole lists.

// ffmpeg: 32x18 gray frames of a local file, decoded from `coarse` and kept from `start` for
// `duration`, raw on standard output.
[[nodiscard]] std::vector<std::string>
gray_frames_args(const std::filesystem::path& video, double coarse, double start, double duration);
// ffprobe of a local file: its streams and format as JSON; its first packets' times.
[[nodiscard]] std::vector<std::string> media_probe_args(const std::filesystem::path& file);
[[nodiscard]] std::vector<std::string> frame_rate_probe_args(const std::filesystem::path& file);
// ffprobe of a local file, as JSON: what media_probe_args asks with each stream's index and the
// container's name, and the stream index, time and time in seconds of the first `packets`
// packets of every stream.
[[nodiscard]] std::vector<std::string> media_rate_probe_args(const std::filesystem::path& file,
                                                             int packets);
// ffprobe of a local file: the time and flags of each packet of the first video stream, nothing
// decoded, read from the keyframe ffprobe seeks to at or before `from` (from the file's
// beginning without one) up to the first packet whose time reaches `to`.
[[nodiscard]] std::vector<std::string>
packet_window_probe_args(const std::filesystem::path& file, std::optional<double> from, double to);
// ffprobe of a local file, as JSON: the time, time in seconds, byte position and flags of each
// packet of the first video stream over `intervals` ("-read_intervals", "A%B,C%D"), and that
// stream's time base.
[[nodiscard]] std::vector<std::string> packet_windows_probe_args(const std::filesystem::path& file,
                                                                 const std::string& intervals);
// ffmpeg's encoder listing.
[[nodiscard]] std::vector<std::string> encoder_list_args();
// ffprobe: the length in seconds alone.
[[nodiscard]] std::vector<std::string> length_probe_args(const std::filesystem::path& media);
// ffprobe: the length and each stream's kind, codec, picture size, start, length, frame count and
// cover flag, as "flat" lines. An MP4's frame counts come from its index: nothing past it is read.
[[nodiscard]] std::vector<std::string> video_check_args(const std::filesystem::path& media);
// ffprobe: a recording's part read whole by a demux that discards nothing, as "compact" lines:
// each stream's kind, codec, picture size, sample rate, channel count, cover flag and the packets
// read
// ("nb_read_packets", "N/A" for none), then the part's length and start.
[[nodiscard]] std::vector<std::string> part_tally_args(const std::filesystem::path& part);
// ffprobe: what its opening probe finds of a part, as part_tally_args gives it without reading the
// part whole (no packet counts), with each stream's id (an MPEG-TS stream's packet number,
// "0x100") and the container's name.
[[nodiscard]] std::vector<std::string> part_streams_args(const std::filesystem::path& part);
// ffprobe: the time, byte position and flags of each packet of a part's picture streams, from its
// start, as "compact" lines ("packet|stream_index=0|pts_time=1.4|pos=564|flags=K_"): its head is
// read until each picture stream's first keyframe.
[[nodiscard]] std::vector<std::string> part_head_args(const std::filesystem::path& part);
// ffmpeg: one frame 640 wide at thumbnail_seek_text(length) into `picture`.
[[nodiscard]] std::vector<std::string> thumbnail_args(const std::filesystem::path& video,
                                                      const std::filesystem::path& picture,
                                                      double length_seconds);
// ffmpeg: the same thumbnail as a JPEG into `picture` whatever its name says (a descriptor's
// "/proc/self/fd/3", which has no extension to pick the format by).
[[nodiscard]] std::vector<std::string> thumbnail_into_args(const std::filesystem::path& video,
                                                           const std::filesystem::path& picture,
                                                           double length_seconds);
// ffmpeg: a recording's part (or, with `concat`, the ffconcat list of its clean parts) copied
// into an MP4, every packet the demuxer reads kept; `index_first` puts the index at the front.
// The sound tracks numbered in `aac_tracks` (among the sound tracks, from 0) are converted from
// AAC's transport form by the filter named for each, which drops a frame too broken to convert
// and goes on, where the MP4 writer's own conversion ends the run; the filter refuses sound of
// any other codec, so it is named for AAC tracks alone.
[[nodiscard]] std::vector<std::string>
finishing_remux_args(const std::filesystem::path& input, const std::filesystem::path& output,
                     bool concat, bool index_first,
                     const std::vector<std::size_t>& aac_tracks = {});
// How the copy of one part takes it.
struct PartCopyArgs {
    // The part's streams to carry, by ffmpeg's index; none: every picture and sound stream.
    std::optional<std::vector<std::size_t>> streams;
    // The carried sound tracks (numbered among them, from 0) converted from AAC's transport form.
    std::vector<std::size_t> aac_tracks;
    // How far the opening probe may read ("-probesize", "-analyzeduration"); ffmpeg's own limits
    // when none.
    std::optional<std::uint64_t> probe_bytes;
    std::optional<std::int64_t> probe_micros;
    bool index_first = true;
    // At most this many packets of each picture and each sound stream: a copy of the head.
    std::optional<int> first_packets;
    // Only the part's last seconds ("-sseof"), from the keyframe before them on: a copy of its
    // tail.
    std::optional<double> from_end_secs = std::nullopt;
    bool operator==(const PartCopyArgs&) const = default;
};
// ffmpeg: a recording's part copied into an MP4 as `copy` says, as finishing_remux_args does.
[[nodiscard]] std::vector<std::string> part_copy_args(const std::filesystem::path& part,
                                                      const std::filesystem::path& output,
                                                      const PartCopyArgs& copy);
// How a join takes its pictures and its sound from two ffconcat lists, when the clean parts don't
// all hold both: each list holds the parts with that kind of stream, and starts where its first
// part lies on the recording's clock (`*_from`, seconds).
struct KindJoin {
    std::optional<std::filesystem::path> pictures;
    double pictures_from = 0;
    std::optional<std::filesystem::path> sound;
    double sound_from = 0;
};
// ffmpeg: that join into an MP4, every picture stream from the pictures' list and every sound
// stream from the sound's, each list shifted to where it starts. The lists' times are kept as
// they are ("-copyts"): each list lays its files on the recording's clock from 0, so a part's
// pictures and sound keep their places against each other. `index_first` as above.
[[nodiscard]] std::vector<std::string> finishing_kind_join_args(const KindJoin& join,
                                                                const std::filesystem::path& output,
                                                                bool index_first);
// ffmpeg: the sound streams of a clean part copied into an MP4 of their own, at the times they
// have in the clean part ("-copyts"), so a join's list of sound files lays them where the
// clean part's pictures lie in the pictures' list.
[[nodiscard]] std::vector<std::string>
finishing_sound_copy_args(const std::filesystem::path& clean, const std::filesystem::path& output);
// The encoder's arguments for one output stream (`-c:v:0 libx264 ...`) that makes pictures of
// `codec` (ffmpeg's name: "h264", "hevc", "mpeg2video", "mpeg4") at a quality close to a
// recording's, every picture kept with its own time; none for a codec it has no encoder for.
[[nodiscard]] std::optional<std::vector<std::string>> picture_encoder_args(std::string_view codec);
// The same for sound of `codec` ("aac", "mp3", "mp2", "ac3") at `sample_rate` with `channels`.
[[nodiscard]] std::optional<std::vector<std::string>>
sound_encoder_args(std::string_view codec, std::uint32_t sample_rate, std::uint32_t channels);
// How a part's clean copy is made over into the recording's format: the picture and the sound
// streams to keep, numbered among the copy's streams of their kind (`0:v:N`, `0:a:N`), and the
// encoder of the first kept one of each kind (picture_encoder_args, sound_encoder_args); without
// one, every stream is copied.
struct PartConvertArgs {
    std::vector<std::size_t> pictures;
    std::vector<std::size_t> sound;
    std::vector<std::string> picture_encoder;
    std::vector<std::string> sound_encoder;
};
// ffmpeg: that run into an MP4 with its index written last, the pictures counted in 1/90000 s,
// the clock of every copy of an MPEG-TS part, so a join's list keeps their times.
[[nodiscard]] std::vector<std::string> finishing_convert_args(const std::filesystem::path& clean,
                                                              const std::filesystem::path& output,
                                                              const PartConvertArgs& convert);
// ffmpeg: [start, end) of a recording's video copied into the clip's MP4.
[[nodiscard]] std::vector<std::string> moment_clip_args(const std::filesystem::path& video,
                                                        const std::filesystem::path& output,
                                                        double start, double end);
// ffmpeg: the stream on standard input cut into 10-second MPEG-TS chunks named by `pattern`.
[[nodiscard]] std::vector<std::string> segment_writer_args(const std::string& pattern);

// The seek position for a video of `length_seconds`: a tenth of it, at most 120, when it is
// longer than 20 seconds, else 0; with two decimals ("3.00").
[[nodiscard]] std::string thumbnail_seek_text(double length_seconds);

} // namespace kavre
