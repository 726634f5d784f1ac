/*
 * Builds the argument lists for ffmpeg and ffprobe runs; nothing here starts a program. FfmpegArgs
 * appends to one list through chained calls, and the functions below combine those calls into
 * whole commands for cutting, joining, probing, finishing and recording. The order of calls is
 * part of the meaning: an option before "-i" applies to that input alone, and one after the last
 * input applies to the output. Moving a call across input() can therefore change the result
 * without any error.
 */
#include "tools/ffmpeg_args.hpp"

#include <fmt/format.h>

namespace kavre {

namespace fs = std::filesystem;

// Rounds to the millisecond, so 12.3456 becomes "12.346". fmt writes a point whatever the locale,
// as ffmpeg expects.
std::string secs3(double seconds)
{
    return fmt::format("{:.3f}", seconds);
}

// For ffmpeg only: "-y" overwrites an existing output without asking, as "-nostdin" leaves nobody
// to answer.
FfmpegArgs& FfmpegArgs::quiet()
{
    return hide_banner().no_stdin().add({"-y"}).errors_only();
}

FfmpegArgs& FfmpegArgs::hide_banner()
{
    return add({"-hide_banner"});
}

FfmpegArgs& FfmpegArgs::no_stdin()
{
    return add({"-nostdin"});
}

FfmpegArgs& FfmpegArgs::errors_only()
{
    return add({"-loglevel", "error"});
}

// Standard output then carries the progress lines, so the media itself must go to a file.
FfmpegArgs& FfmpegArgs::progress_to_stdout()
{
    return add({"-progress", "pipe:1"});
}

// The form the ffprobe commands use; they take neither "-y" nor "-nostdin".
FfmpegArgs& FfmpegArgs::probe_errors_only()
{
    return add({"-v", "error"});
}

// Holds for the next input only, so a command with two inputs has to give it twice.
FfmpegArgs& FfmpegArgs::protocols(std::string_view list)
{
    return add({"-protocol_whitelist", list});
}

// Keeps a playlist or list file from making ffmpeg open a network address.
FfmpegArgs& FfmpegArgs::local_only()
{
    return protocols("file");
}

// Before the input this jumps within the file; after it, ffmpeg reads and discards up to that
// time. gray_frames_args uses both.
FfmpegArgs& FfmpegArgs::seek(double seconds)
{
    return add({"-ss"}).arg(secs3(seconds));
}

// Before an input this limits what is read from it; after the inputs it limits the output.
FfmpegArgs& FfmpegArgs::length(double seconds)
{
    return add({"-t"}).arg(secs3(seconds));
}

FfmpegArgs& FfmpegArgs::input(const fs::path& file)
{
    // output() only appends the path in the form ffmpeg takes for files, so it serves for inputs
    // too.
    return add({"-i"}).output(file);
}

FfmpegArgs& FfmpegArgs::local_input(const fs::path& file)
{
    return local_only().input(file);
}

// "-safe 0" lets the list name absolute paths, which the concat reader refuses by default.
FfmpegArgs& FfmpegArgs::concat_input(const fs::path& list)
{
    return add({"-f", "concat", "-safe", "0"}).local_input(list);
}

FfmpegArgs& FfmpegArgs::user_agent(const std::optional<std::string>& agent)
{
    if (agent)
        add({"-user_agent"}).arg(*agent);
    return *this;
}

FfmpegArgs& FfmpegArgs::map_all()
{
    // The "?" makes each map optional, so a file without sound still works. Subtitle and data
    // streams are left out.
    return add({"-map", "0:v?", "-map", "0:a?"});
}

FfmpegArgs& FfmpegArgs::stream_copy()
{
    return add({"-c", "copy"});
}

// "make_zero" shifts the times so that the earliest is 0. "+faststart" moves the index to the
// front, which costs a second pass over the file at the end.
FfmpegArgs& FfmpegArgs::mp4_copy_to(const fs::path& output_file)
{
    return map_all()
        .stream_copy()
        .add({"-avoid_negative_ts", "make_zero", "-movflags", "+faststart", "-f", "mp4"})
        .output(output_file);
}

FfmpegArgs& FfmpegArgs::ts_copy_to(const fs::path& output_file)
{
    return map_all().stream_copy().add({"-f", "mpegts"}).output(output_file);
}

FfmpegArgs& FfmpegArgs::output(const fs::path& file)
{
    return arg(ffmpeg_file_argument(file));
}

FfmpegArgs& FfmpegArgs::add(std::initializer_list<std::string_view> args)
{
    // The views are copied into strings, so the caller's text need not outlive the call.
    for (std::string_view a : args)
        args_.emplace_back(a);
    return *this;
}

FfmpegArgs& FfmpegArgs::arg(std::string text)
{
    args_.push_back(std::move(text));
    return *this;
}

FfmpegArgs& FfmpegArgs::append(const std::vector<std::string>& args)
{
    args_.insert(args_.end(), args.begin(), args.end());
    return *this;
}

// The shared options come first, so `rest` may begin with options for its own input.
std::vector<std::string> progress_run_arguments(std::vector<std::string> rest)
{
    return FfmpegArgs().quiet().progress_to_stdout().append(rest).take();
}

std::vector<std::string> quiet_run_arguments(std::vector<std::string> rest)
{
    return FfmpegArgs().quiet().append(rest).take();
}

// Copies without re-encoding, so the cut can begin only at a keyframe. "-seek_timestamp 1" makes
// `from` a time as the packets carry it, and "-copypriorss 0" drops packets from before it. The
// length is relative: from 12 to 20 gives "-t 8.000".
std::vector<std::string> fast_cut_args(const fs::path& work, const fs::path& output, double from,
                                       double end)
{
    return FfmpegArgs()
        .local_only()
        .add({"-seek_timestamp", "1"})
        .seek(from)
        .input(work)
        .length(end - from)
        .map_all()
        .stream_copy()
        .add({"-copypriorss", "0", "-avoid_negative_ts", "make_zero", "-movflags", "+faststart",
              "-f", "mp4"})
        .output(output)
        .take();
}

// Re-encodes one stretch of the first video stream, without sound: exact_join_args takes the sound
// from the work file, exact_copy_join_args from its list. With a timescale the piece is an MP4,
// otherwise MPEG-TS.
std::vector<std::string> exact_edge_args(const fs::path& work, double seek, double seconds,
                                         const std::vector<std::string>& encoder,
                                         const fs::path& output, std::optional<int> timescale)
{
    // "-seek_timestamp 1": `seek` is a time of the file's own, as its packets carry it, not an
    // offset from where the file starts (a fetched work file starts past 0). Every decoded
    // picture keeps its time ("-fps_mode passthrough"): no picture is repeated or dropped to
    // fill a grid of frames.
    FfmpegArgs args;
    // The seek stands before the input, yet the piece starts at `seek` and not at a keyframe: when
    // re-encoding, ffmpeg decodes from the keyframe before and discards the pictures up to that
    // time.
    args.local_only()
        .add({"-seek_timestamp", "1"})
        .seek(seek)
        .input(work)
        .length(seconds)
        .add({"-map", "0:v:0"})
        .append(encoder)
        .add({"-fps_mode", "passthrough", "-an"});
    // Beside copied pictures, each re-encoded one keeps its time to the tick: the encoder counts
    // in the work file's time base ("-enc_time_base -1"), not in frames.
    if (timescale)
        args.add({"-enc_time_base:v", "-1", "-video_track_timescale"})
            .arg(std::to_string(*timescale))
            .add({"-f", "mp4"});
    else
        args.add({"-f", "mpegts"});
    return args.output(output).take();
}

// Input 0 is the list of picture pieces and input 1 the work file, used for its sound alone.
std::vector<std::string> exact_join_args(const ExactJoin& join, const fs::path& output)
{
    FfmpegArgs args;
    args.add({"-f", "concat", "-safe", "0"}).protocols("file").input(join.list);
    // Seek and length both stand before the second "-i", so they bound the sound and leave the
    // joined pictures whole.
    args.local_only()
        .add({"-seek_timestamp", "1"})
        .seek(join.from)
        .length(join.seconds)
        .input(join.work);
    // "-c copy" covers both kinds; the later "-c:a" takes its place for the sound only. Reversing
    // them would copy the sound after all.
    args.add({"-map", "0:v:0", "-map", "1:a?", "-c", "copy"});
    if (!join.sound_copied)
        args.add({"-c:a", "aac", "-b:a", "192k"});
    // The sound starts with its first packet at or after the first picture, never before it.
    return args.add({"-copypriorss:a", "0", "-avoid_negative_ts", "make_zero", "-f", "mp4"})
        .output(output)
        .take();
}

std::vector<std::string> exact_copy_join_args(const ExactCopyJoin& join, const fs::path& output)
{
    // "-copyts": the list lays every piece on the cut's clock (0 at its start), and so it stays.
    // The sound before 0, read with the work file's first group of pictures, is dropped: by the
    // packet filter when copied (its test needs no time base), by trimming when made AAC.
    FfmpegArgs args;
    args.add({"-f", "concat", "-safe", "0"}).protocols("file").input(join.list);
    args.add({"-copyts", "-map", "0:v:0", "-map", "0:a?", "-c", "copy"});
    // The comma is escaped because a plain one would separate two filters. A packet with pts -1024
    // is dropped and one with pts 0 stays.
    if (join.sound_copied)
        args.add({"-bsf:a", R"(noise=drop=lt(pts\,0))"});
    else
        args.add({"-c:a", "aac", "-b:a", "192k", "-af", "atrim=start=0"});
    return args.add({"-bsf:v"})
        .arg(join.picture_filter)
        .add({"-video_track_timescale"})
        .arg(std::to_string(join.timescale))
        .add({"-avoid_negative_ts", "make_zero", "-f", "mp4"})
        .output(output)
        .take();
}

std::vector<std::string> concat_join_args(const fs::path& list, const fs::path& output)
{
    return FfmpegArgs().concat_input(list).mp4_copy_to(output).take();
}

std::vector<std::string> remux_to_mp4_args(const fs::path& file, const fs::path& output)
{
    return FfmpegArgs().local_input(file).mp4_copy_to(output).take();
}

// "-sseof" counts back from the end of the file. Taking 5 seconds with 2 left behind gives "-sseof
// -7.000" and "-t 5.000", the stretch from 7 to 2 seconds before the end. As the streams are
// copied, the pictures still have to start at a keyframe.
std::vector<std::string> tail_piece_args(const fs::path& file, double take, double back,
                                         const fs::path& output)
{
    return FfmpegArgs()
        .add({"-sseof"})
        .arg(secs3(-(take + back)))
        .local_input(file)
        .length(take)
        .ts_copy_to(output)
        .take();
}

// Copied pictures can't start between keyframes, so the piece may begin somewhat before `offset`.
std::vector<std::string> slice_to_ts_args(const fs::path& file, double offset, double duration,
                                          const fs::path& output)
{
    return FfmpegArgs().seek(offset).local_input(file).length(duration).ts_copy_to(output).take();
}

std::vector<std::string> slice_to_mp4_args(const fs::path& file, double offset, double duration,
                                           const fs::path& output)
{
    return FfmpegArgs().seek(offset).local_input(file).length(duration).mp4_copy_to(output).take();
}

// Only the first video stream is converted, while all sound streams are copied as they are.
// `encoder` has to name the video codec, as nothing else here does.
std::vector<std::string> h264_convert_args(const fs::path& video,
                                           const std::vector<std::string>& encoder,
                                           const fs::path& output)
{
    return FfmpegArgs()
        .local_input(video)
        .add({"-map", "0:v:0", "-map", "0:a?"})
        .append(encoder)
        .add({"-c:a", "copy", "-movflags", "+faststart", "-f", "mp4"})
        .output(output)
        .take();
}

// Pieces made with the same height, rate and encoder come out alike enough to be joined by
// copying. The "-2" derives an even width from the aspect ratio: 1920x1080 at height 480 would be
// 853.3 wide and becomes 854. The sound is always converted to 48 kHz AAC.
std::vector<std::string> match_piece_args(const fs::path& file, std::uint64_t height,
                                          const std::string& rate,
                                          const std::vector<std::string>& encoder,
                                          const fs::path& output)
{
    return FfmpegArgs()
        .local_input(file)
        .add({"-map", "0:v:0", "-map", "0:a?", "-vf"})
        .arg(fmt::format("scale=-2:{}", height))
        .add({"-r", rate})
        .append(encoder)
        .add({"-c:a", "aac", "-ar", "48000", "-b:a", "192k", "-f", "mpegts"})
        .output(output)
        .take();
}

// The playlist arrives on standard input, so "-nostdin" has no place here and `protocols` must
// allow "pipe" besides what the segments need. The format is named instead of detected, and
// "-extension_picky 0" accepts segments with unusual file extensions.
std::vector<std::string> hls_window_args(std::string_view protocols, const fs::path& work)
{
    return FfmpegArgs()
        .add({"-f", "hls"})
        .protocols(protocols)
        .add({"-extension_picky", "0", "-i", "pipe:0"})
        .map_all()
        .stream_copy()
        .add({"-avoid_negative_ts", "make_zero", "-f", "matroska"})
        .output(work)
        .take();
}

// Fetches a window from one address, or from two when the sound has an address of its own. All
// times stay on the inputs' clocks until the output offset moves `keyframe` to 0.
std::vector<std::string> direct_window_args(const std::optional<std::string>& user_agent,
                                            const RemoteInput& video,
                                            const std::optional<RemoteInput>& audio,
                                            std::optional<double> seek, double keyframe, double end,
                                            const fs::path& work)
{
    FfmpegArgs args;
    // Agent, protocols, TLS options and seek apply to the next "-i" only, so they are repeated for
    // each input. The address is added as it stands, not as a file argument.
    auto add_input = [&](const RemoteInput& in) {
        args.user_agent(user_agent).protocols("http,https,tcp,tls").append(in.tls);
        if (seek)
            args.seek(*seek);
        args.add({"-i", in.address});
    };
    add_input(video);
    if (audio) {
        add_input(*audio);
        // With two inputs each kind is taken from its own address, even if one of them carries
        // both.
        args.add({"-map", "0:v:0", "-map", "1:a:0"});
    } else {
        args.map_all();
    }
    // With "-copyts", "-to" is a time of the inputs' clocks, which "-start_at_zero" counts from
    // each input's start.
    args.add({"-copyts", "-start_at_zero", "-to"}).arg(secs3(end)).stream_copy();
    // A keyframe at 12.5 gives "-12.500000", which puts that picture at 0. "-avoid_negative_ts
    // disabled" then keeps the muxer from shifting the times again, so anything before the
    // keyframe stays negative.
    args.add({"-output_ts_offset"}).arg(fmt::format("{:.6f}", -keyframe));
    return std::move(args.add({"-avoid_negative_ts", "disabled", "-f", "matroska"}).output(work))
        .take();
}

// Decodes only keyframes, so each frame line in the output is the time of a keyframe. `interval`
// is in ffprobe's own "-read_intervals" form. ffprobe takes its input as a bare argument, hence
// the address at the end without "-i".
std::vector<std::string> remote_keyframe_probe_args(const RemoteInput& video,
                                                    const std::optional<std::string>& user_agent,
                                                    std::string_view interval)
{
    return FfmpegArgs()
        .probe_errors_only()
        .add({"-skip_frame", "nokey", "-select_streams", "v:0", "-show_entries",
              "format=format_name,start_time:frame=pts_time", "-of", "csv"})
        .user_agent(user_agent)
        .add({"-read_intervals", interval})
        .protocols("http,https,tcp,tls")
        .append(video.tls)
        .arg(video.address)
        .take();
}

// Seeks twice: a quick jump to `coarse`, then decoding and discarding up to `start`. Times restart
// at 0 after the first seek, so the second is a difference: coarse 50 and start 60 give 50.000 and
// 10.000. `coarse` must not be after `start`. Standard output carries bare gray pictures of 32 *
// 18 = 576 bytes each, with no header between them.
std::vector<std::string> gray_frames_args(const fs::path& video, double coarse, double start,
                                          double duration)
{
    return FfmpegArgs()
        .hide_banner()
        .no_stdin()
        .errors_only()
        .seek(coarse)
        .local_input(video)
        .seek(start - coarse)
        .length(duration)
        .add({"-map", "0:v:0", "-vf", "scale=32:18,format=gray", "-fps_mode", "passthrough", "-f",
              "rawvideo", "-"})
        .take();
}

// output() adds the file ffprobe reads: it appends a bare path, with no flag of its own. The same
// holds for the other probes below.
std::vector<std::string> media_probe_args(const fs::path& file)
{
    return FfmpegArgs()
        .probe_errors_only()
        .add({"-show_entries",
              "stream=codec_type,codec_name,r_frame_rate,bit_rate,height,time_base:"
              "format=duration,size,bit_rate",
              "-of", "json"})
        .local_only()
        .output(file)
        .take();
}

// "%+4" reads only the first 4 seconds, so a long file costs no more than a short one. "p=0"
// leaves the section name out of each line.
std::vector<std::string> frame_rate_probe_args(const fs::path& file)
{
    return FfmpegArgs()
        .probe_errors_only()
        .add({"-select_streams", "v:0", "-read_intervals", "%+4", "-show_entries",
              "packet=pts_time", "-of", "csv=p=0"})
        .local_only()
        .output(file)
        .take();
}

// The "#" makes the limit a number of packets instead of seconds: 200 gives "%+#200". The packets
// are counted over all streams, as none is selected.
std::vector<std::string> media_rate_probe_args(const fs::path& file, int packets)
{
    return FfmpegArgs()
        .probe_errors_only()
        .add({"-read_intervals"})
        .arg(fmt::format("%+#{}", packets))
        .add({"-show_entries",
              "packet=stream_index,pts,pts_time:"
              "stream=index,codec_type,codec_name,r_frame_rate,bit_rate,height,time_base:"
              "format=format_name,duration,size,bit_rate",
              "-of", "json"})
        .local_only()
        .output(file)
        .take();
}

// From 10 to 20 gives "10.000%20.000"; without `from` the text is "%20.000", which reads from the
// start. The flags show which packets are keyframes.
std::vector<std::string> packet_window_probe_args(const fs::path& file, std::optional<double> from,
                                                  double to)
{
    return FfmpegArgs()
        .probe_errors_only()
        .add({"-select_streams", "v:0", "-read_intervals"})
        .arg((from ? secs3(*from) : std::string()) + "%" + secs3(to))
        .add({"-show_entries", "packet=pts_time,flags", "-of", "csv=p=0"})
        .local_only()
        .output(file)
        .take();
}

// `intervals` is passed on unchanged; ffprobe separates several windows with commas. The time base
// is asked for as well because pts is in its ticks.
std::vector<std::string> packet_windows_probe_args(const fs::path& file,
                                                   const std::string& intervals)
{
    return FfmpegArgs()
        .probe_errors_only()
        .add({"-select_streams", "v:0", "-read_intervals"})
        .arg(intervals)
        .add({"-show_entries", "packet=pts,pts_time,pos,flags:stream=time_base", "-of", "json"})
        .local_only()
        .output(file)
        .take();
}

std::vector<std::string> encoder_list_args()
{
    return FfmpegArgs().hide_banner().add({"-encoders"}).take();
}

// "nw=1:nk=1" drops the section lines and the key, so only the value is printed.
std::vector<std::string> length_probe_args(const fs::path& media)
{
    return FfmpegArgs()
        .probe_errors_only()
        .add({"-show_entries", "format=duration", "-of", "default=nw=1:nk=1"})
        .output(media)
        .take();
}

// "attached_pic" tells a cover picture apart from a real video stream, as both have the codec type
// video.
std::vector<std::string> video_check_args(const fs::path& media)
{
    return FfmpegArgs()
        .probe_errors_only()
        .add({"-show_entries",
              "stream=codec_type,codec_name,width,height,start_time,duration,nb_frames:"
              "stream_disposition=attached_pic:format=duration",
              "-of", "flat"})
        .output(media)
        .take();
}

// Counting packets reads the part to its end, so the time this takes grows with the size of the
// file; part_streams_args asks for the streams without that.
std::vector<std::string> part_tally_args(const fs::path& part)
{
    // ffprobe never sets "+discardcorrupt": a packet the demuxer marks as corrupt is counted.
    return FfmpegArgs()
        .probe_errors_only()
        .add(
            {"-count_packets", "-show_entries",
             "stream=index,codec_type,codec_name,width,height,sample_rate,channels,nb_read_packets:"
             "stream_disposition=attached_pic:format=duration,start_time",
             "-of", "compact"})
        .output(part)
        .take();
}

std::vector<std::string> part_streams_args(const fs::path& part)
{
    return FfmpegArgs()
        .probe_errors_only()
        .add({"-show_entries",
              "stream=index,id,codec_type,codec_name,width,height,sample_rate,channels:"
              "stream_disposition=attached_pic:format=format_name,duration,start_time",
              "-of", "compact"})
        .output(part)
        .take();
}

// No interval is set, so ffprobe goes on listing packets to the end of the part unless the caller
// stops it.
std::vector<std::string> part_head_args(const fs::path& part)
{
    return FfmpegArgs()
        .probe_errors_only()
        .add({"-select_streams", "v", "-show_entries", "packet=stream_index,pts_time,pos,flags",
              "-of", "compact"})
        .output(part)
        .take();
}

// The seek stands before the input, so ffmpeg jumps there instead of decoding everything before
// it. "-update 1" makes it write one file under exactly this name, where the image writer
// otherwise expects a numbered pattern.
std::vector<std::string> thumbnail_args(const fs::path& video, const fs::path& picture,
                                        double length_seconds)
{
    return FfmpegArgs()
        .quiet()
        .add({"-ss"})
        .arg(thumbnail_seek_text(length_seconds))
        .input(video)
        .add({"-frames:v", "1", "-vf", "scale=640:-2", "-q:v", "4", "-update", "1"})
        .output(picture)
        .take();
}

// Names the format and the codec outright, so `picture` needs no image extension, which
// thumbnail_args relies on.
std::vector<std::string> thumbnail_into_args(const fs::path& video, const fs::path& picture,
                                             double length_seconds)
{
    return FfmpegArgs()
        .quiet()
        .add({"-ss"})
        .arg(thumbnail_seek_text(length_seconds))
        .input(video)
        .add({"-frames:v", "1", "-vf", "scale=640:-2", "-q:v", "4", "-update", "1", "-f", "image2",
              "-c:v", "mjpeg"})
        .output(picture)
        .take();
}

namespace {

// A finished recording's MP4, after its inputs, maps and stream copy.
void finishing_mp4_tail(FfmpegArgs& args, const fs::path& output, bool index_first)
{
    args.add({"-avoid_negative_ts", "make_zero"});
    // Moving the index to the front means going over the whole file once more after writing.
    // Without it the index stays at the end.
    if (index_first)
        args.add({"-movflags", "+faststart"});
    args.add({"-f", "mp4"}).output(output);
}

} // namespace

std::vector<std::string> finishing_remux_args(const fs::path& input, const fs::path& output,
                                              bool concat, bool index_first,
                                              const std::vector<std::size_t>& aac_tracks)
{
    // No "-fflags +discardcorrupt": the MPEG-TS demuxer marks the last picture before a jump in
    // the continuity counters as corrupt, and every segment that was written as a file of its
    // own restarts them, so dropping marked packets drops a whole picture at every boundary.
    // A picture cut short at a reconnect or a kill stays as well: a decoder shows what it holds,
    // where dropping it would also spoil the pictures that refer to it.
    FfmpegArgs args;
    args.quiet().progress_to_stdout();
    if (concat)
        args.add({"-f", "concat", "-safe", "0"});
    args.input(input).map_all().stream_copy();
    // AAC in a transport stream has an ADTS header on each frame, while MP4 keeps that description
    // once for the track. The number counts sound tracks only: 1 gives "-bsf:a:1", the second
    // sound track.
    for (std::size_t track : aac_tracks)
        args.arg(fmt::format("-bsf:a:{}", track)).add({"aac_adtstoasc"});
    finishing_mp4_tail(args, output, index_first);
    return std::move(args).take();
}

// Copies one part into an MP4 as `copy` asks; optional fields that are not set add no argument,
// which leaves ffmpeg's own defaults in force.
std::vector<std::string> part_copy_args(const fs::path& part, const fs::path& output,
                                        const PartCopyArgs& copy)
{
    // Every error line as it comes: ffmpeg folds a line said again into "Last message repeated
    // N times" (or drops the count at its exit), and each sound frame the AAC conversion refuses
    // says the same line.
    FfmpegArgs args;
    args.hide_banner().no_stdin().add({"-y", "-loglevel", "repeat+error"}).progress_to_stdout();
    // The probe sizes and the seek from the end are input options, so all three must come before
    // input().
    if (copy.probe_bytes)
        args.add({"-probesize"}).arg(std::to_string(*copy.probe_bytes));
    if (copy.probe_micros)
        args.add({"-analyzeduration"}).arg(std::to_string(*copy.probe_micros));
    if (copy.from_end_secs)
        args.add({"-sseof"}).arg(secs3(-*copy.from_end_secs));
    args.input(part);
    if (copy.streams) {
        // These numbers count all the streams of the file, and the output's tracks follow the
        // order of the list. The "aac_tracks" below count only the sound tracks of the output.
        for (std::size_t stream : *copy.streams)
            args.add({"-map"}).arg(fmt::format("0:{}", stream));
    } else {
        args.map_all();
    }
    args.stream_copy();
    for (std::size_t track : copy.aac_tracks)
        args.arg(fmt::format("-bsf:a:{}", track)).add({"aac_adtstoasc"});
    // The limit holds for each stream by itself: 1 keeps one packet of every mapped picture and
    // sound stream.
    if (copy.first_packets)
        args.add({"-frames:v"})
            .arg(std::to_string(*copy.first_packets))
            .add({"-frames:a"})
            .arg(std::to_string(*copy.first_packets));
    finishing_mp4_tail(args, output, copy.index_first);
    return std::move(args).take();
}

// Puts pictures and sound from separate lists into one MP4. "-copyts" leaves the lists' times
// alone, so the two offsets alone decide how the kinds line up.
std::vector<std::string> finishing_kind_join_args(const KindJoin& join, const fs::path& output,
                                                  bool index_first)
{
    FfmpegArgs args;
    args.quiet().progress_to_stdout().add({"-copyts"});
    int inputs = 0;
    std::vector<std::string> maps;
    // The maps are collected and appended after the last input, since "-map" belongs to the output
    // and can't stand before an "-i".
    const auto add_list = [&](const fs::path& list, double from, std::string_view kind) {
        // Six decimals, as the lists' own durations are written: both kinds keep one clock.
        if (from > 0)
            args.add({"-itsoffset"}).arg(fmt::format("{:.6f}", from));
        args.add({"-f", "concat", "-safe", "0"}).input(list);
        maps.push_back("-map");
        // The input number counts only the lists really added, so with sound alone the map is
        // "0:a", not "1:a".
        maps.push_back(fmt::format("{}:{}", inputs++, kind));
    };
    if (join.pictures)
        add_list(*join.pictures, join.pictures_from, "v");
    if (join.sound)
        add_list(*join.sound, join.sound_from, "a");
    args.append(maps).stream_copy();
    finishing_mp4_tail(args, output, index_first);
    return std::move(args).take();
}

// "-copyts" keeps the sound at the times it has in `clean` instead of rebasing it. The map has no
// "?", so a file without sound makes the run fail.
std::vector<std::string> finishing_sound_copy_args(const fs::path& clean, const fs::path& output)
{
    return FfmpegArgs()
        .quiet()
        .progress_to_stdout()
        .add({"-copyts"})
        .input(clean)
        .add({"-map", "0:a"})
        .stream_copy()
        .add({"-f", "mp4"})
        .output(output)
        .take();
}

std::optional<std::vector<std::string>> picture_encoder_args(std::string_view codec)
{
    // A constant quality rather than a bit rate: the part's pictures come out about as good as
    // they went in, whatever rate their source chose. Fast presets, since a finish converts a
    // whole part on the machine that records. The H.264 and HEVC encoders write their parameter
    // sets before every keyframe, as a live source does: a join takes the first part's sample
    // description for the whole track, and the converted part's own sets must travel with its
    // pictures.
    std::vector<std::string> args;
    // Every option ends in ":0", so it reaches only the first picture track; further ones keep the
    // "-c copy" that finishing_convert_args sets. A codec not listed gives nullopt, meaning that
    // no matching encoder is known here.
    if (codec == "h264")
        args = {"-c:v:0",   "libx264", "-preset:v:0",      "veryfast",
                "-crf:v:0", "20",      "-x264-params:v:0", "repeat-headers=1"};
    else if (codec == "hevc")
        args = {"-c:v:0",   "libx265", "-preset:v:0",      "veryfast",
                "-crf:v:0", "22",      "-x265-params:v:0", "log-level=error:repeat-headers=1"};
    else if (codec == "mpeg2video" || codec == "mpeg4")
        args = {"-c:v:0", std::string(codec), "-q:v:0", "3"};
    else
        return std::nullopt;
    args.insert(args.end(), {"-pix_fmt:v:0", "yuv420p", "-fps_mode:v:0", "passthrough"});
    return args;
}

std::optional<std::vector<std::string>>
sound_encoder_args(std::string_view codec, std::uint32_t sample_rate, std::uint32_t channels)
{
    // An unknown rate or channel count is 0 and can't be matched.
    if (sample_rate == 0 || channels == 0)
        return std::nullopt;
    std::vector<std::string> args;
    if (codec == "aac")
        args = {"-c:a:0", "aac", "-b:a:0", fmt::format("{}k", 80 * channels)};
    else if (codec == "mp3")
        args = {"-c:a:0", "libmp3lame", "-q:a:0", "2"};
    else if (codec == "mp2" || codec == "ac3")
        args = {"-c:a:0", std::string(codec), "-b:a:0", fmt::format("{}k", 96 * channels)};
    else
        return std::nullopt;
    // Rate and channels are stated so that the encoder keeps the ones asked for.
    args.insert(args.end(),
                {"-ar:a:0", std::to_string(sample_rate), "-ac:a:0", std::to_string(channels)});
    return args;
}

// Converts the kinds that have encoder arguments and copies the rest: an empty encoder list leaves
// the "-c copy" in force.
std::vector<std::string> finishing_convert_args(const fs::path& clean, const fs::path& output,
                                                const PartConvertArgs& convert)
{
    FfmpegArgs args;
    args.hide_banner().no_stdin().add({"-y", "-loglevel", "error"}).progress_to_stdout();
    args.input(clean);
    // "0:v:1" is the second picture stream, counted within its kind, unlike the plain stream
    // numbers in part_copy_args.
    for (std::size_t stream : convert.pictures)
        args.add({"-map"}).arg(fmt::format("0:v:{}", stream));
    for (std::size_t stream : convert.sound)
        args.add({"-map"}).arg(fmt::format("0:a:{}", stream));
    // The copy has to come first, as the last matching codec option wins.
    args.stream_copy().append(convert.picture_encoder).append(convert.sound_encoder);
    if (!convert.pictures.empty())
        args.add({"-video_track_timescale", "90000"});
    finishing_mp4_tail(args, output, false);
    return std::move(args).take();
}

// Copies without re-encoding, so the clip's pictures start at a keyframe. The length is a
// difference because the seek restarts the clock: 30 to 45 gives "-t 15.000".
std::vector<std::string> moment_clip_args(const fs::path& video, const fs::path& output,
                                          double start, double end)
{
    return FfmpegArgs()
        .quiet()
        .seek(start)
        // Only the named file is read: no other protocol a crafted input could point to.
        .local_input(video)
        .length(end - start)
        .mp4_copy_to(output)
        .take();
}

// Splits the stream from standard input into files, which is why "-nostdin" is absent. Copied
// pictures can be split only at keyframes, so a file may run longer than 10 seconds.
// "-reset_timestamps 0" keeps one clock running across all files. `pattern` must hold the number
// field for the file names and is passed on unchanged.
std::vector<std::string> segment_writer_args(const std::string& pattern)
{
    return FfmpegArgs()
        .hide_banner()
        .errors_only()
        .add({"-i", "pipe:0"})
        .map_all()
        .stream_copy()
        .add({"-f", "segment", "-segment_time", "10", "-segment_format", "mpegts",
              "-reset_timestamps", "0"})
        .arg(pattern)
        .take();
}

} // namespace kavre
