/*
 * Makes test media with ffmpeg and reads facts about media files back as plain numbers and
 * strings. The makers build an argument list and pass it to one helper that goes through the kept
 * media; the readers run ffmpeg or ffprobe through run_tool and parse what it prints. A tool that
 * can't be run is recorded as a test failure, and the reader then gives an empty result or -1, so
 * the calling test goes on. The served VOD builds on the makers: its folder is filled first, then
 * put behind one server, with the source behind a second.
 */
#include "support/cut_media.hpp"

#include "app/process.hpp"
#include "support/kept_media.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

namespace kavre::test {

namespace fs = std::filesystem;

// ADD_FAILURE doesn't end the test, so callers must handle the empty optional. A tool that ran but
// exited with an error still comes back as an Output: a caller that cares has to look at its
// status.
std::optional<Output> run_tool(const std::string& program, std::vector<std::string> args,
                               std::chrono::seconds limit)
{
    Command cmd(fs::path("/usr/bin") / program, std::move(args));
    auto out = run_output_blocking(std::move(cmd), limit);
    if (!out) {
        ADD_FAILURE() << program << ": " << out.error().full_text();
        return std::nullopt;
    }
    return std::move(out).value();
}

namespace {

// Media from lavfi's sources is made once for every test program (support/kept_media.hpp).
bool ffmpeg(std::vector<std::string> args)
{
    // The folder comes from the last argument, so the output path must stay last in every list
    // given here. It is taken before the general options go in front, while an empty list can
    // still be told apart.
    const fs::path folder = args.empty() ? fs::path() : fs::path(args.back()).parent_path();
    args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"});
    // Minutes of media on a loaded machine take a while.
    auto out = ffmpeg_kept(folder, std::move(args), std::chrono::seconds{600});
    if (!out) {
        ADD_FAILURE() << "ffmpeg: " << out.error().full_text();
        return false;
    }
    // ffmpeg ran but refused the work. With the log level at error, its error text holds little
    // besides the reason, so it goes into the failure whole.
    if (!out->status.success()) {
        ADD_FAILURE() << "ffmpeg failed: " << out->err;
        return false;
    }
    return true;
}

// Reads one number per line. Only the start of a line has to be a number, and a line without one,
// such as "N/A", is left out instead of counting as 0, so the result can be shorter than the text.
std::vector<double> numbers(const std::string& text)
{
    std::vector<double> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == ',' || line.back() == '\r'))
            line.pop_back();
        double v = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
        if (!line.empty() && ec == std::errc{})
            out.push_back(v);
    }
    return out;
}

std::string read_all(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The search goes on after the inserted text, so a `to` that contains `from` isn't replaced again.
// `from` must not be empty: an empty text is found at every position and the loop would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The stepping picture and a sine tone for `secs` seconds.
std::vector<std::string> stepping_inputs(double secs)
{
    // Luma runs from 16 to 235, the limited video range: frame 0 has 16, frame 73 has 16+219=235,
    // and frame 74 wraps to 16+2=18. As 3 and 220 share no factor, a level comes back only after
    // 220 frames, about 7.3 s. The comma inside mod is escaped because a bare one would end the
    // filter.
    std::string video = "color=c=black:s=160x120:r=30,format=yuv420p,"
                        "geq=lum='16+mod(N*3\\,220)':cb=128:cr=128";
    // Both lavfi sources are endless, so -t has to stand after the inputs, where it limits the
    // output. The maps fix the order: picture first, then sound.
    return {"-f",   "lavfi",
            "-i",   video,
            "-f",   "lavfi",
            "-i",   "sine=frequency=440:sample_rate=48000",
            "-t",   std::to_string(secs),
            "-map", "0:v",
            "-map", "1:a"};
}

} // namespace

// The keyframe distance is counted in frames: 60 of them are 2 s only when `video` runs at 30
// frames per second. The equal minimum and the disabled scene cut detection keep x264 from placing
// keyframes elsewhere.
std::vector<std::string> lavfi_stream_args(const std::string& video, const std::string& secs,
                                           const std::string& video_bitrate)
{
    // clang-format off
    return {"-f", "lavfi", "-i", video,
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
            "-t", secs, "-map", "0:v", "-map", "1:a",
            "-c:v", "libx264", "-preset", "ultrafast",
            "-g", "60", "-keyint_min", "60", "-sc_threshold", "0", "-b:v", video_bitrate,
            "-c:a", "aac", "-b:a", "64k"};
    // clang-format on
}

bool run_ffmpeg(std::vector<std::string> args)
{
    return ffmpeg(std::move(args));
}

// Stretches the 219 steps of limited range luma to 0-255. Frame 73 gives 219*255/219=255, and
// frame 74 wraps to 2*255/219, about 2.3. The remainder is taken on integers, so n must not be
// negative.
double grey_of_frame(int n)
{
    return (n * 3 % 220) * 255.0 / 219.0;
}

bool make_source(const fs::path& out, double secs, const std::string& codec)
{
    std::vector<std::string> args = stepping_inputs(secs);
    // Every encoder gets a keyframe interval of 60 frames, 2 s at the source's 30 per second. x265
    // takes it in its own parameter string, which also quiets the log lines it writes itself.
    if (codec == "h264")
        args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "60",
                                 "-keyint_min", "60", "-sc_threshold", "0", "-b:v", "400k"});
    else if (codec == "hevc")
        args.insert(args.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                 "keyint=60:min-keyint=60:scenecut=0:log-level=error"});
    else
        args.insert(args.end(), {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8",
                                 "-g", "60", "-b:v", "300k"});
    std::string container = codec == "vp9" ? "matroska" : "mp4";
    // Puts the MP4 index in front of the media data, so a reader over HTTP can start without
    // fetching the end of the file first.
    if (container == "mp4")
        args.insert(args.end(), {"-movflags", "+faststart"});
    // The container is named outright, so the extension of `out` has no say: a VP9 source is
    // Matroska even under a name ending in .mp4. The path comes last, as ffmpeg() expects.
    args.insert(args.end(),
                {"-c:a", codec == "vp9" ? "libopus" : "aac", "-f", container, out.string()});
    return ffmpeg(std::move(args));
}

bool make_broadcast_source(const fs::path& out, double secs, bool open_groups)
{
    // No preset is given on purpose of the picture order: the ultrafast one in make_source turns
    // B-frames off, and then packets would lie in the order they are shown.
    std::vector<std::string> args = stepping_inputs(secs);
    if (open_groups)
        args.insert(args.end(), {"-x264-params", "open-gop=1"});
    args.insert(args.end(), {"-c:v", "libx264", "-g", "60", "-keyint_min", "60", "-sc_threshold",
                             "0", "-b:v", "400k", "-c:a", "aac", "-f", "matroska", out.string()});
    return ffmpeg(std::move(args));
}

std::vector<double> picture_levels(const fs::path& file)
{
    // Each picture shrunk to 16x12 grey: its mean is the flat source's level.
    constexpr std::size_t kPixels = 16 * 12;
    // With passthrough, ffmpeg neither repeats nor drops pictures to even out the rate, so the
    // index in the result is the number of the picture. Raw grey has no headers: each picture is
    // exactly 192 bytes.
    auto out = run_tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i",
                                   file.string(), "-map", "0:v:0", "-vsync", "passthrough", "-s",
                                   "16x12", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    std::vector<double> levels;
    if (!out || !out->status.success())
        return levels;
    // The bound leaves out an incomplete picture at the end, so the inner loop can't read past the
    // output.
    for (std::size_t at = 0; at + kPixels <= out->out.size(); at += kPixels) {
        double sum = 0;
        // The cast matters where char is signed: a byte of 200 would otherwise add -56.
        for (std::size_t i = 0; i < kPixels; ++i)
            sum += static_cast<unsigned char>(out->out[at + i]);
        // Undoes the stretch of grey_of_frame: a mean of 255 becomes level 219, and about 2.3
        // becomes 2.
        levels.push_back(sum / kPixels * 219.0 / 255.0);
    }
    return levels;
}

// The mean stays on the 0-255 scale, to be held against grey_of_frame, while picture_levels gives
// stepping levels. The empty output is ruled out before the division by its size.
std::optional<double> first_frame_grey(const fs::path& file)
{
    auto out =
        run_tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", file.string(),
                            "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    if (!out || !out->status.success() || out->out.empty())
        return std::nullopt;
    double sum = 0;
    for (unsigned char c : out->out)
        sum += c;
    return sum / static_cast<double>(out->out.size());
}

std::vector<std::string> stream_types(const fs::path& file)
{
    auto out = run_tool("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type", "-of",
                                    "csv=p=0", file.string()});
    std::vector<std::string> types;
    if (!out)
        return types;
    std::istringstream in(out->out);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == ',' || line.back() == '\r'))
            line.pop_back();
        if (!line.empty())
            types.push_back(line);
    }
    return types;
}

// -1 stands for no answer: ffprobe couldn't run, or it printed no number.
double media_length(const fs::path& file)
{
    auto out = run_tool("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of",
                                    "csv=p=0", file.string()});
    auto n = out ? numbers(out->out) : std::vector<double>{};
    return n.empty() ? -1 : n[0];
}

// Asks for the stream's own duration, which can differ from the file's. A container that stores
// none per stream makes ffprobe print "N/A", which numbers() drops, so the result is -1.
double video_length(const fs::path& file)
{
    auto out = run_tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "stream=duration", "-of", "csv=p=0", file.string()});
    auto n = out ? numbers(out->out) : std::vector<double>{};
    return n.empty() ? -1 : n[0];
}

// The decoder is told to skip everything but keyframes, which spares decoding the rest but relies
// on its idea of a keyframe; decoded_keyframe_times makes no use of that shortcut.
std::vector<double> keyframe_times(const fs::path& file)
{
    auto out =
        run_tool("ffprobe", {"-v", "error", "-skip_frame", "nokey", "-select_streams", "v:0",
                             "-show_entries", "frame=pts_time", "-of", "csv=p=0", file.string()});
    return out ? numbers(out->out) : std::vector<double>{};
}

std::vector<double> packet_times(const fs::path& file, const std::string& stream)
{
    auto out = run_tool("ffprobe", {"-v", "error", "-select_streams", stream, "-show_entries",
                                    "packet=pts_time", "-of", "csv=p=0", file.string()});
    std::vector<double> times = out ? numbers(out->out) : std::vector<double>{};
    // Packets are listed in the order they are stored, which is decoding order. With B-frames
    // their times jump back and forth, so they are sorted into the order shown.
    std::sort(times.begin(), times.end());
    return times;
}

PictureAndSoundPackets picture_and_sound_packets(const fs::path& file)
{
    auto out = run_tool("ffprobe", {"-v", "error", "-show_entries",
                                    "stream=index,codec_type:packet=stream_index,pts_time", "-of",
                                    "compact", file.string()});
    PictureAndSoundPackets packets;
    if (!out)
        return packets;
    // Lines such as "stream|index=1|codec_type=audio" and "packet|stream_index=1|pts_time=1.4".
    auto field = [](const std::string& line, const std::string& name) {
        // The leading bar keeps "index" from matching inside "stream_index". In
        // "stream|index=1|codec_type=audio" the bar is at 6, so the value starts at 6+5+2=13 and
        // ends before the next bar.
        const auto at = line.find("|" + name + "=");
        if (at == std::string::npos)
            return std::string();
        const auto from = at + name.size() + 2;
        // For the last field no further bar is found; the length is then huge and substr stops at
        // the end of the line.
        return line.substr(from, line.find('|', from) - from);
    };
    std::string picture_index;
    std::string sound_index;
    std::istringstream streams(out->out);
    // The stream lines are read in a pass of their own, so the packets can be sorted out whichever
    // section ffprobe prints first. Only the first video and the first audio stream are
    // remembered, matching "v:0" and "a:0".
    for (std::string line; std::getline(streams, line);) {
        if (!line.starts_with("stream|"))
            continue;
        const std::string type = field(line, "codec_type");
        if (type == "video" && picture_index.empty())
            picture_index = field(line, "index");
        else if (type == "audio" && sound_index.empty())
            sound_index = field(line, "index");
    }
    std::istringstream in(out->out);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("packet|"))
            continue;
        const std::string index = field(line, "stream_index");
        const auto time = numbers(field(line, "pts_time"));
        // A packet without a time can't be placed. The check for an empty index also keeps a
        // packet from matching a picture or sound index left empty because the file has no such
        // stream.
        if (time.empty() || index.empty())
            continue;
        if (index == picture_index)
            packets.pictures.push_back(time[0]);
        else if (index == sound_index)
            packets.sound.push_back(time[0]);
    }
    std::sort(packets.pictures.begin(), packets.pictures.end());
    std::sort(packets.sound.begin(), packets.sound.end());
    return packets;
}

std::vector<double> keyframes_without_leading_pictures(const fs::path& file)
{
    auto out = run_tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "packet=pts_time,flags", "-of", "csv=p=0", file.string()});
    // Each line is "time,flags": keep the keyframes no later line has an earlier time than.
    std::vector<std::pair<double, bool>> packets;
    std::istringstream in(out ? out->out : std::string());
    for (std::string line; std::getline(in, line);) {
        auto comma = line.find(',');
        auto time = numbers(line.substr(0, comma));
        // The flags of a keyframe packet begin with K. When nothing follows the comma, the index
        // is the string's size, where operator[] gives a null character, so the packet counts as
        // no keyframe.
        if (comma != std::string::npos && !time.empty())
            packets.emplace_back(time[0], line[comma + 1] == 'K');
    }
    std::vector<double> keys;
    // Packets stay unsorted here because the question is about file order. A keyframe at 4.0
    // followed later by a picture at 3.9 is dropped; one followed only by 4.03 and up is kept. The
    // kept times ascend, since a later, earlier keyframe would have ruled out the one before it.
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (!packets[i].second)
            continue;
        bool led = false;
        for (std::size_t j = i + 1; j < packets.size() && !led; ++j)
            led = packets[j].first < packets[i].first;
        if (!led)
            keys.push_back(packets[i].first);
    }
    return keys;
}

std::vector<double> decoded_keyframe_times(const fs::path& file)
{
    auto out = run_tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "frame=key_frame,pts_time", "-of", "csv=p=0", file.string()});
    std::vector<double> keys;
    std::istringstream in(out ? out->out : std::string());
    for (std::string line; std::getline(in, line);) {
        // ffprobe prints key_frame before the time, so a keyframe reads "1,4.000000" and other
        // pictures start with "0,". The time begins after those two characters.
        if (line.starts_with("1,")) {
            auto more = numbers(line.substr(2));
            keys.insert(keys.end(), more.begin(), more.end());
        }
    }
    return keys;
}

// Counts by decoding the whole stream instead of trusting a number in the container, so it takes
// longer with the length of the file.
int frame_count(const fs::path& file)
{
    auto out = run_tool("ffprobe",
                        {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                         "stream=nb_read_frames", "-of", "csv=p=0", file.string()});
    auto n = out ? numbers(out->out) : std::vector<double>{};
    return n.empty() ? -1 : static_cast<int>(n[0]);
}

MediaFacts media_facts(const fs::path& file, bool count_frames)
{
    std::vector<std::string> args = {"-v", "error"};
    if (count_frames)
        args.push_back("-count_frames");
    args.insert(args.end(),
                {"-show_entries", "stream=codec_type,duration,nb_read_frames:format=duration",
                 "-of", "flat", file.string()});
    auto out = run_tool("ffprobe", std::move(args));
    MediaFacts facts;
    if (!out)
        return facts;
    // Lines such as streams.stream.0.codec_type="video" and format.duration="20.000000".
    bool video_seen = false;
    std::string video_prefix;
    std::istringstream in(out->out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    auto value_of = [](const std::string& line) {
        const auto eq = line.find('=');
        std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return value;
    };
    // The first pass collects the types and the prefix of the first video stream, so the second
    // can pick out its values wherever they stand. The prefix keeps its final dot:
    // "streams.stream.1." doesn't match a line of stream 10.
    for (const std::string& line : lines) {
        if (line.starts_with("streams.stream.") && line.find(".codec_type=") != std::string::npos) {
            const std::string type = value_of(line);
            facts.stream_types.push_back(type);
            if (type == "video" && !video_seen) {
                video_seen = true;
                video_prefix = line.substr(0, line.find(".codec_type=") + 1);
            }
        }
    }
    for (const std::string& line : lines) {
        const std::string value = value_of(line);
        auto n = numbers(value);
        // Types and "N/A" are no numbers, so a fact ffprobe can't give keeps its -1.
        if (n.empty())
            continue;
        if (line.starts_with("format.duration="))
            facts.media_length = n[0];
        else if (video_seen && line.starts_with(video_prefix + "duration="))
            facts.video_length = n[0];
        else if (video_seen && count_frames && line.starts_with(video_prefix + "nb_read_frames="))
            facts.frame_count = static_cast<int>(n[0]);
    }
    return facts;
}

bool make_vod(const fs::path& folder, double secs)
{
    fs::path source = folder / "source.mp4";
    if (!make_source(source, secs))
        return false;
    // Streams are copied, not encoded again, so segments can only be cut at the source's
    // keyframes; those lie 2 s apart, the same as -hls_time. The playlist is added after the extra
    // options because ffmpeg() reads the last argument as the output.
    auto hls = [&](const std::string& sub, std::vector<std::string> extra) {
        fs::create_directories(folder / sub);
        std::vector<std::string> args{
            "-i", source.string(),      "-c", "copy", "-f", "hls", "-hls_time",
            "2",  "-hls_playlist_type", "vod"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back((folder / sub / "index.m3u8").string());
        return ffmpeg(std::move(args));
    };
    if (!hls("v", {"-hls_segment_filename", (folder / "v" / "seg%03d.ts").string()}))
        return false;
    if (!hls("fmp4", {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
                      "-hls_segment_filename", (folder / "fmp4" / "seg%03d.m4s").string()}))
        return false;
    fs::create_directories(folder / "aes");
    write_text(folder / "aes" / "key.bin", "0123456789abcdef");
    // The first line is the key address written into the playlist, the second the path ffmpeg
    // reads the key from.
    write_text(folder / "aes" / "keyinfo",
               "key.bin\n" + (folder / "aes" / "key.bin").string() + "\n");
    if (!hls("aes", {"-hls_key_info_file", (folder / "aes" / "keyinfo").string(),
                     "-hls_segment_filename", (folder / "aes" / "seg%03d.ts").string()}))
        return false;

    std::string plain = read_all(folder / "v" / "index.m3u8");
    std::string muted = plain;
    replace_all(muted, "seg003.ts", "seg003-muted.ts");
    // Segments count from 0, so seg003 covers 6 to 8 s and `secs` must be above 6. It is copied,
    // so the plain playlist keeps its segment. copy_file throws when the target exists, so
    // `folder` must be a fresh one.
    fs::copy_file(folder / "v" / "seg003.ts", folder / "v" / "seg003-muted.ts");
    write_text(folder / "v" / "muted.m3u8", muted);
    std::string bad = plain;
    replace_all(bad, "seg001.ts", "file:///etc/hostname");
    write_text(folder / "bad.m3u8", bad);
    write_text(folder / "master.m3u8", "#EXTM3U\n"
                                       "#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=80x60\n"
                                       "low/index.m3u8\n"
                                       "#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=160x120\n"
                                       "v/index.m3u8\n");
    return true;
}

ServedVod::ServedVod(double secs)
{
    // A failure here doesn't throw by itself: it leaves ready_ false, which the test has to check.
    // dir_ is declared before the servers, so it is created before them and removed after them.
    ready_ = make_vod(dir_.path(), secs);
    server_.serve_folder("/", dir_.path());
    // Direct media as video hosts serve it: byte ranges answered with 206.
    std::string bytes = ready_ ? read_all(dir_ / "source.mp4") : std::string();
    // The handler holds its own copy of the bytes and doesn't read the file again. `to` is the
    // last byte included, not one past it.
    direct_.route("GET", "/direct.mp4", [bytes](const ServedRequest& r) {
        std::size_t from = 0;
        std::size_t to = bytes.empty() ? 0 : bytes.size() - 1;
        auto range = r.header("Range");
        if (range && range->starts_with("bytes=")) {
            std::string spec = range->substr(6);
            auto dash = spec.find('-');
            // "bytes=100-199" gives from 100 and to 199, a body of 199-100+1=100 bytes.
            // "bytes=100-" has nothing after the dash and runs to the last byte; an end beyond the
            // file is cut back to it.
            from = std::stoull(spec.substr(0, dash));
            if (dash + 1 < spec.size())
                to = std::min<std::size_t>(to, std::stoull(spec.substr(dash + 1)));
            // A start at or past the end has no bytes to give and is answered with 416; without
            // this check substr could throw.
            if (from >= bytes.size())
                return ServedResponse::text(416, "");
            ServedResponse res;
            res.status = 206;
            res.body = bytes.substr(from, to - from + 1);
            res.header("Content-Type", "video/mp4");
            res.header("Accept-Ranges", "bytes");
            res.header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) +
                                            "/" + std::to_string(bytes.size()));
            return res;
        }
        ServedResponse res;
        res.body = bytes;
        res.header("Content-Type", "video/mp4");
        res.header("Accept-Ranges", "bytes");
        return res;
    });
}

} // namespace kavre::test
