#include "cuts/media_probe.hpp"

#include "app/json_reader.hpp"
#include "app/process.hpp"
#include "app/unicode.hpp"
#include "app/utf8.hpp"
#include "tools/ffmpeg_args.hpp"
#include "tools/ffmpeg_runs.hpp"
#include "tools/number_text.hpp"
#include "tools/tool_paths.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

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

// The packets and stream indexes of an answer to media_rate_probe_args.
struct RateReadExtras {
    struct Packet {
        std::optional<std::int64_t> stream;
        std::optional<std::int64_t> pts;
        std::optional<std::string> pts_time;
    };
    std::vector<Packet> packets;
    std::vector<std::optional<std::int64_t>> stream_indexes; // one for each stream, in order
    std::optional<std::string> format_name;
};

ProbeStream read_stream(json::Reader& r, std::optional<std::int64_t>* index = nullptr)
{
    ProbeStream s;
    r.object([&](std::string_view key) {
        if (key == "index" && index)
            *index = r.int64();
        else if (key == "codec_type")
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

RateReadExtras::Packet read_any_packet(json::Reader& r)
{
    RateReadExtras::Packet p;
    r.object([&](std::string_view key) {
        if (key == "stream_index")
            p.stream = r.int64();
        else if (key == "pts")
            p.pts = r.int64();
        else if (key == "pts_time")
            p.pts_time = opt_text(r);
        else
            r.skip();
    });
    return p;
}

Probe read_probe(json::Reader& r, RateReadExtras* extras = nullptr)
{
    Probe p;
    r.object([&](std::string_view key) {
        if (key == "streams") {
            if (r.null())
                return;
            r.array([&](std::size_t) {
                if (!extras) {
                    p.streams.push_back(read_stream(r));
                    return;
                }
                std::optional<std::int64_t> index;
                p.streams.push_back(read_stream(r, &index));
                extras->stream_indexes.push_back(index);
            });
        } else if (key == "packets" && extras) {
            if (r.null())
                return;
            r.array([&](std::size_t) { extras->packets.push_back(read_any_packet(r)); });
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
                else if (k == "format_name" && extras)
                    extras->format_name = opt_text(r);
                else
                    r.skip();
            });
        } else {
            r.skip();
        }
    });
    return p;
}

// The rate's own read (frame_rate_probe_args) takes the first video stream's packets from its
// first with a time up to the first whose time reaches 4 s after that one; ffprobe compares
// times in microseconds.
constexpr std::int64_t kRateReadMicros = 4'000'000;

// How many packets of every stream the one run reads: 4 s of 60 pictures a second and three
// sound streams come to about 800.
constexpr int kRateReadPackets = 1000;

// "1/90000" as a numerator and a denominator, both above 0.
std::optional<std::pair<std::int64_t, std::int64_t>> read_time_base(std::string_view text)
{
    auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    std::int64_t num = 0;
    std::int64_t den = 0;
    auto whole = [](std::string_view part, std::int64_t& out) {
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
        return ec == std::errc() && end == part.data() + part.size();
    };
    if (!whole(text.substr(0, slash), num) || !whole(text.substr(slash + 1), den) || num <= 0 ||
        den <= 0)
        return std::nullopt;
    return std::pair{num, den};
}

// `pts` in microseconds as ffprobe rounds it: to the nearest, halves away from zero.
std::int64_t pts_micros(std::int64_t pts, std::int64_t num, std::int64_t den)
{
    // Split at `den` as ffmpeg splits it, so that no product leaves 64 bits.
    const std::int64_t b = num * 1'000'000;
    const std::int64_t a = pts < 0 ? -pts : pts;
    const std::int64_t rounded = a / den * b + (a % den * b + den / 2) / den;
    return pts < 0 ? -rounded : rounded;
}

// The rate out of the packets of every stream, when they hold every packet the rate's own read
// takes: the first video stream's packets up to one that ends that read, or the file's end.
std::optional<std::optional<FrameRate>>
settle_rate(const Probe& probe, const RateReadExtras& extras, std::size_t allowed)
{
    std::size_t video = 0;
    while (video < probe.streams.size() && probe.streams[video].codec_type != "video")
        ++video;
    // Without a video stream the rate's own read has no packet to take.
    if (video == probe.streams.size())
        return std::optional<FrameRate>();
    const auto index = extras.stream_indexes[video];
    const auto base = read_time_base(probe.streams[video].time_base.value_or(""));
    if (!index || !base)
        return std::nullopt;
    std::vector<double> times;
    std::optional<std::int64_t> end;
    bool ended = false;
    for (const auto& p : extras.packets) {
        if (!p.stream)
            return std::nullopt;
        if (*p.stream != *index)
            continue;
        // A packet without a time takes the time before it, or the file's start: not worth
        // following.
        if (!p.pts)
            return std::nullopt;
        const std::int64_t micros = pts_micros(*p.pts, base->first, base->second);
        if (!end)
            end = micros + kRateReadMicros;
        if (micros >= *end) {
            ended = true;
            break;
        }
        if (auto t = parse_pts_line(p.pts_time.value_or("")))
            times.push_back(*t);
    }
    if (!ended && extras.packets.size() >= allowed)
        return std::nullopt;
    return frame_rate_from_times(std::move(times));
}

} // namespace

Result<Probe> parse_probe(std::string_view json)
{
    return json::read_document<Probe>(json, [](json::Reader& r) { return read_probe(r); });
}

Result<ProbeWithRate> parse_probe_with_rate(std::string_view json, std::size_t packets)
{
    RateReadExtras extras;
    auto probe =
        json::read_document<Probe>(json, [&](json::Reader& r) { return read_probe(r, &extras); });
    if (!probe)
        return std::move(probe).error();
    ProbeWithRate answer;
    answer.rate = settle_rate(*probe, extras, packets);
    answer.probe = std::move(*probe);
    answer.format_name = std::move(extras.format_name);
    return answer;
}

Task<ProbeAndRate> probe_media_and_rate(fs::path tools, fs::path path)
{
    using namespace asio::experimental::awaitable_operators;
    FfmpegRun probe{ffprobe_path(tools), media_rate_probe_args(path, kRateReadPackets)};
    probe.priority = ChildPriority::Background;
    auto out = co_await run_ffmpeg_output(std::move(probe));
    std::optional<ProbeWithRate> answer;
    if (out) {
        auto parsed = parse_probe_with_rate(out->out, kRateReadPackets);
        if (parsed)
            answer = std::move(*parsed);
    }
    const bool streams_kept = answer && (answer->format_name == "matroska,webm" ||
                                         answer->format_name == "mov,mp4,m4a,3gp,3g2,mj2");
    if (answer && answer->rate) {
        if (streams_kept)
            co_return ProbeAndRate{std::move(answer->probe), std::move(*answer->rate)};
        auto own = co_await probe_media(tools, path);
        co_return ProbeAndRate{std::move(own), std::move(*answer->rate)};
    }
    if (streams_kept) {
        auto rate = co_await measure_frame_rate(tools, path);
        co_return ProbeAndRate{std::move(answer->probe), std::move(rate)};
    }
    // Each read of its own fails, or falls back, as it always does.
    auto both = co_await (probe_media(tools, path) && measure_frame_rate(tools, path));
    co_return ProbeAndRate{std::move(std::get<0>(both)), std::move(std::get<1>(both))};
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

namespace {

// A window's seek and end as ffprobe takes them: equal texts are the same read.
std::optional<std::string> window_seek_text(const PacketWindow& w)
{
    return w.from ? std::optional(secs3(*w.from)) : std::nullopt;
}

// A time as "-read_intervals" takes it ("-12.345", seconds) in microseconds; none for another
// form.
std::optional<std::int64_t> interval_micros(std::string_view text)
{
    const bool negative = text.starts_with('-');
    if (negative)
        text.remove_prefix(1);
    auto dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    if (whole.empty() || fraction.size() > 6)
        return std::nullopt;
    auto digits = [](std::string_view part, std::int64_t& out) {
        out = 0;
        for (char c : part) {
            if (c < '0' || c > '9' || out > INT64_MAX / 100)
                return false;
            out = out * 10 + (c - '0');
        }
        return true;
    };
    std::int64_t secs = 0;
    std::int64_t part = 0;
    if (!digits(whole, secs) || !digits(fraction, part) || secs > INT64_MAX / 1'000'000 - 1)
        return std::nullopt;
    for (std::size_t i = fraction.size(); i < 6; ++i)
        part *= 10;
    const std::int64_t micros = secs * 1'000'000 + part;
    return negative ? -micros : micros;
}

// The windows that seek to one point (or none), read once up to the latest end of them.
struct WindowGroup {
    std::optional<std::string> seek;
    std::string end;
    std::int64_t end_micros = 0;
    std::optional<std::vector<WindowPacket>> read;
};

// One ffprobe run over `intervals`; none when it fails in any way, or its answer doesn't read.
Task<std::optional<std::vector<WindowPacket>>> read_window_run(fs::path tools, fs::path path,
                                                               std::string intervals)
{
    FfmpegRun probe{ffprobe_path(tools), packet_windows_probe_args(path, intervals)};
    probe.priority = ChildPriority::Background;
    auto out = co_await run_ffmpeg_output(std::move(probe));
    if (!out)
        co_return std::nullopt;
    auto packets = parse_window_packets(out->out);
    if (!packets)
        co_return std::nullopt;
    co_return std::move(*packets);
}

Task<std::optional<std::vector<WindowPacket>>> no_window_run()
{
    co_return std::nullopt;
}

} // namespace

const std::vector<VideoPacket>* find_read_window(const std::vector<ReadWindow>& ahead,
                                                 const PacketWindow& window)
{
    const auto seek = window_seek_text(window);
    const auto end = secs3(window.to);
    for (const auto& r : ahead)
        if (window_seek_text(r.window) == seek && secs3(r.window.to) == end)
            return &r.packets;
    return nullptr;
}

Task<Result<std::vector<std::vector<VideoPacket>>>>
probe_packet_windows(fs::path tools, fs::path path, std::vector<PacketWindow> windows)
{
    using namespace asio::experimental::awaitable_operators;
    std::vector<WindowGroup> groups;
    std::vector<std::size_t> group_of;
    for (const auto& w : windows) {
        auto seek = window_seek_text(w);
        std::string end = secs3(w.to);
        auto end_micros = interval_micros(end);
        auto same = std::find_if(groups.begin(), groups.end(),
                                 [&](const WindowGroup& g) { return g.seek == seek; });
        if (same == groups.end()) {
            groups.push_back(WindowGroup{seek, end, end_micros.value_or(0), std::nullopt});
            same = groups.end() - 1;
        } else if (end_micros && *end_micros > same->end_micros) {
            same->end = end;
            same->end_micros = *end_micros;
        }
        group_of.push_back(static_cast<std::size_t>(same - groups.begin()));
    }
    // The shared run reads the latest seek first: each later read's seek lands at or before the
    // packets of the read ahead of it, so the byte position steps back where a read begins.
    std::vector<std::pair<std::int64_t, std::size_t>> seeks;
    std::optional<std::size_t> unseeked;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (!groups[g].seek) {
            unseeked = g;
            continue;
        }
        auto at = interval_micros(*groups[g].seek);
        seeks.emplace_back(at.value_or(INT64_MIN), g);
    }
    std::sort(seeks.begin(), seeks.end(), std::greater<>());
    std::string shared;
    for (const auto& [at, g] : seeks)
        shared += (shared.empty() ? "" : ",") + *groups[g].seek + "%" + groups[g].end;
    // Named, not temporaries in the co_await's expression: GCC 12 can destroy those twice.
    std::string alone = unseeked ? "%" + groups[*unseeked].end : std::string();
    auto shared_run =
        shared.empty() ? no_window_run() : read_window_run(tools, path, std::move(shared));
    auto alone_run = unseeked ? read_window_run(tools, path, std::move(alone)) : no_window_run();
    auto runs = co_await (std::move(shared_run) && std::move(alone_run));
    if (auto& packets = std::get<0>(runs)) {
        if (auto reads = split_window_reads(*packets, seeks.size()))
            for (std::size_t i = 0; i < seeks.size(); ++i)
                groups[seeks[i].second].read = std::move((*reads)[i]);
    }
    if (unseeked)
        groups[*unseeked].read = std::move(std::get<1>(runs));

    std::vector<std::vector<VideoPacket>> found;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const auto& read = groups[group_of[i]].read;
        auto packets = read ? window_prefix(*read, windows[i].to) : std::nullopt;
        if (!packets) {
            auto own = co_await probe_packet_window(tools, path, windows[i].from, windows[i].to);
            if (!own)
                co_return std::move(own).error();
            packets = std::move(*own);
        }
        found.push_back(std::move(*packets));
    }
    co_return found;
}

Result<std::vector<WindowPacket>> parse_window_packets(std::string_view json)
{
    struct Answer {
        std::vector<std::pair<WindowPacket, std::optional<std::int64_t>>> packets; // with the pts
        std::optional<std::string> time_base;
    };
    auto answer = json::read_document<Answer>(json, [](json::Reader& r) {
        Answer a;
        r.object([&](std::string_view key) {
            if (key == "packets") {
                r.array([&](std::size_t) {
                    WindowPacket p;
                    std::optional<std::int64_t> pts;
                    std::optional<double> time;
                    r.object([&](std::string_view k) {
                        if (k == "pts") {
                            pts = r.int64();
                        } else if (k == "pts_time") {
                            time = read_decimal(trim_unicode(r.string_view()));
                        } else if (k == "pos") {
                            std::int64_t pos = 0;
                            auto text = r.string_view();
                            auto [end, ec] =
                                std::from_chars(text.data(), text.data() + text.size(), pos);
                            if (ec == std::errc() && end == text.data() + text.size())
                                p.pos = pos;
                        } else if (k == "flags") {
                            p.packet.key = r.string_view().find('K') != std::string_view::npos;
                        } else {
                            r.skip();
                        }
                    });
                    p.packet.time = time.value_or(0);
                    a.packets.emplace_back(p, time ? pts : std::nullopt);
                });
            } else if (key == "streams") {
                r.array([&](std::size_t) {
                    r.object([&](std::string_view k) {
                        if (k == "time_base" && !a.time_base)
                            a.time_base = opt_text(r);
                        else
                            r.skip();
                    });
                });
            } else {
                r.skip();
            }
        });
        return a;
    });
    if (!answer)
        return std::move(answer).error();
    const auto base = read_time_base(answer->time_base.value_or(""));
    std::vector<WindowPacket> packets;
    packets.reserve(answer->packets.size());
    for (auto& [p, pts] : answer->packets) {
        if (pts && base)
            p.micros = pts_micros(*pts, base->first, base->second);
        packets.push_back(p);
    }
    return packets;
}

std::optional<std::vector<std::vector<WindowPacket>>>
split_window_reads(const std::vector<WindowPacket>& packets, std::size_t reads)
{
    std::vector<std::vector<WindowPacket>> split;
    if (reads == 0)
        return packets.empty() ? std::optional(split) : std::nullopt;
    split.emplace_back();
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (!packets[i].pos)
            return std::nullopt;
        if (i > 0 && *packets[i].pos <= *packets[i - 1].pos)
            split.emplace_back();
        split.back().push_back(packets[i]);
    }
    if (split.size() != reads || split.back().empty())
        return std::nullopt;
    return split;
}

std::optional<std::vector<VideoPacket>> window_prefix(const std::vector<WindowPacket>& read,
                                                      double to)
{
    auto end = interval_micros(secs3(to));
    if (!end)
        return std::nullopt;
    std::vector<VideoPacket> packets;
    for (const auto& p : read) {
        if (!p.micros)
            return std::nullopt;
        if (*p.micros >= *end)
            break;
        packets.push_back(p.packet);
    }
    return packets;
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
// The packets of a window: out of `ahead` when it was read there, else read now.
Task<Result<std::vector<VideoPacket>>> window_packets(const fs::path& tools, const fs::path& path,
                                                      const std::vector<ReadWindow>& ahead,
                                                      std::optional<double> from, double to)
{
    if (const auto* packets = find_read_window(ahead, PacketWindow{from, to}))
        co_return *packets;
    co_return co_await probe_packet_window(tools, path, from, to);
}

// A millisecond early, so that a keyframe on `from` itself is where the seek lands.
std::optional<double> key_seek(double from)
{
    return from > 0 ? std::optional(from - 0.001) : std::nullopt;
}

Task<Result<KeyRead>> keys_between(const fs::path& tools, const fs::path& path,
                                   const std::vector<ReadWindow>& ahead, double from, double to)
{
    std::optional<double> seek = key_seek(from);
    auto packets = co_await window_packets(tools, path, ahead, seek, to + kReorderReach);
    if (!packets)
        co_return std::move(packets).error();
    if (seek && (packets->empty() || !packets->front().key || !(packets->front().time <= from)))
        packets = co_await window_packets(tools, path, ahead, std::nullopt, to + kReorderReach);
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
    co_return co_await find_cut_keyframes(std::move(tools), std::move(path), start, end, fps, {});
}

std::vector<PacketWindow> cut_keyframe_windows(double start, double end, double fps)
{
    const double e = half_frame(fps);
    const double low = start - e;
    const double limit = end - e;
    const double high = end + e;
    if (!(low < limit) || !std::isfinite(low) || !std::isfinite(high))
        return {};
    const bool reached_high = high - low <= std::max(kFirstWindow, kOneWindow);
    std::vector<PacketWindow> windows{
        {key_seek(low), (reached_high ? high : low + kFirstWindow) + kReorderReach}};
    if (!reached_high)
        windows.push_back({key_seek(high), high + kReorderReach});
    return windows;
}

Task<Result<CutKeyframes>> find_cut_keyframes(fs::path tools, fs::path path, double start,
                                              double end, double fps, std::vector<ReadWindow> ahead)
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
    double ahead_secs = kFirstWindow;
    bool reached_high = false;
    for (;;) {
        reached_high = high - low <= std::max(ahead_secs, kOneWindow);
        auto got =
            co_await keys_between(tools, path, ahead, low, reached_high ? high : low + ahead_secs);
        if (!got)
            co_return std::move(got).error();
        if (got->open_groups)
            co_return CutKeyframes{};
        keys = std::move(got->keys);
        k1 = earliest_key_from(keys, low);
        if (k1 || reached_high || !(low + ahead_secs < limit))
            break;
        ahead_secs *= 2;
    }
    if (!k1 || !(*k1 < limit))
        co_return CutKeyframes{};

    // K2: the seek to `high` lands on the last keyframe at or before it, and the read goes on
    // past `high` for any later one. A K1 window that reached `high` holds it already.
    if (!reached_high) {
        auto got = co_await keys_between(tools, path, ahead, high, high);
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
