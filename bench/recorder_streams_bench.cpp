// Four recordings at once: four channels whose stream address is the fixture's local HLS
// playlist, each captured by Debian's streamlink through the wrapper, for KAVRE_BENCH_SECS
// seconds (180 by default). Targets: the program's own process at most 1% of one core on
// average, and at most 60 MB resident above the idle process. streamlink's processes are
// measured apart (CPU and resident memory from /proc) and reported.

#include "app/async.hpp"
#include "app/desktop.hpp"
#include "recorder/begin_recording.hpp"
#include "recorder/keep_awake.hpp"
#include "recorder/recorder_seams.hpp"
#include "support/fake_shell.hpp"
#include "support/log_to_temp.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;

struct ProcStat {
    int ppid = 0;
    std::string comm;
    double cpu_secs = 0; // user + system
    double rss_mb = 0;
};

std::optional<ProcStat> read_stat(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return std::nullopt;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
        return std::nullopt;
    ProcStat s;
    s.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;)
        f.push_back(w);
    if (f.size() < 22)
        return std::nullopt;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page_mb = static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
    s.ppid = std::stoi(f[1]);
    s.cpu_secs = (std::stod(f[11]) + std::stod(f[12])) / tick;
    s.rss_mb = std::stod(f[21]) * page_mb;
    return s;
}

// streamlink's processes below this one: the wrappers' interpreters and their children.
std::map<int, ProcStat> streamlink_processes()
{
    std::map<int, ProcStat> all;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (auto s = read_stat(std::stoi(name)))
            all.emplace(std::stoi(name), *s);
    }
    std::map<int, ProcStat> out;
    const int self = ::getpid();
    for (const auto& [pid, s] : all) {
        if (s.comm.find("python") == std::string::npos &&
            s.comm.find("streamlink") == std::string::npos)
            continue;
        for (int up = s.ppid; up > 1;) {
            if (up == self) {
                out.emplace(pid, s);
                break;
            }
            auto it = all.find(up);
            up = it == all.end() ? 0 : it->second.ppid;
        }
    }
    return out;
}

double self_rss_mb()
{
    return read_stat(::getpid())->rss_mb;
}

void BM_FourStreams(benchmark::State& state)
{
    const char* env = std::getenv("KAVRE_BENCH_SECS");
    const int secs = env ? std::atoi(env) : 180;
    for (auto _ : state) {
        test::LogToTemp log;
        test::TempDir dir;
        if (!test::make_tools_folder(dir / "tools", test::StreamlinkKind::Debian)) {
            state.SkipWithError("no tools folder");
            return;
        }
        test::LiveHlsStream stream;
        if (!stream.start()) {
            state.SkipWithError("no live stream");
            return;
        }
        test::FakeDesktop desktop;
        Settings s = settings_default();
        s.save_folder = dir / "Recordings";
        auto settings = std::make_shared<SettingsStore>(s, dir / "settings.json");
        Manager manager(AppContext(dir / "tools", settings, desktop));
        KeepAwake keeper([] { return os::InhibitOutcome{nullptr, "", "benchmark"}; });
        auto seams = std::make_shared<RecorderSeams>();
        seams->keeper = &keeper;
        manager.set_recorder_seams(seams);
        Runtime runtime(2);

        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double idle_rss = self_rss_mb();
        std::vector<std::string> ids;
        for (int i = 0; i < 4; ++i) {
            BeginRequest req;
            req.platform = Platform::Other;
            req.live.record_from = StreamSource::hls(stream.playlist_url());
            req.live.stream_id = "s" + std::to_string(i);
            req.live.display_name = "Channel " + std::to_string(i);
            req.live.channel_key = "https://example.test/channel" + std::to_string(i);
            req.live.channel_link = req.live.channel_key;
            std::atomic<bool> done{false};
            std::optional<Result<std::string>> id;
            spawn_detached(runtime.executor(), "begin",
                           [](Manager m, BeginRequest r, std::optional<Result<std::string>>& o,
                              std::atomic<bool>& d) -> Task<void> {
                               auto begin = begin_recording(std::move(m), std::move(r));
                               o.emplace(co_await std::move(begin));
                               d = true;
                           }(manager, std::move(req), id, done));
            while (!done)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!*id) {
                state.SkipWithError(id->error().full_text().c_str());
                return;
            }
            ids.push_back(**id);
        }
        // Let the four captures settle before measuring.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double cpu0 = read_stat(::getpid())->cpu_secs;
        std::map<int, ProcStat> sl0 = streamlink_processes();
        double peak_rss = self_rss_mb();
        double sl_peak_rss = 0;
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(secs)) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            peak_rss = std::max(peak_rss, self_rss_mb());
            double sl_rss = 0;
            for (const auto& [pid, p] : streamlink_processes())
                sl_rss += p.rss_mb;
            sl_peak_rss = std::max(sl_peak_rss, sl_rss);
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = read_stat(::getpid())->cpu_secs - cpu0;
        double sl_cpu = 0;
        std::map<int, ProcStat> sl1 = streamlink_processes();
        for (const auto& [pid, p] : sl1) {
            auto before = sl0.find(pid);
            sl_cpu += p.cpu_secs - (before == sl0.end() ? 0 : before->second.cpu_secs);
        }
        state.counters["program_cpu_pct"] = 100 * cpu / wall;
        state.counters["program_rss_growth_mb"] = peak_rss - idle_rss;
        state.counters["streamlink_cpu_pct"] = 100 * sl_cpu / wall;
        state.counters["streamlink_rss_mb"] = sl_peak_rss;
        state.counters["streamlink_processes"] = static_cast<double>(sl1.size());
        state.counters["recordings"] = static_cast<double>(manager.count_running_recordings());

        for (const auto& id : ids)
            manager.request_recording_stop(id);
        const auto stop_end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (manager.count_running_recordings() > 0 &&
               std::chrono::steady_clock::now() < stop_end)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        runtime.stop();
    }
}
BENCHMARK(BM_FourStreams)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
} // namespace kavre

BENCHMARK_MAIN();
