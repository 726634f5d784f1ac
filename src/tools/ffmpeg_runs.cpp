// The ffmpeg and ffprobe children: a media file's length, a thumbnail, an error-output tail.
#include "tools/ffmpeg_runs.hpp"

#include "app/timeout.hpp"
#include "app/utf8.hpp"
#include "tools/tool_paths.hpp"

#include <deque>

#include <fmt/format.h>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// Error lines longer than this come in pieces, each kept as a line of its own: ffmpeg's lines
// are short, and the pieces bound what 40 kept lines can cost.
constexpr std::size_t kStderrPieceBytes = 16 * 1024;

} // namespace

Task<Result<double>> probe_duration(fs::path ffprobe, fs::path media)
{
    // Not tagged with the parent id: a probe is short and ends by itself.
    Command cmd(std::move(ffprobe), {"-v", "error", "-show_entries", "format=duration", "-of",
                                     "default=nw=1:nk=1", ffmpeg_file_argument(media)});
    cmd.in = Stdio::Null;
    auto output = co_await run_output(std::move(cmd), kProbeTimeLimit);
    if (!output)
        co_return std::move(output).error();
    co_return parse_probe_duration(utf8_lossy(output->out));
}

Task<Status> make_thumbnail(fs::path ffmpeg, fs::path video, fs::path picture,
                            double length_seconds)
{
    Command cmd(std::move(ffmpeg),
                {"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-ss",
                 thumbnail_seek_text(length_seconds), "-i", ffmpeg_file_argument(video),
                 "-frames:v", "1", "-vf", "scale=640:-2", "-q:v", "4", "-update", "1",
                 ffmpeg_file_argument(picture)});
    cmd.in = Stdio::Null;
    cmd.out = Stdio::Inherit;
    cmd.err = Stdio::Inherit;
    tag_parent_pid(cmd);
    auto child = co_await spawn(std::move(cmd));
    if (!child)
        co_return std::move(child).error();
    auto status = co_await with_timeout(child->wait(), kThumbnailTimeLimit);
    if (!status) {
        child->kill();
        (void)co_await child->wait();
        co_return box_io_error_text(
            fmt::format("ffmpeg timed out after {} s", kThumbnailTimeLimit.count()));
    }
    if (!status->success())
        co_return box_text_error("couldn't make a thumbnail");
    // By reference: the path lives in this frame until the awaited job ends, and blocking()
    // built with GCC 12 destroys a job whose captures own memory twice.
    const bool written = co_await blocking([&picture] { return path_exists(picture); });
    if (!written)
        co_return box_text_error("couldn't make a thumbnail");
    co_return Status{};
}

Task<std::string> collect_stderr_lines(PipeReader err, StderrLines keep)
{
    std::deque<std::string> kept;
    while (auto line = co_await err.read_line(kStderrPieceBytes)) {
        if (line->ends_with('\r'))
            line->pop_back();
        if (kept.size() == kStderrLinesKept) {
            if (keep == StderrLines::First)
                continue;
            kept.pop_front();
        }
        kept.push_back(utf8_lossy(*line));
    }
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0)
            out += '\n';
        out += kept[i];
    }
    co_return out;
}

} // namespace kavre
