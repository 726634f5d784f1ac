// The page's cost while the window is hidden, in the real program: two test copies of the built
// program run side by side, both started hidden, one recording four channels and one recording
// none. The four are Rumble channels of a stand-in site on 127.0.0.1 whose livestreams pages name
// one live HLS stream that Debian's ffmpeg makes; Debian's streamlink records each. Once the four
// record, each round samples the CPU time of both copies' WebKit web processes (and of the
// programs themselves) over the same KAVRE_HIDDEN_SECONDS (default 60), scaled to a minute.
// Target: the web process with four recordings at most 0.1 s a minute above the one with none.
//
// Needs an X server and a session bus: without DISPLAY it runs itself again under xvfb-run and
// dbus-run-session. KAVRE_HIDDEN_ROUNDS sets the rounds (default 3).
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kavre;

constexpr int kChannels = 4;

int from_env(const char* variable, int fallback)
{
    const char* value = std::getenv(variable);
    return value != nullptr ? std::atoi(value) : fallback;
}

// The processes below `root` whose name starts with `name` (WebKit's sandbox may sit between).
std::vector<pid_t> descendants_named(pid_t root, const std::string& name)
{
    std::vector<std::pair<pid_t, pid_t>> parents; // (pid, parent)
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
        parents.emplace_back(pid, std::stoi(f[1]));
        std::ifstream comm(e.path() / "comm");
        std::string command;
        std::getline(comm, command);
        if (command.starts_with(name))
            named.push_back(pid);
    }
    auto parent_of = [&](pid_t pid) -> pid_t {
        for (const auto& [p, parent] : parents)
            if (p == pid)
                return parent;
        return 0;
    };
    std::vector<pid_t> below;
    for (pid_t pid : named)
        for (pid_t p = parent_of(pid); p > 1; p = parent_of(p))
            if (p == root) {
                below.push_back(pid);
                break;
            }
    return below;
}

// One copy's data and configuration folders, its settings saving below `dir`/library-<name>.
test::EnvChanges copy_env(const test::TempDir& dir, const std::string& name,
                          const std::string& site)
{
    const fs::path root = dir / name;
    fs::create_directories(root / "config");
    test::write_text(root / "config/settings.json",
                     "{\"save_folder\": \"" + (root / "library").string() + "\"}");
    auto env = test::private_home(dir);
    env["KAVRE_DATA_DIR"] = (root / "data").string();
    env["KAVRE_CONFIG_DIR"] = (root / "config").string();
    env["KAVRE_FFMPEG"] = "/usr/bin/ffmpeg";
    env["KAVRE_FFPROBE"] = "/usr/bin/ffprobe";
    env["KAVRE_RUMBLE_WEB"] = site;
    env["NO_AT_BRIDGE"] = "1";
    return env;
}

// The copy's WebKit web process, waiting up to a minute for it.
std::optional<pid_t> web_process(pid_t program)
{
    for (int i = 0; i < 600; ++i) {
        const auto found = descendants_named(program, "WebKitWebProces");
        if (!found.empty())
            return found.front();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

void BM_HiddenWindowWithFourRecordings(benchmark::State& state)
{
    const int rounds = from_env("KAVRE_HIDDEN_ROUNDS", 3);
    const int seconds = from_env("KAVRE_HIDDEN_SECONDS", 60);
    test::TempDir dir;
    test::LiveHlsStream stream;
    test::LocalHttpServer site;
    if (!stream.start()) {
        state.SkipWithError("the live stream didn't start");
        return;
    }
    const WatchList list =
        bench::serve_live_rumble_channels(site, stream, kChannels, 300000001, "chan", "Channel");

    for (auto _ : state) {
        auto busy_env = copy_env(dir, "busy", site.url(""));
        auto idle_env = copy_env(dir, "idle", site.url(""));
        if (!test::make_tools_folder(dir / "busy/data/tools", test::StreamlinkKind::Debian) ||
            !test::make_tools_folder(dir / "idle/data/tools", test::StreamlinkKind::Debian)) {
            state.SkipWithError("couldn't make the tools folders");
            return;
        }
        test::write_text(dir / "busy/config/watchlist.json", watch_list_file_text(list));
        test::Program busy(KAVRE_PROGRAM, {"--hidden"}, test::environment(busy_env));
        test::Program idle(KAVRE_PROGRAM, {"--hidden"}, test::environment(idle_env));
        if (!busy.wait_for_count("[info] recording ", kChannels)) {
            state.SkipWithError(("the four recordings didn't start:\n" + busy.output()).c_str());
            return;
        }
        const auto busy_web = web_process(busy.pid());
        const auto idle_web = web_process(idle.pid());
        if (!busy_web || !idle_web) {
            state.SkipWithError("no WebKit web process found");
            return;
        }
        // The first chunks and the page's first answers settle.
        std::this_thread::sleep_for(std::chrono::seconds(10));

        std::vector<double> busy_web_min, idle_web_min, busy_ui_min, idle_ui_min;
        for (int r = 0; r < rounds; ++r) {
            const double bw = bench::process_cpu_seconds(*busy_web),
                         iw = bench::process_cpu_seconds(*idle_web);
            const double bu = bench::process_cpu_seconds(busy.pid()),
                         iu = bench::process_cpu_seconds(idle.pid());
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const double scale = 60.0 / seconds;
            busy_web_min.push_back((bench::process_cpu_seconds(*busy_web) - bw) * scale);
            idle_web_min.push_back((bench::process_cpu_seconds(*idle_web) - iw) * scale);
            busy_ui_min.push_back((bench::process_cpu_seconds(busy.pid()) - bu) * scale);
            idle_ui_min.push_back((bench::process_cpu_seconds(idle.pid()) - iu) * scale);
            std::printf("round %d: web process %.3f s/min with %d recordings, %.3f s/min with "
                        "none (difference %.3f); program %.3f and %.3f s/min\n",
                        r + 1, busy_web_min.back(), kChannels, idle_web_min.back(),
                        busy_web_min.back() - idle_web_min.back(), busy_ui_min.back(),
                        idle_ui_min.back());
        }
        if (busy.count("[info] recording ") < static_cast<std::size_t>(kChannels) ||
            busy.saw("window shown") || idle.saw("window shown"))
            std::printf("note: a window was shown or a recording was missing:\n%s\n",
                        busy.output().c_str());
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        state.counters["web_s_per_min_4"] = median(busy_web_min);
        state.counters["web_s_per_min_0"] = median(idle_web_min);
        state.counters["web_difference"] = median(busy_web_min) - median(idle_web_min);
        state.counters["program_s_per_min_4"] = median(busy_ui_min);
        state.counters["program_s_per_min_0"] = median(idle_ui_min);
        ::kill(busy.pid(), SIGTERM);
        ::kill(idle.pid(), SIGTERM);
        (void)busy.wait_exit();
        (void)idle.wait_exit();
    }
}
BENCHMARK(BM_HiddenWindowWithFourRecordings)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

KAVRE_BENCHMARK_MAIN_WITH_A_DISPLAY()
