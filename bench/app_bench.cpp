// The application core's hot spots: the strict JSON reader, the log under contention, and a
// settings load and save.
#include "app/files.hpp"
#include "app/json_reader.hpp"
#include "app/log.hpp"
#include "app/settings.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// About 200 KB of the shapes the program's files hold: records of texts, numbers, date-times,
// nested arrays and escaped text.
std::string document_200kb()
{
    std::string doc = "{\"items\": [";
    // The size is checked before a record is added, so the text ends a little over 200 * 1024
    // bytes and the last record is whole.
    for (int i = 0; doc.size() < 200 * 1024; ++i) {
        if (i)
            doc += ",";
        doc += fmt::format(
            R"({{"id": "3f1c2a9e-{:04}-4d2b-9a77-1c2d3e4f5a6b", "index": {}, "secs": {}.25,)"
            R"( "at": "2026-12-13T08:01:{:02}.123Z", "title": "Late night \"chill\" stream\n\u00e9",)"
            R"( "tags": ["rescued", "cut"], "ok": true, "note": null}})",
            i % 10000, i, i * 3, i % 60);
    }
    doc += "]}";
    return doc;
}

void BM_StrictReader200KB(benchmark::State& state)
{
    const std::string doc = document_200kb();
    for (auto _ : state) {
        kavre::json::Reader r(doc);
        std::size_t count = 0;
        r.object([&](std::string_view) {
            r.array([&](std::size_t) {
                // Whichever branch runs takes the key's value: a parsed time, a decoded text, or a
                // skip for the rest.
                r.object([&](std::string_view key) {
                    if (key == "at")
                        benchmark::DoNotOptimize(r.time());
                    else if (key == "title")
                        benchmark::DoNotOptimize(r.string_view());
                    else
                        r.skip();
                });
                ++count;
            });
        });
        // The callbacks check nothing themselves; a failure in the walk is looked for once, here,
        // through ok().
        r.end();
        if (!r.ok())
            state.SkipWithError(r.error_text().c_str());
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_StrictReader200KB)->Unit(benchmark::kMillisecond);

// 100,000 lines from 8 threads into the daily file (standard error goes to /dev/null).
void BM_Log100kLinesFrom8Threads(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<std::thread> threads;
        // `t` is captured by value, since the loop goes on changing it while the threads already
        // run.
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < 12500; ++i)
                    kavre::log_info("bench writer {} line {} with some words after it", t, i);
            });
        for (auto& th : threads)
            th.join();
    }
    // 8 threads of 12,500 lines make the 100,000 here; the three numbers have to change together.
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_Log100kLinesFrom8Threads)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SettingsLoadAndSave(benchmark::State& state)
{
    const fs::path file = fs::path(std::getenv("KAVRE_CONFIG_DIR")) / "settings.json";
    kavre::Settings s = kavre::settings_default();
    s.library_folders = {"/media/a/Kavre", "/media/b/Kavre", "/home/u/Old recordings"};
    s.auto_delete = {true, 30, 250.0};
    (void)kavre::write_file_atomically(file, *kavre::settings_file_text(s));
    // The file is written once before the timing, so the first pass has something to read; each
    // later pass reads what the pass before it wrote.
    for (auto _ : state) {
        auto loaded = kavre::parse_settings(*kavre::read_file(file));
        auto text = kavre::settings_file_text(kavre::normalize_settings(*loaded));
        if (!kavre::write_file_atomically_unsynced(file, *text))
            state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_SettingsLoadAndSave)->Unit(benchmark::kMicrosecond);

} // namespace

// The folder variables must be set before the benchmarks run, since the settings one builds its
// path from KAVRE_CONFIG_DIR. That is why this program has a main of its own.
int main(int argc, char** argv)
{
    // A writable array, because mkdtemp puts the chosen name over the X's in place.
    char pattern[] = "/tmp/kavre-bench-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    ::setenv("KAVRE_DATA_DIR", (dir + "/data").c_str(), 1);
    ::setenv("KAVRE_CONFIG_DIR", (dir + "/config").c_str(), 1);
    // Log lines go to the daily file; standard error would measure the terminal instead.
    if (!std::getenv("KAVRE_BENCH_STDERR"))
        (void)!std::freopen("/dev/null", "w", stderr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // With an error code, a folder that can't be removed doesn't throw after the results are out.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
