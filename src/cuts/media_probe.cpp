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
    auto out = co_await run_ffmpeg_output(std::move(probe));
    if (!out)
        co_return std::move(out).error();
    co_return parse_probe(out->out);
}

Task<std::optional<FrameRate>> measure_frame_rate(fs::path tools, fs::path path)
{
    FfmpegRun probe{ffprobe_path(tools), frame_rate_probe_args(path)};
    auto out = co_await run_ffmpeg_output(std::move(probe));
    if (!out)
        co_return std::nullopt;
    co_return frame_rate_from_times(parse_pts_lines(utf8_lossy(out->out)));
}

Task<Result<std::vector<double>>> probe_keyframe_times(fs::path tools, fs::path path)
{
    FfmpegRun probe{ffprobe_path(tools), keyframe_probe_args(path)};
    auto out = co_await run_ffmpeg_output(std::move(probe));
    if (!out)
        co_return std::move(out).error();
    auto times = parse_pts_lines(utf8_lossy(out->out));
    sort_frame_times(times);
    co_return times;
}

std::vector<double> parse_pts_lines(std::string_view output)
{
    std::vector<double> times;
    std::size_t pos = 0;
    while (pos < output.size()) {
        auto nl = output.find('\n', pos);
        std::string_view line = output.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        pos = nl == std::string_view::npos ? output.size() : nl + 1;
        if (auto t = parse_pts_line(line))
            times.push_back(*t);
    }
    return times;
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
