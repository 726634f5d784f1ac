// Every kind of ffmpeg and ffprobe run, built through the shared pieces, against the whole
// command line it must keep word for word.
#include "tools/ffmpeg_args.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace kavre {
namespace {

using Args = std::vector<std::string>;

// Brackets round each argument keep the boundaries visible in the text: {"-t", "1.500"} becomes
// [-t][1.500], while the single argument "-t 1.500" becomes [-t 1.500], so a builder that glues
// two arguments together can't pass for one that keeps them apart. An empty argument still shows
// as [], and an empty list gives an empty string.
std::string joined(const Args& args)
{
    std::ostringstream out;
    for (const auto& a : args)
        out << '[' << a << ']';
    return out.str();
}

// The first list is taken by value, so shared constants such as progress and mp4_tail stay as they
// are however many rows extend them. The result is the first list followed by the second; nested
// calls therefore read from the inside out, and their nesting order is the order on the command
// line.
Args concat(Args a, const Args& b)
{
    // The parameter is a list of its own even when a caller passes the same constant twice, so the
    // insert doesn't read from the vector it is growing.
    a.insert(a.end(), b.begin(), b.end());
    // A by-value parameter is moved out on return, so the joined list isn't copied again.
    return a;
}

// The expected lists are spelled out here and not taken from the builders, so a changed option,
// number format or position fails its row. Position matters to ffmpeg: an option before an -i
// belongs to that input, one after the last -i to the output that follows it. An argument moved
// across an -i is a different command even though the same words are present.
TEST(FfmpegArgs, EveryKindOfRunKeepsItsCommandLine)
{
    // The -progress pipe:1 pair makes ffmpeg write key=value lines to standard output, while
    // -loglevel error leaves standard error to failures. progress_run_arguments has to put this
    // start before a builder's own arguments. finishing_remux_args is called without that wrapper
    // and is still expected to begin with it, so it adds the start itself; wrapping its result as
    // well would give the start twice.
    const Args progress = {"-hide_banner", "-nostdin",  "-y",    "-loglevel",
                           "error",        "-progress", "pipe:1"};
    // The same start without the -progress pair, for runs whose standard output carries no
    // reports. concat_join_args appears with both starts, so the wrapper decides which one it
    // gets, while thumbnail_args and moment_clip_args are called bare and bring this one
    // themselves.
    const Args quiet = {"-hide_banner", "-nostdin", "-y", "-loglevel", "error"};
    // These arguments are both handed to the builders and expected back, so the rows prove that
    // they pass through unchanged and where they land: after the -map options and, for a matched
    // piece, after the scale and rate, but before the sound and container options. The codec and
    // bit rate themselves are only sample values.
    const Args encoder = {"-c:v", "libx264", "-b:v", "5000000", "-pix_fmt", "yuv420p"};
    // The question mark in 0:v? and 0:a? lets a file without pictures or without sound through
    // instead of failing the run. make_zero shifts the times so that the output begins at zero,
    // and +faststart moves the index to the front of the finished file. The list stops before the
    // output path, which each row has to add last. The fast cut can't use it, because -copypriorss
    // stands between its -c copy and -avoid_negative_ts.
    const Args mp4_tail = {
        "-map",      "0:v?",      "-map",       "0:a?", "-c", "copy", "-avoid_negative_ts",
        "make_zero", "-movflags", "+faststart", "-f",   "mp4"};
    // -safe 0 is needed because the concat reader otherwise refuses names such as absolute paths
    // in the list. These options apply to the next -i only, so they have to stay in front of it.
    // The stitch join writes the same options out for itself, since its list has another path.
    const Args list_input = {
        "-f", "concat", "-safe", "0", "-protocol_whitelist", "file", "-i", "file:/w/pieces.txt"};
    // The second input needs its own whitelist, because the one before the list's -i doesn't carry
    // over. This stops short of that input's -ss, -t and -i, which the row adds from the numbers 1
    // and 2 as 1.000 and 2.000. The list is then input 0 and the work file input 1, which is why
    // the pictures are mapped from 0:v:0 and the sound from 1:a?.
    const Args join_inputs =
        concat(list_input, {"-protocol_whitelist", "file", "-seek_timestamp", "1"});
    // Both edge rows share this part and differ only after the encoder arguments. The last number
    // given to exact_edge_args before the encoder is a length, so 12.5 and 1.5 become -ss 12.500
    // and -t 1.500; fast_cut_args takes an end instead, and 12.5 to 42.25 becomes -t 29.750.
    // -seek_timestamp 1 makes -ss a time as written in the file, not an offset from the file's
    // first time.
    const Args edge_input =
        concat(progress, {"-protocol_whitelist", "file", "-seek_timestamp", "1", "-ss", "12.500",
                          "-i", "file:/w/work.mkv", "-t", "1.500", "-map", "0:v:0"});
    // -copyts keeps the times of the list, so sound from before the cut still has negative times
    // when it reaches the output options. Each row then removes it in its own way: copied sound
    // through the noise filter with lt(pts\,0), converted sound through atrim=start=0. The general
    // -c copy has to come before -c:a aac, because the later matching option wins for the sound.
    const Args copy_join_input = concat(concat(progress, list_input),
                                        {"-copyts", "-map", "0:v:0", "-map", "0:a?", "-c", "copy"});
    // The ending of the exact joins already holds the output path, so nothing may follow it.
    // Unlike mp4_tail it has no +faststart, and the streams are mapped earlier in those commands.
    const Args mp4_out = {"-avoid_negative_ts", "make_zero", "-f", "mp4", "file:/o/cut.part.mp4"};
    // The input's own options have to come out after the protocol whitelist and before the address
    // they belong to, for ffmpeg and for the ffprobe keyframe probe alike. The inputs with an
    // empty option list in the separate-sound row show that nothing is put in their place.
    const RemoteInput tls_video{"https://v.test/x.mp4",
                                {"-tls_verify", "1", "-ca_file", "/ca.pem"}};

    // The name is printed when a row fails and points to a string literal, so the row owns nothing
    // but its two lists. Both lists are filled while the table is built, which means that all the
    // builders have run before the first comparison.
    struct Row {
        const char* run;
        Args built;
        Args expected;
    };
    // Some numbers are derived. The tail of 30 with 2 after it seeks to -32.000 from the end and
    // keeps 30.000. Gray frames for 2, 12 and 3 seek to 2.000 before the input and skip 12 - 2 =
    // 10.000 after it. The moment clip from 60 to 90.5 lasts 30.500. A direct window at 10 seeks
    // to 10.001, while its keyframe probe asks for 10.000. Without a start, the packet probe's
    // interval begins with the percent sign, as in %8.000.
    const std::vector<Row> rows = {
        {"fast cut from the keyframe before its start",
         progress_run_arguments(fast_cut_args("/w/work.mkv", "/o/cut.part.mp4", 12.5, 42.25)),
         concat(concat(progress, {"-protocol_whitelist", "file", "-seek_timestamp", "1", "-ss",
                                  "12.500", "-i", "file:/w/work.mkv", "-t", "29.750", "-map",
                                  "0:v?", "-map", "0:a?", "-c", "copy", "-copypriorss", "0"}),
                {"-avoid_negative_ts", "make_zero", "-movflags", "+faststart", "-f", "mp4",
                 "file:/o/cut.part.mp4"})},
        {"exact-cut edge re-encode: pictures only, each with its own time",
         progress_run_arguments(exact_edge_args("/w/work.mkv", 12.5, 1.5, encoder, "/w/piece0.ts")),
         concat(concat(edge_input, encoder),
                {"-fps_mode", "passthrough", "-an", "-f", "mpegts", "file:/w/piece0.ts"})},
        {"exact-cut edge beside a copied middle: an MP4 in the work file's time base",
         progress_run_arguments(
             exact_edge_args("/w/work.mkv", 12.5, 1.5, encoder, "/w/piece0.mp4", 1000)),
         concat(concat(edge_input, encoder),
                {"-fps_mode", "passthrough", "-an", "-enc_time_base:v", "-1",
                 "-video_track_timescale", "1000", "-f", "mp4", "file:/w/piece0.mp4"})},
        {"exact-cut join of one re-encoded piece, its sound made AAC",
         progress_run_arguments(exact_join_args(
             ExactJoin{"/w/pieces.txt", "/w/work.mkv", 1, 2, false}, "/o/cut.part.mp4")),
         concat(concat(concat(progress, join_inputs),
                       {"-ss", "1.000", "-t", "2.000", "-i", "file:/w/work.mkv", "-map", "0:v:0",
                        "-map", "1:a?", "-c", "copy", "-c:a", "aac", "-b:a", "192k",
                        "-copypriorss:a", "0"}),
                mp4_out)},
        {"exact-cut join with a copied middle: one list, its sound copied from the start on",
         progress_run_arguments(exact_copy_join_args(
             ExactCopyJoin{"/w/pieces.txt", "noise=drop=0", 90000, true}, "/o/cut.part.mp4")),
         concat(concat(copy_join_input, {"-bsf:a", R"(noise=drop=lt(pts\,0))", "-bsf:v",
                                         "noise=drop=0", "-video_track_timescale", "90000"}),
                mp4_out)},
        {"the same join with its sound made AAC",
         progress_run_arguments(exact_copy_join_args(
             ExactCopyJoin{"/w/pieces.txt", "noise=drop=0", 1000, false}, "/o/cut.part.mp4")),
         concat(
             concat(copy_join_input, {"-c:a", "aac", "-b:a", "192k", "-af", "atrim=start=0",
                                      "-bsf:v", "noise=drop=0", "-video_track_timescale", "1000"}),
             mp4_out)},
        {"join of cut pieces",
         progress_run_arguments(concat_join_args("/w/pieces.txt", "/o/cut.part.mp4")),
         concat(concat(progress, list_input), concat(mp4_tail, {"file:/o/cut.part.mp4"}))},
        {"stitch join", quiet_run_arguments(concat_join_args("/w/join.txt", "/o/s.part.mp4")),
         concat(concat(quiet, {"-f", "concat", "-safe", "0", "-protocol_whitelist", "file", "-i",
                               "file:/w/join.txt"}),
                concat(mp4_tail, {"file:/o/s.part.mp4"}))},
        {"tail of a growing part",
         progress_run_arguments(tail_piece_args("/r/p.ts", 30, 2, "/w/tail.ts")),
         concat(progress, {"-sseof", "-32.000", "-protocol_whitelist", "file", "-i", "file:/r/p.ts",
                           "-t", "30.000", "-map", "0:v?", "-map", "0:a?", "-c", "copy", "-f",
                           "mpegts", "file:/w/tail.ts"})},
        {"slice of a part into MPEG-TS",
         progress_run_arguments(slice_to_ts_args("/r/p.ts", 5, 10, "/w/piece0.ts")),
         concat(progress, {"-ss", "5.000", "-protocol_whitelist", "file", "-i", "file:/r/p.ts",
                           "-t", "10.000", "-map", "0:v?", "-map", "0:a?", "-c", "copy", "-f",
                           "mpegts", "file:/w/piece0.ts"})},
        {"slice of a part straight into the MP4",
         progress_run_arguments(slice_to_mp4_args("/r/p.ts", 5, 10, "/o/c.part.mp4")),
         concat(concat(progress, {"-ss", "5.000", "-protocol_whitelist", "file", "-i",
                                  "file:/r/p.ts", "-t", "10.000"}),
                concat(mp4_tail, {"file:/o/c.part.mp4"}))},
        {"remux of one piece or a downloaded clip",
         progress_run_arguments(remux_to_mp4_args("/w/clip.webm", "/o/c.part.mp4")),
         concat(concat(progress, {"-protocol_whitelist", "file", "-i", "file:/w/clip.webm"}),
                concat(mp4_tail, {"file:/o/c.part.mp4"}))},
        {"clip converted to H.264",
         progress_run_arguments(h264_convert_args("/o/c.mp4", encoder, "/o/c.h264.mp4")),
         concat(concat(progress, {"-protocol_whitelist", "file", "-i", "file:/o/c.mp4", "-map",
                                  "0:v:0", "-map", "0:a?"}),
                concat(encoder, {"-c:a", "copy", "-movflags", "+faststart", "-f", "mp4",
                                 "file:/o/c.h264.mp4"}))},
        {"archive piece matched to the recording",
         progress_run_arguments(
             match_piece_args("/w/piece2.ts", 720, "30/1", encoder, "/w/piece2.match.ts")),
         concat(concat(progress, {"-protocol_whitelist", "file", "-i", "file:/w/piece2.ts", "-map",
                                  "0:v:0", "-map", "0:a?", "-vf", "scale=-2:720", "-r", "30/1"}),
                concat(encoder, {"-c:a", "aac", "-ar", "48000", "-b:a", "192k", "-f", "mpegts",
                                 "file:/w/piece2.match.ts"}))},
        {"HLS window fetched from the playlist on standard input",
         progress_run_arguments(hls_window_args("pipe,http,https,tcp,tls,crypto", "/w/work.mkv")),
         concat(progress,
                {"-f", "hls", "-protocol_whitelist", "pipe,http,https,tcp,tls,crypto",
                 "-extension_picky", "0", "-i", "pipe:0", "-map", "0:v?", "-map", "0:a?", "-c",
                 "copy", "-avoid_negative_ts", "make_zero", "-f", "matroska", "file:/w/work.mkv"})},
        {"direct window with an agent and TLS checks",
         progress_run_arguments(
             direct_window_args("UA/1", tls_video, std::nullopt, 10, 21, "/w/work.mkv")),
         concat(progress, {"-user_agent",
                           "UA/1",
                           "-protocol_whitelist",
                           "http,https,tcp,tls",
                           "-tls_verify",
                           "1",
                           "-ca_file",
                           "/ca.pem",
                           "-ss",
                           "10.001",
                           "-i",
                           "https://v.test/x.mp4",
                           "-map",
                           "0:v?",
                           "-map",
                           "0:a?",
                           "-t",
                           "21.000",
                           "-c",
                           "copy",
                           "-avoid_negative_ts",
                           "make_zero",
                           "-f",
                           "matroska",
                           "file:/w/work.mkv"})},
        {"direct window with a separate sound",
         progress_run_arguments(
             direct_window_args(std::nullopt, RemoteInput{"http://v.test/v.mp4", {}},
                                RemoteInput{"http://v.test/a.m4a", {}}, 10, 21, "/w/work.mkv")),
         concat(progress, {"-protocol_whitelist",
                           "http,https,tcp,tls",
                           "-ss",
                           "10.001",
                           "-i",
                           "http://v.test/v.mp4",
                           "-protocol_whitelist",
                           "http,https,tcp,tls",
                           "-ss",
                           "10.001",
                           "-i",
                           "http://v.test/a.m4a",
                           "-map",
                           "0:v:0",
                           "-map",
                           "1:a:0",
                           "-t",
                           "21.000",
                           "-c",
                           "copy",
                           "-avoid_negative_ts",
                           "make_zero",
                           "-f",
                           "matroska",
                           "file:/w/work.mkv"})},
        {"keyframe probe of a direct video",
         remote_keyframe_probe_args(tls_video, "UA/1", 10),
         {"-v",
          "error",
          "-skip_frame",
          "nokey",
          "-select_streams",
          "v:0",
          "-show_entries",
          "frame=pts_time",
          "-of",
          "csv=p=0",
          "-user_agent",
          "UA/1",
          "-read_intervals",
          "10.000%+0.01",
          "-protocol_whitelist",
          "http,https,tcp,tls",
          "-tls_verify",
          "1",
          "-ca_file",
          "/ca.pem",
          "https://v.test/x.mp4"}},
        {"gray frames for the alignment",
         gray_frames_args("/r/p.ts", 2, 12, 3),
         {"-hide_banner",
          "-nostdin",
          "-loglevel",
          "error",
          "-ss",
          "2.000",
          "-protocol_whitelist",
          "file",
          "-i",
          "file:/r/p.ts",
          "-ss",
          "10.000",
          "-t",
          "3.000",
          "-map",
          "0:v:0",
          "-vf",
          "scale=32:18,format=gray",
          "-fps_mode",
          "passthrough",
          "-f",
          "rawvideo",
          "-"}},
        {"media probe",
         media_probe_args("/w/work.mkv"),
         {"-v", "error", "-show_entries",
          "stream=codec_type,codec_name,r_frame_rate,bit_rate,height,time_base:"
          "format=duration,size,bit_rate",
          "-of", "json", "-protocol_whitelist", "file", "file:/w/work.mkv"}},
        {"frame rate probe",
         frame_rate_probe_args("/w/work.mkv"),
         {"-v", "error", "-select_streams", "v:0", "-read_intervals", "%+4", "-show_entries",
          "packet=pts_time", "-of", "csv=p=0", "-protocol_whitelist", "file", "file:/w/work.mkv"}},
        {"keyframe probe: the packets of a window",
         packet_window_probe_args("/w/work.mkv", 12.25, 20.5),
         {"-v", "error", "-select_streams", "v:0", "-read_intervals", "12.250%20.500",
          "-show_entries", "packet=pts_time,flags", "-of", "csv=p=0", "-protocol_whitelist", "file",
          "file:/w/work.mkv"}},
        {"keyframe probe: the packets from the file's beginning",
         packet_window_probe_args("/w/work.mkv", std::nullopt, 8),
         {"-v", "error", "-select_streams", "v:0", "-read_intervals", "%8.000", "-show_entries",
          "packet=pts_time,flags", "-of", "csv=p=0", "-protocol_whitelist", "file",
          "file:/w/work.mkv"}},
        {"encoder listing", encoder_list_args(), {"-hide_banner", "-encoders"}},
        {"length probe",
         length_probe_args("/r/v.mp4"),
         {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1",
          "file:/r/v.mp4"}},
        {"video check",
         video_check_args("/r/v.mp4"),
         {"-v", "error", "-show_entries",
          "stream=codec_type,start_time,duration,nb_frames:stream_disposition=attached_pic:format="
          "duration",
          "-of", "flat", "file:/r/v.mp4"}},
        {"thumbnail", thumbnail_args("/r/v.mp4", "/r/v.jpg", 100),
         concat(quiet, {"-ss", "10.00", "-i", "file:/r/v.mp4", "-frames:v", "1", "-vf",
                        "scale=640:-2", "-q:v", "4", "-update", "1", "file:/r/v.jpg"})},
        {"finishing: one part into the video",
         finishing_remux_args("/r/v.ts", "/r/v.converting.mp4", false, true),
         concat(progress, {"-i", "file:/r/v.ts", "-map", "0:v?", "-map", "0:a?", "-c", "copy",
                           "-avoid_negative_ts", "make_zero", "-movflags", "+faststart", "-f",
                           "mp4", "file:/r/v.converting.mp4"})},
        {"finishing: one part whose AAC sound is converted by name",
         finishing_remux_args("/r/v.ts", "/r/v.converting.mp4", false, true, true),
         concat(progress, {"-i", "file:/r/v.ts", "-map", "0:v?", "-map", "0:a?", "-c", "copy",
                           "-bsf:a", "aac_adtstoasc", "-avoid_negative_ts", "make_zero",
                           "-movflags", "+faststart", "-f", "mp4", "file:/r/v.converting.mp4"})},
        {"finishing: clean run of one of several parts",
         finishing_remux_args("/r/v.ts", "/r/v.ts.clean.mp4", false, false),
         concat(progress,
                {"-i", "file:/r/v.ts", "-map", "0:v?", "-map", "0:a?", "-c", "copy",
                 "-avoid_negative_ts", "make_zero", "-f", "mp4", "file:/r/v.ts.clean.mp4"})},
        {"finishing: join of the clean parts",
         finishing_remux_args("/r/v.converting.txt", "/r/v.converting.mp4", true, true),
         concat(progress, {"-f", "concat", "-safe", "0", "-i", "file:/r/v.converting.txt", "-map",
                           "0:v?", "-map", "0:a?", "-c", "copy", "-avoid_negative_ts", "make_zero",
                           "-movflags", "+faststart", "-f", "mp4", "file:/r/v.converting.mp4"})},
        {"moment clip", moment_clip_args("/r/v.mp4", "/r/clip.part.mp4", 60, 90.5),
         concat(concat(quiet, {"-ss", "60.000", "-protocol_whitelist", "file", "-i",
                               "file:/r/v.mp4", "-t", "30.500"}),
                concat(mp4_tail, {"file:/r/clip.part.mp4"}))},
        {"rewind buffer chunks from standard input",
         segment_writer_args("/b/chunk_%05d.ts"),
         {"-hide_banner",
          "-loglevel",
          "error",
          "-i",
          "pipe:0",
          "-map",
          "0:v?",
          "-map",
          "0:a?",
          "-c",
          "copy",
          "-f",
          "segment",
          "-segment_time",
          "10",
          "-segment_format",
          "mpegts",
          "-reset_timestamps",
          "0",
          "/b/chunk_%05d.ts"}},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each command line that
    // changed, with its name and both bracketed texts. A new kind of run needs only another row in
    // the table.
    for (const Row& row : rows)
        EXPECT_EQ(joined(row.built), joined(row.expected)) << row.run;
}

} // namespace
} // namespace kavre
