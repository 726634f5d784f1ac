/*
 * Builds a Watcher wired to in-process fakes and runs watch passes on it from the test's own
 * thread. A test routes answers on the server, calls make with its channels and then pass, which
 * gives the coroutine to drive; drive pushes the manual clock while the runtime's threads run the
 * pass. The begin seam writes each start request into begun, and starts reads it back under the
 * same mutex. Guards and clock go out as pointers and the callbacks capture this, so a Watcher
 * made here must not be used once the fixture is gone.
 */
#pragma once
// The watch pass against one local server that stands in for every site, with the pacing gate
// and the health book on a manual clock, a fake start of recordings and the fake desktop.

#include "app/async.hpp"
#include "app/clock.hpp"
#include "platforms/health.hpp"
#include "platforms/polite.hpp"
#include "platforms/site_client.hpp"
#include "platforms/site_fixtures.hpp"
#include "recorder/begin_recording.hpp"
#include "support/fake_shell.hpp"
#include "support/local_http_server.hpp"
#include "watcher/watch_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kavre::test {

// Kick's channel answer for `slug`: live with `stream_id`, offline without one.
inline std::string kick_channel_answer(const std::string& slug,
                                       const std::optional<std::string>& stream_id)
{
    // The user name carries a K_ prefix, so a test can tell it from the slug: "fresh" gives
    // "K_fresh".
    std::string out = R"({"id":7,"slug":")" + slug + R"(","user":{"username":"K_)" + slug + "\"},";
    if (stream_id)
        out +=
            R"("livestream":{"id":)" + *stream_id + R"(,"session_title":"On air","is_live":true}})";
    else
        out += R"("livestream":null})";
    return out;
}

inline Channel listed(std::string platform, std::string login, UtcTime added)
{
    Channel c = default_channel(added);
    c.platform = std::move(platform);
    c.login = login;
    c.display_name = login;
    return c;
}

inline LiveInfo live_info(std::string key, std::string stream_id, std::string title = "Title")
{
    LiveInfo info;
    info.record_from = StreamSource::page("https://example.invalid/" + key);
    info.stream_id = std::move(stream_id);
    info.title = std::move(title);
    info.display_name = "Name of " + key;
    // key is moved last because the page address and the display name above are built from it.
    info.channel_key = std::move(key);
    return info;
}

class WatchFixture : public ::testing::Test {
protected:
    // A Watcher on `channels` whose loop uses this fixture's guards, clock and fake start.
    Watcher make(std::vector<Channel> channels)
    {
        WatchList list;
        list.channels = std::move(channels);
        Watcher w(
            mgr.app(), mgr, data.path() / "watchlist.json", std::move(list),
            [this](std::vector<ChannelView> views) {
                desktop.emit("watchlist", channel_views_json(views));
            },
            [this](std::string name, std::string text) {
                (void)desktop.show_notification("Recording " + name,
                                                text.empty() ? "They just went live." : text);
            });
        // The seams go in as a shared copy, so a test can later install an altered copy of seams()
        // on the same Watcher.
        w.set_watch_seams(std::make_shared<WatchSeams>(seams()));
        return w;
    }

    WatchSeams seams()
    {
        WatchSeams s;
        s.guards = SiteGuards{&gate, &health};
        s.clock = &clock;
        s.random_ms = [] { return 0u; };
        // The flag is read at call time, so a test can flip it between passes.
        s.tools_ready = [this](const std::filesystem::path&) { return tools_ready.load(); };
        s.begin = [this](Manager, BeginRequest request) -> Task<Result<std::string>> {
            std::lock_guard lock(mutex);
            // The request is stored before the failure is looked at, so starts() counts failed
            // attempts too.
            begun.push_back(request);
            if (begin_failure)
                co_return box_error_with_formatted_context(*begin_failure,
                                                           box_text_error("the cause"));
            co_return std::string("rec-") + std::to_string(begun.size());
        };
        return s;
    }

    // Runs `task` on the run time, moving the manual clock on by a second whenever something
    // sleeps on it, until the task ends.
    void drive(Task<void> task)
    {
        // The strand keeps the pass's handlers from running at the same time on the runtime's two
        // threads.
        auto done =
            asio::co_spawn(asio::make_strand(rt.executor()), std::move(task), asio::use_future);
        for (int i = 0; i < 200000; ++i) {
            if (done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready)
                break;
            // Time moves only while something sleeps on the clock, so a pass that waits for
            // nothing leaves now() unchanged and tests can compare timestamps exactly.
            if (clock.sleepers() > 0)
                clock.advance(std::chrono::seconds(1));
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        // get() rethrows an exception that escaped the task, so it fails the test.
        done.get();
    }

    void pass(const Watcher& w) { drive(run_watch_pass(w, client)); }

    void answer(std::string method, std::string path, int status, std::string body,
                std::string type = "application/json")
    {
        server.route(std::move(method), std::move(path), [=](const ServedRequest&) {
            return ServedResponse::text(status, body, type);
        });
    }

    std::vector<std::string> watchlist_events() const
    {
        std::vector<std::string> out;
        for (auto& e : desktop.events())
            if (e.name == "watchlist")
                out.push_back(e.payload);
        return out;
    }

    std::vector<BeginRequest> starts()
    {
        std::lock_guard lock(mutex);
        return begun;
    }

    // Declaration order matters. The server comes before the environment entries that take its
    // address, the clock before the gate and health book built on it, and rt after the state its
    // coroutines use, so it is torn down first.
    TestDataDir data;
    LocalHttpServer server;
    ScopedEnv twitch_env{"KAVRE_TWITCH_GQL", server.url("/gql")};
    ScopedEnv kick_env{"KAVRE_KICK_API", server.url("/api")};
    ScopedEnv youtube_env{"KAVRE_YOUTUBE_WEB", server.url("")};
    ScopedEnv rumble_env{"KAVRE_RUMBLE_WEB", server.url("")};
    FakeYtdlp ytdlp;
    FakeDesktop desktop;
    ManualClock clock;
    PacingGate gate{clock};
    SiteHealthBook health{data.path() / "site-status.json", clock};
    Manager mgr{AppContext(
        data.path() / "tools",
        std::make_shared<SettingsStore>(settings_default(), data.path() / "s.json"), desktop)};
    std::atomic<bool> tools_ready{true};
    // Change this only between passes: the begin seam reads it on a runtime thread.
    std::optional<std::string> begin_failure;
    std::mutex mutex;
    std::vector<BeginRequest> begun;
    Runtime rt{2};
    HttpClient client = build_site_http_client();
};

} // namespace kavre::test
