/*
 * Makes small test media with ffmpeg and counts their packets or frames with ffprobe. Both tools
 * block the calling test, with a limit of 120 seconds a run. A failed run marks the test failed
 * but doesn't throw, so the caller goes on with a path that may not exist or with a count taken
 * from whatever output there was.
 */
#include "support/media_measure.hpp"

#include "app/process.hpp"
#include "support/kept_media.hpp"
#include "support/tools_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>

namespace kavre::test {

namespace {

std::string probe(std::vector<std::string> args)
{
    auto probed = run_output_blocking(Command(debian_tool("ffprobe"), std::move(args)),
                                      std::chrono::seconds(120));
    EXPECT_TRUE(probed && probed->status.success()) << (probed ? probed->err : "not started");
    return probed ? probed->out : std::string();
}

} // namespace

std::filesystem::path make_tone_source(const std::filesystem::path& folder, const ToneSource& s)
{
    const std::filesystem::path out = folder / (s.name + ".ts");
    // Only the path is compared, not the other fields: two sources that differ in codec or rate
    // need different names, or the second gets the first one's file.
    if (std::filesystem::exists(out))
        return out;
    std::filesystem::create_directories(folder);
    std::vector<std::string> args{
        "-hide_banner", "-loglevel",
        "error",        "-y",
        "-f",           "lavfi",
        "-i",           fmt::format("testsrc2=s=320x180:r=25:d={}", s.secs),
        "-f",           "lavfi",
        "-i",           fmt::format("sine=frequency=440:d={}:sample_rate={}", s.secs, s.rate),
        "-c:v",         s.codec,
        "-pix_fmt",     "yuv420p",
        "-g",           "25"};
    // x265 takes its B-frame setting inside -x265-params, in the one string that also quiets its
    // log; the other codecs take ffmpeg's -bf.
    if (s.codec == "libx265")
        args.insert(args.end(), {"-preset", "ultrafast", "-x265-params",
                                 s.bframes ? "log-level=error" : "log-level=error:bframes=0"});
    else if (!s.bframes)
        args.insert(args.end(), {"-bf", "0"});
    args.insert(args.end(), {"-c:a", s.sound, "-ac", std::to_string(s.channels), "-streamid",
                             "0:256", "-streamid", "1:257", "-output_ts_offset",
                             fmt::format("{:.3f}", s.from), "-f", "mpegts", out.string()});
    auto made = ffmpeg_kept(folder, std::move(args), std::chrono::seconds(120));
    EXPECT_TRUE(made && made->status.success()) << (made ? made->err : "not started");
    return out;
}

std::uint64_t probe_count(const std::filesystem::path& media, const std::string& select,
                          bool decode)
{
    const std::string entry = decode ? "nb_read_frames" : "nb_read_packets";
    const std::string out = probe({"-v", "error", "-select_streams", select,
                                   decode ? "-count_frames" : "-count_packets", "-show_entries",
                                   "stream=" + entry, "-of", "flat", "file:" + media.string()});
    // "streams.stream.0.nb_read_frames=\"750\"": the streams' own section, not a program's.
    std::uint64_t sum = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // The digit test passes over values such as "N/A", and stoull stops at the closing quote.
        // Streams of 750 and 470 give 1220; no match gives 0.
        const auto equals = line.find("=\"");
        if (line.starts_with("streams.stream.") && equals != std::string::npos &&
            line.find(entry) != std::string::npos && std::isdigit(line[equals + 2]))
            sum += std::stoull(line.substr(equals + 2));
    }
    return sum;
}

std::pair<double, double> largest_step(const std::vector<double>& times)
{
    std::pair<double, double> largest{0, 0};
    // A step back is never the largest, and of equal steps the first stays. {0, 0.04, 0.12, 0.16}
    // gives {0.08, 0.04}; fewer than two times give {0, 0}.
    for (std::size_t i = 1; i < times.size(); ++i)
        if (times[i] - times[i - 1] > largest.first)
            largest = {times[i] - times[i - 1], times[i - 1]};
    return largest;
}

} // namespace kavre::test
