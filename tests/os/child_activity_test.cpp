#include "os/child_activity.hpp"

#include "support/busy_core.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kavre::os {
namespace {

using namespace std::chrono_literals;

// What two samples say, each way a process can go between them.
TEST(ChildActivity, TellsWorkAWaitForAProcessorAndSleepApart)
{
    const ActivitySample before{1'000'000'000, 900'000'000, 50'000'000, 4096};
    struct Case {
        std::string name;
        ActivitySample after;
        bool worked, read, starved;
    };
    const std::vector<Case> cases = {
        {"its processor time grows",
         {1'010'000'000, 910'000'000, 50'000'000, 4096},
         true,
         false,
         false},
        {"it reads", {1'000'000'000, 900'000'000, 50'000'000, 9000}, false, true, false},
        {"it waits for a processor it barely gets",
         {1'000'000'000, 900'500'000, 1'950'000'000, 4096},
         false,
         false,
         true},
        {"it gets a tick beside a long wait",
         {1'010'000'000, 906'000'000, 1'500'000'000, 4096},
         true,
         false,
         true},
        {"it sleeps, waking for a timer now and then",
         {1'000'000'000, 900'300'000, 50'400'000, 4096},
         false,
         false,
         false},
        // The kernel adds a wait to schedstat only once the thread gets a processor.
        {"it is queued for a processor it hasn't got since",
         {1'000'000'000, 900'000'000, 50'000'000, 4096, true},
         false,
         false,
         true},
        {"it runs flat out",
         {1'100'000'000, 1'000'000'000, 50'000'000, 4096, true},
         true,
         false,
         false},
        {"a thread ended, taking its schedstat along",
         {1'000'000'000, 100'000'000, 10'000'000, 4096},
         false,
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ActivityStep step = compare_activity(before, c.after);
        EXPECT_EQ(step.worked, c.worked);
        EXPECT_EQ(step.read, c.read);
        EXPECT_EQ(step.starved, c.starved);
        EXPECT_EQ(step.busy(), c.worked || c.read || c.starved);
    }
}

// Watches `pid` for `span` and answers what the last look found.
struct Watched {
    ActivityStep step;
    std::chrono::steady_clock::duration stalled{};
};
Watched watch_for(pid_t pid, std::chrono::milliseconds span)
{
    ChildActivity activity([pid] { return sample_process(pid); });
    std::this_thread::sleep_for(span);
    Watched out;
    out.step = activity.look();
    out.stalled = activity.stalled();
    return out;
}

// Real processes: one that sleeps has stalled; one that computes, or computes at the lowest
// priority beside two busy loops on its only processor (0.1% to 2% of it), has not, and the
// second is seen waiting for the processor.
TEST(ChildActivity, ARealSleeperStallsWhereAStarvedWorkerDoesNot)
{
    const pid_t sleeper = test::start_quiet({"sleep", "600"});
    ASSERT_GT(sleeper, 0);
    const pid_t worker = test::start_quiet({"sh", "-c", "while :; do :; done"});
    ASSERT_GT(worker, 0);
    std::this_thread::sleep_for(200ms); // past the start's own reads
    const Watched slept = watch_for(sleeper, 1500ms);
    const Watched worked = watch_for(worker, 1500ms);
    test::end_quietly(worker);
    test::end_quietly(sleeper);
    EXPECT_FALSE(slept.step.busy());
    EXPECT_GE(slept.stalled, 1500ms);
    EXPECT_TRUE(worked.step.worked);
    EXPECT_EQ(worked.stalled, std::chrono::steady_clock::duration{});

    test::BusyCore busy;
    std::vector<std::string> argv = busy.pinned(19);
    argv.insert(argv.end(), {"sh", "-c", "while :; do :; done"});
    const pid_t starved = test::start_quiet(argv);
    ASSERT_GT(starved, 0);
    std::this_thread::sleep_for(300ms);
    const Watched waited = watch_for(starved, 2000ms);
    test::end_quietly(starved);
    EXPECT_TRUE(waited.step.starved) << "on processor " << busy.cpu();
    EXPECT_TRUE(waited.step.busy());
    EXPECT_EQ(waited.stalled, std::chrono::steady_clock::duration{});
}

// A process that is gone gives no sample; a watcher takes that as its end, not a stall.
TEST(ChildActivity, AnEndedProcessIsNoStall)
{
    const pid_t gone = test::start_quiet({"true"});
    ASSERT_GT(gone, 0);
    test::end_quietly(gone);
    EXPECT_FALSE(sample_process(gone));
    ChildActivity activity([gone] { return sample_process(gone); });
    const ActivityStep step = activity.look();
    EXPECT_TRUE(step.busy());
    EXPECT_EQ(activity.stalled(), std::chrono::steady_clock::duration{});
}

} // namespace
} // namespace kavre::os
