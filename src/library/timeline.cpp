/*
 * Converts between a recording's clocks and carries its parts, gaps, ad breaks and sync points to
 * and from JSON. A sync point ties a place in the video to a stream time (`pdt`); conversions pick
 * the nearest earlier point and count on from it, in either direction. Time sums are done in
 * checked 64-bit integers, and a conversion that can't be made gives none rather than a wrong
 * place. The searches take the points to be in recording order, oldest first.
 */
#include "library/timeline.hpp"

#include "app/json_reader.hpp"
#include "app/json_writer.hpp"
#include "library/recording_info.hpp"

#include <cfloat>
#include <cmath>
#include <fmt/format.h>

namespace kavre {

namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerMilli = 1'000'000;

// Seconds as whole milliseconds, truncated toward zero; a value past the 64-bit range saturates.
std::optional<std::int64_t> truncated_millis(double secs)
{
    double ms = std::trunc(secs * 1000.0);
    if (std::isnan(ms))
        return std::nullopt;
    // Converting a double outside the 64-bit range is undefined, so both ends are tested first.
    // 2^63 is exact as a double while INT64_MAX is not, hence >= here; -2^63 itself fits, hence <
    // below. In range, 1.2349 s gives 1234.
    if (ms >= 0x1p63)
        return INT64_MAX;
    if (ms < -0x1p63)
        return INT64_MIN;
    return static_cast<std::int64_t>(ms);
}

// t + ms, or none when the sum leaves the representable range.
std::optional<UtcTime> add_millis(UtcTime t, std::int64_t ms)
{
    std::int64_t ns = 0;
    std::int64_t sum = 0;
    // Either step can overflow: 64 bits of nanoseconds span about 292 years each way. A value
    // truncated_millis has saturated overflows the multiplication, so it ends as none here.
    if (__builtin_mul_overflow(ms, kNanosPerMilli, &ns) ||
        __builtin_add_overflow(t.time_since_epoch().count(), ns, &sum))
        return std::nullopt;
    return UtcTime{nanoseconds{sum}};
}

// (a - b) in whole milliseconds truncated toward zero, as seconds; none on overflow.
std::optional<double> seconds_between(UtcTime a, UtcTime b)
{
    std::int64_t ns = 0;
    if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &ns))
        return std::nullopt;
    // The integer division drops the part below a millisecond before the value becomes a double:
    // 1,999,999 ns gives 0.001.
    return static_cast<double>(ns / kNanosPerMilli) / 1000.0;
}

// Required numbers are never written as null: such a file would not read back, and the
// recording would drop out of the library. Producers keep them finite; this is the last guard.
double finite_or_zero(double v)
{
    return std::isfinite(v) ? v : 0.0;
}

// The position of a field is the case number in read_record for a Part, counted row by row:
// "left_out" is 11 and "quality" 15. A field put in the middle shifts every case after it, so add
// new ones at the end. The tables below are tied to their readers in the same way.
constexpr json::Field kPartFields[] = {
    {"index", true},      {"file", true},    {"started_at", true},
    {"ended_at"},         {"first_pdt"},     {"last_pdt"},
    {"video_secs", true}, {"bytes", true},   {"video_offset_secs", true},
    {"stream_id"},        {"end_reason"},    {"left_out"},
    {"sound_left_out"},   {"sound_refused"}, {"converted"},
    {"quality"},
};

constexpr json::Field kSoundRefusedFields[] = {{"frames", true}, {"secs", true}};

constexpr json::Field kGapFields[] = {
    {"video_secs", true}, {"started_at", true}, {"ended_at", true},
    {"wall_secs", true},  {"stream_secs"},
};

constexpr json::Field kAdBreakFields[] = {
    {"video_secs", true}, {"started_at", true}, {"pdt"}, {"secs", true}, {"announced_secs"},
};

constexpr json::Field kSyncPointFields[] = {
    {"video_secs", true},
    {"pdt", true},
    {"wall", true},
};

} // namespace

std::string part_file_for(std::string_view base_name, std::uint32_t index)
{
    // Three digits are a minimum, not a limit: 7 gives part007.ts and 1000 gives part1000.ts.
    return fmt::format("{}.parts/part{:03}.ts", base_name, index);
}

double total_video_secs(const std::vector<Part>& parts)
{
    double total = 0;
    for (const auto& p : parts) {
        if (std::isfinite(p.video_secs))
            total += p.video_secs;
    }
    if (std::isnan(total))
        return 0; // +inf and -inf met: only reachable with terms near the double range
    // Finite lengths can still add up to infinity; the largest double of the same sign stands in,
    // so callers get a finite total.
    return std::isfinite(total) ? total : std::copysign(DBL_MAX, total);
}

// Goes from the video to a stream time and from there to seconds since the stream's start. With a
// point at video 60 s and pdt 200 s, and a stream started at 50 s, video 90 s is 30 s past the
// point, so pdt 230 s and 180 s into the stream.
std::optional<double> video_to_stream_secs(const RecordingInfo& info, double video_secs)
{
    if (!info.stream_started_at || info.sync_points.empty() || !std::isfinite(video_secs))
        return std::nullopt;
    const auto& points = info.sync_points;
    const SyncPoint* point = &points.front();
    for (auto it = points.rbegin(); it != points.rend(); ++it) {
        // The last point at or before the place wins. The extra millisecond lets a place that
        // rounding has put just short of a point still count as on it. A place before all points
        // is counted back from the first one.
        if (it->video_secs <= video_secs + 0.001) {
            point = &*it;
            break;
        }
    }
    auto offset_ms = truncated_millis(video_secs - point->video_secs);
    if (!offset_ms)
        return std::nullopt;
    auto t = add_millis(point->pdt, *offset_ms);
    if (!t)
        return std::nullopt;
    auto secs = seconds_between(*t, *info.stream_started_at);
    if (!secs)
        return std::nullopt;
    // A place that works out before the stream's start is given as 0.
    return std::max(*secs, 0.0);
}

std::optional<VideoPlace> place_on_video(std::span<const SyncPoint> points, double end_secs,
                                         UtcTime t)
{
    if (points.empty())
        return std::nullopt;
    // points.size() stands for "no point at or before t"; the first point is then used, and the
    // upper limit below doesn't apply.
    std::size_t found = points.size();
    for (std::size_t i = points.size(); i-- > 0;) {
        if (points[i].pdt <= t) {
            found = i;
            break;
        }
    }
    const SyncPoint& point = found == points.size() ? points.front() : points[found];
    auto since = seconds_between(t, point.pdt);
    if (!since)
        return std::nullopt;
    const double raw = point.video_secs + *since;
    double v = raw;
    // Time counted on from a point must not run into the next point's stretch. With points at
    // video 0 s (pdt 100 s) and 60 s (pdt 200 s), t = 180 s gives raw 80, held to 60: that moment
    // isn't in the video, and the second value, 20, tells by how much it was missed. After the
    // last point the limit is `end_secs`.
    if (found != points.size())
        v = std::min(v, found + 1 < points.size() ? points[found + 1].video_secs : end_secs);
    // A time before the first point can come out negative: 90 s in the same example gives -10, so
    // place 0 and a miss of 10.
    v = std::max(v, 0.0);
    return VideoPlace{v, std::abs(raw - v)};
}

std::optional<double> wall_to_video(const RecordingInfo& info, UtcTime t)
{
    // The stored duration is preferred; without a finite one, the parts' total serves as the end.
    // The distance place_on_video reports is dropped, so a caller here can't tell an exact place
    // from one moved to an edge.
    double end = 0;
    if (info.duration_secs && std::isfinite(*info.duration_secs))
        end = *info.duration_secs;
    else
        end = total_video_secs(info.parts);
    auto place = place_on_video(info.sync_points, end, t);
    if (!place)
        return std::nullopt;
    return place->secs;
}

std::optional<double> stream_secs_to_video(const RecordingInfo& info, double stream_secs)
{
    if (!info.stream_started_at || !std::isfinite(stream_secs))
        return std::nullopt;
    // The reverse of video_to_stream_secs: the seconds become a moment counted from the stream's
    // start, which is then looked up among the sync points. None comes back when that moment can't
    // be represented or there are no points.
    auto ms = truncated_millis(stream_secs);
    if (!ms)
        return std::nullopt;
    auto t = add_millis(*info.stream_started_at, *ms);
    if (!t)
        return std::nullopt;
    return wall_to_video(info, *t);
}

void write_record(json::Writer& w, const Part& part)
{
    w.begin_object();
    w.key("index");
    w.uint(part.index);
    w.key("file");
    w.string(part.file);
    w.key("started_at");
    w.time(part.started_at);
    w.key("ended_at");
    w.optional_time(part.ended_at);
    w.key("first_pdt");
    w.optional_time(part.first_pdt);
    w.key("last_pdt");
    w.optional_time(part.last_pdt);
    w.key("video_secs");
    w.number(finite_or_zero(part.video_secs));
    w.key("bytes");
    w.uint(part.bytes);
    w.key("video_offset_secs");
    w.number(finite_or_zero(part.video_offset_secs));
    w.key("stream_id");
    w.optional_string(part.stream_id);
    w.key("end_reason");
    w.optional_string(part.end_reason);
    // From here on an absent value leaves its key out altogether, while the optional fields above
    // always have their key written.
    if (part.left_out) {
        w.key("left_out");
        w.string(*part.left_out);
    }
    if (part.sound_left_out) {
        w.key("sound_left_out");
        w.string(*part.sound_left_out);
    }
    if (part.sound_refused) {
        w.key("sound_refused");
        w.begin_object();
        w.key("frames");
        w.uint(part.sound_refused->frames);
        w.key("secs");
        w.number(finite_or_zero(part.sound_refused->secs));
        w.end_object();
    }
    if (part.converted) {
        w.key("converted");
        w.string(*part.converted);
    }
    if (part.quality) {
        w.key("quality");
        w.string(*part.quality);
    }
    w.end_object();
}

void write_record(json::Writer& w, const Gap& gap)
{
    w.begin_object();
    w.key("video_secs");
    w.number(finite_or_zero(gap.video_secs));
    w.key("started_at");
    w.time(gap.started_at);
    w.key("ended_at");
    w.time(gap.ended_at);
    w.key("wall_secs");
    w.number(finite_or_zero(gap.wall_secs));
    w.key("stream_secs");
    w.optional_number(gap.stream_secs);
    w.end_object();
}

void write_record(json::Writer& w, const AdBreak& ad_break)
{
    w.begin_object();
    w.key("video_secs");
    w.number(finite_or_zero(ad_break.video_secs));
    w.key("started_at");
    w.time(ad_break.started_at);
    w.key("pdt");
    w.optional_time(ad_break.pdt);
    w.key("secs");
    w.number(finite_or_zero(ad_break.secs));
    w.key("announced_secs");
    w.optional_number(ad_break.announced_secs);
    w.end_object();
}

void write_record(json::Writer& w, const SyncPoint& point)
{
    w.begin_object();
    w.key("video_secs");
    w.number(finite_or_zero(point.video_secs));
    w.key("pdt");
    w.time(point.pdt);
    w.key("wall");
    w.time(point.wall);
    w.end_object();
}

double read_length_secs(json::Reader& r)
{
    // After a failed read the value means nothing, so the sign is checked only while the reader is
    // still ok; that also keeps the first error from being followed by a misleading one.
    const double v = r.number();
    // Written as `!(v >= 0)` so that a value that is not a number is refused too.
    if (r.ok() && !(v >= 0)) {
        r.fail("negative number where none can be");
        return 0;
    }
    return v;
}

void read_record(json::Reader& r, Part& part)
{
    r.record(kPartFields, std::nullopt, [&](std::size_t i) {
        switch (i) {
        case 0:
            part.index = r.uint32();
            break;
        case 1:
            part.file = r.string();
            break;
        case 2:
            part.started_at = r.time();
            break;
        case 3:
            part.ended_at = r.optional_time();
            break;
        case 4:
            part.first_pdt = r.optional_time();
            break;
        case 5:
            part.last_pdt = r.optional_time();
            break;
        case 6:
            part.video_secs = read_length_secs(r);
            break;
        case 7:
            part.bytes = r.uint();
            break;
        case 8:
            part.video_offset_secs = read_length_secs(r);
            break;
        case 9:
            part.stream_id = r.optional_string();
            break;
        case 10:
            part.end_reason = r.optional_string();
            break;
        case 11:
            part.left_out = r.optional_string();
            break;
        case 12:
            part.sound_left_out = r.optional_string();
            break;
        case 13:
            // An explicit null clears the member, so a Part that already held a value doesn't keep
            // it.
            if (r.null()) {
                part.sound_refused.reset();
                break;
            }
            // The object must exist before the nested read, whose callback writes straight into
            // it.
            part.sound_refused.emplace();
            r.record(kSoundRefusedFields, std::nullopt, [&](std::size_t k) {
                if (k == 0)
                    part.sound_refused->frames = r.uint();
                else
                    part.sound_refused->secs = read_length_secs(r);
            });
            break;
        case 14:
            part.converted = r.optional_string();
            break;
        case 15:
            part.quality = r.optional_string();
            break;
        default:
            break;
        }
    });
}

void read_record(json::Reader& r, Gap& gap)
{
    r.record(kGapFields, std::nullopt, [&](std::size_t i) {
        switch (i) {
        case 0:
            gap.video_secs = read_length_secs(r);
            break;
        case 1:
            gap.started_at = r.time();
            break;
        case 2:
            gap.ended_at = r.time();
            break;
        case 3:
            // Read as a plain number, so a negative value is accepted here, unlike in
            // `video_secs`.
            gap.wall_secs = r.number();
            break;
        case 4:
            gap.stream_secs = r.optional_number();
            break;
        default:
            break;
        }
    });
}

void read_record(json::Reader& r, AdBreak& ad_break)
{
    r.record(kAdBreakFields, std::nullopt, [&](std::size_t i) {
        switch (i) {
        case 0:
            ad_break.video_secs = read_length_secs(r);
            break;
        case 1:
            ad_break.started_at = r.time();
            break;
        case 2:
            ad_break.pdt = r.optional_time();
            break;
        case 3:
            ad_break.secs = read_length_secs(r);
            break;
        case 4:
            // Optional numbers don't pass through read_length_secs, so a negative one isn't
            // refused here either.
            ad_break.announced_secs = r.optional_number();
            break;
        default:
            break;
        }
    });
}

// All three fields are needed, since the conversions above rely on `video_secs` and `pdt`
// together; `wall` is carried along but takes no part in them.
void read_record(json::Reader& r, SyncPoint& point)
{
    r.record(kSyncPointFields, std::nullopt, [&](std::size_t i) {
        switch (i) {
        case 0:
            point.video_secs = read_length_secs(r);
            break;
        case 1:
            point.pdt = r.time();
            break;
        case 2:
            point.wall = r.time();
            break;
        default:
            break;
        }
    });
}

} // namespace kavre
