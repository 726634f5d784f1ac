// The watch list's hot spots: one watch pass over 500 channels against local stand-ins for the
// sites, beside the same pass answered at once in the process (the pacing floor), and the views
// of 500 channels as the watchlist event sends them.
#include "app/clock.hpp"
#include "platforms/health.hpp"
#include "platforms/page_builders.hpp"
#include "platforms/polite.hpp"
#include "platforms/site_client.hpp"
#include "support/fake_shell.hpp"
#include "support/local_http_server.hpp"
#include "watcher/watch_loop.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace kavre;
namespace fs = std::filesystem;

std::string bench_folder()
{
    std::string folder = (fs::temp_directory_path() / "kavre-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X in the string itself, so the same string is
    // the answer. On failure the answer is empty.
    if (::mkdtemp(folder.data()) == nullptr)
        return {};
    return folder;
}

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto secs = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// The stand-ins for the four sites, in a child process so their threads' CPU time isn't the
// program's. Answers like the sites: Twitch batches of 35 users (every tenth live), Kick channel
// JSON, YouTube pages of about 1 MB, Rumble pages of about 2 MB.
class SiteServers {
public:
    // Two pipes join parent and child: the child sends its port through the first, and the parent
    // ends the child by closing the second. If a pipe or the child fails, base() stays empty, and
    // the benchmark checks for that.
    SiteServers()
    {
        int ports[2];
        int stop[2];
        if (::pipe(ports) != 0 || ::pipe(stop) != 0)
            return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ports[0]);
            ::close(stop[1]);
            serve(ports[1], stop[0]);
            // _Exit leaves without running the destructors and exit handlers copied from the
            // parent, and keeps the child from going on into the benchmarks.
            std::_Exit(0);
        }
        ::close(ports[1]);
        ::close(stop[0]);
        stop_ = stop[1];
        std::uint16_t port = 0;
        // Waits until the child has written its port. If the child ends first, the read returns 0,
        // because the parent has already closed its own copy of the writing end.
        if (::read(ports[0], &port, sizeof port) == sizeof port)
            base_ = "http://127.0.0.1:" + std::to_string(port);
        ::close(ports[0]);
    }
    ~SiteServers()
    {
        // Closing comes before waiting: the child ends only when its read sees the pipe closed, so
        // waitpid first would never return.
        if (stop_ >= 0)
            ::close(stop_);
        if (child_ > 0)
            ::waitpid(child_, nullptr, 0);
    }
    [[nodiscard]] const std::string& base() const { return base_; }

private:
    static void serve(int port_out, int stop_in)
    {
        test::LocalHttpServer server;
        const std::string youtube =
            test::youtube_page(test::youtube_player_json(300 * 1024, false), 1024 * 1024);
        const std::string rumble =
            test::rumble_page(test::rumble_grid(500 * 1024, -1), 2048 * 1024);
        server.route("POST", "/gql", [](const test::ServedRequest& r) {
            std::string users;
            // The logins are picked out of the request's list. For "l":["t0","t1"] the position
            // starts at the bracket, moves from quote to quote, and stands after each login on a
            // comma or on the closing bracket, which ends the loop. Without such a list the answer
            // holds no users.
            std::size_t at = r.body.find(R"("l":[)");
            if (at != std::string::npos)
                at += 4;
            for (int i = 0; at != std::string::npos && r.body[at] != ']'; ++i) {
                at = r.body.find('"', at + 1);
                if (at == std::string::npos)
                    break;
                const std::size_t end = r.body.find('"', at + 1);
                const std::string login = r.body.substr(at + 1, end - at - 1);
                at = end + 1;
                if (!users.empty())
                    users += ',';
                // The count starts anew with each request, so a batch of 35 has users 0, 10, 20
                // and 30 live, and the others get a null stream.
                users +=
                    R"({"id":"1","login":")" + login + R"(","displayName":")" + login +
                    R"(","broadcastSettings":{"title":"A title of some length here"},)" +
                    R"("stream":)" +
                    (i % 10 == 0 ? std::string(R"({"id":"9","createdAt":"2024-05-01T16:00:00Z",)"
                                               R"("game":{"displayName":"Chess"}})")
                                 : std::string("null")) +
                    "}";
            }
            return test::ServedResponse::text(200, R"({"data":{"users":[)" + users + "]}}",
                                              "application/json");
        });
        // These names must match those of five_hundred_channels(): k0 to k49, @y0 to @y49 and c/r0
        // to c/r49. A channel added there without a route here wouldn't get its page.
        for (int i = 0; i < 50; ++i) {
            const std::string n = std::to_string(i);
            server.route("GET", "/api/v2/channels/k" + n, [n](const test::ServedRequest&) {
                return test::ServedResponse::text(
                    200,
                    R"({"id":1,"slug":"k)" + n + R"(","user":{"username":"K)" + n +
                        R"("},"livestream":null,"chatroom":{"id":2}})",
                    "application/json");
            });
            server.route("GET", "/@y" + n + "/live", [youtube](const test::ServedRequest&) {
                return test::ServedResponse::text(200, youtube, "text/html");
            });
            server.route("GET", "/c/r" + n + "/livestreams", [rumble](const test::ServedRequest&) {
                return test::ServedResponse::text(200, rumble, "text/html");
            });
        }
        // Sent only after all routes are in place, so the parent can't ask for one that doesn't
        // exist yet.
        const std::uint16_t port = server.port();
        (void)!::write(port_out, &port, sizeof port);
        ::close(port_out);
        char c;
        // Nothing is ever written to this pipe. The read blocks, with the server running, until
        // the parent closes its end or dies, and then returns 0.
        while (::read(stop_in, &c, 1) > 0) {
        }
    }

    pid_t child_ = -1;
    int stop_ = -1;
    std::string base_;
};

// 350 Twitch channels and 3 * 50 on the other sites make 500. The Twitch ones stand first in the
// list, the other three sites take turns after them, and auto_record is off for each.
std::vector<Channel> five_hundred_channels()
{
    std::vector<Channel> out;
    auto add = [&](std::string platform, std::string login) {
        Channel c = default_channel(utc_now());
        c.platform = std::move(platform);
        c.login = login;
        c.display_name = login;
        c.auto_record = false;
        out.push_back(std::move(c));
    };
    for (int i = 0; i < 350; ++i)
        add("twitch", "t" + std::to_string(i));
    for (int i = 0; i < 50; ++i) {
        add("kick", "k" + std::to_string(i));
        add("youtube", "@y" + std::to_string(i));
        add("rumble", "c/r" + std::to_string(i));
    }
    return out;
}

// One pass with a fresh gate on the real clock; answers its wall time and the CPU time taken.
std::pair<double, double> timed_pass(Runtime& rt, const Watcher& w, WatchSeams seams)
{
    // A fresh gate means no pass inherits waiting times from the one before. The seams point to
    // this local gate, so the pass must be over before the function returns; get() below sees to
    // that. The caller's seams stay unchanged, as they came by value.
    PacingGate gate(real_clock());
    seams.guards.gate = &gate;
    w.set_watch_seams(std::make_shared<WatchSeams>(seams));
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    // The runtime has two threads; the strand keeps the pass's own coroutine from running on both
    // at once. get() waits for the end and throws again whatever the pass threw.
    auto done = asio::co_spawn(asio::make_strand(rt.executor()),
                               run_watch_pass(w, build_site_http_client()), asio::use_future);
    done.get();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {wall, cpu_seconds() - cpu0};
}

// A pass over 350 Twitch channels and 50 each on Kick, YouTube and Rumble at the 30 s interval,
// beside the pacing floor: the same pass, gate and order with every check answered at once.
void BM_WatchPass500Channels(benchmark::State& state)
{
    // Comes first because it forks: the runtime's threads don't exist yet, and a forked child
    // would keep only the thread that called fork.
    SiteServers servers;
    if (servers.base().empty()) {
        state.SkipWithError("the site stand-ins didn't start");
        return;
    }
    ::setenv("KAVRE_TWITCH_GQL", (servers.base() + "/gql").c_str(), 1);
    ::setenv("KAVRE_KICK_API", (servers.base() + "/api").c_str(), 1);
    ::setenv("KAVRE_YOUTUBE_WEB", servers.base().c_str(), 1);
    ::setenv("KAVRE_RUMBLE_WEB", servers.base().c_str(), 1);
    const fs::path folder = bench_folder();
    test::FakeDesktop desktop;
    Manager mgr(AppContext(folder / "tools",
                           std::make_shared<SettingsStore>(settings_default(), folder / "s"),
                           desktop));
    SiteHealthBook health(folder / "site-status.json", real_clock());
    // Started after the environment is set, since changing it while other threads read it isn't
    // allowed.
    Runtime rt(2);

    WatchSeams real;
    real.guards.health = &health;
    // The temporary tools folder stays empty, so the check for tools is answered with yes.
    real.tools_ready = [](const fs::path&) { return true; };
    // A copy, so the floor pass keeps the same health book and tools answer, and only the two site
    // checks below are replaced.
    WatchSeams floor = real;
    // Answers each login as offline without a request. It takes no turn at the gate itself, unlike
    // the single check below.
    floor.twitch_batch =
        [](HttpClient,
           std::vector<std::string> logins) -> Task<Result<std::vector<TwitchBatchEntry>>> {
        std::vector<TwitchBatchEntry> out;
        for (auto& l : logins)
            out.push_back({std::move(l), LiveCheck::offline("x")});
        co_return out;
    };
    // Still waits for its platform's turn at the gate that timed_pass() put into the guards, so
    // the floor keeps the waiting and loses only the requests and the reading of pages. A pause
    // reported by the gate becomes an error.
    floor.check = [](SiteGuards g, fs::path, HttpClient, ChannelRef c) -> Task<Result<LiveCheck>> {
        auto turn = g.gate->wait_for_turn(c.platform);
        auto paused = co_await std::move(turn);
        if (paused)
            co_return box_text_error("paused");
        co_return LiveCheck::offline(c.login);
    };

    double wall = 0, floor_wall = 0, cpu = 0;
    for (auto _ : state) {
        WatchList list;
        list.channels = five_hundred_channels();
        Watcher w(mgr.app(), mgr, folder / "watchlist.json", list, {}, {});
        auto measured = timed_pass(rt, w, real);
        // A second watcher with its own file, so the floor pass starts from channels without a
        // status, as the measured one did.
        Watcher w2(mgr.app(), mgr, folder / "watchlist2.json", list, {}, {});
        auto paced = timed_pass(rt, w2, floor);
        wall = measured.first;
        cpu = measured.second;
        floor_wall = paced.first;
        // Only the real pass counts as the iteration's time; the floor pass runs in the same
        // iteration but is left out.
        state.SetIterationTime(wall);
        std::size_t checked = 0;
        // Counts the channels that have a check time, so 500 means the pass reached them all.
        for (const auto& v : w.channel_views())
            checked += v.status.last_checked ? 1 : 0;
        state.counters["channels_checked"] = static_cast<double>(checked);
    }
    state.counters["wall_s"] = wall;
    state.counters["floor_s"] = floor_wall;
    // 1.0 would mean that the requests added nothing to the pacing; 33 s against a floor of 30 s
    // gives 1.1.
    state.counters["wall_over_floor"] = wall / floor_wall;
    state.counters["cpu_percent_of_wall"] = 100.0 * cpu / wall;
    fs::remove_all(folder);
}
BENCHMARK(BM_WatchPass500Channels)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// channel_views and the watchlist event's JSON for 500 channels, each with a status, while 10
// recordings run.
void BM_WatchlistEvent500Channels(benchmark::State& state)
{
    const fs::path folder = bench_folder();
    test::FakeDesktop desktop;
    Manager mgr(AppContext(folder / "tools",
                           std::make_shared<SettingsStore>(settings_default(), folder / "s"),
                           desktop));
    // The recordings belong to t0, t7 and so on up to t63, which are all among the 350 Twitch
    // channels of the list.
    for (int i = 0; i < 10; ++i) {
        RecordingHandle h;
        h.record->info.platform = "twitch";
        h.record->info.channel = "t" + std::to_string(i * 7);
        mgr.insert_recording("r" + std::to_string(i), h);
    }
    WatchList list;
    list.channels = five_hundred_channels();
    Watcher w(mgr.app(), mgr, folder / "watchlist.json", list, {}, {});
    // Each channel gets a full live status, so the measured event has long texts in all of its 500
    // rows.
    for (const auto& c : list.channels) {
        w.change_status(channel_key(c.platform, c.login), [](ChannelStatus& s) {
            s.live = true;
            s.title = "A title of a realistic length for a live stream";
            s.category = "Just Chatting";
            s.stream_id = "41237568990";
            s.stream_started_at = utc_now();
            s.last_checked = utc_now();
            s.recording_key = "somekey";
        });
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Both steps are timed, making the views and writing them as JSON. The text is built anew
        // each round, and DoNotOptimize keeps the compiler from dropping it as unused.
        std::string event = channel_views_json(w.channel_views());
        bytes = event.size();
        benchmark::DoNotOptimize(event);
    }
    state.counters["event_bytes"] = static_cast<double>(bytes);
    fs::remove_all(folder);
}
BENCHMARK(BM_WatchlistEvent500Channels)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
