#include "cuts/part_slice.hpp"

#include "app/log.hpp"
#include "app/unicode.hpp"
#include "app/utf8.hpp"
#include "tools/ffmpeg_args.hpp"
#include "tools/ffmpeg_runner.hpp"
#include "tools/ffmpeg_runs.hpp"
#include "tools/number_text.hpp"
#include "tools/tool_paths.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// A keyframe this little after the wanted start counts as on it: times are written with six
// decimals, and offsets come back through sums of them.
constexpr double kOnKeyframe = 0.001;
// How far a packet read goes past the wanted start: far enough that every picture shown before
// it has come (reordered pictures lag their keyframe by far less), and that a file starting a
// little after the wanted start shows its first keyframe.
constexpr double kReadPast = 4;
// How far before the wanted start the reads look for the keyframe, in turn, before reading from
// the file's beginning: a broadcast's groups of pictures last a few seconds.
constexpr std::array<double, 3> kLookBack{4, 16, 64};
// The packets around a copy's end are read from this far before it, so that every picture
// decoded before the read is shown before the end (an encoder reorders pictures by far less),
// to this far after it, past every picture the last ones shown before the end are decoded from.
constexpr double kEndReadBefore = 2;
constexpr double kEndReadPast = 2;
// ffmpeg reads the start of its input to learn its streams' formats: 5 s of it unless told
// otherwise ("-analyzeduration"), less when 5 MB come first ("-probesize"). A copy whose keyframe
// is the file's first reads on to this far past it, and is allowed this many bytes a second:
// more than any stream a site sends carries.
constexpr double kFormatReadSecs = 5;
constexpr double kFormatReadPast = 2;
constexpr double kFormatReadBytesPerSec = 16e6;
// A copy that keeps its file's clock has ffmpeg keep jumps up to a day, the longest chunk a
// recording takes, where it closes those over 10 s by default.
constexpr int kKeptJumpSecs = 86'400;

Task<Result<std::optional<FileClock>>> probe_file_clock(fs::path tools, fs::path file)
{
    FfmpegRun probe{ffprobe_path(tools), file_clock_probe_args(file)};
    probe.priority = ChildPriority::Background;
    auto out = co_await run_ffmpeg_output(std::move(probe), kProbeTimeLimit);
    if (!out)
        co_return std::move(out).error();
    co_return parse_file_clock(utf8_lossy(out->out));
}

// The window find_copy_end reads.
PacketWindow copy_end_window(double file_start, double end)
{
    const double from = end - kEndReadBefore;
    return {from <= file_start ? std::nullopt : std::optional(from), end + kEndReadPast};
}

// The window find_copy_keyframe reads first.
PacketWindow first_copy_key_window(double target, std::optional<double> file_start)
{
    const bool from_start = target - kLookBack[0] <= file_start.value_or(0);
    return {from_start ? std::nullopt : std::optional(target - kLookBack[0]), target + kReadPast};
}

// A window's packets, out of `ahead` when it was read there.
Task<Result<std::vector<VideoPacket>>>
slice_window(fs::path tools, fs::path file, std::vector<ReadWindow> ahead, PacketWindow window)
{
    if (const auto* packets = find_read_window(ahead, window))
        co_return *packets;
    co_return co_await probe_packet_window(std::move(tools), std::move(file), window.from,
                                           window.to);
}

// find_copy_keyframe, taking the windows it reads out of `ahead` where they are there.
Task<Result<std::optional<double>>> copy_keyframe_reading(fs::path tools, fs::path file,
                                                          double target,
                                                          std::optional<double> file_start,
                                                          std::vector<ReadWindow> ahead)
{
    for (std::size_t i = 0; i <= kLookBack.size(); ++i) {
        const bool from_start =
            i == kLookBack.size() || target - kLookBack[i] <= file_start.value_or(0);
        const std::optional<double> from =
            from_start ? std::nullopt : std::optional(target - kLookBack[i]);
        auto packets = co_await slice_window(tools, file, ahead, {from, target + kReadPast});
        if (!packets)
            co_return std::move(packets).error();
        auto key = copy_start_keyframe(*packets, target, from_start);
        if (key || from_start)
            co_return key;
    }
    co_return std::nullopt;
}

// Where a copy of `file` (starting at `file_start`) ending at `end` stops; none when the packets
// there don't tell.
Task<Result<std::optional<CopyEnd>>> find_copy_end(fs::path tools, fs::path file, double file_start,
                                                   double end, std::vector<ReadWindow> ahead)
{
    const PacketWindow window = copy_end_window(file_start, end);
    const bool from_file_start = !window.from;
    auto packets =
        co_await slice_window(std::move(tools), std::move(file), std::move(ahead), window);
    if (!packets)
        co_return std::move(packets).error();
    // A seek in a file without an index may land late; a read that began near the end can't
    // tell what was decoded before it.
    if (!from_file_start && !packets->empty() && packets->front().time > end - kEndReadBefore / 2)
        co_return std::nullopt;
    co_return copy_end_pictures(*packets, end);
}

Task<Result<std::optional<CopyEnd>>> no_copy_end()
{
    co_return std::optional<CopyEnd>();
}

// What a file that shows no keyframe from its start to `from` holds from there up to `to`: its
// first keyframe there, and whether it shows any picture at all (a file of sound alone doesn't).
struct LaterKeyframe {
    bool pictures = false;
    std::optional<double> key;
};

Task<Result<LaterKeyframe>> first_keyframe_after(fs::path tools, fs::path file, double from,
                                                 double to)
{
    const std::optional<double> seek = from < to ? std::optional(from) : std::nullopt;
    auto packets = co_await probe_packet_window(tools, file, seek, to);
    if (!packets)
        co_return std::move(packets).error();
    // A seek that lands past `from` may pass over a keyframe: the read starts again at the file's
    // beginning.
    if (seek && (packets->empty() || !(packets->front().time <= from)))
        packets = co_await probe_packet_window(tools, file, std::nullopt, to);
    if (!packets)
        co_return std::move(packets).error();
    LaterKeyframe found{!packets->empty(), std::nullopt};
    for (const VideoPacket& p : *packets)
        if (p.key && p.time < to && (!found.key || p.time < *found.key))
            found.key = p.time;
    co_return found;
}

// The span from the keyframe for `target` to `target + length`; none without a keyframe. The
// reads around its start and its end run side by side; a span that reaches `file_end` (the end
// of the file's last packet, when known) keeps every picture to it without one.
Task<Result<std::optional<CopySpan>>> span_from(fs::path tools, fs::path file, double file_start,
                                                std::optional<double> file_end, double target,
                                                double length)
{
    using namespace asio::experimental::awaitable_operators;
    const double end = target + length;
    // The first reads of both ends come out of one ffprobe run.
    const bool reads_end = !(file_end && end >= *file_end);
    std::vector<PacketWindow> first{first_copy_key_window(target, file_start)};
    if (reads_end)
        first.push_back(copy_end_window(file_start, end));
    auto read = co_await probe_packet_windows(tools, file, first);
    if (!read)
        co_return std::move(read).error();
    std::vector<ReadWindow> ahead;
    for (std::size_t i = 0; i < first.size(); ++i)
        ahead.push_back(ReadWindow{first[i], std::move((*read)[i])});
    // Named, not temporaries in the co_await's expression: GCC 12 can destroy those twice.
    auto start_read = copy_keyframe_reading(tools, file, target, file_start, ahead);
    auto end_read =
        reads_end ? find_copy_end(tools, file, file_start, end, std::move(ahead)) : no_copy_end();
    auto both = co_await (std::move(start_read) && std::move(end_read));
    auto& key = std::get<0>(both);
    auto& stop = std::get<1>(both);
    if (!key)
        co_return std::move(key).error();
    if (!stop)
        co_return std::move(stop).error();
    if (!*key) {
        // No keyframe from the file's start to a little past the target: the first one comes
        // later, or none does before the end. Every picture before it is made from pictures the
        // file lacks, so the copy starts on it, or holds no whole picture.
        auto later = co_await first_keyframe_after(tools, file, target + kReadPast, end);
        if (!later)
            co_return std::move(later).error();
        if (!later->pictures) {
            log_warn("no picture to copy {} from at {:.3f}; copying from the time itself",
                     file.filename().string(), target);
            co_return std::nullopt;
        }
        *key = later->key.value_or(end);
    }
    CopySpan span{**key, std::max(end, **key), *stop, target, 0};
    if (span.from > target + kOnKeyframe)
        span.lead = span.from - file_start;
    if (span.end && !(span.end->last >= span.from))
        span.end.reset();
    co_return span;
}

} // namespace

bool starts_past_its_end(const CopySpan& span)
{
    return span.from >= span.to - kOnKeyframe;
}

std::optional<double> copy_start_keyframe(const std::vector<VideoPacket>& packets, double target,
                                          bool from_file_start)
{
    std::optional<double> before;
    std::optional<double> first;
    for (const VideoPacket& p : packets) {
        if (!p.key)
            continue;
        if (p.time <= target + kOnKeyframe && (!before || p.time > *before))
            before = p.time;
        if (!first || p.time < *first)
            first = p.time;
    }
    if (before)
        return before;
    return from_file_start ? first : std::nullopt;
}

std::optional<CopyEnd> copy_end_pictures(const std::vector<VideoPacket>& packets, double end)
{
    std::optional<std::size_t> kept;
    for (std::size_t i = 0; i < packets.size(); ++i)
        if (packets[i].time < end - kOnKeyframe)
            kept = i;
    if (!kept)
        return std::nullopt;
    // Everything decoded up to the last kept packet is kept; so is a later one shown before a
    // kept picture, with everything decoded before it.
    double last = packets.front().time;
    for (std::size_t i = 0; i <= *kept; ++i)
        last = std::max(last, packets[i].time);
    for (std::size_t i = *kept + 1; i < packets.size(); ++i) {
        if (!(packets[i].time < last))
            continue;
        for (std::size_t k = *kept + 1; k <= i; ++k)
            last = std::max(last, packets[k].time);
        kept = i;
    }
    std::optional<double> next;
    for (std::size_t i = *kept + 1; i < packets.size(); ++i)
        if (!next || packets[i].time < *next)
            next = packets[i].time;
    if (!next)
        return std::nullopt;
    return CopyEnd{last, *next};
}

std::optional<FileClock> parse_file_clock(std::string_view output)
{
    // The video stream's start (listed again under each program of an MPEG-TS file) comes
    // before the format's.
    std::vector<std::optional<double>> starts;
    std::optional<double> length;
    std::size_t pos = 0;
    while (pos < output.size()) {
        const auto nl = output.find('\n', pos);
        const std::string_view line =
            trim_unicode(output.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
        pos = nl == std::string_view::npos ? output.size() : nl + 1;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        auto value = read_decimal(line.substr(eq + 1));
        if (value && !std::isfinite(*value))
            value.reset();
        if (line.substr(0, eq) == "start_time")
            starts.push_back(value);
        else if (line.substr(0, eq) == "duration")
            length = value;
    }
    if (starts.empty() || !starts.back())
        return std::nullopt;
    FileClock clock{*starts.back(), std::nullopt, length};
    if (starts.size() > 1)
        clock.pictures = starts.front();
    return clock;
}

std::vector<std::string> file_clock_probe_args(const fs::path& file)
{
    return FfmpegArgs()
        .probe_errors_only()
        .add({"-select_streams", "v:0", "-show_entries",
              "stream=start_time:format=start_time,duration", "-of", "default=nw=1"})
        .local_only()
        .output(file)
        .take();
}

Task<Result<std::optional<double>>> find_copy_keyframe(fs::path tools, fs::path file, double target,
                                                       std::optional<double> file_start)
{
    co_return co_await copy_keyframe_reading(std::move(tools), std::move(file), target, file_start,
                                             {});
}

Task<Result<std::optional<CopySpan>>> locate_copy(fs::path tools, fs::path file, double offset,
                                                  double duration)
{
    auto clock = co_await probe_file_clock(tools, file);
    if (!clock)
        co_return std::move(clock).error();
    if (!*clock)
        co_return std::nullopt;
    // Video seconds count from the first picture; the sound may begin a little before it.
    const double start = (*clock)->start;
    const double target = (*clock)->pictures.value_or(start) + offset;
    std::optional<double> file_end;
    if ((*clock)->length)
        file_end = start + *(*clock)->length;
    co_return co_await span_from(std::move(tools), std::move(file), start, file_end, target,
                                 duration);
}

Task<Result<std::optional<double>>> first_keyframe_from(fs::path tools, fs::path file,
                                                        double offset)
{
    auto clock = co_await probe_file_clock(tools, file);
    if (!clock)
        co_return std::move(clock).error();
    if (!*clock || !(*clock)->length)
        co_return std::nullopt;
    const double pictures = (*clock)->pictures.value_or((*clock)->start);
    const double file_end = (*clock)->start + *(*clock)->length;
    auto later = co_await first_keyframe_after(std::move(tools), std::move(file), pictures + offset,
                                               file_end + kReadPast);
    if (!later)
        co_return std::move(later).error();
    if (!later->key)
        co_return std::nullopt;
    co_return *later->key - pictures;
}

Task<Result<std::optional<CopySpan>>> locate_tail_copy(fs::path tools, fs::path file, double take,
                                                       double back)
{
    auto clock = co_await probe_file_clock(tools, file);
    if (!clock)
        co_return std::move(clock).error();
    if (!*clock || !(*clock)->length)
        co_return std::nullopt;
    const double start = (*clock)->start;
    const double target = start + std::max(*(*clock)->length - take - back, 0.0);
    // The file grows on: its end as read is no end of the copy's.
    co_return co_await span_from(std::move(tools), std::move(file), start, std::nullopt, target,
                                 take);
}

std::vector<std::string> copy_span_args(const fs::path& file, CopySpan span, CopyInto into,
                                        const fs::path& output)
{
    // The seek lands on or before the keyframe (whole milliseconds, never past it); with
    // "-copypriorss 0" each stream starts at its first packet from the seek time on, and the
    // pictures at the first keyframe among them.
    const double seek = std::floor(span.from * 1000) / 1000;
    FfmpegArgs args;
    args.local_only();
    if (span.keep_clock)
        args.add({"-dts_delta_threshold"}).arg(fmt::format("{}", kKeptJumpSecs));
    args.add({"-seek_timestamp", "1"});
    if (span.lead > 0) {
        // The pictures' format comes with the file's first keyframe, which may lie further in
        // than ffmpeg reads by itself.
        const double secs = std::max(span.lead + kFormatReadPast, kFormatReadSecs);
        args.add({"-analyzeduration"})
            .arg(fmt::format("{}", std::llround(secs * 1e6)))
            .add({"-probesize"})
            .arg(fmt::format("{}", std::llround(secs * kFormatReadBytesPerSec)));
    }
    args.seek(seek).input(file);
    if (span.end) {
        // Times count from the seek. The length stops each stream at its first packet decoded
        // from a millisecond before the next picture on, which every kept picture is decoded
        // before; the sound thus stops where that picture would show. The filter drops the
        // pictures decoded earlier but shown from the next on.
        args.length(span.end->next - 0.001 - seek)
            .add({"-copypriorss", "0", "-bsf:v"})
            .arg(fmt::format(R"(noise=drop=gte(pts*tb\,{:.6f}))",
                             (span.end->last + span.end->next) / 2 - seek));
    } else {
        args.length(span.to - seek).add({"-copypriorss", "0"});
    }
    if (into == CopyInto::Mp4)
        args.mp4_copy_to(output);
    else
        args.ts_copy_to(output);
    return args.take();
}

} // namespace kavre
