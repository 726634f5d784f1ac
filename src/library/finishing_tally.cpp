#include "library/finishing_tally.hpp"

#include "app/files.hpp"
#include "app/timeout.hpp"
#include "os/spawn.hpp"
#include "tools/ffmpeg_args.hpp"
#include "tools/ffmpeg_runner.hpp"
#include "tools/ffmpeg_runs.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <tuple>

#include <fmt/format.h>

namespace kavre {

namespace {

// Streams past this many are not counted: a part has two or three.
constexpr std::size_t kMaxTalliedStreams = 64;
// The longest a count may take: a demux of a local file reads far faster than 5 MB a second,
// so a count past that is hung and ended.
constexpr std::chrono::seconds kTallyBaseLimit{120};
constexpr std::uint64_t kTallySlowestBytesPerSec = 5'000'000;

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

std::uint32_t compact_side(std::optional<std::string_view> text)
{
    const auto value = compact_count(text);
    return value && *value <= std::numeric_limits<std::uint32_t>::max()
               ? static_cast<std::uint32_t>(*value)
               : 0;
}

} // namespace

std::uint64_t PartTally::pictures() const
{
    std::uint64_t sum = 0;
    for (const auto& stream : streams)
        if (stream.pictures())
            sum += stream.packets;
    return sum;
}

bool PartTally::has_pictures() const
{
    for (const auto& stream : streams)
        if (stream.pictures())
            return true;
    return false;
}

bool PartTally::has_sound() const
{
    for (const auto& stream : streams)
        if (stream.sound())
            return true;
    return false;
}

std::vector<std::size_t> PartTally::aac_tracks() const
{
    std::vector<std::size_t> tracks;
    std::size_t number = 0;
    for (const auto& stream : streams) {
        if (!stream.sound())
            continue;
        if (stream.codec == "aac")
            tracks.push_back(number);
        ++number;
    }
    return tracks;
}

void PartTallyReader::line(std::string_view text)
{
    while (!text.empty() && (text.back() == '\r' || text.back() == ' '))
        text.remove_suffix(1);
    constexpr std::string_view kPacket = "packet|";
    constexpr std::string_view kStream = "stream|";
    constexpr std::string_view kFormat = "format|";
    if (text.starts_with(kPacket)) {
        const std::string_view fields = text.substr(kPacket.size());
        const auto index = compact_count(compact_field(fields, "stream_index"));
        const auto flags = compact_field(fields, "flags");
        if (!index || *index >= kMaxTalliedStreams || !flags)
            return;
        if (counters_.size() <= *index)
            counters_.resize(*index + 1);
        Counter& counter = counters_[*index];
        if (!counter.keyed && flags->starts_with('K'))
            counter.keyed = true;
        if (counter.keyed)
            ++counter.packets;
    } else if (text.starts_with(kStream)) {
        // A program's copy of a stream comes as "program|stream|...", never as a line of its own.
        const std::string_view fields = text.substr(kStream.size());
        const auto index = compact_count(compact_field(fields, "index"));
        if (!index || *index >= kMaxTalliedStreams)
            return;
        if (tally_.streams.size() <= *index)
            tally_.streams.resize(*index + 1);
        TalliedStream& stream = tally_.streams[*index];
        stream.kind = std::string(compact_field(fields, "codec_type").value_or(""));
        stream.codec = std::string(compact_field(fields, "codec_name").value_or(""));
        stream.width = compact_side(compact_field(fields, "width"));
        stream.height = compact_side(compact_field(fields, "height"));
        stream.cover = compact_field(fields, "disposition:attached_pic") == std::string_view("1");
    } else if (text.starts_with(kFormat)) {
        const auto length = compact_field(text.substr(kFormat.size()), "duration");
        if (length) {
            auto value = parse_probe_duration(*length);
            if (value && std::isfinite(*value) && *value >= 0)
                tally_.length_secs = *value;
        }
    }
}

std::optional<PartTally> PartTallyReader::finish()
{
    if (tally_.streams.empty())
        return std::nullopt;
    for (std::size_t i = 0; i < tally_.streams.size() && i < counters_.size(); ++i)
        tally_.streams[i].packets = counters_[i].packets;
    PartTally out = std::move(tally_);
    tally_ = {};
    counters_.clear();
    return out;
}

std::optional<PartTally> parse_part_tally(std::string_view output)
{
    PartTallyReader reader;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        reader.line(output.substr(0, end));
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    }
    return reader.finish();
}

namespace {

// A file without a name that holds ffprobe's lines: in memory (about 10 MB an hour of a part),
// else on the part's disk where the file system makes such files. Never on the part's disk
// first: the finish runs where the disk may be filling, and a count that lost its lines there
// would fail the finish for the count instead of taking the road that waits for space. ffprobe
// writes each packet's line on its own, so a pipe would wake the reader once a packet; from a
// file the lines are read in large blocks once ffprobe is done. -1 when neither can be made.
int unnamed_file(const std::filesystem::path& beside)
{
    const int fd = ::memfd_create("kavre-part-tally", MFD_CLOEXEC);
    if (fd >= 0)
        return fd;
    std::filesystem::path folder = beside.parent_path();
    if (folder.empty())
        folder = ".";
    return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// The lines of the file behind `fd`, from its start, fed to `reader`. Blocks.
Status read_tally_lines(int fd, PartTallyReader& reader)
{
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return box_io_error(errno);
    std::vector<char> block(1 << 20);
    std::string partial;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return box_io_error(errno);
        if (n == 0)
            break;
        std::string_view rest(block.data(), static_cast<std::size_t>(n));
        for (std::size_t nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
            if (partial.empty()) {
                reader.line(rest.substr(0, nl));
            } else {
                partial.append(rest.substr(0, nl));
                reader.line(partial);
                partial.clear();
            }
            rest.remove_prefix(nl + 1);
        }
        partial.append(rest);
    }
    if (!partial.empty())
        reader.line(partial);
    return {};
}

} // namespace

Task<Result<PartTally>> tally_part(std::filesystem::path ffprobe, std::filesystem::path part)
{
    const std::string what =
        fmt::format("couldn't count the pictures of \"{}\"", display_path(part));
    auto prepare = [part] {
        struct stat st {};
        const std::uint64_t bytes =
            ::stat(part.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        const int fd = unnamed_file(part);
        return std::make_tuple(bytes, fd, fd < 0 ? errno : 0);
    };
    auto [bytes, fd, failure] = co_await blocking(std::move(prepare));
    auto lines = std::make_shared<os::UniqueFd>(fd);
    if (fd < 0)
        co_return box_io_error(failure).context(what);
    const auto limit = kTallyBaseLimit + std::chrono::seconds(bytes / kTallySlowestBytesPerSec);

    FfmpegRun run{std::move(ffprobe), part_tally_args(part)};
    run.out_fd = fd;
    auto watching = run_ffmpeg_watched(std::move(run), FfmpegWatch{});
    // Past the limit the run is dropped, which ends ffprobe.
    auto ended = co_await with_timeout(std::move(watching), limit);
    if (!ended)
        co_return box_formatted_error(
            fmt::format("{}: ffprobe took longer than {} s", what, limit.count()));
    if (!*ended)
        co_return std::move(*ended).error().context(what);
    const FfmpegEnd& end = **ended;
    if (!end.exit || !end.exit->success())
        co_return box_formatted_error(
            fmt::format("{}: ffprobe: {}", what, ffmpeg_failure_reason(end.collected)));
    auto read = [lines]() -> Result<std::optional<PartTally>> {
        PartTallyReader reader;
        if (Status status = read_tally_lines(lines->get(), reader); !status)
            return std::move(status).error();
        return reader.finish();
    };
    auto tally = co_await blocking(std::move(read));
    if (!tally)
        co_return std::move(tally).error().context(what);
    if (!*tally)
        co_return box_formatted_error(fmt::format("{}: no stream found", what));
    co_return std::move(**tally);
}

namespace {

// The tallies of one tally_parts, shared by the runners that take the parts in turn.
struct TallyJobs {
    std::vector<std::filesystem::path> parts;
    std::size_t next = 0;
    std::vector<std::optional<Result<PartTally>>> results;
};

// Runners share the finishing strand, so the jobs need no lock: each takes its next part
// between two waits.
Task<void> tally_runner(std::filesystem::path ffprobe, std::shared_ptr<TallyJobs> jobs)
{
    while (jobs->next < jobs->parts.size()) {
        const std::size_t index = jobs->next++;
        auto counted = co_await tally_part(ffprobe, jobs->parts[index]);
        jobs->results[index] = std::move(counted);
    }
}

} // namespace

Task<Result<std::vector<PartTally>>> tally_parts(std::filesystem::path ffprobe,
                                                 std::vector<std::filesystem::path> parts)
{
    using namespace asio::experimental::awaitable_operators;
    auto jobs = std::make_shared<TallyJobs>();
    jobs->results.resize(parts.size());
    jobs->parts = std::move(parts);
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

PartsPictures parts_pictures(const std::vector<PartTally>& parts)
{
    PartsPictures out;
    for (const auto& part : parts) {
        out.pictures += part.pictures();
        if (out.format)
            continue;
        for (const auto& stream : part.streams) {
            if (stream.pictures()) {
                out.format = PictureFormat{stream.codec, stream.width, stream.height};
                break;
            }
        }
    }
    return out;
}

} // namespace kavre
