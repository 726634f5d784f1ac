/*
 * Judges a filled video by decoding only the stretches around its filled spans. The planned spans
 * become time windows, the windows become the arguments of one ffprobe run, its text becomes a
 * list of pictures, and that list is held against the plan. An error means the run itself couldn't
 * be made; a sentence means the video doesn't match the plan or couldn't be decoded; an empty
 * result means it matches. The helpers keep no state between calls, and both the windows and the
 * comparison need the spans in ascending order.
 */
#include "cuts/archive_fill_check.hpp"

#include "app/utf8.hpp"
#include "tools/ffmpeg_args.hpp"
#include "tools/ffmpeg_runner.hpp"
#include "tools/number_text.hpp"
#include "tools/tool_paths.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// The recording's video decoded on either side of a span: enough for the keyframe where the
// recording resumes and for the picture before the span, whatever the joins shifted.
constexpr double kFillCheckMarginSecs = 1.0;
// How far from its place a span's first picture may lie: the joins shift each place by a sound
// frame or two (the pieces' sound runs a little past their pictures), far less than the time
// between two keyframes of a stream.
constexpr double kFillCheckReachSecs = 0.25;

// The whole text must be digits: "320" gives 320, while an empty text, "320x", "-1" or a number
// beyond 32 bits gives none. The parser turns none into 0, which can't equal a nonzero recording
// size.
std::optional<std::uint32_t> fill_check_number(std::string_view text)
{
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

std::vector<FillSeenPicture> parse_fill_pictures(std::string_view output)
{
    std::vector<FillSeenPicture> pictures;
    while (!output.empty()) {
        const std::size_t eol = output.find('\n');
        std::string_view line = output.substr(0, eol);
        output = eol == std::string_view::npos ? std::string_view{} : output.substr(eol + 1);
        FillSeenPicture picture;
        bool timed = false;
        while (!line.empty()) {
            const std::size_t bar = line.find('|');
            std::string_view field = line.substr(0, bar);
            line = bar == std::string_view::npos ? std::string_view{} : line.substr(bar + 1);
            const std::size_t eq = field.find('=');
            if (eq == std::string_view::npos)
                continue;
            const std::string_view key = field.substr(0, eq);
            std::string_view value = field.substr(eq + 1);
            // A carriage return left from a Windows line end would make "180" fail the whole-text
            // number match and a keyframe's "1" compare unequal.
            while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
                value.remove_suffix(1);
            if (key == "best_effort_timestamp_time") {
                // A NaN time must not get through: its distance from a span's place would compare
                // false against the reach, and the picture would count as near.
                if (auto t = read_decimal(value); t && std::isfinite(*t)) {
                    picture.time = *t;
                    timed = true;
                }
            } else if (key == "key_frame") {
                picture.key = value == "1";
            } else if (key == "width") {
                picture.width = fill_check_number(value).value_or(0);
            } else if (key == "height") {
                picture.height = fill_check_number(value).value_or(0);
            }
        }
        if (timed)
            pictures.push_back(picture);
    }
    return pictures;
}

// With 0.04 s a picture, a span of 50 pictures at 10 s gives the window 9 to 13 s. A second such
// span at 13.5 s would start its window at 12.5 s, so the two become one window from 9 to 16.5 s.
// Only the last window is compared, hence the need for ordered spans.
std::vector<std::pair<double, double>> fill_check_windows(const std::vector<FillSpanPlan>& spans,
                                                          double frame_secs)
{
    std::vector<std::pair<double, double>> windows;
    for (const FillSpanPlan& span : spans) {
        const double from = std::max(span.video_secs - kFillCheckMarginSecs, 0.0);
        const double to = span.video_secs + static_cast<double>(span.pictures) * frame_secs +
                          kFillCheckMarginSecs;
        if (!windows.empty() && from <= windows.back().second)
            windows.back().second = std::max(windows.back().second, to);
        else
            windows.emplace_back(from, to);
    }
    return windows;
}

std::vector<std::string>
fill_check_probe_args(const fs::path& video, const std::vector<std::pair<double, double>>& windows)
{
    std::string intervals;
    for (const auto& [from, to] : windows) {
        if (!intervals.empty())
            intervals += ",";
        // ffprobe takes start%end pairs separated by commas; without a plus sign the end is a
        // position, not a length.
        intervals += secs3(from) + "%" + secs3(to);
    }
    // The entries asked for here must stay the keys parse_fill_pictures looks for, or its pictures
    // lose their time, size or keyframe mark.
    return FfmpegArgs()
        .probe_errors_only()
        // The loop filter changes no picture's size, time or count, and skipping it saves a
        // fifth of the decoding.
        .add({"-skip_loop_filter", "all", "-select_streams", "v:0", "-read_intervals"})
        .arg(intervals)
        .add({"-show_entries", "frame=key_frame,best_effort_timestamp_time,width,height", "-of",
              "compact=p=0"})
        .local_only()
        .output(video)
        .take();
}

// Counts by index, so the pictures must be in time order. Stops at the first thing wrong.
std::optional<std::string> fill_pictures_mismatch(const std::vector<FillSeenPicture>& pictures,
                                                  const std::vector<FillSpanPlan>& spans,
                                                  std::uint32_t width, std::uint32_t height,
                                                  double frame_secs)
{
    double shift = 0; // how far the joins so far moved the places
    for (const FillSpanPlan& span : spans) {
        const double place = span.video_secs + shift;
        const auto n = static_cast<std::size_t>(span.pictures);
        // The span's first picture: a keyframe near its place, followed after its pictures by
        // the keyframe where the recording resumes (the nearest such, should a keyframe of the
        // recording's own lie near the place too).
        std::optional<std::size_t> first;
        bool near = false;
        for (std::size_t k = 0; k < pictures.size(); ++k) {
            const double off = std::fabs(pictures[k].time - place);
            if (!pictures[k].key || off > kFillCheckReachSecs)
                continue;
            near = true;
            // The bound also protects the reads of the following picture below, up to index k0 +
            // n. A picture too many or too few normally puts a non-keyframe at k + n, so the
            // candidate is passed over.
            if (k + n < pictures.size() && pictures[k + n].key &&
                (!first || off < std::fabs(pictures[*first].time - place)))
                first = k;
        }
        if (!near)
            return fmt::format("no picture of the span at {:.3f} s begins near its place", place);
        if (!first)
            return fmt::format("the span at {:.3f} s doesn't reach the recording's keyframe after "
                               "the {} pictures planned",
                               place, n);
        const std::size_t k0 = *first;
        for (std::size_t k = k0; k < k0 + n; ++k) {
            const FillSeenPicture& p = pictures[k];
            if (width > 0 && height > 0 && (p.width != width || p.height != height))
                return fmt::format("the picture at {:.3f} s is {}x{}, the recording's are {}x{}",
                                   p.time, p.width, p.height, width, height);
            // Times must strictly rise, up to and including the recording's picture after the
            // span.
            if (!(pictures[k + 1].time > p.time))
                return fmt::format("the picture at {:.3f} s doesn't come after the one before it",
                                   pictures[k + 1].time);
        }
        const double lasted = pictures[k0 + n].time - pictures[k0].time;
        const double planned = static_cast<double>(n) * frame_secs;
        // For 50 pictures of 0.04 s, 2 s are planned and 1.98 to 2.25 s accepted. The upper side
        // is looser because a join may push the resuming keyframe later.
        if (lasted < planned - frame_secs / 2 || lasted > planned + kFillCheckReachSecs)
            return fmt::format("the span at {:.3f} s lasts {:.3f} s where {:.3f} s were planned",
                               pictures[k0].time, lasted, planned);
        // Measured against the plan's own clock, so it replaces the old shift instead of adding to
        // it: a span planned to end at 12 s whose next keyframe is at 12.03 s has the following
        // span, planned at 30 s, looked for at 30.03 s.
        shift = pictures[k0 + n].time - (span.video_secs + planned);
    }
    return std::nullopt;
}

// The parameters are taken by value so the coroutine owns them while it is suspended.
Task<Result<std::optional<std::string>>>
check_filled_pictures(fs::path tools, fs::path video, std::vector<FillSpanPlan> spans,
                      std::uint32_t width, std::uint32_t height, double frame_secs)
{
    if (spans.empty())
        co_return std::optional<std::string>{};
    FfmpegRun probe{ffprobe_path(tools),
                    fill_check_probe_args(video, fill_check_windows(spans, frame_secs))};
    probe.priority = ChildPriority::Background;
    auto out = co_await run_ffmpeg_output(std::move(probe));
    if (!out)
        co_return std::move(out).error();
    // A failed exit is a finding about the video, returned as a sentence and not as an error.
    if (!out->status.success())
        co_return std::optional<std::string>{
            fmt::format("ffprobe couldn't decode the filled video ({})", out->status.describe())};
    co_return fill_pictures_mismatch(parse_fill_pictures(utf8_lossy(out->out)), spans, width,
                                     height, frame_secs);
}

} // namespace kavre
