// Writing and reading the information file of a 12-hour recording: 40 parts, 20 gaps, 150 ad
// breaks and 1,500 sync points (about 200 KB). The recorder rewrites this file every few
// seconds for every running recording, so a write stays well under 1 ms (without the flush to
// disk, which depends on the disk) and a read under 2 ms.

#include "app/files.hpp"
#include "library/recording_info.hpp"
#include "twelve_hour_record.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

using namespace kavre;
namespace fs = std::filesystem;
using bench::twelve_hour_record;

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
