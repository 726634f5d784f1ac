// The program at rest beside the smallest WebKitGTK 4.1 window showing one page (webkit_peer):
// both start together, settle, and then sit idle for the same KAVRE_IDLE_SECONDS (default 60).
// Reported for each: context switches per second over the idle time (every thread of the
// process), resident memory and the process's own unique memory (USS, from smaps_rollup), and
// the program's resident size as a multiple of the peer's. Only the UI processes are measured;
// WebKit's web and network processes are alike for both.
//
// Then the start: the time from starting each program until its window is shown (the program's
// "window shown" log line, the peer's "peer: window shown"), one after the other and taking
// turns, KAVRE_START_ROUNDS times (default 21) after one start of each that isn't counted.
// Reported: the medians and the program's as a multiple of the peer's. A start takes about
// 0.15 s and single starts vary by tens of milliseconds, so the medians of 7 rounds moved the
// ratio by up to 0.1 from run to run; 21 rounds hold it within about 0.05.
//
// Needs an X server and a session bus: without DISPLAY it runs itself again under xvfb-run and
// dbus-run-session. KAVRE_BENCH_PROGRAM names another build of the program to measure.
#include "bench_support.hpp"
#include "display_support.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <signal.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

int seconds_from_env(const char* variable, int fallback)
{
    const char* value = std::getenv(variable);
    return value != nullptr ? std::atoi(value) : fallback;
}

// A child with its output in `log`; killed and reaped on destruction.
class Child {
public:
    Child(const std::string& path, const std::vector<std::string>& env, const fs::path& log)
    {
        std::vector<std::string> argv_text = {path};
        std::vector<char*> argv;
        for (auto& a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e)
            env_text.emplace_back(*e);
        env_text.insert(env_text.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

using SwitchCounts = std::map<std::string, long long>;

// Voluntary and involuntary context switches of each thread of the process, by thread id.
SwitchCounts context_switches(pid_t pid)
{
    SwitchCounts counts;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "status");
        std::string line;
        long long total = 0;
        while (std::getline(in, line))
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:"))
                total += std::stoll(line.substr(line.find(':') + 1));
        counts[task.path().filename().string()] = total;
    }
    return counts;
}

// The switches between two samples. A thread that ended meanwhile takes its count with it, so
// the figure is a lower bound when threads end (GLib's idle pool threads do after 15 s).
double switches_per_second(const SwitchCounts& before, const SwitchCounts& after, int seconds)
{
    long long total = 0;
    for (const auto& [tid, count] : after) {
        const auto was = before.find(tid);
        total += was == before.end() ? count : std::max(0LL, count - was->second);
    }
    return static_cast<double>(total) / seconds;
}

// The sum of the named fields (in KiB) of a /proc file of `pid`.
long kib(pid_t pid, const char* file, std::initializer_list<const char*> fields)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    long total = 0;
    while (std::getline(in, line))
        for (const char* f : fields)
            if (line.starts_with(std::string(f) + ":"))
                total += std::stol(line.substr(line.find(':') + 1));
    return total;
}

// A private home for both programs, and the program's own folders (a test copy) with a save
// folder in its settings.
struct Homes {
    kavre::test::TempDir dir;
    std::vector<std::string> common; // the environment both get
    std::vector<std::string> kavre;  // the program's

    Homes()
    {
        fs::create_directories(dir / "config");
        std::ofstream(dir / "config/settings.json")
            << "{\"save_folder\": \"" << (dir / "library").string() << "\"}";
        common = {"HOME=" + (dir / "home").string(),
                  "XDG_CONFIG_HOME=" + (dir / "home/.config").string(),
                  "XDG_DATA_HOME=" + (dir / "home/.local/share").string(),
                  "XDG_CACHE_HOME=" + (dir / "home/.cache").string(), "NO_AT_BRIDGE=1"};
        kavre = common;
        kavre.push_back("KAVRE_DATA_DIR=" + (dir / "data").string());
        kavre.push_back("KAVRE_CONFIG_DIR=" + (dir / "config").string());
    }
};

void BM_IdleBesideMinimalWebKitWindow(benchmark::State& state)
{
    const int settle = seconds_from_env("KAVRE_IDLE_SETTLE_SECONDS", 15);
    const int idle = seconds_from_env("KAVRE_IDLE_SECONDS", 60);
    const Homes homes;
    const kavre::test::TempDir& dir = homes.dir;
    const std::vector<std::string>& common = homes.common;
    const std::vector<std::string>& kavre_env = homes.kavre;

    for (auto _ : state) {
        // KAVRE_BENCH_PROGRAM compares another build of the program (a saved copy).
        const char* program = std::getenv("KAVRE_BENCH_PROGRAM");
        Child kavre(program != nullptr ? program : KAVRE_PROGRAM, kavre_env, dir / "kavre.out");
        Child peer(KAVRE_WEBKIT_PEER, common, dir / "peer.out");
        if (kavre.pid() <= 0 || peer.pid() <= 0) {
            state.SkipWithError("couldn't start the programs");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(settle));
        const SwitchCounts kavre_before = context_switches(kavre.pid());
        const SwitchCounts peer_before = context_switches(peer.pid());
        std::this_thread::sleep_for(std::chrono::seconds(idle));
        const double kavre_rate =
            switches_per_second(kavre_before, context_switches(kavre.pid()), idle);
        const double peer_rate =
            switches_per_second(peer_before, context_switches(peer.pid()), idle);
        const double kavre_rss = kib(kavre.pid(), "status", {"VmRSS"}) / 1024.0;
        const double peer_rss = kib(peer.pid(), "status", {"VmRSS"}) / 1024.0;
        const double kavre_uss =
            kib(kavre.pid(), "smaps_rollup", {"Private_Clean", "Private_Dirty"}) / 1024.0;
        const double peer_uss =
            kib(peer.pid(), "smaps_rollup", {"Private_Clean", "Private_Dirty"}) / 1024.0;
        state.counters["kavre_switches_per_s"] = kavre_rate;
        state.counters["peer_switches_per_s"] = peer_rate;
        state.counters["kavre_rss_MiB"] = kavre_rss;
        state.counters["peer_rss_MiB"] = peer_rss;
        state.counters["rss_ratio"] = peer_rss > 0 ? kavre_rss / peer_rss : 0;
        state.counters["kavre_uss_MiB"] = kavre_uss;
        state.counters["peer_uss_MiB"] = peer_uss;
        std::printf("idle %d s after %d s: kavre %.2f switches/s, %.1f MiB resident, %.1f MiB "
                    "unique; peer %.2f switches/s, %.1f MiB resident, %.1f MiB unique; "
                    "resident ratio %.3f\n",
                    idle, settle, kavre_rate, kavre_rss, kavre_uss, peer_rate, peer_rss, peer_uss,
                    peer_rss > 0 ? kavre_rss / peer_rss : 0.0);
    }
}
BENCHMARK(BM_IdleBesideMinimalWebKitWindow)->Iterations(1)->Unit(benchmark::kSecond);

// Seconds from starting `path` until `marker` shows in its output; -1 when it doesn't within
// 60 s.
double seconds_until(const std::string& path, const std::vector<std::string>& env,
                     const fs::path& log, std::string_view marker)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    Child child(path, env, log);
    if (child.pid() <= 0)
        return -1;
    while (Clock::now() - start < std::chrono::seconds(60)) {
        std::ifstream in(log);
        const std::string out((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        if (out.find(marker) != std::string::npos)
            return std::chrono::duration<double>(Clock::now() - start).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

void BM_StartBesideMinimalWebKitWindow(benchmark::State& state)
{
    const int rounds = std::max(seconds_from_env("KAVRE_START_ROUNDS", 21), 1);
    const Homes homes;
    const kavre::test::TempDir& dir = homes.dir;
    const std::vector<std::string>& common = homes.common;
    const std::vector<std::string>& kavre_env = homes.kavre;
    const char* chosen = std::getenv("KAVRE_BENCH_PROGRAM");
    const std::string program = chosen != nullptr ? chosen : KAVRE_PROGRAM;

    std::vector<double> kavre_s, peer_s;
    for (auto _ : state) {
        for (int round = -1; round < rounds; ++round) {
            // Taking turns: which of the two starts first changes every round.
            for (int i = 0; i < 2; ++i) {
                const bool kavre_now = (i == 0) == (round % 2 == 0);
                const double s = kavre_now
                                     ? seconds_until(program, kavre_env, dir / "kavre-start.out",
                                                     "[info] window shown")
                                     : seconds_until(KAVRE_WEBKIT_PEER, common,
                                                     dir / "peer-start.out", "peer: window shown");
                if (s < 0) {
                    state.SkipWithError("a program didn't show its window");
                    return;
                }
                if (round >= 0)
                    (kavre_now ? kavre_s : peer_s).push_back(s);
            }
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double kavre = median(kavre_s);
    const double peer = median(peer_s);
    state.counters["kavre_window_shown_s"] = kavre;
    state.counters["peer_window_shown_s"] = peer;
    state.counters["ratio"] = kavre / peer;
    std::printf("start to window shown, median of %d: kavre %.3f s, peer %.3f s, ratio %.2f\n",
                rounds, kavre, peer, kavre / peer);
}
BENCHMARK(BM_StartBesideMinimalWebKitWindow)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

KAVRE_BENCHMARK_MAIN_WITH_A_DISPLAY()
