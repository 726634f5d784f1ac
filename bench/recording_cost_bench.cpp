// What the program itself costs while it records, against the recording tool it drives: the
// built program started hidden (a tray host keeps it so) records four Rumble channels of a
// stand-in site on 127.0.0.1, whose livestreams pages name one live HLS stream that Debian's
// ffmpeg makes, each with Debian's streamlink. After a warm-up, each round reads the user and
// system time (/proc/<pid>/stat) of the program's own process and of its four streamlink
// processes over the same KAVRE_COST_SECONDS (default 60), scaled to a minute. The program's
// WebKit processes are apart from both and not counted. Target: the program's own CPU below
// 0.5 s a minute with four recordings, a small share of streamlink's.
//
// Needs an X server and a session bus: without DISPLAY it runs itself again under xvfb-run and
// dbus-run-session. KAVRE_COST_ROUNDS sets the rounds (default 3), KAVRE_COST_WARMUP the seconds
// of warm-up once the four record (default 20).
#include "display_support.hpp"
#include "platforms/page_builders.hpp"
#include "proc_stat.hpp"
#include "rumble_channels.hpp"
#include "shell/shell_support.hpp"
#include "support/local_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"
#include "watcher/watchlist.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kavre;

constexpr int kCostChannels = 4;

int cost_setting(const char* variable, int fallback)
{
    const char* value = std::getenv(variable);
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

// The processes below `root` whose command line names streamlink (Debian's is a Python script).
std::vector<pid_t> streamlinks_below(pid_t root)
{
    std::map<pid_t, pid_t> parent;
    std::vector<pid_t> named;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string base = e.path().filename().string();
        if (base.empty() || !std::all_of(base.begin(), base.end(), ::isdigit))
            continue;
        const pid_t pid = std::stoi(base);
        const auto f = bench::proc_stat_fields(pid);
        if (f.size() < 2)
            continue;
        parent[pid] = std::stoi(f[1]);
        std::ifstream cmdline(e.path() / "cmdline");
        const std::string args((std::istreambuf_iterator<char>(cmdline)),
                               std::istreambuf_iterator<char>());
        if (args.find("streamlink") != std::string::npos)
            named.push_back(pid);
    }
    std::vector<pid_t> below;
    for (const pid_t pid : named)
        for (auto up = parent.find(pid); up != parent.end(); up = parent.find(up->second)) {
            if (up->second == root) {
                below.push_back(pid);
                break;
            }
        }
    // A wrapper that started the Python one: keep the innermost, which does the work.
    std::vector<pid_t> inner;
    for (const pid_t pid : below)
        if (std::none_of(below.begin(), below.end(),
                         [&](pid_t other) { return parent[other] == pid; }))
            inner.push_back(pid);
    std::sort(inner.begin(), inner.end());
    return inner;
}

double cost_median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ProgramCpuAgainstStreamlinkRecordingFour(benchmark::State& state)
{
    const int rounds = cost_setting("KAVRE_COST_ROUNDS", 3);
    const int seconds = cost_setting("KAVRE_COST_SECONDS", 60);
    const int warmup = cost_setting("KAVRE_COST_WARMUP", 20);
    test::TempDir dir;
    test::LiveHlsStream stream;
    test::LocalHttpServer site;
    if (!stream.start()) {
        state.SkipWithError("the live stream didn't start");
        return;
    }
    const WatchList list =
        bench::serve_live_rumble_channels(site, stream, kCostChannels, 320000001, "cost", "Cost");

    for (auto _ : state) {
        const fs::path root = dir / "copy";
        fs::create_directories(root / "config");
        test::write_text(root / "config/settings.json",
                         "{\"save_folder\": \"" + (root / "library").string() + "\"}");
        test::write_text(root / "config/watchlist.json", watch_list_file_text(list));
        if (!test::make_tools_folder(root / "data/tools", test::StreamlinkKind::Debian)) {
            state.SkipWithError("couldn't make the tools folder");
            return;
        }
        auto env = test::private_home(dir);
        env["KAVRE_DATA_DIR"] = (root / "data").string();
        env["KAVRE_CONFIG_DIR"] = (root / "config").string();
        env["KAVRE_FFMPEG"] = "/usr/bin/ffmpeg";
        env["KAVRE_FFPROBE"] = "/usr/bin/ffprobe";
        env["KAVRE_RUMBLE_WEB"] = site.url("");
        env["NO_AT_BRIDGE"] = "1";
        // A tray host, so that the hidden start stays hidden.
        test::FakeTrayWatcher tray;
        test::Program kavre(KAVRE_PROGRAM, {"--hidden"}, test::environment(env));
        if (!kavre.wait_for_count("[info] recording ", kCostChannels)) {
            state.SkipWithError(("the four recordings didn't start:\n" + kavre.output()).c_str());
            return;
        }
        // The first chunks, the page's first answers and the finish-free steady state settle.
        std::this_thread::sleep_for(std::chrono::seconds(warmup));

        std::vector<double> program_min;
        std::vector<double> streamlink_min;
        std::vector<double> ratio;
        for (int r = 0; r < rounds; ++r) {
            const auto streamlinks = streamlinks_below(kavre.pid());
            const double program_before = bench::process_cpu_seconds(kavre.pid());
            double streamlink_before = 0;
            for (const pid_t pid : streamlinks)
                streamlink_before += bench::process_cpu_seconds(pid);
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const double scale = 60.0 / seconds;
            double streamlink_after = 0;
            for (const pid_t pid : streamlinks)
                streamlink_after += bench::process_cpu_seconds(pid);
            program_min.push_back((bench::process_cpu_seconds(kavre.pid()) - program_before) *
                                  scale);
            streamlink_min.push_back((streamlink_after - streamlink_before) * scale);
            ratio.push_back(streamlink_min.back() > 0 ? program_min.back() / streamlink_min.back()
                                                      : 0);
            const bool same = streamlinks_below(kavre.pid()) == streamlinks;
            std::printf("round %d: program %.3f s/min, %zu streamlink %.3f s/min, program at "
                        "%.1f %% of streamlink%s\n",
                        r + 1, program_min.back(), streamlinks.size(), streamlink_min.back(),
                        100 * ratio.back(),
                        same && streamlinks.size() == kCostChannels
                            ? ""
                            : " (note: the streamlink processes changed during the round)");
        }
        if (kavre.saw("window shown"))
            std::printf("note: the window was shown:\n%s\n", kavre.output().c_str());
        state.counters["program_s_per_min"] = cost_median(program_min);
        state.counters["streamlink_s_per_min"] = cost_median(streamlink_min);
        state.counters["program_per_streamlink"] = cost_median(ratio);
        ::kill(kavre.pid(), SIGTERM);
        (void)kavre.wait_exit();
    }
}
BENCHMARK(BM_ProgramCpuAgainstStreamlinkRecordingFour)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

KAVRE_BENCHMARK_MAIN_WITH_A_DISPLAY()
