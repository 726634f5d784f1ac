/*
 * Checks that KeepAwake takes one inhibitor hold however many callers overlap, and gives it up
 * when the last one lets go. The fake inhibitor hands out holds that count themselves, and the log
 * is searched for the lines that mark each change. A hold may be taken after acquire() has
 * returned, so the tests wait on the fake's counters or for the keepers to end before they assert.
 */
#include "recorder/keep_awake.hpp"

#include "support/log_to_temp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kavre {
namespace {

using namespace std::chrono_literals;

// An inhibitor that counts how many holds are alive.
struct FakeInhibitor {
    std::atomic<int> alive{0};
    std::atomic<int> taken{0};
    bool available = true;

    struct Hold final : os::SleepInhibitor {
        explicit Hold(FakeInhibitor& f) : owner(f) { ++owner.alive; }
        ~Hold() override { --owner.alive; }
        FakeInhibitor& owner;
    };

    KeepAwake::InhibitFn fn()
    {
        return [this] {
            os::InhibitOutcome out;
            if (available) {
                out.hold = std::make_unique<Hold>(*this);
                out.via = "portal";
            } else {
                out.failure = "no bus";
            }
            // Counted last, so a test that has waited for the nth call also finds its hold in
            // alive. Calls that fail count too.
            ++taken;
            return out;
        };
    }
    void wait_taken(int n) const
    {
        // Up to 500 naps of 10 ms, about 5 s, before the assertion below fails the test.
        for (int i = 0; i < 500 && taken < n; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_GE(taken, n);
    }
};

std::size_t count(const std::string& text, std::string_view what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Waits for the log to say `what` `n` times: a keeper logs after its inhibitor is taken, so a
// running keeper's line may come after the fake has counted its hold.
void wait_logged(const test::LogToTemp& log, std::string_view what, std::size_t n)
{
    for (int i = 0; i < 500 && count(log.text(), what) < n; ++i)
        std::this_thread::sleep_for(10ms);
    // Equal rather than at least, so a line logged too often fails as well.
    ASSERT_EQ(count(log.text(), what), n);
}

TEST(KeepAwake, OverlappingRecordingsShareOneKeeper)
{
    test::LogToTemp log;
    FakeInhibitor fake;
    KeepAwake keeper(fake.fn());
    keeper.acquire();
    keeper.acquire();
    fake.wait_taken(1);
    EXPECT_EQ(keeper.holders(), 2u);
    keeper.release();
    EXPECT_EQ(fake.alive, 1);
    keeper.release();
    keeper.wait_for_keepers();
    EXPECT_EQ(fake.alive, 0);
    EXPECT_EQ(fake.taken, 1);
    EXPECT_EQ(count(log.text(), "sleep prevention on (portal)"), 1u);
    EXPECT_EQ(count(log.text(), "sleep prevention released"), 1u);

    keeper.release(); // no hold: nothing happens
    EXPECT_EQ(keeper.holders(), 0u);
    EXPECT_EQ(count(log.text(), "sleep prevention released"), 1u);
}

TEST(KeepAwake, ReleaseThenAcquireStartsANewKeeper)
{
    test::LogToTemp log;
    FakeInhibitor fake;
    KeepAwake keeper(fake.fn());
    {
        KeepAwakeHold first(keeper);
        fake.wait_taken(1);
    }
    KeepAwakeHold second(keeper);
    fake.wait_taken(2);
    // This has to return while the second hold is still held, so it waits for the released keeper
    // and not for the running one.
    keeper.wait_for_keepers();
    EXPECT_EQ(fake.alive, 1);
    EXPECT_EQ(keeper.holders(), 1u);
    wait_logged(log, "sleep prevention on (portal)", 2);
    second.release();
    keeper.wait_for_keepers();
    EXPECT_EQ(fake.alive, 0);
}

// Two holders share the one keeper, so a single warning is expected and not one per acquire.
TEST(KeepAwake, WithoutAnInhibitorItWarnsOncePerKeeperAndGoesOn)
{
    test::LogToTemp log;
    FakeInhibitor fake;
    fake.available = false;
    KeepAwake keeper(fake.fn());
    keeper.acquire();
    keeper.acquire();
    fake.wait_taken(1);
    keeper.release();
    keeper.release();
    keeper.wait_for_keepers();
    EXPECT_EQ(count(log.text(), "[warn] sleep prevention unavailable: no bus"), 1u);
}

} // namespace
} // namespace kavre
