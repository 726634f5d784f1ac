// The watch loop's waits between passes, on the manual clock: the poll interval less the pass's
// own time, at least 5 s, plus the random addition; and wakes that arrive during a pass.
#include "watcher/watch_fixture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <functional>

namespace kavre {
namespace {

using namespace std::chrono_literals;
using test::listed;

// The loop over one Kick channel whose check is a seam: it counts passes and runs the test's
// `during` hook inside each pass (to let the pass take clock time or to wake the loop).
class WatchLoopTest : public test::WatchFixture {
protected:
    void SetUp() override
    {
        watcher.emplace(make({listed("kick", "a", clock.now())}));
        WatchSeams s = seams();
        s.random_ms = [] { return 1500u; };
        s.check = [this](SiteGuards, std::filesystem::path, HttpClient,
                         ChannelRef) -> Task<Result<LiveCheck>> {
            const int n = ++checks;
            if (during)
                during(n);
            co_return LiveCheck::offline("a");
        };
        watcher->set_watch_seams(std::make_shared<WatchSeams>(s));
    }

    void TearDown() override
    {
        if (!loop.valid())
            return;
        stop.set();
        EXPECT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }

    void start_loop()
    {
        auto run = [](Watcher w, HttpClient c, Signal ended) -> Task<void> {
            using namespace asio::experimental::awaitable_operators;
            auto passes = run_watch_loop(std::move(w), std::move(c));
            auto stopped = ended.wait();
            co_await (std::move(passes) || std::move(stopped));
        };
        loop = asio::co_spawn(asio::make_strand(rt.executor()),
                              run(*watcher, client, stop.signal()), asio::use_future);
    }

    // Polls (real time, briefly) until `ready` holds.
    static bool soon(const std::function<bool()>& ready)
    {
        for (int i = 0; i < 100000 && !ready(); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        return ready();
    }

    // The loop has finished pass `n` (its watchlist event is out) and sleeps on the clock.
    bool waiting_after(int n)
    {
        return soon([&] {
            return checks.load() == n && watchlist_events().size() == static_cast<std::size_t>(n) &&
                   clock.sleepers() == 1;
        });
    }

    std::optional<Watcher> watcher;
    std::atomic<int> checks{0};
    std::atomic<std::size_t> step{0}; // the case a test's `during` hook is at
    std::function<void(int)> during;
    SignalSender stop;
    std::future<void> loop;
};

TEST_F(WatchLoopTest, TheWaitIsTheIntervalLessThePassAtLeastFiveSecondsPlusTheRandomPart)
{
    struct Case {
        std::chrono::seconds pass; // clock time the pass takes
        std::chrono::milliseconds wait;
    };
    // Interval 30 s, random addition 1.5 s. The table outlives the test body: a pass's hook may
    // still read it after a failed assertion has ended the body.
    static constexpr Case cases[] = {
        {0s, 31'500ms}, {10s, 21'500ms},
        {25s, 6'500ms}, {27s, 6'500ms}, // 3 s left: the least wait of 5 s holds
        {40s, 6'500ms},                 // longer than the interval: 5 s and the random part
        {95s, 6'500ms},
    };
    during = [this](int) { clock.advance(cases[step.load()].pass); };
    start_loop();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(waiting_after(static_cast<int>(i) + 1));
        step = i + 1 < std::size(cases) ? i + 1 : i;
        clock.advance(cases[i].wait - 1ms);
        EXPECT_EQ(clock.sleepers(), 1u);
        EXPECT_EQ(checks.load(), static_cast<int>(i) + 1);
        clock.advance(1ms);
    }
    // The last pass is over (its hook has run) before the test ends.
    ASSERT_TRUE(waiting_after(static_cast<int>(std::size(cases)) + 1));
}

TEST_F(WatchLoopTest, SeveralWakesDuringAPassMakeOneEarlyPass)
{
    during = [&](int n) {
        if (n == 1) {
            // check_now pressed three times while the first pass runs.
            for (int i = 0; i < 3; ++i)
                watcher->wake();
        }
    };
    start_loop();
    // The second pass follows at once: the clock never moved.
    ASSERT_TRUE(waiting_after(2));
    // ... and only one: the loop now waits out its interval, however long it is left alone.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(checks.load(), 2);
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(31'499ms);
    EXPECT_EQ(checks.load(), 2);
    clock.advance(1ms);
    ASSERT_TRUE(waiting_after(3));

    // A wake while the loop waits ends that wait at once, and is used up by it.
    watcher->wake();
    ASSERT_TRUE(waiting_after(4));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(checks.load(), 4);
}

} // namespace
} // namespace kavre
