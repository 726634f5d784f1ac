/*
 * Makes test media with ffmpeg, where a strip of 16 blocks spells each picture's number in binary
 * and beeps fall at fixed samples, then decodes files to recover both. The readers shrink each
 * strip to 16 bytes, pair the numbers with picture times by position, and search raw sound for
 * beeps. read_pictures and read_beeps use separate tool runs, while read_marked gets everything
 * from one run by parsing its log. sound_offsets then compares the recovered lists without
 * touching a file. The making and reading halves share the strip's layout, the sample rate and the
 * beep's loudness, so a change to one half has to be carried into the other.
 */
#include "support/marked_media.hpp"

#include "support/cut_media.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace kavre::test {

namespace fs = std::filesystem;

namespace {

constexpr int kSampleRate = 48'000;
// The number wraps to 0 at picture 65,536. Each bit becomes a block 20 pixels wide in the
// 320-pixel picture; kStripFilter spells out the 16 itself and doesn't follow this constant.
constexpr int kBits = 16;

// The picture with its number along the top: a 16×2 strip of bits, scaled up over a moving
// pattern so the encoder has real work and reorders its pictures.
std::string picture_graph(const std::string& fps)
{
    // Pixel X of the strip is bright (235) when bit X of the picture number N is set, else dark
    // (16). Picture 5 gives bright, dark, bright, then dark to the end. Scaling with "neighbor"
    // keeps the block edges hard, and the backslashes keep the expression's commas from splitting
    // the filter graph.
    return fmt::format("testsrc2=size=320x180:rate={0},format=yuv420p[bg];"
                       "color=c=black:size={1}x2:rate={0},format=gray,"
                       "geq=lum='if(mod(floor(N/pow(2\\,X))\\,2)\\,235\\,16)',"
                       "scale=320:16:flags=neighbor,format=yuv420p[strip];"
                       "[bg][strip]overlay=0:0:shortest=1[v]",
                       fps, kBits);
}

// A 10-ms beep on every 9,600th sample, at its own pitch for each stream.
std::string beep_source(int stream)
{
    // Stream 0 beeps at 1000 Hz in mono, stream 1 at 1500 Hz in stereo. The 9600, 480 and 48000
    // are written out for 48 kHz, so changing kSampleRate alone would shift the period and the
    // pitch.
    return fmt::format("aevalsrc='if(lt(mod(n\\,9600)\\,480)\\,0.8*sin(2*PI*{}*n/48000)\\,0)'"
                       ":s={}:c={}",
                       1000 + 500 * stream, kSampleRate, stream == 0 ? "mono" : "stereo");
}

// Joins the times with commas to the millisecond, so 0 and 2.5 become "0.000,2.500".
std::string key_list(const std::vector<double>& keys)
{
    std::string text;
    for (double k : keys)
        text += fmt::format("{}{:.3f}", text.empty() ? "" : ",", k);
    return text;
}

std::vector<double> read_times(const std::string& text)
{
    std::vector<double> times;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == ',' || line.back() == '\r'))
            line.pop_back();
        // A picture without a time is dropped here, which leaves fewer times than strips; the
        // count check in numbered_pictures then reports it.
        if (line.empty() || line == "N/A")
            continue;
        times.push_back(std::strtod(line.c_str(), nullptr));
    }
    return times;
}

// Each picture's strip of 16 blocks shrunk to 16×1 grey: one byte per bit.
constexpr const char* kStripFilter = "crop=320:16:0:0,scale=16:1:flags=area,format=gray";

// The numbers in the strips, paired with the pictures' times in display order.
std::vector<MarkedPicture> numbered_pictures(const std::string& strips,
                                             const std::vector<double>& at, const fs::path& file)
{
    std::vector<MarkedPicture> pictures;
    const std::size_t count = strips.size() / kBits;
    // A mismatch fails the test but doesn't stop the reading: the loop pairs as many as both lists
    // have. From the first gap on, numbers and times may be paired wrongly.
    EXPECT_EQ(count, at.size()) << "decoded pictures and their times differ in number: " << file;
    for (std::size_t i = 0; i < std::min(count, at.size()); ++i) {
        int number = 0;
        // 125 is about halfway between the 16 and 235 that were painted, which leaves room for
        // coding loss on either side. Without the unsigned cast, a byte of 235 could read as -21
        // and count as dark. Bright blocks at 0 and 2 give 1 + 4 = 5.
        for (int b = 0; b < kBits; ++b)
            if (static_cast<unsigned char>(strips[i * kBits + b]) > 125)
                number |= 1 << b;
        pictures.push_back({number, at[i]});
    }
    return pictures;
}

// The beeps in 16-bit mono sound at 48 kHz that starts at time 0.
std::vector<double> beeps_in(const std::string& pcm)
{
    std::vector<double> beeps;
    const std::size_t samples = pcm.size() / 2;
    // 30% of the beep's peak, about 7,864. A sine starts at zero, so a beep is noticed slightly
    // late: an undistorted 1000 Hz one passes this at its sample 3. Source and cut are read the
    // same way, so the delay largely cancels when they are compared.
    const double loud = 0.3 * 0.8 * 32767;
    // 4,800 samples, or 0.1 s: far longer than the quiet moments where the sine crosses zero, yet
    // shorter than the 9,120 silent samples between two beeps.
    const std::size_t silence = kSampleRate / 10;
    std::size_t last_loud = 0;
    bool heard = false;
    for (std::size_t i = 0; i < samples; ++i) {
        std::int16_t x = 0;
        std::memcpy(&x, pcm.data() + 2 * i, 2);
        if (std::abs(static_cast<int>(x)) < loud)
            continue;
        // Without `heard`, a beep at the very start would be missed, since its distance from the
        // initial last_loud of 0 is below the silence limit.
        if (!heard || i - last_loud > silence)
            beeps.push_back(static_cast<double>(i) / kSampleRate);
        heard = true;
        last_loud = i;
    }
    return beeps;
}

// What a reading run's standard error tells, every line led by its level ("[info]"): the
// pictures' times and keyframe times from showinfo, and the lines "-v error" would have printed,
// as it prints them.
struct MarkedLog {
    std::vector<double> times;
    std::vector<double> keys;
    std::string errors;
};

// Goes through the log line by line, taking in turn the repeat notices, the errors, the list of
// input streams and the showinfo lines. `streams_read` is how many streams the run decoded.
MarkedLog read_marked_log(const std::string& err, int streams_read)
{
    MarkedLog log;
    long long base_num = 0;
    long long base_den = 0;
    int streams = 0;
    // The output's streams are listed as "Stream #0:" too, so counting stops at "Stream mapping:",
    // which comes between the two lists.
    bool inputs_done = false;
    // ffmpeg leaves out a message that repeats the one it printed before, and says how many
    // it left out before the next one it prints: among the errors alone, as "-v error" sees
    // them (a count still open at the end is never printed).
    bool last_was_error = false;
    std::string last_error;
    int repeats = 0;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        constexpr std::string_view kRepeated = "    Last message repeated ";
        if (line.starts_with(kRepeated)) {
            // The notice belongs to the line before it, so its count is added only when that line
            // was an error. Skipping the line leaves last_was_error as it was.
            if (last_was_error)
                repeats += std::atoi(line.c_str() + kRepeated.size());
            continue;
        }
        last_was_error = false;
        for (const char* level : {"[error] ", "[fatal] ", "[panic] "}) {
            const auto at = line.find(level);
            // The level counts only at the start of the line or right after a bracketed prefix,
            // not inside a message. Erasing it turns "[h264 @ 0x1] [error] text" into "[h264 @
            // 0x1] text".
            if (at != std::string::npos && (at == 0 || line.compare(at - 2, 2, "] ") == 0)) {
                line.erase(at, std::strlen(level));
                last_was_error = true;
                break;
            }
        }
        if (last_was_error) {
            // Equal errors are merged even when other lines stand between them, because "-v error"
            // wouldn't have shown those lines.
            if (line == last_error) {
                ++repeats;
                continue;
            }
            if (repeats > 0)
                log.errors += fmt::format("{}{} times\n", kRepeated, repeats);
            log.errors += line + '\n';
            last_error = line;
            repeats = 0;
            continue;
        }
        if (line.find("Stream mapping:") != std::string::npos)
            inputs_done = true;
        if (!inputs_done && line.find("  Stream #0:") != std::string::npos)
            ++streams;
        if (line.find("Parsed_showinfo_") == std::string::npos)
            continue;
        if (const auto at = line.find("config in time_base: "); at != std::string::npos) {
            // 21 is the length of "config in time_base: ". From "1/90000" this takes 1 and 90000.
            base_num = std::strtoll(line.c_str() + at + 21, nullptr, 10);
            const auto slash = line.find('/', at);
            base_den = slash == std::string::npos
                           ? 0
                           : std::strtoll(line.c_str() + slash + 1, nullptr, 10);
            continue;
        }
        const auto pts = line.find(" pts:");
        const auto pts_time = line.find("pts_time:");
        if (pts == std::string::npos || pts_time == std::string::npos)
            continue;
        // The whole-number timestamp times the time base avoids the rounding of the printed
        // pts_time: 3003 in a base of 1/90000 is 0.0333667 s. The printed time serves only when no
        // usable base was read.
        const double time =
            base_num > 0 && base_den > 0
                ? static_cast<double>(std::strtoll(line.c_str() + pts + 5, nullptr, 10)) *
                      static_cast<double>(base_num) / static_cast<double>(base_den)
                : std::strtod(line.c_str() + pts_time + 9, nullptr);
        log.times.push_back(time);
        if (line.find(" iskey:1") != std::string::npos)
            log.keys.push_back(time);
    }
    // With three streams in the file and two read, this adds "1 of the file's 3 streams were not
    // decoded", so an extra stream shows up as an error.
    if (streams > streams_read)
        log.errors += fmt::format("{} of the file's {} streams were not decoded\n",
                                  streams - streams_read, streams);
    return log;
}
} // namespace

double rate_of(const std::string& fps)
{
    char* rest = nullptr;
    double rate = std::strtod(fps.c_str(), &rest);
    // "30000/1001" stops the first strtod at the slash and gives about 29.97; for "30" the rest is
    // empty and the rate stands.
    if (rest && *rest == '/')
        rate /= std::strtod(rest + 1, nullptr);
    return rate;
}

bool make_marked_source(const fs::path& out, const MarkedSource& spec)
{
    std::vector<std::string> args = {"-filter_complex", picture_graph(spec.fps)};
    for (int s = 0; s < spec.sound_streams; ++s)
        args.insert(args.end(), {"-f", "lavfi", "-i", beep_source(s)});
    // Placed after the inputs, "-t" limits the output, which is what ends the otherwise endless
    // generated sources.
    args.insert(args.end(), {"-t", fmt::format("{:.3f}", spec.secs), "-map", "[v]"});
    // The picture comes from the filter graph and not from an input, so sound stream s is input
    // number s.
    for (int s = 0; s < spec.sound_streams; ++s)
        args.insert(args.end(), {"-map", fmt::format("{}:a", s)});
    args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-b:v", "600k"});
    // Without a list, a keyframe comes every 2 s: 60 pictures at 30 as well as at 30000/1001,
    // where 59.94 is rounded. With a list, keyint=1000 and scenecut=0 keep the encoder from adding
    // its own unless 1000 pictures pass without a forced one; the default 32 s at 30 is 960
    // pictures.
    if (spec.keys.empty())
        args.insert(args.end(), {"-g", std::to_string(std::lround(2 * rate_of(spec.fps))),
                                 "-keyint_min", "2", "-sc_threshold", "0"});
    else
        args.insert(args.end(), {"-x264-params", "keyint=1000:min-keyint=1:scenecut=0",
                                 "-forced-idr", "1", "-force_key_frames", key_list(spec.keys)});
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k"});
    if (spec.form == MarkedForm::Matroska) {
        args.insert(args.end(), {"-f", "matroska", out.string()});
        return run_ffmpeg(std::move(args));
    }
    if (spec.form == MarkedForm::Mp4) {
        args.insert(args.end(), {"-f", "mp4", out.string()});
        return run_ffmpeg(std::move(args));
    }
    if (spec.form == MarkedForm::MpegTs) {
        args.insert(args.end(), {"-f", "mpegts", out.string()});
        return run_ffmpeg(std::move(args));
    }
    // The window fetch's form: the broadcast's MPEG-TS copied into Matroska.
    const fs::path ts = fs::path(out).concat(".ts");
    // The intermediate file sits beside the result, as "a.mkv.ts" for "a.mkv". The second run
    // copies the coded streams without encoding them again, and make_zero shifts the timestamps so
    // that they start at 0.
    args.insert(args.end(), {"-f", "mpegts", ts.string()});
    if (!run_ffmpeg(std::move(args)))
        return false;
    bool made = run_ffmpeg({"-i", ts.string(), "-map", "0", "-c", "copy", "-avoid_negative_ts",
                            "make_zero", "-f", "matroska", out.string()});
    std::error_code ec;
    fs::remove(ts, ec);
    return made;
}

bool join_stream_segments(const fs::path& stream, double from_secs, const fs::path& out)
{
    TempDir folder;
    // "-break_non_keyframes" lets a segment begin at any picture, and "-reset_timestamps 0" keeps
    // the stream's own clock, so the joined segments stay on one timeline.
    if (!run_ffmpeg({"-i", stream.string(), "-map", "0", "-c", "copy", "-f", "segment",
                     "-segment_time", "1", "-break_non_keyframes", "1", "-segment_format", "mpegts",
                     "-reset_timestamps", "0", (folder.path() / "seg%04d.ts").string()}))
        return false;
    std::string joined;
    // Segment n starts about n seconds in, so 12.4 s begins with seg0012.ts. The first missing
    // number ends the loop; a start past the end leaves nothing to join, which fails the test
    // below.
    for (int n = static_cast<int>(std::lround(from_secs));; ++n) {
        const fs::path segment = folder.path() / fmt::format("seg{:04}.ts", n);
        if (!fs::exists(segment))
            break;
        joined += read_text(segment);
    }
    if (joined.empty()) {
        ADD_FAILURE() << "no segment from " << from_secs << " s of " << stream;
        return false;
    }
    write_text(out, joined);
    return true;
}

std::vector<MarkedPicture> read_pictures(const fs::path& file)
{
    // "passthrough" neither repeats nor drops pictures to even out the rate, so the strips should
    // match ffprobe's frames one to one.
    auto strips = run_tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i",
                                      file.string(), "-map", "0:v:0", "-fps_mode", "passthrough",
                                      "-vf", kStripFilter, "-f", "rawvideo", "-"});
    auto times =
        run_tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                             "frame=best_effort_timestamp_time", "-of", "csv=p=0", file.string()});
    if (!strips || !times || !strips->status.success() || !times->status.success())
        return {};
    return numbered_pictures(strips->out, read_times(times->out), file);
}

std::vector<double> read_beeps(const fs::path& file, int stream)
{
    // "-copyts" keeps the file's own clock, and the resampler pads the sound back to time 0, so
    // sample i is heard at i / 48,000 s.
    auto pcm = run_tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-copyts",
                                   "-i", file.string(), "-map", fmt::format("0:a:{}", stream),
                                   "-af", "aresample=async=1:first_pts=0", "-ac", "1", "-ar",
                                   std::to_string(kSampleRate), "-f", "s16le", "-"});
    // A failed run returns an empty list, just as a silent stream does.
    if (!pcm || !pcm->status.success())
        return {};
    return beeps_in(pcm->out);
}

MarkedReading read_marked(const fs::path& file, int sound_streams)
{
    // One run decodes every stream: the pictures' strips to standard output with their times
    // and keyframe marks from showinfo on standard error, each sound stream into a file of its
    // own. Each line of standard error carries its level, so the errors are told from the rest.
    TempDir folder;
    std::vector<std::string> args = {"-hide_banner",
                                     "-loglevel",
                                     "level+info",
                                     "-nostdin",
                                     "-copyts",
                                     "-i",
                                     file.string(),
                                     "-map",
                                     "0:v:0",
                                     "-fps_mode",
                                     "passthrough",
                                     "-vf",
                                     std::string(kStripFilter) + ",showinfo",
                                     "-f",
                                     "rawvideo",
                                     "pipe:1"};
    // ffmpeg applies options to the next output file named, so each sound stream repeats its full
    // set before its own .pcm path.
    for (int s = 0; s < sound_streams; ++s)
        args.insert(args.end(),
                    {"-map", fmt::format("0:a:{}", s), "-af", "aresample=async=1:first_pts=0",
                     "-ac", "1", "-ar", std::to_string(kSampleRate), "-f", "s16le",
                     (folder.path() / fmt::format("{}.pcm", s)).string()});
    MarkedReading reading;
    auto out = run_tool("ffmpeg", std::move(args));
    if (!out) {
        reading.errors = "ffmpeg didn't run";
        return reading;
    }
    const MarkedLog log = read_marked_log(out->err, 1 + sound_streams);
    reading.errors = log.errors;
    // A failed run keeps the errors collected so far, but pictures, keys and beeps stay empty.
    if (!out->status.success())
        return reading;
    reading.pictures = numbered_pictures(out->out, log.times, file);
    reading.keys = log.keys;
    for (int s = 0; s < sound_streams; ++s)
        reading.beeps.push_back(beeps_in(read_text(folder.path() / fmt::format("{}.pcm", s))));
    return reading;
}

std::vector<double> sound_offsets(const std::vector<MarkedPicture>& cut,
                                  const std::vector<double>& source_times,
                                  const std::vector<double>& cut_beeps,
                                  const std::vector<double>& source_beeps)
{
    std::vector<double> offsets;
    if (cut.empty() || source_beeps.empty())
        return offsets;
    for (double beep : cut_beeps) {
        // The picture on screen when the beep starts (the first one before any picture).
        auto after = std::upper_bound(cut.begin(), cut.end(), beep,
                                      [](double t, const MarkedPicture& p) { return t < p.time; });
        // The search finds the first picture later than the beep, so the one before it is on
        // screen. This needs `cut` sorted by time.
        const MarkedPicture& shown = after == cut.begin() ? cut.front() : *std::prev(after);
        // A beep over a picture number the source doesn't have is skipped, so the result can be
        // shorter than cut_beeps and its positions need not match.
        if (shown.number < 0 || static_cast<std::size_t>(shown.number) >= source_times.size())
            continue;
        // If picture 300 is shown at 1.000 s in the cut and at 10.000 s in the source, a beep at
        // 1.010 s belongs at 10.010 s. Against a source beep at 10.000 s that is 0.010 s late.
        const double on_source = beep - shown.time + source_times[shown.number];
        auto near =
            std::min_element(source_beeps.begin(), source_beeps.end(), [&](double a, double b) {
                return std::abs(a - on_source) < std::abs(b - on_source);
            });
        // Measured against the nearest beep, an offset between beeps 0.2 s apart can't exceed 0.1
        // s: sound 0.15 s late reads as 0.05 s early.
        offsets.push_back(on_source - *near);
    }
    return offsets;
}

std::string decode_errors(const fs::path& file)
{
    // "-map 0" takes in every stream, where the default would pick one of each kind. The exit
    // status isn't looked at; only the printed text tells of trouble.
    auto out = run_tool("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-i", file.string(),
                                   "-map", "0", "-f", "null", "-"});
    if (!out)
        return "ffmpeg didn't run";
    return out->err;
}

} // namespace kavre::test
