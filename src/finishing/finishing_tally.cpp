#include "finishing/finishing_tally.hpp"

#include "app/capture_load.hpp"
#include "app/files.hpp"
#include "app/timeout.hpp"
#include "finishing/finishing_parts_folder.hpp"
#include "os/child_activity.hpp"
#include "os/spawn.hpp"
#include "tools/ffmpeg_args.hpp"
#include "tools/ffmpeg_runner.hpp"
#include "tools/ffmpeg_runs.hpp"
#include "tools/ts_count.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include <fmt/format.h>

namespace kavre {

namespace {

// ffprobe's open failures that mean the part holds no media: bytes of no container it knows, or
// program tables that end before any packet.
constexpr std::string_view kNoMediaErrors[] = {"Invalid data found when processing input",
                                               "End of file"};
// The count's whole output is a few lines a stream; more is not ffprobe's count.
constexpr std::size_t kTallyOutputLimit = 1 << 20;
// Head lines longer than this come in pieces, which read as nothing.
constexpr std::size_t kHeadLineBytes = 4096;

// The value of `key` among the "|"-separated "key=value" fields of a compact line.
std::optional<std::string_view> compact_field(std::string_view fields, std::string_view key)
{
    while (!fields.empty()) {
        const std::size_t bar = fields.find('|');
        const std::string_view one = fields.substr(0, bar);
        fields.remove_prefix(bar == std::string_view::npos ? fields.size() : bar + 1);
        if (one.size() > key.size() && one.starts_with(key) && one[key.size()] == '=')
            return one.substr(key.size() + 1);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> compact_count(std::optional<std::string_view> text)
{
    if (!text || text->empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size())
        return std::nullopt;
    return value;
}

// An MPEG-TS stream's id as ffprobe writes it: "0x100".
std::optional<unsigned> compact_pid(std::optional<std::string_view> text)
{
    if (!text || !text->starts_with("0x") || text->size() < 3)
        return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text->data() + 2, text->data() + text->size(), value, 16);
    if (ec != std::errc() || end != text->data() + text->size() || value > 0x1fff)
        return std::nullopt;
    return value;
}

std::uint32_t compact_u32(std::optional<std::string_view> text)
{
    const auto value = compact_count(text);
    return value && *value <= std::numeric_limits<std::uint32_t>::max()
               ? static_cast<std::uint32_t>(*value)
               : 0;
}

std::optional<double> compact_secs(std::optional<std::string_view> text)
{
    if (!text)
        return std::nullopt;
    auto value = parse_probe_duration(*text);
    if (!value || !std::isfinite(*value))
        return std::nullopt;
    return *value;
}

std::string_view without_line_end(std::string_view text)
{
    while (!text.empty() && (text.back() == '\r' || text.back() == ' '))
        text.remove_suffix(1);
    return text;
}

} // namespace

namespace {

std::atomic<std::chrono::steady_clock::rep>& stall_limit_ticks()
{
    static std::atomic<std::chrono::steady_clock::rep> ticks{
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::minutes(2))
            .count()};
    return ticks;
}

} // namespace

std::chrono::steady_clock::duration finishing_stall_limit()
{
    return std::chrono::steady_clock::duration(stall_limit_ticks().load(std::memory_order_relaxed));
}

void set_finishing_stall_limit(std::chrono::steady_clock::duration limit)
{
    stall_limit_ticks().store(limit.count(), std::memory_order_relaxed);
}

bool TalliedStream::described() const
{
    if (pictures())
        return width != 0 && height != 0;
    if (sound())
        return sample_rate != 0;
    return true;
}

std::uint64_t TalliedStream::kept() const
{
    if (!pictures() || !before_key)
        return packets;
    return packets > *before_key ? packets - *before_key : 0;
}

bool PartTally::has_pictures() const
{
    return std::any_of(streams.begin(), streams.end(),
                       [](const TalliedStream& s) { return s.pictures() && s.packets > 0; });
}

bool PartTally::has_sound() const
{
    return std::any_of(streams.begin(), streams.end(),
                       [](const TalliedStream& s) { return s.sound() && s.packets > 0; });
}

bool PartTally::heads_read() const
{
    return std::all_of(streams.begin(), streams.end(), [](const TalliedStream& s) {
        return !s.pictures() || s.packets == 0 || s.before_key.has_value();
    });
}

std::optional<std::string> PartTally::nothing_to_carry() const
{
    if (no_media)
        return "it holds no media that can be read";
    if (!has_pictures() && !has_sound())
        return "it holds no picture or sound";
    if (has_sound())
        return std::nullopt;
    const bool showable = std::any_of(streams.begin(), streams.end(), [](const TalliedStream& s) {
        return s.pictures() && s.packets > 0 && (!s.before_key || s.kept() > 0);
    });
    if (!showable)
        return "its pictures have no keyframe to start from, and it holds no sound";
    return std::nullopt;
}

PartTally parse_part_tally(std::string_view output)
{
    PartTally tally;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        const std::string_view text = without_line_end(output.substr(0, end));
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        constexpr std::string_view kStream = "stream|";
        constexpr std::string_view kFormat = "format|";
        if (text.starts_with(kStream)) {
            // A program lists its streams before the streams' own section lists them all again:
            // each index is one stream, the last line of it standing.
            const std::string_view fields = text.substr(kStream.size());
            const auto index = compact_count(compact_field(fields, "index"));
            if (!index)
                continue;
            TalliedStream stream;
            stream.index = static_cast<std::size_t>(*index);
            stream.kind = std::string(compact_field(fields, "codec_type").value_or(""));
            stream.codec = std::string(compact_field(fields, "codec_name").value_or(""));
            stream.width = compact_u32(compact_field(fields, "width"));
            stream.height = compact_u32(compact_field(fields, "height"));
            stream.sample_rate = compact_u32(compact_field(fields, "sample_rate"));
            stream.channels = compact_u32(compact_field(fields, "channels"));
            stream.cover =
                compact_field(fields, "disposition:attached_pic") == std::string_view("1");
            // "N/A" where the stream had no packet.
            stream.packets = compact_count(compact_field(fields, "nb_read_packets")).value_or(0);
            stream.pid = compact_pid(compact_field(fields, "id"));
            auto same =
                std::find_if(tally.streams.begin(), tally.streams.end(),
                             [&stream](const TalliedStream& t) { return t.index == stream.index; });
            if (same != tally.streams.end())
                *same = std::move(stream);
            else
                tally.streams.push_back(std::move(stream));
        } else if (text.starts_with(kFormat)) {
            const std::string_view fields = text.substr(kFormat.size());
            if (auto length = compact_secs(compact_field(fields, "duration"));
                length && *length >= 0)
                tally.length_secs = length;
            tally.start_secs = compact_secs(compact_field(fields, "start_time"));
            tally.format = std::string(compact_field(fields, "format_name").value_or(""));
        }
    }
    std::stable_sort(
        tally.streams.begin(), tally.streams.end(),
        [](const TalliedStream& a, const TalliedStream& b) { return a.index < b.index; });
    tally.no_media = tally.streams.empty();
    return tally;
}

PartHeadReader::PartHeadReader(std::vector<std::size_t> streams)
{
    for (std::size_t index : streams)
        heads_.push_back(Head{index, 0, false, std::nullopt, std::nullopt});
}

void PartHeadReader::line(std::string_view text)
{
    constexpr std::string_view kPacket = "packet|";
    text = without_line_end(text);
    if (!text.starts_with(kPacket))
        return;
    const std::string_view fields = text.substr(kPacket.size());
    const auto index = compact_count(compact_field(fields, "stream_index"));
    const auto flags = compact_field(fields, "flags");
    if (!index || !flags)
        return;
    for (auto& head : heads_) {
        if (head.index != *index || head.keyed)
            continue;
        if (flags->starts_with('K')) {
            head.keyed = true;
            head.byte = compact_count(compact_field(fields, "pos"));
            head.secs = compact_secs(compact_field(fields, "pts_time"));
        } else {
            ++head.before;
        }
    }
}

bool PartHeadReader::done() const
{
    return std::all_of(heads_.begin(), heads_.end(), [](const Head& h) { return h.keyed; });
}

void PartHeadReader::fill(PartTally& tally) const
{
    for (const auto& head : heads_) {
        for (auto& stream : tally.streams) {
            if (stream.index != head.index)
                continue;
            // A stream that met no keyframe keeps nothing, however many packets the head saw.
            stream.before_key = head.keyed ? head.before : stream.packets;
            stream.key_byte = head.byte;
            stream.key_secs = head.secs;
        }
    }
}

namespace {

using namespace asio::experimental::awaitable_operators;

// Returns once the watched process (`sample`) has stalled for `limits.stall`: neither progressed
// nor waited for a processor, looked at every `limits.poll`. `size` is the part's bytes, for the
// share read told to `limits.on_look` (0: unknown).
Task<void> until_stalled(os::ChildActivity::Sampler sample, TallyLimits limits, std::uint64_t size)
{
    os::ChildActivity activity(std::move(sample));
    std::uint64_t read = 0;
    for (;;) {
        co_await sleep_for(limits.poll);
        activity.look();
        read = activity.read_bytes().value_or(read);
        if (limits.on_look) {
            std::optional<double> share;
            if (size > 0)
                share = std::min(1.0, static_cast<double>(read) / static_cast<double>(size));
            limits.on_look(share, activity.starved());
        }
        if (activity.stalled() >= limits.stall)
            co_return;
    }
}

Task<void> until_child_stalled(int pid, TallyLimits limits, std::uint64_t size)
{
    // Named, not a temporary of the call: see `blocking`.
    os::ChildActivity::Sampler sample = [pid] { return os::sample_process(pid); };
    co_await until_stalled(std::move(sample), std::move(limits), size);
}

// What stalled: "ffprobe" or the program's own read of the part.
std::string stall_text(const TallyLimits& limits, std::string_view reader = "ffprobe")
{
    return fmt::format("{} made no progress for {} s: it read nothing and used no processor time, "
                       "and wasn't waiting for one",
                       reader,
                       std::chrono::duration_cast<std::chrono::seconds>(limits.stall).count());
}

// The part's size in bytes, for the share a count has read; 0 when it can't be read.
Task<std::uint64_t> part_size(std::filesystem::path part)
{
    auto look = [part = std::move(part)]() -> std::uint64_t {
        struct stat st {};
        return ::stat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                   ? static_cast<std::uint64_t>(st.st_size)
                   : 0;
    };
    co_return co_await blocking(std::move(look));
}

struct CountRead {
    std::string out;
    std::string errors;
};

Task<CountRead> read_count(Child& child)
{
    auto [out, errors] = co_await (child.stdout_pipe().read_to_end(kTallyOutputLimit) &&
                                   collect_stderr_lines(std::move(child.stderr_pipe())));
    co_return CountRead{std::move(out), std::move(errors)};
}

// Feeds the head lines to `reader` until every stream has met its keyframe, when the child is
// ended (the rest of the part isn't wanted), or until the lines end.
Task<void> follow_heads(Child& child, std::shared_ptr<PartHeadReader> reader)
{
    while (auto line = co_await child.stdout_pipe().read_line(kHeadLineBytes)) {
        reader->line(*line);
        if (reader->done()) {
            child.kill();
            co_return;
        }
    }
}

// The head read beside the error lines, which are drained to their end: what they say matters
// only when the head came to nothing.
Task<std::string> read_heads(Child& child, std::shared_ptr<PartHeadReader> reader)
{
    co_return co_await (follow_heads(child, std::move(reader)) &&
                        collect_stderr_lines(std::move(child.stderr_pipe())));
}

} // namespace

namespace {

// ffprobe's tally of `part` with `args` (part_tally_args or part_streams_args).
// `size`: the part's bytes where ffprobe reads it whole, for the share it has read (0: none).
Task<Result<PartTally>> probe_part(std::filesystem::path ffprobe, std::vector<std::string> args,
                                   std::string what, TallyLimits limits, std::uint64_t size = 0)
{
    FfmpegRun run{std::move(ffprobe), std::move(args)};
    run.priority = ChildPriority::BesideCaptures;
    if (Status handed = finishing::hand_reach(run); !handed)
        co_return std::move(handed).error().context(what);
    auto child = co_await start_ffmpeg(std::move(run));
    if (!child)
        co_return std::move(child).error().context(what);
    auto first = co_await (read_count(*child) || until_child_stalled(child->pid(), limits, size));
    if (first.index() == 1) {
        child->kill();
        (void)co_await child->wait();
        co_return box_io_error_text(fmt::format("{}: {}", what, stall_text(limits)), ETIMEDOUT);
    }
    const CountRead read = std::get<0>(std::move(first));
    const ExitStatus exit = co_await child->wait();
    if (!exit.success()) {
        if (exit.code && ffmpeg_says_no_media(read.errors)) {
            PartTally empty;
            empty.no_media = true;
            co_return empty;
        }
        co_return box_formatted_error(
            fmt::format("{}: ffprobe: {}", what, ffmpeg_failure_reason(read.errors)));
    }
    co_return parse_part_tally(read.out);
}

// Ends the program's own count whichever way its watch ends: a stall, the count's own end or
// the task's cancellation (a copy that failed drops its count).
struct StopCount {
    std::shared_ptr<TsCountControl> control;
    ~StopCount() { control->stop.store(true, std::memory_order_relaxed); }
};

// The program's own count: its reader thread (`tid`, 0 until it has begun) as a process is
// sampled, the bytes it has read taken from the count itself.
struct OwnCount {
    TsCountControl control;
    std::atomic<int> tid{0};
};

Task<void> until_count_stalls(std::shared_ptr<OwnCount> own, TallyLimits limits, std::uint64_t size)
{
    const StopCount stop{std::shared_ptr<TsCountControl>(own, &own->control)};
    os::ChildActivity::Sampler sampler = [own]() -> std::optional<os::ActivitySample> {
        const int tid = own->tid.load(std::memory_order_relaxed);
        std::optional<os::ActivitySample> sample =
            tid > 0 ? os::sample_own_thread(tid) : std::nullopt;
        if (sample)
            sample->read_bytes = own->control.read.load(std::memory_order_relaxed);
        return sample;
    };
    co_await until_stalled(std::move(sampler), std::move(limits), size);
}

// The program's own count of `part` (none where the part isn't of its shape), on a thread of its
// own that gives way to the captures running when it starts, as ffprobe would.
Task<Result<std::optional<std::vector<TsStreamCount>>>>
count_part_itself(std::filesystem::path part, std::string what, TallyLimits limits)
{
    auto own = std::make_shared<OwnCount>();
    const std::uint64_t size = co_await part_size(part);
    auto work = [part = std::move(part), own] {
        std::optional<std::vector<TsStreamCount>> counts;
        const bool beside_captures = captures_running();
        std::thread reader([&] {
            own->tid.store(static_cast<int>(::gettid()), std::memory_order_relaxed);
            if (beside_captures)
                os::lower_thread_priority();
            counts = count_ts_packets(part, &own->control);
        });
        reader.join();
        return counts;
    };
    auto counting = blocking(std::move(work));
    auto watching = until_count_stalls(own, limits, size);
    auto first = co_await (std::move(counting) || std::move(watching));
    if (first.index() == 1)
        co_return box_io_error_text(
            fmt::format("{}: {}", what, stall_text(limits, "the program's own count")), ETIMEDOUT);
    // A count dropped while it read (its copy failed) ended early with no numbers: go no further.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        co_return box_io_error_text(fmt::format("{}: the finish stopped", what), ECANCELED);
    co_return std::get<0>(std::move(first));
}

// Puts the own count's numbers in `tally`, ffprobe's look at the same MPEG-TS part; false when a
// stream of pictures or sound isn't among them as the codec ffprobe names.
bool take_counts(PartTally& tally, const std::vector<TsStreamCount>& counts)
{
    if (tally.format != "mpegts")
        return false;
    for (TalliedStream& stream : tally.streams) {
        if (stream.kind != "video" && stream.kind != "audio")
            continue;
        const auto same = std::find_if(counts.begin(), counts.end(), [&](const TsStreamCount& c) {
            return stream.pid && c.pid == *stream.pid;
        });
        const bool codec =
            same != counts.end() &&
            (same->stream_type == kTsH264Type ? stream.codec == "h264" : stream.codec == "aac");
        if (!codec)
            return false;
        stream.packets = same->packets;
    }
    return true;
}

} // namespace

bool ffmpeg_says_no_media(std::string_view collected)
{
    const std::string reason = ffmpeg_failure_reason(collected);
    return std::any_of(std::begin(kNoMediaErrors), std::end(kNoMediaErrors),
                       [&reason](std::string_view e) { return reason.ends_with(e); });
}

namespace {

Task<Result<PartTally>> tally_whole_part(std::filesystem::path ffprobe, std::filesystem::path part,
                                         TallyLimits limits, std::filesystem::path shown)
{
    const std::string what = fmt::format("couldn't count the pictures of \"{}\"",
                                         display_path(shown.empty() ? part : shown));
    auto own = co_await count_part_itself(part, what, limits);
    if (!own)
        co_return std::move(own).error();
    if (*own) {
        auto streams = part_streams_args(part);
        auto probed = co_await probe_part(ffprobe, std::move(streams), what, limits);
        if (probed && probed->no_media) {
            // The part holds what the program read in it: ffprobe's failure is the count's.
            std::uint64_t read = 0;
            for (const TsStreamCount& count : **own)
                read += count.packets;
            if (read > 0)
                co_return box_formatted_error(fmt::format(
                    "{}: ffprobe found no media where the program read {} packets", what, read));
            co_return probed;
        }
        if (!probed || take_counts(*probed, **own))
            co_return probed;
    }
    auto demux = part_tally_args(part);
    const std::uint64_t size = co_await part_size(part);
    co_return co_await probe_part(std::move(ffprobe), std::move(demux), what, limits, size);
}

} // namespace

Task<Result<PartTally>> tally_part(std::filesystem::path ffprobe, std::filesystem::path part,
                                   TallyLimits limits, std::filesystem::path shown)
{
    auto on_look = limits.on_look;
    auto counted = co_await tally_whole_part(std::move(ffprobe), std::move(part), std::move(limits),
                                             std::move(shown));
    if (counted && on_look)
        on_look(1.0, false);
    co_return counted;
}

Task<Result<PartTally>> read_part_heads(std::filesystem::path ffprobe, std::filesystem::path part,
                                        PartTally tally, TallyLimits limits,
                                        std::filesystem::path shown)
{
    std::vector<std::size_t> streams;
    for (const auto& stream : tally.streams)
        if (stream.pictures() && stream.packets > 0 && !stream.before_key)
            streams.push_back(stream.index);
    if (streams.empty())
        co_return tally;
    const std::string what = fmt::format("couldn't read the first pictures of \"{}\"",
                                         display_path(shown.empty() ? part : shown));
    auto reader = std::make_shared<PartHeadReader>(std::move(streams));
    FfmpegRun run{std::move(ffprobe), part_head_args(part)};
    run.priority = ChildPriority::BesideCaptures;
    if (Status handed = finishing::hand_reach(run); !handed)
        co_return std::move(handed).error().context(what);
    auto child = co_await start_ffmpeg(std::move(run));
    if (!child)
        co_return std::move(child).error().context(what);
    auto first =
        co_await (read_heads(*child, reader) || until_child_stalled(child->pid(), limits, 0));
    if (first.index() == 1) {
        child->kill();
        (void)co_await child->wait();
        co_return box_io_error_text(fmt::format("{}: {}", what, stall_text(limits)), ETIMEDOUT);
    }
    const std::string errors = std::get<0>(std::move(first));
    const ExitStatus exit = co_await child->wait();
    if (!reader->done() && !exit.success())
        co_return box_formatted_error(
            fmt::format("{}: ffprobe: {}", what, ffmpeg_failure_reason(errors)));
    reader->fill(tally);
    co_return tally;
}

namespace {

// The tallies of one tally_parts, shared by the runners that take the parts in turn.
struct TallyJobs {
    std::vector<std::filesystem::path> parts;
    std::vector<std::filesystem::path> shown;
    std::size_t next = 0;
    std::vector<std::optional<Result<PartTally>>> results;
};

// Runners share the finishing strand, so the jobs need no lock: each takes its next part
// between two waits.
Task<void> tally_runner(std::filesystem::path ffprobe, std::shared_ptr<TallyJobs> jobs)
{
    while (jobs->next < jobs->parts.size()) {
        const std::size_t index = jobs->next++;
        const std::filesystem::path shown =
            index < jobs->shown.size() ? jobs->shown[index] : std::filesystem::path();
        auto counted = co_await tally_part(ffprobe, jobs->parts[index], {}, shown);
        jobs->results[index] = std::move(counted);
    }
}

} // namespace

Task<Result<std::vector<PartTally>>> tally_parts(std::filesystem::path ffprobe,
                                                 std::vector<std::filesystem::path> parts,
                                                 std::vector<std::filesystem::path> shown)
{
    auto jobs = std::make_shared<TallyJobs>();
    jobs->results.resize(parts.size());
    jobs->parts = std::move(parts);
    jobs->shown = std::move(shown);
    // Each demux is mostly ffprobe's own work on one core.
    co_await (tally_runner(ffprobe, jobs) && tally_runner(ffprobe, jobs) &&
              tally_runner(ffprobe, jobs));
    std::vector<PartTally> tallies;
    for (auto& result : jobs->results) {
        if (!*result)
            co_return std::move(*result).error();
        tallies.push_back(std::move(*result).value());
    }
    co_return tallies;
}

} // namespace kavre
