/*
 * Puts a recording's marks into an already joined video as chapters. The chapter text is written
 * first, ffmpeg then copies the video with it into a second file, and a rename puts that file at
 * the video's name. Each step runs only when the one before it succeeded, and both side files are
 * removed at the end either way.
 */
#include "finishing/finishing_chapters.hpp"

#include "finishing/finishing_ffmpeg.hpp"
#include "library/finishing_files.hpp"
#include "library/names.hpp"
#include "tools/ffmpeg_args.hpp"
#include "tools/ffmpeg_runner.hpp"

#include <cerrno>
#include <cstdio>

namespace kavre::finishing {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> chapters_copy_args(const fs::path& video, const fs::path& chapters)
{
    FfmpegArgs args;
    // The video is input 0 and the chapter text input 1, so the order of these two calls decides
    // what the map numbers below mean.
    args.quiet().progress_to_stdout().input(video).add({"-f", "ffmetadata"}).input(chapters);
    args.add({"-map", "0", "-map_metadata", "0", "-map_chapters", "1"}).stream_copy();
    args.add({"-movflags", "+faststart", "-f", "mp4"}).output(fs::path(kFd3Output));
    return args.take();
}

} // namespace

Task<Status> add_mark_chapters(fs::path ffmpeg, fs::path converting, std::vector<Mark> marks,
                               double video_secs)
{
    if (marks.empty())
        co_return Status{};
    const fs::path chapters = path_with_suffix(converting, ".chapters.txt");
    const fs::path copy = path_with_suffix(converting, ".chapters.mp4");
    auto write = [chapters, text = marks_chapters_text(marks, video_secs)] {
        return write_own_file(chapters, text);
    };
    Status done = co_await blocking(std::move(write));
    if (done) {
        auto run = run_finishing_ffmpeg(ffmpeg, copy, chapters_copy_args(converting, chapters),
                                        video_secs, nullptr);
        done = co_await std::move(run);
    }
    if (done) {
        auto place = [copy, converting]() -> Status {
            if (std::rename(copy.c_str(), converting.c_str()) != 0)
                return box_io_error(errno);
            return {};
        };
        done = co_await blocking(std::move(place));
    }
    // After a successful rename nothing is left at `copy`, and removal ignores a missing file, so
    // `done` keeps the outcome.
    std::vector<fs::path> made{chapters, copy};
    co_await remove_quietly(std::move(made));
    co_return done;
}

} // namespace kavre::finishing
