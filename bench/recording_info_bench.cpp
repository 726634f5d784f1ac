// Writing and reading the information file of a 12-hour recording: 40 parts, 20 gaps, 150 ad
// breaks and 1,500 sync points (about 200 KB). The recorder rewrites this file every few
// seconds for every running recording, so a write stays well under 1 ms (without the flush to
// disk, which depends on the disk) and a read under 2 ms.

#include "app/files.hpp"
#include "library/recording_info.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

using namespace kavre;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

RecordingInfo twelve_hour_record()
{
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
    const double part_secs = 12 * 3600.0 / 40;
    for (std::uint32_t i = 0; i < 40; ++i) {
        Part p;
        p.index = i + 1;
        p.file = base + ".parts/part" + std::to_string(1000 + i + 1).substr(1) + ".ts";
        p.started_at = start + milliseconds(static_cast<long long>(i * part_secs * 1000) + 37);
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
        const auto& next = info.parts[static_cast<std::size_t>(2 * i + 1)];
        info.gaps.push_back(Gap{next.video_offset_secs, next.started_at - milliseconds(4567),
                                next.started_at + milliseconds(1234), 5.801, 3.467});
    }
    for (int i = 0; i < 150; ++i) {
        double v = i * 288.123;
        info.ad_breaks.push_back(
            AdBreak{v, start + milliseconds(static_cast<long long>(v * 1000)),
                    start + milliseconds(static_cast<long long>(v * 1000) - 1500), 90.09, 90.0});
    }
    for (int i = 0; i < 1500; ++i) {
        double v = i * 28.8017;
        auto wall = start + milliseconds(static_cast<long long>(v * 1000) + 123);
        info.sync_points.push_back(SyncPoint{v, wall - milliseconds(1766), wall});
    }
    return info;
}

struct Folder {
    fs::path path;
    Folder()
    {
        std::string pattern = (fs::temp_directory_path() / "kavre-bench-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Folder()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void BM_SerialiseRecordingInfo(benchmark::State& state)
{
    const RecordingInfo info = twelve_hour_record();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = recording_info_text(info);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SerialiseRecordingInfo)->Unit(benchmark::kMicrosecond);

// The recorder's save step without the flush to disk: text plus the unsynced atomic write.
void BM_WriteRecordingInfoUnsynced(benchmark::State& state)
{
    const RecordingInfo info = twelve_hour_record();
    Folder folder;
    const fs::path path = folder.path / "Show.json";
    for (auto _ : state) {
        if (!write_file_atomically_unsynced(path, recording_info_text(info)))
            state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_WriteRecordingInfoUnsynced)->Unit(benchmark::kMicrosecond);

void BM_ParseRecordingInfo(benchmark::State& state)
{
    const std::string text = recording_info_text(twelve_hour_record());
    for (auto _ : state) {
        auto info = parse_recording_info(text);
        if (!info)
            state.SkipWithError(info.error().full_text().c_str());
        benchmark::DoNotOptimize(info);
    }
}
BENCHMARK(BM_ParseRecordingInfo)->Unit(benchmark::kMicrosecond);

// The file read and parse as the library scan does it; names are checked against the path.
void BM_ReadRecordingInfo(benchmark::State& state)
{
    Folder folder;
    const fs::path path =
        folder.path / "SomeStreamer - 2024-03-05 09-00-00 - 12 hour subathon.json";
    if (!write_recording_info(path, twelve_hour_record())) {
        state.SkipWithError("write failed");
        return;
    }
    for (auto _ : state) {
        auto info = read_recording_info(path);
        if (!info)
            state.SkipWithError(info.error().full_text().c_str());
        benchmark::DoNotOptimize(info);
    }
}
BENCHMARK(BM_ReadRecordingInfo)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
