#include "library/timeline_fill.hpp"

#include <cmath>
#include <fmt/format.h>

namespace kavre {

namespace {

using std::chrono::nanoseconds;

// The largest |milliseconds| whose nanoseconds fit a UtcTime.
constexpr double kMaxMillis = 9'223'372'036'854.0;

// (a - b) in whole milliseconds truncated toward zero, as seconds; 0 on overflow.
double millis_between(UtcTime a, UtcTime b)
{
    std::int64_t ns = 0;
    if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &ns))
        return 0;
    return static_cast<double>(ns / 1'000'000) / 1000.0;
}

// A gap between the last regular chunk of an earlier attempt and `chunk`, the first regular
// chunk of this one.
Gap make_gap(const RecordingInfo& info, const ChunkHistory::Regular& last,
             const TimelineChunk& chunk)
{
    Gap gap;
    const Part* part = info.parts.empty() ? nullptr : &info.parts.back();
    gap.video_secs = part ? part->video_offset_secs : 0.0;
    gap.started_at = last.arrival;
    gap.ended_at = chunk.arrival;
    gap.wall_secs = std::max(millis_between(chunk.arrival, last.arrival), 0.0);
    if (last.date && part && part->first_pdt && last.stream_id && info.stream_id &&
        *last.stream_id == *info.stream_id) {
        double missed = millis_between(*part->first_pdt, *last.date) - last.dur_secs;
        gap.stream_secs = std::max(missed, 0.0);
    }
    return gap;
}

void add_ad_chunk(RecordingInfo& info, const TimelineChunk& chunk, double total)
{
    if (info.in_ad_break && !info.ad_breaks.empty()) {
        AdBreak& current = info.ad_breaks.back();
        if (current.secs == 0) {
            current.started_at = chunk.arrival;
            current.pdt = chunk.date;
        }
        current.secs += chunk.dur_secs;
        return;
    }
    info.ad_breaks.push_back(AdBreak{total, chunk.arrival, chunk.date, chunk.dur_secs, {}});
    info.in_ad_break = true;
}

void add_regular_chunk(RecordingInfo& info, const TimelineChunk& chunk, double total)
{
    bool new_sync_point = info.in_ad_break;
    info.in_ad_break = false;

    Part& part = info.parts.back();
    if (!part.first_pdt) {
        if (part.video_secs == 0)
            new_sync_point = true;
        part.first_pdt = chunk.date;
    }
    if (chunk.date)
        part.last_pdt = chunk.date;
    part.video_secs += chunk.dur_secs;

    if (!info.first_pdt)
        info.first_pdt = chunk.date;
    if (!info.sync_clock)
        info.sync_clock = std::string(chunk.date ? kSyncClockProgramDateTime : kSyncClockArrival);

    if (new_sync_point || info.sync_points.empty() ||
        total - info.sync_points.back().video_secs >= kSyncPointSpacingSecs)
        info.sync_points.push_back(
            SyncPoint{total, chunk.date.value_or(chunk.arrival), chunk.arrival});
}

} // namespace

UtcTime chunk_arrival_time(double wall_secs, UtcTime now)
{
    double ms = std::trunc(wall_secs * 1000.0);
    if (!std::isfinite(ms) || std::fabs(ms) > kMaxMillis)
        return now;
    return UtcTime{nanoseconds{static_cast<std::int64_t>(ms) * 1'000'000}};
}

void begin_part(RecordingInfo& info, ChunkHistory& history, std::string_view base_name, UtcTime now)
{
    info.in_ad_break = false;
    history.attempt_has_regular = false;
    Part part;
    part.index = info.parts.empty() ? 1 : info.parts.back().index + 1;
    part.file = part_file_for(base_name, part.index);
    part.started_at = now;
    part.video_offset_secs = total_video_secs(info.parts);
    part.stream_id = info.stream_id;
    info.parts.push_back(std::move(part));
}

Status add_chunk(RecordingInfo& info, ChunkHistory& history, const TimelineChunk& chunk)
{
    if (!(chunk.dur_secs >= 0 && chunk.dur_secs <= kMaxChunkSecs))
        return box_formatted_error(
            fmt::format("chunk duration {} is out of range", chunk.dur_secs));

    const double total = total_video_secs(info.parts);
    if (chunk.ad) {
        if (!info.parts.empty())
            add_ad_chunk(info, chunk, total);
        return {};
    }
    if (!info.parts.empty())
        add_regular_chunk(info, chunk, total);
    if (!history.attempt_has_regular && history.last_regular)
        info.gaps.push_back(make_gap(info, *history.last_regular, chunk));
    history.last_regular =
        ChunkHistory::Regular{chunk.arrival, chunk.date, chunk.dur_secs, info.stream_id};
    history.attempt_has_regular = true;
    return {};
}

void announce_ad_break(RecordingInfo& info, double announced_secs, UtcTime now)
{
    if (!std::isfinite(announced_secs) || announced_secs < 0)
        announced_secs = 0;
    if (info.in_ad_break && !info.ad_breaks.empty() && !info.ad_breaks.back().announced_secs) {
        info.ad_breaks.back().announced_secs = announced_secs;
        return;
    }
    info.ad_breaks.push_back(
        AdBreak{total_video_secs(info.parts), now, std::nullopt, 0.0, announced_secs});
    info.in_ad_break = true;
}

std::optional<Part> end_part(RecordingInfo& info, std::uint64_t bytes, std::string end_reason,
                             UtcTime now)
{
    if (info.parts.empty())
        return std::nullopt;
    Part& part = info.parts.back();
    part.ended_at = now;
    part.bytes = bytes;
    part.end_reason = std::move(end_reason);
    if (part.video_secs != 0 || part.bytes >= kMinKeptPartBytes)
        return std::nullopt;
    Part removed = std::move(part);
    info.parts.pop_back();
    return removed;
}

} // namespace kavre
