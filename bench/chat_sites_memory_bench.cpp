// Memory of Rumble and YouTube chat captures through the whole road: switch_chat_capture on a
// recording, the site's connection against bench/chat_sites_server.py on 127.0.0.1 (a Rumble
// event stream with a new user every second message, so that both runs fill the user table to
// its bound; YouTube poll answers of 2,000 messages), the reconnect loop, the sink and the chat
// file. Reported per site: the peak resident size of a 200,000-message and of a
// 2,000,000-message capture, each in a process of its own (the server runs apart), and the
// growth between them. YouTube's poll waits run on a clock whose sleeps last a thousandth of
// their length, so a poll follows the last one within a millisecond or so.
#include "app/async.hpp"
#include "app/clock.hpp"
#include "bench_support.hpp"
#include "chat/chat_capture.hpp"
#include "chat/chat_control.hpp"
#include "chat/chat_status.hpp"
#include "finishing/finishing.hpp"
#include "platforms/health.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace kavre;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Real time, with sleeps a thousand times shorter.
class HurriedClock final : public Clock {
public:
    [[nodiscard]] UtcTime now() const override { return real_clock().now(); }
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override
    {
        return real_clock().steady_now();
    }
    [[nodiscard]] Task<void> sleep_for(std::chrono::steady_clock::duration d) const override
    {
        co_await real_clock().sleep_for(d / 1000);
    }
};

// The site server as a child process; ended with SIGTERM at the end of the object.
class SiteServer {
public:
    SiteServer(const std::string& site, std::size_t messages, const fs::path& chat_file)
    {
        int out[2];
        if (::pipe(out) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            const std::string script =
                (fs::path(KAVRE_SOURCE_DIR) / "bench" / "chat_sites_server.py").string();
            const std::string count = std::to_string(messages);
            ::execl("/usr/bin/python3", "python3", script.c_str(), site.c_str(), count.c_str(),
                    chat_file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::FILE* in = ::fdopen(out[0], "r");
        char line[64] = {};
        if (in != nullptr && std::fgets(line, sizeof line, in) != nullptr &&
            std::string_view(line).starts_with("port "))
            port_ = std::atoi(line + 5);
        if (in != nullptr)
            std::fclose(in);
    }
    ~SiteServer()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    SiteServer(const SiteServer&) = delete;
    SiteServer& operator=(const SiteServer&) = delete;

    [[nodiscard]] int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// One capture of `messages` messages from `site`; the messages the capture counted.
std::uint64_t run_capture(const std::string& site, std::size_t messages)
{
    test::TempDir dir;
    ::setenv("KAVRE_DATA_DIR", dir.path().c_str(), 1); // the log and the site health stay here
    const fs::path chat = dir / "rec.chat.jsonl";
    SiteServer server(site, messages, chat);
    if (server.port() == 0)
        return 0;
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    ::setenv(site == "rumble" ? "KAVRE_RUMBLE_CHAT" : "KAVRE_YOUTUBE_WEB", origin.c_str(), 1);
    for (const char* v :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
        ::unsetenv(v);

    HurriedClock hurried;
    const Clock& clock = site == "youtube" ? static_cast<const Clock&>(hurried) : real_clock();
    SiteHealthBook health(dir / "site-status.json", clock);
    auto options = std::make_shared<ChatCaptureOptions>();
    options->clock = &clock;
    options->health = &health;

    Runtime runtime(2);
    auto control = std::make_shared<ChatControl>();
    RecordingInfo info;
    info.id = "rec";
    info.platform = site;
    info.channel = "chan";
    const ChatTarget target = site == "rumble" ? ChatTarget{ChatTarget::Rumble{1}}
                                               : ChatTarget{ChatTarget::Youtube{"vid"}};
    (void)bench::run_task(runtime.executor(),
                          switch_chat_capture(chat, control, info, target, true, options));
    const auto status = control->published_status();
    const auto deadline = std::chrono::steady_clock::now() + 20min;
    while (status && status->messages.load() < messages &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    const std::uint64_t counted = status ? status->messages.load() : 0;
    (void)bench::run_task(runtime.executor(),
                          switch_chat_capture(chat, control, info, target, false, options));
    runtime.stop();
    // Every counted message is a line of the file.
    return count_chat_messages(chat) == counted ? counted : 0;
}

// Peak resident size of one capture in a process of its own, in MB; negative when it failed.
double child_peak_mb(const std::string& site, std::size_t messages, double& seconds)
{
    return bench::run_self_for_number("--site-child " + site + " " + std::to_string(messages),
                                      &seconds);
}

void BM_SiteCapturePeakMemory(benchmark::State& state, const std::string& site)
{
    double short_mb = 0;
    double long_mb = 0;
    double short_s = 0;
    double long_s = 0;
    for (auto _ : state) {
        short_mb = child_peak_mb(site, 200'000, short_s);
        long_mb = child_peak_mb(site, 2'000'000, long_s);
    }
    if (short_mb < 0 || long_mb < 0)
        state.SkipWithError("a capture process failed");
    state.counters["peak_mb_200k"] = short_mb;
    state.counters["peak_mb_2m"] = long_mb;
    state.counters["growth_mb"] = long_mb - short_mb;
    state.counters["msgs_per_s_2m"] = long_s > 0 ? 2'000'000 / long_s : 0;
}
BENCHMARK_CAPTURE(BM_SiteCapturePeakMemory, rumble, std::string("rumble"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SiteCapturePeakMemory, youtube, std::string("youtube"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string_view(argv[1]) == "--site-child") {
        const std::size_t messages = std::strtoull(argv[3], nullptr, 10);
        const std::uint64_t counted = run_capture(argv[2], messages);
        std::printf("%.3f\n", bench::peak_rss_mb());
        return counted >= messages ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
