// Site access's hot spots: reading a YouTube watch page and a Rumble livestreams page at the
// sizes the sites serve, and recording site-health successes from many threads at once.
#include "app/clock.hpp"
#include "platforms/health.hpp"
#include "platforms/page_builders.hpp"
#include "platforms/rumble.hpp"
#include "platforms/youtube.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A 1.5 MB live page whose player answer is 400 KB.
void BM_ParseYoutubePage(benchmark::State& state)
{
    const std::string page =
        kavre::test::youtube_page(kavre::test::youtube_player_json(400 * 1024, true), 1536 * 1024);
    for (auto _ : state) {
        auto check = kavre::parse_youtube_page(page, "@somechannel");
        if (!check || !check->is_live())
            state.SkipWithError("the page didn't read as live");
        benchmark::DoNotOptimize(check);
    }
    state.counters["page_bytes"] = static_cast<double>(page.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ParseYoutubePage)->Unit(benchmark::kMillisecond);

// A 2 MB livestreams page whose grid holds 500 KB of JSON, the live entry near its end.
void BM_RumbleChannelStatus(benchmark::State& state)
{
    const std::string grid = kavre::test::rumble_grid(500 * 1024, 680);
    const std::string page = kavre::test::rumble_page(grid, 2048 * 1024);
    for (auto _ : state) {
        auto check = kavre::rumble_channel_status(page, "c/somename", std::nullopt);
        if (!check || !check->is_live())
            state.SkipWithError("the page didn't read as live");
        benchmark::DoNotOptimize(check);
    }
    state.counters["page_bytes"] = static_cast<double>(page.size());
    state.counters["grid_bytes"] = static_cast<double>(grid.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_RumbleChannelStatus)->Unit(benchmark::kMillisecond);

// 1,000,000 successes from 8 threads on the real clock, as chat capture records one per
// message; the file is written once in the run (its first write is never held back).
void BM_RecordSiteOk8Threads(benchmark::State& state)
{
    std::string folder = (fs::temp_directory_path() / "kavre-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 125'000;
    std::uint64_t writes = 0;
    for (auto _ : state) {
        kavre::SiteHealthBook book(fs::path(folder) / "site-status.json", kavre::real_clock());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&book] {
                for (int i = 0; i < kCallsPerThread; ++i)
                    book.record_ok(kavre::Platform::Kick, kavre::CheckKind::chat);
            });
        for (auto& thread : threads)
            thread.join();
        book.wait_for_writes();
        writes = book.writes_started();
    }
    state.counters["calls"] = kThreads * kCallsPerThread;
    state.counters["file_writes"] = static_cast<double>(writes);
    std::error_code ec;
    fs::remove_all(folder, ec);
}
BENCHMARK(BM_RecordSiteOk8Threads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
