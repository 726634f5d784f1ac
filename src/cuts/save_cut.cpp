#include "cuts/save_cut.hpp"

#include "app/files.hpp"
#include "cuts/cut_pictures.hpp"
#include "cuts/exact_join.hpp"
#include "cuts/matroska_cues.hpp"
#include "cuts/mp4_front_index.hpp"
#include "cuts/own_video.hpp"
#include "cuts/part_slice.hpp"
#include "library/names.hpp"
#include "tools/ffmpeg_args.hpp"
#include "tools/ffmpeg_runs.hpp"
#include "tools/number_text.hpp"
#include "tools/tool_paths.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// A keyframe this little after the start counts as on it: times are written with six decimals.
constexpr double kCopyStartSlack = 0.001;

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

// Writes a list for ffmpeg's concat demuxer, off the run time's threads.
Task<Status> write_list(fs::path path, std::string text)
{
    auto work = [path = std::move(path), text = std::move(text)] {
        return write_fresh_file(path, text);
    };
    co_return co_await blocking(std::move(work));
}

// The keyframe at or before `start` (the first one when none is), where a fast cut's copy
// starts. A Matroska work file (every fetched window is one) lists its keyframes in its cues, read
// in a moment; ffprobe, whose start alone costs half the copy, reads the packets of any other.
Task<Result<std::optional<double>>> fast_cut_keyframe(fs::path tools, fs::path work_file,
                                                      double start)
{
    auto read = [work_file] { return read_matroska_keyframes(work_file); };
    auto cues = co_await blocking(std::move(read));
    if (!cues)
        co_return co_await find_copy_keyframe(std::move(tools), std::move(work_file), start);
    std::vector<VideoPacket> keys;
    keys.reserve(cues->size());
    for (double t : *cues)
        keys.push_back({t, true});
    co_return copy_start_keyframe(keys, start, true);
}

// A cut made and placed at its target, and whether any of it was re-encoded.
struct MadeCut {
    bool reencoded = false;
    PlacedVideo video;
};

// A stream copy of [from, end] from the keyframe `from` (or the start itself in a file without
// keyframes), with its sound.
Task<Result<MadeCut>> fast_cut(fs::path tools, fs::path work_file, fs::path target,
                               CutProgress progress, double from, double end)
{
    fs::path temporary = path_with_suffix(target, ".part.mp4");
    std::vector<std::string> args = fast_cut_args(work_file, fs::path(kFd3Output), from, end);
    fs::path ffmpeg = ffmpeg_path(tools);
    auto run = co_await run_ffmpeg_into_own(std::move(ffmpeg), std::move(args), std::move(progress),
                                            end - from, temporary);
    if (!run) {
        remove_quietly(temporary);
        co_return std::move(run).error();
    }
    // Saved only as the file ffmpeg wrote, with a length, at the target's name.
    auto place = [temporary, target, file = *run] {
        return rename_own_video(temporary, target, file);
    };
    Result<PlacedVideo> placed = co_await blocking(std::move(place));
    if (!placed) {
        remove_quietly(temporary);
        co_return box_error_with_formatted_context("couldn't save the cut",
                                                   std::move(placed).error());
    }
    co_return MadeCut{false, std::move(*placed)};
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

// The edges of an exact cut re-encoded side by side, each holding the work file's pictures of
// its span [from, to) with their own times, in an MP4 counting time as the work file does when
// `timescale` is given; their files, or the first one's failure (with both removed). Each read
// begins a quarter of a frame before its first picture and lasts a quarter of a frame less than its
// span, so that a picture time a little off the frame rate stays on its side of either bound,
// whether ffmpeg counts the length from the seek or from the first picture.
Task<Result<EdgeFiles>> make_exact_edges(fs::path ffmpeg, fs::path work_file, fs::path folder,
                                         ExactPlan plan, std::vector<std::string> encoder,
                                         double frame, std::optional<int> timescale,
                                         std::shared_ptr<PiecesProgress> shared)
{
    using namespace asio::experimental::awaitable_operators;
    EdgeFiles files;
    std::array<std::optional<Task<Status>>, 2> runs;
    // Each edge is a file made for it, written through the program's descriptor of it.
    std::array<std::optional<OwnOutput>, 2> outputs;
    const std::pair<std::size_t, const std::optional<PieceRange>*> edges[] = {{0, &plan.head},
                                                                              {2, &plan.tail}};
    for (const auto& edge : edges) {
        const std::size_t n = edge.first;
        if (!edge.second->has_value())
            continue;
        const PieceRange piece = **edge.second;
        fs::path file = folder / fmt::format("piece{}.{}", n, timescale ? "mp4" : "ts");
        auto make = [file] { return make_own_output(file); };
        Result<OwnOutput> own = co_await blocking(std::move(make));
        if (!own) {
            for (const auto* f : {&files.head, &files.tail})
                if (*f)
                    remove_quietly(**f);
            co_return std::move(own).error();
        }
        const fs::path through = descriptor_path(own->fd.get());
        outputs[n / 2] = std::move(*own);
        const double d = piece.to - piece.from;
        auto args = exact_edge_args(work_file, piece.from - frame / 4, d - frame / 4, encoder,
                                    through, timescale);
        CutProgress made = [shared, n, d](double x) { shared->report(n, x * d); };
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

// Sound codecs an MP4 holds as they are; any other is made AAC by the join.
bool mp4_holds_sound(const Probe& probe)
{
    static constexpr std::array<std::string_view, 8> kHeld = {"aac",  "mp3",  "mp2",  "ac3",
                                                              "eac3", "opus", "flac", "alac"};
    for (const auto& s : probe.streams) {
        if (!s.codec_type || *s.codec_type != "audio")
            continue;
        if (!s.codec_name || std::ranges::find(kHeld, *s.codec_name) == kHeld.end())
            return false;
    }
    return true;
}

// The time base of the work file's pictures as a whole number of ticks a second, when its
// pictures can be copied into a join beside re-encoded ones: they are its first stream (the
// join's list takes its stream layout from the work file, and an edge holds one stream) and
// count time in 1/N s, a unit an MP4 can keep.
std::optional<int> copy_timescale(const Probe& probe)
{
    if (probe.streams.empty() || probe.streams.front().codec_type != "video")
        return std::nullopt;
    const auto& base = probe.streams.front().time_base;
    if (!base || !base->starts_with("1/"))
        return std::nullopt;
    int n = 0;
    const char* text = base->data() + 2;
    const char* end = base->data() + base->size();
    auto [stop, ec] = std::from_chars(text, end, n);
    if (ec != std::errc() || stop != end || n <= 0)
        return std::nullopt;
    return n;
}

// Joins an exact cut that has a copied middle into `temporary`, in one read of one list: the
// edges' pictures, the work file's from K1 to K2, and every sound stream of the work file whole
// from the cut's start to its end, so that the sound has no junction at all. The list lays every
// piece on the cut's clock; the join's packet filters drop what the work file's entry reads
// outside the middle (pictures) and before the start (sound).
Task<Status> join_copied_middle(fs::path ffmpeg, fs::path work_file, fs::path folder,
                                ExactPlan plan, EdgeFiles edges, double start, double end,
                                double frame, int timescale, bool sound_copied,
                                CutProgress progress, fs::path temporary)
{
    const PieceRange middle = *plan.middle;
    const double first = plan.head ? plan.head->from : middle.from;
    // The clock starts at the start, or at the first picture when that lies before it: the sound
    // starts with its first packet at or after the earlier of the two.
    CopyJoinTimes times;
    times.origin = std::min(start, first);
    if (plan.head)
        times.head_first = plan.head->from;
    times.k1 = middle.from;
    times.k2 = middle.to;
    times.tail = plan.tail.has_value();
    times.end = end;
    times.frame = frame;
    auto text = exact_copy_list(work_file, edges.head, edges.tail, times);
    if (!text)
        co_return std::move(text).error();
    const fs::path list = folder / "pieces.txt";
    auto written = co_await write_list(list, std::move(text).value());
    if (!written)
        co_return std::move(written).error();
    const double stop = plan.tail ? plan.tail->to : middle.to;
    ExactCopyJoin join{list, exact_copy_picture_filter(times), timescale, sound_copied};
    // The join keeps its input's times, so its progress counts the pictures it has written.
    co_return co_await run_ffmpeg_counting_frames(std::move(ffmpeg),
                                                  exact_copy_join_args(join, temporary),
                                                  std::move(progress), (stop - first) / frame);
}

// Joins an exact cut re-encoded whole into `temporary`: its pictures, laid from their first, and
// every sound stream from the work file over the cut's span.
Task<Status> join_reencoded(fs::path ffmpeg, fs::path work_file, fs::path folder, PieceRange head,
                            fs::path head_file, bool sound_copied, CutProgress progress,
                            fs::path temporary)
{
    const fs::path list = folder / "pieces.txt";
    auto text = write_ffconcat_entries({{head_file, std::nullopt, std::nullopt, std::nullopt}});
    if (!text)
        co_return std::move(text).error();
    auto written = co_await write_list(list, std::move(text).value());
    if (!written)
        co_return std::move(written).error();
    const double seconds = head.to - head.from;
    ExactJoin join{list, work_file, head.from, seconds, sound_copied};
    co_return co_await run_ffmpeg_with_progress(std::move(ffmpeg), exact_join_args(join, temporary),
                                                std::move(progress), seconds);
}

// `copy_from` is where a stream copy of the span starts: the sound of a file without pictures
// is cut by one.
Task<Result<MadeCut>> exact_cut(fs::path tools, fs::path work_file, fs::path target,
                                CutProgress progress, double start, double end, double copy_from)
{
    using namespace asio::experimental::awaitable_operators;
    auto probed = co_await probe_media_and_rate(tools, work_file);
    auto& probe = probed.probe;
    const auto& measured = probed.rate;
    if (!probe)
        co_return std::move(probe).error();
    const ProbeStream* video = video_stream(*probe);
    // Sound alone is cut to the packet by a copy.
    if (!video)
        co_return co_await fast_cut(std::move(tools), std::move(work_file), std::move(target),
                                    std::move(progress), copy_from, end);
    FrameRate fps = measured ? *measured : declared_frame_rate(*probe);
    const double frame = 1 / fps.value;
    std::string codec = video->codec_name ? *video->codec_name : std::string();
    fs::path ffmpeg = ffmpeg_path(tools);
    // The encoder list is asked once per ffmpeg, so this is quick after the first cut.
    auto encoder = co_await h264_encoder_args(ffmpeg, reencode_bit_rate(*probe));
    // Only an H.264 source keeps a copied middle, so only its keyframes are looked for.
    const std::optional<int> timescale = copy_timescale(*probe);
    auto layout = co_await find_cut_layout(tools, work_file, start, end, fps.value,
                                           codec == "h264" && timescale.has_value());
    if (!layout)
        co_return std::move(layout).error();
    if (!layout->pictures)
        co_return box_formatted_error(
            fmt::format("the video has no picture between {} and {}", secs3(start), secs3(end)));
    const CutKeyframes keyframes = layout->keyframes;
    ExactPlan plan = plan_on_pictures(keyframes, *layout->pictures, start, end, fps.value);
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
    const std::optional<int> edge_timescale = plan.middle ? timescale : std::nullopt;
    auto edges = co_await make_exact_edges(ffmpeg, work_file, folder, plan, std::move(encoder_args),
                                           frame, edge_timescale, shared);
    if (!edges)
        co_return std::move(edges).error();
    const EdgeFiles made = *edges;
    CutProgress join_progress = [progress, edge_share](double x) {
        if (progress)
            progress(edge_share + (1 - edge_share) * x);
    };
    const bool sound_copied = mp4_holds_sound(*probe);
    // The join writes a file made for it, through the program's descriptor of it, never through
    // the temporary's name; the index is moved through it too.
    auto make = [temporary] { return make_own_output(temporary); };
    Result<OwnOutput> own = co_await blocking(std::move(make));
    Status joined;
    if (!own)
        joined = own.error().clone();
    const fs::path output = own ? descriptor_path(own->fd.get()) : temporary;
    if (joined && plan.middle)
        joined = co_await join_copied_middle(ffmpeg, work_file, folder, plan, std::move(*edges),
                                             start, end, frame, *timescale, sound_copied,
                                             std::move(join_progress), output);
    else if (joined)
        joined = co_await join_reencoded(ffmpeg, work_file, folder, *plan.head, *made.head,
                                         sound_copied, std::move(join_progress), output);
    if (joined) {
        // The join wrote the index last; it goes to the front without the span being copied
        // again.
        auto to_front = [fd = own->fd.get(), temporary] {
            return move_mp4_index_to_front_of(fd, temporary);
        };
        joined = co_await blocking(std::move(to_front));
    }
    for (const auto* f : {&made.head, &made.tail})
        if (*f)
            remove_quietly(**f);
    remove_quietly(folder / "pieces.txt");
    if (!joined) {
        remove_quietly(temporary);
        co_return std::move(joined).error();
    }
    // Saved only as the file the join wrote, with a length, at the target's name.
    auto place = [temporary, target, file = own->file] {
        return rename_own_video(temporary, target, file);
    };
    Result<PlacedVideo> placed = co_await blocking(std::move(place));
    if (!placed) {
        remove_quietly(temporary);
        co_return box_error_with_formatted_context("couldn't save the cut",
                                                   std::move(placed).error());
    }
    co_return MadeCut{reencoded, std::move(*placed)};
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

Task<Result<CutStart>> find_cut_start(fs::path tools, fs::path work_file, double start, double end,
                                      double timeline_start)
{
    // The copy starts on the keyframe at or before the start; a file that holds none there
    // shows nothing before its first keyframe.
    auto key = co_await fast_cut_keyframe(std::move(tools), std::move(work_file), start);
    if (!key)
        co_return std::move(key).error();
    CutStart found{key->value_or(start), std::nullopt};
    if (*key && **key > start + kCopyStartSlack) {
        if (**key >= end - kCopyStartSlack)
            co_return box_formatted_error(no_picture_in_span_text(timeline_start + **key));
        // Whether the pictures before the keyframe can't be decoded or aren't there at all, the
        // cut is shorter than asked.
        if (**key > start + kLateStartSecs)
            found.late_start = **key;
    }
    co_return found;
}

Task<Result<SavedCut>> save_cut(fs::path tools, fs::path work_file, fs::path target,
                                CutProgress progress, double start, double end, CutMode mode)
{
    auto from = co_await find_cut_start(tools, work_file, start, end);
    if (!from)
        co_return std::move(from).error();
    co_return co_await save_cut_from(std::move(tools), std::move(work_file), std::move(target),
                                     std::move(progress), start, end, mode, *from);
}

Task<Result<SavedCut>> save_cut_from(fs::path tools, fs::path work_file, fs::path target,
                                     CutProgress progress, double start, double end, CutMode mode,
                                     CutStart from)
{
    SavedCut saved;
    saved.late_start = from.late_start;
    Result<MadeCut> made = box_text_error("not cut");
    if (mode == CutMode::Fast)
        made = co_await fast_cut(std::move(tools), std::move(work_file), std::move(target),
                                 std::move(progress), from.copy_from, end);
    else
        made = co_await exact_cut(std::move(tools), std::move(work_file), std::move(target),
                                  std::move(progress), saved.late_start.value_or(start), end,
                                  from.copy_from);
    if (!made)
        co_return std::move(made).error();
    saved.reencoded = made->reencoded;
    saved.video = std::move(made->video);
    co_return saved;
}

} // namespace kavre
