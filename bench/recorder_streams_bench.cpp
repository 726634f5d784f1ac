// Four recordings at once: four channels whose stream address is the fixture's local HLS
// playlist (served by a child process of its own), each captured by Debian's streamlink through
// the wrapper, for KAVRE_BENCH_SECS seconds (180 by default). Beside them, in the same window,
// the same four streamlink command lines (read back from the program's children, each writing to
// a file of its own) run by hand. Targets: the program's own CPU at most 10% of the CPU of the
// four command lines run by hand ("program_vs_hand_pct"), at most 1% of one core on average, and
// at most 60 MB resident above the idle process. The measuring thread's own work (reading
// /proc every second) and the test stream's threads in this process (the fixture's reader of
// its ffmpeg's log, its idle server) are left out of the program's CPU and reported apart
// ("fixture_cpu_pct"); so are streamlink's processes (CPU and resident memory from /proc). The
// program's threads' wake-ups (times put on a processor, from /proc/self/task/*/schedstat) are
// reported per stream and second.

#include "app/async.hpp"
#include "app/desktop.hpp"
#include "app/process.hpp"
#include "recorder/begin_recording.hpp"
#include "recorder/keep_awake.hpp"
#include "recorder/recorder_seams.hpp"
#include "support/fake_shell.hpp"
#include "support/log_to_temp.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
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

// Every process's figures, by id.
std::map<int, ProcStat> all_processes()
{
    std::map<int, ProcStat> all;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (auto s = read_stat(std::stoi(name)))
            all.emplace(std::stoi(name), *s);
    }
    return all;
}

// streamlink's processes below this one: the wrappers' interpreters and their children.
std::map<int, ProcStat> streamlink_processes()
{
    const std::map<int, ProcStat> all = all_processes();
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

// The CPU seconds of the process trees below `tops` (their own and their descendants').
double tree_cpu_secs(const std::vector<int>& tops)
{
    const std::map<int, ProcStat> all = all_processes();
    double total = 0;
    for (const auto& [pid, s] : all)
        for (int up = pid; up > 1;) {
            if (std::find(tops.begin(), tops.end(), up) != tops.end()) {
                total += s.cpu_secs;
                break;
            }
            auto it = all.find(up);
            up = it == all.end() ? 0 : it->second.ppid;
        }
    return total;
}

// The NUL-separated strings of /proc/PID/<what> (cmdline, environ).
std::vector<std::string> proc_strings(int pid, const char* what)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
    std::vector<std::string> out;
    for (std::string item; std::getline(in, item, '\0');)
        out.push_back(item);
    return out;
}

// The command line and environment of a running process, its "--output" file swapped for
// `output`: the same capture by hand.
Command same_command_by_hand(int pid, const fs::path& output, const fs::path& log)
{
    std::vector<std::string> argv = proc_strings(pid, "cmdline");
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == "--output")
            argv[i + 1] = output.string();
    Command cmd(argv.at(0), std::vector<std::string>(argv.begin() + 1, argv.end()));
    cmd.clear_env = true;
    for (const std::string& kv : proc_strings(pid, "environ"))
        if (auto eq = kv.find('='); eq != std::string::npos)
            cmd.env.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    cmd.in = Stdio::Pipe; // held open, as the program holds it: its end is the wrapper's stop
    cmd.out_file = log;
    cmd.err_file = log;
    return cmd;
}

// A free port on 127.0.0.1 (bound and let go).
int free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

double thread_cpu_secs()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double self_rss_mb()
{
    return read_stat(::getpid())->rss_mb;
}

double clock_secs(clockid_t clock)
{
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One thread's time on a processor and the number of times it was put there.
struct ThreadRuns {
    double cpu_secs = 0;
    double runs = 0;
};

// This process's threads by id, from /proc/self/task/*/schedstat.
std::map<int, ThreadRuns> own_threads()
{
    std::map<int, ThreadRuns> out;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(e.path() / "schedstat");
        double ns = 0, waited = 0, runs = 0;
        if (in >> ns >> waited >> runs)
            out[std::stoi(e.path().filename().string())] = ThreadRuns{ns / 1e9, runs};
    }
    return out;
}

// What the threads in `tids` did between two readings; a thread that ended counts as nothing.
ThreadRuns between(const std::map<int, ThreadRuns>& before, const std::map<int, ThreadRuns>& after,
                   const std::vector<int>& tids)
{
    ThreadRuns sum;
    for (int tid : tids) {
        auto b = before.find(tid), a = after.find(tid);
        if (b == before.end() || a == after.end())
            continue;
        sum.cpu_secs += a->second.cpu_secs - b->second.cpu_secs;
        sum.runs += a->second.runs - b->second.runs;
    }
    return sum;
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
        // The spawner thread starts first, as in the program, so that the threads the stream
        // fixture starts are the fixture's alone.
        prepare_child_processes();
        const std::map<int, ThreadRuns> before_fixture = own_threads();
        test::LiveHlsStream stream;
        if (!stream.start()) {
            state.SkipWithError("no live stream");
            return;
        }
        std::vector<int> fixture_threads;
        for (const auto& [tid, runs] : own_threads())
            if (!before_fixture.contains(tid))
                fixture_threads.push_back(tid);
        // Served from a process of its own, so that serving eight captures isn't counted as
        // the program's work.
        const int port = free_port();
        Command serve("/usr/bin/python3",
                      {"-m", "http.server", "--bind", "127.0.0.1", "--directory",
                       stream.folder().string(), std::to_string(port)});
        serve.out = Stdio::Null;
        serve.err = Stdio::Null;
        const std::string playlist = fmt::format("http://127.0.0.1:{}/live.m3u8", port);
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
        auto server = spawn_on(runtime.executor(), std::move(serve));
        if (!server) {
            state.SkipWithError("no server for the stream");
            return;
        }

        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double idle_rss = self_rss_mb();
        std::vector<std::string> ids;
        for (int i = 0; i < 4; ++i) {
            BeginRequest req;
            req.platform = Platform::Other;
            req.live.record_from = StreamSource::hls(playlist);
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
        // Let the four captures settle, then start the same four command lines by hand.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::vector<int> ours;
        for (const auto& [pid, p] : streamlink_processes())
            if (p.ppid == ::getpid() && pid != server->pid())
                ours.push_back(pid);
        std::vector<Child> by_hand;
        std::vector<int> hand_pids;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            auto child = spawn_on(runtime.executor(),
                                  same_command_by_hand(ours[i], dir / fmt::format("hand{}.ts", i),
                                                       dir / fmt::format("hand{}.log", i)));
            if (!child) {
                state.SkipWithError(child.error().full_text().c_str());
                return;
            }
            hand_pids.push_back(child->pid());
            by_hand.push_back(std::move(child).value());
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));

        const double cpu0 = clock_secs(CLOCK_PROCESS_CPUTIME_ID);
        const double measuring0 = thread_cpu_secs();
        const std::map<int, ThreadRuns> threads0 = own_threads();
        const double sl0 = tree_cpu_secs(ours);
        const double hand0 = tree_cpu_secs(hand_pids);
        double peak_rss = self_rss_mb();
        double sl_peak_rss = 0;
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(secs)) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            peak_rss = std::max(peak_rss, self_rss_mb());
            double sl_rss = 0;
            for (const auto& [pid, p] : streamlink_processes())
                if (std::find(ours.begin(), ours.end(), pid) != ours.end() ||
                    std::find(ours.begin(), ours.end(), p.ppid) != ours.end())
                    sl_rss += p.rss_mb;
            sl_peak_rss = std::max(sl_peak_rss, sl_rss);
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double sl_cpu = tree_cpu_secs(ours) - sl0;
        const double hand_cpu = tree_cpu_secs(hand_pids) - hand0;
        const double measuring = thread_cpu_secs() - measuring0;
        const std::map<int, ThreadRuns> threads1 = own_threads();
        const ThreadRuns fixture = between(threads0, threads1, fixture_threads);
        const double cpu =
            clock_secs(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - measuring - fixture.cpu_secs;
        std::vector<int> program_threads;
        for (const auto& [tid, runs] : threads1)
            if (tid != static_cast<int>(::gettid()) &&
                std::find(fixture_threads.begin(), fixture_threads.end(), tid) ==
                    fixture_threads.end())
                program_threads.push_back(tid);
        const ThreadRuns program = between(threads0, threads1, program_threads);
        state.counters["fixture_cpu_pct"] = 100 * fixture.cpu_secs / wall;
        state.counters["program_wakes_per_stream_s"] =
            ids.empty() ? 0 : program.runs / wall / static_cast<double>(ids.size());
        state.counters["program_cpu_pct"] = 100 * cpu / wall;
        state.counters["program_cpu_s_per_min"] = 60 * cpu / wall;
        state.counters["program_rss_growth_mb"] = peak_rss - idle_rss;
        state.counters["streamlink_cpu_pct"] = 100 * sl_cpu / wall;
        state.counters["hand_streamlink_cpu_pct"] = 100 * hand_cpu / wall;
        state.counters["hand_cpu_s_per_min"] = 60 * hand_cpu / wall;
        state.counters["program_vs_hand_pct"] = hand_cpu > 0 ? 100 * cpu / hand_cpu : 0;
        state.counters["streamlink_rss_mb"] = sl_peak_rss;
        state.counters["streamlink_processes"] = static_cast<double>(ours.size());
        state.counters["recordings"] = static_cast<double>(manager.count_running_recordings());

        for (auto& child : by_hand)
            child.kill();
        server->kill();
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
