// Starting a tool from the program at its working size. Target: one start (spawn until the tool
// runs its own program, the group guard included) from the process grown to about 160 MB
// resident in about 1,300 mappings takes at most 1.2x the same start from the same process while
// it is small. The small side is timed first, then the process grows and the same starts run
// again; medians and the 90th percentiles of both are reported.

#include "app/process.hpp"
#include "grown_process.hpp"
#include "os/spawn.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace kavre;
using Clock = std::chrono::steady_clock;

struct Spread {
    double median_ms = 0;
    double p90_ms = 0;
};

Spread spread_of(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? Spread{} : Spread{ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

// `count` starts of /bin/true through the program's spawn, one after another: the time until
// each has started its program, then its end awaited outside the timing.
Spread time_starts(int count, bool& failed)
{
    asio::io_context io;
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        Command cmd("/bin/true");
        cmd.out = Stdio::Null;
        cmd.err = Stdio::Null;
        const auto t0 = Clock::now();
        auto child = spawn_on(io.get_executor(), std::move(cmd));
        const auto t1 = Clock::now();
        if (!child) {
            failed = true;
            return {};
        }
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        while (!child->try_wait())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return spread_of(std::move(ms));
}

void BM_ToolStartGrownAgainstSmall(benchmark::State& state)
{
    (void)os::prepare_children();
    constexpr int kStarts = 200;
    bool failed = false;
    for (auto _ : state) {
        (void)time_starts(20, failed); // the spawner thread and the guard's path warm up
        const Spread small = time_starts(kStarts, failed);
        const int small_maps = bench::mapping_count();
        const double small_rss = bench::resident_mb();
        bench::GrownProcess grown;
        const int grown_maps = bench::mapping_count();
        const double grown_rss = bench::resident_mb();
        const Spread big = time_starts(kStarts, failed);
        if (failed) {
            state.SkipWithError("a start failed");
            return;
        }
        state.counters["small_ms"] = small.median_ms;
        state.counters["small_p90_ms"] = small.p90_ms;
        state.counters["grown_ms"] = big.median_ms;
        state.counters["grown_p90_ms"] = big.p90_ms;
        state.counters["ratio"] = small.median_ms > 0 ? big.median_ms / small.median_ms : 0;
        state.counters["small_maps"] = small_maps;
        state.counters["small_rss_mb"] = small_rss;
        state.counters["grown_maps"] = grown_maps;
        state.counters["grown_rss_mb"] = grown_rss;
    }
}
BENCHMARK(BM_ToolStartGrownAgainstSmall)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
