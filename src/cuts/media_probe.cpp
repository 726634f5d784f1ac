#include "cuts/media_probe.hpp"

#include "app/json_reader.hpp"
#include "app/process.hpp"
#include "app/unicode.hpp"
#include "app/utf8.hpp"
#include "tools/ffmpeg_runs.hpp"
#include "tools/number_text.hpp"
#include "tools/tool_paths.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace kavre {

namespace fs = std::filesystem;

namespace {

struct StandardRate {
    double value;
    std::string_view text;
};

const std::array<StandardRate, 9>& standard_rates()
{
    static const std::array<StandardRate, 9> rates{{
        {24000.0 / 1001.0, "24000/1001"},
        {24.0, "24/1"},
        {25.0, "25/1"},
        {30000.0 / 1001.0, "30000/1001"},
        {30.0, "30/1"},
        {48.0, "48/1"},
        {50.0, "50/1"},
        {60000.0 / 1001.0, "60000/1001"},
        {60.0, "60/1"},
    }};
    return rates;
}

// A cut this short (seconds) is read in one window; a longer one in a window from its start,
// first this long and doubled while it settles nothing, and one before its end. Reading a few
// seconds more packets costs far less than starting ffprobe again.
constexpr double kOneWindow = 30;
constexpr double kFirstWindow = 8;
// A read goes on this far past its window, so that the packet that ends it (the first whose
// time reaches the end) comes after every packet of the window, reordered frames included.
constexpr double kReorderReach = 1;

// Calls `each` with every line of `output` (split at line feeds; the last may lack one).
template <class Each> void for_each_line(std::string_view output, Each each)
{
    std::size_t pos = 0;
    while (pos < output.size()) {
        auto nl = output.find('\n', pos);
        each(output.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
        pos = nl == std::string_view::npos ? output.size() : nl + 1;
    }
}

// A keyframe this close to a bound counts as on it: times printed to the microsecond and a
// rate given as a fraction put a keyframe half a frame from a range end a hair to either side.
constexpr double kOnBound = 1e-5;

// The earliest of `keys` at or after `low`; the latest at or before `high`.
std::optional<double> earliest_key_from(const std::vector<double>& keys, double low)
{
    std::optional<double> found;
    for (double k : keys)
        if (k >= low - kOnBound && (!found || k < *found))
            found = k;
    return found;
}

std::optional<double> latest_key_to(const std::vector<double>& keys, double high)
{
    std::optional<double> found;
    for (double k : keys)
        if (k <= high + kOnBound && (!found || k > *found))
            found = k;
    return found;
}

std::optional<std::string> opt_text(json::Reader& r)
{
    if (r.null())
        return std::nullopt;
    return r.string();
}

ProbeStream read_stream(json::Reader& r)
{
    ProbeStream s;
    r.object([&](std::string_view key) {
        if (key == "codec_type")
            s.codec_type = opt_text(r);
        else if (key == "codec_name")
            s.codec_name = opt_text(r);
        else if (key == "r_frame_rate")
            s.r_frame_rate = opt_text(r);
        else if (key == "bit_rate")
            s.bit_rate = opt_text(r);
        else if (key == "height")
            s.height = r.optional_uint();
        else if (key == "time_base")
            s.time_base = opt_text(r);
        else
            r.skip();
    });
    return s;
}

Probe read_probe(json::Reader& r)
{
    Probe p;
    r.object([&](std::string_view key) {
        if (key == "streams") {
            if (r.null())
                return;
            r.array([&](std::size_t) { p.streams.push_back(read_stream(r)); });
        } else if (key == "format") {
            if (r.null())
                return;
            r.object([&](std::string_view k) {
                if (k == "size")
                    p.format.size = opt_text(r);
                else if (k == "duration")
                    p.format.duration = opt_text(r);
                else if (k == "bit_rate")
                    p.format.bit_rate = opt_text(r);
                else
                    r.skip();
            });
        } else {
            r.skip();
        }
    });
    return p;
}

} // namespace

Result<Probe> parse_probe(std::string_view json)
{
    return json::read_document<Probe>(json, [](json::Reader& r) { return read_probe(r); });
}

Task<Result<Probe>> probe_media(fs::path tools, fs::path path)
{
    FfmpegRun probe{ffprobe_path(tools), media_probe_args(path)};
    probe.priority = ChildPriority::Background;
    auto out = co_await run_ffmpeg_output(std::move(probe));
    if (!out)
        co_return std::move(out).error();
    co_return parse_probe(out->out);
}

Task<std::optional<FrameRate>> measure_frame_rate(fs::path tools, fs::path path)
{
    FfmpegRun probe{ffprobe_path(tools), frame_rate_probe_args(path)};
    probe.priority = ChildPriority::Background;
    auto out = co_await run_ffmpeg_output(std::move(probe));
    if (!out)
        co_return std::nullopt;
    co_return frame_rate_from_times(parse_pts_lines(utf8_lossy(out->out)));
}

Task<Result<std::vector<VideoPacket>>> probe_packet_window(fs::path tools, fs::path path,
                                                           std::optional<double> from, double to)
{
    FfmpegRun probe{ffprobe_path(tools), packet_window_probe_args(path, from, to)};
    probe.priority = ChildPriority::Background;
    auto out = co_await run_ffmpeg_output(std::move(probe));
    if (!out)
        co_return std::move(out).error();
    co_return parse_packet_lines(utf8_lossy(out->out));
}

double half_frame(double fps)
{
    return 0.5 / (std::isnan(fps) ? 1.0 : std::max(fps, 1.0));
}

CutKeyframes cut_keyframes(const std::vector<double>& keyframes, double start, double end,
                           double fps)
{
    const double e = half_frame(fps);
    CutKeyframes found;
    std::optional<double> k1 = earliest_key_from(keyframes, start - e);
    if (!k1 || !(*k1 < end - e))
        return found;
    found.first = k1;
    std::optional<double> k2 = latest_key_to(keyframes, end + e);
    if (k2 && *k2 > *k1)
        found.last = k2;
    return found;
}

namespace {

// The keyframes of one read, and whether one of them opens an open group of pictures: a later
// packet is a picture shown before it, which needs the group before.
struct KeyRead {
    std::vector<double> keys;
    bool open_groups = false;
};

// The keyframes among the first video stream's packets from `from` (from the file's beginning
// when it is not after 0) up to `to`. Only a read that starts on a keyframe at or before `from`
// holds every later keyframe up to `to` (no packet comes before a keyframe that is shown earlier
// than itself), so when ffprobe's seek lands elsewhere (past the file's first keyframe, or
// between keyframes in a container without an index) the read starts again at the beginning.
Task<Result<KeyRead>> keys_between(const fs::path& tools, const fs::path& path, double from,
                                   double to)
{
    // A millisecond early, so that a keyframe on `from` itself is where the seek lands.
    std::optional<double> seek = from > 0 ? std::optional(from - 0.001) : std::nullopt;
    auto packets = co_await probe_packet_window(tools, path, seek, to + kReorderReach);
    if (!packets)
        co_return std::move(packets).error();
    if (seek && (packets->empty() || !packets->front().key || !(packets->front().time <= from)))
        packets = co_await probe_packet_window(tools, path, std::nullopt, to + kReorderReach);
    if (!packets)
        co_return std::move(packets).error();
    KeyRead read;
    double later_min = std::numeric_limits<double>::infinity();
    for (auto p = packets->rbegin(); p != packets->rend(); ++p) {
        if (p->key && p->time <= to) {
            read.keys.push_back(p->time);
            read.open_groups = read.open_groups || later_min < p->time;
        }
        later_min = std::min(later_min, p->time);
    }
    co_return read;
}

} // namespace

Task<Result<CutKeyframes>> find_cut_keyframes(fs::path tools, fs::path path, double start,
                                              double end, double fps)
{
    const double e = half_frame(fps);
    const double low = start - e; // K1: the first keyframe at or after it,
    const double limit = end - e; // if it lies before this;
    const double high = end + e;  // K2: the last keyframe at or before this.
    if (!(low < limit) || !std::isfinite(low) || !std::isfinite(high))
        co_return CutKeyframes{};

    // K1: the window from `low` doubles until it holds a keyframe or reaches past the range.
    std::vector<double> keys;
    std::optional<double> k1;
    double ahead = kFirstWindow;
    bool reached_high = false;
    for (;;) {
        reached_high = high - low <= std::max(ahead, kOneWindow);
        auto got = co_await keys_between(tools, path, low, reached_high ? high : low + ahead);
        if (!got)
            co_return std::move(got).error();
        if (got->open_groups)
            co_return CutKeyframes{};
        keys = std::move(got->keys);
        k1 = earliest_key_from(keys, low);
        if (k1 || reached_high || !(low + ahead < limit))
            break;
        ahead *= 2;
    }
    if (!k1 || !(*k1 < limit))
        co_return CutKeyframes{};

    // K2: the seek to `high` lands on the last keyframe at or before it, and the read goes on
    // past `high` for any later one. A K1 window that reached `high` holds it already.
    if (!reached_high) {
        auto got = co_await keys_between(tools, path, high, high);
        if (!got)
            co_return std::move(got).error();
        if (got->open_groups)
            co_return CutKeyframes{};
        keys = std::move(got->keys);
    }
    CutKeyframes found{k1, std::nullopt};
    std::optional<double> k2 = latest_key_to(keys, high);
    if (k2 && *k2 > *k1)
        found.last = k2;
    co_return found;
}

std::vector<double> parse_pts_lines(std::string_view output)
{
    std::vector<double> times;
    for_each_line(output, [&](std::string_view line) {
        if (auto t = parse_pts_line(line))
            times.push_back(*t);
    });
    return times;
}

std::vector<VideoPacket> parse_packet_lines(std::string_view output)
{
    std::vector<VideoPacket> packets;
    for_each_line(output, [&](std::string_view line) {
        auto comma = line.find(',');
        if (comma == std::string_view::npos)
            return;
        auto time = read_decimal(trim_unicode(line.substr(0, comma)));
        if (!time)
            return;
        std::string_view flags = line.substr(comma + 1);
        flags = flags.substr(0, flags.find(','));
        packets.push_back(VideoPacket{*time, flags.find('K') != std::string_view::npos});
    });
    return packets;
}

std::optional<FrameRate> frame_rate_from_times(std::vector<double> times)
{
    if (times.size() < 10)
        return std::nullopt;
    sort_frame_times(times);
    double span = times.back() - times.front();
    if (!(span > 0))
        return std::nullopt;
    return snap_frame_rate(static_cast<double>(times.size() - 1) / span);
}

FrameRate snap_frame_rate(double rate)
{
    const auto& rates = standard_rates();
    std::size_t best = 0;
    double best_diff = std::abs(rates[0].value - rate);
    for (std::size_t i = 1; i < rates.size(); ++i) {
        double diff = std::abs(rates[i].value - rate);
        if (diff < best_diff) {
            best = i;
            best_diff = diff;
        }
    }
    return FrameRate{rates[best].value, std::string(rates[best].text)};
}

std::optional<double> parse_pts_line(std::string_view line)
{
    line = trim_unicode(line);
    while (line.ends_with(','))
        line.remove_suffix(1);
    return read_decimal(line);
}

void sort_frame_times(std::vector<double>& times)
{
    // totalOrder on doubles: flip the magnitude bits of negatives so the integers sort alike.
    auto key = [](double d) {
        auto bits = std::bit_cast<std::int64_t>(d);
        return bits < 0 ? bits ^ INT64_MAX : bits;
    };
    std::stable_sort(times.begin(), times.end(),
                     [&](double a, double b) { return key(a) < key(b); });
}

} // namespace kavre
