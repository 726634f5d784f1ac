// The waiting-cuts task as the program starts it: spawned by the start-up supervisor, on the
// pending-cuts file of the data folder, so a new Core picks the entries up again.

#include "commands/page_fixture.hpp"
#include "cuts/pending.hpp"
#include "support/fake_ytdlp.hpp"
#include "support/tools_fixture.hpp"
#include "tools/tool_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace kavre {
namespace {

namespace fs = std::filesystem;

class WaitingCutsStart : public test::PageTest {
protected:
    static void SetUpTestSuite()
    {
        // Shared with the other suites of this program.
        static bool made = tools_status(tools_dir()).ready || test::make_tools_folder(tools_dir());
        ASSERT_TRUE(made);
    }
    template <class F> static bool wait_for(F done)
    {
        for (int i = 0; i < 2000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    }
    std::size_t library_changes() const
    {
        auto names = event_names();
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), "library-changed"));
    }
    test::FakeYtdlp ytdlp_;
};

TEST_F(WaitingCutsStart, EachCoreRetriesTheEntriesOfTheDataFolder)
{
    ytdlp_.answer(R"({"title":"T","is_live":true})");
    Pending entry;
    entry.id = "11111111-2222-4333-8444-555555555555";
    entry.url = "https://www.youtube.com/watch?v=abc";
    entry.platform = "youtube";
    entry.channel_display = "Tube";
    entry.title = "Stream";
    entry.start = 10;
    entry.end = 70;
    ManualClock first_clock;
    entry.created_at = first_clock.now();
    ASSERT_TRUE(save_pending_cuts(pending_cuts_path(), {entry}));

    core_->seams().waiting_cuts_clock = &first_clock;
    core_->start({"kavre", "--hidden"});
    ASSERT_TRUE(wait_for([&] { return first_clock.sleepers() == 1; }));
    EXPECT_FALSE(ytdlp_.ran());
    first_clock.advance(std::chrono::seconds(600));
    ASSERT_TRUE(wait_for([&] { return library_changes() == 1; }));
    EXPECT_EQ(ytdlp_.last_args().back(), entry.url);
    EXPECT_EQ(load_pending_cuts(pending_cuts_path()), std::vector<Pending>{entry});

    // A new Core on the same data folder: its own task finds the entry again.
    ManualClock second_clock;
    core_ = std::make_unique<Core>(CorePorts{desktop_, shell_, autostart_}, rt_.executor(),
                                   commands_.executor());
    core_->seams().waiting_cuts_clock = &second_clock;
    core_->start({"kavre", "--hidden"});
    ASSERT_TRUE(wait_for([&] { return second_clock.sleepers() == 1; }));
    second_clock.advance(std::chrono::seconds(600));
    ASSERT_TRUE(wait_for([&] { return library_changes() == 2; }));
    EXPECT_EQ(load_pending_cuts(pending_cuts_path()), std::vector<Pending>{entry});
}

} // namespace
} // namespace kavre
