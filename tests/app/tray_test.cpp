#include "app/tray.hpp"

#include "support/fake_shell.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;

TEST(TrayView, TextsForRecordingsAndWatchedChannels)
{
    struct Case {
        std::vector<std::string> names;
        std::uint64_t watched;
        TrayView view;
        std::uint64_t saving = 0;
    };
    const Case kCases[] = {
        {{}, 0, {"Not recording", "Watch list is empty", "Kavre \u00b7 Not recording", false}},
        {{"Foo"}, 1, {"Recording Foo", "Watching 1 channel", "Kavre \u00b7 Recording Foo", true}},
        {{"Foo", "Bar"},
         2,
         {"Recording 2: Foo, Bar", "Watching 2 channels", "Kavre \u00b7 Recording 2: Foo, Bar",
          true}},
        // A stopped recording being saved records no more: it is told apart, never counted.
        {{},
         0,
         {"Saving 1 recording", "Watch list is empty", "Kavre \u00b7 Saving 1 recording", false},
         1},
        {{"Foo"},
         1,
         {"Recording Foo; saving 2 recordings", "Watching 1 channel",
          "Kavre \u00b7 Recording Foo; saving 2 recordings", true},
         2},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.view.status);
        EXPECT_EQ(tray_view(c.names, c.watched, c.saving), c.view);
    }
}

// Finishes that failed while the window was hidden: the tooltip and a menu item of their own say
// how many, whatever runs.
TEST(TrayView, SaysHowManyRecordingsDidntFinish)
{
    struct Case {
        std::vector<std::string> names;
        std::uint64_t unfinished;
        std::string tooltip;
        std::string item;
    };
    const Case kCases[] = {
        {{}, 0, "Kavre \u00b7 Not recording", ""},
        {{},
         1,
         "Kavre \u00b7 Not recording \u00b7 1 recording didn't finish",
         "1 recording didn't finish"},
        {{"qone"},
         3,
         "Kavre \u00b7 Recording qone \u00b7 3 recordings didn't finish",
         "3 recordings didn't finish"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.tooltip);
        const TrayView view = tray_view(c.names, 1, 0, c.unfinished);
        EXPECT_EQ(view.tooltip, c.tooltip);
        EXPECT_EQ(view.unfinished, c.item);
        EXPECT_EQ(view.status, c.names.empty() ? "Not recording" : "Recording qone");
    }
}

struct Source {
    std::vector<std::string> names;
    std::size_t watched = 0;
    std::size_t saving = 0;
    std::size_t unfinished = 0;
    std::function<std::size_t()> unfinished_count()
    {
        return [this] { return unfinished; };
    }
    CoreHooks hooks()
    {
        CoreHooks h;
        h.running_recording_names = [this] { return names; };
        h.count_converting_recordings = [this] { return saving; };
        h.watched_channel_count = [this] { return watched; };
        return h;
    }
};

TEST(TrayUpdater, AppliesOnlyChangesAndLogsEach)
{
    fs::remove_all(logs_dir());
    test::FakeShell shell;
    Source source;
    TrayUpdater updater(source.hooks(), shell);

    EXPECT_TRUE(updater.pass());
    EXPECT_FALSE(updater.pass()); // nothing changed: nothing set, nothing logged
    source.watched = 1;
    EXPECT_TRUE(updater.pass());
    source.names = {"Foo"};
    EXPECT_TRUE(updater.pass());
    source.names = {"Bar"}; // same counts, another channel
    EXPECT_TRUE(updater.pass());
    source.names.clear(); // Bar stopped and is being saved
    source.saving = 1;
    EXPECT_TRUE(updater.pass());

    auto trays = shell.trays();
    ASSERT_EQ(trays.size(), 5u);
    EXPECT_EQ(trays[0], (TrayView{"Not recording", "Watch list is empty",
                                  "Kavre \u00b7 Not recording", false}));
    EXPECT_EQ(trays[1].watching, "Watching 1 channel");
    EXPECT_EQ(trays[3], (TrayView{"Recording Bar", "Watching 1 channel",
                                  "Kavre \u00b7 Recording Bar", true}));
    EXPECT_EQ(test::log_lines(), (std::vector<std::string>{
                                     "[info] tray: Not recording; watching 0",
                                     "[info] tray: Not recording; watching 1",
                                     "[info] tray: Recording Foo; watching 1",
                                     "[info] tray: Recording Bar; watching 1",
                                     "[info] tray: Saving 1 recording; watching 1",
                                 }));
}

// A failed finish changes nothing that records, yet the tray says it until the window shows it.
// The recordings the tray's "Mark this moment" and "Save the last N minutes" act on, and the
// minutes from the setting: a change of either is a change of the tray.
TEST(TrayUpdater, GivesTheRecordingsToMarkAndTheMinutesToSave)
{
    test::FakeShell shell;
    Source source;
    std::vector<TrayRecording> recordings;
    std::uint32_t minutes = 5;
    CoreHooks hooks = source.hooks();
    hooks.capturing_recordings = [&] { return recordings; };
    hooks.last_minutes = [&] { return minutes; };
    TrayUpdater updater(hooks, shell);

    EXPECT_TRUE(updater.pass());
    recordings = {{"r1", "Foo"}};
    source.names = {"Foo"};
    EXPECT_TRUE(updater.pass());
    EXPECT_FALSE(updater.pass());
    minutes = 1;
    EXPECT_TRUE(updater.pass());
    recordings.push_back({"r2", "Bar"});
    source.names.push_back("Bar");
    EXPECT_TRUE(updater.pass());

    const auto trays = shell.trays();
    ASSERT_EQ(trays.size(), 4u);
    EXPECT_TRUE(trays[0].recordings.empty());
    EXPECT_EQ(trays[0].last_minutes, ""); // nothing to save from
    EXPECT_EQ(trays[1].recordings, (std::vector<TrayRecording>{{"r1", "Foo"}}));
    EXPECT_EQ(trays[1].last_minutes, "Save the last 5 minutes");
    EXPECT_EQ(trays[2].last_minutes, "Save the last minute");
    EXPECT_EQ(trays[3].recordings, (std::vector<TrayRecording>{{"r1", "Foo"}, {"r2", "Bar"}}));
}

TEST(TrayUpdater, AppliesAChangeOfWhatDidntFinish)
{
    fs::remove_all(logs_dir());
    test::FakeShell shell;
    Source source;
    source.names = {"qone"};
    TrayUpdater updater(source.hooks(), shell, {}, source.unfinished_count());
    EXPECT_TRUE(updater.pass());
    source.unfinished = 3;
    EXPECT_TRUE(updater.pass());
    EXPECT_FALSE(updater.pass());
    source.unfinished = 0; // the window showed them
    EXPECT_TRUE(updater.pass());

    const auto trays = shell.trays();
    ASSERT_EQ(trays.size(), 3u);
    EXPECT_EQ(trays[1].unfinished, "3 recordings didn't finish");
    EXPECT_EQ(trays[2], trays[0]);
    EXPECT_EQ(test::log_lines(),
              (std::vector<std::string>{
                  "[info] tray: Recording qone; watching 0",
                  "[info] tray: Recording qone; watching 0; 3 recordings didn't finish",
                  "[info] tray: Recording qone; watching 0",
              }));
}

TEST(TrayUpdater, WithoutATrayChangesNothing)
{
    fs::remove_all(logs_dir());
    test::FakeShell shell;
    shell.tray = false;
    Source source;
    TrayUpdater updater(source.hooks(), shell);
    EXPECT_FALSE(updater.pass());
    EXPECT_TRUE(shell.trays().empty());
    EXPECT_TRUE(test::log_lines().empty());
}

// What else shows what runs (the background notice) hears of every pass, with or without a
// tray: a recording that starts and ends between two passes changes nothing the tray saw, while
// a notice sent in between may name it.
TEST(TrayUpdater, TellsOfEveryPassWithOrWithoutATray)
{
    for (const bool tray : {true, false}) {
        SCOPED_TRACE(tray);
        test::FakeShell shell;
        shell.tray = tray;
        Source source;
        int told = 0;
        TrayUpdater updater(source.hooks(), shell, [&told] { ++told; });
        updater.pass();
        updater.pass();
        EXPECT_EQ(told, 2);
        source.names = {"Foo", "Bar", "Baz"};
        updater.pass();
        source.names.clear(); // all three stopped
        updater.pass();
        updater.pass();
        EXPECT_EQ(told, 5);
        EXPECT_EQ(shell.trays().size(), tray ? 3u : 0u);
    }
}

} // namespace
} // namespace kavre
