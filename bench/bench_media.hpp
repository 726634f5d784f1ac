#pragma once
// What the benchmarks that make and cut media share: programs run to their end with their errors
// shown, Debian's ffmpeg run quietly, and a tools folder that points at Debian's programs.

#include "app/process.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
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

} // namespace kavre::bench
