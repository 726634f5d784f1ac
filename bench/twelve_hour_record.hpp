/*
 * Builds one large recording record in memory, with fixed times and texts, so that the benchmarks
 * using it work on the same load. The parts come first, because the gaps take their times and
 * offsets from them; the ad breaks and sync points are spread over the 12 hours by their own
 * steps.
 */
#pragma once
// The information file of a 12-hour recording, the yardstick of the benchmarks that write,
// read and save it: 40 parts, 20 gaps, 150 ad breaks and 1,500 sync points (about 200 KB).

#include "library/recording_info.hpp"

#include <chrono>
#include <string>

namespace kavre::bench {

inline RecordingInfo twelve_hour_record()
{
    using std::chrono::milliseconds;
    const UtcTime start = parse_rfc3339("2024-03-05T08:00:00.250Z").value();
    RecordingInfo info = new_recording_info(start);
    info.status = RecordingStatus::Recording;
    info.platform = "twitch";
    info.channel = "somestreamer";
    info.channel_display = "SomeStreamer";
    info.url = "https://www.twitch.tv/somestreamer";
    info.title = "12 hour subathon \xE2\x80\x94 day 3";
    info.category = "Just Chatting";
    info.stream_id = "41234567890";
    info.quality = "best";
    info.quality_actual = "1080p60";
    info.stream_started_at = start - std::chrono::minutes(3);
    info.first_pdt = start - milliseconds(1800);
    info.save_chat = true;
    info.sync_clock = std::string(kSyncClockProgramDateTime);
    info.channel_id = "123456789";
    info.files.video = "SomeStreamer - 2024-03-05 09-00-00 - 12 hour subathon.mp4";
    info.files.chat = "SomeStreamer - 2024-03-05 09-00-00 - 12 hour subathon.chat.jsonl";

    const std::string base = "SomeStreamer - 2024-03-05 09-00-00 - 12 hour subathon";
    // 43,200 s over 40 parts gives 1,080 s each.
    const double part_secs = 12 * 3600.0 / 40;
    for (std::uint32_t i = 0; i < 40; ++i) {
        Part p;
        p.index = i + 1;
        // Adding 1000 and dropping the first digit pads to three digits: part 1 gives 1001 and so
        // part001.ts, part 40 gives part040.ts.
        p.file = base + ".parts/part" + std::to_string(1000 + i + 1).substr(1) + ".ts";
        p.started_at = start + milliseconds(static_cast<long long>(i * part_secs * 1000) + 37);
        // Each part ends 411 ms before the next one starts, so the parts never overlap.
        p.ended_at = p.started_at + milliseconds(static_cast<long long>(part_secs * 1000) - 411);
        p.first_pdt = p.started_at - milliseconds(1733);
        p.last_pdt = *p.ended_at - milliseconds(3733);
        p.video_secs = part_secs - 0.366;
        p.bytes = 2'345'678'901;
        p.video_offset_secs = i * (part_secs - 0.366);
        p.stream_id = info.stream_id;
        p.end_reason = "stream_ended";
        info.parts.push_back(std::move(p));
    }
    for (int i = 0; i < 20; ++i) {
        // Takes each second part, from index 1 to 2 * 19 + 1 = 39, the last of the 40; more gaps
        // would need more parts.
        const auto& next = info.parts[static_cast<std::size_t>(2 * i + 1)];
        info.gaps.push_back(Gap{next.video_offset_secs, next.started_at - milliseconds(4567),
                                next.started_at + milliseconds(1234), 5.801, 3.467});
    }
    for (int i = 0; i < 150; ++i) {
        // The last break starts at 149 * 288.123 = 42,930 s, still inside the 12 hours.
        double v = i * 288.123;
        info.ad_breaks.push_back(
            AdBreak{v, start + milliseconds(static_cast<long long>(v * 1000)),
                    start + milliseconds(static_cast<long long>(v * 1000) - 1500), 90.09, 90.0});
    }
    for (int i = 0; i < 1500; ++i) {
        // The last point falls at 1,499 * 28.8017 = 43,174 s, just short of 43,200.
        double v = i * 28.8017;
        auto wall = start + milliseconds(static_cast<long long>(v * 1000) + 123);
        info.sync_points.push_back(SyncPoint{v, wall - milliseconds(1766), wall});
    }
    return info;
}

} // namespace kavre::bench
