/*
 * Exercises the coroutine building blocks (signals, the one-permit wake, the async mutex, blocking
 * work on a pool, the manual clock and task scopes) on real run times with one to four loop
 * threads. A test builds its Runtime before the scopes and tasks that use it, drives a coroutine
 * to its end with test::run_until or test::run_value, and then checks the counters, flags or ids
 * the tasks left behind. Checks that something does not happen wait 10 or 20 ms of real time;
 * waits that must succeed get up to a second or have no limit, so there a fault shows as a hang.
 */
#include "app/async.hpp"
#include "app/clock.hpp"
#include "app/timeout.hpp"

#include "support/run.hpp"

#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace kavre {
namespace {

using namespace std::chrono_literals;

TEST(Signal, WakesEveryWaiterAndLaterWaitsReturnAtOnce)
{
    Runtime rt(2);
    Signal stop;
    TaskScope scope(rt.executor());
    std::atomic<int> woken{0};
    // Each waiter's coroutine frame holds its own copy of the signal, yet set() on `stop` must
    // reach all five: copies share one state.
    for (int i = 0; i < 5; ++i)
        scope.spawn("waiter", [](Signal s, std::atomic<int>& n) -> Task<void> {
            co_await s.wait();
            ++n;
        }(stop, woken));
    test::run_until(rt.executor(), [&]() -> Task<void> {
        // Gives the waiters time to start and park, so that the zero below speaks for the signal
        // holding them.
        co_await sleep_for(10ms);
        EXPECT_EQ(woken.load(), 0);
        stop.set();
        co_await scope.wait();
        // This wait begins after set(); if a signal woke only those already waiting, run_until
        // would never return.
        co_await stop.wait();
    }());
    EXPECT_EQ(woken.load(), 5);
}

TEST(Signal, DroppedSenderFires)
{
    Runtime rt(1);
    Signal seen;
    {
        // Nobody calls set() here: leaving the block destroys the sender, and that alone must set
        // the signal taken from it, or its waiters would wait for good.
        SignalSender sender;
        seen = sender.signal();
        EXPECT_FALSE(seen.is_set());
    }
    EXPECT_TRUE(seen.is_set());
}

TEST(Signal, WaitIsCancellableByATimeout)
{
    Runtime rt(2);
    Signal never;
    // Starts as true, so the false checked at the end can only come from with_timeout.
    bool finished = true;
    test::run_until(rt.executor(), [&]() -> Task<void> {
        finished = co_await with_timeout(never.wait(), 20ms);
    }());
    EXPECT_FALSE(finished);
}

TEST(WakeSignal, KeepsOnePermitForTheNextWait)
{
    Runtime rt(2);
    WakeSignal wake;
    // With nobody waiting, the two calls must merge into one permit: the first wait below takes it
    // and the second runs into its 20 ms limit.
    wake.wake();
    wake.wake();
    test::run_until(rt.executor(), [&]() -> Task<void> {
        co_await wake.wait(); // the stored permit
        EXPECT_FALSE(co_await with_timeout(wake.wait(), 20ms));
        // The wait that timed out must leave no waiter behind, or this permit would go to it and
        // the next wait would fail.
        wake.wake();
        EXPECT_TRUE(co_await with_timeout(wake.wait(), 1s));
    }());
}

TEST(AsyncMutex, GrantsInOrderAndNeverTwice)
{
    Runtime rt(4);
    AsyncMutex mutex;
    TaskScope scope(rt.executor());
    // Guarded by a plain mutex of its own, so the counters stay sound even if the AsyncMutex under
    // test let two holders in at once.
    struct Counts {
        std::mutex check;
        int inside = 0, max_inside = 0, total = 0;
    } counts;
    // Coroutine parameters, not lambda captures: the closure is gone once spawn returns.
    auto locker = [](AsyncMutex& m, Counts& c) -> Task<void> {
        for (int k = 0; k < 20; ++k) {
            // The guard lives to the end of the round, so the lock is held across the sleep and
            // both counted blocks.
            auto guard = co_await m.lock();
            {
                std::lock_guard l(c.check);
                c.max_inside = std::max(c.max_inside, ++c.inside);
            }
            // Suspends while holding the lock, which gives the other tasks on four threads their
            // chance to get in; a second holder would raise max_inside to 2.
            co_await sleep_for(0ms);
            {
                std::lock_guard l(c.check);
                --c.inside;
                ++c.total;
            }
        }
    };
    for (int i = 0; i < 20; ++i)
        scope.spawn("locker", locker(mutex, counts));
    test::run_until(rt.executor(), scope.wait());
    EXPECT_EQ(counts.max_inside, 1);
    // 20 tasks with 20 rounds each make 400; a lost wake-up would have hung scope.wait() before
    // this.
    EXPECT_EQ(counts.total, 400);
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, CancelledWaiterDoesNotKeepTheLock)
{
    Runtime rt(2);
    AsyncMutex mutex;
    test::run_until(rt.executor(), [&]() -> Task<void> {
        auto held = co_await mutex.lock();
        // `held` still owns the lock, so this attempt can only end by its timeout and gives an
        // empty result.
        auto got = co_await with_timeout(mutex.lock(), 20ms);
        EXPECT_FALSE(got);
        held.release();
        // If the cancelled waiter were still queued, release() would hand the lock to it and this
        // attempt would time out as well.
        auto again = co_await with_timeout(mutex.lock(), 1s);
        EXPECT_TRUE(again);
    }());
}

TEST(Blocking, RunsOffTheLoopAndResumesOnIt)
{
    // With a single loop thread, equal ids before and after the await prove the return to the
    // loop.
    Runtime rt(1);
    std::thread::id loop_thread, work_thread, after_thread;
    test::run_until(rt.executor(), [&]() -> Task<void> {
        loop_thread = std::this_thread::get_id();
        int v = co_await blocking([&] {
            work_thread = std::this_thread::get_id();
            return 42;
        });
        after_thread = std::this_thread::get_id();
        EXPECT_EQ(v, 42);
        bool ran = false;
        co_await blocking([&ran] { ran = true; });
        EXPECT_TRUE(ran);
    }());
    EXPECT_NE(loop_thread, work_thread);
    EXPECT_EQ(loop_thread, after_thread);
}

TEST(Blocking, FunctionObjectThatOwnsSomethingIsDestroyedOnce)
{
    Runtime rt(1);
    auto token = std::make_shared<int>(7);
    // The parameter is moved into the closure, so the one reference besides `token` travels
    // through blocking() and must be dropped exactly once on the way.
    auto got = test::run_value(rt.executor(), [](std::shared_ptr<int> held) -> Task<int> {
        auto work = [held = std::move(held)] { return *held; };
        co_return co_await blocking(std::move(work));
    }(token));
    EXPECT_EQ(got, 7);
    // Destroyed twice, the closure would have released the token's count twice.
    EXPECT_EQ(token.use_count(), 1);
}

TEST(Blocking, TheRunTimeMayEndAsSoonAsTheAwaitingTaskEnds)
{
    // The pool must not touch the caller's run time after handing the result over.
    for (int i = 0; i < 1000; ++i) {
        // Each round destroys its run time right after the result arrives; a thousand rounds give
        // the pool thread many chances to be still busy at that moment.
        Runtime rt(1);
        auto got = test::run_value(
            rt.executor(), []() -> Task<int> { co_return co_await blocking([] { return 5; }); }());
        ASSERT_EQ(got, 5);
    }
}

TEST(Blocking, StopWaitsForAJobThatStillHoldsATaskOfItsLoop)
{
    // A task inside blocking() when its run time stops (a quit during start-up's rescue): the
    // pool job holds the task and hands it back to the loop when the work ends, so the loop
    // must outlive the job. The job is let go only once the loop has been told to stop.
    auto rt = std::make_unique<Runtime>(1);
    // `started` tells the test that the job is running on the pool; `release` keeps it there until
    // the test lets it go.
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    spawn_detached(rt->executor(), "pool job",
                   [](std::promise<void>& up, std::shared_future<void> go,
                      std::atomic<bool>& done) -> Task<void> {
                       auto work = [&up, go, &done] {
                           up.set_value();
                           go.wait();
                           done = true;
                       };
                       co_await blocking(std::move(work));
                   }(started, released, finished));
    // Without this wait, stop() could come before the job has reached the pool, and the test would
    // show nothing.
    started.get_future().wait();
    asio::io_context& loop = rt->context();
    std::thread releaser([&loop, &release] {
        // The job stays blocked until the loop reports that it's stopped, so stop() is sure to
        // meet an unfinished job.
        while (!loop.stopped())
            std::this_thread::yield();
        release.set_value();
    });
    rt->stop();
    // Read before the join: the job might finish a little later anyway, and that would hide a
    // stop() that returned too early.
    const bool done_at_stop = finished.load();
    // The releaser uses the loop by reference, so it has to end before rt.reset() destroys the
    // loop.
    releaser.join();
    EXPECT_TRUE(done_at_stop);
    rt.reset(); // the task's frame goes with its loop; the pool holds nothing of it any more
}

TEST(Blocking, VoidWorkAndExceptionsReachTheCaller)
{
    Runtime rt(1);
    std::atomic<int> ran{0};
    test::run_until(rt.executor(), [](std::atomic<int>& count) -> Task<void> {
        co_await blocking([&count] { ++count; });
        bool thrown = false;
        try {
            // Thrown on a pool thread, the exception must come out of this co_await with its type
            // and text kept.
            co_await blocking([]() -> int { throw std::runtime_error("from the pool"); });
        } catch (const std::runtime_error& e) {
            thrown = std::string_view(e.what()) == "from the pool";
        }
        EXPECT_TRUE(thrown);
    }(ran));
    EXPECT_EQ(ran, 1);
}

TEST(ManualClock, SleepersWakeOnlyWhenTimeIsAdvanced)
{
    Runtime rt(2);
    ManualClock clock;
    std::atomic<bool> woke{false};
    TaskScope scope(rt.executor());
    scope.spawn("sleeper", [](ManualClock& c, std::atomic<bool>& flag) -> Task<void> {
        co_await c.sleep_for(30s);
        flag = true;
    }(clock, woke));
    test::run_until(rt.executor(), [&]() -> Task<void> {
        // The sleeper must be registered before time moves; otherwise its 30 s would count from a
        // later start and the two advances, 29 s and 1 s, wouldn't reach its end.
        while (clock.sleepers() == 0)
            co_await sleep_for(1ms);
        clock.advance(29s);
        // Real time, in which a sleeper woken one second too early would get to set the flag.
        co_await sleep_for(10ms);
        EXPECT_FALSE(woke.load());
        clock.advance(1s);
        co_await scope.wait();
    }());
    EXPECT_TRUE(woke.load());
}

TEST(TaskScope, EscapingExceptionIsLoggedNotFatal)
{
    Runtime rt(1);
    TaskScope scope(rt.executor());
    scope.spawn("thrower", []() -> Task<void> {
        throw std::runtime_error("boom");
        // Never reached, but it makes the lambda a coroutine: without it the exception would leave
        // the call itself, in the test's body, before spawn had a task.
        co_return;
    }());
    test::run_until(rt.executor(), scope.wait());
    // A task that ends by an exception must still be counted off, or the scope's wait() would
    // never end.
    EXPECT_EQ(scope.running(), 0u);
}

} // namespace
} // namespace kavre
