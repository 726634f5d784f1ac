#include "library/timeline_fill.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <utility>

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

// The stream time skipped between the attempt's previous chunk and `chunk`, when the stream's
// clock jumped past the previous chunk's end; by their dates when both have one, else by the
// sequence numbers left out, each as long as the previous chunk. Numbers that leap further than
// kMaxChunkSecs of chunks belong to a stream counted afresh, not to a stall.
std::optional<double> skipped_stream_secs(const TimelineChunk& previous, const TimelineChunk& chunk)
{
    double skipped = 0;
    if (previous.date && chunk.date) {
        skipped = millis_between(*chunk.date, *previous.date) - previous.dur_secs;
    } else {
        std::int64_t step = 0;
        if (__builtin_sub_overflow(chunk.num, previous.num, &step) || step < 2)
            return std::nullopt;
        skipped = static_cast<double>(step - 1) * previous.dur_secs;
        if (skipped > kMaxChunkSecs)
            return std::nullopt;
    }
    if (skipped > std::max(kClockJumpSlackSecs, previous.dur_secs / 2))
        return skipped;
    return std::nullopt;
}

// A gap within an attempt, between its previous chunk and `chunk`, at `total` video seconds.
Gap make_jump_gap(const TimelineChunk& previous, const TimelineChunk& chunk, double skipped,
                  double total)
{
    Gap gap;
    gap.video_secs = total;
    gap.started_at = previous.arrival;
    gap.ended_at = chunk.arrival;
    gap.wall_secs = std::max(millis_between(chunk.arrival, previous.arrival), 0.0);
    gap.stream_secs = skipped;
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

void add_regular_chunk(RecordingInfo& info, const TimelineChunk& chunk, double total,
                       bool after_jump)
{
    bool new_sync_point = info.in_ad_break || after_jump;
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
    history.attempt_last.reset();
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

    double total = total_video_secs(info.parts);
    const bool reconnect_gap = !chunk.ad && !history.attempt_has_regular && history.last_regular;
    const std::optional<TimelineChunk> previous = std::exchange(history.attempt_last, chunk);
    std::optional<double> skipped;
    if (previous && !reconnect_gap)
        skipped = skipped_stream_secs(*previous, chunk);
    if (skipped) {
        info.gaps.push_back(make_jump_gap(*previous, chunk, *skipped, total));
        // Only a jump between two chunks the part holds lies in its video; an ad chunk is
        // never written to it.
        if (!chunk.ad && !previous->ad && !info.parts.empty() && *skipped <= kVideoHeldJumpSecs) {
            info.parts.back().video_secs += *skipped;
            total += *skipped;
        }
    }

    if (chunk.ad) {
        if (!info.parts.empty())
            add_ad_chunk(info, chunk, total);
        return {};
    }
    if (!info.parts.empty())
        add_regular_chunk(info, chunk, total, skipped.has_value());
    if (reconnect_gap)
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
