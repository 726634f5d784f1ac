#pragma once
// What the benchmarks that make and cut media share: programs run to their end with their errors
// shown, Debian's ffmpeg run quietly, a tools folder that points at Debian's programs, and the
// pictures and sound frames of a media file as ffprobe counts them.

#include "app/process.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kavre::bench {

// Runs `program` with `args` (in `cwd` when given) and waits; false, with its error output on
// standard error, when it couldn't start or failed.
inline bool run_quiet(const std::filesystem::path& program, std::vector<std::string> args,
                      const std::optional<std::filesystem::path>& cwd = std::nullopt)
{
    Command cmd(program, std::move(args));
    cmd.cwd = cwd;
    auto out = run_output_blocking(std::move(cmd));
    if (!out || !out->status.success()) {
        std::cerr << program.string() << " failed: " << (out ? out->err : out.error().full_text())
                  << "\n";
        return false;
    }
    return true;
}

// Debian's ffmpeg without its banner and chatter, never reading standard input, overwriting its
// output.
inline bool ffmpeg(std::vector<std::string> args)
{
    args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"});
    return run_quiet("/usr/bin/ffmpeg", std::move(args));
}

// Joins `times` copies of `unit` by stream copy into `out` as `format` ("mpegts", "mp4", ...).
// ffmpeg's list of them is written beside `unit`.
inline bool concat_copies(const std::filesystem::path& unit, int times,
                          const std::filesystem::path& out, const std::string& format)
{
    const std::filesystem::path list = unit.parent_path() / "list.txt";
    {
        std::ofstream f(list);
        for (int i = 0; i < times; ++i)
            f << "file '" << unit.string() << "'\n";
    }
    return ffmpeg({"-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy", "-f", format,
                   out.string()});
}

// `folder` as the tools folder, with Debian's ffmpeg and ffprobe (and yt-dlp when `ytdlp`)
// through the environment overrides.
inline std::filesystem::path debian_tools(const std::filesystem::path& folder, bool ytdlp = false)
{
    ::setenv("KAVRE_FFMPEG", "/usr/bin/ffmpeg", 0);
    ::setenv("KAVRE_FFPROBE", "/usr/bin/ffprobe", 0);
    if (ytdlp)
        ::setenv("KAVRE_YTDLP", "/usr/bin/yt-dlp", 1);
    return folder;
}

// The pictures and sound frames of a media file's streams, every stream of a kind added up, and
// the codec of its first picture stream. `read` is false when ffprobe failed.
struct MediaCount {
    std::uint64_t pictures = 0;
    std::uint64_t sound = 0;
    std::string picture_codec;
    bool read = false;

    [[nodiscard]] bool operator==(const MediaCount&) const = default;
};

// How `count_media` counts: the packets ffprobe's demux reads (quick; one a frame in a file
// ffmpeg made), or the frames its decoders make of them (a packet that doesn't decode counts
// nothing).
enum class CountBy { Packets, Frames };

// The pictures and sound frames of `media` by Debian's ffprobe.
inline MediaCount count_media(const std::filesystem::path& media, CountBy by)
{
    const bool frames = by == CountBy::Frames;
    const std::string counted = frames ? "nb_read_frames" : "nb_read_packets";
    Command cmd("/usr/bin/ffprobe", {"-v", "error", frames ? "-count_frames" : "-count_packets",
                                     "-show_entries", "stream=codec_type,codec_name," + counted,
                                     "-of", "flat", "file:" + media.string()});
    auto done = run_output_blocking(std::move(cmd), std::chrono::minutes(10));
    MediaCount count;
    if (!done || !done->status.success())
        return count;
    count.read = true;
    // "streams.stream.<n>.codec_name" and ".codec_type" come before the same stream's count; the
    // lines of an MPEG-TS file's programs, which name the same streams again, begin otherwise.
    std::string kind;
    std::string codec;
    std::istringstream lines(done->out);
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (!line.starts_with("streams.stream.") || equals == std::string::npos)
            continue;
        std::string value = line.substr(equals + 1);
        if (value.size() >= 2 && value.front() == '"')
            value = value.substr(1, value.size() - 2);
        const std::string key = line.substr(0, equals);
        if (key.ends_with(".codec_name")) {
            codec = value;
        } else if (key.ends_with(".codec_type")) {
            kind = value;
        } else if (key.ends_with("." + counted) && value != "N/A") {
            const std::uint64_t n = std::strtoull(value.c_str(), nullptr, 10);
            if (kind == "video") {
                count.pictures += n;
                if (count.picture_codec.empty())
                    count.picture_codec = codec;
            } else if (kind == "audio") {
                count.sound += n;
            }
        }
    }
    return count;
}

} // namespace kavre::bench
