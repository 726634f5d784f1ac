// Chat capture through the whole road: switch_chat_capture on a recording, the Twitch
// connection reading a scripted server that replays real IRC lines (../shared/corpus/twitch-irc/
// benchmark.txt, repeated) as fast as it can send, the reconnect loop, the sink and the chat file.
// Reported: chat lines written per second and CPU time per line for one capture and for four at
// once on one run time (with the longest lateness of a 10 ms ticker beside them, and of the same
// ticker on an idle run time of its own, the machine's share of it); the peak
// resident size of a 200,000-line and a 2,000,000-line capture, each in a process of its own;
// and the time from the real 1.3 MB 7TV answer to its written emotes line.
#include "app/async.hpp"
#include "bench_support.hpp"
#include "chat/chat_capture.hpp"
#include "chat/chat_control.hpp"
#include "chat/chat_file.hpp"
#include "chat/connectors/twitch_irc.hpp"
#include "chat/emotes.hpp"
#include "support/scripted_ws_server.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace {

using namespace kavre;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path data_file(const char* folder, const char* name)
{
    return fs::path(KAVRE_SOURCE_DIR) / "tests" / "data" / "chat" / folder / name;
}

// The corpus without RECONNECT lines, repeated to `count` lines, written to `path`; gives the
// number of PRIVMSG lines (the messages the capture will count).
std::uint64_t write_replay(const fs::path& path, std::size_t count)
{
    std::ifstream in(data_file("twitch-irc", "benchmark.txt"));
    std::vector<std::string> lines;
    std::vector<bool> is_msg;
    for (std::string line; std::getline(in, line);) {
        auto msg = parse_irc_line(line);
        if (line.empty() || (msg && msg->command() == "RECONNECT"))
            continue;
        is_msg.push_back(msg && msg->command() == "PRIVMSG" && msg->param_count() > 0);
        lines.push_back(std::move(line));
    }
    std::ofstream out(path, std::ios::binary);
    std::uint64_t messages = 0;
    for (std::size_t i = 0; i < count; ++i) {
        out << lines[i % lines.size()] << "\n";
        messages += is_msg[i % lines.size()] ? 1 : 0;
    }
    return messages;
}

std::string script(const fs::path& replay, int connections)
{
    std::string one = R"([{"op": "expect", "count": 4}, {"op": "join_echo"},
        {"op": "send_lines", "path": ")" +
                      replay.string() + R"(", "per_frame": 8}, {"op": "silent"}])";
    std::string all;
    for (int i = 0; i < connections; ++i)
        all += (i ? ", " : "") + one;
    return R"({"connections": [)" + all + "]}";
}

double cpu_seconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct CaptureRun {
    double seconds = 0;
    double cpu = 0;
    std::uint64_t lines = 0;
    double worst_tick_ms = 0;
    double quiet_worst_tick_ms = 0;
};

// `captures` recordings capture at once from one server on one run time.
CaptureRun run_captures(std::size_t lines_each, int captures)
{
    test::TempDir dir;
    const std::uint64_t messages = write_replay(dir / "replay.txt", lines_each);
    test::ScriptedWsServer server(script(dir / "replay.txt", captures));
    ::setenv("KAVRE_TWITCH_CHAT", server.url("/").c_str(), 1);
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
        ::unsetenv(v);

    Runtime runtime(2);
    // The same ticker on a run time of its own that nothing else uses: how late a 10 ms sleep
    // wakes on this machine as loaded as it is, the floor for the ticker beside the captures.
    Runtime quiet(1);
    std::atomic<bool> ticking{true};
    std::atomic<std::int64_t> worst_us{0};
    std::atomic<std::int64_t> quiet_worst_us{0};
    for (auto* target : {&runtime, &quiet})
        spawn_detached(target->executor(), "ticker",
                       [](std::atomic<bool>& on, std::atomic<std::int64_t>& worst) -> Task<void> {
                           while (on) {
                               const auto start = std::chrono::steady_clock::now();
                               co_await sleep_for(10ms);
                               const auto late =
                                   std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - start - 10ms)
                                       .count();
                               if (late > worst)
                                   worst = late;
                           }
                       }(ticking, target == &runtime ? worst_us : quiet_worst_us));

    std::vector<std::shared_ptr<ChatControl>> controls;
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < captures; ++i) {
        auto control = std::make_shared<ChatControl>();
        RecordingInfo info;
        info.id = "rec" + std::to_string(i);
        info.platform = "twitch";
        info.channel = "chan";
        const fs::path path = dir / (info.id + ".chat.jsonl");
        (void)bench::run_task(
            runtime.executor(),
            switch_chat_capture(path, control, info, ChatTarget{ChatTarget::Twitch{}}, true));
        controls.push_back(control);
    }
    for (const auto& control : controls) {
        const auto status = control->published_status();
        while (status && status->messages.load() < messages)
            std::this_thread::sleep_for(1ms);
    }
    CaptureRun run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.cpu = cpu_seconds() - cpu0;
    run.lines = messages * static_cast<std::uint64_t>(captures);
    for (const auto& control : controls) {
        RecordingInfo info;
        info.channel = "chan";
        (void)bench::run_task(
            runtime.executor(),
            switch_chat_capture(dir / "x", control, info, ChatTarget{ChatTarget::Twitch{}}, false));
    }
    ticking = false;
    run.worst_tick_ms = static_cast<double>(worst_us.load()) / 1000.0;
    run.quiet_worst_tick_ms = static_cast<double>(quiet_worst_us.load()) / 1000.0;
    std::this_thread::sleep_for(20ms);
    runtime.stop();
    quiet.stop();
    return run;
}

void BM_CaptureTwitch(benchmark::State& state)
{
    const int captures = static_cast<int>(state.range(0));
    CaptureRun run;
    for (auto _ : state)
        run = run_captures(200'000, captures);
    state.counters["msg_lines"] = static_cast<double>(run.lines);
    state.counters["lines_per_s"] = static_cast<double>(run.lines) / run.seconds;
    state.counters["cpu_us_per_line"] = run.cpu * 1e6 / static_cast<double>(run.lines);
    state.counters["worst_tick_late_ms"] = run.worst_tick_ms;
    state.counters["quiet_worst_tick_late_ms"] = run.quiet_worst_tick_ms;
}
BENCHMARK(BM_CaptureTwitch)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Peak resident size of one capture of `lines` lines in a process of its own, in MB. The
// replaying server runs apart and is not counted.
double child_peak_mb(std::size_t lines)
{
    return bench::run_self_for_number("--capture-child " + std::to_string(lines));
}

void BM_CapturePeakMemory(benchmark::State& state)
{
    double short_mb = 0;
    double long_mb = 0;
    for (auto _ : state) {
        short_mb = child_peak_mb(200'000);
        long_mb = child_peak_mb(2'000'000);
    }
    if (short_mb < 0 || long_mb < 0)
        state.SkipWithError("a capture process failed");
    state.counters["peak_mb_200k"] = short_mb;
    state.counters["peak_mb_2m"] = long_mb;
    state.counters["growth_mb"] = long_mb - short_mb;
}
BENCHMARK(BM_CapturePeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// From the real 7TV channel answer to its written emotes line (the read, the line and the write).
void BM_EmoteLineFromRealAnswer(benchmark::State& state)
{
    std::ifstream in(data_file("emotes", "chatterino-seventv-user-twitch-nymn.json"),
                     std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string answer = text.str();
    test::TempDir dir;
    auto opened = open_chat_file(dir / "e.chat.jsonl", chat::Header{});
    if (!opened) {
        state.SkipWithError("can't open the chat file");
        return;
    }
    SharedChatFile file(std::move(*opened));
    for (auto _ : state) {
        chat::Snapshot line;
        line.emotes = read_emote_answer("7tv", "channel", answer);
        line.sources.push_back({"7tv", "channel", line.emotes.size(), std::nullopt});
        benchmark::DoNotOptimize(file.write_line(line));
    }
    state.counters["answer_mb"] = static_cast<double>(answer.size()) / 1e6;
}
BENCHMARK(BM_EmoteLineFromRealAnswer)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string_view(argv[1]) == "--capture-child") {
        const auto run = run_captures(std::strtoull(argv[2], nullptr, 10), 1);
        std::printf("%.3f\n", bench::peak_rss_mb());
        return run.lines > 0 ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
