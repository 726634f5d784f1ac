// The ffmpeg and ffprobe children: a media file's length, a thumbnail.
#include "tools/ffmpeg_runs.hpp"

#include "app/timeout.hpp"
#include "app/utf8.hpp"
#include "tools/tool_paths.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

namespace kavre {

namespace fs = std::filesystem;

Task<Result<double>> probe_duration(fs::path ffprobe, fs::path media, std::optional<int> fd3)
{
    // Not tagged with the parent id: a probe is short and ends by itself.
    FfmpegRun run{std::move(ffprobe), length_probe_args(media)};
    run.fd3 = fd3;
    auto output = co_await run_ffmpeg_output(std::move(run), kProbeTimeLimit);
    if (!output)
        co_return std::move(output).error();
    co_return parse_probe_duration(utf8_lossy(output->out));
}

namespace {

// The thumbnail run of `run` to its end, within its time limit: whether it exited with 0.
Task<Result<bool>> run_thumbnail(FfmpegRun run)
{
    run.out = Stdio::Inherit;
    run.err = Stdio::Inherit;
    run.tag_parent = true;
    auto child = co_await start_ffmpeg(std::move(run));
    if (!child)
        co_return std::move(child).error();
    auto status = co_await with_timeout(child->wait(), kThumbnailTimeLimit);
    if (!status) {
        child->kill();
        (void)co_await child->wait();
        co_return box_io_error_text(
            fmt::format("ffmpeg timed out after {} s", kThumbnailTimeLimit.count()));
    }
    co_return status->success();
}

} // namespace

Task<Status> make_thumbnail_into(fs::path ffmpeg, fs::path video, int picture,
                                 double length_seconds, ChildPriority priority)
{
    FfmpegRun run{std::move(ffmpeg),
                  thumbnail_into_args(video, fs::path(kFd3Output), length_seconds)};
    run.fd3 = picture;
    run.priority = priority;
    auto ran = co_await run_thumbnail(std::move(run));
    if (!ran)
        co_return std::move(ran).error();
    struct stat st {};
    if (!*ran || ::fstat(picture, &st) != 0 || st.st_size == 0)
        co_return box_text_error("couldn't make a thumbnail");
    co_return Status{};
}

Task<Status> make_thumbnail(fs::path ffmpeg, fs::path video, fs::path picture,
                            double length_seconds)
{
    FfmpegRun run{std::move(ffmpeg), thumbnail_args(video, picture, length_seconds)};
    // A cut's thumbnail gives way to the captures, as the cut does.
    run.priority = ChildPriority::Background;
    auto ran = co_await run_thumbnail(std::move(run));
    if (!ran)
        co_return std::move(ran).error();
    if (!*ran)
        co_return box_text_error("couldn't make a thumbnail");
    // By reference: the path lives in this frame until the awaited job ends, and blocking()
    // built with GCC 12 destroys a job whose captures own memory twice.
    const bool written = co_await blocking([&picture] { return path_exists(picture); });
    if (!written)
        co_return box_text_error("couldn't make a thumbnail");
    co_return Status{};
}

} // namespace kavre
