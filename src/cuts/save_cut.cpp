#include "cuts/save_cut.hpp"

#include "app/files.hpp"
#include "cuts/mp4_front_index.hpp"
#include "library/names.hpp"
#include "tools/ffmpeg_runs.hpp"
#include "tools/number_text.hpp"
#include "tools/tool_paths.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>

namespace kavre {

namespace fs = std::filesystem;

namespace {

std::optional<double> number_of(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    return read_decimal(*text);
}

const ProbeStream* video_stream(const Probe& probe)
{
    for (const auto& s : probe.streams) {
        if (s.codec_type && *s.codec_type == "video")
            return &s;
    }
    return nullptr;
}

Status rename_into_place(const fs::path& temporary, const fs::path& target)
{
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec)
        return box_error_with_formatted_context("couldn't save the cut", box_io_error(ec));
    return Status{};
}

// Writes a list for ffmpeg's concat demuxer, off the run time's threads.
Task<Status> write_list(fs::path path, std::string text)
{
    auto work = [path = std::move(path), text = std::move(text)]() -> Status {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out)
            return box_io_error(errno != 0 ? errno : EIO);
        return Status{};
    };
    co_return co_await blocking(std::move(work));
}

Task<Result<bool>> fast_cut(fs::path tools, fs::path work_file, fs::path target,
                            CutProgress progress, double start, double end)
{
    fs::path temporary = path_with_suffix(target, ".part.mp4");
    std::vector<std::string> args = fast_cut_args(work_file, temporary, start, end);
    fs::path ffmpeg = ffmpeg_path(tools);
    auto run = co_await run_ffmpeg_with_progress(std::move(ffmpeg), std::move(args),
                                                 std::move(progress), end - start);
    if (!run) {
        remove_quietly(temporary);
        co_return std::move(run).error();
    }
    auto renamed = rename_into_place(temporary, target);
    if (!renamed)
        co_return std::move(renamed).error();
    co_return false;
}

// The progress of pieces made side by side: each piece reports the seconds it has made.
class PiecesProgress {
public:
    PiecesProgress(CutProgress progress, double span) : progress_(std::move(progress)), span_(span)
    {
    }

    void report(std::size_t piece, double seconds_made)
    {
        if (!progress_)
            return;
        double total = 0;
        {
            std::lock_guard lock(mutex_);
            made_[piece] = seconds_made;
            for (double d : made_)
                total += d;
        }
        progress_(total / span_ * 0.95);
    }

private:
    CutProgress progress_;
    double span_;
    std::mutex mutex_;
    std::array<double, 3> made_{};
};

Task<Status> nothing_to_make()
{
    co_return Status{};
}

// The re-encoded edges of an exact cut (either may be missing), each a file of its own.
struct EdgeFiles {
    std::optional<fs::path> head;
    std::optional<fs::path> tail;
};

// The edges of an exact cut re-encoded from their keyframe-free spans, side by side; their
// files, or the first one's failure (with both removed).
Task<Result<EdgeFiles>> make_exact_edges(fs::path ffmpeg, fs::path work_file, fs::path folder,
                                         ExactPlan plan, std::vector<std::string> encoder,
                                         FrameRate fps, std::shared_ptr<PiecesProgress> shared)
{
    using namespace asio::experimental::awaitable_operators;
    EdgeFiles files;
    std::array<std::optional<Task<Status>>, 2> runs;
    const std::pair<std::size_t, const std::optional<PieceRange>*> edges[] = {{0, &plan.head},
                                                                              {2, &plan.tail}};
    for (const auto& [n, range] : edges) {
        if (!range->has_value())
            continue;
        const PieceRange piece = **range;
        fs::path file = folder / fmt::format("piece{}.ts", n);
        const double d = piece.to - piece.from;
        auto args = exact_edge_args(work_file, piece.from, d, encoder, fps.text, file);
        const std::size_t part = n; // a lambda can't capture a structured binding in clang 14
        CutProgress made = [shared, part, d](double x) { shared->report(part, x * d); };
        runs[n / 2] = run_ffmpeg_with_progress(ffmpeg, std::move(args), std::move(made), d);
        (n == 0 ? files.head : files.tail) = std::move(file);
    }
    auto take = [&](std::size_t i) { return runs[i] ? std::move(*runs[i]) : nothing_to_make(); };
    // Named awaitables and std::get, not temporaries and structured bindings: GCC 12 can
    // destroy a temporary of a co_await's expression twice.
    Task<Status> head = take(0);
    Task<Status> tail = take(1);
    auto made_both = co_await (std::move(head) && std::move(tail));
    for (Status* made : {&std::get<0>(made_both), &std::get<1>(made_both)}) {
        if (made->ok())
            continue;
        for (const auto* f : {&files.head, &files.tail})
            if (*f)
                remove_quietly(**f);
        co_return std::move(*made).error();
    }
    co_return files;
}

// Joins an exact cut into `temporary`. A copied middle goes straight from the work file into
// the join through a pipe, so its bytes are copied once: it starts on K1 itself ("-ss" would
// step back before a file with reordered frames and copy the whole group of pictures before K1
// as well; the concat demuxer seeks to the inpoint as given, 1 ms past K1, so that a keyframe
// time printed rounded down still lands on K1), and "-t" ends it half a frame before K2.
Task<Status> join_exact_cut(fs::path ffmpeg, fs::path ffprobe, fs::path work_file, fs::path folder,
                            ExactPlan plan, EdgeFiles edges, FrameRate fps, CutProgress progress,
                            double span, fs::path temporary)
{
    const fs::path list = folder / "pieces.txt";
    if (!plan.middle) {
        auto text = write_ffconcat({*edges.head});
        if (!text)
            co_return std::move(text).error();
        auto written = co_await write_list(list, std::move(text).value());
        if (!written)
            co_return std::move(written).error();
        co_return co_await run_ffmpeg_with_progress(
            std::move(ffmpeg), concat_join_args(list, temporary), std::move(progress), span);
    }
    const PieceRange middle = *plan.middle;
    const fs::path middle_list = folder / "piece1.ffconcat";
    auto middle_text = write_ffconcat_range(work_file, middle.from + 0.001, middle.to);
    if (!middle_text)
        co_return std::move(middle_text).error();
    auto text = write_ffconcat_around_pipe(edges.head, edges.tail);
    if (!text)
        co_return std::move(text).error();
    auto middle_written = co_await write_list(middle_list, std::move(middle_text).value());
    if (!middle_written) {
        remove_quietly(middle_list);
        co_return std::move(middle_written).error();
    }
    auto written = co_await write_list(list, std::move(text).value());
    if (!written) {
        remove_quietly(middle_list);
        co_return std::move(written).error();
    }
    // Without the sound stored ahead of K1, the middle starts on its first picture, and the
    // join places that picture right after the head's last.
    const int leading_audio = co_await count_leading_audio(std::move(ffprobe), middle_list);
    const double d = middle.to - middle.from - 0.5 / fps.value;
    auto joined = co_await run_ffmpeg_piped(
        std::move(ffmpeg), exact_middle_to_pipe_args(middle_list, d, leading_audio),
        piped_join_args(list, temporary), std::move(progress), span);
    remove_quietly(middle_list);
    if (!joined)
        co_return joined;
    // The join wrote the index last; it goes to the front without the span being copied again.
    auto to_front = [temporary] { return move_mp4_index_to_front(temporary); };
    co_return co_await blocking(std::move(to_front));
}

// The re-encoded edges of an exact cut laid on the work file's pictures. The edges' frame rate
// ("-r") lays pictures on a grid that starts where the edge does: a head begun between two
// pictures can put the first in a slot of its own or hold K1's picture as its last, which the
// middle shows again. So the head begins a quarter of a frame before the first picture at or
// after `start` (a picture's time a little off the frame rate stays inside) and its length is
// that of its pictures less a millisecond (lengths are written in milliseconds, and rounding up
// would let in the slot K1 fills). The tail begins on K2, a picture. ffmpeg writes nothing at all
// for an edge of one or two pictures ended by "-t", so a shorter edge reaches out to hold three:
// the cut then begins or ends a picture or two beyond the range. A head without any picture
// before K1 goes.
void lay_edges_on_pictures(ExactPlan& plan, double start, double end, double fps)
{
    if (!plan.middle)
        return;
    constexpr double kFewestPictures = 3;
    const double frame = 1 / fps;
    if (plan.head) {
        const double k1 = plan.middle->from;
        // A thousandth of a frame of slack for a time written rounded.
        double pictures = std::floor((k1 - start) * fps + 1e-3);
        if (pictures >= 1) {
            pictures = std::max(pictures, kFewestPictures);
            const double from = k1 - pictures * frame - frame / 4;
            plan.head = PieceRange{from, from + pictures * frame - 0.001};
        } else {
            plan.head.reset();
        }
    }
    if (plan.tail) {
        const double k2 = plan.tail->from;
        if (std::ceil((end - k2) * fps - 1e-3) < kFewestPictures)
            plan.tail = PieceRange{k2, k2 + kFewestPictures * frame - 0.001};
    }
}

Task<Result<bool>> exact_cut(fs::path tools, fs::path work_file, fs::path target,
                             CutProgress progress, double start, double end)
{
    using namespace asio::experimental::awaitable_operators;
    auto probed = co_await (probe_media(tools, work_file) && measure_frame_rate(tools, work_file));
    auto& probe = std::get<0>(probed);
    const auto& measured = std::get<1>(probed);
    if (!probe)
        co_return std::move(probe).error();
    const ProbeStream* video = video_stream(*probe);
    FrameRate fps = measured ? *measured : declared_frame_rate(*probe);
    std::string codec = video && video->codec_name ? *video->codec_name : std::string();
    fs::path ffmpeg = ffmpeg_path(tools);
    // The encoder list is asked once per ffmpeg, so this is quick after the first cut.
    auto encoder = co_await h264_encoder_args(ffmpeg, reencode_bit_rate(*probe));
    // Only an H.264 source keeps a copied middle, so only its keyframes are looked for.
    ExactPlan plan{PieceRange{start, end}, {}, {}};
    if (codec == "h264") {
        auto keyframes = co_await find_cut_keyframes(tools, work_file, start, end, fps.value);
        if (!keyframes)
            co_return std::move(keyframes).error();
        plan = plan_from_keyframes(*keyframes, start, end, fps.value);
        lay_edges_on_pictures(plan, start, end, fps.value);
    }
    if ((plan.head || plan.tail) && !encoder)
        co_return std::move(encoder).error();
    const bool reencoded = plan.head || plan.tail;

    fs::path folder = work_file.has_parent_path() ? work_file.parent_path() : fs::path(".");
    fs::path temporary = path_with_suffix(target, ".part.mp4");
    const double span = end - start;
    // The edges' progress counts the seconds they make against the whole span; the join's
    // covers the rest.
    auto shared = std::make_shared<PiecesProgress>(progress, span);
    double edge_seconds = 0;
    for (const auto* edge : {&plan.head, &plan.tail})
        if (*edge)
            edge_seconds += (*edge)->to - (*edge)->from;
    const double edge_share = span > 0 ? std::min(1.0, edge_seconds / span) * 0.95 : 0;
    // Named, not a temporary in the co_await's expression: GCC 12 can destroy those twice.
    std::vector<std::string> encoder_args =
        encoder ? std::move(*encoder) : std::vector<std::string>{};
    auto edges = co_await make_exact_edges(ffmpeg, work_file, folder, plan, std::move(encoder_args),
                                           fps, shared);
    if (!edges)
        co_return std::move(edges).error();
    const EdgeFiles made = *edges;
    CutProgress join_progress = [progress, edge_share](double x) {
        if (progress)
            progress(edge_share + (1 - edge_share) * x);
    };
    auto joined =
        co_await join_exact_cut(std::move(ffmpeg), ffprobe_path(tools), work_file, folder, plan,
                                std::move(*edges), fps, std::move(join_progress), span, temporary);
    for (const auto* f : {&made.head, &made.tail})
        if (*f)
            remove_quietly(**f);
    remove_quietly(folder / "pieces.txt");
    if (!joined) {
        remove_quietly(temporary);
        co_return std::move(joined).error();
    }
    auto renamed = rename_into_place(temporary, target);
    if (!renamed)
        co_return std::move(renamed).error();
    co_return reencoded;
}

} // namespace

ExactPlan plan_from_keyframes(const CutKeyframes& keyframes, double start, double end, double fps)
{
    ExactPlan plan;
    if (!keyframes.first || !keyframes.last) {
        plan.head = PieceRange{start, end};
        return plan;
    }
    const double e = half_frame(fps);
    const double k1 = *keyframes.first;
    const double k2 = *keyframes.last;
    if (k1 - start > e)
        plan.head = PieceRange{start, k1};
    plan.middle = PieceRange{k1, k2};
    if (end - k2 > e)
        plan.tail = PieceRange{k2, end};
    return plan;
}

ExactPlan plan_exact_pieces(const std::vector<double>& keyframes, double start, double end,
                            double fps)
{
    return plan_from_keyframes(cut_keyframes(keyframes, start, end, fps), start, end, fps);
}

std::string reencode_bit_rate(const Probe& probe)
{
    const ProbeStream* video = video_stream(probe);
    double duration = number_of(probe.format.duration).value_or(0);
    auto size = number_of(probe.format.size);
    double bits = size ? *size * 8 : 0;
    std::optional<std::string> rate_text;
    if (video && video->bit_rate)
        rate_text = video->bit_rate;
    else if (probe.format.bit_rate)
        rate_text = probe.format.bit_rate;
    auto source = number_of(rate_text);
    double rate = source ? *source : (duration > 0 ? bits / duration : 6'000'000.0);
    double wanted = rate * 1.3;
    if (std::isnan(wanted))
        return "0";
    wanted = std::clamp(wanted, 2'000'000.0, 40'000'000.0);
    return fmt::format("{}", static_cast<std::uint64_t>(wanted));
}

FrameRate declared_frame_rate(const Probe& probe)
{
    const ProbeStream* video = video_stream(probe);
    double rate = 30;
    if (video && video->r_frame_rate) {
        const std::string& text = *video->r_frame_rate;
        auto slash = text.find('/');
        auto num = number_of(text.substr(0, slash));
        auto den = slash == std::string::npos ? std::optional<double>(1.0)
                                              : number_of(text.substr(slash + 1));
        if (num && den && *num > 0 && *den > 0)
            rate = *num / *den;
    }
    return snap_frame_rate(rate);
}

Task<Result<bool>> save_cut(fs::path tools, fs::path work_file, fs::path target,
                            CutProgress progress, double start, double end, CutMode mode)
{
    if (mode == CutMode::Fast)
        co_return co_await fast_cut(std::move(tools), std::move(work_file), std::move(target),
                                    std::move(progress), start, end);
    co_return co_await exact_cut(std::move(tools), std::move(work_file), std::move(target),
                                 std::move(progress), start, end);
}

} // namespace kavre
